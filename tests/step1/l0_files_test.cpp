// Level-0 prediction files: layout (raw doubles, column-major, N rows), the
// split of each column into the folds, job files placed at their blocks'
// columns, the size check, write failures and removal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "step1/level0.h"
#include "step1_test_util.h"
#include "support/run_binary.h"

using Eigen::MatrixXd;
using s1test::thrown;

static void write_raw(const std::string& name, const MatrixXd& m) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  mstream sout;
  write_l0_file(&out, m, sout);
}

// A "--run-l0" job file: the identification the run expects of job t, then m.
static void write_job(const std::string& name, const MatrixXd& m, int ph, int t, const in_files& f,
                      const param& p) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  mstream sout;
  write_l0_job_header(&out, l0_expected_job_id(ph, t, f, p, ridgel1()));
  write_l0_file(&out, m, sout);
}

TEST(Step1Files, KfoldSplitAndJobColumns) {
  const std::string dir = qtest::scratch_dir("l0_files");
  param p;
  in_files f;
  ridgel1 l1;
  mstream sout;
  p.n_geno_samples = 10;
  p.n_ridge_l0 = 2;
  p.total_n_block = 3;
  p.fold_sizes = {3, 3, 4};
  f.loco_tmp_prefix = dir + "/one";
  const MatrixXd all = MatrixXd::Random(10, 6);
  // Written block by block (N x L0 each) ...
  {
    std::ofstream out(l0_file_name(f.loco_tmp_prefix, 1), std::ios::binary | std::ios::trunc);
    for (int b = 0; b < 3; b++) write_l0_file(&out, all.middleCols(2 * b, 2), sout);
  }
  EXPECT_EQ(getSize(dir + "/one_l0_Y2"), 10u * 6 * 8);
  // ... and read into the fold matrices: rows 0-2 fold 0, 3-5 fold 1, 6-9 fold 2.
  read_l0(1, 0, &f, &p, &l1, sout);
  ASSERT_EQ(l1.l0_preds_folds[0].size(), 3u);
  EXPECT_EQ(l1.l0_preds_folds[0][0], all.topRows(3));
  EXPECT_EQ(l1.l0_preds_folds[0][1], all.middleRows(3, 3));
  EXPECT_EQ(l1.l0_preds_folds[0][2], all.bottomRows(4));
  // Whole-sample form (leave-one-out and time-to-event).
  p.use_loocv = true;
  read_l0(1, 0, &f, &p, &l1, sout);
  EXPECT_EQ(l1.l0_preds[0], all);
  p.use_loocv = false;

  // Two jobs of 2 and 1 blocks: job 1 fills columns 0-3, job 2 columns 4-5.
  p.run_l1_only = true;
  f.job_names = {dir + "/j_job1", dir + "/j_job2"};
  f.job_first_block = {0, 2};
  f.job_n_blocks = {2, 1};
  f.pheno_names = {"Y1", "Y2", "Y3"};
  write_job(dir + "/j_job1_l0_Y1", all.leftCols(4), 0, 0, f, p);
  write_job(dir + "/j_job2_l0_Y1", all.rightCols(2), 0, 1, f, p);
  ridgel1 l1b;
  read_l0(0, 0, &f, &p, &l1b, sout);
  EXPECT_EQ(l1b.l0_preds_folds[0][2], all.bottomRows(4));
  EXPECT_EQ(l1b.l0_preds_folds[0][0], all.topRows(3));

  // A job file one double short or long is refused.
  for (int extra : {-1, 1}) {
    std::filesystem::resize_file(dir + "/j_job2_l0_Y1", kL0JobHeaderBytes + (20 + extra) * 8);
    EXPECT_EQ(thrown([&] { read_l0(0, 0, &f, &p, &l1b, sout); }),
              "file " + dir + "/j_job2_l0_Y1 is not the right size.");
  }
  EXPECT_EQ(thrown([&] { read_l0(2, 0, &f, &p, &l1b, sout); }),
            "cannot read file : " + dir + "/j_job1_l0_Y3");
}

TEST(Step1Files, WriteFailureAndRemoval) {
  mstream sout;
  {
    std::ofstream full("/dev/full", std::ios::binary);
    if (full.is_open()) {
      const MatrixXd big = MatrixXd::Zero(100000, 2);
      EXPECT_EQ(thrown([&] { write_l0_file(&full, big, sout); }),
                "cannot successfully write temporary level 0 predictions to disk");
    }
  }
  const std::string dir = qtest::scratch_dir("l0_rm");
  Data d;
  d.files.loco_tmp_prefix = dir + "/x";
  write_raw(dir + "/x_l0_Y1", MatrixXd::Zero(2, 2));
  d.rm_l0_files(0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/x_l0_Y1"));
  d.rm_l0_files(0);  // nothing left: no error

  d.params.run_l1_only = true;
  d.files.job_names = {dir + "/a", "", dir + "/b"};
  write_raw(dir + "/a_l0_Y2", MatrixXd::Zero(2, 2));
  write_raw(dir + "/b_l0_Y2", MatrixXd::Zero(2, 2));
  write_raw(dir + "/b_l0_Y1", MatrixXd::Zero(2, 2));
  d.rm_l0_files(1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/a_l0_Y2"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/b_l0_Y2"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/b_l0_Y1"));
}

// A level-0 value that is not a finite number is refused when written and
// when read back (a damaged job file), in both file layouts.
TEST(Step1Files, NonFiniteValuesAreRefused) {
  const std::string dir = qtest::scratch_dir("l0_nonfinite");
  const std::string why =
      "level 0 predictions are not all finite numbers (check the phenotypes and covariates for extreme values).";
  mstream sout;
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    MatrixXd m = MatrixXd::Random(10, 4);
    m(7, 2) = bad;
    std::ofstream out(dir + "/w", std::ios::binary | std::ios::trunc);
    EXPECT_EQ(thrown([&] { write_l0_file(&out, m, sout); }), why) << bad;
    EXPECT_EQ(thrown([&] { write_l0_file(&out, m.middleCols(1, 2), sout); }), why) << bad;
    EXPECT_EQ(thrown([&] { write_l0_file(&out, m.middleCols(0, 2), sout); }), "") << bad;

    for (bool loocv : {false, true}) {
      param p;
      in_files f;
      ridgel1 l1;
      p.n_geno_samples = 10;
      p.n_ridge_l0 = 2;
      p.total_n_block = 2;
      p.fold_sizes = {5, 5};
      p.use_loocv = loocv;
      p.run_l1_only = true;
      f.job_names = {dir + "/j_job1", dir + "/j_job2"};
      f.job_first_block = {0, 1};
      f.job_n_blocks = {1, 1};
      f.pheno_names = {"Y1"};
      {
        std::ofstream raw(dir + "/j_job2_l0_Y1", std::ios::binary | std::ios::trunc);
        write_l0_job_header(&raw, l0_expected_job_id(0, 1, f, p, l1));
        raw.write(reinterpret_cast<const char*>(m.rightCols(2).data()), 10 * 2 * 8);
      }
      write_job(dir + "/j_job1_l0_Y1", m.leftCols(2), 0, 0, f, p);
      EXPECT_EQ(thrown([&] { read_l0(0, 0, &f, &p, &l1, sout); }),
                "file " + dir + "/j_job2_l0_Y1 holds a value that is not a finite number.\n" + why)
          << bad << " loocv=" << loocv;
    }
  }
}
