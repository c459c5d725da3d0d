// cox_mle and cox_test_prep against coxph(..., ties = "breslow") with an offset
// (reference values in tests/data/cox/golden.txt).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "models/cox_fixture.h"
#include "models/cox_score.h"

using coxtest::gval;
using coxtest::gvec;
using coxtest::max_abs_diff;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

struct Fitted {
  coxtest::Fixture f;
  survival_data data;
  cox_mle fit;
};

Fitted fit_fixture(bool normalise, double tol, int niter = 100) {
  Fitted r;
  r.f = coxtest::load_fixture();
  r.data.setup(r.f.time, r.f.status, r.f.mask, normalise);
  r.fit.setup(r.data, r.f.X, r.f.offset, r.f.mask, niter, 25, tol, false, VectorXd(), VectorXd());
  r.fit.fit(r.data, r.f.X, r.f.offset, r.f.mask);
  return r;
}

}  // namespace

TEST(CoxMle, LoglikAndHazardClosedForms) {
  struct Case {
    const char* name;
    VectorXd time, status;
    double loglik;
    VectorXd cumhaz;
  };
  VectorXd t1(3), s1(3), h1(3), t2(3), s2(3), h2(3);
  t1 << 1, 2, 3;
  s1 << 1, 1, 0;
  h1 << 1.0 / 3, 1.0 / 3 + 1.0 / 2, 1.0 / 3 + 1.0 / 2;
  t2 << 1, 1, 2;  // two events tied at 1: Breslow shares the risk-set sum 3
  s2 << 1, 1, 1;
  h2 << 2.0 / 3, 2.0 / 3, 2.0 / 3 + 1;
  const Case cases[] = {{"distinct times", t1, s1, -1.791759469228055, h1},
                        {"tied events", t2, s2, -2.1972245773362196, h2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    survival_data d;
    const ArrayXb mask = ArrayXb::Constant(3, true);
    d.setup(c.time, c.status, mask, false);
    cox_mle m;
    m.setup(d, MatrixXd::Zero(3, 1), VectorXd::Zero(3), mask, 10, 25, 1e-8, false, VectorXd(),
            VectorXd());
    m.compute_loglike(d);
    EXPECT_NEAR(m.loglik, c.loglik, 1e-14);
    EXPECT_LT(max_abs_diff(m.cumhaz, c.cumhaz), 1e-14);
  }
}

// The steps use X^T diag(mu) X, which exceeds the information, so the iterations
// converge linearly; with the log-likelihood test at 1e-13 the coefficients are
// within about 2e-8 of coxph's.
TEST(CoxMle, MatchesCoxphWithOffset) {
  const Fitted r = fit_fixture(false, 1e-13);
  ASSERT_TRUE(r.fit.converge);
  EXPECT_LT(max_abs_diff(r.fit.beta, gvec("mle_beta")), 1e-7);
  const VectorXd ll = gvec("mle_loglik");  // at beta 0 (offset only), at the fit
  EXPECT_NEAR(r.fit.loglik_history[0], ll[0], 1e-9);
  EXPECT_NEAR(r.fit.loglik, ll[1], 1e-9);
  // martingale residuals; excluded samples have 0 (R: not in the data)
  EXPECT_LT(max_abs_diff(r.fit.resid, gvec("mle_mart")), 3e-7);
  const VectorXd cumhaz_r = gvec("mle_cumhaz");
  for (int i = 0; i < r.data.n_samples; ++i) {
    if (r.f.mask[i]) {
      EXPECT_NEAR(r.fit.cumhaz[i], cumhaz_r[i], 1e-7 * cumhaz_r[i]) << i;
    } else {
      EXPECT_EQ(r.fit.eta[i], 0);
      EXPECT_EQ(r.fit.mu[i], 0);
      EXPECT_EQ(r.fit.resid[i], 0);
      EXPECT_EQ(r.fit.z[i], 0);
    }
  }
  // the step matrix exceeds the Breslow information; info_inv (below) removes the excess
  EXPECT_EQ(r.fit.info.rows(), 3);
}

TEST(CoxMle, NormalisedWeightsGiveTheSameCoefficients) {
  const Fitted one = fit_fixture(false, 1e-13);
  const Fitted norm = fit_fixture(true, 1e-16);  // the log-likelihood is 100 times smaller
  ASSERT_TRUE(norm.fit.converge);
  EXPECT_LT(max_abs_diff(norm.fit.beta, one.fit.beta), 1e-7);
  // weighted: (loglik + n_events * log n_analysed) / n_analysed
  EXPECT_NEAR(norm.fit.loglik * 100 - norm.data.n_events * std::log(100.0), one.fit.loglik, 1e-8);
}

TEST(CoxMle, ProductionToleranceIsCloseToCoxph) {
  const Fitted r = fit_fixture(false, 0.00025, 50);
  ASSERT_TRUE(r.fit.converge);
  EXPECT_LE(r.fit.iter, 10);
  EXPECT_LT(max_abs_diff(r.fit.beta, gvec("mle_beta")), 1e-3);
  EXPECT_NEAR(r.fit.loglik, gvec("mle_loglik")[1], 0.00025);
}

TEST(CoxMle, NoCovariatesAndNoIterations) {
  const coxtest::Fixture f = coxtest::load_fixture();
  survival_data d;
  d.setup(f.time, f.status, f.mask, false);
  {
    cox_mle m;
    const MatrixXd X0(f.X.rows(), 0);
    m.setup(d, X0, f.offset, f.mask, 50, 25, 0.00025, false, VectorXd(), VectorXd());
    m.fit(d, X0, f.offset, f.mask);
    EXPECT_TRUE(m.converge);
    EXPECT_EQ(m.iter, 0);
    EXPECT_EQ(m.x_w.cols(), 0);
    EXPECT_EQ(m.info.size(), 0);
    EXPECT_NEAR(m.loglik, gvec("mle_loglik")[0], 1e-9);  // offset-only model
    EXPECT_NEAR(m.resid.sum(), 0, 1e-10);                 // martingale residuals sum to 0
  }
  {
    cox_mle m;
    m.setup(d, f.X, f.offset, f.mask, 0, 25, 0.00025, false, VectorXd(), VectorXd());
    m.fit(d, f.X, f.offset, f.mask);
    EXPECT_FALSE(m.converge);
    EXPECT_EQ(m.iter, 0);
    EXPECT_NEAR(m.loglik, gvec("mle_loglik")[0], 1e-9);
  }
}

// A start linear predictor outside the covariate space (it nearly orders the
// events) has a log partial likelihood no coefficient vector reaches: every step
// is halved until the cap, then the fit stops unconverged with its message.
TEST(CoxMle, HalvingCapStopsTheFit) {
  const coxtest::Fixture f = coxtest::load_fixture();
  survival_data d;
  d.setup(f.time, f.status, f.mask, false);
  const VectorXd eta_start = f.mask.select(-2.0 * f.time.array(), 0.0).matrix();
  cox_mle m;
  m.setup(d, f.X, f.offset, f.mask, 50, 3, 0.00025, true, gvec("mle_beta"), eta_start);
  testing::internal::CaptureStdout();
  m.fit(d, f.X, f.offset, f.mask);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(m.converge);
  EXPECT_EQ(m.iter, 1);
  EXPECT_NE(out.find("Iteration 1 Halved, Objective: "), std::string::npos) << out;
  const std::string tail = "Convergence issue, inner loop: cannot correct step size\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // three halvings were traced before the message
  size_t count = 0;
  for (size_t pos = out.find("Halved"); pos != std::string::npos; pos = out.find("Halved", pos + 1))
    ++count;
  EXPECT_EQ(count, 3u);
}

TEST(CoxTestPrep, VarianceTermsMatchCoxph) {
  Fitted r = fit_fixture(false, 1e-13);
  ASSERT_TRUE(r.fit.converge);
  r.fit.cox_test_prep(r.data, r.f.X, r.f.offset, r.f.mask);
  const MatrixXd& var_r = coxtest::golden().at("mle_var");
  EXPECT_LT(max_abs_diff(r.fit.info_inv, var_r), 1e-8);
  // rows of xbar_event are sqrt(event weight) times coxph's risk-set means
  const MatrixXd& means = coxtest::golden().at("mle_xbar");
  const VectorXd sw = r.data.event_weights.array().sqrt();
  const MatrixXd xbar = r.fit.xbar_event.array().colwise() / sw.array();
  EXPECT_LT(max_abs_diff(xbar, means), 1e-7);
  EXPECT_NEAR(r.fit.resid_var, gval("mle_resid_var"), 1e-8);

  // the projection removes the intercept and every covariate
  const int n = r.data.n_samples;
  MatrixXd Z(n, 4);
  Z << VectorXd::Ones(n), r.f.X;
  for (int j = 0; j < 4; ++j) {
    const VectorXd g = Z.col(j);
    const VectorXd res = g - r.fit.proj_z * (r.fit.w_z.transpose() * g);
    EXPECT_LT(res.cwiseAbs().maxCoeff(), 1e-10) << j;
  }
  // and leaves a residual orthogonal to them in the mu-weighted inner product
  const VectorXd g = r.f.g;
  const VectorXd res = g - r.fit.proj_z * (r.fit.w_z.transpose() * g);
  EXPECT_LT((r.fit.w_z.transpose() * res).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(CoxTestPrep, ShiftOfLinearPredictorChangesNothing) {
  Fitted a = fit_fixture(false, 1e-13);
  cox_mle b = a.fit;
  b.eta_order.array() += 3.7;
  a.fit.cox_test_prep(a.data, a.f.X, a.f.offset, a.f.mask);
  b.cox_test_prep(a.data, a.f.X, a.f.offset, a.f.mask);
  EXPECT_LT(max_abs_diff(a.fit.risk_order, b.risk_order), 1e-12);
  EXPECT_LT(max_abs_diff(a.fit.xbar_event, b.xbar_event), 1e-12);
  EXPECT_LT(max_abs_diff(a.fit.event_scale, b.event_scale), 1e-12 * a.fit.event_scale.maxCoeff());
  EXPECT_LT(max_abs_diff(a.fit.info_inv, b.info_inv), 1e-12);
  EXPECT_LT(max_abs_diff(a.fit.proj_z, b.proj_z), 1e-12);
  EXPECT_LT(max_abs_diff(a.fit.w_z, b.w_z), 1e-12);
  EXPECT_EQ(a.fit.resid_var, b.resid_var);
}

TEST(CoxTestPrep, NoCovariates) {
  const coxtest::Fixture f = coxtest::load_fixture();
  survival_data d;
  d.setup(f.time, f.status, f.mask, false);
  cox_mle m;
  const MatrixXd X0(f.X.rows(), 0);
  m.setup(d, X0, f.offset, f.mask, 50, 25, 0.00025, false, VectorXd(), VectorXd());
  m.fit(d, X0, f.offset, f.mask);
  m.cox_test_prep(d, X0, f.offset, f.mask);
  EXPECT_EQ(m.xbar_event.rows(), d.n_event_times);
  EXPECT_EQ(m.xbar_event.cols(), 0);
  EXPECT_EQ(m.info_inv.size(), 0);
  EXPECT_LT(max_abs_diff(m.w_z, m.mu), 1e-15);
  const double inv = 1 / m.mu.sum();
  EXPECT_LT((m.proj_z.array() - inv).abs().maxCoeff(), 1e-12 * inv);
}
