// Whole runs of the binary: the log of a run, its failure report and status,
// and an output prefix whose log cannot be created.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

void touch(const std::string& name, const std::string& text = "") {
  std::ofstream o(name);
  o << text;
}

}  // namespace

TEST(Run, FailedRunLogsTheErrorWithStatusOne) {
  const std::string dir = qtest::scratch_dir("run_log");
  // Empty genotype files: the run cannot get past the genotype input.
  for (const char* ext : {".bed", ".bim", ".fam"}) touch(dir + "/g" + ext);
  touch(dir + "/p.txt", "FID IID y\n");
  touch(dir + "/x.log", "log of an earlier run\n");
  auto r = qtest::run_quorvel({"--step", "1", "--bed", "g", "--phenoFile", "p.txt", "--out", "x",
                               "--bsize", "100"},
                              dir);
  EXPECT_EQ(r.status, 1) << r.output;
  const std::string log = qtest::read_file(dir + "/x.log");
  EXPECT_EQ(log.find("earlier run"), std::string::npos);
  auto l = lines_of(log);
  ASSERT_GT(l.size(), 15u) << log;
  EXPECT_EQ(l[0].rfind("Start time: ", 0), 0u);
  EXPECT_EQ(l[1], "");
  EXPECT_NE(log.find("|      QUORVEL v" QUORVEL_VERSION "      |\n"), std::string::npos);
  EXPECT_NE(log.find("Using OpenBLAS with Eigen.\n\nLog of output saved in file : x.log\n\n"),
            std::string::npos);
  EXPECT_NE(log.find("Options in effect:"), std::string::npos);
  EXPECT_NE(log.find("Fitting null model\n"), std::string::npos);
  // The log ends with the error (after any progress text of its line); the
  // screen shows the same.
  const size_t at = l.back().find("ERROR: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(r.output.find(l.back().substr(at)), std::string::npos);
  EXPECT_EQ(log.find("Elapsed time : "), std::string::npos);
}

TEST(Run, UnwritableOutputPrefix) {
  const std::string dir = qtest::scratch_dir("run_nolog");
  touch(dir + "/p.txt", "FID IID y\n");
  const std::string prefix = dir + "/no_such_dir/x";
  auto r = qtest::run_quorvel({"--step", "1", "--bed", "g", "--phenoFile", "p.txt", "--out", prefix,
                               "--bsize", "100"},
                              dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("|      QUORVEL v"), std::string::npos);
  EXPECT_NE(r.output.find("ERROR: Cannot write log file '" + prefix + ".log'\n"), std::string::npos)
      << r.output;
}
