// The parallel loop of the step-2 driver: an error inside the loop ends the
// block with that error's own message (of the lowest failed variant), the
// other variants are still tested, and no exception escapes the threads.
#include <gtest/gtest.h>

#include <random>

#include "run/data.h"
#include "step2/step2.h"

namespace {

// A two-trait run on a ready-made block matrix (the loop's burden-mask road:
// no decoding), N samples and K covariate columns.
void setup(Data& d, int N, int M) {
  const int P = 2, K = 2;
  d.params.n_pheno = P;
  d.params.pheno_pass = ArrayXb::Constant(P, true);
  d.params.n_analyzed = N;
  d.params.n_geno_samples = N;
  d.params.neff_threads = 4;
  d.params.block_size = M;
  d.params.build_masks = true;
  d.params.split_by_pheno = true;
  d.files.pheno_names = {"a", "b"};
  d.in_filters.analysis_mask = ArrayXb::Constant(N, true);
  d.pheno_data.masks = MatrixXb::Constant(N, P, true);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> nd;
  Eigen::MatrixXd C(N, K);
  for (int i = 0; i < N; i++) C.row(i) << 1, nd(rng);
  d.pheno_data.covariates = Eigen::HouseholderQR<Eigen::MatrixXd>(C).householderQ() * Eigen::MatrixXd::Identity(N, K);
  d.res = Eigen::MatrixXd(N, P);
  for (int i = 0; i < N; i++) d.res.row(i) << nd(rng), nd(rng);
  d.res -= d.pheno_data.covariates * (d.pheno_data.covariates.transpose() * d.res);
  d.scale_res = Eigen::RowVectorXd::Ones(P);
  d.pheno_data.pheno_scale = Eigen::ArrayXd::Ones(P);
  d.Gblock.thread_scratch.resize(4);
  initialize_thread_data(d.Gblock.thread_scratch, d.params);
  d.prep_step2_tests();
  d.prep_step2_chromosome();
  d.Gblock.genotypes.resize(N, M);
  for (int v = 0; v < M; v++)
    for (int i = 0; i < N; i++) d.Gblock.genotypes(i, v) = (i * (v + 3) + v) % 7 < 2 ? 0 : 1 + (i + v) % 2;
  d.snpinfo.resize(M);
  for (int v = 0; v < M; v++) d.snpinfo[v].id = "v" + std::to_string(v);
  d.genetic_model = "ADD";
}

}  // namespace

TEST(Step2Loop, TestsEveryVariantAndKeepsTheFailureMessage) {
  const int N = 120, M = 70;
  Data d;
  setup(d, N, M);
  // Column 5 is held sparse and explained by the covariates: not tested.
  d.Gblock.genotypes.col(5) = d.pheno_data.covariates.col(0) * 0;
  std::vector<variant_block> blocks(M);
  for (variant_block& b : blocks) prep_snp_stats(&b, &d.params);
  std::vector<uint64_t> idx(M);
  for (int v = 0; v < M; v++) idx[v] = v;
  std::vector<std::vector<unsigned char>> raw(M);
  std::vector<uint32_t> outsize;
  d.compute_tests_mt(1, idx, raw, {}, outsize, blocks);
  EXPECT_TRUE(blocks[5].ignored);
  for (int v = 0; v < M; v++) {
    if (v == 5) continue;
    ASSERT_FALSE(blocks[v].ignored) << v;
    EXPECT_NE(blocks[v].sum_stats[0].find(" v" + std::to_string(v) + " "), std::string::npos);
    EXPECT_NE(blocks[v].sum_stats[1].find(" ADD "), std::string::npos);
  }

  // A result line that cannot be built (no trait names) fails inside the
  // loop: the run ends with the library's own message, not a generic text.
  d.params.qlb_out = true;
  d.files.pheno_names.clear();
  for (variant_block& b : blocks) prep_snp_stats(&b, &d.params);
  try {
    d.compute_tests_mt(1, idx, raw, {}, outsize, blocks);
    FAIL() << "no error";
  } catch (const std::string& msg) {
    EXPECT_NE(msg.find("range"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("No diagnostic information available"), std::string::npos);
  }
}
