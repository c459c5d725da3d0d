// The logistic and proportional-odds fits against R: glm (plain and with
// offsets), brglm2 with hand-made penalised log-likelihoods (Firth), and
// ordinal::clm (slopes with the opposite sign, see make_goldens.R).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ordinal/fit_ordinal.h"
#include "ordinal/ordinal_fixture.h"
#include "support/error_text.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using ordtest::configured;
using ordtest::fixture;
using ordtest::gold;
using ordtest::gold1;

namespace {

const uint32_t kNeff = 270;

FitOrdinal binom_fitter(const std::string& optim, const MatrixXd& X, const Eigen::VectorXi& g) {
  const auto& f = fixture();
  return configured("binom", optim, f.n, kNeff, X.cols() - 1, X.cols(), f.counts(g, 2));
}

FitOrdinal pom_fitter(const std::string& optim, uint32_t ncov, bool cuts = true) {
  const auto& f = fixture();
  return configured("multinom", optim, f.n, kNeff, ncov, (cuts ? 2 : 0) + ncov, f.counts(f.g3, 3));
}

void expect_near_vec(const VectorXd& got, const MatrixXd& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (Eigen::Index i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want(i, 0), tol) << "entry " << i;
}

}  // namespace

// Every optimiser reaches glm's estimates and log-likelihood, without and
// with the traits; the pseudo optimisers fall back to their plain forms
// without a Firth flag. Rows outside the mask hold other responses and must not count.
TEST(OrdinalFits, LogisticMatchesGlm) {
  const auto& f = fixture();
  const MatrixXb Y = f.indicators(f.g2, 2);
  for (const std::string optim : {"FisherScoring", "FisherScoringPseudo", "WeightHalving", "WeightHalvingPseudo"}) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(optim + (full ? " full" : " null"));
      const MatrixXd X = full ? f.design({"x1", "x2", "y1", "y2"}, true) : f.design({"x1", "x2"}, true);
      FitOrdinal fit = binom_fitter(optim, X, f.g2);
      fit.fit_binom(f.mask, Y, X);
      ASSERT_TRUE(fit.converged);
      expect_near_vec(fit.bhat, gold(full ? "bin_full_coef" : "bin_null_coef"), 1e-7);
      EXPECT_NEAR(fit.loglik, gold1(full ? "bin_full_loglik" : "bin_null_loglik"), 1e-9);
      // weights are 1 outside the mask, p(1 - p) inside
      for (int i = 0; i < f.n; ++i) {
        if (!f.mask[i]) {
          EXPECT_EQ(fit.wb[i], 1.0);
        }
      }
    }
  }
}

// Offsets: the whole predictor fixed (no intercept) and the intercept refitted.
TEST(OrdinalFits, LogisticOffsetsMatchGlmOffset) {
  const auto& f = fixture();
  const MatrixXb Y = f.indicators(f.g2, 2);
  const VectorXd off = f.design({"off"}, false).col(0);
  {
    const MatrixXd X = f.design({"y1", "y2"}, false);
    FitOrdinal fit = configured("binom", "WeightHalving", f.n, kNeff, 2, 2, f.counts(f.g2, 2));
    fit.setup_offset_binom(off, false);
    fit.fit_binom(f.mask, Y, X);
    ASSERT_TRUE(fit.converged);
    expect_near_vec(fit.bhat, gold("bin_off_coef"), 1e-7);
    EXPECT_NEAR(fit.loglik, gold1("bin_off_loglik"), 1e-9);
  }
  {
    const MatrixXd X = f.design({"y1", "y2"}, true);
    FitOrdinal fit = configured("binom", "FisherScoring", f.n, kNeff, 3, 3, f.counts(f.g2, 2));
    fit.setup_offset_binom(off, false);
    fit.store_offset = true;
    fit.fit_binom(f.mask, Y, X);
    ASSERT_TRUE(fit.converged);
    expect_near_vec(fit.bhat, gold("bin_offint_coef"), 1e-7);
    EXPECT_NEAR(fit.loglik, gold1("bin_offint_loglik"), 1e-9);
    // the stored offset is the fitted predictor, 0 outside the mask
    for (int i = 0; i < f.n; ++i) {
      const double want = f.mask[i] ? X.row(i).dot(fit.bhat) + off[i] : 0.0;
      EXPECT_NEAR(fit.sample_offset[i], want, 1e-12);
    }
  }
}

// Firth logistic: both Firth optimisers reach brglm2's AS_mean estimates and
// the penalised log-likelihood; with the traits held at zero the maximum is
// the one of the full-design penalty. The separated response needs the step
// cap and the halving.
TEST(OrdinalFits, FirthLogisticMatchesBrglm2) {
  const auto& f = fixture();
  const MatrixXd X = f.design({"x1", "x2", "y1", "y2"}, true);
  for (const std::string resp : {"g2", "gsep"}) {
    const Eigen::VectorXi& g = resp == "g2" ? f.g2 : f.gsep;
    const MatrixXb Y = f.indicators(g, 2);
    for (const std::string optim : {"WeightHalvingPseudo", "FisherScoringPseudo", "WeightHalving"}) {
      SCOPED_TRACE(resp + " " + optim);
      FitOrdinal full = binom_fitter(optim, X, g);
      full.firth_binom = true;
      full.maxit = 500;
      full.max_step = 5;
      full.fit_binom(f.mask, Y, X);
      ASSERT_TRUE(full.converged);
      expect_near_vec(full.bhat, gold("firth_" + resp + "_full_coef"), 1e-6);
      EXPECT_NEAR(full.loglik, gold1("firth_" + resp + "_full_pll"), 1e-8);

      FitOrdinal held = binom_fitter(optim, X, g);
      held.firth_binom = true;
      held.maxit = 500;
      held.max_step = 5;
      held.setup_ncov0(2, true, false);
      held.fit_binom(f.mask, Y, X);
      ASSERT_TRUE(held.converged);
      expect_near_vec(held.bhat.head(3), gold("firth_" + resp + "_held_coef"), 2e-5);
      EXPECT_EQ(held.bhat[3], 0.0);
      EXPECT_EQ(held.bhat[4], 0.0);
      EXPECT_NEAR(held.loglik, gold1("firth_" + resp + "_held_pll"), 1e-8);
    }
  }
}

// A multiplier of 0 turns the Firth evaluation into the plain one.
TEST(OrdinalFits, FirthMultiplierZeroIsPlainLogistic) {
  const auto& f = fixture();
  const MatrixXd X = f.design({"x1", "x2", "y1", "y2"}, true);
  const MatrixXb Y = f.indicators(f.g2, 2);
  FitOrdinal fit = binom_fitter("WeightHalvingPseudo", X, f.g2);
  fit.firth_binom = true;
  fit.firth_mult = 0.0;
  fit.fit_binom(f.mask, Y, X);
  ASSERT_TRUE(fit.converged);
  expect_near_vec(fit.bhat, gold("bin_full_coef"), 1e-7);
  EXPECT_NEAR(fit.loglik, gold1("bin_full_loglik"), 1e-9);
}

// Proportional odds against clm, null and full model, all optimisers.
TEST(OrdinalFits, ProportionalOddsMatchesClm) {
  const auto& f = fixture();
  const MatrixXb Y = f.indicators(f.g3, 3);
  for (const std::string optim : {"FisherScoring", "WeightHalving", "WeightHalvingPseudo"}) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(optim + (full ? " full" : " null"));
      const MatrixXd X = full ? f.design({"x1", "x2", "y1", "y2"}, false) : f.design({"x1", "x2"}, false);
      FitOrdinal fit = pom_fitter(optim, X.cols());
      fit.fit_multinom_pom(f.mask, Y, X);
      ASSERT_TRUE(fit.converged);
      const std::string p = full ? "pom_full_" : "pom_null_";
      expect_near_vec(fit.bhat.head(2), gold(p + "theta"), 1e-7);
      expect_near_vec(fit.bhat.tail(X.cols()), gold(p + "beta"), 1e-7);
      EXPECT_NEAR(fit.loglik, gold1(p + "loglik"), 1e-9);
    }
  }
}

// Expected information and penalised log-likelihood of one evaluation at the
// null estimates on the full design (traits at zero), computed by hand in R.
TEST(OrdinalFits, ProportionalOddsInformationAndPenalty) {
  const auto& f = fixture();
  const MatrixXb Y = f.indicators(f.g3, 3);
  const MatrixXd X = f.design({"x1", "x2", "y1", "y2"}, false);
  VectorXd b(6);
  b << gold("pom_null_theta").col(0), gold("pom_null_beta").col(0), 0, 0;
  for (const double mult : {1.0, 0.5}) {
    FitOrdinal fit = pom_fitter("WeightHalvingPseudo", 4);
    fit.firth_multinom = true;
    fit.firth_mult = mult;
    fit.setup_par_multinom();
    ASSERT_TRUE(fit.update_par(f.mask, Y, X, b, false));
    const MatrixXd I = gold("pom_info_at_null");
    EXPECT_LT((fit.cur_Info - I).cwiseAbs().maxCoeff(), 1e-9 * I.cwiseAbs().maxCoeff());
    const double pen = gold1("pom_pll_at_null") - gold1("pom_null_loglik");
    EXPECT_NEAR(fit.cur_loglik, gold1("pom_null_loglik") + mult * pen, 1e-9);
    // the overload of the information matrix itself gives the same value
    EXPECT_NEAR(fit.loglik_multinom_firth(f.mask, Y, fit.cur_Info), fit.cur_loglik, 1e-9);
    EXPECT_NEAR(fit.cur_dev, -2 * fit.cur_loglik, 1e-12);
  }
}

// Offsets of the proportional-odds model: cut-points estimated with a
// per-sample offset (clm offset(-o)), and cut-points fixed by cut_offset.
TEST(OrdinalFits, ProportionalOddsOffsets) {
  const auto& f = fixture();
  const MatrixXb Y = f.indicators(f.g3, 3);
  const MatrixXd X = f.design({"y1", "y2"}, false);
  const VectorXd off = f.design({"off"}, false).col(0);
  {
    FitOrdinal fit = pom_fitter("WeightHalving", 2);
    fit.setup_offset_multinom_pom(off, VectorXd::Zero(2));
    fit.exclude_intercepts = false;
    fit.exclude_intercepts_offset = true;
    fit.fit_multinom_pom(f.mask, Y, X);
    ASSERT_TRUE(fit.converged);
    expect_near_vec(fit.bhat.head(2), gold("pom_off_theta"), 1e-7);
    expect_near_vec(fit.bhat.tail(2), gold("pom_off_beta"), 1e-7);
    EXPECT_NEAR(fit.loglik, gold1("pom_off_loglik"), 1e-9);
  }
  {
    FitOrdinal fit = pom_fitter("FisherScoring", 2, false);
    fit.setup_offset_multinom_pom(off, gold("pom_offcut_cuts").col(0));
    fit.store_offset = true;
    fit.fit_multinom_pom(f.mask, Y, X);
    ASSERT_TRUE(fit.converged);
    expect_near_vec(fit.bhat, gold("pom_offcut_beta"), 1e-6);
    EXPECT_NEAR(fit.loglik, gold1("pom_offcut_loglik"), 1e-9);
    // stored: the predictor with its offset, and the cut-points that entered
    // it (the given ones: this model estimates none)
    for (int i = 0; i < f.n; ++i)
      EXPECT_NEAR(fit.sample_offset[i], f.mask[i] ? X.row(i).dot(fit.bhat) + off[i] : 0.0, 1e-12);
    expect_near_vec(fit.cut_offset, gold("pom_offcut_cuts"), 0);
  }
}

// With two categories the proportional-odds model is the logistic model of
// category 0 (theta = -intercept, beta = -slopes), and so is its Firth fit:
// brglm2's estimates with the signs turned, and the same penalised likelihood.
TEST(OrdinalFits, FirthProportionalOddsWithTwoCategoriesIsFirthLogistic) {
  const auto& f = fixture();
  const MatrixXd X = f.design({"x1", "x2", "y1", "y2"}, false);
  for (const std::string resp : {"g2", "gsep"}) {
    SCOPED_TRACE(resp);
    const Eigen::VectorXi& g = resp == "g2" ? f.g2 : f.gsep;
    FitOrdinal fit = configured("multinom", "WeightHalvingPseudo", f.n, kNeff, 4, 5, f.counts(g, 2));
    fit.firth_multinom = true;
    fit.maxit = 500;
    fit.max_step = 5;
    fit.fit_multinom_pom(f.mask, f.indicators(g, 2), X);
    ASSERT_TRUE(fit.converged);
    expect_near_vec(-fit.bhat, gold("firth_" + resp + "_full_coef"), 1e-6);
    EXPECT_NEAR(fit.loglik, gold1("firth_" + resp + "_full_pll"), 1e-8);
  }
}

// Firth proportional odds with three categories and the traits held at zero:
// the held slopes stay 0, the fit converges, and a free fit reaches a higher
// penalised likelihood than the held one.
TEST(OrdinalFits, FirthProportionalOddsHeldSlopes) {
  const auto& f = fixture();
  const MatrixXb Y = f.indicators(f.g3, 3);
  const MatrixXd X = f.design({"x1", "x2", "y1", "y2"}, false);
  FitOrdinal held = pom_fitter("WeightHalvingPseudo", 4);
  held.firth_multinom = true;
  held.tol = 1e-7;
  held.setup_ncov0(2, true, false);
  held.fit_multinom_pom(f.mask, Y, X);
  ASSERT_TRUE(held.converged);
  EXPECT_EQ(held.bhat[4], 0.0);
  EXPECT_EQ(held.bhat[5], 0.0);
  EXPECT_EQ(held.cur_Score[4], 0.0);
  FitOrdinal full = pom_fitter("WeightHalvingPseudo", 4);
  full.firth_multinom = true;
  full.tol = 1e-7;
  full.fit_multinom_pom(f.mask, Y, X);
  ASSERT_TRUE(full.converged);
  EXPECT_GT(full.loglik, held.loglik);
  // the Firth estimates are shrunk towards zero against the plain ones
  EXPECT_LT(full.bhat.tail(4).norm(), gold("pom_full_beta").norm() + 1e-12);
  // held coefficients that are not the last ones are refused
  FitOrdinal first = pom_fitter("WeightHalvingPseudo", 4);
  first.firth_multinom = true;
  first.setup_ncov0(2, false, false);
  EXPECT_EQ(qtest::error_text([&] { first.fit_multinom_pom(f.mask, Y, X); }), "!last0 not implemented yet");
}
