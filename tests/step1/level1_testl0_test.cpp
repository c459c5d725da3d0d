// Level-0 association testing (--test-l0) through the whole of step 1 on the
// level-0 fixture: the per-chromosome top-variant predictions add up to the
// genome-wide one, which was taken out of the working traits; the LOCO rows
// keep their sum; "--select-l0" with "--test-l0" is refused; --print under
// leave-one-out writes one coefficient line per variant.
#include <gtest/gtest.h>

#include <cblas.h>

#include <fstream>
#include <sstream>

#include "step1/level1.h"
#include "step1_test_util.h"
#include "support/run_binary.h"

using Eigen::MatrixXd;
using s1test::thrown;

namespace {

void prepare(Data& d, const std::string& out) {
  openblas_set_num_threads(1);
  s1test::load_fixture(d, out);
  d.pheno_data.n_analyzed = d.pheno_data.masks.cast<double>().colwise().sum().transpose().array();
  d.params.use_loocv = true;
}

void run_all(Data& d) {
  d.set_blocks();
  d.setmem();
  d.level_0_calculations();
  d.prep_l1_models();
  ridge_level_1_loocv(&d.files, &d.params, &d.pheno_data, &d.l1_ests, d.sout);
  d.output();
}

}  // namespace

TEST(Level1TestL0, TopVariantPredictionsAddUp) {
  const std::string dir = qtest::scratch_dir("l1_test_l0");
  Data d;
  prepare(d, dir + "/o");
  d.params.test_l0 = true;
  d.params.l0_pval_thr = 0.01;
  run_all(d);
  const auto& top = d.l1_ests.top_snp_preds;
  ASSERT_EQ(top.size(), 24u);
  // The fixture's traits follow the first 5 variants: something is selected.
  EXPECT_GT(top[0].cwiseAbs().maxCoeff(), 0);
  EXPECT_LT((top[0] - top[1] - top[2]).cwiseAbs().maxCoeff(), 1e-12);
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(d.l1_ests.cv_sums[2].row(i).allFinite());
    EXPECT_TRUE(d.l1_ests.cv_sums_test[2].row(i).allFinite());
    // Every LOCO row of chromosome c is W minus c's share: the rows add up
    // to (C - 1) W for every sample.
    std::ifstream in(dir + "/o_" + std::to_string(i + 1) + ".loco");
    std::string line;
    std::getline(in, line);
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
      std::istringstream is(line);
      std::vector<std::string> f;
      std::string t;
      while (is >> t) f.push_back(t);
      rows.push_back(f);
    }
    ASSERT_EQ(rows.size(), 23u);
    for (size_t s = 1; s < rows[0].size(); s++) {
      if (rows[0][s] == "NA") continue;
      double sum = 0;
      for (const auto& r : rows) sum += std::stod(r[s]);
      EXPECT_NEAR(sum, 22 * std::stod(rows[2][s]), 1e-4);
    }
  }
}

TEST(Level1TestL0, SelectL0IsRefused) {
  const std::string dir = qtest::scratch_dir("l1_test_l0_select");
  Data d;
  prepare(d, dir + "/o");
  d.params.test_l0 = true;
  d.params.select_l0 = true;
  d.set_blocks();
  d.setmem();
  EXPECT_NE(thrown([&] { d.level_0_calculations(); }).find("--select-l0 cannot be used with --test-l0"),
            std::string::npos);
}

TEST(Level1TestL0, PrintStep1Betas) {
  const std::string dir = qtest::scratch_dir("l1_print_betas");
  Data d;
  prepare(d, dir + "/o");
  d.params.print_block_betas = true;
  d.params.n_pheno = 1;
  d.params.pheno_pass = ArrayXb::Constant(1, true);
  d.pheno_data.phenotypes = d.pheno_data.phenotypes.leftCols(1).eval();
  d.pheno_data.masks = d.pheno_data.masks.leftCols(1).eval();
  d.pheno_data.n_analyzed = d.pheno_data.n_analyzed.head(1).eval();
  // Block 1 (rs1..rs10) is screened out: its variants' step-1 coefficients
  // are 0, the others are matched to their own blocks' coefficients.
  d.params.select_l0 = true;
  d.params.rm_l0_pct = 25;
  d.set_blocks();
  d.setmem();
  d.level_0_calculations();
  d.prep_l1_models();
  d.l1_ests.select_l0_values = Eigen::Vector4d(1, 5, 6, 7);
  d.l1_ests.select_l0_ids = Eigen::Array4i(1, 1, 2, 2);
  ridge_level_1_loocv(&d.files, &d.params, &d.pheno_data, &d.l1_ests, d.sout);
  d.output();
  std::ifstream in(dir + "/o_step1_betas.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "SNP\tCHROM\tGENPOS\tALLELE0\tALLELE1\tBETA_level_0\tBETA");
  int n = 0;
  while (std::getline(in, line)) {
    if (n == 0) EXPECT_EQ(line.substr(0, 13), "rs1\t1\t1000\tG\t");
    const std::string beta = line.substr(line.rfind('\t') + 1);
    const std::string beta0 = line.substr(0, line.rfind('\t')).substr(line.substr(0, line.rfind('\t')).rfind('\t') + 1);
    EXPECT_NE(std::stod(beta0), 0) << line;
    if (n < 10)
      EXPECT_EQ(beta, "0") << line;
    else
      EXPECT_NE(std::stod(beta), 0) << line;
    n++;
  }
  EXPECT_EQ(n, 30);
}
