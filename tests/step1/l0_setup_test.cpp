// Level-0 set-up: shrinkage grids, blocks per chromosome with the --nb cap,
// folds counted over interleaved non-analysed samples, the fold checks of
// binary and count traits, and the sizes of parallel jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run/data.h"
#include "step1/level0.h"
#include "frame/ridge_params.h"
#include "step1_test_util.h"

using s1test::thrown;

TEST(Step1Setup, DefaultGrids) {
  mstream sout;
  Eigen::ArrayXd g;
  set_ridge_params(5, g, sout);
  ASSERT_EQ(g.size(), 5);
  const double want5[] = {0.01, 0.25, 0.5, 0.75, 0.99};
  for (int i = 0; i < 5; i++) EXPECT_DOUBLE_EQ(g(i), want5[i]);
  set_ridge_params(2, g, sout);
  ASSERT_EQ(g.size(), 2);
  EXPECT_DOUBLE_EQ(g(0), 0.01);
  EXPECT_DOUBLE_EQ(g(1), 0.99);
  EXPECT_EQ(thrown([&] { set_ridge_params(1, g, sout); }),
            "number of ridge parameters must be at least 2 (=1)");
}

TEST(Step1Setup, BlockCountsAndCap) {
  struct Case {
    std::vector<int> variants;  // per chromosome (codes 1, 2, ...)
    int bsize, nb;
    std::vector<int> blocks;
    int total, with_blocks;
  };
  const std::vector<Case> cases = {
      {{2500, 1000}, 1000, -1, {3, 1}, 4, 2},
      {{1}, 1000, -1, {1}, 1, 1},
      {{0, 7}, 3, -1, {0, 3}, 3, 1},
      // Blocks of 3, 2 and 5 under a cap of 4: 3, 1 and 0.
      {{30, 20, 50}, 10, 4, {3, 1, 0}, 4, 2},
      {{30, 20, 50}, 10, 0, {3, 2, 5}, 10, 3},
      {{0}, 10, -1, {0}, 0, 0},
  };
  for (const Case& c : cases) {
    std::map<int, std::vector<int>> chr_map;
    for (size_t i = 0; i < c.variants.size(); i++) chr_map[static_cast<int>(i) + 1] = {c.variants[i], 0};
    int32_t with = -1;
    EXPECT_EQ(count_blocks(chr_map, c.bsize, c.nb, with), c.total);
    EXPECT_EQ(with, c.with_blocks);
    for (size_t i = 0; i < c.variants.size(); i++) EXPECT_EQ(chr_map[static_cast<int>(i) + 1][1], c.blocks[i]);
  }
}

TEST(Step1Setup, FoldsCountAnalysedSamples) {
  // 10 analysed among 14 positions (positions 0, 4, 5 and 13 not analysed), K = 3:
  // q = 3; folds end at the 3rd and 6th analysed samples.
  ArrayXb mask = ArrayXb::Constant(14, true);
  mask(0) = mask(4) = mask(5) = mask(13) = false;
  // analysed positions: 1 2 3 | 6 7 8 | 9 10 11 12 (+13 not analysed)
  EXPECT_EQ(make_fold_sizes(mask, 3, false), (std::vector<int32_t>{4, 5, 5}));
  // Non-analysed samples right after a fold's last analysed sample open the next fold.
  ArrayXb m2 = ArrayXb::Constant(6, true);
  m2(2) = false;
  EXPECT_EQ(make_fold_sizes(m2, 2, false), (std::vector<int32_t>{2, 4}));
  // Leave-one-out: one position per fold, analysed or not.
  EXPECT_EQ(make_fold_sizes(mask, 3, true), std::vector<int32_t>(14, 1));
  ArrayXb two = ArrayXb::Constant(4, false);
  two(1) = two(3) = true;
  EXPECT_EQ(thrown([&] { make_fold_sizes(two, 5, false); }),
            "not enough samples are present for 5-fold CV.");
}

TEST(Step1Setup, BinaryAndCountFoldChecks) {
  // Two folds of 4; trait "b" has only cases among fold 1's analysed samples.
  const std::vector<int32_t> folds = {4, 4};
  MatrixXb masks = MatrixXb::Constant(8, 2, true);
  Eigen::MatrixXd raw(8, 2);
  raw.col(0) << 0, 1, 0, 1, 1, 0, 1, 0;
  raw.col(1) << 1, 0, 0, 1, 1, 1, 1, 1;
  ArrayXb pass = ArrayXb::Constant(2, true);
  const std::vector<std::string> names = {"a", "b"};
  const std::string tail = "'. Either use smaller #folds (option --cv) or use LOOCV (option --loocv).";
  EXPECT_EQ(thrown([&] { check_folds_binary(folds, masks, raw, pass, names, 1e-6); }),
            "one of the folds has only cases/controls for phenotype 'b" + tail);
  // A trait that is not analysed does not count.
  pass(1) = false;
  EXPECT_EQ(thrown([&] { check_folds_binary(folds, masks, raw, pass, names, 1e-6); }), "");
  // Masking the only case of trait "b" in fold 1 still fails (controls only)...
  pass(1) = true;
  raw.col(1) << 1, 0, 0, 1, 0, 0, 0, 1;
  masks(7, 1) = false;
  EXPECT_EQ(thrown([&] { check_folds_binary(folds, masks, raw, pass, names, 1e-6); }),
            "one of the folds has only cases/controls for phenotype 'b" + tail);
  // ... and a fold without any analysed sample of trait "a" fails too.
  masks.col(1).setConstant(true);
  raw.col(1) << 1, 0, 0, 1, 1, 0, 0, 1;
  masks.col(0).segment(4, 4).setConstant(false);
  EXPECT_EQ(thrown([&] { check_folds_binary(folds, masks, raw, pass, names, 1e-6); }),
            "one of the folds has only cases/controls for phenotype 'a" + tail);

  // Counts: a fold whose analysed counts sum to 0.
  MatrixXb cm = MatrixXb::Constant(8, 2, true);
  Eigen::MatrixXd counts(8, 2);
  counts.col(0) << 0, 2, 0, 0, 1, 0, 0, 3;
  counts.col(1) << 0, 0, 0, 0, 1, 0, 0, 0;
  EXPECT_EQ(thrown([&] { check_folds_count(folds, cm, counts, pass, names); }),
            "one of the folds has only zero counts for phenotype 'b" + tail);
  counts(0, 1) = 4;
  EXPECT_EQ(thrown([&] { check_folds_count(folds, cm, counts, pass, names); }), "");
}

TEST(Step1Setup, JobSizes) {
  EXPECT_EQ(job_block_counts(10, 3), (std::vector<int32_t>{4, 3, 3}));
  EXPECT_EQ(job_block_counts(9, 4), (std::vector<int32_t>{3, 2, 2, 2}));
  EXPECT_EQ(job_block_counts(3, 3), (std::vector<int32_t>{1, 1, 1}));
}

// Run summary and the switch of small binary runs to leave-one-out.
TEST(Step1Setup, SummaryAndLoocvSwitch) {
  Data d;
  d.params.block_size = 1000;
  d.params.n_geno_samples = 6000;
  d.params.neff_threads = 3;
  d.params.n_variants = 3500;
  d.chr_map[1] = {2500, 0};
  d.chr_map[2] = {1000, 0};
  mstream sout;
  set_ridge_params(5, d.params.lambda_l0, sout);
  d.params.tau_l1.assign(1, d.params.lambda_l0);
  d.params.trait_mode = 1;
  d.params.n_analyzed = 4999;
  testing::internal::CaptureStdout();
  d.set_blocks();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("   -WARNING: Sample size is less than 5,000 so using LOOCV instead of 5-fold CV.\n"),
            std::string::npos);
  EXPECT_TRUE(d.params.use_loocv);
  EXPECT_EQ(d.params.cv_folds, 6000);
  EXPECT_NE(out.find(" * # threads        : [3]\n * block size       : [1000]\n"
                     " * # blocks         : [4] for 3500 variants\n * # CV folds       : [4999]\n"
                     " * ridge data_l0    : [ 5 : 0.01 0.25 0.5 0.75 0.99 ]\n"
                     " * ridge data_l1    : [ 5 : 0.01 0.25 0.5 0.75 0.99 ]\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(d.n_chrom_blocks, 2);

  Data e;
  e.params.block_size = 1000;
  e.params.n_geno_samples = 6000;
  e.params.n_variants = 10;
  e.chr_map[1] = {10, 0};
  e.params.trait_mode = 1;
  e.params.n_analyzed = 5000;
  e.params.lambda_l0 = d.params.lambda_l0;
  testing::internal::CaptureStdout();
  e.set_blocks();
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(e.params.use_loocv);
  EXPECT_NE(out.find(" * # CV folds       : [5]\n"), std::string::npos);

  Data z;
  z.params.block_size = 10;
  z.chr_map[1] = {0, 0};
  EXPECT_EQ(thrown([&] { z.set_blocks(); }), "total number of blocks must be > 0.");
}

// A level-1 matrix of Q x Q doubles (Q = blocks x level-0 ridge parameters)
// larger than the machine's memory stops the run with a message; level-0-only
// runs and an unknown memory size are not checked.
TEST(Step1Setup, LevelOneMatrixLargerThanMemory) {
  struct Case {
    int32_t blocks, l0;
    bool l0_only;
    double memory;
    bool stops;
  };
  // Q = 45,000 from 9,000 one-variant blocks: 16.2 GB per matrix.
  const Case cases[] = {{9000, 5, false, 64e9, false}, {9000, 5, false, 16e9, true},
                        {9000, 5, true, 16e9, false},  {9000, 5, false, 0, false},
                        {100000, 5, false, 1e12, true}, {0, 5, false, 1, false}};
  for (const Case& c : cases) {
    param p;
    p.total_n_block = c.blocks;
    p.n_ridge_l0 = c.l0;
    p.run_l0_only = c.l0_only;
    const std::string msg = thrown([&] { check_level1_fits(p, c.memory); });
    EXPECT_EQ(!msg.empty(), c.stops) << c.blocks << " blocks, memory " << c.memory;
    if (c.stops) {
      EXPECT_NE(msg.find("more than the machine's memory"), std::string::npos) << msg;
      EXPECT_NE(msg.find("--bsize"), std::string::npos) << msg;
    }
  }
  EXPECT_GT(physical_memory_bytes(), 0);
}

// A run of N samples x 100,000 variants in blocks of 1,000, one trait, 8 threads.
static param level0_shape(int64_t N, bool loocv) {
  param p;
  p.n_geno_samples = N;
  p.n_variants = 100000;
  p.block_size = 1000;
  p.total_n_block = 100;
  p.n_pheno = 1;
  p.n_ridge_l0 = 5;
  p.n_ridge_l1 = 5;
  p.cv_folds = loocv ? static_cast<int32_t>(N) : 5;
  p.use_loocv = loocv;
  p.threads = 8;
  return p;
}

// Blocks of level 0 (and folds of level 1) run side by side only where one at
// a time would leave the team idle, within their memory, and never with the
// options whose per-block output is written as the block runs; the memory
// estimate counts the extra blocks.
TEST(Step1Setup, SideBySideWhereABlockCannotFillTheTeam) {
  const auto shape = level0_shape;
  struct row {
    int64_t N;
    bool loocv;
    int threads;
    int want;
  };
  for (const row& r : {row{500, false, 8, 8}, row{500, true, 8, 8}, row{5000, false, 8, 8}, row{500, false, 1, 1},
                       row{500, false, 3, 1},  // five folds fill three threads
                       row{500, true, 3, 3}, row{100000, false, 8, 1}, row{100000, true, 8, 1}}) {
    const param p = shape(r.N, r.loocv);
    EXPECT_EQ(level0_side_by_side(p, r.threads), r.want) << r.N << (r.loocv ? " loocv " : " k-fold ") << r.threads;
  }
  // Memory: at 30,000 samples a block holds about 300 MB, so at most three fit.
  EXPECT_LE(level0_side_by_side(shape(30000, true), 8), 3);
  // Per-block output written as the block runs keeps one block at a time.
  for (int which = 0; which < 3; which++) {
    param p = shape(500, false);
    (which == 0 ? p.test_l0 : which == 1 ? p.print_block_betas : p.debug) = true;
    EXPECT_EQ(level0_side_by_side(p, 8), 1) << which;
  }
  // The estimate grows by the extra blocks' matrices.
  param p = shape(500, false);
  param one = p;
  one.threads = 1;
  EXPECT_NEAR(static_cast<double>(step1_square_bytes(p) - step1_square_bytes(one)),
              7 * level0_block_bytes(p) + 8.0 * 500 * 500 * 4 * 4 +
                  8.0 * (std::min(5 * 5, 8) - 1) * 1000 * 1000,
              1e6);
  // Level 1: five folds of 500 predictors side by side at 8 threads, none at 1.
  EXPECT_EQ(level1_fold_team(p, 500, true, 8), 5);
  EXPECT_EQ(level1_fold_team(p, 500, true, 1), 1);
  EXPECT_EQ(level1_fold_team(shape(500, true), 500, true, 8), 1);  // leave-one-out has no folds
}

// K-fold level 0 of PLINK 1 input, one block at a time on a team, reads the
// next block ahead (never alone, side by side, leave-one-out, with
// per-block output or from other formats), and the estimate counts that
// block's genotypes and fold products (held only where they are not too large).
TEST(Step1Setup, NextBlockIsReadAheadWhereOneBlockTakesTheTeam) {
  const auto shape = [](int64_t N) {
    param p = level0_shape(N, false);
    p.file_type = "bed";
    return p;
  };
  const param p = shape(20000);
  EXPECT_TRUE(level0_reads_ahead(p, 8));
  EXPECT_FALSE(level0_reads_ahead(shape(100000), 8));  // 850 MB more
  EXPECT_TRUE(level0_reads_ahead(p, 2));
  EXPECT_FALSE(level0_reads_ahead(p, 1));
  EXPECT_FALSE(level0_reads_ahead(shape(500), 8));  // blocks side by side
  for (int which = 0; which < 7; which++) {
    param q = p;
    switch (which) {
      case 0: q.use_loocv = true; q.cv_folds = 100000; break;
      case 1: q.test_l0 = true; break;
      case 2: q.print_block_betas = true; break;
      case 3: q.debug = true; break;
      case 4: q.file_type = "pgen"; break;
      case 5: q.total_n_block = 1; break;
      default: q.run_l1_only = true; break;
    }
    EXPECT_FALSE(level0_reads_ahead(q, 8)) << which;
  }
  param other = p;
  other.file_type = "bgen";
  EXPECT_NEAR(static_cast<double>(step1_square_bytes(p) - step1_square_bytes(other)),
              8.0 * 1000 * (20000 + 6 * 1000), 1);
  EXPECT_EQ(step1_square_bytes(shape(100000)), step1_square_bytes([&] {
              param q = shape(100000);
              q.file_type = "bgen";
              return q;
            }()));
}
