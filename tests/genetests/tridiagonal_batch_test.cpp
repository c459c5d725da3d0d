// Tridiagonal eigenvalues of problems side by side against the library's
// own pass on each problem alone: the same bits, the same failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <complex>
#include <vector>

#include "genetests/rho_spectra.h"
#include "genetests/tridiagonal_batch.h"

#include <lapacke.h>

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Equal bits, value by value (zeros compare equal whatever their sign: the
// library's sort leaves the order of +0 and -0 open).
bool same_bits(const VectorXd& a, const VectorXd& b) {
  if (a.size() != b.size()) return false;
  for (Eigen::Index i = 0; i < a.size(); i++) {
    if (a(i) == 0 && b(i) == 0) continue;
    if (std::memcmp(&a(i), &b(i), sizeof(double)) != 0) return false;
  }
  return true;
}

struct Problem {
  VectorXd d, e;
};

// Checks a batch of problems against the library, problem by problem.
void expect_library_results(const std::vector<Problem>& probs, const std::string& name) {
  TridiagonalBatch batch;
  for (const Problem& p : probs) batch.add(p.d, p.e);
  batch.run();
  for (size_t k = 0; k < probs.size(); k++) {
    VectorXd d = probs[k].d, e = probs[k].e;
    const lapack_int n = static_cast<lapack_int>(d.size());
    const int info = n == 0 ? 0 : LAPACKE_dsterf(n, d.data(), e.data());
    SCOPED_TRACE(name + ", problem " + std::to_string(k) + " of size " + std::to_string(n));
    ASSERT_EQ(batch.ok(static_cast<int>(k)), info == 0);
    if (info == 0) {
      EXPECT_TRUE(same_bits(batch.values(static_cast<int>(k)), d))
          << "batch " << batch.values(static_cast<int>(k)).transpose() << "\nlibrary " << d.transpose();
    }
  }
}

Problem random_problem(std::mt19937& rng, int n, int kind) {
  std::normal_distribution<double> nd;
  std::uniform_real_distribution<double> un;
  Problem p{VectorXd(n), VectorXd(std::max(n - 1, 0))};
  for (int i = 0; i < n; i++) p.d(i) = kind == 0 ? std::abs(nd(rng)) * 10 : nd(rng);
  for (int i = 0; i + 1 < n; i++) p.e(i) = nd(rng);
  switch (kind) {
    case 1:  // splits into blocks, some of size 1 and 2
      for (int i = 0; i + 1 < n; i++)
        if (un(rng) < 0.3) p.e(i) = 0;
      break;
    case 2:  // off-diagonal below the split threshold
      p.d.setConstant(2);
      p.e.setConstant(1e-17);
      break;
    case 3:  // near underflow: the library rescales
      p.d *= 1e-160;
      p.e *= 1e-160;
      break;
    case 4:  // near overflow: the library rescales
      p.d *= 1e160;
      p.e *= 1e160;
      break;
    case 5:  // graded entries
      for (int i = 0; i < n; i++) p.d(i) *= std::pow(10.0, i % 9 - 4);
      break;
    default:
      break;
  }
  return p;
}

}  // namespace

// Batches of mixed problems (sizes 0 to 80; random, split, graded, scaled)
// give each problem the library's bits.
TEST(TridiagonalBatch, EveryProblemHasTheLibrarysBits) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 400; trial++) {
    std::vector<Problem> probs;
    const int count = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < count; k++) {
      const int n = static_cast<int>(rng() % 81);
      probs.push_back(random_problem(rng, n, static_cast<int>(rng() % 7)));
    }
    expect_library_results(probs, "trial " + std::to_string(trial));
    if (HasFailure()) return;
  }
}

// Cases of their own: the smallest sizes, equal diagonals, a zero matrix,
// a value that is not a number (refused as the library refuses it), an
// infinite one, and problems of very different sizes in one batch.
TEST(TridiagonalBatch, EdgeCasesFollowTheLibrary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Problem> probs;
  probs.push_back({VectorXd(0), VectorXd(0)});
  probs.push_back({VectorXd::Constant(1, -3), VectorXd(0)});
  probs.push_back({(VectorXd(2) << 1, 1).finished(), VectorXd::Constant(1, 0.5)});
  probs.push_back({VectorXd::Constant(6, 4), VectorXd::Constant(5, 1)});
  probs.push_back({VectorXd::Zero(5), VectorXd::Zero(4)});
  probs.push_back({(VectorXd(3) << 1, nan, 2).finished(), VectorXd::Constant(2, 1)});
  probs.push_back({VectorXd::Constant(3, 1), (VectorXd(2) << 1, inf).finished()});
  probs.push_back({VectorXd::LinSpaced(120, -5, 7), VectorXd::Constant(119, 0.3)});
  expect_library_results(probs, "edge cases");
}

// The grid of a kernel (rho from 0 to 1) read from one prepared batch equals
// the kernels' own passes, bit for bit, and so does the projected kernel.
TEST(TridiagonalBatch, PreparedGridGivesTheBitsOfSeparatePasses) {
  std::mt19937 rng(9);
  std::normal_distribution<double> nd;
  const ArrayXd grid = (ArrayXd(8) << 0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 1).finished();
  for (int m : {2, 3, 7, 30}) {
    MatrixXd A(3 * m, m);
    for (Eigen::Index i = 0; i < A.size(); i++) A.data()[i] = nd(rng) > 1 ? 1 : 0;
    const MatrixXd K = A.transpose() * A + 0.1 * MatrixXd::Identity(m, m);
    RhoSpectra alone, batched;
    alone.build(K);
    batched.build(K);
    batched.prepare(grid);
    ASSERT_TRUE(alone.ok);
    for (Eigen::Index k = 0; k < grid.size(); k++) {
      VectorXd a, b;
      const double c = std::sqrt(1 - grid(k));
      ASSERT_TRUE(alone.rho_eigenvalues(grid(k), c, a));
      ASSERT_TRUE(batched.rho_eigenvalues(grid(k), c, b));
      EXPECT_TRUE(same_bits(a, b)) << "m = " << m << ", rho = " << grid(k);
    }
    VectorXd a, b;
    ASSERT_TRUE(alone.projected_eigenvalues(a));
    ASSERT_TRUE(batched.projected_eigenvalues(b));
    EXPECT_TRUE(same_bits(a, b)) << "m = " << m;
    // a rho outside the prepared grid still gets its own pass
    ASSERT_TRUE(batched.rho_eigenvalues(0.7, std::sqrt(0.3), b));
    ASSERT_TRUE(alone.rho_eigenvalues(0.7, std::sqrt(0.3), a));
    EXPECT_TRUE(same_bits(a, b));
  }
}
