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
    const std::vector<std::string> f = qtest::split_fields(line);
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
      // An odd number of samples: the sums over the samples end on one sample.
      {"odd_qt_hc3", false, {"--force-robust", "--remove", DATA + "interaction/remove_last.txt"}},
      {"odd_qt_nocondtl", false, {"--no-condtl", "--force-robust", "--remove", DATA + "interaction/remove_last.txt"}},
      {"odd_bt", true, {"--remove", DATA + "interaction/remove_last.txt"}},
      {"odd_bt_nocondtl", true, {"--no-condtl", "--remove", DATA + "interaction/remove_last.txt"}},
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

namespace {

// The interaction lines of one variant in a result file, in order.
std::vector<std::string> int_tests(const std::string& path, const std::string& id) {
  std::vector<std::string> out;
  std::istringstream is(qtest::read_file(path));
  std::string line;
  while (std::getline(is, line)) {
    const std::vector<std::string> f = qtest::split_fields(line);
    if (f.size() > 7 && f[2] == id && f[7].find("-INT_") != std::string::npos) out.push_back(f[7]);
  }
  return out;
}

}  // namespace

// Which test a variant takes: the heteroskedastic model below --rare-mac
// (strictly), HC4 at or below it with --force-hc4, the binary sandwich above
// it when a model-based p is below 0.05. snp1 has MAC 218, snp5 239 (b1).
TEST(InteractionRun, RoutingByMinorAlleleCount) {
  struct Case {
    bool binary;
    std::vector<std::string> extra;
    std::string variant, golden_case;
  };
  const std::vector<Case> cases = {
      {false, {"--rare-mac", "218"}, "snp1", "qt_hc3"},
      {false, {"--rare-mac", "219"}, "snp1", "qt_hlm"},
      {false, {"--rare-mac", "100000", "--force-robust"}, "snp1", "qt_hc3"},
      {false, {"--rare-mac", "100000", "--no-robust"}, "snp1", "qt_plain"},
      {false, {"--force-hc4", "--rare-mac", "218"}, "snp1", "qt_hc4"},
      {false, {"--force-hc4", "--rare-mac", "217"}, "snp1", "qt_hc3"},
      {true, {"--rare-mac", "238"}, "snp5", "bt_force"},
      {true, {"--rare-mac", "239"}, "snp5", "bt"},
      {true, {"--rare-mac", "1", "--no-robust"}, "snp5", "bt"},
      {true, {"--no-robust", "--force-robust"}, "snp5", "bt_force"},
  };
  const auto gold = golden();
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const std::string dir = qtest::scratch_dir("inter_route" + std::to_string(i++));
    std::vector<std::string> extra = {"--interaction", "c1"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto r = run(dir, c.binary, extra);
    ASSERT_EQ(r.status, 0) << r.output;
    const Lines out = read_lines(dir + (c.binary ? "/o_b1.quorvel" : "/o_y1.quorvel"));
    int n = 0;
    for (const auto& [key, want] : gold.at(c.golden_case)) {
      if (key.first != c.variant) continue;
      n++;
      const auto& got = out.at(key);
      for (int f = 0; f < 4; f++) EXPECT_LT(diff(want[f], got[f]), 1e-4) << key.second << " field " << f;
    }
    EXPECT_EQ(n, 3);
  }
}

// The names and order of the lines for the kinds of interaction variable.
TEST(InteractionRun, LineNamesOfEachKindOfInteraction) {
  const std::string I = DATA + "interaction/";
  struct Case {
    bool binary;
    std::vector<std::string> extra;
    std::vector<std::string> want;  // TEST fields of snp11
  };
  const std::vector<Case> cases = {
      {false, {"--interaction", "c1", "--force-robust"}, {"ADD-INT_SNP", "ADD-INT_SNPxc1", "ADD-INT_2DF"}},
      {false, {"--interaction", "c1", "--no-condtl", "--force-robust"},
       {"ADD-INT_c1", "ADD-INT_SNP", "ADD-INT_SNPxc1", "ADD-INT_2DF"}},
      {true, {"--interaction", "c1", "--no-condtl"},
       {"ADD-INT_c1", "ADD-INT_c1^2", "ADD-INT_SNP", "ADD-INT_SNPxc1", "ADD-INT_2DF"}},
      {false, {"--interaction-snp", "snp10", "--force-robust"},
       {"ADD-INT_snp10", "ADD-INT_SNP", "ADD-INT_SNPxsnp10", "ADD-INT_2DF"}},
      {false, {"--interaction-snp", "snp10[add-homdev]", "--force-robust"},
       {"ADD-INT_snp10", "ADD-INT_snp10-HOM", "ADD-INT_SNP", "ADD-INT_SNPxsnp10", "ADD-INT_2DF"}},
      {false, {"--interaction-snp", "snp10[cat]", "--force-robust"},
       {"ADD-INT_snp10=1", "ADD-INT_snp10=2", "ADD-INT_SNP", "ADD-INT_SNPxsnp10=1", "ADD-INT_SNPxsnp10=2",
        "ADD-INT_SNPxsnp10", "ADD-INT_3DF"}},
      {false, {"--interaction-snp", "snp10", "--interaction-file", "bed," + S2 + "geno", "--force-robust"},
       {"ADD-INT_snp10", "ADD-INT_SNP", "ADD-INT_SNPxsnp10", "ADD-INT_2DF"}},
      {true, {"--interaction-snp", "snp10"},
       {"ADD-INT_snp10", "ADD-INT_snp10^2", "ADD-INT_SNP", "ADD-INT_SNPxsnp10", "ADD-INT_2DF"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const std::string dir = qtest::scratch_dir("inter_names" + std::to_string(i++));
    const auto r = run(dir, c.binary, c.extra);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string file = dir + (c.binary ? "/o_b1.quorvel" : "/o_y1.quorvel");
    EXPECT_EQ(int_tests(file, "snp11"), c.want);
    // The interacting variant is not among the tested variants.
    if (c.extra[0] == "--interaction-snp") {
      EXPECT_EQ(qtest::read_file(file).find(" snp10 "), std::string::npos);
    }
  }
}

// The step-1 prediction as the interaction variable (its own marginal test
// is not conditional on it).
TEST(InteractionRun, PredictionAsInteractionVariable) {
  const std::string dir = qtest::scratch_dir("inter_prs");
  std::ofstream(dir + "/pred.list") << "y1 " << S2 << "loco_y1.loco\n";
  const auto r = qtest::run_quorvel({"--step", "2", "--bed", S2 + "geno", "--covarFile", S2 + "covar.txt",
                                     "--phenoFile", S2 + "pheno.txt", "--phenoColList", "y1", "--pred",
                                     dir + "/pred.list", "--interaction-prs", "--bsize", "100", "--out", dir + "/o"},
                                    dir);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("fitting null HLMs for each trait...done"), std::string::npos);
  EXPECT_EQ(int_tests(dir + "/o_y1.quorvel", "snp11"),
            (std::vector<std::string>{"ADD-INT_PRS", "ADD-INT_SNP", "ADD-INT_SNPxPRS", "ADD-INT_2DF"}));
}

// ".vcov" files: written only when E's main effects are in the design; their
// diagonal gives the printed standard errors.
TEST(InteractionRun, CovarianceFiles) {
  struct Case {
    bool binary;
    std::vector<std::string> extra;
    bool written;
  };
  const std::vector<Case> cases = {{false, {"--no-condtl", "--force-robust"}, true},
                                   {false, {"--no-condtl"}, true},
                                   {true, {"--no-condtl"}, true},
                                   {false, {"--force-robust"}, false}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const std::string dir = qtest::scratch_dir("inter_vcov" + std::to_string(i++));
    std::vector<std::string> extra = {"--interaction", "c1", "--print-vcov"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto r = run(dir, c.binary, extra);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string trait = c.binary ? "b1" : "y1";
    const std::string name = dir + "/o_" + trait + "_c1_snp11.vcov";
    std::ifstream f(name);
    ASSERT_EQ(f.good(), c.written);
    if (!c.written) continue;
    std::vector<std::vector<double>> V;
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream ls(line);
      V.emplace_back();
      double x;
      while (ls >> x) V.back().push_back(x);
    }
    const int p = c.binary ? 4 : 3;
    ASSERT_EQ(static_cast<int>(V.size()), p);
    const Lines out = read_lines(dir + "/o_" + trait + ".quorvel");
    std::vector<std::string> names = {"ADD-INT_c1"};
    if (c.binary) names.push_back("ADD-INT_c1^2");
    names.push_back("ADD-INT_SNP");
    names.push_back("ADD-INT_SNPxc1");
    for (int j = 0; j < p; j++) {
      ASSERT_EQ(static_cast<int>(V[j].size()), p);
      EXPECT_NEAR(V[j][j], V[j][j], 0);
      const double se = std::stod(out.at({"snp11", names[j]})[1]);
      EXPECT_NEAR(std::sqrt(V[j][j]), se, 1e-5 * se) << names[j];
    }
  }
}

// A binary trait's variant counted for the other allele (the decoder flips
// snp5, whose tested allele has frequency 0.70): the same variant with its
// alleles swapped in the input gives the opposite G and G x E effects and
// the same errors and statistics.
TEST(InteractionRun, FlippedBinaryVariantMatchesSwappedAlleles) {
  const std::string dir = qtest::scratch_dir("inter_flip");
  {
    std::ifstream in(S2 + "geno.bim");
    std::ofstream out(dir + "/swap.bim");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f = qtest::split_fields(line);
      if (f[1] == "snp5") std::swap(f[4], f[5]);
      out << f[0] << "\t" << f[1] << "\t" << f[2] << "\t" << f[3] << "\t" << f[4] << "\t" << f[5] << "\n";
    }
    // The genotype codes of snp5 (the fifth record: 100 bytes of 400
    // samples after the 3-byte header) count the other allele: the two
    // homozygous codes exchange.
    std::string bed = qtest::read_file(S2 + "geno.bed");
    for (size_t i = 3 + 4 * 100; i < 3 + 5 * 100; i++) {
      unsigned char b = static_cast<unsigned char>(bed[i]), o = 0;
      for (int k = 0; k < 8; k += 2) {
        const unsigned c = (b >> k) & 3u;
        o |= static_cast<unsigned char>((c == 0 ? 3u : c == 3 ? 0u : c) << k);
      }
      bed[i] = static_cast<char>(o);
    }
    std::ofstream(dir + "/swap.bed", std::ios::binary) << bed;
    std::ofstream(dir + "/swap.fam") << qtest::read_file(S2 + "geno.fam");
  }
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--no-condtl"}, {"--force-robust"}}) {
    std::vector<std::string> extra = {"--interaction", "c1"};
    extra.insert(extra.end(), mode.begin(), mode.end());
    const auto a = run(dir, true, extra);
    ASSERT_EQ(a.status, 0) << a.output;
    const Lines orig = read_lines(dir + "/o_b1.quorvel");
    std::vector<std::string> args = base_args(dir, true);
    args[3] = dir + "/swap";
    args[10] = dir + "/s";
    args.insert(args.end(), extra.begin(), extra.end());
    const auto b = qtest::run_quorvel(args, dir);
    ASSERT_EQ(b.status, 0) << b.output;
    const Lines swapped = read_lines(dir + "/s_b1.quorvel");
    for (const std::string t : {"ADD-INT_SNP", "ADD-INT_SNPxc1"}) {
      const auto& x = orig.at({"snp5", t});
      const auto& y = swapped.at({"snp5", t});
      EXPECT_NEAR(std::stod(x[0]), -std::stod(y[0]), 2e-5 * (1 + std::fabs(std::stod(x[0])))) << t;
      for (int f = 1; f < 4; f++) EXPECT_LT(diff(x[f], y[f]), 2e-5) << t << " field " << f;
    }
    EXPECT_LT(diff(orig.at({"snp5", "ADD-INT_2DF"})[2], swapped.at({"snp5", "ADD-INT_2DF"})[2]), 2e-5);
  }
}

// Results never depend on the thread count.
TEST(InteractionRun, SameFilesForAnyThreadCount) {
  for (bool binary : {false, true}) {
    std::string first;
    for (const char* threads : {"1", "3"}) {
      const std::string dir = qtest::scratch_dir(std::string("inter_thr") + threads + (binary ? "b" : "q"));
      std::vector<std::string> a = base_args(dir, binary);
      a[12] = threads;
      for (const char* s : {"--interaction", "c1", "--no-condtl", "--rare-mac", "230"}) a.push_back(s);
      const auto r = qtest::run_quorvel(a, dir);
      ASSERT_EQ(r.status, 0) << r.output;
      const std::string text = qtest::read_file(dir + (binary ? "/o_b1.quorvel" : "/o_y1.quorvel"));
      if (first.empty())
        first = text;
      else
        EXPECT_EQ(text, first);
    }
  }
}

// The Firth fits of a binary trait run after the other tests of their block,
// on any thread, and once a thread has put off 64 variants in a block the
// rest run at once: with two traits taking the fits on most variants
// (--pThresh 0.9), one thread and blocks of 100 (some of each kind), three
// threads and blocks of 7 (all put off), and the first trait alone, the
// result and ".vcov" files are the same.
TEST(InteractionRun, FirthFitsSameWhereverTheyRun) {
  struct Case {
    const char* threads;
    const char* bsize;
    const char* traits;
  };
  const std::vector<Case> cases = {{"1", "100", "b1,b2"}, {"3", "7", "b1,b2"}, {"2", "100", "b1"}};
  std::vector<std::string> ids;
  {
    std::istringstream bim(qtest::read_file(S2 + "geno.bim"));
    std::string line;
    while (std::getline(bim, line)) ids.push_back(qtest::split_fields(line)[1]);
  }
  std::map<std::string, std::string> first;  // file -> text of the first run
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const std::string dir = qtest::scratch_dir("inter_firth_later" + std::to_string(i++));
    std::vector<std::string> a = base_args(dir, true);
    a[8] = c.bsize;
    a[12] = c.threads;
    a[17] = c.traits;
    for (const char* s : {"--interaction", "c1", "--no-condtl", "--firth", "--pThresh", "0.9", "--print-vcov"})
      a.push_back(s);
    const auto r = qtest::run_quorvel(a, dir);
    ASSERT_EQ(r.status, 0) << r.output;
    int vcov = 0;
    for (const std::string trait : {"b1", "b2"}) {
      if (std::string(c.traits).find(trait) == std::string::npos) continue;
      std::vector<std::string> files = {"o_" + trait + ".quorvel"};
      for (const std::string& id : ids) files.push_back("o_" + trait + "_c1_" + id + ".vcov");
      for (const std::string& f : files) {
        std::ifstream in(dir + "/" + f);
        const std::string text = in ? qtest::read_file(dir + "/" + f) : std::string("(none)");
        vcov += in && f.size() > 5 && f.compare(f.size() - 5, 5, ".vcov") == 0;
        auto it = first.find(f);
        if (it == first.end())
          first[f] = text;
        else
          EXPECT_EQ(text, it->second) << f;
      }
    }
    EXPECT_GT(vcov, 100);
  }
}

// Inputs the interaction tests refuse or pass over, with their messages.
TEST(InteractionRun, BadInputAndUntestableVariants) {
  const std::string I = DATA + "interaction/";
  struct Case {
    std::vector<std::string> args;  // after the genotype file and --ignore-pred
    int status;
    std::string message;
  };
  const std::string P = S2 + "pheno.txt", C = S2 + "covar.txt";
  const std::vector<Case> cases = {
      {{"--phenoFile", P, "--interaction", "c1"}, 1, "ERROR: must use --covarFile if using --interaction."},
      {{"--bt", "--phenoFile", DATA + "step2_nonqt/pheno_bt.txt", "--covarFile", C, "--interaction", "c1", "--spa"},
       1, "cannot use --interaction with SPA test."},
      {{"--ct", "--phenoFile", DATA + "step2_nonqt/pheno_ct.txt", "--covarFile", C, "--interaction", "c1"}, 1,
       "cannot use interaction tests with count phenotypes."},
      {{"--t2e", "--phenoFile", DATA + "step2_nonqt/pheno_t2e.txt", "--phenoColList", "time1", "--eventColList",
        "event1", "--covarFile", C, "--interaction", "c1"},
       1, "cannot use interaction tests with time-to-event phenotypes."},
      {{"--phenoFile", P, "--covarFile", C, "--interaction", "c1", "--interaction-snp", "snp10"}, 1,
       "must only specify single interacting variable"},
      {{"--phenoFile", P, "--covarFile", C, "--interaction", "c1", "--interaction-file", "bed," + S2 + "geno"}, 1,
       "must use --interaction-snp if using --interaction-file."},
      {{"--phenoFile", P, "--covarFile", C, "--interaction-snp", "snp10", "--interaction-file", "bgn,x"}, 1,
       "invalid file format for --interaction-file"},
      {{"--phenoFile", P, "--covarFile", C, "--interaction", "c1", "--no-split"}, 0,
       "WARNING: option --no-split does not work for interaction tests."},
      {{"--phenoFile", P, "--covarFile", I + "covar_int.txt", "--covarColList", "c2,c3", "--interaction", "cst"}, 1,
       "ERROR: one of the columns has sd=0"},
      {{"--bt", "--phenoFile", DATA + "step2_nonqt/pheno_bt.txt", "--phenoColList", "b1", "--covarFile",
        I + "covar_int.txt", "--covarColList", "c2", "--interaction", "cst", "--no-condtl"},
       1, "ERROR: one of the columns has sd=0"},
      {{"--phenoFile", P, "--covarFile", I + "covar_int.txt", "--covarColList", "c1,c2", "--interaction", "c1dup",
        "--no-condtl"},
       1, "ERROR: Var=0 for the interaction risk factor."},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const std::string dir = qtest::scratch_dir("inter_bad" + std::to_string(i++));
    std::vector<std::string> a = {"--step", "2", "--bed", S2 + "geno", "--ignore-pred", "--bsize", "100", "--out",
                                  dir + "/o", "--phenoColList", "y1"};
    if (c.args[0] != "--phenoFile") a.resize(9);
    a.insert(a.end(), c.args.begin(), c.args.end());
    const auto r = qtest::run_quorvel(a, dir);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    if (c.status == 0) {
      EXPECT_FALSE(int_tests(dir + "/o_y1.quorvel", "snp11").empty());
    }
  }

  // A variant whose G x E keeps no variance (snp1 is 0 wherever E is not):
  // its marginal line only. A trait separated by a variant (bsep by snp2):
  // no interaction line for that trait and variant, the other trait and
  // variants go on.
  {
    const std::string dir = qtest::scratch_dir("inter_novar");
    const auto r = qtest::run_quorvel({"--step", "2", "--bed", S2 + "geno", "--ignore-pred", "--bsize", "100", "--phenoFile", P,
                                       "--phenoColList", "y1", "--covarFile", I + "covar_int.txt",
                                       "--covarColList", "c2,c3", "--interaction", "e_snp1", "--force-robust",
                                       "--out", dir + "/o"},
                                      dir);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(int_tests(dir + "/o_y1.quorvel", "snp1").empty());
    EXPECT_NE(qtest::read_file(dir + "/o_y1.quorvel").find(" snp1 T G "), std::string::npos);
    EXPECT_EQ(int_tests(dir + "/o_y1.quorvel", "snp2").size(), 3u);
  }
  {
    const std::string dir = qtest::scratch_dir("inter_sep");
    const auto r = qtest::run_quorvel({"--step", "2", "--bed", S2 + "geno", "--ignore-pred", "--bsize", "100", "--bt", "--phenoFile",
                                       I + "pheno_sep.txt", "--covarFile", C, "--interaction", "c1", "--out",
                                       dir + "/o"},
                                      dir);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(int_tests(dir + "/o_bsep.quorvel", "snp2").empty());
    EXPECT_EQ(int_tests(dir + "/o_bsep.quorvel", "snp3").size(), 3u);
    EXPECT_EQ(int_tests(dir + "/o_b1.quorvel", "snp2").size(), 3u);
  }
}

// Burden masks of a set-based run are tested for interaction like variants:
// every interaction line of a mask equals the line of the same mask written
// with "--write-mask" and tested as a variant (the road checked against R
// above), for each test and for GxE and GxG.
TEST(InteractionRun, BurdenMasksAsVariants) {
  const std::string M = DATA + "masks/";
  struct Case {
    std::string name;
    bool binary;
    std::vector<std::string> options;
    size_t lines;  // interaction lines of the run
  };
  const std::vector<Case> cases = {
      {"hlm", false, {"--interaction", "c1"}, 57},
      {"hc3", false, {"--interaction", "c1", "--force-robust"}, 57},
      {"hc4_nocondtl", false, {"--interaction", "c1", "--no-condtl", "--force-hc4"}, 76},
      {"bt", true, {"--interaction", "c1"}, 57},
      {"bt_firth", true, {"--interaction", "c1", "--firth", "--pThresh", "0.9"}, 57},
      {"bt_plain_nocondtl", true, {"--interaction", "c1", "--no-condtl", "--no-robust"}, 95},
      {"bt_gxg", true, {"--interaction-snp", "v50", "--interaction-file", "bed," + M + "geno"}, 90},
  };
  auto int_lines = [](const std::string& path) {
    Lines all = read_lines(path), out;
    for (const auto& kv : all)
      if (kv.first.second.find("-INT_") != std::string::npos) out.insert(kv);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = qtest::scratch_dir("inter_masks_" + c.name);
    const std::string trait = c.binary ? "yb" : "y1";
    std::vector<std::string> common = {"--step", "2", "--phenoFile", M + (c.binary ? "pheno_bt.txt" : "pheno.txt"),
                                       "--covarFile", M + "covar.txt", "--ignore-pred", "--threads", "2"};
    if (c.binary) common.push_back("--bt");
    common.insert(common.end(), c.options.begin(), c.options.end());
    std::vector<std::string> set_run = common;
    set_run.insert(set_run.end(), {"--bed", M + "geno", "--set-list", M + "sets.txt", "--anno-file", M + "anno.txt",
                                   "--mask-def", M + "masks.txt", "--aaf-bins", "0.01,0.05", "--write-mask", "--out",
                                   dir + "/set"});
    const auto rs = qtest::run_quorvel(set_run, dir);
    ASSERT_EQ(rs.status, 0) << rs.output;
    std::vector<std::string> var_run = common;
    var_run.insert(var_run.end(), {"--bed", dir + "/set_masks", "--bsize", "10", "--out", dir + "/var"});
    const auto rv = qtest::run_quorvel(var_run, dir);
    ASSERT_EQ(rv.status, 0) << rv.output;
    const Lines masks = int_lines(dir + "/set_" + trait + ".quorvel");
    EXPECT_EQ(masks.size(), c.lines);
    EXPECT_EQ(masks, int_lines(dir + "/var_" + trait + ".quorvel"));
  }
}
