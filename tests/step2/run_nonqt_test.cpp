// End-to-end step-2 runs of binary, count and time-to-event traits and of the
// MCC form of the quantitative test, on the genotypes of tests/data/step2 and
// the traits of tests/data/step2_nonqt (made by its make_fixtures.sh): the
// score statistics against R (glm score tests, coxph score tests, the
// saddle-point CGF by hand), layouts, thread counts and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "step2/tables.h"
#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/step2/";
const std::string NQ = std::string(QUORVEL_TEST_DATA) + "/step2_nonqt/";

using step2_tables::Row;
using step2_tables::read_table;
using step2_tables::gunzip;
using step2_tables::num;


// Arguments of one trait type.
std::vector<std::string> trait_args(const std::string& type) {
  if (type == "bt") return {"--bt", "--phenoFile", NQ + "pheno_bt.txt"};
  if (type == "ct") return {"--ct", "--phenoFile", NQ + "pheno_ct.txt"};
  if (type == "t2e")
    return {"--t2e", "--phenoFile", NQ + "pheno_t2e.txt", "--phenoColList", "time1", "--eventColList", "event1"};
  return {"--phenoFile", D + "pheno.txt"};
}

qtest::RunResult run(const std::string& dir, const std::string& type, std::vector<std::string> extra,
                     bool pred) {
  std::vector<std::string> args = {"--step", "2", "--bed", D + "geno", "--covarFile", D + "covar.txt",
                                   "--bsize", "50", "--out", dir + "/o"};
  const auto t = trait_args(type);
  args.insert(args.end(), t.begin(), t.end());
  if (pred) {
    std::ofstream list(dir + "/pred.list");
    for (const std::string tr : {"b1", "b2", "k1", "time1"}) list << tr << " " << NQ << "loco_" << tr << ".loco\n";
    args.push_back("--pred");
    args.push_back(dir + "/pred.list");
  } else {
    args.push_back("--ignore-pred");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return qtest::run_quorvel(args, dir);
}

// golden.txt: trait:pred:snp -> (z, saddle-point p or NaN).
std::map<std::string, std::pair<double, double>> golden() {
  std::map<std::string, std::pair<double, double>> g;
  for (const Row& r : read_table(qtest::read_file(NQ + "golden.txt"))) {
    const std::string id = r.at("id").substr(0, r.at("id").find('_'));
    const double p = r.at("spa_p") == "NA" ? NAN : std::stod(r.at("spa_p"));
    g[r.at("trait") + ":" + r.at("pred") + ":" + id] = {std::stod(r.at("z")), p};
  }
  return g;
}

}  // namespace

TEST(RunNonQt, BinaryCountAndCoxScoresMatchR) {
  const auto g = golden();
  struct Case {
    std::string type;
    std::vector<std::string> traits;
    std::vector<std::string> extra;
    double tol;  // on z, absolute, scaled by 1 + |z|
  };
  // Binary and count: R's glm with the prediction as offset, printed to six
  // digits. Cox: coxph's score test at the null estimates equals the exact
  // variance up to the two null fits' convergence.
  const std::vector<Case> cases = {{"bt", {"b1", "b2"}, {}, 2e-5},
                                   {"ct", {"k1"}, {}, 2e-5},
                                   {"t2e", {"time1"}, {"--coxscore-exact"}, 1e-4}};
  for (const Case& c : cases)
    for (bool pred : {false, true}) {
      const std::string tag = c.type + (pred ? "_pred" : "_nopred");
      SCOPED_TRACE(tag);
      const std::string dir = qtest::scratch_dir("step2_nq_" + tag);
      auto r = run(dir, c.type, c.extra, pred);
      ASSERT_EQ(r.status, 0) << r.output;
      for (const std::string& t : c.traits) {
        auto got = read_table(qtest::read_file(dir + "/o_" + t + ".quorvel"));
        ASSERT_GE(got.size(), 230u);
        for (const Row& row : got) {
          const double z = num(row, "BETA") / num(row, "SE");
          const double zr = g.at(t + ":" + (pred ? "1" : "0") + ":" + row.at("ID")).first;
          EXPECT_NEAR(z, zr, c.tol * (1 + std::fabs(zr))) << t << " " << row.at("ID");
          EXPECT_NEAR(num(row, "CHISQ"), zr * zr, 2 * c.tol * (1 + zr * zr)) << t << " " << row.at("ID");
        }
      }
    }
  // The default Cox variance, var(r) times the sum of squares of the
  // adjusted genotype, approximates the exact one within 25% in z here.
  const std::string dir = qtest::scratch_dir("step2_nq_t2e_default");
  auto r = run(dir, "t2e", {}, true);
  ASSERT_EQ(r.status, 0) << r.output;
  for (const Row& row : read_table(qtest::read_file(dir + "/o_time1.quorvel"))) {
    const double zr = g.at("time1:1:" + row.at("ID")).first;
    if (std::fabs(zr) < 0.5) continue;
    EXPECT_NEAR(num(row, "BETA") / num(row, "SE") / zr, 1.0, 0.25) << row.at("ID");
  }
}

TEST(RunNonQt, SaddlePointMatchesHandCgfDenseAndSparse) {
  const auto g = golden();
  // "--prop-zero-thr 1": every variant dense, the dense CGF; by default the
  // sparse variants take the sparse form (a normal term for the non-carriers).
  for (const std::string thr : {"1", "0.5"}) {
    SCOPED_TRACE(thr);
    const std::string dir = qtest::scratch_dir("step2_spa_" + thr);
    auto r = run(dir, "bt", {"--spa", "--prop-zero-thr", thr}, true);
    ASSERT_EQ(r.status, 0) << r.output;
    int corrected = 0;
    for (const std::string t : {"b1", "b2"})
      for (const Row& row : read_table(qtest::read_file(dir + "/o_" + t + ".quorvel"))) {
        const auto& ref = g.at(t + ":1:" + row.at("ID"));
        if (std::isnan(ref.second)) {
          // Not corrected: the score test itself.
          EXPECT_NEAR(num(row, "CHISQ"), ref.first * ref.first, 4e-5 * (1 + ref.first * ref.first));
          continue;
        }
        corrected++;
        const double lp = -std::log10(ref.second);
        EXPECT_NEAR(num(row, "LOG10P"), lp, (thr == "1" ? 2e-5 : 2e-3) * lp) << t << " " << row.at("ID");
        // BETA / SE reproduces the saddle-point chi-square, with the score's sign.
        const double zs = num(row, "BETA") / num(row, "SE");
        EXPECT_NEAR(zs * zs, num(row, "CHISQ"), 1e-4 * num(row, "CHISQ"));
        EXPECT_GT(zs * ref.first, 0);
      }
    EXPECT_EQ(corrected, 38);
    EXPECT_NE(r.output.find("Number of tests with SPA correction : 38\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Number of failed tests : (0/38)\n"), std::string::npos) << r.output;
  }
}

TEST(RunNonQt, ThreadsLayoutsAndFormatsKeepTheNumbers) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"bt", {"--spa"}}, {"ct", {}}, {"t2e", {"--coxscore-exact"}}, {"qt", {"--mcc", "--mcc-thr", "1"}}};
  for (const auto& rc : runs) {
    SCOPED_TRACE(rc.first);
    std::string first;
    for (const std::string th : {"1", "8"}) {
      const std::string dir = qtest::scratch_dir("step2_nq_threads_" + rc.first + th);
      auto extra = rc.second;
      extra.insert(extra.end(), {"--threads", th});
      auto r = run(dir, rc.first, extra, rc.first != "qt");
      ASSERT_EQ(r.status, 0) << r.output;
      const std::string name = rc.first == "bt" ? "b2" : rc.first == "ct" ? "k1" : rc.first == "t2e" ? "time1" : "y3";
      const std::string text = qtest::read_file(dir + "/o_" + name + ".quorvel");
      ASSERT_GT(text.size(), 1000u);
      EXPECT_EQ(text.find("nan"), std::string::npos);
      if (first.empty())
        first = text;
      else
        EXPECT_EQ(text, first) << "output depends on --threads";
    }
  }
  // All traits in one gzip file, and the QLB layout, carry the same numbers.
  const std::string d1 = qtest::scratch_dir("step2_nq_split"), d2 = qtest::scratch_dir("step2_nq_all"),
                    d3 = qtest::scratch_dir("step2_nq_qlb");
  ASSERT_EQ(run(d1, "bt", {"--spa"}, true).status, 0);
  ASSERT_EQ(run(d2, "bt", {"--spa", "--no-split", "--gz"}, true).status, 0);
  ASSERT_EQ(run(d3, "bt", {"--spa", "--qlb", "cohort"}, true).status, 0);
  auto split = read_table(qtest::read_file(d1 + "/o_b1.quorvel"));
  auto all = read_table(gunzip(d2 + "/o.quorvel.gz"));
  ASSERT_EQ(all.size(), 240u);
  std::map<std::string, Row> by_id;
  for (const Row& r : all) by_id[r.at("ID")] = r;
  for (const Row& r : split) {
    const Row& a = by_id.at(r.at("ID"));
    EXPECT_EQ(a.at("CHISQ.Y1"), r.at("CHISQ"));
    EXPECT_EQ(a.at("LOG10P.Y1"), r.at("LOG10P"));
  }
  const std::string qlb = qtest::read_file(d3 + "/o_b1.quorvel");
  EXPECT_NE(qlb.find("SPA"), std::string::npos);
  EXPECT_EQ(qlb.find("nan"), std::string::npos);
}

TEST(RunNonQt, BadInputGivesItsMessageNeverNaN) {
  const std::string dir = qtest::scratch_dir("step2_nq_bad");
  struct Bad {
    std::string type;
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"qt", {"--spa"}, 0, "WARNING: option --spa will not be applied (it is only run with binary traits)."},
      {"qt", {"--mcc", "--mcc-thr", "0"}, 1, "ERROR: --mcc-thr must be in (0; 1]"},
      {"qt", {"--mcc", "--mcc-thr", "1.5"}, 1, "ERROR: --mcc-thr must be in (0; 1]"},
      {"qt", {"--mcc", "--mcc-skew", "-1"}, 1, "ERROR: absolute phenotypic skewness must be positive"},
      {"qt", {"--mcc-skew", "1"}, 1, "ERROR: --mcc must be on when specifying absolute phenotypic skewness"}};
  for (const Bad& b : bad) {
    auto r = run(dir, b.type, b.extra, false);
    EXPECT_EQ(r.status, b.status) << r.output;
    EXPECT_NE(r.output.find(b.message), std::string::npos) << r.output;
  }
  // A time-to-event trait without its event column, and an event column
  // that is not 0/1.
  auto r = qtest::run_quorvel({"--step", "2", "--bed", D + "geno", "--covarFile", D + "covar.txt", "--ignore-pred",
                               "--t2e", "--phenoFile", NQ + "pheno_t2e.txt", "--phenoColList", "time1", "--out",
                               dir + "/o"},
                              dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("ERROR: You must specify both '--phenoColList' and '--eventColList'"), std::string::npos);
  {
    std::ifstream in(NQ + "pheno_t2e.txt");
    std::ofstream out(dir + "/ev.txt");
    std::string line;
    for (int i = 0; std::getline(in, line); i++) {
      if (i == 3) line = line.substr(0, line.rfind(' ')) + " 2";
      out << line << "\n";
    }
  }
  r = qtest::run_quorvel({"--step", "2", "--bed", D + "geno", "--covarFile", D + "covar.txt", "--ignore-pred",
                          "--t2e", "--phenoFile", dir + "/ev.txt", "--phenoColList", "time1", "--eventColList",
                          "event1", "--bsize", "50", "--out", dir + "/o"},
                         dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("ERROR: a phenotype censor value is invalid"), std::string::npos) << r.output;

  // Traits whose samples leave snp31 constant (its carriers masked out), a
  // case-only binary trait: no crash, no NaN; the constant variant is not
  // tested for that trait, the case-only trait not at all.
  std::vector<int> carriers;
  {
    std::istringstream is(qtest::read_file(std::string(QUORVEL_TEST_DATA) + "/step2_nonqt/carriers_snp31.txt"));
    int i;
    while (is >> i) carriers.push_back(i);
  }
  ASSERT_FALSE(carriers.empty());
  auto masked_copy = [&](const std::string& src, const std::string& dst, bool case_only) {
    std::ifstream in(src);
    std::ofstream out(dst);
    std::string line;
    std::getline(in, line);
    out << line << (case_only ? " only" : "") << "\n";
    for (int i = 1; std::getline(in, line); i++) {
      std::istringstream ls(line);
      std::vector<std::string> f;
      std::string w;
      while (ls >> w) f.push_back(w);
      if (std::find(carriers.begin(), carriers.end(), i) != carriers.end()) f[2] = "NA";
      for (size_t k = 0; k < f.size(); k++) out << (k ? " " : "") << f[k];
      if (case_only) out << (i % 3 == 0 ? " 1" : " NA");
      out << "\n";
    }
  };
  masked_copy(NQ + "pheno_bt.txt", dir + "/bt.txt", true);
  masked_copy(NQ + "pheno_t2e.txt", dir + "/t2e.txt", false);
  masked_copy(D + "pheno.txt", dir + "/qt.txt", false);
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"--bt", "--spa", "--phenoFile", dir + "/bt.txt", "--no-split"}, "o.quorvel"},
      {{"--t2e", "--phenoFile", dir + "/t2e.txt", "--phenoColList", "time1", "--eventColList", "event1"},
       "o_time1.quorvel"},
      {{"--phenoFile", dir + "/qt.txt", "--mcc", "--mcc-thr", "1"}, "o_y1.quorvel"}};
  std::string bt_output;
  for (const auto& rr : runs) {
    std::vector<std::string> args = {"--step", "2", "--bed", D + "geno", "--covarFile", D + "covar.txt",
                                     "--ignore-pred", "--minMAC", "1", "--bsize", "50", "--out", dir + "/o"};
    args.insert(args.end(), rr.first.begin(), rr.first.end());
    r = qtest::run_quorvel(args, dir);
    ASSERT_EQ(r.status, 0) << r.output;
    if (bt_output.empty()) bt_output = r.output;
    const std::string text = qtest::read_file(dir + "/" + rr.second);
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    int seen = 0;
    for (const Row& row : read_table(text)) {
      if (row.at("ID") != "snp31") continue;
      const std::string col = row.count("CHISQ.Y1") ? "CHISQ.Y1" : "CHISQ";
      EXPECT_EQ(row.at(col), "NA") << rr.second;
      seen++;
    }
    // The all-traits line keeps the variant; a per-trait file of a time-to-event trait drops it.
    if (rr.second == "o.quorvel") EXPECT_EQ(seen, 1);
    if (rr.second == "o_time1.quorvel") EXPECT_EQ(seen, 0);
  }
  EXPECT_NE(bt_output.find("WARNING: phenotype 'only' has only cases or only controls"), std::string::npos)
      << bt_output;
}

TEST(RunNonQt, SparseFormIsJudgedOnAllKeptSamples) {
  // The first 100 of the 400 kept samples are not analysed. A variant is
  // held sparse when at most half of all kept samples carry its minor allele
  // (the samples outside the analysis count as zeros); the count test's
  // debug trace shows the sparse form ("sum(GW)=") once per sparse variant.
  std::map<std::string, int> sparse;
  for (const Row& r : read_table(qtest::read_file(NQ + "sparse_part.txt"))) sparse[r.at("id")] = std::stoi(r.at("sparse"));
  const std::string dir = qtest::scratch_dir("step2_nq_kept");
  for (const std::string fmt : {"bed", "pgen"}) {
    SCOPED_TRACE(fmt);
    auto r = qtest::run_quorvel({"--step", "2", "--" + fmt, D + "geno", "--covarFile", D + "covar.txt", "--ct",
                                 "--phenoFile", NQ + "pheno_ct_part.txt", "--ignore-pred", "--bsize", "50",
                                 "--debug", "--threads", "1", "--out", dir + "/o" + fmt},
                                dir);
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 2000);
    int expected = 0;
    for (const Row& row : read_table(qtest::read_file(dir + "/o" + fmt + "_k1.quorvel"))) expected += sparse.at(row.at("ID"));
    int seen = 0;
    for (size_t pos = r.output.find("sum(GW)="); pos != std::string::npos; pos = r.output.find("sum(GW)=", pos + 1))
      seen++;
    EXPECT_GT(expected, 150);
    EXPECT_EQ(seen, expected);
  }
}

TEST(RunNonQt, BinaryScoreTestRanksVariantsAsPlink2Logistic) {
  // 3,000 samples, about 12% cases, two covariates: plink2's Wald test of
  // the logistic regression (no Firth) and our score test rank the variants
  // alike, and agree on the direction of the clear effects.
  const std::string B = std::string(QUORVEL_TEST_DATA) + "/step2_bt_plink2/";
  const std::string dir = qtest::scratch_dir("step2_bt_plink2");
  auto r = qtest::run_quorvel({"--step", "2", "--bed", B + "geno", "--phenoFile", B + "pheno.txt", "--covarFile",
                               B + "covar.txt", "--bt", "--ignore-pred", "--bsize", "100", "--out", dir + "/o"},
                              dir);
  ASSERT_EQ(r.status, 0) << r.output;
  std::map<std::string, Row> ours;
  for (const Row& row : read_table(qtest::read_file(dir + "/o_b1.quorvel"))) ours[row.at("ID")] = row;
  std::vector<double> a, b;
  for (const Row& ref : read_table(qtest::read_file(B + "ref.b1.glm.logistic"))) {
    if (ref.at("P") == "NA" || !ours.count(ref.at("ID"))) continue;
    const Row& q = ours.at(ref.at("ID"));
    ASSERT_EQ(q.at("ALLELE1"), ref.at("A1"));
    a.push_back(num(q, "LOG10P"));
    b.push_back(-std::log10(num(ref, "P")));
    if (std::fabs(num(ref, "Z_STAT")) > 2) EXPECT_GT(num(q, "BETA") * num(ref, "Z_STAT"), 0) << ref.at("ID");
  }
  ASSERT_GT(a.size(), 280u);
  auto ranks = [](const std::vector<double>& v) {
    std::vector<size_t> idx(v.size());
    for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return v[x] < v[y]; });
    std::vector<double> rk(v.size());
    for (size_t i = 0; i < idx.size(); i++) rk[idx[i]] = static_cast<double>(i);
    return rk;
  };
  const std::vector<double> ra = ranks(a), rb = ranks(b);
  double mean = (a.size() - 1) / 2.0, sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); i++) {
    sab += (ra[i] - mean) * (rb[i] - mean);
    saa += (ra[i] - mean) * (ra[i] - mean);
    sbb += (rb[i] - mean) * (rb[i] - mean);
  }
  EXPECT_GT(sab / std::sqrt(saa * sbb), 0.99);
}

TEST(RunNonQt, MccReplacesSmallPValuesAndRescalesSe) {
  // --mcc (threshold 0.01, every trait flagged with --mcc-skew 0): a trait
  // whose score-test p-value is below 0.01 takes the MCC p-value and SE is
  // rescaled so that (BETA/SE)^2 is its 1-df chi-square quantile; CHISQ and
  // BETA stay the score test's. Other lines are unchanged. With --mcc-thr 1
  // every line takes the MCC p-value.
  const std::string d0 = qtest::scratch_dir("step2_mcc_off"), d1 = qtest::scratch_dir("step2_mcc_on"),
                    d2 = qtest::scratch_dir("step2_mcc_all");
  ASSERT_EQ(run(d0, "qt", {}, false).status, 0);
  ASSERT_EQ(run(d1, "qt", {"--mcc"}, false).status, 0);
  ASSERT_EQ(run(d2, "qt", {"--mcc", "--mcc-thr", "1"}, false).status, 0);
  for (const std::string t : {"y1", "y2", "y3"}) {
    auto off = read_table(qtest::read_file(d0 + "/o_" + t + ".quorvel"));
    auto on = read_table(qtest::read_file(d1 + "/o_" + t + ".quorvel"));
    auto all = read_table(qtest::read_file(d2 + "/o_" + t + ".quorvel"));
    ASSERT_EQ(on.size(), off.size());
    ASSERT_EQ(all.size(), off.size());
    int replaced = 0, changed_all = 0;
    for (size_t i = 0; i < off.size(); i++) {
      EXPECT_EQ(on[i].at("BETA"), off[i].at("BETA"));
      EXPECT_EQ(on[i].at("CHISQ"), off[i].at("CHISQ"));
      EXPECT_EQ(all[i].at("CHISQ"), off[i].at("CHISQ"));
      if (num(off[i], "LOG10P") > 2) {
        replaced += on[i].at("LOG10P") != off[i].at("LOG10P");
      } else {
        EXPECT_EQ(on[i].at("LOG10P"), off[i].at("LOG10P"));
        EXPECT_EQ(on[i].at("SE"), off[i].at("SE"));
      }
      changed_all += all[i].at("LOG10P") != off[i].at("LOG10P");
      for (const auto* r : {&on[i], &all[i]}) {
        const double zz = std::pow(num(*r, "BETA") / num(*r, "SE"), 2);
        // The 1-df chi-square quantile of the printed p-value, by bisection.
        const double p = std::pow(10, -num(*r, "LOG10P"));
        double lo = 0, hi = 2000;
        for (int it = 0; it < 200; it++) {
          const double mid = (lo + hi) / 2;
          (std::erfc(std::sqrt(mid / 2)) > p ? lo : hi) = mid;
        }
        EXPECT_NEAR(zz, lo, 2e-4 * (1 + lo)) << t << " " << (*r).at("ID");
      }
    }
    EXPECT_GT(changed_all, static_cast<int>(off.size()) * 9 / 10) << t;
    if (t == "y2") EXPECT_GT(replaced, 0);
  }
}
