// Measured dgemm rate of the linked OpenBLAS: C = A B for n x n matrices,
// best of a few repetitions, printed in GFLOP/s. Usage: dgemm_rate [n] [threads]
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  openblas_set_num_threads(threads);
  std::vector<double> A(static_cast<size_t>(n) * n), B(A.size()), C(A.size());
  for (size_t i = 0; i < A.size(); i++) {
    A[i] = static_cast<double>(i % 7) - 3;
    B[i] = static_cast<double>(i % 5) - 2;
  }
  double best = 1e30;
  for (int r = 0; r < 4; r++) {
    const auto t0 = std::chrono::steady_clock::now();
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, A.data(), n, B.data(), n,
                0.0, C.data(), n);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("%.2f\n", 2.0 * n * n * static_cast<double>(n) / best / 1e9);
  return 0;
}
