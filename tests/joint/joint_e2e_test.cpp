// End-to-end runs of the joint tests on the gene-based fixture (tests/data/vc)
// with a second quantitative trait (tests/data/joint/pheno.txt): every test
// against the reference of make_joint_ref.R (MINP, ACAT with Beta(1,25)
// weights, the F-test of R anova, GATES with R eigen, SBAT with R nnls and
// exact chi-bar-square weights), the three layouts, binary traits, GENE_P,
// the SBAT detail file, repeatability and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "support/run_binary.h"

namespace {

const std::string V = std::string(QUORVEL_TEST_DATA) + "/vc/";
const std::string J = std::string(QUORVEL_TEST_DATA) + "/joint/";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  std::string line;
  while (std::getline(is, line))
    if (!line.empty() && line[0] != '#' && line.rfind("CHROM", 0) != 0 && line.rfind("Name", 0) != 0)
      out.push_back(line);
  return out;
}

std::vector<std::string> args(const std::string& out, std::vector<std::string> extra,
                              const std::vector<std::string>& traits = {"yq", "yq2"}) {
  std::vector<std::string> a = {"--step", "2", "--bed", V + "geno", "--phenoFile", J + "pheno.txt",
                                "--covarFile", V + "covar.txt", "--ignore-pred", "--set-list", V + "sets.txt",
                                "--anno-file", V + "anno.txt", "--mask-def", V + "masks.txt", "--aaf-bins",
                                "0.05,0.2", "--seed", "1", "--threads", "2", "--out", out};
  for (const std::string& t : traits) {
    a.push_back("--phenoCol");
    a.push_back(t);
  }
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// "GENE trait TEST" -> (-log10 p, df) of the reference.
std::map<std::string, std::pair<double, int>> reference() {
  std::map<std::string, std::pair<double, int>> out;
  for (const std::string& line : lines_of(qtest::read_file(J + "ref_joint.txt"))) {
    const auto f = qtest::split_fields(line);
    out[f[0] + " " + f[1] + " " + f[2]] = {std::stod(f[3]), std::stoi(f[4])};
  }
  return out;
}

// Joint lines of a split result file: "GENE TEST" -> fields.
std::map<std::string, std::vector<std::string>> joint_lines(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& line : lines_of(text)) {
    const auto f = qtest::split_fields(line);
    if (f.size() >= 13 && f[7].rfind("ADD-BURDEN-", 0) == 0) out[f[2] + " " + f[7].substr(11)] = f;
  }
  return out;
}

const char* const kTests[] = {"MINP", "F", "GATES", "ACAT", "SBAT", "SBAT_POS", "SBAT_NEG"};

double acat_logp(const std::vector<double>& lp) {
  double T = 0;
  for (double l : lp) T += std::tan((0.5 - std::pow(10.0, -l)) * M_PI);
  T /= static_cast<double>(lp.size());
  return -std::log10(0.5 - std::atan(T) / M_PI);
}

}  // namespace

TEST(JointTestRuns, EveryTestMatchesTheReferenceInBitOrder) {
  const std::string dir = qtest::scratch_dir("joint_qt");
  auto r = qtest::run_quorvel(args(dir + "/o", {"--joint", "minp,acat,ftest,gates,sbat", "--sbat-verbose"}));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(" * list of joint tests run on burden masks: ACAT,FTEST,GATES,MINP,SBAT\n"),
            std::string::npos);
  const auto ref = reference();
  for (const char* trait : {"yq", "yq2"}) {
    const std::string text = qtest::read_file(dir + "/o_" + trait + ".quorvel");
    const auto jl = joint_lines(text);
    for (const char* gene : {"GENE1", "GENE2", "GENE3"}) {
      for (const char* t : kTests) {
        const std::string key = std::string(gene) + " " + trait + " " + t;
        auto it = jl.find(std::string(gene) + " " + t);
        ASSERT_NE(it, jl.end()) << key;
        const auto& f = it->second;
        const double want = ref.at(key).first;
        EXPECT_NEAR(std::stod(f[11]), want, 1e-5 * std::max(1.0, want)) << key;
        EXPECT_EQ(f[12], "DF=" + std::to_string(ref.at(key).second)) << key;
        EXPECT_EQ(f[3] + f[4] + f[5] + f[8] + f[9], "NANANANANA") << key;
        EXPECT_EQ(f[6], "400");
      }
    }
    // After each set's mask lines, its joint lines in bit order.
    std::string order;
    for (const std::string& line : lines_of(text)) {
      const auto f = qtest::split_fields(line);
      if (f[2] == "GENE1") order += f[7] + ",";
    }
    EXPECT_EQ(order,
              "ADD-BURDEN-MINP,ADD-BURDEN-F,ADD-BURDEN-GATES,ADD-BURDEN-ACAT,ADD-BURDEN-SBAT,"
              "ADD-BURDEN-SBAT_POS,ADD-BURDEN-SBAT_NEG,");
  }
  // Detail file: header, then one line per kept mask of every set and trait.
  const auto info = lines_of(qtest::read_file(dir + "/o_sbat.info"));
  ASSERT_EQ(qtest::read_file(dir + "/o_sbat.info").rfind("MASK_GROUP ID SEL BETA_SBAT BETA_OLS\n", 0), 0u);
  EXPECT_EQ(info.size(), 2u * (2 + 2 + 1) + 1);
  // Same seed, same bytes.
  auto r2 = qtest::run_quorvel(
      args(dir + "/p", {"--joint", "minp,acat,ftest,gates,sbat", "--sbat-verbose", "--threads", "1"}));
  ASSERT_EQ(r2.status, 0) << r2.output;
  EXPECT_EQ(qtest::read_file(dir + "/p_yq.quorvel"), qtest::read_file(dir + "/o_yq.quorvel"));
}

TEST(JointTestRuns, AllTraitsAndQlbLayoutsCarryTheSameResults) {
  const std::string dir = qtest::scratch_dir("joint_layouts");
  auto r = qtest::run_quorvel(args(dir + "/s", {"--joint", "minp,acat,ftest,gates,sbat"}));
  ASSERT_EQ(r.status, 0) << r.output;
  auto rn = qtest::run_quorvel(args(dir + "/n", {"--joint", "minp,acat,ftest,gates,sbat", "--no-split"}));
  ASSERT_EQ(rn.status, 0) << rn.output;
  auto rq = qtest::run_quorvel(args(dir + "/q", {"--joint", "minp,acat,ftest,gates,sbat", "--qlb", "C1"}));
  ASSERT_EQ(rq.status, 0) << rq.output;
  const auto s1 = joint_lines(qtest::read_file(dir + "/s_yq.quorvel"));
  const auto s2 = joint_lines(qtest::read_file(dir + "/s_yq2.quorvel"));
  int seen = 0;
  for (const std::string& line : lines_of(qtest::read_file(dir + "/n.quorvel"))) {
    const auto f = qtest::split_fields(line);
    if (f[10].rfind("ADD-BURDEN-", 0) != 0) continue;
    // CHROM GENPOS ID A0 A1 A1FREQ N N_RR N_RA N_AA TEST, 4 columns per trait, EXTRA.
    ASSERT_EQ(f.size(), 11u + 8 + 1) << line;
    const std::string key = f[2] + " " + f[10].substr(11);
    EXPECT_EQ(f[6] + f[7] + f[8] + f[9], "NANANANA");
    EXPECT_EQ(f[14], s1.at(key)[11]) << key;
    EXPECT_EQ(f[18], s2.at(key)[11]) << key;
    EXPECT_EQ(f[19], "DF=NA");
    ++seen;
  }
  EXPECT_EQ(seen, 3 * 5);  // one-sided lines only with --sbat-verbose
  seen = 0;
  for (const std::string& line : lines_of(qtest::read_file(dir + "/q_yq.quorvel"))) {
    const auto f = qtest::split_fields(line, '\t');
    ASSERT_EQ(f.size(), 22u) << line;
    if (f[7].rfind("ADD-BURDEN-", 0) != 0) continue;
    const auto& sf = s1.at(f[0] + " " + f[7].substr(11));
    EXPECT_EQ(f[3] + f[4] + f[5] + f[6], "refsetyqC1");
    EXPECT_EQ(f[13], "400");
    EXPECT_EQ(f[17], "NA");
    EXPECT_EQ(f[21], sf[12] + ";LOG10P=" + sf[11] + ";NO_BETA") << line;
    const double p = std::stod(f[11]);
    EXPECT_NEAR(-std::log10(p), std::stod(sf[11]), 1e-4) << line;
    ++seen;
  }
  EXPECT_EQ(seen, 3 * 5);  // one-sided lines only with --sbat-verbose
}

TEST(JointTestRuns, SetsTestedTogetherGiveTheBytesOfSetsTestedOneByOne) {
  // On one and on three threads the three sets are built and tested as one
  // group, then their joint tests run in set order; with "--bsize 1" each set
  // goes alone. The SBAT weights draw from the run's random streams, so any
  // change of order would show in the bytes.
  const std::string dir = qtest::scratch_dir("joint_grouped");
  // SBAT with its default settings computes the weights of a group's sets in
  // one parallel loop and finishes each set's lines as it is written.
  const std::vector<std::vector<std::string>> modes = {
      {"--joint", "minp,acat,ftest,gates,sbat"},
      {"--joint", "sbat,minp", "--no-split", "--sbat-napprox", "2"},
      {"--joint", "minp,acat,ftest,gates,sbat", "--sbat-verbose", "--sbat-mtw"},
      {"--joint", "minp,acat,ftest,gates,sbat", "--sbat-adapt", "--no-split"},
      {"--pvx-gene-p", "--vc-MACthr", "0", "--vc-maxAAF", "0.2"}};
  const std::vector<std::vector<std::string>> roads = {
      {"--threads", "1"}, {"--threads", "3"}, {"--threads", "2", "--bsize", "1"}};
  for (size_t m = 0; m < modes.size(); ++m) {
    std::vector<std::string> texts;
    for (size_t r = 0; r < roads.size(); ++r) {
      const std::string out = dir + "/m" + std::to_string(m) + "r" + std::to_string(r);
      std::vector<std::string> extra = modes[m];
      extra.insert(extra.end(), roads[r].begin(), roads[r].end());
      auto res = qtest::run_quorvel(args(out, extra));
      ASSERT_EQ(res.status, 0) << res.output;
      std::string all;
      for (const char* f : {"_yq.quorvel", "_yq2.quorvel", ".quorvel", "_sbat.info"})
        if (std::ifstream(out + f)) all += std::string(f) + "\n" + qtest::read_file(out + f);
      texts.push_back(all);
    }
    EXPECT_NE(texts[0].find("ADD-BURDEN-"), std::string::npos) << m;
    EXPECT_EQ(texts[0], texts[1]) << m;
    EXPECT_EQ(texts[0], texts[2]) << m;
  }
}

// Forty overlapping sets of the fixture's variants (their annotations
// copied per set), so that a run on one to three threads builds several
// groups: ten of one variant (one mask: exact weights of two terms), then
// thirty of six to ten variants.
std::pair<std::string, std::string> many_sets(const std::string& dir) {
  std::map<std::string, std::string> category;
  for (const std::string& line : lines_of(qtest::read_file(V + "anno.txt"))) {
    const auto f = qtest::split_fields(line);
    category[f[0]] = f[2];
  }
  std::ofstream sets(dir + "/sets.txt"), anno(dir + "/anno.txt");
  for (int k = 0; k < 40; ++k) {
    const std::string name = "S" + std::to_string(k + 1);
    const int start = (k * 3) % 10 + 1, len = k < 10 ? 1 : 6 + k % 5;
    sets << name << " 1 " << 1000 * (k + 1) << " ";
    for (int v = start; v < start + len; ++v) {
      const std::string id = "v" + std::to_string(v);
      sets << (v > start ? "," : "") << id;
      anno << id << " " << name << " " << category.at(id) << "\n";
    }
    sets << "\n";
  }
  return {dir + "/sets.txt", dir + "/anno.txt"};
}

TEST(JointTestRuns, GroupsWaitingForTheirWeightsKeepTheBytesAndTheOrder) {
  // On two threads the forty sets go in groups of 16, 16 and 8, on three in
  // groups of 24 and 16: a group's SBAT weights are computed while the next
  // group is built, its sets written after that (on one thread, in groups of
  // 8, each group's weights before the next group). The result files and
  // the point where a failing weight computation stops the run must be
  // those of sets tested one by one ("--bsize 1"), the log in the order of
  // the groups.
  const std::string dir = qtest::scratch_dir("joint_held");
  const auto [sets, anno] = many_sets(dir);
  // With six frequency bins up to four masks are kept: their weights take
  // lattice rules and sampled subsets, so that the bytes show the order of
  // the random draws (the sets of a group are begun side by side).
  const std::vector<std::vector<std::string>> modes = {
      {"--joint", "minp,acat,ftest,gates,sbat"},
      {"--joint", "sbat", "--no-split", "--sbat-napprox", "3"},
      {"--joint", "minp,acat,ftest,gates,sbat", "--sbat-napprox", "2", "--aaf-bins", "0.02,0.05,0.1,0.15,0.2,0.3"}};
  const std::vector<std::vector<std::string>> roads = {
      {"--threads", "2", "--bsize", "1"}, {"--threads", "2"}, {"--threads", "3"}, {"--threads", "1"}};
  struct Fault {
    const char* name;
    const char* value;  // QUORVEL_FAULT; "" for none
    const char* last_written;  // the last set with lines, then the first set without
    const char* first_missing;
    std::vector<std::string> last_logged;  // the last set in the log, by road
  };
  std::vector<Fault> faults = {{"none", "", " S40.M", "nothing", {}}};
#ifdef QUORVEL_FAULT_INJECTION
  // The weights fail at the first set with more than one kept mask (S11);
  // the joint tests of S14 fail while its group's sets are begun side by
  // side (or when it is tested alone). The failing set's mask lines are
  // written, none of the next set's.
  faults.push_back({"weights fail", "computing chi-bar-square weights:3:string", " S11.M", " S12.M",
                    {"s11 ", "s16 ", "s24 ", "s16 "}});
  faults.push_back({"tests fail", "running the joint tests of a set:13:string", " S14.M", " S15.M",
                    {"s14 ", "s16 ", "s24 ", "s16 "}});
#endif
  for (const Fault& fault : faults) {
    for (size_t m = 0; m < modes.size(); ++m) {
      std::vector<std::string> texts;
      for (size_t r = 0; r < roads.size(); ++r) {
        const std::string out = dir + "/" + fault.name[0] + std::to_string(m) + "r" + std::to_string(r);
        std::vector<std::string> extra = modes[m];
        extra.insert(extra.end(), roads[r].begin(), roads[r].end());
        std::vector<std::string> a = args(out, extra);
        for (size_t i = 0; i + 1 < a.size(); ++i) {
          if (a[i] == "--set-list") a[i + 1] = sets;
          if (a[i] == "--anno-file") a[i + 1] = anno;
        }
        // A mode's own bins in place of the default ones.
        const auto bins = std::find(a.begin(), a.end(), "--aaf-bins");
        const auto mode_bins = std::find(bins + 1, a.end(), "--aaf-bins");
        if (mode_bins != a.end()) {
          *(bins + 1) = *(mode_bins + 1);
          a.erase(mode_bins, mode_bins + 2);
        }
        if (*fault.value) setenv("QUORVEL_FAULT", fault.value, 1);
        auto res = qtest::run_quorvel(a);
        unsetenv("QUORVEL_FAULT");
        const std::string key = std::string(fault.name) + " mode " + std::to_string(m) + " road " + std::to_string(r);
        if (*fault.value) {
          EXPECT_EQ(res.status, 1) << key << res.output;
          EXPECT_NE(res.output.find("ERROR: injected fault"), std::string::npos) << key << res.output;
        } else {
          ASSERT_EQ(res.status, 0) << key << res.output;
        }
        std::string all;
        for (const char* f : {"_yq.quorvel", "_yq2.quorvel", ".quorvel"})
          if (std::ifstream(out + f)) all += std::string(f) + "\n" + qtest::read_file(out + f);
        // The log: each set's joint-test line before any line of a later set.
        std::string order;
        std::istringstream log(res.output);
        std::string line;
        while (std::getline(log, line)) {
          if (line.rfind(" set [", 0) == 0) order += "s" + line.substr(6, line.find('/') - 6) + " ";
          if (line.find("-computing joint association tests...done") != std::string::npos) order += "j ";
        }
        if (!*fault.value) {
          // A group's set lines, then its sets' joint lines ("--bsize 1": the
          // sets of one variant as a group, then each set alone).
          std::vector<std::vector<int>> groups = {{10}, {16, 16, 8}, {24, 16}, {8, 8, 8, 8, 8}};
          groups[0].resize(31, 1);
          std::string want;
          int first = 1;
          for (int size : groups[r]) {
            for (int k = first; k < first + size; ++k) want += "s" + std::to_string(k) + " ";
            for (int k = first; k < first + size; ++k) want += "j ";
            first += size;
          }
          EXPECT_EQ(order, want) << key;
        } else {
          // The log shows the sets of the failing set's group and nothing of
          // the group built (and begun) while its weights ran.
          const size_t cut = order.find(fault.last_logged[r]);
          ASSERT_NE(cut, std::string::npos) << key << order;
          EXPECT_EQ(order.find(" s", cut + 1), std::string::npos) << key << order;
        }
        texts.push_back(all);
      }
      // Without a fault every set has its SBAT lines; with one, the run
      // stops at the failing set.
      EXPECT_NE(texts[0].find(fault.last_written), std::string::npos) << fault.name << m;
      EXPECT_EQ(texts[0].find(fault.first_missing), std::string::npos) << fault.name << m;
      EXPECT_NE(texts[0].find("ADD-BURDEN-SBAT"), std::string::npos) << fault.name << m;
      if (m == 2 && !*fault.value) EXPECT_NE(texts[0].find("DF=4"), std::string::npos);
      for (size_t r = 1; r < texts.size(); ++r) EXPECT_EQ(texts[0], texts[r]) << fault.name << " mode " << m << " road " << r;
    }
  }
}

TEST(JointTestRuns, BinaryTraitsRunMinpAcatAndGatesWithWarnings) {
  const std::string dir = qtest::scratch_dir("joint_bt");
  auto r = qtest::run_quorvel(args(dir + "/b", {"--bt", "--joint", "minp,acat,ftest,gates,sbat"}, {"yb"}));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("WARNING: Joint F-test only for QTs.\n"), std::string::npos);
  EXPECT_NE(r.output.find("WARNING: Joint SBAT test only for QTs.\n"), std::string::npos);
  EXPECT_NE(r.output.find("burden masks: ACAT,GATES,MINP\n"), std::string::npos);
  const std::string text = qtest::read_file(dir + "/b_yb.quorvel");
  const auto jl = joint_lines(text);
  EXPECT_EQ(jl.size(), 3u * 3);
  for (const auto& kv : jl) {
    EXPECT_TRUE(kv.first.find(" MINP") != std::string::npos || kv.first.find(" ACAT") != std::string::npos ||
                kv.first.find(" GATES") != std::string::npos)
        << kv.first;
    EXPECT_NE(kv.second[11], "NA") << kv.first;
  }
  // MINP is the largest mask -log10 p of the set.
  double best = 0;
  for (const std::string& line : lines_of(text)) {
    const auto f = qtest::split_fields(line);
    if (f[2].rfind("GENE2.", 0) == 0) best = std::max(best, std::stod(f[11]));
  }
  EXPECT_NEAR(std::stod(jl.at("GENE2 MINP")[11]), best, 1e-6 * best);
}

TEST(JointTestRuns, GenePStrategyCombinesItsComponentsPerGroup) {
  const std::string dir = qtest::scratch_dir("joint_genep");
  auto r = qtest::run_quorvel(args(dir + "/g", {"--pvx-gene-p", "--vc-MACthr", "0", "--vc-maxAAF", "0.2"}, {"yq"}));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(" * number of mask groups run through gene-p strategy = 2\n"), std::string::npos);
  const std::string text = qtest::read_file(dir + "/g_yq.quorvel");
  std::map<std::string, std::vector<std::string>> by;  // "GENE TEST" -> fields
  for (const std::string& line : lines_of(text)) {
    const auto f = qtest::split_fields(line);
    by[f[2] + " " + f[7]] = f;
  }
  // The all-masks group of GENE1: four components, the strongest mask named.
  const auto& gp = by.at("GENE1 GENE_P");
  std::vector<double> comps;
  for (const char* t : {"ADD-ACATV-ACAT", "ADD-BURDEN-ACAT", "ADD-BURDEN-SBAT", "ADD-SKATO-ACAT"})
    comps.push_back(std::stod(by.at(std::string("GENE1 ") + t)[11]));
  EXPECT_NEAR(std::stod(gp[11]), acat_logp(comps), 2e-5 * std::max(1.0, acat_logp(comps)));
  EXPECT_EQ(gp[12].substr(0, 20), "DF=4;STRONGEST_MASK=");
  // The group "M1" (the default groups that exist) gets its own lines; with a
  // single mask name it names no strongest mask.
  const auto& g1 = by.at("GENE1 GENE_P_M1");
  EXPECT_EQ(g1[12].find("STRONGEST_MASK"), std::string::npos);
  EXPECT_TRUE(by.count("GENE1 ADD-BURDEN-ACAT_M1") && by.count("GENE1 ADD-BURDEN-SBAT_M1") &&
              by.count("GENE1 ADD-ACATV-ACAT_M1") && by.count("GENE1 ADD-BURDEN-SBAT_POS_M1"));
  // A group file: a group covering all masks names the all-masks group.
  std::ofstream(dir + "/groups.txt") << "ALLM M1,M2\nonlyM2 M2,nosuch\n";
  auto r2 = qtest::run_quorvel(
      args(dir + "/h", {"--pvx-gene-p", "--pvx-gene-def", dir + "/groups.txt", "--vc-MACthr", "0", "--vc-maxAAF", "0.2"}, {"yq"}));
  ASSERT_EQ(r2.status, 0) << r2.output;
  const std::string t2 = qtest::read_file(dir + "/h_yq.quorvel");
  EXPECT_NE(t2.find(" GENE_P_ALLM "), std::string::npos);
  EXPECT_NE(t2.find(" ADD-BURDEN-ACAT_ALLM "), std::string::npos);
  EXPECT_NE(t2.find(" GENE_P_onlyM2 "), std::string::npos);
}

TEST(JointTestRuns, BadInputIsRefused) {
  const std::string dir = qtest::scratch_dir("joint_bad");
  std::ofstream(dir + "/short.txt") << "G1 M1\nG2\n";
  std::ofstream(dir + "/dup.txt") << "G1 M1\nG1 M2\n";
  std::ofstream(dir + "/unknown.txt") << "G1 X1,X2\n";
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--joint", "MINP"}, "ERROR: unrecognized joint test (='MINP')."},
      {{"--joint", "minp,,acat"}, "ERROR: unrecognized joint test (='')."},
      {{"--joint", "minp,gene_p"}, "ERROR: unrecognized joint test (='gene_p')."},
      {{"--joint", "minp", "--test", "dominant"}, "ERROR: cannot use --test with --joint."},
      {{"--joint", "acat", "--acat-beta", "0,25"}, "ERROR: must pass positive values for --acat-beta."},
      {{"--joint", "acat", "--acat-beta", "1"}, "ERROR:"},
      {{"--joint", "sbat", "--sbat-napprox", "0"}, "ERROR: must pass positive integer for --sbat-napprox."},
      {{"--joint", "sbat", "--sbat-napprox", "10001"}, "ERROR: --sbat-napprox must be at most 10000."},
      {{"--pvx-gene-p", "--pvx-gene-def", dir + "/short.txt"}, "ERROR: invalid line = 'G2'"},
      {{"--pvx-gene-p", "--pvx-gene-def", dir + "/dup.txt"},
       "ERROR: GENE_P_'G1' has already been defined (check for duplicates in the `--pvx-gene-def` file)."},
      {{"--pvx-gene-p", "--pvx-gene-def", dir + "/unknown.txt"},
       "ERROR: No valid mask groups were specified for GENE_P strategy"},
  };
  for (const Case& c : cases) {
    auto r = qtest::run_quorvel(args(dir + "/x", c.extra, {"yq"}));
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.message << "\n" << r.output;
  }
}
