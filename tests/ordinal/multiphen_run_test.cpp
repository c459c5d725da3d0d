// The MultiPhen test object on its run design XYR ([1 | x1 x2 | y1 y2 | 1 |
// y1 y2], zero outside the mask) of the ordinal fixture: its score and
// likelihood-ratio tests against R, one object reused variant after variant,
// the two-stage rule, the mode errors and the result lines.
#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <string>

#include "frame/variant_block.h"
#include "geno/geno.h"
#include "multitrait/multiphen_driver.h"
#include "ordinal/multiphen.h"
#include "ordinal/ordinal_fixture.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using ordtest::fixture;
using ordtest::gold1;

MatrixXd design() {
  const auto& f = fixture();
  MatrixXd XYR(f.n, 8);
  XYR << VectorXd::Ones(f.n), f.x1, f.x2, f.y1, f.y2, VectorXd::Ones(f.n), f.y1, f.y2;
  for (int i = 0; i < f.n; ++i)
    if (!f.mask[i]) XYR.row(i).setZero();
  return XYR;
}

// An object configured as the run configures it, with the given test.
MultiPhen configured(const std::string& test, double firth_mult) {
  MultiPhen mp;
  mp.test_type = test;
  mp.optim = "WeightHalvingPseudo";
  mp.tol = 1e-8;
  mp.maxit2 = 5;
  mp.max_step = 200;
  mp.firth_mult = firth_mult;
  mp.firth_binom = mp.firth_multinom = firth_mult > 0;
  mp.approx_offset_setting = -1;
  mp.offset_mode = "offset_int";
  mp.pval_threshold = 0.001;
  mp.reuse_start = true;
  mp.setup_x(fixture().mask, design(), 2, 2);
  return mp;
}

VectorXd dosage(const Eigen::VectorXi& g) { return g.cast<double>(); }

double chisq2(double T) {
  return boost::math::cdf(boost::math::complement(boost::math::chi_squared_distribution<double>(2), T));
}

double pvalue_of(MultiPhen& mp, const VectorXd& g) {
  try {
    mp.run(g, design());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  return mp.pval_test;
}

std::string error_text(MultiPhen& mp, const VectorXd& g) {
  try {
    mp.run(g, design());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Each test form against R (glm, anova Rao, clm, brglm2 and the penalised
// likelihoods), for the logistic and the proportional-odds responses.
TEST(MultiPhenRun, TestFormsMatchR) {
  const auto& f = fixture();
  struct Case {
    std::string test;
    double firth_mult;
    const Eigen::VectorXi* g;
    double expected;
    double rel;
  };
  const double firth_lrt = chisq2(2 * (gold1("firth_g2_full_pll") - gold1("firth_g2_held_pll")));
  const Case cases[] = {
      {"nocov_score", 0, &f.g2, gold1("bin_nocov_score_p"), 1e-6},
      {"cov_score", 0, &f.g2, gold1("bin_rao_p"), 1e-6},
      {"cov_score", 1, &f.g2, gold1("bin_rao_p"), 1e-6},  // the score test is never penalised
      {"cov_lrt", 0, &f.g2, gold1("bin_lrt_p"), 1e-6},
      {"cov_lrt", 1, &f.g2, firth_lrt, 1e-5},
      {"nocov_score", 0, &f.g3, gold1("pom_nocov_score_p"), 1e-6},
      {"cov_score", 0, &f.g3, gold1("pom_score_p"), 1e-6},
      {"cov_lrt", 0, &f.g3, gold1("pom_lrt_p"), 1e-6},
      // the threshold 0.001 is above neither score p-value: the score result stays
      {"nocov_score_addcov", 0, &f.g2, gold1("bin_nocov_score_p"), 1e-6},
  };
  for (const Case& c : cases) {
    MultiPhen mp = configured(c.test, c.firth_mult);
    const double p = pvalue_of(mp, dosage(*c.g));
    EXPECT_NEAR(p, c.expected, c.rel * c.expected) << c.test << " firth " << c.firth_mult;
    EXPECT_TRUE(mp.converged) << c.test;
  }
}

// One object tests variant after variant: every run starts from the
// configured settings (a single-iteration test type and a refit without
// start values change them for one variant only) and gives what a fresh
// object gives.
TEST(MultiPhenRun, OneObjectServesEveryVariant) {
  const auto& f = fixture();
  for (const std::string test : {"cov_score_it1", "cov_lrt", "nocov_score_offset", "offset"}) {
    MultiPhen reused = configured(test, 1);
    reused.reset_start = test == "cov_lrt";
    reused.trace = true;
    VectorXd mono = VectorXd::Ones(f.n);
    for (const VectorXd& g : {dosage(f.g3), dosage(f.g2), mono, dosage(f.g3)}) {
      MultiPhen fresh = configured(test, 1);
      fresh.reset_start = reused.reset_start;
      fresh.trace = true;
      reused.run(g, design());
      fresh.run(g, design());
      EXPECT_EQ(reused.response, fresh.response) << test;
      EXPECT_EQ(reused.pval_test, fresh.pval_test) << test;
      EXPECT_EQ(reused.iterations_total, fresh.iterations_total) << test;
      EXPECT_EQ(reused.updates_total, fresh.updates_total) << test;
      EXPECT_EQ(reused.bhat, fresh.bhat) << test;
      EXPECT_EQ(reused.maxit, 150) << test;
      EXPECT_EQ(reused.optim, "WeightHalvingPseudo") << test;
      EXPECT_TRUE(reused.reuse_start) << test;
      EXPECT_TRUE(reused.firth_binom && reused.firth_multinom) << test;
    }
  }
}

// Two stages: the second runs when the score p-value is strictly below the
// threshold, and then replaces it (its trait effects are reported).
TEST(MultiPhenRun, SecondStageBelowThresholdOnly) {
  const auto& f = fixture();
  MultiPhen score = configured("nocov_score", 1);
  const double p = pvalue_of(score, dosage(f.g2));
  for (const double thr : {p, std::nextafter(p, 1.0)}) {
    MultiPhen two = configured("nocov_score_offset", 1);
    two.pval_threshold = thr;
    const double q = pvalue_of(two, dosage(f.g2));
    if (thr == p) {
      EXPECT_EQ(q, p);
      EXPECT_TRUE(two.bhat.empty());
    } else {
      EXPECT_NE(q, p);
      EXPECT_EQ(two.bhat.size(), 2u);
    }
  }
}

// Offset modes and their conditions; an unknown test type.
TEST(MultiPhenRun, ModeErrors) {
  const auto& f = fixture();
  struct Case {
    std::string test, mode;
    double firth_mult;
    const Eigen::VectorXi* g;
    std::string error;
  };
  const Case cases[] = {
      {"offset", "offset_int", 0, &f.g2, "offset_int for firth_binom only"},
      {"offset", "offsetcov", 0, &f.g2, "offsetcov for firth_binom only"},
      {"offset", "offset_int", 0, &f.g3, "offset_int for firth_multinom only"},
      {"offset", "offsetcov", 1, &f.g3, "unknown offset mode"},
      {"offset", "other", 1, &f.g2, "unknown offset mode"},
      {"nocov_lrt2", "offset_int", 1, &f.g2, "run: unknown test"},
  };
  for (const Case& c : cases) {
    MultiPhen mp = configured(c.test, c.firth_mult);
    mp.offset_mode = c.mode;
    EXPECT_EQ(error_text(mp, dosage(*c.g)), c.error) << c.test << " " << c.mode;
  }
  // every mode the logistic response knows gives a p-value
  for (const std::string mode : {"offset", "offsetcov", "offsetcov_int", "offset_int"}) {
    MultiPhen mp = configured("offset", 1);
    mp.offset_mode = mode;
    const double p = pvalue_of(mp, dosage(f.g2));
    EXPECT_GT(p, 0) << mode;
    EXPECT_LT(p, 0.05) << mode;
  }
  // "nocov_lrt" without the offset approximation is the plain likelihood-ratio test
  MultiPhen lrt = configured("nocov_lrt", 0);
  EXPECT_GT(pvalue_of(lrt, dosage(f.g3)), 0);
  EXPECT_TRUE(lrt.converged);
}

// The columns that join the constant in the design span the covariates
// with it, also when the constant is not the last direction of the basis.
TEST(MultiPhenDesign, CovariateColumnsSpanTheCovariates) {
  const int n = 40;
  ArrayXb mask = ArrayXb::Constant(n, true);
  mask[3] = false;
  Eigen::MatrixXd C(n, 3);
  for (int i = 0; i < n; ++i) {
    C(i, 0) = mask[i] ? 1 : 0;
    C(i, 1) = mask[i] ? (i % 2 ? 10.0 : -10.0) : 0;
    C(i, 2) = mask[i] ? 0.1 * std::sin(i) : 0;
  }
  // Both covariates centred exactly over the mask: their directions have no
  // constant component, and the large variance of the first puts it last in
  // the eigenvalue order of the basis.
  for (int j = 1; j < 3; ++j) {
    const double m = C.col(j).sum() / mask.count();
    for (int i = 0; i < n; ++i)
      if (mask[i]) C(i, j) -= m;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(C.transpose() * C);
  Eigen::MatrixXd Q = C * es.eigenvectors();
  for (int j = 0; j < 3; ++j) Q.col(j) /= std::sqrt(es.eigenvalues()(j));
  const auto cols = multiphen_covariate_columns(Q, mask);
  ASSERT_EQ(cols.size(), 2u);
  Eigen::MatrixXd D(n, 3);
  D.col(0) = C.col(0);
  D.col(1) = Q.col(cols[0]);
  D.col(2) = Q.col(cols[1]);
  // [1 | chosen columns] spans C: C is reproduced by least squares on D
  const Eigen::MatrixXd fitC = D * D.colPivHouseholderQr().solve(C);
  EXPECT_LT((fitC - C).cwiseAbs().maxCoeff(), 1e-9);
  // leaving out the last column instead would lose the first covariate
  Eigen::MatrixXd L(n, 3);
  L << C.col(0), Q.col(0), Q.col(1);
  EXPECT_GT((L * L.colPivHouseholderQr().solve(C) - C).cwiseAbs().maxCoeff(), 1e-3);
}

// The regular line and the QLB body: missing results, a p-value of 0.001,
// an underflowed one, and the counters.
TEST(MultiPhenLines, RegularAndQlb) {
  std::vector<snp> snps(1);
  snps[0].chrom = 3;
  snps[0].physpos = 1234;
  snps[0].id = "rs1";
  snps[0].allele1 = "A";
  snps[0].allele2 = "G";
  variant_block vb;
  vb.mac = 17;
  vb.af = 0.25;
  vb.ns = 1234567;
  vb.af_trait = Eigen::ArrayXd::Constant(1, 0.25);
  vb.genocounts = Eigen::MatrixXi::Zero(6, 1);
  vb.genocounts(0, 0) = 10;
  vb.genocounts(1, 0) = 5;
  vb.genocounts(2, 0) = 1;
  EXPECT_EQ(print_header_output_all_multiphen(nullptr),
            "CHROM GENPOS ID ALLELE0 ALLELE1 MAC A1FREQ N LOG10P MULTINOM IT UP FIRTH\n");

  MultiPhen mp;
  mp.Ny = 2;
  // no test: "unknown" response shows MULTINOM 1 and BIN 0
  EXPECT_EQ(mp.print_sumstats(0, vb, snps), "3 1234 rs1 A G 17 0.25 1.23457e+06 NA 1 0 0 0\n");
  EXPECT_EQ(mp.print_sum_stats_qlb(vb), "NA\tNA\tNA\tNA\t0.25\t16\t10\t5\t1\tNA\tNA\tNA\tNA\tDF=0;NO_BETA;IT=0;UP=0;BIN=0\n");
  mp.response = "binom";
  mp.firth_binom = true;
  mp.pval_test = 0.001;
  mp.iterations_total = 7;
  mp.updates_total = 9;
  mp.bhat = {0.5, -1.25};
  EXPECT_EQ(mp.print_sumstats(0, vb, snps), "3 1234 rs1 A G 17 0.25 1.23457e+06 3 0 7 9 1\n");
  EXPECT_EQ(mp.print_sum_stats_qlb(vb),
            "NA\tNA\tNA\t0.001\t0.25\t16\t10\t5\t1\tNA\tNA\tNA\tNA\tDF=2;NO_BETA;IT=7;UP=9;BIN=1;BHAT=0.5,-1.25\n");
  mp.response = "multinom";
  mp.pval_test = 0.0;  // underflowed tail: floored, never "inf"
  EXPECT_EQ(mp.print_sumstats(0, vb, snps), "3 1234 rs1 A G 17 0.25 1.23457e+06 306.653 1 7 9 0\n");
  mp.pval_test = std::nan("");
  EXPECT_EQ(mp.print_sumstats(0, vb, snps), "3 1234 rs1 A G 17 0.25 1.23457e+06 NA 1 7 9 0\n");
}

}  // namespace
