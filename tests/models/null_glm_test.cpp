// GLM blocks and the IRLS fitters, against closed forms and R's glm.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "models/glm.h"
#include "models/null_fixture.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

const double kEps = 2.220446049250313e-15;

TEST(GlmBlocks, ClampedMeanAndLikelihoods) {
  ArrayXd eta(6);
  eta << 30, -30, 30.000001, -30.000001, 0, std::nan("");
  ArrayXd p;
  get_pvec(p, eta, kEps);
  EXPECT_DOUBLE_EQ(p(0), 1 - 1 / (1 + std::exp(30.0)));  // 30 itself is not clamped
  EXPECT_DOUBLE_EQ(p(1), 1 - 1 / (1 + std::exp(-30.0)));
  EXPECT_EQ(p(2), 1 / (1 + kEps));
  EXPECT_EQ(p(2), 1 - kEps);  // the upper clamp is 1 - eps in double precision
  EXPECT_EQ(p(3), kEps / (1 + kEps));
  EXPECT_EQ(p(4), 0.5);
  EXPECT_TRUE(std::isnan(p(5)));

  EXPECT_DOUBLE_EQ(compute_log_lik_bern(0, 1e-20), 1e-20);  // -log1p(-p), accurate for small p
  EXPECT_NEAR(compute_log_lik_bern(1, 1 / (1 + kEps)), 2.22e-15, 1e-17);
  EXPECT_EQ(y_log_ypi(0, 0), 0);
  EXPECT_DOUBLE_EQ(y_log_ypi(2, 1), 2 * std::log(2.0));
  EXPECT_DOUBLE_EQ(compute_log_lik_poisson(3, 2), 2 - 3 * std::log(2.0));

  const ArrayXd y = ArrayXd::Ones(3);
  const ArrayXd pp = ArrayXd::Constant(3, 0.5);
  EXPECT_EQ(get_logist_dev(y, pp, ArrayXb::Constant(3, false)), 0);
  EXPECT_DOUBLE_EQ(get_logist_dev(y, pp, ArrayXb::Constant(3, true)), 6 * std::log(2.0));
  EXPECT_DOUBLE_EQ(get_deviance_logistic(y, pp, ArrayXd::Ones(3), ArrayXb::Constant(3, true)),
                   6 * std::log(2.0));

  // An analysed probability of 0 leaves a zero weight; on an excluded sample it does not.
  ArrayXd pz(3), w;
  pz << 0.2, 0.0, 0.7;
  ArrayXb m(3);
  m << true, true, true;
  EXPECT_TRUE(get_wvec(pz, w, m, kEps));
  m(1) = false;
  EXPECT_FALSE(get_wvec(pz, w, m, kEps));
  EXPECT_EQ(w(1), 1.0);
  EXPECT_DOUBLE_EQ(w(0), 0.16);
}

// Fits of the fixture's binary and count traits on [1, x1, x2, x3] against R.
TEST(GlmFitters, MatchR) {
  const nulltest::Fixture fx;
  const nulltest::Golden gold;
  const MatrixXd X = fx.design();
  const ArrayXd zero = ArrayXd::Zero(fx.n);
  param p;
  mstream sout;

  {
    const ArrayXd y = fx.col.at("yb").array() * fx.mask.cast<double>();
    VectorXd beta = VectorXd::Zero(4);
    ArrayXd eta, mu;
    get_pvec(eta, mu, beta, zero, X, kEps);
    ASSERT_TRUE(fit_logistic(y, X, zero, fx.mask, mu, eta, beta, &p, sout, true, 1e-8));
    EXPECT_LT(nulltest::maxdiff(beta, gold["bt_nooff_coef"].col(0)), 1e-7);
    EXPECT_LT(nulltest::maxdiff(fx.analysed(eta.matrix()), gold["bt_nooff_eta"]), 1e-7);
  }
  {
    const ArrayXd y = fx.col.at("yc").array() * fx.mask.cast<double>();
    const ArrayXd off = fx.col.at("offset").array() * fx.mask.cast<double>();
    ArrayXd mu = y + 0.1;
    ArrayXd eta = fx.mask.select(mu.log(), 0.0);
    VectorXd beta = VectorXd::Zero(4);
    ASSERT_TRUE(fit_poisson(y, X, off, fx.mask, mu, eta, beta, &p, sout));
    EXPECT_LT(nulltest::maxdiff(fx.analysed(mu.matrix()), gold["ct_off_fitted"]), 1e-7);
  }
}

// "--niter 1": a single IRLS iteration does not reach the tolerance, so the
// fit reports failure; a cap of 0 fails at once.
TEST(GlmFitters, IterationCap) {
  const nulltest::Fixture fx;
  const MatrixXd X = fx.design();
  const ArrayXd zero = ArrayXd::Zero(fx.n);
  const ArrayXd y = fx.col.at("yb").array() * fx.mask.cast<double>();
  param p;
  mstream sout;
  for (int cap : {0, 1}) {
    p.niter_max = cap;
    VectorXd beta = VectorXd::Zero(4);
    ArrayXd eta, mu;
    get_pvec(eta, mu, beta, zero, X, kEps);
    EXPECT_FALSE(fit_logistic(y, X, zero, fx.mask, mu, eta, beta, &p, sout, true, 1e-6)) << cap;
  }
  p.niter_max = 50;
  VectorXd beta = VectorXd::Zero(4);
  ArrayXd eta, mu;
  get_pvec(eta, mu, beta, zero, X, kEps);
  EXPECT_TRUE(fit_logistic(y, X, zero, fx.mask, mu, eta, beta, &p, sout, true, 1e-6));
}

// A start probability of exactly 0 on an analysed sample fails at once.
TEST(GlmFitters, ZeroVarianceStart) {
  const nulltest::Fixture fx;
  const MatrixXd X = fx.design();
  const ArrayXd zero = ArrayXd::Zero(fx.n);
  const ArrayXd y = fx.col.at("yb").array() * fx.mask.cast<double>();
  param p;
  mstream sout;
  VectorXd beta = VectorXd::Zero(4);
  ArrayXd eta = ArrayXd::Zero(fx.n), mu = ArrayXd::Constant(fx.n, 0.5);
  mu(0) = 0;  // sample 0 is analysed
  ASSERT_TRUE(fx.mask(0));
  EXPECT_FALSE(fit_logistic(y, X, zero, fx.mask, mu, eta, beta, &p, sout, true, 1e-6));
}

}  // namespace
