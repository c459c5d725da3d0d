// cox_ridge and cox_ridge_path against coxph(..., ties = "breslow") with and
// without a ridge() term (reference values in tests/data/cox/golden.txt).
//
// Penalty scale: the iterations stop where X^T gradient = lambda * beta, the
// maximum of loglik_w - lambda / 2 * |beta|^2 with loglik_w the weighted log partial
// likelihood (the `objective` member, deviance + lambda / 2 * |beta|^2, only serves
// the stopping rule and the trace). coxph's ridge(..., theta, scale = FALSE) maximises
// loglik - theta / 2 * |beta|^2. So lambda = theta with weights 1, and
// lambda = theta / n_analysed with normalised weights (loglik_w = loglik / n_analysed).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "models/cox_fixture.h"
#include "models/cox_ridge.h"

using coxtest::gval;
using coxtest::gvec;
using coxtest::max_abs_diff;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

struct CoxCase {
  coxtest::Fixture f = coxtest::load_fixture();
  survival_data data;
  explicit CoxCase(bool normalise) { data.setup(f.time, f.status, f.mask, normalise); }
};

// Saturated term of the deviance from coxph's event counts per distinct time.
double saturated(int n_analysed) {
  const VectorXd counts = gvec("mle_event_count");
  double s = 0;
  for (int k = 0; k < counts.size(); ++k) {
    const double p = counts[k] / n_analysed;
    s += p * std::log(p);
  }
  return s;
}

}  // namespace

TEST(CoxRidge, PenaltyZeroEqualsCoxph) {
  CoxCase s(false);
  cox_ridge r(s.data, s.f.X, s.f.offset, s.f.mask, 0.0, 500, 25, 1e-14, false, VectorXd(), -999);
  // deviance at the start: -2 (loglik at beta 0 + saturated term)
  EXPECT_NEAR(r.get_null_deviance(), -2 * (gvec("mle_loglik")[0] + saturated(100)), 1e-9);
  r.fit(s.data, s.f.X, s.f.offset, s.f.mask);
  ASSERT_TRUE(r.converge);
  EXPECT_LT(max_abs_diff(r.beta, gvec("mle_beta")), 1e-7);
  EXPECT_NEAR(r._coxLoglik(s.data), gvec("mle_loglik")[1], 1e-10);
  EXPECT_NEAR(r.get_deviance(), -2 * (gvec("mle_loglik")[1] + saturated(100)), 1e-9);
  EXPECT_NEAR(r.dev_ratio, 1 - r.get_deviance() / r.get_null_deviance(), 1e-15);
  EXPECT_EQ(r.get_object_all().size(), r.get_deviance_all().size());
}

// At this tolerance the iterates overshoot the ridge optimum and come back; a
// halving rule on the bare deviance would stop such a fit about 1.5e-4 short of it
// (theta 2, weights 1), the rule on the penalised deviance lets it reach coxph's.
TEST(CoxRidge, PenaltyMatchesCoxphRidge) {
  for (double theta : {2.0, 25.0}) {
    for (bool normalise : {false, true}) {
      SCOPED_TRACE(std::to_string(theta) + (normalise ? " normalised" : " weight 1"));
      CoxCase s(normalise);
      const double lambda = normalise ? theta / s.data.n_analysed : theta;
      cox_ridge r(s.data, s.f.X, s.f.offset, s.f.mask, lambda, 2000, 25, 1e-12, false, VectorXd(),
                  -999);
      r.fit(s.data, s.f.X, s.f.offset, s.f.mask);
      const std::string key = "ridge_theta" + std::to_string(static_cast<int>(theta));
      EXPECT_TRUE(r.converge);
      EXPECT_LT(max_abs_diff(r.beta, gvec(key + "_beta")), 1e-9);
      // with weights 1 / n: loglik_w = (loglik + n_events * log n) / n
      const double n_a = s.data.n_analysed;
      const double ll = normalise ? r._coxLoglik(s.data) * n_a - s.data.n_events * std::log(n_a)
                                  : r._coxLoglik(s.data);
      EXPECT_NEAR(ll, gval(key + "_loglik"), 1e-9);
    }
  }
}

TEST(CoxRidge, GradientAtZeroIsTheCoxphScore) {
  for (bool normalise : {false, true}) {
    CoxCase s(normalise);
    cox_ridge r(s.data, s.f.X, s.f.offset, s.f.mask, 0.0, 50, 25, 2.5e-4, false, VectorXd(), -999);
    r.coxGrad(s.data);
    const VectorXd U = s.f.X.transpose() * r.get_gradient();
    const double scale = normalise ? 1.0 / s.data.n_analysed : 1.0;
    EXPECT_LT(max_abs_diff(U, scale * gvec("score_at_zero")), 1e-10);
    for (int i = 0; i < s.data.n_samples; ++i) {
      if (!s.f.mask[i]) {
        EXPECT_EQ(r.hess_diag[i], 0);
      }
    }
    EXPECT_LE(r.hess_diag.maxCoeff(), 0);
  }
}

TEST(CoxRidge, ProductionSettings) {
  // the null Cox model: lambda 0, niter 50, 25 halvings, tol 2.5e-4, normalised weights
  CoxCase s(true);
  cox_ridge r(s.data, s.f.X, s.f.offset, s.f.mask, 0.0, 50, 25, 2.5e-4, false, VectorXd(), -999);
  testing::internal::CaptureStdout();
  r.fit(s.data, s.f.X, s.f.offset, s.f.mask);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(r.converge);
  EXPECT_LT(max_abs_diff(r.beta, gvec("mle_beta")), 0.05);
  EXPECT_LT(r.get_deviance_all().size(), 51);  // history cut at the converged iteration
}

TEST(CoxRidge, EdgeCases) {
  CoxCase s(false);
  const MatrixXd X0(s.f.X.rows(), 0);
  {  // no covariates: nothing moves, converged at iteration 1
    cox_ridge r(s.data, X0, s.f.offset, s.f.mask, 0.0, 50, 25, 2.5e-4, false, VectorXd(), -999);
    r.fit(s.data, X0, s.f.offset, s.f.mask);
    EXPECT_TRUE(r.converge);
    ASSERT_EQ(r.get_object_all().size(), 2);
    EXPECT_EQ(r.objective[1], r.objective[0]);
    EXPECT_EQ(r.dev_ratio, 0);
  }
  {  // no iterations
    cox_ridge r(s.data, s.f.X, s.f.offset, s.f.mask, 1.0, 0, 25, 2.5e-4, false, VectorXd(), -999);
    r.fit(s.data, s.f.X, s.f.offset, s.f.mask);
    EXPECT_FALSE(r.converge);
    EXPECT_EQ(r.dev_ratio, 0);
  }
  {  // a given start deviance is kept as the reference of dev_ratio
    cox_ridge r(s.data, s.f.X, s.f.offset, s.f.mask, 0.0, 50, 25, 2.5e-4, false, VectorXd(), 1234.5);
    EXPECT_EQ(r.get_null_deviance(), 1234.5);
    r.fit(s.data, s.f.X, s.f.offset, s.f.mask);
    EXPECT_NEAR(r.dev_ratio, 1 - r.get_deviance() / 1234.5, 1e-15);
  }
  {  // empty start coefficients: eta is the offset on the mask
    cox_ridge r(s.data, s.f.X, s.f.offset, s.f.mask, 0.0, 50, 25, 2.5e-4, false, VectorXd(), -999);
    EXPECT_EQ(r.beta, VectorXd::Zero(3));
    EXPECT_EQ(r.eta, VectorXd(s.f.mask.select(s.f.offset.array(), 0.0).matrix()));
  }
}

// A start far out makes the first step raise the deviance: the line is printed
// even without the trace, and with no halving allowed the fit ends unconverged.
TEST(CoxRidge, DevianceIncreaseWithoutHalvings) {
  CoxCase s(false);
  VectorXd start(3);
  start << 6, 6, 6;
  cox_ridge r(s.data, s.f.X, s.f.offset, s.f.mask, 0.0, 50, 0, 2.5e-4, false, start, -999);
  testing::internal::CaptureStdout();
  r.fit(s.data, s.f.X, s.f.offset, s.f.mask);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.converge);
  EXPECT_EQ(out,
            "\nDeviance increases at iteration 1.\n"
            "Convergence issue, inner loop: cannot correct step size\n");
  EXPECT_EQ(r.get_deviance_all().size(), 2);
}

TEST(CoxRidgePath, LargestPenaltyAndDefaultRatio) {
  CoxCase s(true);
  const double lmax = 1000 * gvec("score_at_zero").cwiseAbs().maxCoeff() / s.data.n_analysed;
  {
    cox_ridge_path p(s.data, s.f.X, s.f.offset, s.f.mask, 1, -1, VectorXd(), 50, 25, 1e-6, false);
    ASSERT_EQ(p.lambda.size(), 1);
    EXPECT_NEAR(p.lambda[0], lmax, 1e-10 * lmax);
  }
  {  // n_analysed >= p: ratio 1e-4
    cox_ridge_path p(s.data, s.f.X, s.f.offset, s.f.mask, 2, -1, VectorXd(), 50, 25, 1e-6, false);
    ASSERT_EQ(p.lambda.size(), 2);
    EXPECT_NEAR(p.lambda[1], lmax * 1e-4, 1e-10 * lmax);
  }
  {  // 100 penalties, log-spaced
    cox_ridge_path p(s.data, s.f.X, s.f.offset, s.f.mask, 100, 0.01, VectorXd(), 50, 25, 1e-6, false);
    ASSERT_EQ(p.lambda.size(), 100);
    EXPECT_NEAR(p.lambda[99], lmax * 0.01, 1e-10 * lmax);
    for (int i = 1; i < 100; ++i)
      EXPECT_NEAR(p.lambda[i] / p.lambda[i - 1], std::pow(0.01, 1.0 / 99), 1e-12);
  }
  {  // fewer analysed samples than columns: ratio 0.01
    const int n = 4;
    VectorXd t(n), st(n);
    t << 1, 2, 3, 4;
    st << 1, 0, 1, 1;
    const ArrayXb mask = ArrayXb::Constant(n, true);
    survival_data d;
    d.setup(t, st, mask, true);
    const MatrixXd X = MatrixXd::Random(n, 6);
    cox_ridge_path p(d, X, VectorXd::Zero(n), mask, 2, -1, VectorXd(), 50, 25, 1e-6, false);
    EXPECT_NEAR(p.lambda[1] / p.lambda[0], 0.01, 1e-14);
  }
}

TEST(CoxRidgePath, GivenPenaltiesAreSortedAndNeverCut) {
  CoxCase s(true);
  VectorXd pen(3);
  pen << 0.5, 2, 1;
  cox_ridge_path p(s.data, s.f.X, s.f.offset, s.f.mask, 100, -1, pen, 200, 25, 1e-10, false);
  EXPECT_TRUE(p.lambda_given);
  EXPECT_EQ(p.nlambda, 3);
  testing::internal::CaptureStdout();
  p.fit(s.data, s.f.X, s.f.offset, s.f.mask);
  const std::string out = testing::internal::GetCapturedStdout();
  // one line per penalty, whatever else the fits print
  size_t lines = 0;
  for (size_t pos = out.find("converge: 1\n"); pos != std::string::npos;
       pos = out.find("converge: 1\n", pos + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos);
  EXPECT_EQ(p.lambda, (VectorXd(3) << 2, 1, 0.5).finished());
  ASSERT_EQ(p.beta.cols(), 3);
  // each column is the ridge fit of its own penalty (coxph ridge theta = lambda * n_analysed)
  for (int k = 0; k < 3; ++k) {
    cox_ridge r(s.data, s.f.X, s.f.offset, s.f.mask, p.lambda[k], 2000, 25, 1e-12, false,
                VectorXd(), -999);
    r.fit(s.data, s.f.X, s.f.offset, s.f.mask);
    EXPECT_LT(max_abs_diff(p.beta.col(k), r.beta), 1e-5) << k;
    EXPECT_NEAR(p.dev_ratio[k], 1 - p.deviance[k] / r.get_null_deviance(), 1e-12);
  }
  EXPECT_TRUE(p.converge.all());
}

// A generated path stops at the first k >= 5 where the fraction of deviance
// explained exceeds 0.99 or has grown by less than 0.1 percent of itself over
// the last three penalties; the same penalties given by the caller run to the end
// with identical fits up to there.
TEST(CoxRidgePath, EarlyStopRule) {
  CoxCase s(true);
  // down to 1e-8 of the largest penalty, where the fit saturates
  cox_ridge_path gen(s.data, s.f.X, s.f.offset, s.f.mask, 100, 1e-8, VectorXd(), 100, 25, 1e-8, false);
  testing::internal::CaptureStdout();
  gen.fit(s.data, s.f.X, s.f.offset, s.f.mask);
  testing::internal::GetCapturedStdout();
  const int K = static_cast<int>(gen.lambda.size());
  ASSERT_LT(K, 100);
  ASSERT_GE(K, 6);
  EXPECT_EQ(gen.beta.cols(), K);
  EXPECT_EQ(gen.eta.cols(), K);
  EXPECT_EQ(gen.converge.size(), K);
  EXPECT_EQ(gen.nlambda, 100);

  cox_ridge_path given(s.data, s.f.X, s.f.offset, s.f.mask, 0, -1, gen.lambda, 100, 25, 1e-8, false);
  testing::internal::CaptureStdout();
  given.fit(s.data, s.f.X, s.f.offset, s.f.mask);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(given.lambda.size(), K);
  EXPECT_LT(max_abs_diff(given.beta, gen.beta), 1e-15);
  const VectorXd& dr = given.dev_ratio;
  auto stops = [&](int k) { return dr[k] > 0.99 || 0.001 * dr[k] > dr[k] - dr[k - 3]; };
  for (int k = 5; k < K - 1; ++k) EXPECT_FALSE(stops(k)) << k;
  EXPECT_TRUE(stops(K - 1));
}

TEST(CoxRidgePath, ArgumentErrors) {
  CoxCase s(true);
  struct Case {
    VectorXd pen;
    double ratio;
    const char* msg;
  };
  const Case cases[] = {
      {(VectorXd(3) << 1, -0.5, 2).finished(), -1, "lambda must >= 0."},
      {VectorXd(), 1.0, "lambda_min_max_ratio should be less than 1."},
      {VectorXd(), 3.0, "lambda_min_max_ratio should be less than 1."},
  };
  for (const Case& c : cases) {
    try {
      cox_ridge_path p(s.data, s.f.X, s.f.offset, s.f.mask, 10, c.ratio, c.pen, 50, 25, 1e-6, false);
      ADD_FAILURE() << "no error for " << c.msg;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.msg);
    }
  }
}
