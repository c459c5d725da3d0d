// Exact mixture tails: the contour integral's points taken four side by side
// in AVX2 lanes give the bytes of the one-point arithmetic, for weight
// counts on both sides of the rescaling every eight factors, points below
// and above the mean and far in the tail, and budgets that end inside a
// group of four points.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firth/exp_avx2.h"
#include "genetests/mixture_exact.h"

using Eigen::VectorXd;

namespace {

struct RestoreAvx2 {
  ~RestoreAvx2() { simd4::allow_avx2(true); }
};

}  // namespace

TEST(ContourTail, LanesGiveTheOnePointBytes) {
  std::vector<VectorXd> kernels;
  for (int r : {1, 2, 7, 8, 9, 16, 17, 30}) {
    VectorXd lam(r);
    // weights spread over four orders of magnitude, the largest 1
    for (int j = 0; j < r; j++) lam(j) = r == 1 ? 1.0 : std::pow(1e-4, 1.0 - static_cast<double>(j) / (r - 1));
    kernels.push_back(lam);
  }
  kernels.push_back((VectorXd(3) << 1e-300, 1e-200, 1.0).finished());
  RestoreAvx2 restore;
  for (const VectorXd& lam : kernels) {
    const double mu = lam.sum(), sd = std::sqrt(2 * lam.squaredNorm());
    for (double q : {0.05 * mu, 0.7 * mu, mu + sd, mu + 10 * sd, mu + 60 * sd}) {
      for (long budget : {20000L, 5L, 6L, 7L, 8L, 9L}) {
        SCOPED_TRACE("weights " + std::to_string(lam.size()) + " q " + std::to_string(q) + " budget " +
                     std::to_string(budget));
        double p_wide = -2, p_one = -2;
        simd4::allow_avx2(true);
        const bool ok_wide = contour_tail(q, lam, p_wide, budget);
        simd4::allow_avx2(false);
        const bool ok_one = contour_tail(q, lam, p_one, budget);
        EXPECT_EQ(ok_wide, ok_one);
        EXPECT_EQ(std::memcmp(&p_wide, &p_one, sizeof p_one), 0) << p_wide << " vs " << p_one;
        if (budget == 20000L) {
          EXPECT_TRUE(ok_one);
        }
      }
    }
  }
}

// The inversion sum's terms, whose factor products run four points side by
// side, are the bytes of the one-point arithmetic, for weight counts on both
// sides of the rescaling every sixteen factors and term counts that leave a
// part group; its tails match the exact values of a chi-square with r
// degrees of freedom for equal weights.
TEST(InversionSum, LanesGiveTheOnePointTerms) {
  RestoreAvx2 restore;
  for (int r : {1, 3, 15, 16, 17, 33, 40}) {
    for (double low : {0.05, 0.3, 1.0}) {
      VectorXd lam(r);
      for (int j = 0; j < r; j++) lam(j) = r == 1 ? 1.0 : low + (1 - low) * j / (r - 1.0);
      SCOPED_TRACE("weights " + std::to_string(r) + " lowest " + std::to_string(low));
      InversionSum wide, one;
      simd4::allow_avx2(true);
      const bool ok_wide = wide.build(lam, 6000);
      simd4::allow_avx2(false);
      const bool ok_one = one.build(lam, 6000);
      ASSERT_EQ(ok_wide, ok_one);
      if (!ok_one) continue;
      ASSERT_EQ(wide.a.size(), one.a.size());
      EXPECT_EQ(std::memcmp(wide.a.data(), one.a.data(), sizeof(double) * one.a.size()), 0);
      EXPECT_EQ(std::memcmp(wide.b.data(), one.b.data(), sizeof(double) * one.b.size()), 0);
      if (low == 1.0) {
        // r equal weights: P(chi2_r > q), by its closed forms for r = 1 and 3
        for (double q : {0.5, 2.0, 6.0}) {
          const double exact = r == 1 ? std::erfc(std::sqrt(q / 2))
                               : r == 3 ? std::erfc(std::sqrt(q / 2)) + std::sqrt(2 * q / M_PI) * std::exp(-q / 2)
                                        : -1;
          if (exact >= 0) {
            EXPECT_NEAR(one.tail(q), exact, 1e-10) << q;
          }
        }
      }
    }
  }
}
