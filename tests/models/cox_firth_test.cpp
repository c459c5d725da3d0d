// cox_firth against coxph (no penalty) and against R maximisations of
// log L + 1/2 log det I with log L and I from coxph at fixed coefficients
// (tests/data/cox/make_goldens.R).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "models/cox_firth.h"
#include "models/cox_fixture.h"
#include "models/cox_score.h"

using coxtest::gval;
using coxtest::gvec;
using coxtest::max_abs_diff;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

struct CoxCase {
  coxtest::Fixture f = coxtest::load_fixture();
  survival_data data;
  CoxCase() { data.setup(f.time, f.status, f.mask, false); }
};

// Tight settings: 200 iterations, 25 halvings, score below 1e-10.
void fit_tight(cox_firth& cf, const CoxCase& s, const MatrixXd& X, const VectorXd& offset, int k,
               bool firth, const VectorXd& start = VectorXd(), double tol_obj = 0) {
  cf.setup(s.data, X, offset, k, 200, 25, 1e-10, tol_obj, 1e-15, 25, firth, false, start);
  cf.fit(s.data, X, offset);
}

}  // namespace

TEST(CoxFirth, WithoutPenaltyEqualsCoxph) {
  CoxCase s;
  cox_firth cf;
  fit_tight(cf, s, s.f.X, s.f.offset, 3, false);
  ASSERT_TRUE(cf.converge);
  EXPECT_LT(max_abs_diff(cf.beta, gvec("mle_beta")), 1e-9);
  EXPECT_NEAR(cf.objective[0], gvec("mle_loglik")[0], 1e-9);
  EXPECT_NEAR(cf.objective[cf.objective.size() - 1], gvec("mle_loglik")[1], 1e-9);
  EXPECT_EQ(cf.objective.size(), cf.iter + 1);
  // the inverse information gives coxph's variance
  const MatrixXd V = cf.qr_info.inverse();
  EXPECT_LT(max_abs_diff(V, coxtest::golden().at("mle_var")), 1e-10);
  // residuals come back in sample order: coxph's martingale residuals
  EXPECT_LT(max_abs_diff(cf.resid, gvec("mle_mart")), 1e-8);
  EXPECT_LT(max_abs_diff(cf.eta, s.f.X * cf.beta + s.f.offset), 1e-14);

  // the same fit as cox_mle
  cox_mle m;
  m.setup(s.data, s.f.X, s.f.offset, s.f.mask, 100, 25, 1e-12, false, VectorXd(), VectorXd());
  m.fit(s.data, s.f.X, s.f.offset, s.f.mask);
  EXPECT_LT(max_abs_diff(cf.beta, m.beta), 1e-7);
}

TEST(CoxFirth, PenalisedFitMatchesR) {
  CoxCase s;
  cox_firth cf;
  fit_tight(cf, s, s.f.X, s.f.offset, 3, true);
  ASSERT_TRUE(cf.converge);
  EXPECT_LT(max_abs_diff(cf.beta, gvec("firth_beta")), 1e-7);
  EXPECT_NEAR(cf.objective[0], gval("firth_objective_at_zero"), 1e-9);
  EXPECT_NEAR(cf.objective[cf.objective.size() - 1], gval("firth_objective"), 1e-9);
}

TEST(CoxFirth, ProductionSettingsOfTheFullTest) {
  // per-variant full fit: 250 iterations, tolerances 2.5e-4, 1e-8, step limit 5
  CoxCase s;
  cox_firth cf;
  cf.setup(s.data, s.f.X, s.f.offset, 3, 250, 25, 2.5e-4, 2.5e-4, 1e-8, 5, true, false, VectorXd());
  cf.fit(s.data, s.f.X, s.f.offset);
  ASSERT_TRUE(cf.converge);
  EXPECT_LT(max_abs_diff(cf.beta, gvec("firth_beta")), 1e-4);
  EXPECT_NEAR(cf.objective[cf.objective.size() - 1], gval("firth_objective"), 1e-6);
}

// Leading two columns fitted, the third held at 0. The score used is that of
// log L + 1/2 log det of the leading 2 x 2 block of I, so the coefficients are the
// Firth fit of the two-column model; the objective reported uses the full 3 x 3 I.
// That objective is not the one whose gradient is followed, so with tol_obj 0 the
// last steps are halved without end; the fit uses the tol_obj of its caller, 2.5e-4.
TEST(CoxFirth, RestrictedFitKeepsTheLastCoefficientAtZero) {
  CoxCase s;
  cox_firth cf;
  VectorXd start(3);
  start << 0.1, 0.2, 0.9;  // only the first two entries are taken
  fit_tight(cf, s, s.f.X, s.f.offset, 2, true, start, 2.5e-4);
  ASSERT_TRUE(cf.converge);
  EXPECT_EQ(cf.beta[2], 0);
  EXPECT_EQ(cf.score.size(), 2);
  EXPECT_LT(max_abs_diff(cf.beta.head(2), gvec("firth_restricted_beta")), 1e-7);
  EXPECT_NEAR(cf.objective[cf.objective.size() - 1], gval("firth_restricted_objective"), 1e-9);

  cox_firth two;
  const MatrixXd X2 = s.f.X.leftCols(2);
  fit_tight(two, s, X2, s.f.offset, 2, true);
  EXPECT_LT(max_abs_diff(cf.beta.head(2), two.beta), 1e-8);
}

TEST(CoxFirth, NothingToEstimate) {
  CoxCase s;
  const MatrixXd X0(s.f.X.rows(), 0);
  struct Case {
    const char* name;
    MatrixXd X;
    int k;
  };
  const Case cases[] = {{"p = 0", X0, 0}, {"k = 0", s.f.X, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cox_firth cf;
    cf.setup(s.data, c.X, s.f.offset, c.k, 50, 25, 2.5e-4, 2.5e-4, 1e-8, 25, true, false, VectorXd());
    cf.fit(s.data, c.X, s.f.offset);
    EXPECT_TRUE(cf.converge);
    EXPECT_EQ(cf.iter, 0);
    EXPECT_EQ(cf.objective.size(), 1);
    EXPECT_EQ(cf.beta, VectorXd::Zero(c.X.cols()));
  }
}

TEST(CoxFirth, NoEvents) {
  CoxCase s;
  survival_data d;
  d.setup(s.f.time, VectorXd::Zero(s.f.time.size()), s.f.mask, false);
  cox_firth cf;
  cf.setup(d, s.f.X, s.f.offset, 3, 50, 25, 2.5e-4, 2.5e-4, 1e-8, 25, false, false, VectorXd());
  cf.fit(d, s.f.X, s.f.offset);
  EXPECT_TRUE(cf.converge);
  EXPECT_EQ(cf.iter, 1);
  EXPECT_EQ(cf.loglik, 0);
  EXPECT_EQ(cf.beta, VectorXd::Zero(3));
  EXPECT_EQ(cf.info, MatrixXd::Zero(3, 3));
}

TEST(CoxFirth, StepLimit) {
  // The first Newton step from 0 is about (0.6, -0.66, 0.26): a limit of 0.3
  // clips the first two components and keeps the third.
  CoxCase s;
  cox_firth cf;
  cf.setup(s.data, s.f.X, s.f.offset, 3, 1, 25, 1e-12, 2.5e-4, 1e-12, 0.3, false, false, VectorXd());
  cf.fit(s.data, s.f.X, s.f.offset);
  EXPECT_FALSE(cf.converge);
  EXPECT_EQ(cf.beta[0], 0.3);
  EXPECT_EQ(cf.beta[1], -0.3);
  EXPECT_GT(std::abs(cf.beta[2]), 0.1);
  EXPECT_LT(std::abs(cf.beta[2]), 0.3);

  cox_firth one;
  const MatrixXd G = s.f.g;
  one.setup(s.data, G, s.f.offset, 1, 1, 25, 1e-12, 2.5e-4, 1e-12, 0.05, false, false, VectorXd());
  one.fit_1(s.data, s.f.g, s.f.offset);
  EXPECT_EQ(std::abs(one.beta[0]), 0.05);
}

TEST(CoxFirthOne, WithOffsetMatchesR) {
  CoxCase s;
  VectorXd b(3);
  b << 0.4, -0.5, 0.2;
  const VectorXd off = s.f.offset + s.f.X * b;
  const MatrixXd G = s.f.g;
  {  // no penalty: coxph with the offset
    cox_firth cf;
    cf.setup(s.data, G, off, 1, 200, 25, 1e-11, 0, 1e-15, 5, false, false, VectorXd());
    cf.fit_1(s.data, s.f.g, off);
    ASSERT_TRUE(cf.converge);
    EXPECT_NEAR(cf.beta[0], gval("fit1_mle_beta"), 1e-9);
    EXPECT_NEAR(cf.objective[0], gvec("fit1_mle_loglik")[0], 1e-9);
    EXPECT_NEAR(cf.objective[cf.objective.size() - 1], gvec("fit1_mle_loglik")[1], 1e-9);
  }
  {  // penalty: one-dimensional maximum of log L + 1/2 log I
    cox_firth cf;
    cf.setup(s.data, G, off, 1, 200, 25, 1e-11, 0, 1e-15, 5, true, false, VectorXd());
    cf.fit_1(s.data, s.f.g, off);
    ASSERT_TRUE(cf.converge);
    EXPECT_NEAR(cf.beta[0], gval("fit1_firth_beta"), 1e-8);
    EXPECT_NEAR(cf.objective[0], gval("fit1_firth_objective_at_zero"), 1e-9);
    EXPECT_NEAR(cf.objective[cf.objective.size() - 1], gval("fit1_firth_objective"), 1e-9);
    EXPECT_NEAR(cf.info_1, gval("fit1_firth_info"), 1e-8);
  }
  {  // production settings of the approximate test
    cox_firth cf;
    cf.setup(s.data, G, off, 1, 250, 25, 2.5e-4, 2.5e-4, 1e-8, 5, true, false, VectorXd());
    cf.fit_1(s.data, s.f.g, off);
    ASSERT_TRUE(cf.converge);
    EXPECT_NEAR(cf.beta[0], gval("fit1_firth_beta"), 1e-4);
    const double stat = 2 * (cf.objective[cf.objective.size() - 1] - cf.objective[0]);
    const double stat_r =
        2 * (gval("fit1_firth_objective") - gval("fit1_firth_objective_at_zero"));
    EXPECT_NEAR(stat, stat_r, 1e-6);
    EXPECT_EQ(cf.resid.size(), s.data.n_samples);
  }
}

TEST(CoxFirthOne, ConstantZeroColumnDoesNotConverge) {
  CoxCase s;
  const VectorXd g = VectorXd::Zero(s.data.n_samples);
  const MatrixXd G = g;
  cox_firth cf;
  cf.setup(s.data, G, s.f.offset, 1, 20, 25, 2.5e-4, 2.5e-4, 1e-8, 5, true, false, VectorXd());
  cf.fit_1(s.data, g, s.f.offset);
  EXPECT_FALSE(cf.converge);
  EXPECT_TRUE(std::isnan(cf.beta[0]));  // 0 / 0 in the first step
  EXPECT_EQ(cf.iter, 20);
}
