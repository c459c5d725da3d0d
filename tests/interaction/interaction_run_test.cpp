// End-to-end interaction tests on the genotypes of tests/data/step2 (trait y1,
// binary trait b1 of step2_nonqt, interaction covariate c1): every line of
// the first 40 variants against R (tests/data/interaction/make_golden.R:
// lm with sandwich HC3/HC4, plain lm, optim for the heteroskedastic model,
// glm with offset and HC3, brglm2 and penalised likelihood ratios by hand),
// then the routing of variants to the tests, the optional outputs and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "step2/tables.h"
#include "support/run_binary.h"

namespace {

const std::string DATA = std::string(QUORVEL_TEST_DATA) + "/";
const std::string S2 = DATA + "step2/";

// (variant, TEST) -> BETA SE CHISQ LOG10P as printed.
using Lines = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

std::vector<std::string> base_args(const std::string& dir, bool binary) {
  std::vector<std::string> a = {"--step", "2", "--bed", S2 + "geno", "--covarFile", S2 + "covar.txt",
                                "--ignore-pred", "--bsize", "100", "--out", dir + "/o", "--threads", "2"};
  if (binary) {
    for (const char* s : {"--bt", "--phenoFile"}) a.push_back(s);
    a.push_back(DATA + "step2_nonqt/pheno_bt.txt");
    a.push_back("--phenoColList");
    a.push_back("b1");
  } else {
    a.push_back("--phenoFile");
    a.push_back(S2 + "pheno.txt");
    a.push_back("--phenoColList");
    a.push_back("y1");
  }
  return a;
}

qtest::RunResult run(const std::string& dir, bool binary, const std::vector<std::string>& extra) {
  std::vector<std::string> a = base_args(dir, binary);
  a.insert(a.end(), extra.begin(), extra.end());
  return qtest::run_quorvel(a, dir);
}

Lines read_lines(const std::string& path) {
  Lines out;
  std::istringstream is(qtest::read_file(path));
  std::string line;
  std::getline(is, line);
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    if (f.size() >= 12) out[{f[2], f[7]}] = {f[8], f[9], f[10], f[11]};
  }
  return out;
}

std::map<std::string, Lines> golden() {
  std::map<std::string, Lines> g;
  std::istringstream is(qtest::read_file(DATA + "interaction/golden.txt"));
  std::string c, v, t, b, s, x, l;
  while (is >> c >> v >> t >> b >> s >> x >> l) g[c][{v, t}] = {b, s, x, l};
  return g;
}

// Relative difference of two printed values (NA must match NA).
double diff(const std::string& a, const std::string& b) {
  if (a == "NA" || b == "NA") return a == b ? 0 : 1e9;
  const double x = std::stod(a), y = std::stod(b);
  return std::fabs(x - y) / (std::fabs(x) + 1e-3);
}

}  // namespace

TEST(InteractionRun, EveryLineMatchesR) {
  struct Case {
    std::string name;
    bool binary;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"qt_hc3", false, {"--force-robust"}},
      {"qt_hc4", false, {"--force-hc4", "--rare-mac", "2000"}},
      {"qt_plain", false, {"--no-robust"}},
      {"qt_nocondtl", false, {"--no-condtl", "--force-robust"}},
      {"qt_hlm", false, {}},
      {"qt_hlm_nocondtl", false, {"--no-condtl"}},
      {"bt", true, {}},
      {"bt_sandwich", true, {"--rare-mac", "10"}},
      {"bt_force", true, {"--force-robust"}},
      {"bt_nocondtl", true, {"--no-condtl"}},
      {"bt_firth", true, {"--firth", "--pThresh", "0.05"}},
      {"bt_firth_nocondtl", true, {"--no-condtl", "--firth", "--pThresh", "0.05"}},
  };
  const auto gold = golden();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = qtest::scratch_dir("inter_" + c.name);
    std::vector<std::string> extra = {"--interaction", "c1"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto r = run(dir, c.binary, extra);
    ASSERT_EQ(r.status, 0) << r.output;
    const Lines out = read_lines(dir + (c.binary ? "/o_b1.quorvel" : "/o_y1.quorvel"));
    const Lines& g = gold.at(c.name);
    ASSERT_FALSE(g.empty());
    for (const auto& [key, want] : g) {
      auto it = out.find(key);
      ASSERT_NE(it, out.end()) << key.first << " " << key.second;
      for (int i = 0; i < 4; i++)
        EXPECT_LT(diff(want[i], it->second[i]), 1e-4)
            << key.first << " " << key.second << " field " << i << ": " << want[i] << " vs " << it->second[i];
    }
  }
}
