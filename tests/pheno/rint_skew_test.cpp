// Rank-inverse-normal scores and skewness against R (tests/data/pheno/make_golden.R).
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "pheno_fixture.h"

using phenotest::Csv;

namespace {

struct Case {
  Eigen::VectorXd x, expected;
  ArrayXb mask;
};

// Groups the CSV rows by the case number in column 0, keeping file order within a case, so a
// case's rows need not be adjacent. Columns 2, 3 and 4 give the value, the mask and the expected
// score.
std::map<int, Case> load_rint() {
  Csv csv(phenotest::data_dir() + "rint_golden.csv");
  std::map<int, std::vector<std::vector<std::string>>> by_case;
  for (const auto& r : csv.rows) by_case[std::stoi(r[0])].push_back(r);
  std::map<int, Case> out;
  for (const auto& kv : by_case) {
    const int n = static_cast<int>(kv.second.size());
    Case c{Eigen::VectorXd(n), Eigen::VectorXd(n), ArrayXb(n)};
    for (int i = 0; i < n; i++) {
      c.x(i) = Csv::num(kv.second[i][2]);
      c.mask(i) = kv.second[i][3] == "1";
      c.expected(i) = Csv::num(kv.second[i][4]);
    }
    out[kv.first] = c;
  }
  return out;
}

}  // namespace

TEST(RintSkew, RintMatchesRWithTiesAndMask) {
  for (auto& kv : load_rint()) {
    Eigen::VectorXd y = kv.second.x;
    rint_pheno(y, kv.second.mask);
    for (Eigen::Index i = 0; i < y.size(); i++)
      EXPECT_NEAR(y(i), kv.second.expected(i), 1e-12) << "case " << kv.first << " row " << i;
  }
}

TEST(RintSkew, RintOnMatrixColumnLeavesOtherColumns) {
  Eigen::MatrixXd Y(3, 2);
  Y << 3, 10, 1, 20, 2, 30;
  // A view of the column is passed, so the scores must land in Y itself. Column 0 holds 3, 1, 2,
  // and rank r of n becomes qnorm((r - 3/8) / (n + 1/4)): 3 gives qnorm(2.625 / 3.25) = 0.8694,
  // and the middle value gives qnorm(0.5) = 0.
  rint_pheno(Y.col(0), ArrayXb::Constant(3, true));
  EXPECT_NEAR(Y(0, 0), 0.869423773288886, 1e-12);
  EXPECT_NEAR(Y(1, 0), -0.869423773288886, 1e-12);
  EXPECT_EQ(Y(2, 0), 0.0);
  EXPECT_EQ(Y(1, 1), 20.0);
}

TEST(RintSkew, SkewnessMatchesPopulationMoment) {
  Csv csv(phenotest::data_dir() + "skew_golden.csv");
  auto cases = load_rint();
  for (const auto& r : csv.rows) {
    const Case& c = cases.at(std::stoi(r[0]));
    const double expected = Csv::num(r[1]);
    const double got = skew_pheno(c.x.array(), c.mask);
    // NaN is unequal even to itself, so EXPECT_NEAR would fail on a correct NaN.
    if (std::isnan(expected))
      EXPECT_TRUE(std::isnan(got)) << "case " << r[0];  // constant column: 0/0
    else
      EXPECT_NEAR(got, expected, 1e-12) << "case " << r[0];
  }
  try {
    skew_pheno(Eigen::ArrayXd::Ones(3), ArrayXb::Constant(3, false));
    FAIL() << "no error";
  } catch (const std::string& msg) {
    EXPECT_EQ(msg, "skew_pheno: all values are missing");
  }
}

// apply_rint skips masked rows, rows holding -999 and traits that do not pass.
TEST(RintSkew, ApplyRintKeepsMissingAndMaskedRows) {
  param p;
  p.n_pheno = 2;
  p.pheno_pass = ArrayXb::Constant(2, true);
  p.pheno_pass(1) = false;
  phenodt pd;
  pd.phenotypes.resize(4, 2);
  // Filled row by row: trait 0 is 3, -999, 1, 2 and trait 1 is 1, 2, 3, 4. Row 1 is missing by
  // value although its mask is true, row 3 by its mask alone, which leaves 3 and 1 to rank.
  pd.phenotypes << 3, 1, -999, 2, 1, 3, 2, 4;
  pd.masks = MatrixXb::Constant(4, 2, true);
  pd.masks(3, 0) = false;
  apply_rint(&pd, &p);
  EXPECT_EQ(pd.phenotypes(1, 0), -999);
  EXPECT_EQ(pd.phenotypes(3, 0), 2);  // masked
  EXPECT_NEAR(pd.phenotypes(0, 0), 0.58945579784977831, 1e-12);  // qnorm(1.625 / 2.25): two values ranked
  EXPECT_NEAR(pd.phenotypes(2, 0), -0.58945579784977831, 1e-12);
  EXPECT_EQ(pd.phenotypes(0, 1), 1);  // not passing

  compute_skew(&pd, &p);
  // The trait that does not pass keeps its slot, so indices still match the phenotype columns.
  ASSERT_EQ(pd.skewness.size(), 2);
  EXPECT_EQ(pd.skewness(1), 0.0);
}
