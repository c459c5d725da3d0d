// The saddle-point test against the exact distribution of the score on a
// tiny sample: every outcome of the binary trait enumerated under the null
// model (independent Bernoulli(mu_i)); and its edge cases.
#include <gtest/gtest.h>

#include <cmath>

#include "step2/step2.h"

namespace {

struct Tiny {
  static constexpr int n = 14;
  Eigen::VectorXd g, mu, r, gw;
  ArrayXb mask = ArrayXb::Constant(n, true);
  double V = 0;
  Tiny() : g(n), mu(n), r(n), gw(n) {
    for (int i = 0; i < n; i++) {
      g(i) = (i % 4 == 0) ? 0 : std::fmod(0.37 * i * i, 2.0);  // genotype-like values, no two alike
      mu(i) = 0.08 + 0.3 * std::fmod(0.61 * i, 1.0);
      r(i) = std::sqrt(mu(i) * (1 - mu(i)));
    }
    // Adjusted for the intercept as the null model leaves it: weighted mean 0.
    const double wm = (g.array() * r.array().square()).sum() / r.squaredNorm();
    g.array() -= wm;
    gw = (r.array() * g.array()).matrix();
    V = gw.squaredNorm();
  }
  // Exact P(|S| >= |q|) and P(|S| > |q|) of S = sum g_i (y_i - mu_i).
  void exact(double q, double& ge, double& gt) const {
    ge = gt = 0;
    for (int y = 0; y < (1 << n); y++) {
      double s = 0, pr = 1;
      for (int i = 0; i < n; i++) {
        const int yi = (y >> i) & 1;
        s += g(i) * (yi - mu(i));
        pr *= yi ? mu(i) : 1 - mu(i);
      }
      if (std::fabs(s) >= std::fabs(q) - 1e-12) ge += pr;
      if (std::fabs(s) > std::fabs(q) + 1e-12) gt += pr;
    }
  }
};

}  // namespace

TEST(Spa, TailFollowsTheEnumeratedScoreDistribution) {
  Tiny t;
  const double sigma = std::sqrt(t.V);
  int checked = 0;
  for (double z : {1.8, 2.2, 2.6, -2.4, 3.0}) {
    SCOPED_TRACE(z);
    double chisq = 0, logp = 0;
    bool fail = false;
    run_SPA_test_snp(chisq, logp, z, t.V, false, nullptr, t.gw, t.mu, t.r, t.mask, fail, 0.0001220703125, 1000,
                     -999, 2.2250738585072014e-307);
    ASSERT_FALSE(fail);
    double ge = 0, gt = 0;
    t.exact(z * sigma, ge, gt);
    const double p = std::pow(10, -logp);
    // Within 12% of the exact tail of the score (2^14 atoms, none at q).
    EXPECT_DOUBLE_EQ(ge, gt);
    EXPECT_LT(std::fabs(std::log(p / ge)), std::log(1.12)) << p << " exact " << ge << " / " << gt;
    checked++;
  }
  EXPECT_EQ(checked, 5);
}

TEST(Spa, ZeroScoreUnattainableScoreAndSparseForm) {
  Tiny t;
  double chisq = -1, logp = -1;
  bool fail = false;
  // z = 0: both tails 0.5, p = 1.
  run_SPA_test_snp(chisq, logp, 0, t.V, false, nullptr, t.gw, t.mu, t.r, t.mask, fail, 0.0001220703125, 1000, -999,
                   2.2250738585072014e-307);
  EXPECT_FALSE(fail);
  EXPECT_NEAR(logp, 0, 1e-12);
  EXPECT_NEAR(chisq, 0, 1e-9);
  // A score above the largest attainable one fails without a root search.
  double hi = 0;
  for (int i = 0; i < Tiny::n; i++) hi += (t.g(i) > 0 ? t.g(i) : 0) - t.mu(i) * t.g(i);
  fail = false;
  run_SPA_test_snp(chisq, logp, 1.01 * hi / std::sqrt(t.V), t.V, false, nullptr, t.gw, t.mu, t.r, t.mask, fail,
                   0.0001220703125, 1000, -999, 2.2250738585072014e-307);
  EXPECT_TRUE(fail);
  // An iteration limit of 0 is a failure, not a partial result.
  fail = false;
  run_SPA_test_snp(chisq, logp, 2.0, t.V, false, nullptr, t.gw, t.mu, t.r, t.mask, fail, 0.0001220703125, 0, -999,
                   2.2250738585072014e-307);
  EXPECT_TRUE(fail);
  // Sparse form with every entry non-zero is the dense form.
  Eigen::SparseVector<double> x(Tiny::n);
  for (int i = 0; i < Tiny::n; i++) x.insertBack(i) = 1;
  double c1 = 0, l1 = 0, c2 = 0, l2 = 0;
  bool f1 = false, f2 = false;
  run_SPA_test_snp(c1, l1, 2.3, t.V, false, nullptr, t.gw, t.mu, t.r, t.mask, f1, 0.0001220703125, 1000, -999,
                   2.2250738585072014e-307);
  run_SPA_test_snp(c2, l2, 2.3, t.V, true, &x, t.gw, t.mu, t.r, t.mask, f2, 0.0001220703125, 1000, -999,
                   2.2250738585072014e-307);
  EXPECT_FALSE(f1 || f2);
  EXPECT_NEAR(l1, l2, 1e-9 * l1);
}
