// Screening of the level-0 predictors by their blocks' association values
// (--select-l0): the removal rule of --rm-l0-pct (ties, proportions that
// remove nothing or everything), the upper-bound rule (envelope reached by
// the strongest block; cap at the m largest values; values from R's qbeta),
// the column reduction and the level-1 penalties from the predictors left.
#include <gtest/gtest.h>

#include <cmath>

#include "step1/level1.h"
#include "step1_test_util.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using s1test::thrown;

namespace {

// n blocks of L0 = 2 predictors on chromosome 1 (first half) and 2; column
// q of the leave-one-out matrix holds the value q.
struct Screen {
  param params;
  ridgel1 l1;
  phenodt pheno;
  mstream sout;
  explicit Screen(const std::vector<double>& values) {
    const int n = static_cast<int>(values.size());
    params.total_n_block = n;
    params.n_ridge_l0 = 2;
    params.n_ridge_l1 = 2;
    params.n_pheno = 1;
    params.select_l0 = true;
    params.use_loocv = true;
    params.tau_l1.assign(1, ArrayXd::Constant(2, 0.5));
    l1.l0_preds.assign(1, MatrixXd(3, 2 * n));
    for (int q = 0; q < 2 * n; q++) l1.l0_preds[0].col(q).setConstant(q);
    l1.l0_usable = MatrixXb::Constant(2 * n, 1, true);
    l1.select_l0_values = Eigen::Map<const Eigen::VectorXd>(values.data(), n);
    l1.select_l0_ids.resize(n);
    for (int b = 0; b < n; b++) l1.select_l0_ids(b) = b < n / 2 ? 1 : 2;
  }
  void run(bool silent = false) { check_l0(0, 0, &params, &l1, &pheno, sout, silent); }
  std::vector<int> kept_columns() const {
    std::vector<int> out;
    for (Eigen::Index c = 0; c < l1.l0_preds[0].cols(); c++) out.push_back(static_cast<int>(l1.l0_preds[0](0, c)));
    return out;
  }
};

}  // namespace

TEST(Level1Screen, RemovalRule) {
  const std::vector<double> v = {5, 1, 3, 1, 9, 2, 7, 8, 4, -999};
  {
    // 30% of 10 blocks: threshold at the 3rd smallest value (1); both ties
    // go, and the missing value (-999) first.
    Screen s(v);
    s.params.rm_l0_pct = 30;
    s.run();
    EXPECT_EQ(s.kept_columns(), (std::vector<int>{0, 1, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(s.l1.chr_removed_counts(0), 4);  // blocks 1 and 3
    EXPECT_EQ(s.l1.chr_removed_counts(1), 2);  // block 9 (missing value)
    EXPECT_NEAR(s.params.tau_l1[0](0), 14 * 0.5 / 0.5, 1e-12);
    EXPECT_EQ(s.l1.l1_penalty_factors.size(), 14);
  }
  {
    // A proportion that reaches no block removes nothing.
    for (double pct : {5.0, -20.0}) {
      Screen s(v);
      s.params.rm_l0_pct = pct;
      s.run();
      EXPECT_EQ(s.kept_columns().size(), 20u) << pct;
      EXPECT_EQ(s.l1.chr_removed_counts.sum(), 0) << pct;
    }
  }
  {
    Screen s(v);
    s.params.rm_l0_pct = 100;
    EXPECT_EQ(thrown([&] { s.run(); }), "invalid proportion specified for --rm-l0-pct");
  }
}

TEST(Level1Screen, UpperBoundRule) {
  // 19 values spread as -log10 of uniform quantiles and one at 12: the
  // envelope -log10 qbeta(0.025/20, t+1, 19-t) is 4.18, 2.56, ... (R), so
  // only the top value lies above it; U = 12.
  std::vector<double> v;
  for (int b = 0; b < 19; b++) v.push_back(-std::log10((b + 0.5) / 20));
  v.insert(v.begin() + 7, 12.0);
  Screen s(v);
  s.run();
  std::vector<int> expect;
  for (int q = 0; q < 40; q++)
    if (q != 14) expect.push_back(q);  // block 7 keeps only its last predictor (15)
  EXPECT_EQ(s.kept_columns(), expect);
  for (Eigen::Index c = 0; c < s.l1.l1_penalty_factors.size(); c++)
    EXPECT_EQ(s.l1.l1_penalty_factors(c), c == 14 ? 0.0 : 1.0) << c;
  EXPECT_EQ(s.l1.chr_removed_counts(0), 1);

  // Three strong blocks: U would keep all three, but at most
  // m = ceil(0.05 n) = 1 block is selected (the largest).
  v[7] = 10;
  v[2] = 12;
  v[15] = 11;
  Screen s2(v);
  s2.run();
  EXPECT_EQ(s2.kept_columns().size(), 39u);
  EXPECT_EQ(s2.l1.l1_penalty_factors(4), 0.0);

  // The prediction call (silent) selects the same columns and leaves the
  // penalties alone; already reduced matrices stay as they are.
  const ArrayXd pen = s2.params.tau_l1[0];
  s2.run(true);
  EXPECT_EQ(s2.kept_columns().size(), 39u);
  EXPECT_EQ((s2.params.tau_l1[0] - pen).abs().maxCoeff(), 0);
}

TEST(Level1Screen, SelectWithoutValuesIsRefused) {
  Screen s({1, 2, 3});
  s.l1.select_l0_values.resize(0, 0);
  EXPECT_NE(thrown([&] { s.run(); }).find("--select-l0"), std::string::npos);
  Screen s2({1, 2, 3});
  s2.l1.select_l0_ids(1) = 0;  // not a chromosome code
  EXPECT_NE(thrown([&] { s2.run(); }).find("invalid chromosome code"), std::string::npos);
}

TEST(Level1Screen, PenaltyGridPerTraitType) {
  Screen s({1, 2});
  s.params.select_l0 = false;
  s.params.tau_l1[0] << 0.25, 0.75;
  s.params.trait_mode = 1;
  s.run();
  // K = 4 predictors: 4 (1 - h) / h x 3 / pi^2.
  EXPECT_NEAR(s.params.tau_l1[0](0), 12 * 3 / (M_PI * M_PI), 1e-12);
  EXPECT_NEAR(s.params.tau_l1[0](1), 4.0 / 3 * 3 / (M_PI * M_PI), 1e-12);
  Screen c({1, 2});
  c.params.select_l0 = false;
  c.params.trait_mode = 3;
  c.params.n_ridge_l1 = 1;
  c.pheno.cox_lambda_max = ArrayXd::Constant(1, 7.5);
  c.run();
  // A path of one value is the largest penalty.
  ASSERT_EQ(c.params.tau_l1[0].size(), 1);
  EXPECT_EQ(c.params.tau_l1[0](0), 7.5);
}
