// Parallel level-0 jobs: the master file and job variant lists, the readers
// of a job line and of all jobs, their messages, and the job files that,
// concatenated, equal the single "--lowmem" run's level-0 file byte for byte.
#include <gtest/gtest.h>

#include <fstream>

#include "step1/level0.h"
#include "step1_test_util.h"
#include "support/run_binary.h"

using s1test::thrown;

static void write_text(const std::string& name, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed when this statement ends, and a reader
  // opened on the next line sees the whole text. Opening truncates, which lets the lambdas below
  // reuse one name for each case.
  std::ofstream(name) << text;
}

// A run object with the given variants per chromosome (ids rs1, rs2, ...).
static void fake_variants(Data& d, const std::vector<int>& per_chrom, int bsize) {
  d.params.block_size = bsize;
  int id = 0;
  for (size_t c = 0; c < per_chrom.size(); c++) {
    d.chr_map[static_cast<int>(c) + 1] = {per_chrom[c], 0};
    for (int v = 0; v < per_chrom[c]; v++) {
      snp s;
      s.chrom = static_cast<int>(c) + 1;
      // The counter runs on across chromosomes: with {25, 12} the second chromosome starts at
      // rs26. Ids are therefore unique, and comparing lists of ids also checks their order.
      s.id = "rs" + std::to_string(++id);
      d.snpinfo.push_back(s);
    }
  }
  d.params.n_variants = static_cast<uint32_t>(d.snpinfo.size());
}

TEST(Step1Jobs, MasterFileAndVariantLists) {
  const std::string dir = qtest::scratch_dir("l0_master");
  Data d;
  // Blocks do not cross chromosomes: 25 variants in fives give 5 blocks, and 12 give 5 + 5 + 2, so
  // 3 blocks.
  fake_variants(d, {25, 12}, 5);  // blocks 5 + 3
  d.params.split_l0 = true;
  d.params.njobs = 3;
  d.files.split_file = dir + "/p";
  d.set_blocks();
  EXPECT_EQ(d.params.total_n_block, 8);
  d.write_l0_master();
  // The 8 blocks go to 3 jobs as 3, 3 and 2, the earlier jobs taking the remainder. Job 2 holds
  // the last two blocks of chromosome 1 and the first of chromosome 2 (15 variants); job 3 holds
  // the remaining 5 + 2 = 7.
  EXPECT_EQ(qtest::read_file(dir + "/p.master"),
            "37 5\n" + dir + "/p_job1 3 15\n" + dir + "/p_job2 3 15\n" + dir + "/p_job3 2 7\n");
  std::string all;
  for (int t = 1; t <= 3; t++) all += qtest::read_file(dir + "/p_job" + std::to_string(t) + ".snplist");
  std::string want;
  for (const snp& s : d.snpinfo) want += s.id + "\n";
  // Joined in job order, the lists must give back the run's variants, so none is lost, repeated or
  // moved between jobs.
  EXPECT_EQ(all, want);

  // More jobs than blocks: one block each.
  Data e;
  fake_variants(e, {3}, 1);
  e.params.split_l0 = true;
  e.params.njobs = 5;
  e.files.split_file = dir + "/q";
  e.set_blocks();
  // Capture must start before the call, since the warning goes to standard output.
  testing::internal::CaptureStdout();
  e.write_l0_master();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("   -WARNING: Number of jobs cannot be greater than number of blocks.\n   -using 3 jobs\n"),
            std::string::npos);
  EXPECT_EQ(qtest::read_file(dir + "/q.master"),
            "3 1\n" + dir + "/q_job1 1 1\n" + dir + "/q_job2 1 1\n" + dir + "/q_job3 1 1\n");

  e.params.njobs = 1;
  EXPECT_EQ(thrown([&] { e.write_l0_master(); }), "number of jobs must be >1.");
}

TEST(Step1Jobs, MasterFileReaders) {
  const std::string dir = qtest::scratch_dir("l0_master_read");
  const std::string m = dir + "/m.master";
  // Writes the master text, then reads it as job k with a fresh run object. The checks sit inside
  // the thrown lambda after the reader, so they run only when it accepts the file; their values
  // are those of job 2. A refused file is judged by its message alone.
  auto job = [&](int k, const std::string& text) {
    write_text(m, text);
    Data d;
    d.params.block_size = 5;
    d.params.job_num = k;
    d.files.split_file = m;
    return thrown([&] {
      d.prep_parallel_l0();
      EXPECT_EQ(d.files.loco_tmp_prefix, "x_job2");
      EXPECT_EQ(d.params.job_n_blocks_mf, 3);
      EXPECT_EQ(d.params.job_n_variants_mf, 14);
      EXPECT_EQ(d.params.master_n_variants, 29);
      EXPECT_EQ(d.files.file_snps_include, std::vector<std::string>{"x_job2.snplist"});
    });
  };
  const std::string good = "29 5\nx_job1 3 15\nx_job2 3 14\n";
  EXPECT_EQ(job(2, good), "");
  // Windows line ends must not stick to the last field: "14\r" still reads as 14.
  EXPECT_EQ(job(2, "29 5\r\nx_job1 3 15\r\nx_job2 3 14\r\n"), "");
  EXPECT_EQ(job(2, ""), "cannot read header line in master file.");
  // The header's block size must equal the run's, here 6 against 5.
  EXPECT_EQ(job(2, "29 6\nx_job1 3 15\n"), "invalid header line in master file.");
  EXPECT_EQ(job(2, "29\n"), "invalid header line in master file.");
  EXPECT_EQ(job(3, good), "could not read line 4 (check number of lines in file).");
  EXPECT_EQ(job(5, good), "could not read line 6 (check number of lines in file).");
  EXPECT_EQ(job(2, "29 5\nx_job1 3 15\nx_job2 3\n"),
            "could not read line 3 (check number of lines and format in file).");
  // A count past 32 bits is refused, not cut to its low bits (2^32 + 14 is not 14).
  EXPECT_EQ(job(2, "29 5\nx_job1 3 15\nx_job2 3 4294967310\n"),
            "could not read line 3 (check number of lines and format in file).");

  auto all = [&](const std::string& text, int B, uint32_t M) {
    write_text(m, text);
    Data d;
    d.params.block_size = 5;
    d.params.total_n_block = B;
    d.params.n_variants = M;
    d.files.split_file = m;
    return thrown([&] {
      d.prep_parallel_l1();
      // First blocks are 0-based running sums of the block counts: 0, then 0 + 3. The number of
      // jobs comes from the lines of the file, as the test does not set it.
      EXPECT_EQ(d.files.job_first_block, (std::vector<int32_t>{0, 3}));
      EXPECT_EQ(d.files.job_n_blocks, (std::vector<int32_t>{3, 3}));
      EXPECT_EQ(d.params.njobs, 2);
    });
  };
  EXPECT_EQ(all(good, 6, 29), "");
  // Both totals must agree with the analysis: here 15 + 14 = 29 variants against 30, and below 3 +
  // 3 = 6 blocks against 7.
  EXPECT_EQ(all(good, 6, 30),
            "number of blocks/variants in master file '" + m + "' doesn't match that in the analysis.");
  EXPECT_EQ(all(good, 7, 29),
            "number of blocks/variants in master file '" + m + "' doesn't match that in the analysis.");
  EXPECT_EQ(all("29 5\nx_job1 3 15\nx_job2 -1 14\n", 6, 29),
            "invalid block information in master file at line 3.");
  // Totals that would overflow 64 bits are refused at the line that overshoots.
  EXPECT_EQ(all("29 5\nx_job1 3 9223372036854775807\nx_job2 3 9223372036854775807\n", 6, 29),
            "invalid block information in master file at line 2.");
  EXPECT_EQ(all("29 5\nx_job1 3 2147483647\nx_job2 3 2147483647\n", 6, 29),
            "invalid block information in master file at line 3.");
  EXPECT_EQ(all("29 5\nx_job1 3 15\nbad\n", 6, 29),
            "could not read line 3 (check number of lines and format in file).");
}

// Split into 3 jobs, run each job, combine with --run-l1.
TEST(Step1Jobs, JobFilesEqualSingleRun) {
  const std::string dir = qtest::scratch_dir("l0_jobs");
  {
    Data d;
    s1test::load_fixture(d, dir + "/single");
    d.params.write_l0_pred = true;
    d.files.loco_tmp_prefix = dir + "/single";
    d.set_blocks();
    d.setmem();
    d.level_0_calculations();
  }
  {
    Data s;
    s1test::load_fixture(s, dir + "/split");
    s.params.split_l0 = true;
    s.params.njobs = 3;
    s.files.split_file = dir + "/split";
    s.set_blocks();
    s.write_l0_master();
  }
  for (int t = 1; t <= 3; t++) {
    // The job ends its process with code 0 once its files are written, so it runs in a child
    // process; returning normally would fail the check. Nothing it holds in memory reaches the
    // parent, and the comparisons below rely on the files alone.
    EXPECT_EXIT(
        {
          Data j;
          j.params.run_l0_only = true;
          j.params.job_num = t;
          j.params.keep_snps = true;
          j.params.snp_index_needed = true;
          j.params.write_l0_pred = true;
          j.files.split_file = dir + "/split.master";
          start_log(dir + "/job" + std::to_string(t), j.runtime, j.sout);
          s1test::load_fixture(j, dir + "/job" + std::to_string(t));
          j.set_blocks();
          j.setmem();
          j.level_0_calculations();
        },
        testing::ExitedWithCode(0), "");
  }
  for (int ph = 1; ph <= 2; ph++) {
    std::string cat;
    for (int t = 1; t <= 3; t++)
      cat += qtest::read_file(dir + "/split_job" + std::to_string(t) + "_l0_Y" + std::to_string(ph))
                 .substr(kL0JobHeaderBytes);  // after the job's identification
    // 40 samples by 20 columns (4 blocks of 5 penalties) of 8-byte doubles: 6400 bytes.
    EXPECT_EQ(cat.size(), 40u * 20 * 8);
    // Comparing inside EXPECT_TRUE keeps the binary contents out of a failure message; the trait
    // number is printed instead.
    EXPECT_TRUE(cat == qtest::read_file(dir + "/single_l0_Y" + std::to_string(ph))) << ph;
  }

  // The level-1 run reads every job into one design, fold by fold.
  Data one, l1;
  s1test::load_fixture(one, dir + "/mem");
  one.set_blocks();
  one.setmem();
  one.level_0_calculations();
  l1.params.run_l1_only = true;
  l1.params.write_l0_pred = true;
  l1.files.split_file = dir + "/split.master";
  s1test::load_fixture(l1, dir + "/l1");
  l1.set_blocks();
  l1.setmem();
  l1.level_0_calculations();
  EXPECT_TRUE((l1.masked_in_folds[1] == one.masked_in_folds[1]).all());
  EXPECT_EQ(l1.l1_ests.y_folds[1][3], one.l1_ests.y_folds[1][3]);
  // Reads the second trait (index 1) into slot 0, which is why slot 0 is compared with the
  // in-memory run's index 1. Equality is exact because the files hold the doubles themselves.
  read_l0(1, 0, &l1.files, &l1.params, &l1.l1_ests, l1.sout);
  for (int k = 0; k < 5; k++) EXPECT_EQ(l1.l1_ests.l0_preds_folds[0][k], one.l1_ests.l0_preds_folds[1][k]);

  // A job whose variants differ from its master line.
  write_text(dir + "/bad.master", "30 10\n" + dir + "/split_job1 1 18\n");
  Data b;
  b.params.run_l0_only = true;
  b.params.job_num = 1;
  b.params.keep_snps = true;
  b.params.snp_index_needed = true;
  b.files.split_file = dir + "/bad.master";
  s1test::load_fixture(b, dir + "/bad");
  EXPECT_EQ(thrown([&] { b.set_blocks(); }),
            "number of variants/blocks in file (=18/2) don't match with that in master file (=18/1).");
}

TEST(Step1Jobs, SelectL0File) {
  const std::string dir = qtest::scratch_dir("l0_select");
  auto run = [&](const std::string& text) {
    write_text(dir + "/s.txt", text);
    Data d;
    d.params.n_pheno = 2;
    d.params.total_n_block = 2;
    d.params.n_ridge_l0 = 3;
    d.params.select_l0 = true;
    d.params.l0_pvals_file = dir + "/s.txt";
    d.params.tau_l1.assign(1, Eigen::ArrayXd::Constant(2, 0.5));
    std::string msg = thrown([&] { d.prep_l1_models(); });
    if (msg.empty()) {
      // Each line holds a block id, a second word and one value per trait. Rows of the values
      // follow the lines and columns the traits, so (0, 1) is 2.5, and NA is stored as -999.
      EXPECT_EQ(d.l1_ests.select_l0_ids(1), 7);
      EXPECT_DOUBLE_EQ(d.l1_ests.select_l0_values(0, 1), 2.5);
      EXPECT_DOUBLE_EQ(d.l1_ests.select_l0_values(1, 0), -999);
      // 2 blocks of 3 ridge predictors each give 6 rows.
      EXPECT_EQ(d.l1_ests.l0_usable.rows(), 6);
      // The test supplies one set of penalties; after the call there is one for each trait.
      EXPECT_EQ(d.params.tau_l1.size(), 2u);
      EXPECT_EQ(d.l1_ests.chr_removed_counts.size(), 23);
    }
    return msg;
  };
  EXPECT_EQ(run("1 x 3 2.5\n7 y NA 1e-3\n"), "");
  EXPECT_EQ(run("1 x 3 2.5\n7 y NA 1e-3\n7 z 1 1\n"), "number of blocks in file is greater than that analyzed in run.");
  EXPECT_EQ(run("1 x 3 2.5 4\n7 y NA 1e-3\n"), "number of phenotypes in file is greater than that analyzed in run.");
  EXPECT_EQ(run("1 x 3\n7 y NA 1e-3\n"), "number of phenotypes in file is less than that analyzed in run.");
  EXPECT_EQ(run("1 x 3 2.5\n"), "number of blocks in file is less than that analyzed in run.");
  // NA is the accepted missing value; other text that is not a number stops the run and is quoted
  // in the message.
  EXPECT_EQ(run("1 x 3 abc\n7 y NA 1\n"), "could not convert value to double: 'abc'");
}
