// Thread scaling of level 0's passes over a block of bs variants x N samples
// read from PLINK 1 records (random codes, 2% missing), with c covariates
// (an intercept and c - 1 normal columns, orthonormalised) and P traits, 5
// folds, at 1 and at T threads interleaved (1, T, 1, T, ...), REPS times
// each. It times
//   prep:  what the program runs now, prepare_bed_block: decoding, the
//          residuals from the covariates, the scaling and each fold's
//          G_k Y_k in one sweep per tile of 8 variants;
//   folds: the fold Grams as the program now takes them
//          (kfold_cross_products without traits);
//   prep+folds: both as the program runs a block on PLINK 1 input, the
//          preparation's tiles and the Gram tiles as tasks of one loop, each
//          Gram tile started once its rows are prepared;
// and, for comparison, the separate passes the program ran before:
//   old decode (decode_bed_rows), old residualisation (residualize_block)
//   and old G Y (product_by_row_tiles), their sum "old prep".
// Prints every time, the medians and the speed-ups. With L0_LIBRARY_GRAMS=1
// the Gram tiles are the library's products instead of the program's kernel.
//   usage: l0_parts N [bs=1000] [T=8] [reps=5] [c=4] [P=1]
//   build (from the worktree, after the project's build in build/):
//     g++ -std=c++17 -O2 -fopenmp -Isrc bench/step1/l0_parts.cpp -o /tmp/l0_parts \
//       -Wl,--start-group build/libq_*.a -Wl,--end-group -llapacke \
//       -L/usr/lib/x86_64-linux-gnu/openblas-openmp -lopenblas \
//       -Wl,-rpath,/usr/lib/x86_64-linux-gnu/openblas-openmp \
//       -lboost_iostreams -lboost_filesystem -lz -lzstd -ldeflate -lsqlite3
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "firth/exp_avx512.h"
#include "frame/threads.h"
#include "geno/block_prep.h"
#include "step1/l0_gram.h"
#include "step1/level0.h"

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

static double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
  const Eigen::Index N = argc > 1 ? std::atol(argv[1]) : 20000;
  const int bs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int T = argc > 3 ? std::atoi(argv[3]) : 8;
  const int reps = argc > 4 ? std::atoi(argv[4]) : 5;
  const Eigen::Index c = argc > 5 ? std::atol(argv[5]) : 4;
  const Eigen::Index P = argc > 6 ? std::atol(argv[6]) : 1;
  openblas_set_num_threads(1);
  if (const char* lib = std::getenv("L0_LIBRARY_GRAMS"); lib != nullptr && std::string(lib) == "1")
    simd4::allow_avx512(false);
  std::mt19937 rng(1);
  // Codes 00, 10, 11 (2, 1, 0) and 2% missing (01).
  std::discrete_distribution<int> code({32, 1, 33, 33});
  std::vector<std::vector<unsigned char>> rows(bs, std::vector<unsigned char>((N + 3) / 4, 0));
  for (auto& row : rows)
    for (Eigen::Index i = 0; i < N; i++) row[i >> 2] |= static_cast<unsigned char>(code(rng) << (2 * (i & 3)));
  std::vector<std::array<double, 4>> table(256);
  const double code_value[4] = {2, -3, 1, 0};
  for (int b = 0; b < 256; b++)
    for (int j = 0; j < 4; j++) table[b][j] = code_value[(b >> (2 * j)) & 3];
  std::normal_distribution<double> z;
  Eigen::MatrixXd X0(N, c), Y(N, P);
  for (Eigen::Index i = 0; i < N; i++) {
    for (Eigen::Index k = 0; k < c; k++) X0(i, k) = k == 0 ? 1 : z(rng);
    for (Eigen::Index p = 0; p < P; p++) Y(i, p) = z(rng);
  }
  const Eigen::MatrixXd X = Eigen::HouseholderQR<Eigen::MatrixXd>(X0).householderQ() * Eigen::MatrixXd::Identity(N, c);
  const ArrayXb mask = ArrayXb::Constant(N, true), excluded = ArrayXb::Constant(N, false);
  std::vector<snp> snps(bs);
  std::vector<int32_t> folds(5, static_cast<int32_t>(N / 5));
  folds[4] += static_cast<int32_t>(N - 5 * (N / 5));
  const Eigen::MatrixXd no_traits(N, 0);
  block_prep_args a;
  a.mask = &mask;
  a.X = &X;
  a.dof = static_cast<double>(N - c);
  a.tol = 1e-12;
  a.Y = &Y;
  a.fold_sizes = &folds;
  a.snps = &snps;
  block_prep_out out;
  // The block's buffer in large pages, as the program allocates it.
  Eigen::MatrixXd G(bs, N), GY(bs, P);
  advise_large_pages(G.data(), G.size());
  Eigen::RowVectorXd sd;
  ridgel0 l0;
  const char* names[] = {"prep", "folds", "old decode", "old residualisation", "old G Y", "old prep", "prep+folds"};
  constexpr int n_parts = 7;
  std::map<int, std::vector<double>> times[n_parts];
  for (int r = 0; r < reps; r++) {
    for (int t : {1, T}) {
      set_run_threads(t);
      double s[n_parts];
      auto t0 = std::chrono::steady_clock::now();
      prepare_bed_block(rows, bs, table, excluded, false, a, G, nullptr, out);
      s[0] = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      kfold_cross_products(G, no_traits, folds, l0);
      s[1] = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      decode_bed_rows(rows, bs, table, excluded, mask, false, G, nullptr);
      s[2] = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      residualize_block(G, mask, X, a.dof, a.tol, -1, Eigen::MatrixXd(), sd, snps, 0);
      s[3] = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      product_by_row_tiles(G, Y, GY, block_pass_team(bs, N));
      s[4] = seconds_since(t0);
      s[5] = s[2] + s[3] + s[4];
      t0 = std::chrono::steady_clock::now();
      {
        bed_prep_tasks prep;
        fold_product_tasks products;
        prep.begin(rows, bs, table, excluded, false, a, G, nullptr, out, run_threads());
        products.begin(G, no_traits, folds, l0);
        products.after(&prep);
        products.run_all_after();
        prep.finish();
        products.finish();
      }
      s[6] = seconds_since(t0);
      std::printf("threads %d:", t);
      for (int i = 0; i < n_parts; i++) {
        times[i][t].push_back(s[i]);
        std::printf(" %s %.4f s%s", names[i], s[i], i < n_parts - 1 ? "," : "\n");
      }
    }
  }
  std::printf("N=%ld bs=%d c=%ld P=%ld, medians at 1 / %d threads:\n", static_cast<long>(N), bs, static_cast<long>(c),
              static_cast<long>(P), T);
  for (int i = 0; i < n_parts; i++)
    std::printf("  %-20s %.4f s / %.4f s  speed-up %.2f\n", names[i], median(times[i][1]), median(times[i][T]),
                median(times[i][1]) / median(times[i][T]));
  return 0;
}
