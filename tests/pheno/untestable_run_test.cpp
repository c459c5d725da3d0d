// Traits that no test can use, run end to end (fixtures in
// tests/data/untestable, made by its make_fixtures.py): a binary trait that a
// covariate separates, a count trait that is 0 for every sample, a
// time-to-event trait without events and a trait with no variation after the
// covariates. Each is switched off with a warning naming it and the cause, in
// step 1 and in step 2, while the usable trait of the same run is analysed;
// a run left without any trait stops with an error.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/untestable/";
const std::string G = std::string(QUORVEL_TEST_DATA) + "/step2/geno";

struct Case {
  std::string name;
  std::vector<std::string> args;  // trait type, file and columns
  std::string ok, bad;            // the usable and the untestable trait
  std::string cause;              // the warning's text after the trait's name
};

const std::vector<Case> kCases = {
    {"bt", {"--bt", "--phenoFile", D + "pheno_bt.txt"}, "bok", "bsep", "' is separated by the covariates"},
    {"ct", {"--ct", "--phenoFile", D + "pheno_ct.txt"}, "cok", "czero", "' is 0 for every analysed sample"},
    {"t2e",
     {"--t2e", "--phenoFile", D + "pheno_t2e.txt", "--phenoColList", "tok,tnone", "--eventColList", "eok,enone"},
     "tok",
     "tnone",
     "' has no events among its analysed samples"},
    {"qt",
     {"--phenoFile", D + "pheno_qt.txt", "--covarColList", "c1,c2"},
     "qok",
     "qflat",
     "' has sd=0.\n     It has no variation left after adjustment for the covariates; it is not analysed."},
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The case's arguments with its column list narrowed to the untestable trait.
std::vector<std::string> only_bad(const Case& c) {
  std::vector<std::string> a = c.args;
  if (c.name == "t2e") {
    a[4] = "tnone";
    a[6] = "enone";
  } else {
    a.insert(a.end(), {"--phenoColList", c.bad});
  }
  return a;
}

}  // namespace

TEST(UntestableTraits, SwitchedOffInStepOneAndStepTwo) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = qtest::scratch_dir("untestable_" + c.name);
    const std::vector<std::string> base = {"--bed", G, "--covarFile", D + "covar.txt", "--bsize", "100"};
    const std::string warning = "WARNING: phenotype '" + c.bad + c.cause;
    // Step 1: a warning, and predictions for the usable trait only.
    const auto s1 = qtest::run_quorvel(with(with({"--step", "1", "--out", dir + "/s1"}, base), c.args), dir);
    ASSERT_EQ(s1.status, 0) << s1.output;
    EXPECT_NE(s1.output.find(warning), std::string::npos) << s1.output;
    const std::string list = qtest::read_file(dir + "/s1_pred.list");
    EXPECT_NE(list.find(c.ok + " "), std::string::npos) << list;
    EXPECT_EQ(list.find(c.bad + " "), std::string::npos) << list;
    // Step 2 (without predictions): the warning again, no results for the trait.
    const auto s2 = qtest::run_quorvel(
        with(with({"--step", "2", "--ignore-pred", "--out", dir + "/s2"}, base), c.args), dir);
    ASSERT_EQ(s2.status, 0) << s2.output;
    EXPECT_NE(s2.output.find(warning), std::string::npos) << s2.output;
    // The usable trait has its lines; the other no result file.
    const auto lines = [&](const std::string& t) {
      std::ifstream in(dir + "/s2_" + t + ".quorvel");
      int n = 0;
      for (std::string l; std::getline(in, l);) n++;
      return n;
    };
    EXPECT_EQ(lines(c.ok), 241);
    EXPECT_FALSE(std::ifstream(dir + "/s2_" + c.bad + ".quorvel").good());
    // Nothing left: an error and status 1, in both steps.
    for (const std::string step : {"1", "2"}) {
      SCOPED_TRACE("alone, step " + step);
      std::vector<std::string> a = with({"--step", step, "--out", dir + "/alone" + step}, base);
      if (step == "2") a.push_back("--ignore-pred");
      const auto r = qtest::run_quorvel(with(a, only_bad(c)), dir);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find(warning), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("ERROR: none of the phenotypes can be analysed."), std::string::npos) << r.output;
      EXPECT_FALSE(std::ifstream(dir + "/alone1_pred.list").good());
    }
  }
}
