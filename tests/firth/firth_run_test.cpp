// Step-2 runs with Firth corrections on the step-2 genotypes and the binary
// and time-to-event traits of tests/data/firth_e2e (made by make_fixtures.sh):
// Firth on every variant against plink2 --glm firth, the gated approximate
// test, stored null estimates, thread counts, ADAM, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "step2/tables.h"
#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/firth_e2e/";
const std::string G = std::string(QUORVEL_TEST_DATA) + "/step2/";

using step2_tables::num;
using step2_tables::read_table;
using step2_tables::Row;

std::map<std::string, Row> by_id(const std::string& file) {
  std::map<std::string, Row> out;
  for (const Row& r : read_table(qtest::read_file(file))) out[r.at("ID")] = r;
  return out;
}

qtest::RunResult run_bt(const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--step", "2", "--bed", G + "geno", "--phenoFile", D + "pheno_bt.txt",
                                   "--phenoColList", "b1,b2", "--covarFile", G + "covar.txt", "--bt", "--firth",
                                   "--bsize", "50", "--out", dir + "/o"};
  args.insert(args.end(), extra.begin(), extra.end());
  return qtest::run_quorvel(args, D);
}

}  // namespace

// Full Firth refits on every variant, without step-1 predictions: plink2's
// own method, so BETA and SE agree to the per-variant tolerance; every test
// is corrected and counted, and the rare variant whose carriers are all cases
// has a finite estimate.
TEST(FirthRun, FullFirthEveryVariantMatchesPlink2) {
  const std::string dir = qtest::scratch_dir("firth_full");
  auto res = run_bt(dir, {"--pThresh", "0.999999", "--ignore-pred", "--threads", "2"});
  ASSERT_EQ(res.status, 0) << res.output;
  EXPECT_NE(res.output.find("Number of tests with Firth correction : 480\nNumber of failed tests : (0/480)"),
            std::string::npos)
      << res.output;
  const auto got = by_id(dir + "/o_b1.quorvel");
  const auto ref = read_table(qtest::read_file(D + "ref_firth.b1.glm.firth"));
  ASSERT_EQ(got.size(), ref.size());
  for (const Row& r : ref) {
    const Row& g = got.at(r.at("ID"));
    ASSERT_EQ(g.at("ALLELE1"), r.at("A1"));
    EXPECT_NEAR(num(g, "BETA"), num(r, "BETA"), 1e-3) << r.at("ID");
    EXPECT_NEAR(num(g, "SE"), num(r, "SE"), 5e-4) << r.at("ID");
  }
  const std::string rare = "snp142";
  const Row s = by_id(dir + "/o_b2.quorvel").at(rare);  // a copy: the map is a temporary
  EXPECT_TRUE(std::isfinite(num(s, "BETA")));
  EXPECT_GT(num(s, "LOG10P"), 5);
  EXPECT_EQ(s.at("EXTRA"), "NA");
}

// The gated approximate test with step-1 predictions: output independent of
// the thread count; ADAM warm starts repeat byte for byte whatever the seed;
// null estimates written, read back ("--use-null-firth") and computed for
// every chromosome first ("--compute-all") give the same results.
TEST(FirthRun, ApproximateThreadsAdamAndStoredNullEstimates) {
  const std::string d1 = qtest::scratch_dir("firth_t1"), d4 = qtest::scratch_dir("firth_t4");
  auto r1 = run_bt(d1, {"--approx", "--pred", D + "bt_pred.list", "--threads", "1", "--write-null-firth"});
  auto r4 = run_bt(d4, {"--approx", "--pred", D + "bt_pred.list", "--threads", "4", "--write-null-firth"});
  ASSERT_EQ(r1.status, 0) << r1.output;
  ASSERT_EQ(r4.status, 0) << r4.output;
  for (const std::string t : {"b1", "b2"})
    EXPECT_EQ(qtest::read_file(d1 + "/o_" + t + ".quorvel"), qtest::read_file(d4 + "/o_" + t + ".quorvel")) << t;
  EXPECT_EQ(qtest::read_file(d1 + "/o_1.firth"), qtest::read_file(d4 + "/o_1.firth"));
  EXPECT_NE(r1.output.find("List of files with null Firth estimates written to: [" + d1 + "/o_firth.list]"),
            std::string::npos)
      << r1.output;
  const std::string list = qtest::read_file(d1 + "/o_firth.list");
  EXPECT_EQ(list, "b1 " + d1 + "/o_1.firth\nb2 " + d1 + "/o_2.firth\n");
  const std::string firth1 = qtest::read_file(d1 + "/o_1.firth");
  EXPECT_EQ(std::count(firth1.begin(), firth1.end(), '\n'), 2);  // one line per chromosome

  const auto base = by_id(d1 + "/o_b1.quorvel");
  const auto compare = [&](const std::string& file, double tol) {
    const auto other = by_id(file);
    ASSERT_EQ(other.size(), base.size());
    for (const auto& kv : base) {
      EXPECT_NEAR(num(other.at(kv.first), "BETA"), num(kv.second, "BETA"), tol) << kv.first;
      EXPECT_NEAR(num(other.at(kv.first), "LOG10P"), num(kv.second, "LOG10P"), tol) << kv.first;
    }
  };
  const std::string du = qtest::scratch_dir("firth_use");
  auto ru = run_bt(du, {"--approx", "--pred", D + "bt_pred.list", "--use-null-firth", d1 + "/o_firth.list"});
  ASSERT_EQ(ru.status, 0) << ru.output;
  compare(du + "/o_b1.quorvel", 1e-3);
  const std::string dc = qtest::scratch_dir("firth_all");
  auto rc = run_bt(dc, {"--approx", "--pred", D + "bt_pred.list", "--write-null-firth", "--compute-all"});
  ASSERT_EQ(rc.status, 0) << rc.output;
  EXPECT_NE(rc.output.find("-computing and storing null Firth estimates for all chromosomes..."), std::string::npos);
  compare(dc + "/o_b1.quorvel", 1e-3);

  std::string adam[2];
  for (int k = 0; k < 2; k++) {
    const std::string da = qtest::scratch_dir("firth_adam" + std::to_string(k));
    auto ra = run_bt(da, {"--approx", "--pred", D + "bt_pred.list", "--use-adam", "--seed", k ? "7" : "123"});
    ASSERT_EQ(ra.status, 0) << ra.output;
    adam[k] = qtest::read_file(da + "/o_b1.quorvel");
  }
  EXPECT_EQ(adam[0], adam[1]);
  EXPECT_FALSE(adam[0].empty());
}

// QLB layout: Firth models, exp(BETA) effects with their intervals.
TEST(FirthRun, QlbFirthModel) {
  const std::string dir = qtest::scratch_dir("firth_qlb");
  auto res = run_bt(dir, {"--approx", "--pred", D + "bt_pred.list", "--qlb", "C1"});
  ASSERT_EQ(res.status, 0) << res.output;
  const std::string plain = qtest::scratch_dir("firth_plain");
  ASSERT_EQ(run_bt(plain, {"--approx", "--pred", D + "bt_pred.list"}).status, 0);
  const auto reg = by_id(plain + "/o_b1.quorvel");
  std::istringstream is(qtest::read_file(dir + "/o_b1.quorvel"));
  std::string line;
  std::getline(is, line);
  int seen = 0;
  while (std::getline(is, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string w;
    while (std::getline(ls, w, '\t')) f.push_back(w);
    ASSERT_GE(f.size(), 12u);
    EXPECT_NE(f[7].find("FIRTH"), std::string::npos) << f[7];
    if (f[0] == "snp10") {
      const double beta = num(reg.at("snp10"), "BETA"), se = num(reg.at("snp10"), "SE");
      EXPECT_NEAR(std::stod(f[8]), std::exp(beta), 1e-4 * std::exp(beta));
      EXPECT_NEAR(std::stod(f[9]), std::exp(beta - 1.959963984540054 * se), 1e-3);
      EXPECT_NEAR(std::stod(f[10]), std::exp(beta + 1.959963984540054 * se), 1e-3);
      seen++;
    }
  }
  EXPECT_EQ(seen, 1);
}

// Time-to-event traits: full and approximate Cox-Firth corrections run and
// agree closely on the strong variant.
TEST(FirthRun, TimeToEvent) {
  std::map<std::string, Row> out[2];
  for (int approx = 0; approx < 2; approx++) {
    const std::string dir = qtest::scratch_dir("firth_t2e" + std::to_string(approx));
    std::vector<std::string> args = {"--step", "2", "--bed", G + "geno", "--phenoFile", D + "pheno_bt.txt",
                                     "--phenoColList", "tt", "--eventColList", "ev", "--covarFile", G + "covar.txt",
                                     "--t2e", "--firth", "--pred", D + "t2e_pred.list", "--bsize", "50", "--out",
                                     dir + "/o"};
    if (approx) args.push_back("--approx");
    auto res = qtest::run_quorvel(args, D);
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find("Number of failed tests : (0/"), std::string::npos) << res.output;
    out[approx] = by_id(dir + "/o_tt.quorvel");
  }
  EXPECT_NEAR(num(out[0].at("snp10"), "BETA"), num(out[1].at("snp10"), "BETA"), 0.02);
  EXPECT_GT(num(out[0].at("snp10"), "LOG10P"), 10);
}

// A time-to-event trait without covariates: the full mode has no null Firth
// fit, and its one-coefficient test keeps the step-1 prediction as offset,
// as the approximate mode does (whose null Firth predictor is that offset).
TEST(FirthRun, TimeToEventWithoutCovariatesKeepsPrediction) {
  std::string out[2];
  for (int approx = 0; approx < 2; approx++) {
    const std::string dir = qtest::scratch_dir("firth_t2e_nocov" + std::to_string(approx));
    std::vector<std::string> args = {"--step", "2", "--bed", G + "geno", "--phenoFile", D + "pheno_bt.txt",
                                     "--phenoColList", "tt", "--eventColList", "ev", "--t2e", "--firth", "--pred",
                                     D + "t2e_pred.list", "--bsize", "50", "--out", dir + "/o"};
    if (approx) args.push_back("--approx");
    auto res = qtest::run_quorvel(args, D);
    ASSERT_EQ(res.status, 0) << res.output;
    out[approx] = qtest::read_file(dir + "/o_tt.quorvel");
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_GT(out[0].size(), 1000u);
}

// Bad stored-estimate input ends the run with its message.
TEST(FirthRun, BadNullFirthList) {
  const std::string dir = qtest::scratch_dir("firth_bad");
  {
    std::ofstream(dir + "/l.list") << "b1 " << dir << "/x.firth extra\n";
  }
  auto res = run_bt(dir, {"--approx", "--pred", D + "bt_pred.list", "--use-null-firth", dir + "/l.list"});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.output.find("ERROR: incorrectly formatted blup list file : " + dir + "/l.list"), std::string::npos)
      << res.output;
  {
    std::ofstream(dir + "/l.list") << "b1 " << dir << "/x.firth\n";
    std::ofstream(dir + "/x.firth") << "1 0.1 NA 0.3 0.1 0.2\n";
  }
  res = run_bt(dir, {"--approx", "--pred", D + "bt_pred.list", "--use-null-firth", dir + "/l.list"});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.output.find("ERROR: no missing values allowed in file"), std::string::npos) << res.output;
}
