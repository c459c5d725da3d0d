// The battery's pieces on small hand-made data: the Bayes factor of two
// traits against its closed form (strong effects included, where the
// posterior scale must stay positive definite), Fisher's combination, and
// the mixture tail beyond the range of doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "multitrait/mtests.h"

namespace {

// Two correlated traits over n samples and a genotype with effect b on both.
struct two_traits {
  Eigen::MatrixXd Y;
  Eigen::VectorXd g;
  MTests mt;
  mt_scratch s;
  two_traits(int n, double b, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z;
    Y.resize(n, 2);
    g.resize(n);
    for (int i = 0; i < n; i++) {
      g(i) = z(rng);
      const double e1 = z(rng), e2 = 0.6 * e1 + 0.8 * z(rng);
      Y(i, 0) = b * g(i) + e1;
      Y(i, 1) = b * g(i) + e2;
    }
    Y.rowwise() -= Y.colwise().mean();
    g.array() -= g.mean();
    mt.rng = &rng;
    mt.setup_masks(MatrixXb::Constant(n, 2, true));
    mt.setup_yres(Y);
    mt.size_scratch(s, n);
    mt.run_tests_snp_precomp(g, s);
  }
};

// log10 BF = [(q/2) ln(v/tau^2) - ((n + nu0 + q - 1)/2) (ln det P - ln det(S0 + E0))] / ln 10,
// P = S0 + E0 - B B'/v, B = v Y'g, v = 1/(g'g + 1/tau^2); 2 x 2 determinants by hand.
double bayes_closed_form(const Eigen::MatrixXd& Y, const Eigen::VectorXd& g) {
  const double n = static_cast<double>(Y.rows()), q = 2, tau2 = 0.02, s0 = 4, nu0 = 6;
  const double gg = g.squaredNorm(), v = 1 / (gg + 1 / tau2);
  const Eigen::Matrix2d E0 = Y.transpose() * Y;
  const Eigen::Vector2d B = v * (Y.transpose() * g);
  const double a = E0(0, 0) + s0, c = E0(1, 1) + s0, b = E0(0, 1);
  const double det0 = a * c - b * b;
  const double detP = (a - B(0) * B(0) / v) * (c - B(1) * B(1) / v) - (b - B(0) * B(1) / v) * (b - B(0) * B(1) / v);
  return ((q / 2) * std::log(v / tau2) - ((n + nu0 + q - 1) / 2) * (std::log(detP) - std::log(det0))) / std::log(10.0);
}

}  // namespace

TEST(MTests, BayesFactorOfTwoTraitsIsTheClosedForm) {
  // No effect, a moderate one, and effects so strong that subtracting the
  // scalar |B|^2/v from every entry would leave no positive definite matrix.
  for (const double b : {0.0, 0.2, 3.0, 10.0}) {
    two_traits t(200, b, 7);
    ASSERT_TRUE(t.s.res.valid(MT_BAYES)) << b;
    const double want = bayes_closed_form(t.Y, t.g);
    ASSERT_TRUE(std::isfinite(want));
    EXPECT_NEAR(t.s.res.logp_mt(MT_BAYES), want, 1e-9 * std::fabs(want) + 1e-10) << b;
  }
  // A genotype orthogonal to both traits: -(q/2) log10(1 + tau^2 g'g).
  two_traits t(200, 0.0, 9);
  Eigen::VectorXd g = t.g;
  const Eigen::MatrixXd Q = t.Y.householderQr().householderQ() * Eigen::MatrixXd::Identity(200, 2);
  g -= Q * (Q.transpose() * g);
  t.mt.run_tests_snp_precomp(g, t.s);
  EXPECT_NEAR(t.s.res.logp_mt(MT_BAYES), -std::log10(1 + 0.02 * g.squaredNorm()), 1e-9);
  EXPECT_NEAR(t.s.res.logp_mt(MT_MANOVA), 0, 1e-9);
  EXPECT_NEAR(t.s.res.logp_mt(MT_OMNIBUS0), 0, 1e-9);
}

TEST(MTests, StrongEffectsStayFinite) {
  // p-values far below the range of doubles: tail approximations, no "inf".
  two_traits t(2000, 5.0, 3);
  for (int test : {MT_MANOVA, MT_OMNIBUS0, MT_SUMZ0, MT_CPC0, MT_NPMANOVA, MT_HOMNIBUS0, MT_RCPC0SUMCHI2,
                   MT_ACPC0SUMCHI2, MT_ACPC0FISHER}) {
    EXPECT_TRUE(t.s.res.valid(test)) << test;
    EXPECT_TRUE(std::isfinite(t.s.res.logp_mt(test))) << test;
    EXPECT_GT(t.s.res.logp_mt(test), 300) << test;
  }
}

TEST(MTests, FisherAndMixtureTails) {
  // One -log10 p of 1 combines to 1; two of 2 to -log10 P(chi2_4 > 4 ln 10 * 2).
  EXPECT_NEAR(get_fisher_robust(Eigen::ArrayXd::Constant(1, 1.0)), 1.0, 1e-12);
  const double x = 4.605170185988092 * 4;
  EXPECT_NEAR(get_fisher_robust(Eigen::ArrayXd::Constant(2, 2.0)), -std::log10(std::exp(-x / 2) * (1 + x / 2)), 1e-10);
  EXPECT_LT(get_fisher_robust(Eigen::ArrayXd::Constant(2, -1.0)), 0);
  // A single weight: the saddle point of the 1-df chi-square, close to it.
  Eigen::VectorXd one = Eigen::VectorXd::Ones(1);
  EXPECT_NEAR(mt_mixture_logp(3.841458820694124, one), -std::log10(0.05), 0.02);
  // Far in the tail the result stays finite and grows with the statistic.
  Eigen::VectorXd lam(3);
  lam << 0.2, 0.5, 1.0;
  const double a = mt_mixture_logp(3000, lam), b = mt_mixture_logp(4000, lam);
  EXPECT_TRUE(std::isfinite(a));
  EXPECT_GT(a, 300);
  EXPECT_GT(b, a);
  EXPECT_LT(mt_mixture_logp(1.0, Eigen::VectorXd()), 0);
}
