// The run's memory report.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frame/param.h"
#include "run/usage_info.h"

namespace {

// Runs the memory report with its output captured from the screen; the
// estimate it returns goes to *estimate when one is given.
std::string usage_report(const param& p, in_files& f, int64_t* estimate = nullptr) {
  mstream sout;
  testing::internal::CaptureStdout();
  const int64_t bytes = print_usage_info(p, f, sout);
  if (estimate) *estimate = bytes;
  return testing::internal::GetCapturedStdout();
}

// A step-2 run of .pgen input with 3 covariates: trait type, samples,
// block size, traits, blocks and threads.
param step2_shape(int trait_mode, uint32_t n, int block, int traits, int blocks, int threads) {
  param p;
  p.test_mode = true;
  p.trait_mode = trait_mode;
  p.n_analyzed = n;
  p.block_size = block;
  p.n_pheno = traits;
  p.n_cov = 3;
  p.total_n_block = blocks;
  p.threads = threads;
  p.file_type = "pgen";
  return p;
}

}  // namespace

TEST(UsageReport, DecimalMemoryUnitsAtTheBoundary) {
  EXPECT_EQ(memory_usage_line(1000000000), " * approximate memory usage : 1000MB");
  EXPECT_EQ(memory_usage_line(1000000024), " * approximate memory usage : 2GB");  // 1.000000024 GB, rounded up
  EXPECT_EQ(memory_usage_line(232), " * approximate memory usage : 1MB");        // 0.000232 MB, rounded up
  // The report writes that line.
  param p;
  in_files f;
  p.test_mode = true;
  EXPECT_EQ(usage_report(p, f), memory_usage_line(usage_estimate_bytes(p, f)) + "\n");
}

TEST(UsageReport, LargeRunsDoNotOverflow) {
  // Step 1 in memory: F = max(B + P K NB, K P NB) + C + Q + 4P = 151,073;
  // M = 8 * 100,000 * 151,073 = 120,858,400,000 bytes (past 2^31 and 2^32),
  // and the square matrices: 5 folds, one thread, Q = 3000 x 5 level-1
  // predictors: 8 [(5 + 1 + 2) 1000^2 + 5 15,000^2] = 9,064,000,000 (level 1
  // keeps the total Gram and one fold's, not all five).
  param p;
  in_files f;
  p.n_analyzed = 100000;
  p.block_size = 1000;
  p.n_pheno = 10;
  p.n_ridge_l0 = 5;
  p.total_n_block = 3000;
  p.n_cov = 10;
  // With the program and one thread's buffers (16 MB): 129.94 GB.
  EXPECT_EQ(usage_report(p, f), " * approximate memory usage : 130GB\n");
  // The leave-one-out and gene-based terms add on top: the kernels 8 S^2
  // (R + 4) with S = 100,000 and one rho (400 GB, with the thread's flags and
  // Davies terms 18 MB); leave-one-out squares are 8 [4 1000^2 + 5 15,000^2]
  // = 9,032,000,000, and the rotated block (16 B n = 1.6 GB) and level 1's
  // sample chunk (16 n Q = 24 GB, held to 2 GB by the chunk budget): 533.5 GB.
  p.use_loocv = true;
  p.vc_test = 1;
  p.max_set_size = 100000;
  EXPECT_EQ(usage_report(p, f), " * approximate memory usage : 534GB\n");
}

// A start past the last block is refused for every trait type of the
// single-variant mode (sets are counted by the set-based mode itself).
TEST(UsageReport, StartingBlockPastTheLastBlockForEveryTraitType) {
  for (int trait : {0, 1, 2, 3}) {
    SCOPED_TRACE(trait);
    param p;
    in_files f;
    p.test_mode = true;
    p.trait_mode = trait;
    p.n_analyzed = 10;
    p.block_size = 10;
    p.total_n_block = 3;
    p.start_block = 3;
    EXPECT_NO_THROW(usage_report(p, f));
    p.start_block = 4;
    mstream sout;
    std::string e;
    try {
      print_usage_info(p, f, sout);
    } catch (const std::string& s) {
      e = s;
    }
    EXPECT_EQ(e, "Starting block > number of blocks analyzed\n(--starting-block 4; the run has 3 blocks of at most 10 "
                 "variants)");
    p.set_based_test = true;  // the start counts sets
    EXPECT_NO_THROW(usage_report(p, f));
  }
}

// A step-1 block size past the variants of the run counts as one block of
// them (the blocks are the same), in the per-sample and the square terms.
TEST(UsageReport, StepOneBlockSizeCountsTheVariantsThereAre) {
  param p;
  in_files f;
  p.n_analyzed = 1000;
  p.n_pheno = 2;
  p.n_ridge_l0 = 5;
  p.total_n_block = 1;
  p.n_variants = 5000;
  p.block_size = 5000;
  const std::string at_count = usage_report(p, f);
  p.block_size = 100000000;
  EXPECT_EQ(usage_report(p, f), at_count);
  int64_t estimate = 0;
  usage_report(p, f, &estimate);
  // 8 n (B + P K NB + Q + 4P) + 232 V + 8 (K + 1 + min(K L0, T)) B^2 + 8 * 5 Q^2, T = 1, Q = 5,
  // with the program (14 MB) and one thread's buffers (2 MB).
  const int64_t B = 5000, n = 1000;
  EXPECT_EQ(estimate,
            8 * n * (B + 10 + 23 + 8) + 232 * 5000 + 8 * (5 + 1 + 1) * B * B + 8 * 5 * 25 + 14000000 + 2000000);
}

TEST(UsageReport, StepTwoTermsAndStartingBlock) {
  // Each option's work adds its own per-sample term: the saddle point B/8,
  // Firth's approximation 10 P, interaction tests (m I + 1) T (m = 1 with
  // --interaction-snp conditioning on) and for binary traits 2 P T more (each
  // thread's null offsets and probabilities); PLINK 1 input its raw records (a
  // block and the next, 2 bits a sample).
  param p = step2_shape(1, 1000, 64, 2, 5, 4);
  in_files f;
  const int64_t base = usage_estimate_bytes(p, f);
  p.use_spa = true;
  EXPECT_EQ(usage_estimate_bytes(p, f) - base, 8 * 1000 * 8);
  p.firth_approx = true;
  EXPECT_EQ(usage_estimate_bytes(p, f) - base, 8 * 1000 * (8 + 20));
  p.interaction_test = true;
  p.ncov_interaction = 2;
  p.gwas_condtl = true;
  EXPECT_EQ(usage_estimate_bytes(p, f) - base, 8 * 1000 * (8 + 20 + 12 + 16));
  {
    param qi = p;
    qi.trait_mode = 0;
    qi.use_spa = qi.firth_approx = false;
    param q0 = qi;
    q0.interaction_test = false;
    EXPECT_EQ(usage_estimate_bytes(qi, f) - usage_estimate_bytes(q0, f), 8 * 1000 * 12);
  }
  // Binary traits hold more per trait than quantitative ones.
  param q = p;
  q.trait_mode = 0;
  q.use_spa = q.firth_approx = q.interaction_test = false;
  param b = q;
  b.trait_mode = 1;
  EXPECT_GT(usage_estimate_bytes(b, f), usage_estimate_bytes(q, f));
  // Records decoded inside the loop hold each thread's columns, not the block.
  q.block_size = 1000;
  const int64_t whole = usage_estimate_bytes(q, f);
  q.file_type = "bed";
  EXPECT_LT(usage_estimate_bytes(q, f), whole);

  p.start_block = 6;
  mstream sout;
  try {
    print_usage_info(p, f, sout);
    FAIL() << "no error";
  } catch (const std::string& e) {
    EXPECT_EQ(e, "Starting block > number of blocks analyzed\n(--starting-block 6; the run has 5 blocks of at most 64 "
                 "variants)");
  }
}

// The multi-trait and MultiPhen runs' per-thread work: nothing outside those
// modes (and in step 1); more with every thread and sample, and for
// MultiPhen with every trait ("--mt" holds sample-length columns only);
// MultiPhen's fitters hold far more per sample than "--mt" does.
TEST(UsageReport, MultiTraitWorkGrowsWithThreadsTraitsAndSamples) {
  param p = step2_shape(0, 2000, 200, 3, 4, 2);
  in_files f;
  p.strict_mode = true;
  const int64_t single = usage_estimate_bytes(p, f);
  param s1 = p;
  s1.test_mode = false;
  param s1_mt = s1;
  s1_mt.trait_set = true;
  EXPECT_EQ(usage_estimate_bytes(s1_mt, f), usage_estimate_bytes(s1, f));
  int64_t per_thread_mt = 0, per_thread_mp = 0;
  for (int mode = 0; mode < 2; mode++) {
    SCOPED_TRACE(mode == 0 ? "--mt" : "--multiphen");
    param m = p;
    (mode == 0 ? m.trait_set : m.multiphen) = true;
    const int64_t base = usage_estimate_bytes(m, f);
    EXPECT_GT(base, single);
    struct change {
      const char* name;
      void (*apply)(param&);
      bool mt_grows;  // the "--mt" share grows too
    };
    const std::vector<change> changes = {
        {"threads", [](param& q) { q.threads = 8; }, true},
        {"traits", [](param& q) { q.n_pheno = 10; }, false},
        {"samples", [](param& q) { q.n_analyzed = 20000; }, true},
    };
    for (const change& c : changes) {
      SCOPED_TRACE(c.name);
      param more = m, plain = p;
      c.apply(more);
      c.apply(plain);
      // The mode's own share grows, beyond what the single-trait run adds.
      const int64_t share = usage_estimate_bytes(more, f) - usage_estimate_bytes(plain, f);
      if (mode == 1 || c.mt_grows)
        EXPECT_GT(share, base - single);
      else
        EXPECT_EQ(share, base - single);
    }
    param t8 = m, p8 = p;
    t8.threads = p8.threads = 8;
    (mode == 0 ? per_thread_mt : per_thread_mp) =
        (usage_estimate_bytes(t8, f) - usage_estimate_bytes(p8, f) - (base - single)) / 6;
  }
  EXPECT_GT(per_thread_mp, 10 * per_thread_mt);
}

TEST(UsageReport, LevelZeroDiskInBinaryUnits) {
  param p;
  in_files f;
  f.out_file = "run/out";
  p.write_l0_pred = true;
  p.n_analyzed = 1;
  p.n_pheno = 1;
  p.total_n_block = 1;
  p.n_ridge_l0 = 131072000;  // D = 8 * 131,072,000 = 1,048,576,000 bytes
  std::string out = usage_report(p, f);
  EXPECT_NE(out.find(" * writing level 0 predictions to disk\n"
                     "   -temporary files will have prefix [run/out_l0_Y]\n"
                     "   -approximate disk space needed : 1000MB\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(f.loco_tmp_prefix, "run/out");
  p.n_ridge_l0 = 131072001;
  p.rm_l0_pred = false;
  f.loco_tmp_prefix = "tmp/l0";
  out = usage_report(p, f);
  EXPECT_NE(out.find("   -files will have prefix [tmp/l0_l0_Y]\n"
                     "   -approximate disk space needed : 1GB\n"),
            std::string::npos)
      << out;
  // Not with --run-l1, nor in step 2.
  p.run_l1_only = true;
  EXPECT_EQ(usage_report(p, f).find("level 0"), std::string::npos);
  p.debug = true;
  p.rng_seed = 42;
  out = usage_report(p, f);
  EXPECT_NE(out.find(" * rng seed : 42\n"), std::string::npos);
  // The estimate in bytes, unrounded, with the report's own figure.
  const std::regex exact(" \\* approximate memory usage : ([0-9]+)(MB|GB)\n[\\s\\S]* \\* memory estimate : ([0-9]+) bytes\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, exact)) << out;
  const double bytes = std::stod(m[3]), unit = m[2] == "GB" ? 1e9 : 1e6;
  EXPECT_EQ(std::stod(m[1]), std::ceil(bytes / unit)) << out;
}

TEST(UsageReport, JointTestsCountTheGroupHeldForItsWeights) {
  // Joint tests hold a group's records and tests while the next group is
  // built: more with more builders (threads), mask columns and traits, and
  // nothing without burden masks or in the leave-one-out mode.
  param p;
  in_files f;
  p.test_mode = true;
  p.n_analyzed = 1000;
  p.block_size = 64;
  p.n_pheno = 1;
  p.threads = 2;
  p.file_type = "bed";
  p.build_masks = true;
  p.n_mask_columns = 6;
  p.n_tested_sets = 500;
  auto joint_share = [&f](param q) {
    q.joint_test = false;
    const int64_t without = usage_estimate_bytes(q, f);
    q.joint_test = true;
    return usage_estimate_bytes(q, f) - without;
  };
  const int64_t base = joint_share(p);
  EXPECT_GT(base, 0);
  struct Change {
    const char* name;
    std::function<void(param&)> apply;
    int sign;  // +1: grows, 0: no share at all
  };
  const std::vector<Change> changes = {
      {"threads", [](param& q) { q.threads = 4; }, 1},
      {"mask columns", [](param& q) { q.n_mask_columns = 12; }, 1},
      {"traits", [](param& q) { q.n_pheno = 3; }, 1},
      {"no masks", [](param& q) { q.build_masks = false; }, 0},
      {"leave-one-out", [](param& q) { q.mask_loo = true; }, 0},
  };
  for (const Change& c : changes) {
    param q = p;
    c.apply(q);
    if (c.sign > 0)
      EXPECT_GT(joint_share(q), base) << c.name;
    else
      EXPECT_EQ(joint_share(q), 0) << c.name;
  }
}
