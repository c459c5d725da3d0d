// Defaults of the settings records.
#include <gtest/gtest.h>

#include "frame/param.h"

// The three records are built here without any option parsing, so the expected values come from
// their own initialisation alone. A changed default fails here even when the option reader would
// overwrite it later.
TEST(ParamDefaults, RecordDefaults) {
  param p;
  EXPECT_EQ(p.cv_folds, 5);
  EXPECT_EQ(p.n_ridge_l0, 5);
  EXPECT_EQ(p.n_ridge_l1, 5);
  EXPECT_DOUBLE_EQ(p.min_mac, 5.0);
  EXPECT_DOUBLE_EQ(p.alpha_pvalue, 0.05);
  EXPECT_EQ(p.niter_max, 50);
  EXPECT_EQ(p.niter_max_ridge, 100);
  EXPECT_EQ(p.maxstep_null, 25);
  EXPECT_EQ(p.niter_max_firth_null, 1000);
  EXPECT_DOUBLE_EQ(p.rare_mac, 1000.0);
  EXPECT_EQ(p.skat_collapse_mac, 10);
  EXPECT_EQ(p.nnls_napprox, 10);
  EXPECT_EQ(p.n_chrom, 23);
  EXPECT_EQ(p.block_size, -1);
  EXPECT_DOUBLE_EQ(p.multiphen_thr, 0.001);
  EXPECT_DOUBLE_EQ(p.multiphen_tol, 0.00025);
  EXPECT_DOUBLE_EQ(p.multiphen_maxstep, 200.0);
  EXPECT_EQ(p.multiphen_maxit, 150);
  EXPECT_EQ(p.multiphen_maxit2, 5);
  EXPECT_TRUE(p.cc_zero_one);
  EXPECT_TRUE(p.rm_missing_qt);
  EXPECT_TRUE(p.rm_l0_pred);
  EXPECT_TRUE(p.split_by_pheno);
  EXPECT_TRUE(p.hlm_vquad);
  EXPECT_TRUE(p.gwas_condtl);
  EXPECT_TRUE(p.mask_rule_max);
  EXPECT_EQ(p.err_help, "For list of arguments, run with option --help\n");
  // This is ten times the smallest normal double. It is compared exactly, with no tolerance for
  // rounding.
  EXPECT_EQ(p.numerical_zero, 10 * 2.2250738585072014e-308);
  // Lookup with at() throws when the key is absent, so a renamed key fails the test and is not
  // quietly inserted with index 0.
  EXPECT_EQ(p.vc_test_index.at("skato-acat"), 3u);
  EXPECT_EQ(p.rng_engine, nullptr);
  in_files f;
  EXPECT_TRUE(f.file_sample_include.empty());
  EXPECT_FALSE(f.condition_snps_info.with_bgi);
  filter fl;
  EXPECT_TRUE(fl.chrKeep_test.empty());
}
