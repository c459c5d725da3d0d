// Thread counts for the level-0 eigen-solves: times LAPACK's dsyevd (the
// solver of the K-fold level-0 fits, workspace allocated once) on an n x n
// training Gram G G' (G: n x m, entries 0/1/2 centred) at each given OpenBLAS
// thread count, best of a few repetitions, next to the rank-m update that
// forms the Gram (dsyrk) at the same count. Prints one line per count.
//   usage: eig_threads [n] [m] [threads ...]   (defaults 1000 8000 1 2 4 8)
//   build: g++ -std=c++17 -O2 eig_threads.cpp -o eig_threads -fopenmp
//          -L/usr/lib/x86_64-linux-gnu/openblas-openmp -lopenblas -llapacke
//          -Wl,-rpath,/usr/lib/x86_64-linux-gnu/openblas-openmp
#include <cblas.h>
#include <lapacke.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

static double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 8000;
  std::vector<int> counts;
  for (int i = 3; i < argc; i++) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 2, 4, 8};

  std::vector<double> G(static_cast<size_t>(n) * m), gram(static_cast<size_t>(n) * n), A(gram.size());
  uint64_t state = 12345;
  for (double& g : G) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    g = static_cast<double>((state >> 33) % 3) - 1.0;
  }
  std::vector<double> d(n);
  double wq = 0;
  lapack_int iwq = 0;
  LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, A.data(), n, d.data(), &wq, -1, &iwq, -1);
  std::vector<double> work(static_cast<size_t>(wq));
  std::vector<lapack_int> iwork(static_cast<size_t>(iwq));

  const int reps = 3;
  for (int t : counts) {
    openblas_set_num_threads(t);
    omp_set_num_threads(t);
    double best_syrk = 1e30, best_eig = 1e30;
    for (int r = 0; r < reps; r++) {
      auto t0 = std::chrono::steady_clock::now();
      cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, m, 1.0, G.data(), n, 0.0, gram.data(), n);
      best_syrk = std::min(best_syrk, seconds_since(t0));
      A = gram;
      t0 = std::chrono::steady_clock::now();
      const lapack_int info =
          LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, A.data(), n, d.data(), work.data(),
                              static_cast<lapack_int>(work.size()), iwork.data(),
                              static_cast<lapack_int>(iwork.size()));
      best_eig = std::min(best_eig, seconds_since(t0));
      if (info != 0) {
        std::fprintf(stderr, "dsyevd failed (info %d)\n", static_cast<int>(info));
        return 1;
      }
    }
    std::printf("threads %2d  dsyevd n=%d %8.3f s   dsyrk %dx%d %8.3f s\n", t, n, best_eig, n, m,
                best_syrk);
  }
  return 0;
}
