// Level-0 files of "--run-l0" jobs carry what identifies them (the master
// file's variant count and block size, the job, the trait, the samples), and
// "--run-l1" refuses files of another job, trait, master file or sample set. Runs of
// the program on tests/data/step1_l0 (40 samples, 30 variants, traits Y1, Y2).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "step1/level0.h"
#include "support/run_binary.h"

namespace {

// Ends in a slash so that file names can be appended directly. The macro has to expand to a
// string.
const std::string D = std::string(QUORVEL_TEST_DATA) + "/step1_l0/";

// The split, the jobs and the level-1 run all start from these arguments. With equal inputs and
// block size, a mismatch can come only from what a case changes.
std::vector<std::string> common(const std::string& out) {
  return {"--step", "1", "--bed", D + "geno", "--phenoFile", D + "pheno.txt", "--bsize", "10", "--threads", "1",
          "--out", out};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The target usually exists already, as when job 1's file replaces job 2's, and copy_file without
// this option would fail on it.
void copy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// next run reads it.
void write_text(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

// The level-0 jobs of one split into three.
void make_jobs(const std::string& dir) {
  // The split has to come first, since each job below reads the split.master it leaves. A failed
  // ASSERT ends this function, not the test that called it.
  ASSERT_EQ(qtest::run_quorvel(with(common(dir + "/split"), {"--split-l0", dir + "/split,3"}), dir).status, 0);
  for (int k = 1; k <= 3; k++) {
    const auto r = qtest::run_quorvel(
        with(common(dir + "/job" + std::to_string(k)), {"--run-l0", dir + "/split.master," + std::to_string(k)}),
        dir);
    ASSERT_EQ(r.status, 0) << r.output;
  }
}

// One change to a finished set of job files and the outcome expected of the level-1 run. The table
// is built before the scratch directory is known, so spoil receives it as an argument and a
// leading '@' in extra stands for it.
struct Case {
  std::string name;
  std::function<void(const std::string& dir)> spoil;  // changes the jobs' files or the run's inputs
  std::vector<std::string> extra;                     // further options of the level-1 run
  std::string message;                                // what the error says ("" = the run works)
};

}  // namespace

TEST(Step1JobIds, LevelOneRefusesFilesOfAnotherJobTraitMasterOrSampleSet) {
  const std::string J = "/split_job";
  const std::vector<Case> cases = {
      {"as written", [](const std::string&) {}, {}, ""},
      {"another job",
       [&](const std::string& d) { copy(d + J + "1_l0_Y1", d + J + "2_l0_Y1"); },
       {},
       "_job2_l0_Y1 was written by another job.\nThere: job 1 with 2 blocks; the master file gives job 2 with 1 "
       "blocks."},
      {"another trait",
       [&](const std::string& d) { copy(d + J + "3_l0_Y2", d + J + "3_l0_Y1"); },
       {},
       "_job3_l0_Y1 holds the level-0 predictions of another phenotype, not of 'Y1'."},
      {"another master file",
       [&](const std::string& d) {
         // Only the first word, the variant count, changes from 30 to 31. The rest is kept from
         // the first space on, so the block size still agrees. The file is read before write_text
         // truncates it.
         std::string m = qtest::read_file(d + "/split.master");
         write_text(d + "/split.master", "31" + m.substr(m.find(' ')));
       },
       {},
       "_job1_l0_Y1 was written for another master file.\nThere: 30 variants in blocks of 10; here: 31 variants in "
       "blocks of 10."},
      {"fewer samples",
       [](const std::string& d) { write_text(d + "/remove.txt", "s3 s3\n"); },
       {"--remove", "@/remove.txt"},
       "_job1_l0_Y1 was written for another sample set.\nThere: 40 samples; here: 39."},
      {"other analysed samples",
       [](const std::string& d) {
         // the same samples, one of them without its covariate
         std::string c = "FID IID c1\n";
         // Sample s2 gets NA and the others i % 7, so s8 gets 1. The sample count stays 40, so a
         // comparison of counts alone would not notice this case.
         for (int i = 1; i <= 40; i++)
           c += "s" + std::to_string(i) + " s" + std::to_string(i) + (i == 2 ? " NA\n" : " " + std::to_string(i % 7) + "\n");
         write_text(d + "/covar.txt", c);
       },
       {"--covarFile", "@/covar.txt"},
       "_job1_l0_Y1 was written for another sample set.\nThe samples, or the samples analysed for phenotype 'Y1', "
       "differ from this run's."},
      {"no identification",
       [&](const std::string& d) {
         // Cutting off the header leaves just the raw predictions. The content must be in b before
         // the stream opens, because trunc empties the file.
         const std::string b = qtest::read_file(d + J + "1_l0_Y1");
         std::ofstream(d + J + "1_l0_Y1", std::ios::binary | std::ios::trunc) << b.substr(kL0JobHeaderBytes);
       },
       {},
       "_job1_l0_Y1 is not a level-0 file of a '--run-l0' job (it has no job identification)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its jobs anew, so one case's damage does not carry over to the next.
    const std::string dir = qtest::scratch_dir("l0_job_ids");
    make_jobs(dir);
    c.spoil(dir);
    std::vector<std::string> args = with(common(dir + "/l1"), {"--run-l1", dir + "/split.master", "--keep-l0"});
    for (std::string a : c.extra) {
      // "@/remove.txt" becomes dir + "/remove.txt". The loop variable is a copy, so the table
      // keeps its '@'.
      if (a[0] == '@') a = dir + a.substr(1);
      args.push_back(a);
    }
    const auto r = qtest::run_quorvel(args, dir);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_TRUE(std::ifstream(dir + "/l1_1.loco").good());
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.output;
    // The error must name the file by its full path. The table's messages start only at the job
    // part of the name, so the directory is checked separately.
    EXPECT_NE(r.output.find("ERROR: file " + dir), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // A refused run must leave no result. This relies on scratch_dir emptying the directory,
    // because the "as written" case produces the same l1_1.loco there.
    EXPECT_FALSE(std::ifstream(dir + "/l1_1.loco").good());
  }
}
