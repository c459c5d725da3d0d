// Rate of the level-0 fold fits on n x n matrices, each on one thread, with
// 1 and with T fits running at once (as the fits run them, one per thread
// of the team): the library's own factorisation (LAPACKE dpotrf), the
// program's (cholesky_lower), and the whole fit (ridge_by_cholesky: the
// shifted matrix formed from a shared total and one of five folds, the
// factorisation and the solve for one right-hand side). Best of 3 rounds
// (RATE_ROUNDS) of 3 fits per thread; prints GFLOP/s per thread (n^3 / 3
// flops a fit; the copy of the matrix, or the forming, counted in the time)
// by the wall time and by the slowest thread's CPU time.
//   usage: cholesky_rate [T=8] [n=1000 ...]
//   build (from the worktree, after the project's build in build/):
//     g++ -std=c++17 -O2 -fopenmp -Isrc -I/usr/include/eigen3 bench/step1/cholesky_rate.cpp \
//       -o /tmp/cholesky_rate -Wl,--start-group build/libq_*.a -Wl,--end-group -llapacke \
//       -L/usr/lib/x86_64-linux-gnu/openblas-openmp -lopenblas \
//       -Wl,-rpath,/usr/lib/x86_64-linux-gnu/openblas-openmp \
//       -lboost_iostreams -lboost_filesystem -lz -lzstd -ldeflate -lsqlite3
#include <cblas.h>
#include <lapacke.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <Eigen/Dense>

#include "step1/level0.h"

using Eigen::MatrixXd;

// CPU time of the calling thread: unlike the wall time, not inflated while
// other work on a shared machine holds the thread's core.
static double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

int main(int argc, char** argv) {
  const int T = argc > 1 ? std::atoi(argv[1]) : 8;
  std::vector<int> sizes;
  for (int a = 2; a < argc; a++) sizes.push_back(std::atoi(argv[a]));
  if (sizes.empty()) sizes.push_back(1000);
  openblas_set_num_threads(1);
  const int K = 5, rounds = std::getenv("RATE_ROUNDS") ? std::atoi(std::getenv("RATE_ROUNDS")) : 3;
  const char* names[] = {"library dpotrf", "cholesky_lower", "whole fit"};
  for (const int n : sizes) {
    // A positive definite total: n on the diagonal plus a Hilbert-like part;
    // folds a fifth of it each, perturbed so no two are alike.
    MatrixXd total(n, n);
    for (int j = 0; j < n; j++)
      for (int i = 0; i < n; i++) total(i, j) = (i == j ? n : 0) + 1.0 / (1 + i + j);
    std::vector<MatrixXd> folds(K);
    for (int k = 0; k < K; k++) folds[k] = (0.2 - 0.01 * k) * total;
    const MatrixXd r = MatrixXd::Ones(n, 1);
    std::vector<std::vector<double>> C(T, std::vector<double>(total.size()));
    std::vector<MatrixXd> b(T, r);
    std::vector<std::vector<double>> work(T, std::vector<double>(cholesky_work_size(n)));
    for (const int threads : {1, T}) {
      for (int form = 0; form < 3; form++) {
        double best = 1e30, best_cpu = 1e30;
        for (int round = 0; round < rounds; round++) {
          std::vector<double> cpu(threads, 0.0);
          const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads)
          for (int t = 0; t < threads; t++) {
            const double c0 = thread_seconds();
            for (int rep = 0; rep < 3; rep++) {
              if (form == 2) {
                b[t] = r;
                ridge_by_cholesky(total, folds[(t + rep) % K], 0.5 + rep, b[t], C[t]);
                continue;
              }
              C[t].resize(total.size());
              std::copy(total.data(), total.data() + total.size(), C[t].begin());
              if (form == 0) LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'L', n, C[t].data(), n);
              else cholesky_lower(C[t].data(), n, work[t].data());
            }
            cpu[t] = thread_seconds() - c0;
          }
          best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
          best_cpu = std::min(best_cpu, *std::max_element(cpu.begin(), cpu.end()));
        }
        const double flop = 3.0 * n * n * static_cast<double>(n) / 3.0;
        std::printf("n %5d, %d at once, %-15s %6.1f GFLOP/s per thread (%6.1f by thread CPU time)\n", n, threads,
                    names[form], flop / best / 1e9, flop / best_cpu / 1e9);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
