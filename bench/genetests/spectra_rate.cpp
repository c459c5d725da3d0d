// Time of the eigenvalue passes of a SKAT-O grid (not a timed test): for
// kernels of m variants (the grid 0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 1 and
// the projected kernel), the library's pass run on each kernel's tridiagonal
// alone against the batch that runs them side by side; the two are timed in
// turn in one process, so that a busy machine slows both alike, and their
// eigenvalues are checked equal.
// Usage: spectra_rate [reps]   (built and run by spectra_rate.sh)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "genetests/rho_spectra.h"

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  const Eigen::ArrayXd grid = (Eigen::ArrayXd(8) << 0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 1).finished();
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> un;
  std::printf("%6s %14s %14s %8s\n", "m", "alone (us)", "batch (us)", "ratio");
  for (int m : {5, 10, 20, 30, 50, 100}) {
    // a kernel of rare carriers: G'G + a small ridge
    const int N = 40 * m;
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(N, m);
    for (int i = 0; i < N; i++)
      for (int j = 0; j < m; j++)
        if (un(rng) < 0.03) G(i, j) = un(rng) < 0.2 ? 2 : 1;
    const Eigen::MatrixXd K = G.transpose() * G + 0.01 * Eigen::MatrixXd::Identity(m, m);
    RhoSpectra base;
    base.build(K);
    const int loops = std::max(20, 400000 / (m * m));
    double t_alone = 1e300, t_batch = 1e300;
    bool same = true;
    Eigen::VectorXd a, b;
    for (int r = 0; r < reps; r++) {
      auto t0 = std::chrono::steady_clock::now();
      for (int l = 0; l < loops; l++) {
        for (Eigen::Index k = 0; k < grid.size(); k++) base.rho_eigenvalues(grid(k), std::sqrt(1 - grid(k)), a);
        base.projected_eigenvalues(a);
      }
      auto t1 = std::chrono::steady_clock::now();
      RhoSpectra sp = base;
      for (int l = 0; l < loops; l++) {
        sp.prepare(grid);
        for (Eigen::Index k = 0; k < grid.size(); k++) sp.rho_eigenvalues(grid(k), std::sqrt(1 - grid(k)), b);
        sp.projected_eigenvalues(b);
      }
      auto t2 = std::chrono::steady_clock::now();
      t_alone = std::min(t_alone, std::chrono::duration<double, std::micro>(t1 - t0).count() / loops);
      t_batch = std::min(t_batch, std::chrono::duration<double, std::micro>(t2 - t1).count() / loops);
      same = same && a == b;
    }
    std::printf("%6d %14.2f %14.2f %8.2f%s\n", m, t_alone, t_batch, t_alone / t_batch, same ? "" : "  (eigenvalues differ!)");
  }
}
