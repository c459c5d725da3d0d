// Thread scaling of level 0's shared passes over a block: the residuals from
// the covariates with the scaling (residualize_block), G Y alone (by row
// tiles) and the 5-fold cross-products as the fits take them (the fold Grams
// by tiles with each fold's G_k Y_k among their tasks), on a block of bs
// variants x N samples (entries 0/1/2) with c covariates and P traits, at 1
// and at T threads interleaved (1, T, 1, T, ...), REPS times each; prints
// every time, the medians and the speed-ups.
//   usage: l0_parts N [bs=1000] [T=8] [reps=5] [c=4] [P=1]
//   build (from the worktree, after the project's build in build/):
//     g++ -std=c++17 -O2 -fopenmp -Isrc bench/step1/l0_parts.cpp -o /tmp/l0_parts \
//       -Wl,--start-group build/libq_*.a -Wl,--end-group -llapacke \
//       -L/usr/lib/x86_64-linux-gnu/openblas-openmp -lopenblas \
//       -Wl,-rpath,/usr/lib/x86_64-linux-gnu/openblas-openmp \
//       -lboost_iostreams -lboost_filesystem -lz -lzstd -lsqlite3
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "frame/threads.h"
#include "step1/level0.h"

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  const Eigen::Index N = argc > 1 ? std::atol(argv[1]) : 20000;
  const Eigen::Index bs = argc > 2 ? std::atol(argv[2]) : 1000;
  const int T = argc > 3 ? std::atoi(argv[3]) : 8;
  const int reps = argc > 4 ? std::atoi(argv[4]) : 5;
  const Eigen::Index c = argc > 5 ? std::atol(argv[5]) : 4;
  const Eigen::Index P = argc > 6 ? std::atol(argv[6]) : 1;
  openblas_set_num_threads(1);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> g012(0, 2);
  Eigen::MatrixXd G(bs, N);
  for (Eigen::Index j = 0; j < N; j++)
    for (Eigen::Index v = 0; v < bs; v++) G(v, j) = g012(rng);
  std::normal_distribution<double> z;
  Eigen::MatrixXd X0(N, c), Y(N, P);
  for (Eigen::Index i = 0; i < N; i++) {
    for (Eigen::Index k = 0; k < c; k++) X0(i, k) = k == 0 ? 1 : z(rng);
    for (Eigen::Index p = 0; p < P; p++) Y(i, p) = z(rng);
  }
  const Eigen::MatrixXd X = Eigen::HouseholderQR<Eigen::MatrixXd>(X0).householderQ() * Eigen::MatrixXd::Identity(N, c);
  const ArrayXb mask = ArrayXb::Constant(N, true);
  std::vector<snp> snps(bs);
  Eigen::RowVectorXd sd;
  Eigen::MatrixXd GY(bs, P);
  std::vector<double> r1, rT, p1, pT, f1, fT;
  std::vector<int32_t> folds(5, static_cast<int32_t>(N / 5));
  folds[4] += static_cast<int32_t>(N - 5 * (N / 5));
  ridgel0 l0;
  for (int r = 0; r < reps; r++) {
    for (int t : {1, T}) {
      set_run_threads(t);
      auto t0 = std::chrono::steady_clock::now();
      residualize_block(G, mask, X, static_cast<double>(N - c), 1e-12, -1, Eigen::MatrixXd(), sd, snps, 0);
      const double a = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      t0 = std::chrono::steady_clock::now();
      product_by_row_tiles(G, Y, GY, block_pass_team(bs, N));
      const double b = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      t0 = std::chrono::steady_clock::now();
      kfold_cross_products(G, Y, folds, l0);
      const double f = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (t == 1 ? r1 : rT).push_back(a);
      (t == 1 ? p1 : pT).push_back(b);
      (t == 1 ? f1 : fT).push_back(f);
      std::printf("threads %d: residualisation %.4f s, G Y %.4f s (team %d), fold products %.4f s\n", t, a, b,
                  block_pass_team(bs, N), f);
    }
  }
  std::printf("N=%ld bs=%ld c=%ld P=%ld: residualisation median 1 thread %.4f s, %d threads %.4f s, speed-up %.2f; "
              "G Y median %.4f s / %.4f s, speed-up %.2f; fold products median %.4f s / %.4f s, speed-up %.2f\n",
              static_cast<long>(N), static_cast<long>(bs), static_cast<long>(c), static_cast<long>(P), median(r1), T,
              median(rT), median(r1) / median(rT), median(p1), median(pT), median(p1) / median(pT), median(f1),
              median(fT), median(f1) / median(fT));
  return 0;
}
