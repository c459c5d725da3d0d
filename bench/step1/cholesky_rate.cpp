// Rate of the level-0 fold fits' Cholesky factorisation of n x n matrices:
// the library's own (LAPACKE dpotrf) against the program's panel form
// (cholesky_lower), each on one thread, with 1 and with T factorisations
// running at once (as the fits run them, one per thread of the team), best
// of 3 rounds of 3 factorisations per thread. Prints GFLOP/s per thread
// (n^3 / 3 flops a factorisation; the copy of the matrix counted in the time).
//   usage: cholesky_rate [n=1000] [T=8]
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
#include <vector>

#include "step1/level0.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int T = argc > 2 ? std::atoi(argv[2]) : 8;
  openblas_set_num_threads(1);
  // A positive definite matrix: n on the diagonal plus a Hilbert-like part.
  std::vector<double> S(static_cast<size_t>(n) * n);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) S[i + static_cast<size_t>(j) * n] = (i == j ? n : 0) + 1.0 / (1 + i + j);
  for (int threads : {1, T}) {
    std::vector<std::vector<double>> C(threads, std::vector<double>(S.size()));
    for (int form = 0; form < 2; form++) {
      double best = 1e30;
      for (int round = 0; round < 3; round++) {
        const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads)
        for (int t = 0; t < threads; t++)
          for (int r = 0; r < 3; r++) {
            std::copy(S.begin(), S.end(), C[t].begin());
            if (form == 0) LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'L', n, C[t].data(), n);
            else cholesky_lower(C[t].data(), n);
          }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      std::printf("%d at once, %s: %.1f GFLOP/s per thread\n", threads, form == 0 ? "library dpotrf" : "panels",
                  3.0 * n * n * static_cast<double>(n) / 3.0 / best / 1e9);
    }
  }
  return 0;
}
