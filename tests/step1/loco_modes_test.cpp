// Step 1 end to end on the example data of example/ (the built program):
// predictions in memory, in level-0 files (--lowmem) and from split level-0
// jobs (--split-l0, --run-l0, --run-l1) give byte-identical LOCO files; K-fold
// with one analysed sample per fold agrees with --loocv, with every sample
// analysed and with a few samples left out of the analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "support/run_binary.h"

namespace {

std::string example(const std::string& name) {
  return std::string(QUORVEL_TEST_DATA) + "/../../example/" + name;
}

std::vector<std::string> base_args(const std::string& covar) {
  return {"--step", "1", "--bed", example("example"), "--phenoFile", example("phenotypes.txt"),
          "--covarFile", covar, "--bsize", "200", "--threads", "2"};
}

void run_ok(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  const qtest::RunResult r = qtest::run_quorvel(args);
  ASSERT_EQ(r.status, 0) << r.output;
}

// key -> values of the chromosome rows (NaN for "NA").
std::map<std::string, std::vector<double>> parse_loco(const std::string& name) {
  std::ifstream in(name);
  std::string line, tok;
  std::getline(in, line);
  std::istringstream hs(line);
  hs >> tok;
  std::vector<std::string> keys;
  while (hs >> tok) keys.push_back(tok);
  std::map<std::string, std::vector<double>> out;
  while (std::getline(in, line)) {
    std::istringstream rs(line);
    rs >> tok;
    for (const std::string& k : keys) {
      rs >> tok;
      out[k].push_back(tok == "NA" ? NAN : std::stod(tok));
    }
  }
  return out;
}

}  // namespace

TEST(LocoModes, MemoryLowmemAndJobsGiveIdenticalFiles) {
  const std::string dir = qtest::scratch_dir("loco_modes");
  const auto args = base_args(example("covariates.txt"));
  run_ok(args, {"--out", dir + "/mem"});
  run_ok(args, {"--lowmem", "--out", dir + "/low"});
  run_ok(args, {"--split-l0", dir + "/jobs,3", "--out", dir + "/split"});
  for (const char* k : {"1", "2", "3"}) run_ok(args, {"--run-l0", dir + "/jobs.master," + k, "--out", dir + "/job" + k});
  run_ok(args, {"--run-l1", dir + "/jobs.master", "--out", dir + "/l1"});
  run_ok(args, {"--loocv", "--out", dir + "/mem_loo"});
  run_ok(args, {"--loocv", "--lowmem", "--out", dir + "/low_loo"});
  for (const char* t : {"_1.loco", "_2.loco"}) {
    const std::string mem = qtest::read_file(dir + "/mem" + t);
    EXPECT_EQ(mem.substr(0, 8), "FID_IID ");
    EXPECT_EQ(mem, qtest::read_file(dir + "/low" + t)) << t;
    EXPECT_EQ(mem, qtest::read_file(dir + "/l1" + t)) << t;
    EXPECT_EQ(qtest::read_file(dir + "/mem_loo" + t), qtest::read_file(dir + "/low_loo" + t)) << t;
  }
  // The jobs' level-0 files are removed by the level-1 run.
  EXPECT_FALSE(std::ifstream(dir + "/jobs_job1_l0_Y1").good());
  const std::string list = qtest::read_file(dir + "/mem_pred.list");
  EXPECT_EQ(list.substr(0, 3), "Y1 ");
}

TEST(LocoModes, SingleSampleFoldsEqualLoocv) {
  const std::string dir = qtest::scratch_dir("loco_kfold_loo");
  // The first 120 samples; the second case drops three of them from the
  // analysis (missing covariate).
  std::ifstream cov(example("covariates.txt"));
  std::ofstream keep(dir + "/keep.txt"), cov_na(dir + "/cov_na.txt");
  std::string line;
  for (int i = 0; std::getline(cov, line); i++) {
    std::istringstream is(line);
    std::string fid, iid, age, sex;
    is >> fid >> iid >> age >> sex;
    if (i >= 1 && i <= 120) keep << fid << " " << iid << "\n";
    if (i == 5 || i == 40 || i == 77) age = "NA";
    cov_na << fid << " " << iid << " " << age << " " << sex << "\n";
  }
  keep.close();
  cov_na.close();
  struct Case {
    std::string covar, folds;
  };
  for (const Case& c : {Case{example("covariates.txt"), "120"}, Case{dir + "/cov_na.txt", "117"}}) {
    auto args = base_args(c.covar);
    args.insert(args.end(), {"--keep", dir + "/keep.txt", "--bsize", "100", "--l0", "3"});
    run_ok(args, {"--cv", c.folds, "--out", dir + "/kf" + c.folds});
    run_ok(args, {"--loocv", "--out", dir + "/loo" + c.folds});
    for (const char* t : {"_1.loco", "_2.loco"}) {
      const auto a = parse_loco(dir + "/kf" + c.folds + t), b = parse_loco(dir + "/loo" + c.folds + t);
      ASSERT_EQ(a.size(), static_cast<size_t>(std::stoi(c.folds)));
      ASSERT_EQ(b.size(), a.size());
      double worst = 0;
      for (const auto& kv : a) {
        const std::vector<double>& y = b.at(kv.first);
        ASSERT_EQ(y.size(), 23u);
        for (size_t r = 0; r < y.size(); r++) {
          ASSERT_EQ(std::isnan(kv.second[r]), std::isnan(y[r]));
          if (!std::isnan(y[r])) worst = std::max(worst, std::abs(kv.second[r] - y[r]) / (1e-3 + std::abs(y[r])));
        }
      }
      // Both files print 6 significant digits of the same numbers.
      EXPECT_LT(worst, 2e-5) << c.folds << t;
    }
  }
}
