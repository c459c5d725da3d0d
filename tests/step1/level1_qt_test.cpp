// Level 1 of quantitative traits against the closed-form reference of
// tests/data/step1_l1 (direct solves per fold / per left-out sample, numpy):
// cross-validation sums, the chosen penalty and the LOCO predictions; masked
// samples taking no part (whatever their level-0 rows hold); K-fold with one
// analysed sample per fold against leave-one-out at both levels; and the
// in-memory and on-disk level-0 storage giving the same files.
#include <gtest/gtest.h>

#include <cblas.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "step1/level0.h"
#include "step1/level1.h"
#include "step1_test_util.h"
#include "support/run_binary.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

std::string ref_dir() { return std::string(QUORVEL_TEST_DATA) + "/step1_l1"; }

// Reads a .loco file into N x C values in genotype-sample order (NaN for "NA"
// and for samples that are not in the file).
MatrixXd read_loco(const Data& d, const std::string& name) {
  std::ifstream in(name);
  std::string line, tok;
  std::getline(in, line);
  std::istringstream hs(line);
  hs >> tok;
  EXPECT_EQ(tok, "FID_IID");
  std::vector<uint32_t> order;
  while (hs >> tok) order.push_back(d.params.sample_index.at(tok));
  MatrixXd out = MatrixXd::Constant(d.params.n_geno_samples, d.params.n_chrom, NAN);
  int c = 0;
  while (std::getline(in, line)) {
    std::istringstream rs(line);
    rs >> tok;
    EXPECT_EQ(tok, std::to_string(c + 1));
    for (uint32_t s : order) {
      rs >> tok;
      out(s, c) = tok == "NA" ? NAN : std::stod(tok);
    }
    c++;
  }
  EXPECT_EQ(c, d.params.n_chrom);
  return out;
}

// Largest difference of two LOCO matrices relative to 1 + |ref| (NaN must match).
double loco_diff(const MatrixXd& a, const MatrixXd& ref) {
  double worst = 0;
  for (Eigen::Index i = 0; i < a.rows(); i++)
    for (Eigen::Index j = 0; j < a.cols(); j++) {
      if (std::isnan(ref(i, j)) || std::isnan(a(i, j))) {
        if (std::isnan(ref(i, j)) != std::isnan(a(i, j))) return 1e300;
        continue;
      }
      worst = std::max(worst, std::abs(a(i, j) - ref(i, j)) / (1 + std::abs(ref(i, j))));
    }
  return worst;
}

// Fixture run up to level 1 with the reference level-0 matrices put in place
// of level 0 (so level 1 is checked on its own).
void setup_with_reference_l0(Data& d, const std::string& out, bool loocv) {
  openblas_set_num_threads(1);  // tiny products: no thread start-up per call
  s1test::load_fixture(d, out);
  d.pheno_data.n_analyzed = d.pheno_data.masks.cast<double>().colwise().sum().transpose().array();
  d.params.use_loocv = loocv;
  d.set_blocks();
  d.setmem();
  const MatrixXd ref[2] = {s1test::read_matrix(s1test::fixture_dir() + "/l0_Y1.txt"),
                           s1test::read_matrix(s1test::fixture_dir() + "/l0_Y2.txt")};
  for (int i = 0; i < 2; i++) {
    if (loocv) {
      d.l1_ests.l0_preds[i] = ref[i];
      continue;
    }
    Eigen::Index st = 0;
    for (size_t k = 0; k < d.params.fold_sizes.size(); k++) {
      const Eigen::Index n_k = d.params.fold_sizes[k];
      d.l1_ests.l0_preds_folds[i][k] = ref[i].middleRows(st, n_k);
      d.l1_ests.y_folds[i][k] = d.pheno_data.phenotypes.col(i).segment(st, n_k);
      st += n_k;
    }
  }
  d.prep_l1_models();
}

// Fills the masked rows of the level-0 matrices with large values: level 1
// must ignore them.
void spoil_masked_rows(Data& d) {
  for (int i = 0; i < 2; i++) {
    const auto m = d.pheno_data.masks.col(i);
    if (d.params.use_loocv) {
      for (Eigen::Index r = 0; r < m.size(); r++)
        if (!m(r)) d.l1_ests.l0_preds[i].row(r).setConstant(7.5 + r);
      continue;
    }
    Eigen::Index st = 0;
    for (size_t k = 0; k < d.params.fold_sizes.size(); k++) {
      for (Eigen::Index r = 0; r < d.params.fold_sizes[k]; r++)
        if (!m(st + r)) d.l1_ests.l0_preds_folds[i][k].row(r).setConstant(-3.25 - r);
      st += d.params.fold_sizes[k];
    }
  }
}

void check_sums_and_files(Data& d, const char* scheme) {
  std::ifstream bf(ref_dir() + "/best.txt");
  std::map<std::string, int> best;
  int t, b;
  std::string s;
  while (bf >> t >> s >> b) best[std::to_string(t) + s] = b;
  for (int i = 0; i < 2; i++) {
    const MatrixXd ref = s1test::read_matrix(ref_dir() + "/" + scheme + "_sums_Y" + std::to_string(i + 1) + ".txt");
    for (int k = 0; k < 5; k++)
      for (int j = 0; j < 5; j++)
        EXPECT_NEAR(d.l1_ests.cv_sums[k](i, j), ref(k, j), 1e-9 * (1 + std::abs(ref(k, j))))
            << scheme << " trait " << i << " sum " << k << " penalty " << j;
    const Eigen::ArrayXd mse = (d.l1_ests.cv_sums[2].row(i) + d.l1_ests.cv_sums[3].row(i) -
                                2 * d.l1_ests.cv_sums[4].row(i)).array().transpose() /
                               d.pheno_data.n_analyzed(i);
    EXPECT_EQ(best_l1_index(mse), best[std::to_string(i + 1) + scheme]);
  }
  d.output();
  for (int i = 0; i < 2; i++) {
    const MatrixXd ref = s1test::read_matrix(ref_dir() + "/" + scheme + "_loco_Y" + std::to_string(i + 1) + ".txt");
    // read_matrix does not parse "nan": put the reference NaNs back from the masks.
    MatrixXd r = ref;
    for (Eigen::Index k = 0; k < r.rows(); k++)
      if (!d.pheno_data.masks(k, i)) r.row(k).setConstant(NAN);
    const MatrixXd got = read_loco(d, d.files.out_file + "_" + std::to_string(i + 1) + ".loco");
    EXPECT_LT(loco_diff(got, r), 1e-5) << scheme << " trait " << i;
  }
}

}  // namespace

TEST(Level1Qt, KfoldMatchesClosedForm) {
  const std::string dir = qtest::scratch_dir("l1_kfold_ref");
  Data d;
  setup_with_reference_l0(d, dir + "/o", false);
  spoil_masked_rows(d);
  ridge_level_1(&d.files, &d.params, &d.pheno_data, &d.l1_ests, d.sout);
  // Penalties K (1 - h) / h with K = 20 predictors.
  EXPECT_NEAR(d.params.tau_l1[1](0), 20 * 0.99 / 0.01, 1e-9);
  check_sums_and_files(d, "kfold");
  const std::string list = qtest::read_file(dir + "/o_pred.list");
  EXPECT_NE(list.find("Y1 " + get_fullpath(dir + "/o_1.loco") + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("Y2 "), std::string::npos);
}

TEST(Level1Qt, LoocvMatchesClosedForm) {
  const std::string dir = qtest::scratch_dir("l1_loocv_ref");
  Data d;
  setup_with_reference_l0(d, dir + "/o", true);
  spoil_masked_rows(d);
  ridge_level_1_loocv(&d.files, &d.params, &d.pheno_data, &d.l1_ests, d.sout);
  EXPECT_EQ(d.l1_ests.cv_sums[1].cwiseAbs().maxCoeff(), 0);
  check_sums_and_files(d, "loocv");
}

// The whole of step 1 after phenotype preparation, in one process.
static void run_step1_in_process(Data& d) {
  openblas_set_num_threads(1);
  d.set_blocks();
  d.setmem();
  d.level_0_calculations();
  d.prep_l1_models();
  if (d.params.use_loocv)
    ridge_level_1_loocv(&d.files, &d.params, &d.pheno_data, &d.l1_ests, d.sout);
  else
    ridge_level_1(&d.files, &d.params, &d.pheno_data, &d.l1_ests, d.sout);
  d.output();
}

// With one analysed sample per fold, K-fold cross-validation is exact
// leave-one-out at both levels: the LOCO predictions agree. The third case
// screens the blocks (--select-l0 values 1, 30, 30, 30: the last three
// blocks keep one unpenalised predictor each), so the per-penalty solves are
// compared too.
TEST(Level1Qt, KfoldWithSingleSampleFoldsEqualsLoocv) {
  for (int variant = 0; variant < 3; variant++) {
    const bool all_analysed = variant == 0, screened = variant == 2;
    const std::string dir = qtest::scratch_dir("l1_kfold_loo_" + std::to_string(variant));
    MatrixXd loco[2][2];
    for (int scheme = 0; scheme < 2; scheme++) {
      Data d;
      s1test::load_fixture(d, dir + (scheme ? "/loo" : "/kf"));
      d.pheno_data.n_analyzed = d.pheno_data.masks.cast<double>().colwise().sum().transpose().array();
      if (all_analysed) {
        d.pheno_data.masks.setConstant(true);
        d.in_filters.analysis_mask.setConstant(true);
        d.params.n_analyzed = d.params.n_geno_samples;
        d.pheno_data.n_analyzed = Eigen::ArrayXd::Constant(2, d.params.n_geno_samples);
      }
      d.params.use_loocv = scheme == 1;
      d.params.cv_folds = static_cast<int32_t>(d.params.n_analyzed);
      openblas_set_num_threads(1);
      d.set_blocks();
      d.setmem();
      d.level_0_calculations();
      d.prep_l1_models();
      if (screened) {
        d.params.select_l0 = true;
        d.l1_ests.select_l0_values = MatrixXd::Constant(4, 2, 30.0);
        d.l1_ests.select_l0_values.row(0).setConstant(1);
        d.l1_ests.select_l0_ids = Eigen::Array4i(1, 1, 2, 2);
      }
      if (d.params.use_loocv)
        ridge_level_1_loocv(&d.files, &d.params, &d.pheno_data, &d.l1_ests, d.sout);
      else
        ridge_level_1(&d.files, &d.params, &d.pheno_data, &d.l1_ests, d.sout);
      if (screened) {
        EXPECT_EQ(d.l1_ests.l0_usable.col(1).count(), 8);
        EXPECT_EQ(d.l1_ests.l1_penalty_factors(4), 1.0);
        EXPECT_EQ(d.l1_ests.l1_penalty_factors(5), 0.0);
        EXPECT_EQ(d.l1_ests.chr_removed_counts(0), 4);
        EXPECT_EQ(d.l1_ests.chr_removed_counts(1), 8);
      }
      d.output();
      for (int i = 0; i < 2; i++) loco[scheme][i] = read_loco(d, d.files.out_file + "_" + std::to_string(i + 1) + ".loco");
      // The in-memory predictions of the last trait, before rounding to text.
      if (scheme == 0)
        loco[0][1] = d.predictions[0];
      else
        EXPECT_LT((d.predictions[0] - loco[0][1]).cwiseAbs().maxCoeff(), 1e-8) << variant;
    }
    EXPECT_LT(loco_diff(loco[1][0], loco[0][0]), 2e-6) << variant;
  }
}

// Level-0 predictions in memory or in files (--lowmem) give the same bytes.
TEST(Level1Qt, LowmemGivesIdenticalFiles) {
  for (bool loocv : {false, true}) {
    const std::string dir = qtest::scratch_dir(loocv ? "l1_lowmem_loo" : "l1_lowmem_kf");
    std::string text[2][2];
    for (int disk = 0; disk < 2; disk++) {
      Data d;
      s1test::load_fixture(d, dir + (disk ? "/disk" : "/mem"));
      d.pheno_data.n_analyzed = d.pheno_data.masks.cast<double>().colwise().sum().transpose().array();
      d.params.use_loocv = loocv;
      d.params.write_prs = true;
      if (disk) {
        d.params.write_l0_pred = true;
        d.files.loco_tmp_prefix = dir + "/disk";
      }
      run_step1_in_process(d);
      for (int i = 0; i < 2; i++) text[disk][i] = qtest::read_file(d.files.out_file + "_" + std::to_string(i + 1) + ".loco");
      // Level-0 files are removed after use unless --keep-l0.
      if (disk) {
        EXPECT_FALSE(std::ifstream(dir + "/disk_l0_Y1").good());
      }
    }
    EXPECT_EQ(text[0][0], text[1][0]) << loocv;
    EXPECT_EQ(text[0][1], text[1][1]) << loocv;
    EXPECT_FALSE(text[0][0].empty());
  }
}
