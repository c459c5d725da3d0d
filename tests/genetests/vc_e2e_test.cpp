// End-to-end runs of the gene-based tests on the committed fixture
// (tests/data/vc, made by make_fixture.R, which computes SKAT, SKAT-O,
// ACAT-V, SKATO-ACAT and ACAT-O from their definitions): quantitative and
// binary traits, the single-rho and grid forms, the three output layouts,
// thread counts, the case-control correction against the single-variant
// tests of the same variant, and bad input.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/vc/";

// Lines of a result file (header and "##" lines left out), split at blanks.
std::vector<std::vector<std::string>> result_rows(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream is(text);
  std::string line;
  while (std::getline(is, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("CHROM", 0) == 0) continue;
    out.push_back(qtest::split_fields(line));
  }
  return out;
}

// Reference values: "gene.mask trait test" -> (-log10 p, chi-square).
std::map<std::string, std::pair<double, double>> reference() {
  std::map<std::string, std::pair<double, double>> out;
  std::istringstream is(qtest::read_file(D + "ref_vc.txt"));
  std::string line;
  while (std::getline(is, line)) {
    if (line.rfind("##", 0) == 0 || line.rfind("gene", 0) == 0 || line.empty()) continue;
    const auto f = qtest::split_fields(line);
    out[f[0] + "." + f[1] + " " + f[2] + " " + f[3]] = {std::stod(f[4]), std::stod(f[5])};
  }
  return out;
}

std::vector<std::string> base_args(const std::string& out, const std::string& trait) {
  std::vector<std::string> a = {"--step", "2", "--bed", D + "geno", "--phenoFile", D + "pheno.txt", "--phenoCol",
                                trait, "--covarFile", D + "covar.txt", "--ignore-pred", "--set-list", D + "sets.txt",
                                "--anno-file", D + "anno.txt", "--mask-def", D + "masks.txt", "--out", out};
  if (trait == "yb") a.push_back("--bt");
  return a;
}

qtest::RunResult run(std::vector<std::string> args, const std::vector<std::string>& extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  return qtest::run_quorvel(args);
}

// Gene-based lines of a split result file: "ID TEST" -> (LOG10P, CHISQ).
std::map<std::string, std::pair<double, double>> vc_lines(const std::string& text) {
  std::map<std::string, std::pair<double, double>> out;
  for (const auto& f : result_rows(text))
    if (f.size() >= 13 && f[7].rfind("ADD-", 0) == 0) out[f[2] + " " + f[7].substr(4)] = {std::stod(f[11]), std::stod(f[10])};
  return out;
}

// A -log10 p matches the reference within what the methods allow: the
// reference tails are exact, the program's take the saddle point where
// Davies' algorithm fails within its term limit (0.3% of -log10 p at a rho
// near 1 on this fixture).
void expect_logp(double got, double ref, const std::string& what) {
  EXPECT_NEAR(got, ref, 4e-3 + 2e-3 * ref) << what;
}

}  // namespace

TEST(GeneBasedRuns, EveryTestOfBothTraitTypesMatchesTheReference) {
  const auto ref = reference();
  for (const std::string trait : {"yq", "yb"}) {
    SCOPED_TRACE(trait);
    const std::string dir = qtest::scratch_dir("vc_ref_" + trait);
    auto res = run(base_args(dir + "/o", trait), {"--vc-tests", "skato,skato-acat,acato"});
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_EQ(res.output.find("WARNING"), std::string::npos) << res.output;
    const auto got = vc_lines(qtest::read_file(dir + "/o_" + trait + ".quorvel"));
    int compared = 0;
    for (const auto& [key, val] : ref) {
      const auto sp = key.find(' ');
      const std::string id = key.substr(0, sp) + ".all";
      const std::string t = key.substr(sp + 1, key.find(' ', sp + 1) - sp - 1);
      const std::string test = key.substr(key.rfind(' ') + 1);
      if (t != trait) continue;
      auto it = got.find(id + " " + test);
      ASSERT_NE(it, got.end()) << id << " " << test;
      expect_logp(it->second.first, val.first, id + " " + test);
      EXPECT_NEAR(it->second.second, val.second, 5e-3 * (1 + val.second)) << id << " " << test;
      compared++;
    }
    EXPECT_EQ(compared, 30);
    // Every line of the file is accounted for: 5 tests for each of 6 masks.
    EXPECT_EQ(got.size(), 30u);
  }
}

TEST(GeneBasedRuns, SingleRhoFormsGiveSkatAndSkatRho) {
  const auto ref = reference();
  for (const std::string trait : {"yq", "yb"}) {
    SCOPED_TRACE(trait);
    const std::string dir = qtest::scratch_dir("vc_fixed_" + trait);
    auto res = run(base_args(dir + "/o", trait), {"--vc-tests", "skat,acatv"});
    ASSERT_EQ(res.status, 0) << res.output;
    auto got = vc_lines(qtest::read_file(dir + "/o_" + trait + ".quorvel"));
    EXPECT_EQ(got.size(), 12u);
    for (const std::string g : {"GENE1.M1", "GENE1.M2", "GENE2.M1", "GENE2.M2", "GENE3.M1"})
      for (const std::string test : {"SKAT", "ACATV"})
        expect_logp(got.at(g + ".all " + test).first, ref.at(g + " " + trait + " " + test).first, g + " " + test);

    // "skat" with one rho above 0 gives SKAT and the fixed-rho test; rho = 1
    // alone is the burden test: its chi-square is the burden score's.
    res = run(base_args(dir + "/r", trait), {"--vc-tests", "skat", "--skato-rho", "0.5"});
    ASSERT_EQ(res.status, 0) << res.output;
    got = vc_lines(qtest::read_file(dir + "/r_" + trait + ".quorvel"));
    EXPECT_EQ(got.size(), 12u);
    EXPECT_TRUE(got.count("GENE1.M1.all SKAT-RHO") && got.count("GENE1.M1.all SKAT"));
    // One variant: every rho gives its single-variant test.
    EXPECT_NEAR(got.at("GENE3.M1.all SKAT-RHO").first, got.at("GENE3.M1.all SKAT").first, 1e-9);
  }
}

TEST(GeneBasedRuns, LayoutsCarryTheSameResults) {
  const std::string dir = qtest::scratch_dir("vc_layouts");
  const std::vector<std::string> tests = {"--vc-tests", "skato,acatv"};
  auto res = run(base_args(dir + "/s", "yq"), tests);
  ASSERT_EQ(res.status, 0) << res.output;
  const std::string split = qtest::read_file(dir + "/s_yq.quorvel");
  const auto ref = vc_lines(split);
  // Each mask's gene-based lines come right before its own line, tests in name order.
  std::vector<std::string> order;
  for (const auto& f : result_rows(split))
    if (f[2] == "GENE1.M1.all") order.push_back(f[7]);
  EXPECT_EQ(order, (std::vector<std::string>{"ADD-ACATV", "ADD-SKAT", "ADD-SKATO", "ADD"}));

  res = run(base_args(dir + "/n", "yq"), {"--vc-tests", "skato,acatv", "--no-split"});
  ASSERT_EQ(res.status, 0) << res.output;
  int n = 0;
  for (const auto& f : result_rows(qtest::read_file(dir + "/n.quorvel"))) {
    // The all-traits line of one trait: TEST, BETA, SE, CHISQ, LOG10P, EXTRA.
    ASSERT_EQ(f.size(), 16u);
    if (f[10].rfind("ADD-", 0) != 0) continue;
    const auto& r = ref.at(f[2] + " " + f[10].substr(4));
    EXPECT_EQ(f[11] + f[12], "NANA");
    EXPECT_NEAR(std::stod(f[13]), r.second, 1e-4 * (1 + r.second)) << f[2] << " " << f[10];
    EXPECT_NEAR(std::stod(f[14]), r.first, 1e-4 * (1 + r.first)) << f[2] << " " << f[10];
    n++;
  }
  EXPECT_EQ(n, static_cast<int>(ref.size()));

  res = run(base_args(dir + "/q", "yq"), {"--vc-tests", "skato,acatv", "--qlb", "COH"});
  ASSERT_EQ(res.status, 0) << res.output;
  n = 0;
  // Without step-1 predictions the model has no "-WGR" part.
  std::istringstream is(qtest::read_file(dir + "/q_yq.quorvel"));
  std::string line;
  while (std::getline(is, line)) {
    if (line.find("\tADD-") == std::string::npos || line.find("\tADD-LR\t") != std::string::npos) continue;
    EXPECT_NE(line.find("NO_BETA"), std::string::npos) << line;
    const auto f = qtest::split_fields(line);
    const std::string key = f[0] + " " + f[7].substr(4);
    ASSERT_TRUE(ref.count(key)) << line;
    EXPECT_NE(line.find("LOG10P=" + std::to_string(ref.at(key).first).substr(0, 5)), std::string::npos) << line;
    n++;
  }
  EXPECT_EQ(n, static_cast<int>(ref.size()));
}

// One thread taking each set alone in chunks of one variant, and eight
// threads testing the sets of a group side by side: the same bytes.
TEST(GeneBasedRuns, OutputDoesNotDependOnThreadsOrGrouping) {
  for (const std::string trait : {"yq", "yb"}) {
    std::string text[2];
    int i = 0;
    for (const std::string t : {"1", "8"}) {
      const std::string dir = qtest::scratch_dir("vc_threads_" + trait + t);
      std::vector<std::string> extra = {"--vc-tests", "skato,skato-acat,acato", "--threads", t};
      if (trait == "yb") extra.insert(extra.end(), {"--spa"});
      if (t == "1") extra.insert(extra.end(), {"--bsize", "1"});
      auto res = run(base_args(dir + "/o", trait), extra);
      ASSERT_EQ(res.status, 0) << res.output;
      text[i++] = qtest::read_file(dir + "/o_" + trait + ".quorvel");
    }
    EXPECT_EQ(text[0], text[1]) << trait;
    EXPECT_NE(text[0].find("ADD-SKATO"), std::string::npos);
  }
}

// The warnings and errors of a run's log, each up to its timing.
std::vector<std::string> log_problems(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream is(output);
  std::string line;
  while (std::getline(is, line)) {
    if (line.find("WARNING") == std::string::npos && line.find("ERROR") == std::string::npos) continue;
    out.push_back(line.substr(0, line.find("done (")));
  }
  return out;
}

// A failing mask: one thread tests each set's masks in turn, eight threads
// leave them to the team as tasks; both give the same warnings (the set's
// lowest failing mask), the same result bytes for the other masks, and the
// same error when the failure is the program's own.
TEST(GeneBasedRuns, FailingMaskGivesTheSameRunWhoeverTestsIt) {
#ifndef QUORVEL_FAULT_INJECTION
  GTEST_SKIP() << "built without QUORVEL_FAULT_INJECTION";
#endif
  struct fault_case {
    const char* where;     // item and kind
    int status;            // of the run
    const char* expected;  // in its log
  };
  const fault_case faults[] = {
      {"1:string", 0, "WARNING: injected fault at item 1 while running the gene-based tests of a mask"},
      {"*:string", 0, "WARNING: injected fault at item 0 while running the gene-based tests of a mask"},
      {"2:int", 0, "WARNING: error in gene-based tests. Skipping set..."},
      {"3:bad_alloc", 0, "WARNING: std::bad_alloc"},
      {"1:check", 1, "ERROR: internal error: item < 0 (parallel_errors.cpp:"},
  };
  for (const fault_case& f : faults) {
    const std::string fault = std::string("running the gene-based tests of a mask:") + f.where;
    std::string text[2];
    std::vector<std::string> problems[2];
    int i = 0;
    for (const std::string t : {"1", "8"}) {
      const std::string dir = qtest::scratch_dir("vc_mask_fault" + t);
      setenv("QUORVEL_FAULT", fault.c_str(), 1);
      auto res = run(base_args(dir + "/o", "yq"), {"--vc-tests", "skato,acato", "--threads", t});
      unsetenv("QUORVEL_FAULT");
      ASSERT_EQ(res.status, f.status) << f.where << " " << t << "\n" << res.output;
      EXPECT_NE(res.output.find(f.expected), std::string::npos) << f.where << " " << t << "\n" << res.output;
      problems[i] = log_problems(res.output);
      if (f.status == 0) text[i] = qtest::read_file(dir + "/o_yq.quorvel");
      i++;
    }
    EXPECT_EQ(problems[0], problems[1]) << f.where;
    EXPECT_EQ(text[0], text[1]) << f.where;
    if (f.status == 0 && std::string(f.where) != "*:string") {
      EXPECT_NE(text[1].find("ADD-SKATO"), std::string::npos) << f.where;
    }
  }
}

TEST(GeneBasedRuns, BadInputIsRefusedOrSkipped) {
  const std::string dir = qtest::scratch_dir("vc_bad");
  // User weights: 1 for every variant, 0 for the one variant of GENE3.
  {
    std::ofstream out(dir + "/anno_w.txt");
    std::istringstream in(qtest::read_file(D + "anno.txt"));
    std::string line;
    while (std::getline(in, line)) out << line << (line.find("GENE3") != std::string::npos ? " 0\n" : " 1\n");
  }
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--vc-tests", "skato,foo"}, "ERROR: unrecognized VC test: 'foo' (accepted=skat/skato/skato-acat/acatv/acato)"},
      {{"--vc-tests", "skato", "--skato-rho", "0.2,1.5"}, "ERROR: must specify values for --skato-rho in [0,1]."},
      {{"--vc-tests", "skat", "--skat-params", "0,25"}, "ERROR: values for --skat-params must be positive"},
      {{"--vc-tests", "skat", "--skat-params", "1"}, "ERROR: wrong format for --skat-params"},
      {{"--vc-tests", "skat", "--vantor-save-ld"}, "ERROR: --vantor-save-ld option requires --vc-MACthr 0"},
      {{"--vc-tests", "skat", "--vantor-save-ld", "--vc-MACthr", "0", "--mask-lovo", "GENE1,M1,all"},
       "ERROR: cannot use --vantor-save-ld with --mask-lovo"},
  };
  for (const Case& c : cases) {
    auto res = run(base_args(dir + "/o", "yq"), c.extra);
    EXPECT_EQ(res.status, 1) << c.message << "\n" << res.output;
    EXPECT_NE(res.output.find(c.message), std::string::npos) << c.message << "\n" << res.output;
  }
  // A set whose weights are all 0 is skipped; the others are tested.
  std::vector<std::string> a = base_args(dir + "/w", "yq");
  for (std::string& x : a)
    if (x == D + "anno.txt") x = dir + "/anno_w.txt";
  auto res = run(a, {"--vc-tests", "skat", "--weights-col", "4"});
  ASSERT_EQ(res.status, 0) << res.output;
  EXPECT_NE(res.output.find("-WARNING: all variants have 0 weights (set will be skipped)"), std::string::npos);
  const std::string text = qtest::read_file(dir + "/w_yq.quorvel");
  EXPECT_EQ(text.find("GENE3"), std::string::npos);
  EXPECT_NE(text.find("GENE1.M1.all ref M1.all NA 400 ADD-SKAT"), std::string::npos) << text;
}

// The corrected variance of a variant is the one of step 2's own Firth or
// saddle-point test: GENE3's mask is its single variant v19 (associated
// with yb), so the mask's ACAT-V and SKAT chi-squares are the chi-square of
// the mask's corrected burden test, and not the uncorrected reference.
TEST(GeneBasedRuns, CorrectedVariancesAreThoseOfTheSingleVariantTests) {
  const auto ref = reference();
  const double uncorrected = ref.at("GENE3.M1 yb SKAT").second;
  for (const std::vector<std::string>& corr : {std::vector<std::string>{"--firth", "--approx"},
                                              std::vector<std::string>{"--spa"}}) {
    SCOPED_TRACE(corr[0]);
    const std::string dir = qtest::scratch_dir("vc_cc" + corr[0].substr(2));
    std::vector<std::string> extra = {"--vc-tests", "skat,acatv"};
    extra.insert(extra.end(), corr.begin(), corr.end());
    auto res = run(base_args(dir + "/o", "yb"), extra);
    ASSERT_EQ(res.status, 0) << res.output;
    double burden = -1;
    std::map<std::string, double> vc;
    for (const auto& f : result_rows(qtest::read_file(dir + "/o_yb.quorvel"))) {
      if (f[2] != "GENE3.M1.all") continue;
      if (f[7] == "ADD")
        burden = std::stod(f[10]);
      else
        vc[f[7]] = std::stod(f[10]);
    }
    ASSERT_GT(burden, 0);
    EXPECT_GT(std::fabs(burden - uncorrected), 0.1);
    EXPECT_NEAR(vc.at("ADD-ACATV"), burden, 1e-4 * burden);
    EXPECT_NEAR(vc.at("ADD-SKAT"), burden, 1e-4 * burden);
  }
}

// Count and time-to-event traits have no gene-based tests: each set says so
// and keeps its burden lines.
TEST(GeneBasedRuns, OtherTraitTypesKeepTheirBurdenLines) {
  const std::string dir = qtest::scratch_dir("vc_t2e");
  std::ofstream(dir + "/ct.txt") << [] {
    std::istringstream in(qtest::read_file(D + "pheno.txt"));
    std::string line, out;
    std::getline(in, line);
    out = "FID IID yc\n";
    while (std::getline(in, line)) {
      const auto f = qtest::split_fields(line);
      out += f[0] + " " + f[1] + " " + std::to_string(std::stoi(f[3]) * 2) + "\n";
    }
    return out;
  }();
  std::vector<std::string> a = base_args(dir + "/o", "yc");
  for (std::string& x : a)
    if (x == D + "pheno.txt") x = dir + "/ct.txt";
  a.push_back("--ct");
  auto res = run(a, {"--vc-tests", "skat"});
  ASSERT_EQ(res.status, 0) << res.output;
  EXPECT_NE(res.output.find("WARNING: error in gene-based tests. Skipping set..."), std::string::npos);
  const std::string text = qtest::read_file(dir + "/o_yc.quorvel");
  EXPECT_NE(text.find("GENE1.M1.all ref M1.all"), std::string::npos);
  EXPECT_EQ(text.find("ADD-"), std::string::npos);
}

// The saved LD matrix of a set is the covariance of its variants' dosages
// with the covariates projected out (dense records with "--vantor-ld-spr 0"),
// the same for every trait, and its index names the set and its variants.
TEST(GeneBasedRuns, SavedLdMatrixIsTheProjectedCovarianceOfTheDosages) {
  const std::string dir = qtest::scratch_dir("vc_ld");
  auto res = run(base_args(dir + "/o", "yq"),
                 {"--vc-tests", "skat", "--vantor-save-ld", "--vc-MACthr", "0", "--vantor-ld-spr", "0"});
  ASSERT_EQ(res.status, 0) << res.output;
  gzFile f = gzopen((dir + "/o_yq.qv.ld").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string bytes;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  gzclose(f);
  ASSERT_GT(bytes.size(), 13u);
  int32_t count, dim, zero;
  std::memcpy(&count, bytes.data(), 4);
  EXPECT_EQ(count, 400);
  ASSERT_EQ(bytes[4], 'd');
  std::memcpy(&dim, bytes.data() + 5, 4);
  std::memcpy(&zero, bytes.data() + 9, 4);
  ASSERT_EQ(dim, 10);
  EXPECT_EQ(zero, 0);
  std::istringstream ref(qtest::read_file(D + "ref_ld_gene1.txt"));
  for (int k = 0; k < 55; k++) {
    float v;
    std::memcpy(&v, bytes.data() + 13 + 4 * k, 4);
    double r;
    ref >> r;
    EXPECT_NEAR(v, r, 1e-5 * (1 + std::fabs(r))) << k;
  }
  f = gzopen((dir + "/o_yq.qv.ld.idx.gz").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  n = gzread(f, buf, sizeof buf - 1);
  gzclose(f);
  ASSERT_GT(n, 0);
  const std::string idx(buf, static_cast<size_t>(n));
  EXPECT_EQ(idx.rfind("GENE1\t", 0), 0u) << idx;
  EXPECT_NE(idx.find("\tv1,v2,v3,v4,v5,v6,v7,v8,v9,v10\n"), std::string::npos) << idx;
}

// Leave-one-variant-out masks: the full mask of the scheme gets the
// gene-based results of the set's own mask (its ultra-rare column and the
// case-control ratios computed once per set included), whatever the threads.
TEST(GeneBasedRuns, FullLeaveOneOutMaskHasTheResultsOfTheSetsMask) {
  const std::string dir = qtest::scratch_dir("vc_lovo");
  const std::vector<std::string> tests = {"--vc-tests", "acato", "--firth", "--approx"};
  auto res = run(base_args(dir + "/s", "yb"), tests);
  ASSERT_EQ(res.status, 0) << res.output;
  std::map<std::string, std::string> set_lines;
  for (const auto& f : result_rows(qtest::read_file(dir + "/s_yb.quorvel")))
    if (f[2] == "GENE2.M1.all") set_lines[f[7]] = f[10] + " " + f[11];
  std::string text[2];
  int i = 0;
  for (const std::string t : {"1", "6"}) {
    std::vector<std::string> extra = tests;
    extra.insert(extra.end(), {"--mask-lovo", "GENE2,M1,all", "--threads", t});
    res = run(base_args(dir + "/l" + t, "yb"), extra);
    ASSERT_EQ(res.status, 0) << res.output;
    text[i++] = qtest::read_file(dir + "/l" + t + "_yb.quorvel");
  }
  EXPECT_EQ(text[0], text[1]);
  std::map<std::string, std::string> full;
  int loo = 0;
  for (const auto& f : result_rows(text[0])) {
    if (f[2] == "GENE2.M1.all") full[f[7]] = f[10] + " " + f[11];
    if (f[2].rfind("GENE2.M1.all_", 0) == 0 && f[7] == "ADD-ACATO") loo++;
  }
  EXPECT_EQ(full, set_lines);
  EXPECT_EQ(set_lines.size(), 4u);  // ACATO, ACATV, SKAT and the burden line
  EXPECT_EQ(loo, 8);
}
