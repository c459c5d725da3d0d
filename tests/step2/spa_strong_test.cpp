// The saddle-point test on the strongest rare-variant signals of a binary
// trait with few cases (tests/data/spa_strong, made by its make_fixtures.R:
// 20 cases among 400 samples, carriers nearly all cases). Far out in the
// tail the plain form's exponentials overflow, and the score's other tail
// may lie beyond what the score can reach; these variants must still get
// their corrected p-value, equal to that of the cumulant generating function
// written out in R, in the dense and in the sparse form, and end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "step2/step2.h"
#include "step2/tables.h"
#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/spa_strong/";

using step2_tables::Row;
using step2_tables::num;
using step2_tables::read_table;

struct Inputs {
  Eigen::VectorXd mu, wsqrt;
  std::vector<Eigen::VectorXd> gw;
  std::vector<Eigen::SparseVector<double>> nz;
  std::vector<Row> gold;
  Inputs() {
    const std::vector<Row> rows = read_table(qtest::read_file(D + "null_inputs.txt"));
    gold = read_table(qtest::read_file(D + "golden_spa.txt"));
    const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
    mu.resize(n);
    wsqrt.resize(n);
    gw.assign(gold.size(), Eigen::VectorXd(n));
    nz.assign(gold.size(), Eigen::SparseVector<double>(n));
    for (Eigen::Index i = 0; i < n; i++) {
      const Row& r = rows[static_cast<size_t>(i)];
      mu(i) = num(r, "mu");
      wsqrt(i) = num(r, "wsqrt");
      for (size_t j = 0; j < gold.size(); j++) {
        gw[j](i) = num(r, "gw" + std::to_string(j + 1));
        if (r.at("nz" + std::to_string(j + 1)) == "1") nz[j].insertBack(i) = 1;
      }
    }
  }
};

}  // namespace

TEST(SpaStrongSignals, MatchesTheCgfWrittenOutInR) {
  const Inputs in;
  ASSERT_EQ(in.gold.size(), 8u);
  const ArrayXb mask = ArrayXb::Constant(in.mu.size(), true);
  for (size_t j = 0; j < in.gold.size(); j++) {
    const Row& g = in.gold[j];
    for (bool sparse : {false, true}) {
      SCOPED_TRACE(g.at("variant") + (sparse ? " sparse" : " dense"));
      double chisq = -1, logp = -1;
      bool fail = false;
      run_SPA_test_snp(chisq, logp, num(g, "z"), num(g, "V"), sparse, &in.nz[j], in.gw[j], in.mu, in.wsqrt, mask,
                       fail, 0.0001220703125, 1000, -999, 2.2250738585072014e-307);
      ASSERT_FALSE(fail);
      const double ref = num(g, sparse ? "log10p_sparse" : "log10p_dense");
      // The root is found to the iteration's tolerance on K' (2^-13).
      EXPECT_NEAR(logp, ref, 2e-3 * ref + 1e-4);
      EXPECT_TRUE(std::isfinite(chisq) && chisq >= 0);
    }
  }
}

// End to end: no variant of the fixture fails the correction, and the
// corrected p-values are R's (the sparse form for these rare variants; the
// variants above the threshold keep their normal p-value).
TEST(SpaStrongSignals, StepTwoCorrectsEveryVariant) {
  const Inputs in;
  const std::string dir = qtest::scratch_dir("spa_strong");
  const auto r = qtest::run_quorvel({"--step", "2", "--bed", D + "geno", "--phenoFile", D + "pheno.txt", "--covarFile",
                                     D + "covar.txt", "--bt", "--spa", "--ignore-pred", "--bsize", "8", "--minMAC",
                                     "1", "--out", dir + "/o"},
                                    dir);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string out = qtest::read_file(dir + "/o_y.quorvel");
  EXPECT_EQ(out.find("TEST_FAIL"), std::string::npos) << out;
  std::map<std::string, const Row*> gold;
  for (const Row& g : in.gold) gold[g.at("variant")] = &g;
  int seen = 0;
  for (const Row& row : read_table(out)) {
    SCOPED_TRACE(row.at("ID"));
    const Row& g = *gold.at(row.at("ID"));
    // Above the correction threshold (p 0.05) the normal p-value stands.
    const bool corrected = num(g, "log10p_normal") > -std::log10(0.05);
    const double ref = num(g, !corrected ? "log10p_normal" : "log10p_sparse");
    // The null fit converges to its own tolerance: 0.5% on -log10 p.
    EXPECT_NEAR(num(row, "LOG10P"), ref, 5e-3 * ref + 1e-3);
    seen++;
  }
  EXPECT_EQ(seen, 8);
}
