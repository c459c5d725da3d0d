// Run preparation end to end on the records the readers leave: the
// covariate-effects file against R (lm, glm, coxph with Breslow ties), the
// residualised traits against resid(lm)/sigma, the step-1 null fits, and the
// checks that stop a run.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/data.h"
#include "models/null_fixture.h"
#include "pheno/prep.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Rows of "<out>_cov_betas.txt" after the header, split at tabs.
std::vector<std::vector<std::string>> cov_betas_rows(const std::string& out, std::string* header = nullptr) {
  std::ifstream in(out + "_cov_betas.txt");
  std::string line;
  std::vector<std::vector<std::string>> rows;
  std::getline(in, line);
  if (header) *header = line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, '\t')) f.push_back(x);
    rows.push_back(f);
  }
  return rows;
}

// y + shift (a trait whose mean is far from 0).
VectorXd r_col_plus(const VectorXd& y, double shift) { return (y.array() + shift).matrix(); }

std::string prep(nulltest::Run& r) {
  try {
    prep_run(&r.f, &r.fl, &r.p, &r.pd, &r.e, r.sout);
  } catch (const std::string& msg) {
    return msg;
  }
  return "";
}

// "--step 2 --ignore-pred --print-cov-betas" for every trait type: BETA and SE
// on the covariates' own scale as R's, the p-value of the 1-df chi-square.
TEST(PrepRun, CovariateEffectsMatchR) {
  const nulltest::Golden gold;
  struct Case {
    std::string type, golden;
    std::vector<std::string> covs;
    double tol;  // relative to the SE
  };
  // Cox fits stop at a log-likelihood change of 0.00025.
  const Case cases[] = {{"qt", "qt_coef", {"Intercept", "x1", "x2", "x3"}, 1e-8},
                        {"bt", "bt_nooff_coef", {"Intercept", "x1", "x2", "x3"}, 1e-5},
                        {"ct", "ct_nooff_coef", {"Intercept", "x1", "x2", "x3"}, 1e-5},
                        {"t2e", "t2e_nooff_coef", {"x1", "x2", "x3"}, 0.05}};
  for (const Case& c : cases) {
    nulltest::Run r(c.type, "covbetas_" + c.type);
    r.step2_ignore_pred();
    r.p.write_cov_betas = true;
    ASSERT_EQ(prep(r), "") << c.type << "\n" << r.log();
    std::string header;
    const auto rows = cov_betas_rows(r.f.out_file, &header);
    EXPECT_EQ(header, "COVAR\tPHENO\tBETA\tSE\tPVALUE");
    const MatrixXd& G = gold[c.golden];
    const size_t ntraits = r.f.pheno_names.size();
    ASSERT_EQ(rows.size(), c.covs.size() * ntraits) << c.type;
    for (size_t i = 0; i < c.covs.size(); i++) {
      const auto& row = rows[i * ntraits];
      ASSERT_EQ(row.size(), 5u);
      EXPECT_EQ(row[0], c.covs[i]);
      EXPECT_EQ(row[1], r.f.pheno_names[0]);
      const double se = G(i, 1);
      EXPECT_NEAR(std::stod(row[2]), G(i, 0), c.tol * se + 5e-6 * std::fabs(G(i, 0))) << c.type << " " << c.covs[i];
      EXPECT_NEAR(std::stod(row[3]), se, std::max(c.tol, 1e-5) * se) << c.type << " " << c.covs[i];
      if (c.type == "qt") {
        const double pv = G(i, 2);
        EXPECT_NEAR(std::stod(row[4]), pv, 1e-6 + 1e-4 * pv) << c.covs[i];
      }
    }
    // The event column of a time-to-event trait is not analysed.
    if (c.type == "t2e")
      for (size_t i = 0; i < c.covs.size(); i++)
        EXPECT_EQ(rows[i * ntraits + 1], std::vector<std::string>({c.covs[i], "E", "NA", "NA", "NA"}));
    // Back to the orthonormal basis for the tests.
    const MatrixXd& Q = r.pd.covariates;
    EXPECT_LT(nulltest::maxdiff(Q.transpose() * Q, MatrixXd::Identity(Q.cols(), Q.cols())), 1e-10) << c.type;
    EXPECT_EQ(r.p.n_cov, static_cast<int>(c.covs.size()));
    EXPECT_EQ(r.pd.covariates_copy.size(), 0);
    EXPECT_TRUE(r.p.covar_names.empty());
  }
}

// The residualised quantitative trait is resid(lm) / sigma; step 2 without
// "--print-cov-betas" gives the same.
TEST(PrepRun, ResidualisedTraitMatchesLm) {
  const nulltest::Golden gold;
  nulltest::Run r("qt");
  r.step2_ignore_pred();
  ASSERT_EQ(prep(r), "");
  EXPECT_LT(nulltest::maxdiff(r.fx.analysed(r.pd.phenotypes.col(0)), gold["qt_resid_scaled"]), 1e-10);
  EXPECT_EQ(r.pd.phenotypes.col(0).cwiseAbs().maxCoeff(),
            r.fx.analysed(r.pd.phenotypes.col(0)).cwiseAbs().maxCoeff());  // excluded rows stay 0
  EXPECT_NE(r.log().find(" * no step 1 predictions given. Simple linear regression will be performed"),
            std::string::npos);
  EXPECT_EQ(r.p.n_cov, 4);
  EXPECT_EQ(r.p.ncov_analyzed, 4);
}

// Step 1, binary trait: the null linear predictor is glm's, the trait is
// residualised too; "--prs-cov" in step 2 adds the prediction column.
TEST(PrepRun, Step1BinaryNullFit) {
  const nulltest::Golden gold;
  nulltest::Run r("bt");
  r.p.run_mode = 1;
  r.e.null_linear_pred = MatrixXd::Zero(r.fx.n, 1);
  r.p.use_adam = true;
  ASSERT_EQ(prep(r), "");
  EXPECT_LT(nulltest::maxdiff(r.fx.analysed(r.e.null_linear_pred.col(0)), gold["bt_nooff_eta"]), 1e-5);
  EXPECT_NE(r.log().find("   -fitting null logistic regression on binary phenotypes...done ("), std::string::npos);
  EXPECT_NEAR(r.pd.phenotypes.col(0).squaredNorm(), 110 - 4, 1e-8);
  ASSERT_EQ(r.p.adam_indices.size(), 1u);
  EXPECT_EQ(r.p.adam_indices[0].size(), 110);

  nulltest::Run s("bt", "prscov");
  s.step2_ignore_pred();
  s.p.blup_cov = true;
  ASSERT_EQ(prep(s), "");
  EXPECT_EQ(s.pd.covariates.cols(), 5);
  EXPECT_EQ(s.p.n_cov, 5);
  EXPECT_EQ(s.p.ncov_analyzed, 5);
}

// Time-to-event covariates: the spread is taken over the analysed samples,
// so the intercept (and a column constant there) is dropped even when some
// samples are excluded; a collinear column removed from the scaled
// covariates leaves the basis of all kept columns intact.
TEST(PrepRun, TimeToEventCovariates) {
  nulltest::Run r("t2e");
  r.step2_ignore_pred();
  const Eigen::Index n = r.fx.n;
  MatrixXd X(n, 6);
  const VectorXd flat = VectorXd::Constant(n, 2.0);  // constant on the analysed samples
  X << r.pd.covariates, 2 * r.fx.col["x3"], flat;
  r.pd.covariates = X.array().colwise() * r.fx.mask.cast<double>();
  r.p.covar_names = {"Intercept", "x1", "x2", "x3", "x3twice", "flat"};
  r.p.write_cov_betas = true;
  ASSERT_EQ(prep(r), "") << r.log();
  const auto rows = cov_betas_rows(r.f.out_file);
  ASSERT_EQ(rows.size(), 3u * 2);
  EXPECT_EQ(rows[0][0], "x1");
  EXPECT_EQ(rows[2][0], "x2");
  EXPECT_EQ(r.p.n_cov, 3);
  const MatrixXd& Q = r.pd.covariates;
  EXPECT_LT(nulltest::maxdiff(Q.transpose() * Q, MatrixXd::Identity(3, 3)), 1e-10);
  for (Eigen::Index i = 0; i < n; i++)
    if (!r.fx.mask(i)) EXPECT_EQ(Q.row(i).cwiseAbs().sum(), 0);

  // Without the effects file the same columns are dropped.
  nulltest::Run s("t2e", "t2e_basis");
  s.step2_ignore_pred();
  s.pd.covariates = X.array().colwise() * s.fx.mask.cast<double>();
  ASSERT_EQ(prep(s), "");
  EXPECT_EQ(s.p.n_cov, 3);
}

// Traits the run cannot analyse stop it with a message naming them.
TEST(PrepRun, StopsNamingTheTrait) {
  {
    // A second trait with only 4 analysed samples for 4 covariates.
    nulltest::Run r("qt");
    r.step2_ignore_pred();
    VectorXd y2 = r.fx.col["yb"];
    r.set_traits({"Y", "Ysmall"}, {r.fx.col["yq"], y2});
    int kept = 0;
    for (Eigen::Index i = 0; i < r.fx.n; i++)
      if (r.pd.masks(i, 1) && kept++ >= 4) r.pd.masks(i, 1) = false;
    EXPECT_EQ(prep(r), "phenotype 'Ysmall' has too few analysed samples (=4) for the number of covariates (=4).");
  }
  // A covariate whose sums of squares overflow stops the run, with and without
  // "--print-cov-betas" (never a covariate silently dropped or a basis of NaN).
  for (double factor : {1e160, 1e300}) {
    for (bool betas : {false, true}) {
      nulltest::Run r("qt", betas ? "bigcov_betas" : "bigcov");
      r.step2_ignore_pred();
      r.p.write_cov_betas = betas;
      r.pd.covariates.col(1) *= factor;
      EXPECT_EQ(prep(r), "covariates have values too large to analyse (their sums of squares overflow the double "
                         "range); rescale them.")
          << factor << " " << betas;
    }
  }
  // Traits near the double range: one whose sum of squares alone overflows is
  // scaled as any other; one whose residuals overflow stops the run.
  struct big_case {
    double factor;
    bool ok;
  };
  for (const big_case& c : {big_case{1e150, true}, big_case{1e300, true}, big_case{1e307, false}}) {
    nulltest::Run small("qt"), big("qt");
    small.step2_ignore_pred();
    big.step2_ignore_pred();
    const VectorXd y = r_col_plus(small.fx.col["yq"], 3.0);
    small.set_traits({"Y"}, {y});
    big.set_traits({"Y"}, {c.factor * y});
    ASSERT_EQ(prep(small), "");
    if (!c.ok) {
      EXPECT_EQ(prep(big), "phenotype 'Y' has values too large to analyse (its residuals overflow the double range); "
                           "rescale it.")
          << c.factor;
      continue;
    }
    ASSERT_EQ(prep(big), "") << c.factor;
    EXPECT_LT((big.pd.phenotypes - small.pd.phenotypes).cwiseAbs().maxCoeff(), 1e-9) << c.factor;
  }
}

// The whole program: "--step 2 --ignore-pred --print-cov-betas" writes the
// effects of lm (tests/data/null/make_e2e_golden.R) on the complete samples.
TEST(PrepRun, ProgramWritesCovariateEffects) {
  const std::string d = std::string(QUORVEL_TEST_DATA) + "/pheno/";
  const std::string dir = qtest::scratch_dir("covbetas_e2e");
  const auto res = qtest::run_quorvel({"--step", "2", "--bed", d + "geno", "--phenoFile", d + "pheno_qt.txt",
                                       "--covarFile", d + "covar.txt", "--covarColList", "age,sex", "--strict",
                                       "--ignore-pred", "--print-cov-betas", "--bsize", "10", "--out",
                                       dir + "/out"});
  ASSERT_EQ(res.status, 0) << res.output;
  std::string header, gheader;
  const auto rows = cov_betas_rows(dir + "/out", &header);
  std::ifstream gin(std::string(QUORVEL_TEST_DATA) + "/null/e2e_qt_cov_betas.txt");
  std::getline(gin, gheader);
  EXPECT_EQ(header, gheader);
  ASSERT_EQ(rows.size(), 6u);
  std::string line;
  for (const auto& row : rows) {
    ASSERT_TRUE(std::getline(gin, line));
    std::stringstream ss(line);
    std::string cov, trait;
    double b, se, pv;
    ss >> cov >> trait >> b >> se >> pv;
    EXPECT_EQ(row[0], cov);
    EXPECT_EQ(row[1], trait);
    EXPECT_NEAR(std::stod(row[2]), b, 1e-5 * std::fabs(b));  // 6 significant digits
    EXPECT_NEAR(std::stod(row[3]), se, 1e-5 * se);
    EXPECT_NEAR(std::stod(row[4]), pv, 1e-6 + 1e-4 * pv);
  }
}

// The step-2 null-model storage, sized once before the chromosome loop.
TEST(PrepRun, NullModelStorage) {
  Data d;
  d.params.n_geno_samples = 7;
  d.params.n_pheno = 3;
  d.params.trait_mode = 1;
  d.set_nullreg_mat();
  EXPECT_EQ(d.m_ests.fitted_mean, MatrixXd::Zero(7, 3));
  EXPECT_EQ(d.m_ests.weights_sqrt.cols(), 3);
  EXPECT_EQ(d.m_ests.weights_sqrt_masked.rows(), 7);
  EXPECT_EQ(d.m_ests.weighted_cov_basis.size(), 3u);

  d.params.trait_mode = 3;
  d.m_ests.survival.resize(5);
  d.set_nullreg_mat();
  EXPECT_EQ(d.m_ests.survival.size(), 3u);
  EXPECT_EQ(d.m_ests.cox_null.size(), 3u);
}

}  // namespace
