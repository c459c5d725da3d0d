// Step-1 runs of the built program on the fixture of tests/data/pheno, one per
// trait type: the phenotype, covariate and sample-count lines of the log
// (expected lines counted by make_fixtures.sh), followed by the run
// preparation (not by an error of the readers).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pheno_fixture.h"

namespace {

std::vector<std::string> expected_lines(const std::string& type) {
  std::ifstream in(phenotest::data_dir() + "expected_" + type + ".txt");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

TEST(RunLog, EachTraitType) {
  const std::string d = phenotest::data_dir();
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"qt", {"--qt"}},
      {"bt", {"--bt"}},
      {"ct", {"--ct"}},
      {"t2e", {"--t2e", "--phenoColList", "time1,time2", "--eventColList", "event1,event2"}},
  };
  for (const auto& r : runs) {
    const std::string dir = qtest::scratch_dir("log_" + r.first);
    std::vector<std::string> args = {"--step", "1", "--bed", d + "geno", "--phenoFile", d + "pheno_" + r.first + ".txt",
                                     "--covarFile", d + "covar.txt", "--catCovarList", "sex,group",
                                     "--bsize", "5", "--threads", "2", "--out", dir + "/out"};
    args.insert(args.end(), r.second.begin(), r.second.end());
    const auto res = qtest::run_quorvel(args);
    const std::string log = qtest::read_file(dir + "/out.log");

    const auto exp = expected_lines(r.first);
    ASSERT_EQ(exp.size(), 7u);
    // Phenotype block, then the covariate block, then the analysed samples and the summary.
    std::string want = " * phenotypes       : [" + d + "pheno_" + r.first + ".txt] " + exp[0] + "\n";
    if (r.first == "qt") want += "   -keeping and mean-imputing missing observations (done for each trait)\n";
    want += exp[1] + "\n * covariates: [" + d + "covar.txt] n_cov = 3\n";
    for (size_t k = 2; k < exp.size(); k++) want += exp[k] + "\n";
    const size_t at = log.find(want);
    ASSERT_NE(at, std::string::npos) << r.first << "\nwanted:\n" << want << "\nlog:\n" << log;
    EXPECT_NE(log.compare(at + want.size(), 6, "ERROR:"), 0) << r.first << "\n" << log;
  }
}
