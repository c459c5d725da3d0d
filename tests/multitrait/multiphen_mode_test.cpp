// End-to-end runs of the MultiPhen mode on the fixture of tests/data/multiphen
// (made by make_goldens.R there, with R's references): every test form, the
// two-stage defaults, the layouts, the thread count and the input errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "step2/tables.h"
#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/multiphen/";

using step2_tables::Row;
using step2_tables::read_table;

qtest::RunResult run(const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--step", "2", "--bed", D + "g", "--phenoFile", D + "pheno.txt",
                                   "--covarFile", D + "covar.txt", "--bsize", "4", "--ignore-pred",
                                   "--multiphen", "--strict", "--out", dir + "/o"};
  args.insert(args.end(), extra.begin(), extra.end());
  return qtest::run_quorvel(args, dir);
}

// golden.txt: test -> variant -> p
std::map<std::string, std::map<std::string, double>> goldens() {
  std::map<std::string, std::map<std::string, double>> g;
  std::ifstream in(D + "golden.txt");
  std::string test, id, p;
  while (in >> test >> id >> p) g[test][id] = std::stod(p);
  return g;
}

// variant -> LOG10P of a run's result file ("NA" as NaN)
std::map<std::string, double> log10p(const std::string& dir) {
  std::map<std::string, double> out;
  for (const Row& r : read_table(qtest::read_file(dir + "/o.quorvel")))
    out[r.at("ID")] = r.at("LOG10P") == "NA" ? std::nan("") : std::stod(r.at("LOG10P"));
  return out;
}

// Every test form against R. The proportional-odds Firth fits solve the
// program's bias-reducing score equations, whose root lies close to (not at)
// the maximum of the penalised likelihood that R maximises: those p-values
// agree to about 1%, the others to the printed digits.
TEST(MultiPhenMode, TestFormsMatchR) {
  const auto g = goldens();
  struct Case {
    std::vector<std::string> args;
    std::string golden;
    bool firth;
  };
  const Case cases[] = {
      {{"--multiphen-test", "nocov_score"}, "nocov_score", false},
      {{"--multiphen-test", "cov_score"}, "cov_score", false},
      {{"--multiphen-test", "cov_score"}, "rao_cov_score", false},
      {{"--multiphen-test", "nocov_lrt", "--multiphen-firth-mult", "0"}, "nocov_lrt_plain", false},
      {{"--multiphen-test", "cov_lrt", "--multiphen-firth-mult", "0"}, "cov_lrt_plain", false},
      {{"--multiphen-test", "cov_lrt"}, "cov_lrt_firth", true},
      {{"--multiphen-test", "offset", "--multiphen-offset", "offset", "--multiphen-firth-mult", "0"},
       "offset_plain", false},
      {{"--multiphen-test", "offset"}, "offset_int_firth", true},
      // the likelihood-ratio test by offset fits is the offset test of the
      // whole null predictor
      {{"--multiphen-test", "cov_lrt", "--multiphen-approx-offset", "1", "--multiphen-firth-mult", "0"},
       "offset_plain", false},
      // a threshold of 1 sends every variant to the second stage
      {{"--multiphen-thr", "1"}, "offset_int_firth", true},
  };
  for (const Case& c : cases) {
    const std::string dir = qtest::scratch_dir("multiphen_forms");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--multiphen-tol", "1e-8", "--threads", "2"});
    const auto res = run(dir, args);
    ASSERT_EQ(res.status, 0) << res.output;
    const auto got = log10p(dir);
    const auto& want = g.at(c.golden);
    ASSERT_FALSE(want.empty());
    for (const auto& [id, p] : want) {
      ASSERT_TRUE(got.count(id)) << c.golden << " " << id;
      const double ref = -std::log10(p);
      // three-category variants are v1 to v3
      const bool pom_firth = c.firth && id <= "v3";
      const double tol = pom_firth ? 0.005 : 1e-5 * std::max(1.0, ref);
      EXPECT_NEAR(got.at(id), ref, tol) << c.golden << " " << id;
    }
    // the variant without variation gets no line
    EXPECT_FALSE(got.count("v7"));
  }
}

// The defaults: the score test without covariates, and below p = 0.001 the
// Firth offset test with the intercept ("offset_int") in its place; with
// "--multiphen-test nocov_score_addcov" the Firth likelihood-ratio test.
// Default tolerance (0.00025) of the fits.
TEST(MultiPhenMode, TwoStageDefaults) {
  const auto g = goldens();
  for (const std::string second : {"offset_int_firth", "cov_lrt_firth"}) {
    const std::string dir = qtest::scratch_dir("multiphen_default");
    std::vector<std::string> args;
    if (second == "cov_lrt_firth") args = {"--multiphen-test", "nocov_score_addcov"};
    const auto res = run(dir, args);
    ASSERT_EQ(res.status, 0) << res.output;
    const auto got = log10p(dir);
    int second_stage = 0;
    for (const auto& [id, p] : g.at("nocov_score")) {
      const bool low = p < 0.001;
      second_stage += low;
      const double ref = -std::log10(low ? g.at(second).at(id) : p);
      EXPECT_NEAR(got.at(id), ref, low ? 0.005 * std::max(1.0, ref) : 1e-4) << second << " " << id;
    }
    EXPECT_EQ(second_stage, 3);  // v2, v5 and v6
  }
}

// Header, columns, QLB layout, counters with "--multiphen-trace", and the
// same files whatever the thread count.
TEST(MultiPhenMode, LayoutsAndThreads) {
  const std::string d1 = qtest::scratch_dir("multiphen_t1"), d4 = qtest::scratch_dir("multiphen_t4");
  ASSERT_EQ(run(d1, {"--threads", "1", "--multiphen-trace"}).status, 0);
  ASSERT_EQ(run(d4, {"--threads", "4", "--multiphen-trace"}).status, 0);
  const std::string text = qtest::read_file(d1 + "/o.quorvel");
  EXPECT_EQ(text, qtest::read_file(d4 + "/o.quorvel"));
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "CHROM GENPOS ID ALLELE0 ALLELE1 MAC A1FREQ N LOG10P MULTINOM IT UP FIRTH\n");
  const auto rows = read_table(text);
  ASSERT_EQ(rows.size(), 6u);
  for (const Row& r : rows) {
    const bool three = r.at("ID") <= "v3";
    EXPECT_EQ(r.at("MULTINOM"), three ? "1" : "0") << r.at("ID");
    EXPECT_EQ(r.at("FIRTH"), three ? "0" : "1") << r.at("ID");
    EXPECT_GT(std::stoi(r.at("IT")), 0) << r.at("ID");
    EXPECT_GE(std::stoi(r.at("UP")), std::stoi(r.at("IT"))) << r.at("ID");
    EXPECT_EQ(r.at("N"), "308");
  }
  EXPECT_EQ(qtest::read_file(d1 + "/o.quorvel.Ydict"), "Y1 y1\nY2 y2\nY3 y3\n");

  // without the trace the counters stay 0
  const std::string d0 = qtest::scratch_dir("multiphen_notrace");
  ASSERT_EQ(run(d0, {}).status, 0);
  for (const Row& r : read_table(qtest::read_file(d0 + "/o.quorvel"))) EXPECT_EQ(r.at("IT") + r.at("UP"), "00");

  // QLB: "MultiPhen" in the trait field, the p-value itself, the trait
  // effects of the second stage
  const std::string dq = qtest::scratch_dir("multiphen_qlb");
  ASSERT_EQ(run(dq, {"--qlb", "cohortA"}).status, 0);
  std::istringstream is(qtest::read_file(dq + "/o.quorvel"));
  std::string line;
  std::getline(is, line);
  EXPECT_EQ(line.substr(0, 5), "Name\t");
  int lines = 0;
  while (std::getline(is, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string x;
    while (std::getline(ls, x, '\t')) f.push_back(x);
    ASSERT_EQ(f.size(), 22u) << line;
    EXPECT_EQ(f[5], "MultiPhen");
    EXPECT_EQ(f[6], "cohortA");
    EXPECT_EQ(f[8] + f[9] + f[10], "NANANA");
    const double p = std::stod(f[11]);
    EXPECT_GT(p, 0);
    const bool second = p < 0.001;
    EXPECT_EQ(f[21].find("DF=3;NO_BETA;IT=0;UP=0;BIN="), 0u) << f[21];
    EXPECT_EQ(f[21].find(";BHAT=") != std::string::npos, second) << f[21];
    lines++;
  }
  EXPECT_EQ(lines, 6);
}

// With the Firth penalty, the likelihood-ratio test by offset fits and the
// offset test of the whole null predictor fit the same models and compare
// the same penalised likelihoods (the null one with the penalty of the trait
// effects at 0, for both responses): the same p-values.
TEST(MultiPhenMode, OffsetFormOfTheLikelihoodRatioTestWithFirth) {
  const std::string a = qtest::scratch_dir("multiphen_approx"), b = qtest::scratch_dir("multiphen_offset");
  ASSERT_EQ(run(a, {"--multiphen-test", "cov_lrt", "--multiphen-approx-offset", "1"}).status, 0);
  ASSERT_EQ(run(b, {"--multiphen-test", "offset", "--multiphen-offset", "offset"}).status, 0);
  const auto pa = log10p(a), pb = log10p(b);
  ASSERT_EQ(pa.size(), 6u);
  for (const auto& [id, v] : pa) EXPECT_EQ(v, pb.at(id)) << id;
  // and close to the test with the covariates in the models
  const std::string c = qtest::scratch_dir("multiphen_lrt");
  ASSERT_EQ(run(c, {"--multiphen-test", "cov_lrt"}).status, 0);
  for (const std::string id : {"v1", "v3"}) EXPECT_NEAR(pa.at(id), log10p(c).at(id), 0.01) << id;
}

// A single Fisher-scoring iteration converges only when the start values
// already meet the criterion: no p-value here, one iteration counted.
TEST(MultiPhenMode, SingleIterationScoreTest) {
  const std::string dir = qtest::scratch_dir("multiphen_it1");
  const auto res = run(dir, {"--multiphen-test", "cov_score_it1", "--multiphen-trace"});
  ASSERT_EQ(res.status, 0) << res.output;
  for (const Row& r : read_table(qtest::read_file(dir + "/o.quorvel"))) {
    EXPECT_EQ(r.at("LOG10P"), "NA") << r.at("ID");
    EXPECT_EQ(r.at("IT"), "1") << r.at("ID");
  }
}

// Debug output goes under the output prefix: the per-evaluation lines of
// level 3 in variant order (the same file whatever the thread count); level
// 4 dumps the data of one fit and ends the run.
TEST(MultiPhenMode, DebugFiles) {
  const std::string d1 = qtest::scratch_dir("multiphen_dbg1"), d3 = qtest::scratch_dir("multiphen_dbg3");
  ASSERT_EQ(run(d1, {"--multiphen-verbose", "3", "--threads", "1"}).status, 0);
  ASSERT_EQ(run(d3, {"--multiphen-verbose", "3", "--threads", "3"}).status, 0);
  const std::string lines = qtest::read_file(d1 + "/o_ordinal.txt");
  EXPECT_GT(std::count(lines.begin(), lines.end(), '\n'), 20);
  EXPECT_EQ(lines, qtest::read_file(d3 + "/o_ordinal.txt"));
  EXPECT_EQ(qtest::read_file(d1 + "/o.quorvel"), qtest::read_file(d3 + "/o.quorvel"));

  const std::string d4 = qtest::scratch_dir("multiphen_dbg4");
  const auto res = run(d4, {"--multiphen-verbose", "4", "--threads", "3"});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.output.find("ERROR: verbose level 4: exit after dumping data into y.txt, x.txt and m.txt"),
            std::string::npos);
  const std::string y = qtest::read_file(d4 + "/o_y.txt");
  EXPECT_EQ(std::count(y.begin(), y.end(), '\n'), 320);
}

// Input errors: each ends the run with its message and status 1.
TEST(MultiPhenMode, BadInput) {
  struct Case {
    std::vector<std::string> args;
    bool strict;
    std::string message;
  };
  const Case cases[] = {
      {{}, false, "ERROR: --strict mode is required for MultiPhen test"},
      {{"--multiphen-thr", "0"}, true, "ERROR: --multiphen-thr must be in (0; 1]"},
      {{"--multiphen-thr", "1.5"}, true, "ERROR: --multiphen-thr must be in (0; 1]"},
      {{"--bt"}, true, "MultiPhen test for QTs only"},
      {{"--multiphen-test", "cov_lrt2"}, true, "run: unknown test"},
      {{"--multiphen-test", "cov_lrt", "--multiphen-optim", "Newton"}, true, "unknown optimize"},
      {{"--multiphen-test", "offset", "--multiphen-offset", "offset2"}, true, "unknown offset mode"},
      {{"--multiphen-firth-mult", "0"}, true,
       "ERROR: --multiphen-offset offset_int needs the Firth penalty (a --multiphen-firth-mult above 0)"},
  };
  for (const Case& c : cases) {
    const std::string dir = qtest::scratch_dir("multiphen_bad");
    std::string pheno = D + "pheno.txt";
    if (c.args.size() == 1 && c.args[0] == "--bt") {
      // a binary trait: 0/1 for every sample of the fixture
      pheno = dir + "/bt.txt";
      std::ofstream bt(pheno);
      bt << "FID IID b1\n";
      for (int i = 1; i <= 320; i++) bt << "f" << i << " i" << i << " " << i % 2 << "\n";
    }
    std::vector<std::string> args = {"--step", "2", "--bed", D + "g", "--phenoFile", pheno,
                                     "--covarFile", D + "covar.txt", "--bsize", "4", "--ignore-pred",
                                     "--multiphen", "--out", dir + "/o"};
    if (c.strict) args.push_back("--strict");
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto res = qtest::run_quorvel(args, dir);
    EXPECT_EQ(res.status, 1) << c.message << "\n" << res.output;
    EXPECT_NE(res.output.find(c.message), std::string::npos) << c.message << "\n" << res.output;
  }
}

}  // namespace
