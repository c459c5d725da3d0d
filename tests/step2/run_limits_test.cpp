// Step-2 limits on the committed fixture (tests/data/step2: 240 variants,
// 120 per chromosome): a block size past the variants there are works at the
// variants there are, with the same results; a start past the last block is
// an error, not header-only files.
#include <gtest/gtest.h>

#include <fstream>

#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/step2/";

qtest::RunResult run(const std::string& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--step", "2", "--bed", D + "geno", "--phenoFile", D + "pheno.txt",
                                   "--covarFile", D + "covar.txt", "--ignore-pred", "--out", dir + "/o"};
  args.insert(args.end(), extra.begin(), extra.end());
  return qtest::run_quorvel(args, dir);
}

}  // namespace

TEST(RunLimits, BlockSizeIsCappedAtTheVariantsThereAre) {
  const std::string ref = qtest::scratch_dir("limits_bs120");
  const std::string big = qtest::scratch_dir("limits_bsbig");
  auto r = run(ref, {"--bsize", "120"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* bsize : {"121", "100000000", "2147483647"}) {
    SCOPED_TRACE(bsize);
    auto b = run(big, {"--bsize", bsize});
    ASSERT_EQ(b.status, 0) << b.output;
    EXPECT_NE(b.output.find(" * block size       : [120]\n"), std::string::npos) << b.output;
    EXPECT_NE(b.output.find(" * # blocks         : [2]\n"), std::string::npos) << b.output;
    // The memory estimate is that of blocks of 120 variants.
    const auto estimate = [](const std::string& out) {
      const size_t at = out.find(" * approximate memory usage : ");
      return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_EQ(estimate(b.output), estimate(r.output));
    EXPECT_FALSE(estimate(b.output).empty());
    for (const char* trait : {"y1", "y2", "y3"})
      EXPECT_EQ(qtest::read_file(big + "/o_" + trait + ".quorvel"), qtest::read_file(ref + "/o_" + trait + ".quorvel"))
          << trait;
  }
}

TEST(RunLimits, StartingBlockPastTheLastBlockStops) {
  struct Case {
    std::vector<std::string> extra;
    std::string message;  // "" = the run ends with status 0
  };
  const std::vector<Case> cases = {
      {{"--bsize", "50", "--starting-block", "7"},
       "ERROR: Starting block > number of blocks analyzed\n(--starting-block 7; the run has 6 blocks of at most 50 "
       "variants)\n"},
      {{"--bsize", "100000000", "--starting-block", "3"},
       "ERROR: Starting block > number of blocks analyzed\n(--starting-block 3; the run has 2 blocks of at most 120 "
       "variants)\n"},
      {{"--bsize", "50", "--starting-block", "6"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra[3]);
    const std::string dir = qtest::scratch_dir("limits_start");
    auto r = run(dir, c.extra);
    if (c.message.empty()) {
      ASSERT_EQ(r.status, 0) << r.output;
      // Block 6 is the last 20 variants of chromosome 2.
      const std::string y1 = qtest::read_file(dir + "/o_y1.quorvel");
      EXPECT_NE(y1.find(" snp221 "), std::string::npos);
      EXPECT_EQ(y1.find(" snp220 "), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(std::ifstream(dir + "/o_y1.quorvel").good());
  }
}
