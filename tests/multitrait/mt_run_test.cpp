// The "--mt" runs end to end: every column of the result file against the
// reference values of tests/data/multitrait (made by its make_golden.R from
// the definitions of the tests), one trait as the degenerate case, the file
// layout (header, dictionary, "--gz", "--starting-block", thread count), and
// bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run/data.h"
#include "frame/options.h"
#include "frame/run.h"
#include "step2/engine.h"
#include "step2/tables.h"
#include "support/error_text.h"
#include "support/read_options.h"
#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/multitrait/";

struct table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  int col(const std::string& name) const {
    const auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? -1 : static_cast<int>(it - header.begin());
  }
};

table parse_table(const std::string& text) {
  table t;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string x;
    while (ls >> x) f.push_back(x);
    if (first)
      t.header = f;
    else
      t.rows.push_back(f);
    first = false;
  }
  return t;
}

std::vector<std::string> base_args(const std::string& out) {
  return {"--step", "2", "--bed", D + "geno", "--phenoFile", D + "pheno.txt", "--covarFile", D + "covar.txt",
          "--ignore-pred", "--strict", "--no-split", "--mt", "--bsize", "7", "--seed", "1", "--out", out};
}

qtest::RunResult run(std::vector<std::string> args, const std::vector<std::string>& extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  return qtest::run_quorvel(args);
}

// Every golden column against the file: 6 significant digits as printed,
// looser for the approximate parts of the reference (the sampled
// permutation moments of the moment-matching test) and of the program (the
// lattice rule of the orthant probabilities behind the NNLS weights); the
// principal components are compared up to their sign.
void expect_golden(const table& got, const std::string& golden_file) {
  const table ref = parse_table(qtest::read_file(D + golden_file));
  ASSERT_EQ(got.rows.size(), ref.rows.size());
  ASSERT_GT(ref.header.size(), 3u);
  std::map<std::string, double> sign;
  for (size_t r = 0; r < ref.rows.size(); r++) {
    const bool mcc = ref.rows[r][1] == "1";
    EXPECT_EQ(got.rows[r][2], "v" + ref.rows[r][0]);
    for (size_t c = 2; c < ref.header.size(); c++) {
      const std::string& name = ref.header[c];
      const int gc = got.col(name);
      ASSERT_GE(gc, 0) << name;
      const double want = std::stod(ref.rows[r][c]);
      ASSERT_NE(got.rows[r][gc], "NA") << name << " variant " << r + 1;
      double have = std::stod(got.rows[r][gc]);
      const bool component = name.rfind("Z.PC", 0) == 0 || name.rfind("Z.RPC", 0) == 0 || name.rfind("Z.APC", 0) == 0;
      if (component) {
        const std::string key = name.substr(name.find('0'));
        if (!sign.count(key) && std::fabs(want) > 0.1) sign[key] = (have * want > 0) ? 1 : -1;
        have *= sign.count(key) ? sign[key] : (have * want >= 0 ? 1 : -1);
      }
      double rel = 2e-5, abs = 2e-6;
      // The sampled weights carry an error of about 1e-3 on p itself, that
      // is up to 5e-4 in -log10 p however small -log10 p is.
      if (name.find("NNLS0") != std::string::npos) rel = 3e-3, abs = 5e-4;
      if (mcc && (name.find("ACPC0") != std::string::npos || name.rfind("Z.APC", 0) == 0)) rel = 2e-2;
      EXPECT_NEAR(have, want, rel * std::fabs(want) + abs) << name << " variant " << r + 1;
    }
  }
}

}  // namespace

// Three correlated traits (same-sign, opposite-sign and null variants; a
// skewed trait whose principal component takes the moment-matching branch):
// every column against the reference, the header, the dictionary and the
// ignored monomorphic variant.
TEST(MultiTraitRun, ThreeTraitsMatchTheReference) {
  const std::string dir = qtest::scratch_dir("mt_golden");
  const qtest::RunResult r = run(base_args(dir + "/o"), {"--threads", "3"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string text = qtest::read_file(dir + "/o.quorvel");
  const table got = parse_table(text);
  std::string want_header =
      "CHROM GENPOS ID ALLELE0 ALLELE1 MAC A1FREQ N LOG10P.MINP0 LOG10Q.MINP0 LOG10P.MANOVA LOG10P.OMNIBUS0 "
      "LOG10BF.BAYES LOG10P.NNLS0 LOG10P.SUMZ0 LOG10P.NPMANOVA LOG10P.HOMNIBUS0 LOG10P.CPC0 LOG10P.RCPC0SUMCHI2 "
      "LOG10P.RCPC0FISHER LOG10P.RCPC0ACAT LOG10P.ACPC0SUMCHI2 LOG10P.ACPC0FISHER LOG10P.ACPC0ACAT LOG10Q.NNLS0 "
      "Z.Y01 Z.Y02 Z.Y03 Z.PC01 Z.PC02 Z.PC03 Z.RPC01 Z.RPC02 Z.RPC03 Z.APC01 Z.APC02 Z.APC03\n";
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), want_header);
  expect_golden(got, "golden.txt");
  // The prefix: chromosome, position, ID, alleles, MAC, A1FREQ, N.
  EXPECT_EQ(got.rows[0][0], "1");
  EXPECT_EQ(got.rows[0][1], "1000");
  EXPECT_EQ(got.rows[0][3], "G");
  EXPECT_EQ(got.rows[0][4], "A");
  EXPECT_EQ(got.rows[0][7], "400");
  EXPECT_EQ(qtest::read_file(dir + "/o.quorvel.Ydict"), "Y1 y1\nY2 y2\nY3 y3\n");
  // The monomorphic last variant has no line and counts as ignored (3 tests).
  EXPECT_NE(r.output.find("Number of ignored tests due to low MAC : 3"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Association testing mode (multi-trait tests)"), std::string::npos);
}

// One trait: OMNIBUS0 and SUMZ0 coincide (z^2 / Sy), and every column still
// matches the reference.
TEST(MultiTraitRun, OneTraitIsTheDegenerateCase) {
  const std::string dir = qtest::scratch_dir("mt_q1");
  const qtest::RunResult r = run(base_args(dir + "/o"), {"--phenoCol", "y1"});
  ASSERT_EQ(r.status, 0) << r.output;
  const table got = parse_table(qtest::read_file(dir + "/o.quorvel"));
  expect_golden(got, "golden_q1.txt");
  for (const auto& row : got.rows)
    EXPECT_EQ(row[got.col("LOG10P.OMNIBUS0")], row[got.col("LOG10P.SUMZ0")]) << row[2];
  EXPECT_EQ(got.header.back(), "Z.APC01");
}

// The file never depends on the thread count; "--gz" holds the same bytes;
// "--starting-block" writes the lines of the blocks from that one on; the
// per-variant path without the task's product ("--nocov-approx" leaves the
// single-trait scores unadjusted, the multi-trait tests adjust the column
// themselves) gives the same numbers.
TEST(MultiTraitRun, LayoutOptionsAndThreads) {
  const std::string dir = qtest::scratch_dir("mt_layout");
  ASSERT_EQ(run(base_args(dir + "/t1"), {"--threads", "1"}).status, 0);
  ASSERT_EQ(run(base_args(dir + "/t4"), {"--threads", "4"}).status, 0);
  const std::string one = qtest::read_file(dir + "/t1.quorvel");
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one, qtest::read_file(dir + "/t4.quorvel"));

  ASSERT_EQ(run(base_args(dir + "/gz"), {"--gz", "--threads", "2"}).status, 0);
  EXPECT_EQ(step2_tables::gunzip(dir + "/gz.quorvel.gz"), one);
  EXPECT_EQ(qtest::read_file(dir + "/gz.quorvel.Ydict"), "Y1 y1\nY2 y2\nY3 y3\n");

  // Blocks of 7: block 3 starts with variant 15.
  const qtest::RunResult sb = run(base_args(dir + "/sb"), {"--starting-block", "3"});
  ASSERT_EQ(sb.status, 0) << sb.output;
  const std::string part = qtest::read_file(dir + "/sb.quorvel");
  const table full = parse_table(one), tail = parse_table(part);
  ASSERT_EQ(tail.rows.size(), full.rows.size() - 14);
  EXPECT_EQ(tail.rows.front()[2], "v15");
  EXPECT_EQ(part.substr(part.find('\n')), one.substr(one.find("\n1 15000 v15")));

  ASSERT_EQ(run(base_args(dir + "/gp"), {"--nocov-approx"}).status, 0);
  const table gp = parse_table(qtest::read_file(dir + "/gp.quorvel"));
  ASSERT_EQ(gp.rows.size(), full.rows.size());
  for (size_t r = 0; r < gp.rows.size(); r++)
    for (size_t c = 5; c < gp.header.size(); c++) {
      const double a = std::stod(full.rows[r][c]), b = std::stod(gp.rows[r][c]);
      EXPECT_NEAR(a, b, 2e-5 * std::fabs(a) + 2e-6) << full.header[c] << " " << full.rows[r][2];
    }
}

// Collinear traits make the trait covariance singular: every variant still
// has its line, with NA statistics.
TEST(MultiTraitRun, CollinearTraitsGiveNALines) {
  const std::string dir = qtest::scratch_dir("mt_collinear");
  std::istringstream in(qtest::read_file(D + "pheno.txt"));
  std::ofstream out(dir + "/pheno.txt");
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string fid, iid, y1, y2, y3;
    ls >> fid >> iid >> y1 >> y2 >> y3;
    if (first)
      out << "FID IID y1 y2 y12\n";
    else
      out << fid << " " << iid << " " << y1 << " " << y2 << " " << std::stod(y1) - 2 * std::stod(y2) << "\n";
    first = false;
  }
  out.close();
  std::vector<std::string> args = base_args(dir + "/o");
  args[5] = dir + "/pheno.txt";
  const qtest::RunResult r = qtest::run_quorvel(args);
  ASSERT_EQ(r.status, 0) << r.output;
  const table got = parse_table(qtest::read_file(dir + "/o.quorvel"));
  ASSERT_EQ(got.rows.size(), 30u);
  for (const auto& row : got.rows) {
    ASSERT_EQ(row.size(), got.header.size());
    EXPECT_EQ(row[7], "400");
    for (size_t c = 8; c < row.size(); c++) EXPECT_EQ(row[c], "NA") << got.header[c];
  }
}

// Option errors, the trait-type rule at the first chromosome, and a variant
// whose test throws: the run ends after its block with that message, the
// lines of the earlier blocks written.
TEST(MultiTraitRun, BadInput) {
  const std::string dir = qtest::scratch_dir("mt_bad");
  struct bad_case {
    std::vector<std::string> drop, add;
    std::string message;
  };
  const std::vector<bad_case> cases = {
      {{"--strict"}, {}, "ERROR: --strict mode is required for multi-trait tests"},
      {{"--no-split"}, {}, "ERROR: --no-split mode is required for multi-trait tests"},
  };
  for (const bad_case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : base_args(dir + "/o"))
      if (std::find(c.drop.begin(), c.drop.end(), a) == c.drop.end()) args.push_back(a);
    args.insert(args.end(), c.add.begin(), c.add.end());
    const qtest::RunResult r = qtest::run_quorvel(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }

  // Binary traits: stopped at the first chromosome, after its predictions.
  {
    std::ofstream bt(dir + "/bt.txt");
    std::istringstream in(qtest::read_file(D + "pheno.txt"));
    std::string line;
    bool first = true;
    int i = 0;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string fid, iid;
      ls >> fid >> iid;
      bt << fid << " " << iid << " " << (first ? "b1 b2" : std::to_string(i % 2) + " " + std::to_string(i / 2 % 2))
         << "\n";
      first = false;
      i++;
    }
    bt.close();
    std::vector<std::string> args = base_args(dir + "/bt");
    args[5] = dir + "/bt.txt";
    args.push_back("--bt");
    const qtest::RunResult r = qtest::run_quorvel(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("ERROR: multi-trait tests only for QTs"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Chromosome 1"), std::string::npos) << r.output;
  }

  // A variant whose test throws (a stage after the battery, for variant v17:
  // block 3 of blocks of 7).
  set_stage_hook([](std::vector<variant_stage>& stages) {
    variant_stage s;
    s.name = "failing test";
    s.run = [](stage_context& c, variant_view&, variant_block&) {
      if (c.v == 16) throw std::runtime_error("broken variant");
    };
    stages.push_back(s);
  });
  Data d;
  std::mt19937_64 engine(1);
  std::string error = qtest::read_options(d, base_args(dir + "/fail"));
  ASSERT_EQ(error, "");
  d.params.rng_engine = &engine;
  try {
    d.run();
  } catch (...) {
    error = run_error_text(std::current_exception());
  }
  set_stage_hook(nullptr);
  EXPECT_NE(error.find("broken variant"), std::string::npos) << error;
  const table got = parse_table(qtest::read_file(dir + "/fail.quorvel"));
  ASSERT_EQ(got.rows.size(), 14u);
  EXPECT_EQ(got.rows.back()[2], "v14");
}
