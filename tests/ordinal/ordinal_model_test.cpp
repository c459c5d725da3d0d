// Score tests against R (anova(..., test = "Rao"); the proportional-odds
// score by hand from a clm null fit), the standalone ordinal model, the
// MultiPhen entries that use it, and the genotype categories of a variant.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <boost/math/distributions/chi_squared.hpp>

#include "ordinal/multiphen.h"
#include "ordinal/ordinal.h"
#include "ordinal/ordinal_fixture.h"
#include "ordinal/score_tests.h"
#include "support/error_text.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using ordtest::configured;
using ordtest::fixture;
using ordtest::gold;
using ordtest::gold1;
using qtest::error_text;

namespace {

double chisq_upper(double x, int df) {
  return boost::math::cdf(boost::math::complement(boost::math::chi_squared_distribution<double>(df), x));
}

FitOrdinal null_fit(const std::string& response, const MatrixXd& X, const VectorXi& g) {
  const auto& f = fixture();
  const int ncat = response == "binom" ? 2 : 3;
  const uint32_t ncov = response == "binom" ? X.cols() - 1 : X.cols();
  FitOrdinal fit = configured(response, "WeightHalving", f.n, 270, ncov, ncov + ncat - 1, f.counts(g, ncat));
  if (response == "binom")
    fit.fit_binom(f.mask, f.indicators(g, ncat), X);
  else
    fit.fit_multinom_pom(f.mask, f.indicators(g, ncat), X);
  return fit;
}

}  // namespace

// Logistic score test with and without covariates equals R's Rao test.
TEST(ScoreTests, LogisticMatchesRao) {
  const auto& f = fixture();
  const VectorXd yb = f.indicators(f.g2, 2).col(1).cast<double>().matrix();
  const MatrixXd G = f.design({"y1", "y2"}, false);
  score_test_scratch work;
  const FitOrdinal cov = null_fit("binom", f.design({"x1", "x2"}, true), f.g2);
  ASSERT_TRUE(cov.converged);
  EXPECT_NEAR(score_pvalue_binom(cov, f.mask, yb, f.design({"x1", "x2"}, false), G, work) / gold1("bin_rao_p"), 1,
              1e-9);
  const FitOrdinal nocov = null_fit("binom", f.design({}, true), f.g2);
  ASSERT_TRUE(nocov.converged);
  const double p0 = score_pvalue_binom(nocov, f.mask, yb, f.design({}, false), G, work);
  EXPECT_NEAR(p0 / gold1("bin_nocov_score_p"), 1, 1e-9);
  EXPECT_NEAR(p0 / gold1("bin_nocov_rao_p"), 1, 1e-6);  // anova's refit is less precise
  // one trait: a single dot product and one degree of freedom
  const double p1 = score_pvalue_binom(cov, f.mask, yb, f.design({"x1", "x2"}, false), G.leftCols(1), work);
  EXPECT_GT(p1, 0.0);
  EXPECT_LT(p1, 1.0);
}

// Proportional-odds score test: U and V computed by hand in R from the clm null fit.
TEST(ScoreTests, ProportionalOddsMatchesHandComputation) {
  const auto& f = fixture();
  const MatrixXd G = f.design({"y1", "y2"}, false);
  score_test_scratch work;
  const FitOrdinal cov = null_fit("multinom", f.design({"x1", "x2"}, false), f.g3);
  ASSERT_TRUE(cov.converged);
  EXPECT_NEAR(score_pvalue_multinom_pom(cov, f.mask, f.design({"x1", "x2"}, false), G, work) /
                  gold1("pom_score_p"),
              1, 1e-8);
  const FitOrdinal nocov = null_fit("multinom", f.design({}, false), f.g3);
  ASSERT_TRUE(nocov.converged);
  EXPECT_NEAR(score_pvalue_multinom_pom(nocov, f.mask, f.design({}, false), G, work) / gold1("pom_nocov_score_p"),
              1, 1e-8);
}

// A statistic that is not defined (no information left for G) is NaN, never a
// distribution error; the likelihood-ratio rule maps NaN to "no result".
TEST(ScoreTests, UndefinedStatistics) {
  const auto& f = fixture();
  const VectorXd yb = f.indicators(f.g2, 2).col(1).cast<double>().matrix();
  score_test_scratch work;
  const FitOrdinal cov = null_fit("binom", f.design({"x1", "x2"}, true), f.g2);
  const MatrixXd zero = MatrixXd::Zero(f.n, 1);
  EXPECT_TRUE(std::isnan(score_pvalue_binom(cov, f.mask, yb, f.design({"x1", "x2"}, false), zero, work)));
  const FitOrdinal pom = null_fit("multinom", f.design({"x1", "x2"}, false), f.g3);
  EXPECT_TRUE(std::isnan(score_pvalue_multinom_pom(pom, f.mask, f.design({"x1", "x2"}, false), zero, work)));
  EXPECT_EQ(lrt_pvalue(std::numeric_limits<double>::quiet_NaN(), 2), -1.0);
  EXPECT_EQ(lrt_pvalue(-1e-9, 2), 1.0);
  EXPECT_DOUBLE_EQ(lrt_pvalue(3.0, 1), chisq_upper(3.0, 1));
  EXPECT_EQ(error_text([] { lrt_pvalue(1.0, 0); }), "chi-square test with 0 degrees of freedom");
}

// Response and design set-up of the standalone model.
TEST(OrdinalModel, SetupOfResponseAndDesign) {
  Ordinal o;
  VectorXi g(5);
  g << 3, 7, 7, 3, 3;
  o.setup_xy(g, MatrixXd(5, 0));
  EXPECT_EQ(o.response, "binom");
  EXPECT_EQ(o.Ncat, (VectorXi(2) << 3, 2).finished());
  EXPECT_EQ(o.yb, (VectorXd(5) << 0, 1, 1, 0, 0).finished());
  EXPECT_EQ(o.Nb, 1u);
  EXPECT_EQ(o.design_with_intercept, MatrixXd::Ones(5, 1));
  Ordinal m;
  VectorXi g3(3);
  g3 << 0, 1, 2;
  MatrixXd X(3, 2);
  X << 1, 2, 3, 4, 5, 7;
  m.setup_xy(g3, X);
  EXPECT_EQ(m.response, "multinom");
  EXPECT_EQ(m.n_cuts, 2u);
  EXPECT_EQ(m.Nb, 4u);
  EXPECT_EQ(m.design_with_intercept.col(0), VectorXd::Ones(3));
  // orthogonalised covariates: two identical columns keep one direction
  Ordinal p;
  p.preproc_cov = true;
  MatrixXd Xd(5, 2);
  Xd << 1, 1, 2, 2, 0, 0, 5, 5, 3, 3;
  p.setup_xy(g, Xd);
  EXPECT_EQ(p.Nx, 1u);
  EXPECT_EQ(p.Nb, 2u);
}

TEST(OrdinalModel, OrthMatrixAndTransforms) {
  const auto& f = fixture();
  const MatrixXb all = MatrixXb::Constant(f.n, 1, true);
  MatrixXd X0(f.n, 3);
  X0 << f.x1, f.x2, f.y1;
  const MatrixXd R = orth_matrix(X0, all);
  ASSERT_EQ(R.cols(), 3);
  EXPECT_LT((R.transpose() * R - MatrixXd::Identity(3, 3)).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT(R.colwise().sum().cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_EQ(error_text([&] { orth_matrix(MatrixXd::Ones(f.n, 2), all); }), "no columns left after thr. EVD");
  EXPECT_EQ(error_text([&] { orth_matrix(MatrixXd::Zero(f.n, 1), all); }), "no columns left after thr. EVD");
  EXPECT_EQ(error_text([&] { orth_matrix(X0, MatrixXb::Constant(f.n, 2, true)); }), "Mask must have 1 column");
  EXPECT_EQ(error_text([&] { orth_matrix(X0, MatrixXb::Constant(3, 1, true)); }),
            "number of rows different for X0 and Mask");

  MatrixXd M(1, 3);
  M << -31, -30, 31;
  exp_matrix(M);
  EXPECT_EQ(M(0, 0), 2.220446049250313e-15);
  EXPECT_EQ(M(0, 1), std::exp(-30.0));
  EXPECT_EQ(M(0, 2), 450359962737049.6);
  MatrixXd L(1, 3);
  L << 0, -31, 31;
  invlogit_matrix(L);
  EXPECT_EQ(L(0, 0), 0.5);
  EXPECT_EQ(L(0, 1), 2.2204460492503083e-15);
  EXPECT_EQ(L(0, 2), 0.9999999999999978);
}

// The standalone model on the analysed samples (other category codes) gives
// R's fits and score tests; its errors come in the documented order.
TEST(OrdinalModel, FitsAndScoreTestsMatchR) {
  const auto& f = fixture();
  const MatrixXd X = f.analysed_rows(f.design({"x1", "x2"}, false));
  const MatrixXd G = f.analysed_rows(f.design({"y1", "y2"}, false));
  Ordinal b;
  const VectorXi g2 = (f.analysed_rows(f.g2).array() * 4 + 3).matrix();  // codes 3 and 7
  const FitOrdinal fb = b.fit(g2, X, 0, true);
  ASSERT_TRUE(fb.converged);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(fb.bhat[j], gold("bin_null_coef")(j, 0), 1e-6);
  EXPECT_NEAR(b.test_score(fb, G) / gold1("bin_rao_p"), 1, 1e-7);
  Ordinal m;
  const VectorXi g3 = (f.analysed_rows(f.g3).array() - 1).matrix();  // codes -1, 0, 1
  const FitOrdinal fm = m.fit(g3, X, 0, true);
  ASSERT_TRUE(fm.converged);
  EXPECT_NEAR(fm.loglik, gold1("pom_null_loglik"), 1e-8);
  EXPECT_NEAR(m.test_score(fm, X, G) / gold1("pom_score_p"), 1, 1e-6);
  EXPECT_EQ(error_text([&] { m.test_score(fm, MatrixXd(270, 0)); }), "#cols in G is 0");
  EXPECT_EQ(error_text([&] { m.test_score(fm, MatrixXd(0, 2)); }), "#rows in G is 0");
  EXPECT_EQ(error_text([&] { m.test_score(fm, MatrixXd::Ones(5, 2)); }), "#rows in G is different from N");
  Ordinal h;
  h.preproc_cov = true;
  EXPECT_EQ(error_text([&] { h.fit(g3, X, 1, true); }), "preproc_cov is on when Ncov0 != 0");
}

// run0, test0 and test_addcov: score and likelihood-ratio p-values of R, the
// Firth stages on the penalised likelihoods of brglm2's fits.
TEST(MultiPhenEntries, PvaluesMatchR) {
  const auto& f = fixture();
  const MatrixXd X = f.analysed_rows(f.design({"x1", "x2"}, false));
  const MatrixXd G = f.analysed_rows(f.design({"y1", "y2"}, false));
  const VectorXi g2 = f.analysed_rows(f.g2), g3 = f.analysed_rows(f.g3);
  MultiPhen mp;
  mp.tol = 1e-8;
  mp.run0(g2, X, G, true);
  EXPECT_TRUE(mp.test_started && mp.converged);
  EXPECT_NEAR(mp.pval_test / gold1("bin_rao_p"), 1, 1e-6);
  mp.run0(g2, X, G, false);
  EXPECT_NEAR(mp.pval_test / gold1("bin_lrt_p"), 1, 1e-6);
  mp.run0(g3, X, G, false);
  EXPECT_NEAR(mp.pval_test / gold1("pom_lrt_p"), 1, 1e-6);

  const double firth_held = chisq_upper(2 * (gold1("firth_g2_full_pll") - gold1("firth_g2_held_pll")), 2);
  const double firth_own = chisq_upper(2 * (gold1("firth_g2_full_pll") - gold1("firth_g2_own_pll")), 2);
  struct Row {
    std::string entry;
    const VectorXi* g;
    bool firth;
    double threshold;
    double want;
  };
  const Row rows[] = {
      {"test0", &g2, false, 0.1, gold1("bin_lrt_p")},
      {"test0", &g2, true, 0.1, firth_held},
      {"test0", &g2, false, 0.001, gold1("bin_rao_p")},  // the score p-value stands
      {"test0", &g3, true, 0.1, gold1("pom_lrt_p")},     // no Firth stage for three categories
      {"test_addcov", &g2, false, 0.1, gold1("bin_lrt_p")},
      {"test_addcov", &g2, true, 0.1, firth_own},
      {"test_addcov", &g2, false, 0.001, gold1("bin_nocov_score_p")},
      {"test_addcov", &g3, false, 0.001, gold1("pom_nocov_score_p")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entry + (r.firth ? " firth " : " ") + std::to_string(r.threshold));
    MultiPhen e;
    e.pval_threshold = r.threshold;
    if (r.entry == "test0")
      e.test0(*r.g, X, G, r.firth, "WeightHalving", 1e-8, 200, true, 10.0);
    else
      e.test_addcov(*r.g, X, G, r.firth, "WeightHalving", 1e-8, 200, true, 10.0);
    EXPECT_TRUE(e.test_started);
    EXPECT_TRUE(e.converged);
    EXPECT_NEAR(e.pval_test / r.want, 1, 1e-5);
  }
  // a null fit that does not converge leaves no result
  MultiPhen nc;
  nc.maxit = 1;
  nc.run0(g2, X, G, true);
  EXPECT_TRUE(nc.test_started);
  EXPECT_FALSE(nc.converged);
  EXPECT_EQ(nc.pval_test, -1.0);
  MultiPhen z;
  EXPECT_EQ(error_text([&] { z.run0(g2, X, MatrixXd(270, 0), false); }), "chi-square test with 0 degrees of freedom");
}

TEST(MultiPhenEntries, ConstructorsAndStub) {
  EXPECT_EQ(MultiPhen().test_type, "none");
  EXPECT_EQ(MultiPhen(1u).test_type, "cov_score");
  EXPECT_EQ(MultiPhen(0u).test_type, "none");
  EXPECT_EQ(MultiPhen(2u).test_type, "");
  EXPECT_EQ(MultiPhen(std::string("offset")).test_type, "offset");
  MultiPhen d;
  EXPECT_EQ(d.response, "unknown");
  EXPECT_EQ(d.optim, "WeightHalving");
  EXPECT_EQ(d.maxit, 150);
  EXPECT_EQ(d.maxit2, 10);
  EXPECT_EQ(d.pval_threshold, 0.1);
  EXPECT_EQ(d.offset_mode, "offset");
  EXPECT_EQ(d.pval_test, -1.0);
  d.response = "binom";
  d.run_test_qt(MatrixXd(0, 0));
  EXPECT_TRUE(d.test_started && d.converged);
  EXPECT_EQ(d.pval_test, -1.0);
}

// Genotype categories: rounding, the categories met in the mask, and the
// counts that refuse a variant.
TEST(MultiPhenCategories, Table) {
  const int n = 6;
  ArrayXb mask(n);
  mask << true, true, true, true, true, false;
  const MatrixXd XYR = MatrixXd::Zero(n, 1 + 2 * 2 + 2);  // Nx = 1, Ny = 2
  struct Row {
    std::vector<double> g;
    std::string outcome;  // "binom", "multinom", "none" or an error text
    std::vector<int> ncat;
    int minor;
  };
  const Row rows[] = {
      {{0.4, 1.5, 0.4, 1.5, 1.5, 1.0}, "binom", {2, 3}, 2},  // 0.4 -> 0, 1.5 -> 2; the masked 1 is not a category
      {{1, 2, 2, 1.2, 1.6, 0}, "binom", {2, 3}, 2},           // categories 1 and 2: event = 2
      {{0, 1, 2, 2, 2, 0}, "multinom", {1, 1, 3}, 2},
      {{0.5, 0.49999999999999994, 0, 0, 0, 0}, "binom", {4, 1}, 1},  // halves away from zero
      {{1, 1, 1, 1, 1, 0}, "none", {}, 0},
      {{0, 1, 2, 3, 3, 0}, "setup_y: number of genotype categories must be 2 or 3", {}, 0},
      // categories met in descending order, the masked sample outside them
      {{2, 2, 1, 0, 1, 5}, "multinom", {1, 2, 2}, 3},
      // categories that are not dosages of hard calls: -1, 1 and 3 (2.5 rounds up)
      {{3, -1, 2.5, 1.2, -0.5, 2}, "multinom", {2, 1, 2}, 3},
      {{-0.7, -0.2, -0.2, -0.2, -1.3, 7}, "binom", {2, 3}, 2},  // -1 and 0: event = 0
      // a value that is not a number: refused where it is analysed, not outside the mask,
      // and a fourth category met first gives the count error
      {{0, 1, NAN, 1, 0, 0}, "setup_y: genotype value is not a finite number", {}, 0},
      {{0, 1, 0, 1, -INFINITY, 0}, "setup_y: genotype value is not a finite number", {}, 0},
      {{0, 1, 0, 1, 0, NAN}, "binom", {3, 2}, 2},
      {{0, 1, 2, 3, NAN, 0}, "setup_y: number of genotype categories must be 2 or 3", {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.outcome);
    MultiPhen mp;
    mp.setup_x(mask, XYR, 1, 2);
    EXPECT_EQ(mp.Neff, 5u);
    const VectorXd g = Eigen::Map<const VectorXd>(r.g.data(), n);
    const std::string err = error_text([&] { mp.setup_y(g); });
    if (r.outcome != "binom" && r.outcome != "multinom" && r.outcome != "none") {
      EXPECT_EQ(err, r.outcome);
      continue;
    }
    EXPECT_EQ(err, "(no error)");
    if (r.outcome == "none") {
      EXPECT_FALSE(mp.set_y);
      continue;
    }
    EXPECT_TRUE(mp.set_y);
    EXPECT_EQ(mp.response, r.outcome);
    EXPECT_EQ(mp.Ncat, Eigen::Map<const VectorXi>(r.ncat.data(), r.ncat.size()));
    EXPECT_EQ(mp.minor_count, r.minor);
    EXPECT_FALSE(mp.Ym.row(n - 1).any());
    if (r.outcome == "binom") {
      EXPECT_EQ(mp.yb, mp.Ym.col(1).cast<double>().matrix());
    }
  }
  // no analysed sample, wrong lengths, a design that does not fit
  MultiPhen none;
  none.setup_x(ArrayXb::Constant(n, false), XYR, 1, 2);
  EXPECT_EQ(error_text([&] { none.setup_y(VectorXd::Zero(n)); }),
            "setup_y: number of genotype categories must be 2 or 3");
  EXPECT_EQ(error_text([&] { none.setup_y(VectorXd::Zero(3)); }), "setup_y: g.size() != N");
  EXPECT_EQ(error_text([&] { MultiPhen().setup_y(VectorXd::Zero(3)); }), "setup_y: N == 0");
  EXPECT_EQ(error_text([&] { MultiPhen().setup_x(mask, XYR, 2, 2); }), "setup_x: dimensions XYR");
  EXPECT_EQ(error_text([&] { MultiPhen().setup_x(ArrayXb::Constant(3, true), XYR, 1, 2); }),
            "setup_x: dimensions XYR and Mask");
}

TEST(MultiPhenCategories, ApproximateOffsetSetting) {
  const int n = 14;
  ArrayXb mask = ArrayXb::Constant(n, true);
  const MatrixXd XYR = MatrixXd::Zero(n, 5);
  auto approx = [&](int setting, int minor, bool before) {
    MultiPhen mp;
    mp.setup_x(mask, XYR, 1, 1);
    VectorXd g = VectorXd::Zero(n);
    g.head(minor).setOnes();
    mp.setup_y(g);
    mp.approx_offset = before;
    mp.approx_offset_setting = setting;
    mp.setup_approx_offset();
    return mp.approx_offset;
  };
  EXPECT_TRUE(approx(5, 6, false));
  EXPECT_FALSE(approx(5, 5, true));
  EXPECT_TRUE(approx(1, 1, false));
  EXPECT_FALSE(approx(0, 6, true));
  EXPECT_FALSE(approx(-1, 6, false));
  EXPECT_TRUE(approx(-1, 6, true));
  EXPECT_EQ(error_text([] { MultiPhen().setup_approx_offset(); }), "setup_approx_offset: set_y is false");
}
