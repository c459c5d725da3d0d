// The LOCO row of the last chromosome code (X, 23) when that chromosome has
// blocks (tests/data/loco_chrx: the step-2 genotypes with chromosome 2 moved
// to X): it leaves out chromosome 23's own contribution, so it is not the
// whole-genome prediction, while the rows of chromosomes without blocks are;
// and the rows add up as step 2's "--force-ltco" relies on (rows 1 and 23
// sum to the whole-genome prediction).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA);

// Rows of a prediction file by their first field, as numbers.
std::map<std::string, std::vector<double>> rows(const std::string& text) {
  std::map<std::string, std::vector<double>> out;
  std::istringstream is(text);
  std::string line;
  std::getline(is, line);  // the sample header
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::string key, v;
    ls >> key;
    while (ls >> v) out[key].push_back(std::stod(v));
  }
  return out;
}

}  // namespace

TEST(LocoChrX, LastChromosomeRowLeavesItsOwnBlocksOut) {
  for (const std::string cv : {"kfold", "loocv"}) {
    SCOPED_TRACE(cv);
    const std::string dir = qtest::scratch_dir("loco_chrx");
    std::vector<std::string> args = {"--step", "1", "--bed", D + "/loco_chrx/geno", "--phenoFile",
                                     D + "/step2/pheno.txt", "--phenoColList", "y1", "--covarFile",
                                     D + "/step2/covar.txt", "--bsize", "40", "--print-prs", "--out", dir + "/o"};
    if (cv == "loocv") args.push_back("--loocv");
    const auto r = qtest::run_quorvel(args, dir);
    ASSERT_EQ(r.status, 0) << r.output;
    const auto loco = rows(qtest::read_file(dir + "/o_1.loco"));
    const auto prs = rows(qtest::read_file(dir + "/o_1.prs"));
    ASSERT_EQ(loco.size(), 23u);
    const std::vector<double>& W = prs.at("0");
    const std::vector<double>& r1 = loco.at("1");
    const std::vector<double>& r23 = loco.at("23");
    ASSERT_EQ(r23.size(), W.size());
    // Chromosomes without blocks: the whole-genome prediction itself.
    for (int c = 2; c <= 22; c++) EXPECT_EQ(loco.at(std::to_string(c)), W) << c;
    int differ = 0;
    for (size_t i = 0; i < W.size(); i++) {
      differ += std::fabs(r23[i] - W[i]) > 1e-5 * (std::fabs(W[i]) + 1e-3);
      // W = (chr 1 part) + (chr 23 part); row 1 = W - chr 1, row 23 = W - chr 23.
      EXPECT_NEAR(r1[i] + r23[i], W[i], 1e-5 * (std::fabs(r1[i]) + std::fabs(r23[i])) + 1e-9) << i;
    }
    EXPECT_GT(differ, static_cast<int>(W.size()) * 9 / 10);
    EXPECT_NE(r23, r1);
  }
}
