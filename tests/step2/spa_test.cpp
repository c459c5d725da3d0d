// The saddle-point test against the exact distribution of the score on a
// tiny sample: every outcome of the binary trait enumerated under the null
// model (independent Bernoulli(mu_i)); and its edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

// The CGF sums of the root search give the bits of the plain Eigen array
// expressions, on the four-wide and the one-at-a-time paths, for every
// length remainder and for exponents past the clamp of the exponential.
TEST(Spa, CgfSumsMatchEigenArrayExpressionsBitForBit) {
  const std::vector<Eigen::Index> lengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 31, 5001};
  const std::vector<double> ts = {0.37, -0.37, 3.1, -3.1, 55.0, -55.0, 900.0, -900.0};
  for (Eigen::Index n : lengths) {
    Eigen::ArrayXd gs(n), mu(n), a(n), b(n);
    for (Eigen::Index i = 0; i < n; i++) {
      gs(i) = std::sin(1.7 * i + 0.3) * (i % 7 == 3 ? 2.5 : 1.0);
      mu(i) = 0.02 + 0.9 * std::fmod(0.618034 * i, 1.0);
      a(i) = std::pow(std::cos(0.9 * i), 2) * 1e-3;
      b(i) = mu(i) * gs(i);
    }
    for (double t : ts) {
      const Eigen::ArrayXd e = (-t * gs).exp();
      const Eigen::ArrayXd den_ref = mu + (1 - mu) * e;
      const Eigen::ArrayXd inv = den_ref.inverse();
      const double s1_ref = (b * inv).sum(), s2_ref = (a * e * inv.square()).sum();
      for (bool vec : {true, false}) {
        Eigen::ArrayXd den;
        double s1 = 0, s2 = 0;
        spa_cgf_sums(t, gs, mu, a, b, den, vec, s1, s2);
        SCOPED_TRACE("n=" + std::to_string(n) + " t=" + std::to_string(t) + " vec=" + std::to_string(vec));
        ASSERT_EQ(den.size(), n);
        for (Eigen::Index i = 0; i < n; i++) ASSERT_EQ(den(i), den_ref(i)) << "i=" << i;
        if (std::isnan(s1_ref))
          EXPECT_TRUE(std::isnan(s1));
        else
          EXPECT_EQ(s1, s1_ref);
        if (std::isnan(s2_ref))
          EXPECT_TRUE(std::isnan(s2));
        else
          EXPECT_EQ(s2, s2_ref);
      }
    }
  }
}

// One workspace kept over calls of every form and size gives the bits of a
// fresh workspace per call, in either order of the calls (nothing of an
// earlier call leaks into a later one).
TEST(Spa, KeptWorkspaceGivesTheBitsOfAFreshOne) {
  Tiny t;
  const int n = Tiny::n, m = 10;
  Eigen::SparseVector<double> all(n), some(n), few(m);
  for (int i = 0; i < n; i++) all.insertBack(i) = 1;
  for (int i = 1; i < n; i += 3) some.insertBack(i) = 1;
  for (int i = 0; i < m; i += 4) few.insertBack(i) = 1;
  ArrayXb part = t.mask;
  part(2) = part(9) = false;
  struct call {
    const char* name;
    double z;
    const Eigen::SparseVector<double>* sparse;  // nullptr: dense form
    int size;                                   // leading samples used
    bool masked;                                // part of the samples left out
  };
  const std::vector<call> calls = {
      {"dense", 2.3, nullptr, n, false},         {"sparse all", 2.6, &all, n, false},
      {"dense smaller", -2.1, nullptr, m, false}, {"sparse some", 1.9, &some, n, true},
      {"unreachable", 40.0, nullptr, n, false},  {"sparse smaller", 2.2, &few, m, false},
      {"dense masked", -2.8, nullptr, n, true},  {"sparse some again", -2.4, &some, n, false},
  };
  struct result {
    double chisq = 0, logp = 0;
    bool fail = false;
  };
  const auto run = [&](const call& c, spa_workspace& ws) {
    result r;
    const Eigen::Ref<const ArrayXb> mask = c.masked ? part.head(c.size) : t.mask.head(c.size);
    run_SPA_test_snp(r.chisq, r.logp, c.z, t.gw.head(c.size).squaredNorm(), c.sparse != nullptr, c.sparse,
                     t.gw.head(c.size), t.mu.head(c.size), t.r.head(c.size), mask, r.fail, 0.0001220703125, 1000,
                     -999, 2.2250738585072014e-307, ws);
    return r;
  };
  std::vector<result> fresh;
  for (const call& c : calls) {
    spa_workspace ws;
    fresh.push_back(run(c, ws));
  }
  EXPECT_TRUE(fresh[4].fail);
  for (bool reverse : {false, true}) {
    spa_workspace kept;
    for (size_t k = 0; k < calls.size(); k++) {
      const size_t i = reverse ? calls.size() - 1 - k : k;
      SCOPED_TRACE(std::string(calls[i].name) + (reverse ? " (reversed)" : ""));
      const result r = run(calls[i], kept);
      EXPECT_EQ(r.fail, fresh[i].fail);
      if (r.fail) continue;
      EXPECT_EQ(r.chisq, fresh[i].chisq);
      EXPECT_EQ(r.logp, fresh[i].logp);
      EXPECT_GT(r.chisq, 0);
    }
  }
}
