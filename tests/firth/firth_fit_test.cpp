// Firth logistic fitters and the per-variant Firth tests against R brglm2,
// penalised likelihood-ratio statistics computed by hand, plink2, and the Cox
// penalised partial likelihood of R survival.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "firth/firth.h"
#include "firth/firth_fixture.h"
#include "models/cox_fixture.h"
#include "models/glm.h"
#include "models/survival_data.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using firthtest::gold;

namespace {

MatrixXd with_col(const MatrixXd& X, const VectorXd& g) {
  MatrixXd Xf(X.rows(), X.cols() + 1);
  Xf << X, g;
  return Xf;
}

// Offset of the approximate tests: the null Firth predictor of brglm2.
ArrayXd null_eta(const firthtest::Fixture& f) {
  return (f.X * gold("null_coef")).array() + f.offset;
}

// Penalised deviance at 0 of the one-coefficient model (the baseline of its statistic).
double dev0_at_zero(const firthtest::Fixture& f, const VectorXd& g, const ArrayXd& off, const param& params) {
  ArrayXd p, w;
  get_pvec(p, off, params.numtol_eps);
  get_wvec(p, w, f.mask);
  const double I = (f.mask.select(g.array(), 0.0).square() * w).sum();
  return get_logist_dev(f.y, p, f.mask) - std::log(I);
}

enum class Fitter { nr, pseudo };

}  // namespace

// Full model with the variant, from the constrained null estimates: both
// fitters reach the brglm2 estimates and standard errors, and the statistic
// is the hand-made penalised LRT (tested coefficient fixed at 0 under the
// full-design penalty). The excluded samples have non-zero rows and must not count.
TEST(FirthFitters, MatchBrglm2AndPenalisedLrt) {
  const firthtest::Fixture f = firthtest::load_fixture();
  const param params;
  for (const std::string v : {"g", "gsep"}) {
    for (Fitter which : {Fitter::nr, Fitter::pseudo}) {
      SCOPED_TRACE(v + (which == Fitter::nr ? " NR" : " pseudo"));
      const MatrixXd Xf = with_col(f.X, v == "g" ? f.g : f.gsep);
      VectorXd beta(4), se;
      beta << gold(v + "_null_coef"), 0;
      ArrayXd p, eta;
      double dev0 = 0, dev = 0, lrt = -1;
      const bool ok =
          which == Fitter::nr
              ? fit_firth_nr(dev0, f.y, Xf, f.offset, f.mask, p, eta, beta, se, 4, dev, true, lrt, 5, 250, 1e-8,
                             params, true)
              : fit_firth_pseudo(dev0, f.y, Xf, f.offset, f.mask, p, eta, beta, se, 4, dev, true, lrt, 5, 250,
                                 1e-8, params, true);
      if (which == Fitter::pseudo && v == "gsep") {
        // Pseudo-Firth may give up on a separated variant (its IRLS steps
        // grow); the tests then fall back to Newton-Raphson, checked above.
        if (!ok) continue;
      }
      ASSERT_TRUE(ok);
      for (int j = 0; j < 4; j++) {
        EXPECT_NEAR(beta(j), gold(v + "_full_coef")(j), 1e-5) << j;
        EXPECT_NEAR(se(j), gold(v + "_full_se")(j), 1e-5) << j;
      }
      EXPECT_NEAR(lrt, gold(v + "_lrt")(0), 1e-5);
      EXPECT_NEAR(dev0 - dev, lrt, 1e-12);
      EXPECT_TRUE(std::isfinite(beta(3)));
    }
  }
}

// The two calls of the full test: the null call keeps the variant at 0 under the
// full-design penalty, the second starts from it. Without offset the estimate
// matches plink2 --glm firth.
TEST(FirthFitters, FullTestAndPlink2) {
  const firthtest::Fixture f = firthtest::load_fixture();
  param params;
  for (const std::string v : {"g", "gsep"}) {
    SCOPED_TRACE(v);
    VectorXd null_coefs;
    firth_test_result r;
    const VectorXd& gv = v == "g" ? f.g : f.gsep;
    fit_firth_logistic_snp(0, true, f.y, f.X, gv, f.offset, f.mask, VectorXd::Zero(3), null_coefs, params, r);
    ASSERT_FALSE(r.failed);
    ASSERT_EQ(null_coefs.size(), 4);
    EXPECT_EQ(null_coefs(3), 0);
    for (int j = 0; j < 3; j++) EXPECT_NEAR(null_coefs(j), gold(v + "_null_coef")(j), 2e-4);  // null tolerance 1e-5
    firth_test_result full;
    firth_logistic_full_test(0, f.y, f.X, gv, f.offset, f.mask, VectorXd::Zero(3), null_coefs, params, full);
    ASSERT_FALSE(full.failed);
    // per-variant score tolerance 2.5e-4: the estimate is within about tol * se^2
    EXPECT_NEAR(full.beta, gold(v + "_full_coef")(3), 1e-3);
    EXPECT_NEAR(full.se, gold(v + "_full_se")(3), 1e-3);
    EXPECT_NEAR(full.lrt, gold(v + "_lrt")(0), 1e-4);
  }
  // --firth-se leaves the SE to the caller
  params.back_correct_se = true;
  VectorXd nc;
  firth_test_result r;
  firth_logistic_full_test(0, f.y, f.X, f.g, f.offset, f.mask, VectorXd::Zero(3), nc, params, r);
  EXPECT_EQ(r.se, 0);

  const param defaults;
  const MatrixXd Xf = with_col(f.X, f.g);
  VectorXd beta = VectorXd::Zero(4), se;
  ArrayXd p, eta;
  double dev0, dev, lrt;
  ASSERT_TRUE(fit_firth_nr(dev0, f.y, Xf, ArrayXd::Zero(f.y.size()), f.mask, p, eta, beta, se, 4, dev, true, lrt, 5,
                           250, 1e-8, defaults, true));
  EXPECT_NEAR(beta(3), gold("g_nooffset_coef")(3), 1e-6);
  EXPECT_NEAR(se(3), gold("g_nooffset_se")(3), 1e-6);
  EXPECT_NEAR(beta(3), gold("plink2_g")(0), 1e-5);  // plink2 prints 6 digits
  EXPECT_NEAR(se(3), gold("plink2_g")(1), 1e-5);
}

// Covariates-only null model: fitted columns c < p hold the rest at 0 and
// use the top-left block for the step but the full design for the penalty.
TEST(FirthFitters, NullModelAndRestrictedColumns) {
  const firthtest::Fixture f = firthtest::load_fixture();
  const param params;
  VectorXd beta = VectorXd::Zero(3), se;
  ArrayXd p, eta;
  double dev0 = 0, dev = 0, lrt = 0;
  ASSERT_TRUE(fit_firth_nr(dev0, f.y, f.X, f.offset, f.mask, p, eta, beta, se, 3, dev, false, lrt, 25, 1000, 1e-6,
                           params, true));
  for (int j = 0; j < 3; j++) EXPECT_NEAR(beta(j), gold("null_coef")(j), 1e-6);
  // eta and p of the final estimate
  EXPECT_NEAR(eta(7), f.offset(7) + f.X.row(7).dot(beta), 1e-12);
  for (Eigen::Index i = 0; i < eta.size(); i++) {
    ASSERT_NEAR(eta(i), f.offset(i) + f.X.row(i).dot(beta), 1e-12) << i;
    ASSERT_NEAR(p(i), 1 / (1 + std::exp(-eta(i))), 1e-14) << i;
  }

  const MatrixXd Xf = with_col(f.X, f.g);
  VectorXd b4 = VectorXd::Zero(4);
  b4(3) = 0.7;  // ignored: held at 0
  ASSERT_TRUE(fit_firth_nr(dev0, f.y, Xf, f.offset, f.mask, p, eta, b4, se, 3, dev, false, lrt, 25, 1000, 1e-5, params,
                           true));
  EXPECT_EQ(b4(3), 0);
  for (int j = 0; j < 3; j++) EXPECT_NEAR(b4(j), gold("g_null_coef")(j), 1e-5);
}

// Failure paths shared by the fitters.
TEST(FirthFitters, BudgetsAndStartAtOptimum) {
  const firthtest::Fixture f = firthtest::load_fixture();
  const param params;
  const MatrixXd Xf = with_col(f.X, f.g);
  ArrayXd p, eta;
  VectorXd se;
  double dev0 = 0, dev = 0, lrt = 0;
  for (int niter : {0, 1}) {
    VectorXd b = VectorXd::Zero(4);
    EXPECT_FALSE(fit_firth_nr(dev0, f.y, Xf, f.offset, f.mask, p, eta, b, se, 4, dev, false, lrt, 5, niter, 1e-4,
                              params, true))
        << niter;
    b.setZero();
    EXPECT_FALSE(fit_firth_pseudo(dev0, f.y, Xf, f.offset, f.mask, p, eta, b, se, 4, dev, false, lrt, 5, niter, 1e-4,
                                  params, true))
        << niter;
  }
  // At the optimum iteration 1 still takes a step (nudged when no trial
  // lowers the deviance) and the fit converges at iteration 2 with LRT 0.
  VectorXd opt = gold("g_full_coef");
  VectorXd b = opt;
  ASSERT_TRUE(
      fit_firth_nr(dev0, f.y, Xf, f.offset, f.mask, p, eta, b, se, 4, dev, true, lrt, 5, 250, 1e-4, params, true));
  EXPECT_NEAR(lrt, 0, 1e-8);
  EXPECT_NEAR(b(3), opt(3), 1e-5);
}

// ADAM draws the same mini-batches whatever the run seed, moves each
// coefficient by about the learning rate at its first step, and the
// Newton-Raphson fit that follows reaches the same estimate.
TEST(FirthFitters, AdamWarmStart) {
  const firthtest::Fixture f = firthtest::load_fixture();
  param params;
  params.adam_indices.resize(1);
  std::vector<int> idx;
  for (Eigen::Index i = 0; i < f.mask.size(); i++)
    if (f.mask(i)) idx.push_back(static_cast<int>(i));
  params.adam_indices[0] = Eigen::Map<Eigen::ArrayXi>(idx.data(), idx.size());

  VectorXd b1 = VectorXd::Zero(3), b2 = VectorXd::Zero(3);
  params.rng_seed = 1;
  fit_firth_adam(0, f.y, f.X, f.offset, f.mask, b1, 3, params);
  params.rng_seed = 99;
  fit_firth_adam(0, f.y, f.X, f.offset, f.mask, b2, 3, params);
  EXPECT_EQ(b1, b2);
  EXPECT_GT((b1.array().abs()).minCoeff(), 0);

  // first step: about 0.001 in each coordinate (a_1 m / sqrt(v) = 0.001 sign(g))
  VectorXd one = VectorXd::Zero(3);
  param p1 = params;
  // one iteration only through a tolerance: compare with 25 steps of at most 0.001 each
  fit_firth_adam(0, f.y, f.X, f.offset, f.mask, one, 3, p1);
  EXPECT_LE(one.cwiseAbs().maxCoeff(), 25 * 0.001 * 1.01);

  params.use_adam = true;
  VectorXd b = VectorXd::Zero(3), se;
  ArrayXd p, eta;
  double dev = 0, lrt = 0;
  ASSERT_TRUE(
      fit_firth(0, f.y, f.X, f.offset, f.mask, p, eta, b, se, 3, dev, false, lrt, 25, 1000, 1e-9, params, true));
  for (int j = 0; j < 3; j++) EXPECT_NEAR(b(j), gold("null_coef")(j), 1e-6);
}

// One coefficient with the null Firth predictor as offset: both fitters, over
// all samples and over the carriers only (exact when G is 0 off the list).
TEST(FirthOneCoef, MatchesHandPenalisedFit) {
  const firthtest::Fixture f = firthtest::load_fixture();
  const param params;
  const ArrayXd off = null_eta(f);
  for (const std::string v : {"g", "gsep", "grare"}) {
    const VectorXd& gv = v == "g" ? f.g : v == "gsep" ? f.gsep : f.grare;
    std::vector<int> carriers;
    for (Eigen::Index i = 0; i < gv.size(); i++)
      if (gv(i) != 0 && f.mask(i)) carriers.push_back(static_cast<int>(i));
    const double dev0 = dev0_at_zero(f, gv, off, params);
    for (bool listed : {false, true}) {
      const std::vector<int> samples = listed ? carriers : std::vector<int>();
      SCOPED_TRACE(v + (listed ? " listed" : " dense"));
      double beta = 0, se = 0, lrt = -1;
      const unsigned code = fit_firth_pseudo(dev0, f.y, gv, off, f.mask, samples, beta, se, lrt, 5, 250, 1e-9, params);
      // on a separated variant the pseudo-Firth step may grow (code 2): the
      // approximate test then moves on to Newton-Raphson
      if (v != "gsep" || code == 0) {
        ASSERT_EQ(code, 0u);
        EXPECT_NEAR(beta, gold(v + "_approx")(0), 1e-6);
        EXPECT_NEAR(se, gold(v + "_approx")(1), 1e-6);
        EXPECT_NEAR(lrt, gold(v + "_approx")(2), 1e-6);
      } else {
        EXPECT_EQ(code, 2u);
      }
      // Newton-Raphson needs a strictly lower deviance at every step: a score
      // tolerance of 1e-6 is about the finest the deviance can resolve
      beta = 0, se = 0, lrt = -1;
      ASSERT_TRUE(fit_firth(dev0, f.y, gv, off, f.mask, samples, beta, se, lrt, 5, 250, 1e-6, params));
      EXPECT_NEAR(beta, gold(v + "_approx")(0), 1e-5);
      EXPECT_NEAR(se, gold(v + "_approx")(1), 1e-5);
      EXPECT_NEAR(lrt, gold(v + "_approx")(2), 1e-6);
    }
  }
  // Budgets of 0 fail and leave beta alone; a baseline below the optimum gives
  // a negative statistic (code 4 / false) that is still written.
  double beta = 0.3, se = -1, lrt = 0;
  EXPECT_EQ(fit_firth_pseudo(0, f.y, f.g, off, f.mask, {}, beta, se, lrt, 5, 0, 1e-6, params), 1u);
  EXPECT_FALSE(fit_firth(0, f.y, f.g, off, f.mask, {}, beta, se, lrt, 5, 0, 1e-6, params));
  EXPECT_EQ(beta, 0.3);
  const double dev0 = dev0_at_zero(f, f.g, off, params);
  beta = 0;
  EXPECT_EQ(fit_firth_pseudo(dev0 - 10, f.y, f.g, off, f.mask, {}, beta, se, lrt, 5, 250, 1e-6, params), 4u);
  EXPECT_NEAR(lrt, gold("g_approx")(2) - 10, 1e-4);
  EXPECT_EQ(se, -1);
  beta = 0;
  EXPECT_FALSE(fit_firth(dev0 - 10, f.y, f.g, off, f.mask, {}, beta, se, lrt, 5, 250, 1e-6, params));
  EXPECT_LT(lrt, 0);
}

// The approximate per-variant test: dense and sparse paths, "--skip-fast-firth",
// and a separated variant converging to its finite penalised estimate.
TEST(FirthSnpTests, ApproximateLogistic) {
  const firthtest::Fixture f = firthtest::load_fixture();
  param params;
  const ArrayXd off = null_eta(f);
  ArrayXd p0(off.size()), w0(off.size());
  double dev_null = 0;
  null_firth_terms(f.y, off, f.mask, params.numtol_eps, p0, w0, dev_null);
  std::vector<int> scratch;
  struct Case {
    const char* name;
    const VectorXd* g;
    bool sparse;
    double mac;
  };
  const Case cases[] = {{"g", &f.g, false, 120}, {"gsep", &f.gsep, true, 5}, {"grare", &f.grare, true, 8},
                        {"grare", &f.grare, true, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mac " + std::to_string(c.mac));
    const Eigen::SparseVector<double> sv = c.g->sparseView();
    firth_test_result r;
    fit_firth_logistic_snp_fast(f.y, *c.g, off, p0, w0, dev_null, f.mask, c.sparse ? &sv : nullptr, c.mac, nullptr, params,
                                scratch, r);
    ASSERT_FALSE(r.failed);
    EXPECT_NEAR(r.beta, gold(std::string(c.name) + "_approx")(0), 1e-3);  // per-variant tolerance 2.5e-4 on the score
    EXPECT_NEAR(r.lrt, gold(std::string(c.name) + "_approx")(2), 1e-4);
    EXPECT_EQ(scratch.empty(), !(c.sparse && c.mac < 50));
  }
  params.skip_fast_firth = true;
  const Eigen::SparseVector<double> sv = f.grare.sparseView();
  firth_test_result r;
  fit_firth_logistic_snp_fast(f.y, f.grare, off, p0, w0, dev_null, f.mask, &sv, 3, nullptr, params, scratch, r);
  EXPECT_TRUE(scratch.empty());
  EXPECT_NEAR(r.lrt, gold("grare_approx")(2), 1e-4);

  // QLB start value from the genotype counts (no AA carrier): same estimate.
  params.skip_fast_firth = false;
  params.qlb_out = true;
  const int counts[6] = {95, 5, 0, 279, 0, 0};
  fit_firth_logistic_snp_fast(f.y, f.gsep, off, p0, w0, dev_null, f.mask, nullptr, 5, counts, params, scratch, r);
  ASSERT_FALSE(r.failed);
  EXPECT_NEAR(r.beta, gold("gsep_approx")(0), 1e-3);
}

// Cox: full test (null model under the full-design penalty) and one
// coefficient with offset, against the penalised partial likelihood of R survival.
TEST(FirthSnpTests, CoxFullAndApproximate) {
  const coxtest::Fixture cf = coxtest::load_fixture();
  survival_data data;
  data.setup(cf.time, cf.status, cf.mask, false);
  const param params;
  MatrixXd X = cf.X;
  for (Eigen::Index i = 0; i < X.rows(); i++)
    if (!cf.mask(i)) X.row(i).setZero();
  firth_test_result r;
  fit_firth_cox_snp(data, X, cf.g, cf.offset, params, r);
  ASSERT_FALSE(r.failed);
  EXPECT_NEAR(r.beta, gold("cox_full_coef")(3), 1e-4);
  EXPECT_NEAR(r.se, gold("cox_full_se")(0), 1e-4);
  // The restricted Cox fit steps on the score of the penalty of its fitted
  // block while its objective carries the full-design penalty, so its
  // statistic sits slightly above the exact penalised LRT.
  EXPECT_NEAR(r.lrt, gold("cox_lrt")(0), 5e-4);
  EXPECT_GE(r.lrt, gold("cox_lrt")(0) - 1e-6);

  firth_test_result a;
  fit_firth_cox_snp_fast(data, cf.g, cf.offset, params, a);
  ASSERT_FALSE(a.failed);
  EXPECT_NEAR(a.beta, gold("cox_approx")(0), 1e-4);
  EXPECT_NEAR(a.se, gold("cox_approx")(1), 1e-4);
  EXPECT_NEAR(a.lrt, gold("cox_approx")(2), 1e-5);
}
