// A binary trait that one rare variant separates completely: its cases are
// exactly the variant's carriers (tests/data/firth_separated, made by its
// make_fixtures.sh). The Firth estimate is finite but far out and the fits
// need many iterations (brglm2 takes about 300): both the full and the
// approximate per-variant tests must end with a finite line, the full one
// equal to brglm2's fit and penalised likelihood-ratio statistic.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "step2/tables.h"
#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/firth_separated/";
const std::string G = std::string(QUORVEL_TEST_DATA) + "/step2/";

using step2_tables::num;
using step2_tables::read_table;
using step2_tables::Row;

}  // namespace

TEST(FirthSeparated, StrongestSignalEndsWithAFiniteLine) {
  const Row ref = read_table(qtest::read_file(D + "ref_firth.txt")).at(0);
  const std::string id = ref.at("ID");
  struct Case {
    std::string name;
    std::vector<std::string> extra;
  };
  for (const Case& c : std::vector<Case>{{"full", {}}, {"approximate", {"--approx"}}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = qtest::scratch_dir("firth_separated");
    std::vector<std::string> args = {"--step",      "2",      "--bed",  G + "geno", "--phenoFile", D + "pheno.txt",
                                     "--covarFile", G + "covar.txt", "--bt",   "--firth",  "--ignore-pred",
                                     "--bsize",     "50",     "--out",  dir + "/o"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = qtest::run_quorvel(args, dir);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Number of failed tests : (0/"), std::string::npos) << r.output;
    const std::string out = qtest::read_file(dir + "/o_y.quorvel");
    EXPECT_EQ(out.find("TEST_FAIL"), std::string::npos) << out;
    const Row* row = nullptr;
    const std::vector<Row> rows = read_table(out);
    for (const Row& x : rows)
      if (x.at("ID") == id) row = &x;
    ASSERT_NE(row, nullptr);
    for (const char* k : {"BETA", "SE", "CHISQ", "LOG10P"}) EXPECT_TRUE(std::isfinite(num(*row, k))) << k;
    if (c.name == "full") {
      // The flat likelihood far out leaves BETA to the score tolerance; the
      // statistic is sharp.
      EXPECT_NEAR(num(*row, "BETA"), num(ref, "BETA"), 0.05);
      EXPECT_NEAR(num(*row, "SE"), num(ref, "SE"), 0.02);
      EXPECT_NEAR(num(*row, "CHISQ"), num(ref, "CHISQ"), 1e-3 * num(ref, "CHISQ"));
    } else {
      // Covariates held at their null fit: the same direction, far out.
      EXPECT_LT(num(*row, "BETA"), -5);
      EXPECT_GT(num(*row, "CHISQ"), 0.7 * num(ref, "CHISQ"));
    }
  }
}
