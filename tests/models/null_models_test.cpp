// Null logistic, Poisson and Cox models: stores against R (glm, coxph with
// Breslow ties), and the failures that switch a trait off.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "models/null_models.h"
#include "models/null_fixture.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Step 2 with the step-1 prediction as offset: fitted means as glm's, the
// weights and an orthonormal basis of the weighted covariates.
TEST(NullModels, Step2WithOffsetMatchesGlm) {
  const nulltest::Golden gold;
  for (const std::string type : {"bt", "ct"}) {
    nulltest::Run r(type);
    r.p.test_mode = true;
    r.e.blups = r.fx.col["offset"];
    if (type == "bt")
      fit_null_logistic(false, 1, &r.p, &r.pd, &r.e, &r.f, r.sout, false);
    else
      fit_null_poisson(1, &r.p, &r.pd, &r.e, &r.f, r.sout, false);
    ASSERT_TRUE(r.p.pheno_pass(0)) << r.log();
    const VectorXd mu = r.e.fitted_mean.col(0);
    EXPECT_LT(nulltest::maxdiff(r.fx.analysed(mu), gold[type + "_off_fitted"]), 1e-6) << type;

    const Eigen::ArrayXd m01 = r.fx.mask.cast<double>();
    const Eigen::ArrayXd w = type == "bt" ? (mu.array() * (1 - mu.array())).eval() : mu.array();
    // Binary: 1 outside the trait's samples; count: sqrt(mu) everywhere.
    const Eigen::ArrayXd wsqrt =
        type == "bt" ? r.fx.mask.select(w.sqrt(), 1.0).eval() : w.sqrt().eval();
    EXPECT_LT(nulltest::maxdiff(r.e.weights_sqrt.col(0), wsqrt.matrix()), 1e-12) << type;
    if (type == "bt")
      EXPECT_LT(nulltest::maxdiff(r.e.weights_sqrt_masked.col(0), (m01 * wsqrt).matrix()), 1e-12);
    const MatrixXd& B = r.e.weighted_cov_basis[0];
    ASSERT_EQ(B.cols(), 4);
    EXPECT_LT(nulltest::maxdiff(B.transpose() * B, MatrixXd::Identity(4, 4)), 1e-10);
    // Same column space as the weighted covariates.
    const MatrixXd XW = r.pd.covariates.array().colwise() * (m01 * wsqrt);
    EXPECT_LT((XW - B * (B.transpose() * XW)).norm(), 1e-8 * XW.norm());
    EXPECT_NE(r.log().find("done ("), std::string::npos);
  }
}

// Step 1: the null linear predictor without offset, as glm's.
TEST(NullModels, Step1LinearPredictor) {
  const nulltest::Golden gold;
  for (const std::string type : {"bt", "ct"}) {
    nulltest::Run r(type);
    r.e.null_linear_pred = MatrixXd::Zero(r.fx.n, 1);
    fit_null_models_nonQT(&r.p, &r.pd, &r.e, &r.f, r.sout);
    ASSERT_TRUE(r.p.pheno_pass(0));
    EXPECT_LT(nulltest::maxdiff(r.fx.analysed(r.e.null_linear_pred.col(0)), gold[type + "_nooff_eta"]), 1e-5)
        << type;
  }
}

// Cox: step 1 (ridge with penalty 0) approaches X beta of coxph; step 2 with
// the offset stores the survival data and the prepared fit near coxph's
// maximum of the log partial likelihood. The fitters stop at a likelihood
// change of 0.00025 (step 1 on the 1/n-weighted likelihood), so the
// comparison allows for that much.
TEST(NullModels, CoxMatchesCoxph) {
  const nulltest::Golden gold;
  {
    nulltest::Run r("t2e");
    r.pd.covariates = r.pd.covariates.rightCols(3).eval();  // no intercept in a Cox model
    fit_null_cox(false, 1, &r.p, &r.pd, &r.e, &r.f, r.sout, false);
    ASSERT_TRUE(r.p.pheno_pass(0)) << r.log();
    const VectorXd eta = r.fx.analysed(r.e.null_linear_pred.col(0));
    const VectorXd ref = gold["t2e_nooff_eta"];
    EXPECT_LT(nulltest::maxdiff(eta, ref), 0.2);
    const double corr = (eta.array() - eta.mean()).matrix().dot((ref.array() - ref.mean()).matrix()) /
                        ((eta.array() - eta.mean()).matrix().norm() * (ref.array() - ref.mean()).matrix().norm());
    EXPECT_GT(corr, 0.995);
  }
  {
    nulltest::Run r("t2e");
    r.pd.covariates = r.pd.covariates.rightCols(3).eval();
    r.p.test_mode = true;
    r.e.blups = MatrixXd::Zero(r.fx.n, 2);
    r.e.blups.col(0) = r.fx.col["offset"];
    fit_null_cox(false, 1, &r.p, &r.pd, &r.e, &r.f, r.sout, false);
    ASSERT_TRUE(r.p.pheno_pass(0)) << r.log();
    ASSERT_EQ(r.e.cox_null.size(), 2u);
    ASSERT_EQ(r.e.survival.size(), 2u);
    const cox_mle& fit = r.e.cox_null[0];
    EXPECT_TRUE(fit.converge);
    const double gap = gold["t2e_off_loglik"](0, 0) - fit.loglik;  // coxph holds the maximum
    EXPECT_GE(gap, -1e-9);
    EXPECT_LT(gap, 2e-3);
    EXPECT_LT(nulltest::maxdiff(r.fx.analysed(fit.resid), gold["t2e_off_mresid"]), 0.03);
    EXPECT_EQ(r.e.survival[0].n_analysed, 110);
    EXPECT_EQ(fit.info_inv.rows(), 3);
  }
}

// Traits whose fit fails are switched off with the warning naming them; the
// other traits of the run are still fitted.
TEST(NullModels, FailuresSwitchTraitsOff) {
  struct Case {
    std::string what;
    bool step2;
    int niter;
    std::string warning;
  };
  const Case cases[] = {
      {"step 1, one iteration", false, 1,
       "\n     WARNING: logistic regression did not converge for phenotype 'Y'.done ("},
      {"step 2, one iteration: retried without the offset, then dropped", true, 1,
       "\n     WARNING: logistic regression did not converge for phenotype 'Y'. Retrying using starting beta "
       "from model without LOCO offset.\n     WARNING: logistic regression did not converge for phenotype 'Y'."},
  };
  for (const Case& c : cases) {
    nulltest::Run r("bt");
    r.p.niter_max = c.niter;
    r.p.test_mode = c.step2;
    r.e.null_linear_pred = MatrixXd::Zero(r.fx.n, 1);
    r.e.blups = r.fx.col["offset"];
    fit_null_logistic(false, 1, &r.p, &r.pd, &r.e, &r.f, r.sout, false);
    EXPECT_FALSE(r.p.pheno_pass(0)) << c.what;
    EXPECT_TRUE(r.p.pheno_fail_nullreg(0)) << c.what;
    EXPECT_NE(r.log().find(c.warning), std::string::npos) << c.what << "\n" << r.log();
  }

  // Poisson: dropped, the failure flag untouched.
  nulltest::Run r("ct");
  r.p.niter_max = 1;
  r.e.null_linear_pred = MatrixXd::Zero(r.fx.n, 1);
  fit_null_poisson(1, &r.p, &r.pd, &r.e, &r.f, r.sout, false);
  EXPECT_FALSE(r.p.pheno_pass(0));
  EXPECT_FALSE(r.p.pheno_fail_nullreg(0));
  EXPECT_NE(r.log().find("\n     WARNING: poisson regression did not converge for phenotype 'Y'."),
            std::string::npos);

  // A quiet call prints nothing at all.
  nulltest::Run q("bt");
  q.p.niter_max = 1;
  q.e.null_linear_pred = MatrixXd::Zero(q.fx.n, 1);
  fit_null_logistic(true, 1, &q.p, &q.pd, &q.e, &q.f, q.sout, false);
  EXPECT_FALSE(q.p.pheno_pass(0));
  EXPECT_EQ(q.log(), "");
}

// A trait that a covariate separates completely is switched off with a
// warning naming it and the cause (never fitted into fitted probabilities of
// 0 and 1 and tested); a second, ordinary trait of the same run is unaffected.
TEST(NullModels, SeparatedTraitIsSwitchedOff) {
  for (bool step2 : {false, true}) {
    nulltest::Run r("bt");
    const Eigen::VectorXd sep = (r.fx.col["x1"].array() > 0).cast<double>().matrix();
    r.set_traits({"Ysep", "Y"}, {sep, r.fx.col["yb"]});
    r.p.test_mode = step2;
    if (step2) r.e.blups = MatrixXd::Zero(r.fx.n, 2);
    fit_null_logistic(false, 1, &r.p, &r.pd, &r.e, &r.f, r.sout, false);
    const std::string log = r.log();
    EXPECT_TRUE(r.p.pheno_pass(1));
    EXPECT_FALSE(r.e.fitted_01(1));
    EXPECT_FALSE(r.p.pheno_pass(0));
    EXPECT_NE(log.find("WARNING: phenotype 'Ysep' is separated by the covariates"), std::string::npos) << log;
    EXPECT_EQ(log.find("'Y'"), std::string::npos);
  }
}

// "--print-cov-betas" with "--firth": the coefficients are the Firth
// estimates (modified score X'(y - p + h(1/2 - p)) = 0, h the leverages of
// W^1/2 X (X'WX)^-1 X' W^1/2) and the errors sqrt(diag((X'WX)^-1)) there.
TEST(NullModels, CovBetasWithFirth) {
  nulltest::Run r("bt");
  r.step2_ignore_pred();
  r.p.write_cov_betas = true;
  r.p.firth = true;
  fit_null_models_nonQT(&r.p, &r.pd, &r.e, &r.f, r.sout);
  ASSERT_TRUE(r.p.pheno_pass(0));
  const MatrixXd& X = r.pd.covariates;
  const Eigen::VectorXd b = r.p.cov_betas.col(0);
  const Eigen::ArrayXd pr = 1 / (1 + (-(X * b).array()).exp());
  const Eigen::ArrayXd w = r.fx.mask.select(pr * (1 - pr), 0.0);
  const MatrixXd Xw = X.array().colwise() * w.sqrt();
  const MatrixXd Iinv = (Xw.transpose() * Xw).inverse();
  const Eigen::ArrayXd h = ((Xw * Iinv).array() * Xw.array()).rowwise().sum();
  const Eigen::ArrayXd y = r.pd.phenotypes_raw.col(0).array();
  const Eigen::VectorXd U = X.transpose() * r.fx.mask.select(y - pr + h * (0.5 - pr), 0.0).matrix();
  EXPECT_LT(U.cwiseAbs().maxCoeff(), 5e-5);
  EXPECT_LT((r.p.cov_betas_se.col(0) - Iinv.diagonal().cwiseSqrt()).cwiseAbs().maxCoeff(), 1e-6);
}

// Step 2 without "--print-cov-betas": nothing is fitted during preparation.
TEST(NullModels, DispatcherStep2FitsNothing) {
  for (const std::string type : {"qt", "bt", "ct", "t2e"}) {
    nulltest::Run r(type);
    r.step2_ignore_pred();
    fit_null_models_nonQT(&r.p, &r.pd, &r.e, &r.f, r.sout);
    EXPECT_EQ(r.log(), "") << type;
    EXPECT_EQ(r.e.fitted_mean.size(), 0) << type;
  }
}

}  // namespace
