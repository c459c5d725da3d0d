// End-to-end step-2 runs of quantitative traits on the committed fixture
// (tests/data/step2, made by make_fixtures.sh): against plink2 --glm
// (least-squares t with covariates), plink2 --freq, and the R golden score
// statistics with and without step-1 predictions; layouts and thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "frame/threads.h"
#include "step2/tables.h"
#include "support/run_binary.h"

namespace {

// Fixture paths are built by plain concatenation, so the trailing slash is part of the constant
// and file names follow without one.
const std::string D = std::string(QUORVEL_TEST_DATA) + "/step2/";

using step2_tables::Row;
using step2_tables::read_table;
using step2_tables::gunzip;
using step2_tables::num;

// The shared command line comes first and the test's own options are appended after it, so a test
// that passes --bsize again puts its value behind the 50 given here. Output names all start with
// dir + "/o"; two runs in one test therefore need separate directories, or the second overwrites
// the tables of the first. The exit status is not checked here, each caller does that before
// reading tables.
qtest::RunResult run(const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--step", "2", "--bed", D + "geno", "--phenoFile", D + "pheno.txt",
                                   "--covarFile", D + "covar.txt", "--bsize", "50", "--out", dir + "/o"};
  args.insert(args.end(), extra.begin(), extra.end());
  return qtest::run_quorvel(args, dir);
}


// The tolerance scales with b, so the reference value belongs in second place. The floor of 1e-12
// keeps the tolerance above zero for a reference of 0: with rel 1e-5 the allowed difference is
// then 1e-17, in effect an exact zero.
void expect_rel(double a, double b, double rel, const std::string& what) {
  EXPECT_NEAR(a, b, rel * std::max(std::fabs(b), 1e-12)) << what;
}

// Variants with at least half of the samples homozygous for the other allele
// are held sparse; their per-trait variance under missing trait values is
// the approximate one.
std::map<std::string, bool> sparse_variants() {
  std::map<std::string, bool> out;
  // The threshold of 200 is half of the 400 samples in the fixture and has to move with the cohort
  // size.
  for (const Row& r : read_table(qtest::read_file(D + "ref_counts.gcount")))
    out[r.at("ID")] = std::stod(r.at("HOM_REF_CT")) >= 200;
  return out;
}

// A cohort of n samples, m variants (frequencies 0.02 to 0.5, about 1% of
// calls missing, rare ones held sparse), `traits` normal traits with about 2%
// missing values and two covariates, written as a PLINK 1 fileset g.* and
// p.txt, c.txt in dir.
void write_cohort(const std::string& dir, int n, int m, int traits) {
  // One generator with a fixed seed feeds every value below, so the cohort is the same on each
  // run. Adding or removing a single draw shifts all the values after it.
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unif;
  // Sample i is row i in g.fam, p.txt and c.txt and slot i in each genotype row of g.bed, which
  // carries no sample names of its own. The streams are closed when the function returns, so the
  // files are complete before a caller starts the binary.
  std::ofstream fam(dir + "/g.fam"), bim(dir + "/g.bim"), ph(dir + "/p.txt"), cv(dir + "/c.txt");
  ph << "FID IID";
  for (int t = 0; t < traits; t++) ph << " y" << t + 1;
  ph << "\n";
  cv << "FID IID c1 c2\n";
  for (int i = 0; i < n; i++) {
    fam << "f" << i << " i" << i << " 0 0 0 -9\n";
    ph << "f" << i << " i" << i;
    for (int t = 0; t < traits; t++) {
      if (unif(rng) < 0.02)
        ph << " NA";
      else
        ph << " " << normal(rng);
    }
    ph << "\n";
    cv << "f" << i << " i" << i << " " << normal(rng) << " " << (unif(rng) < 0.5 ? 1 : 0) << "\n";
  }
  std::ofstream bed(dir + "/g.bed", std::ios::binary);
  // The third byte declares the variant-major layout of PLINK 1, which the loop below follows by
  // writing one full row of samples per variant.
  const unsigned char magic[3] = {0x6c, 0x1b, 0x01};
  bed.write(reinterpret_cast<const char*>(magic), 3);
  const unsigned char code[3] = {0x3, 0x2, 0x0};  // 0, 1, 2 copies of the first allele
  // Four samples share a byte and each variant starts on a new one, hence the rounding up: 4000
  // samples take 1000 bytes, 4001 would take 1001.
  std::vector<unsigned char> row(static_cast<size_t>((n + 3) / 4));
  for (int v = 0; v < m; v++) {
    bim << "1 rs" << v << " 0 " << (v + 1) * 100 << " A C\n";
    // Every fifth variant gets frequency 0.02; the others fall between 0.05 and 0.5. At 0.02 about
    // 96% of the samples (0.98 squared) carry no copy, which makes these the rare variants.
    const double f = v % 5 == 0 ? 0.02 : 0.05 + 0.45 * unif(rng);
    // Codes are ORed into the row, so bits left over from the previous variant would corrupt this
    // one.
    std::fill(row.begin(), row.end(), 0);
    for (int i = 0; i < n; i++) {
      // Two independent draws against f give 0, 1 or 2 copies. The compiler may evaluate them in
      // either order without changing the sum.
      const int g = (unif(rng) < f) + (unif(rng) < f);
      const unsigned char c = unif(rng) < 0.01 ? 0x1 : code[g];  // 0x1: missing
      // The first sample of a byte sits in its lowest two bits. Sample 5 goes to byte 1 with a
      // shift of 2, so its code 0x2 is stored as 0x08.
      row[static_cast<size_t>(i / 4)] |= static_cast<unsigned char>(c << (2 * (i % 4)));
    }
    bed.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
}

}  // namespace

TEST(RunQt, LeastSquaresTMatchesPlink2) {
  const std::string dir = qtest::scratch_dir("step2_glm");
  // Without --mse-full and --t-test the statistic is the score chi-square, whose residual variance
  // comes from the model without the genotype. The two options switch to the ordinary
  // least-squares t, which is what the reference tables hold.
  auto res = run(dir, {"--ignore-pred", "--mse-full", "--t-test", "--threads", "2"});
  ASSERT_EQ(res.status, 0) << res.output;
  for (const std::string t : {"y1", "y2"}) {
    SCOPED_TRACE(t);
    auto got = read_table(qtest::read_file(dir + "/o_" + t + ".quorvel"));
    auto ref = read_table(qtest::read_file(D + "ref_glm." + t + ".glm.linear"));
    ASSERT_EQ(got.size(), ref.size());
    // Rows are paired by position and the ID check stops the test at the first mismatch. P gets a
    // wider tolerance than BETA because rounding LOG10P is magnified by ln 10: a value between 1
    // and 10 is off by up to 5e-6, which becomes about 1.2e-5 relative in P, before the rounding
    // of the reference P is added.
    for (size_t i = 0; i < ref.size(); i++) {
      ASSERT_EQ(got[i].at("ID"), ref[i].at("ID"));
      EXPECT_EQ(got[i].at("ALLELE1"), ref[i].at("ALT"));
      expect_rel(num(got[i], "BETA"), num(ref[i], "BETA"), 1e-5, ref[i].at("ID"));
      expect_rel(num(got[i], "SE"), num(ref[i], "SE"), 1e-5, ref[i].at("ID"));
      // Both tools print six significant digits (LOG10P here, P there).
      expect_rel(std::pow(10, -num(got[i], "LOG10P")), num(ref[i], "P"), 3e-5, ref[i].at("ID"));
      EXPECT_EQ(got[i].at("N"), ref[i].at("OBS_CT"));
    }
  }
  // Frequencies of the counted allele.
  auto got = read_table(qtest::read_file(dir + "/o_y1.quorvel"));
  auto frq = read_table(qtest::read_file(D + "ref_freq.afreq"));
  ASSERT_EQ(got.size(), frq.size());
  for (size_t i = 0; i < frq.size(); i++) expect_rel(num(got[i], "A1FREQ"), num(frq[i], "ALT_FREQS"), 1e-5, "freq");
}

TEST(RunQt, DominantAndRecessiveCodingsMatchPlink2) {
  for (const std::string m : {"dominant", "recessive"}) {
    SCOPED_TRACE(m);
    const std::string dir = qtest::scratch_dir("step2_" + m);
    auto res = run(dir, {"--ignore-pred", "--mse-full", "--t-test", "--test", m, "--minMAC", "1"});
    ASSERT_EQ(res.status, 0) << res.output;
    // Rows are looked up by ID here, since the two programs need not report the same set of
    // variants under these codings.
    std::map<std::string, Row> got;
    for (const Row& r : read_table(qtest::read_file(dir + "/o_y1.quorvel"))) got[r.at("ID")] = r;
    int compared = 0;
    for (const Row& r : read_table(qtest::read_file(D + "ref_glm_" + m + ".y1.glm.linear"))) {
      if (!got.count(r.at("ID")) || r.at("P") == "NA") continue;
      const Row& g = got.at(r.at("ID"));
      EXPECT_EQ(g.at("TEST"), m == "dominant" ? "DOM" : "REC");
      expect_rel(num(g, "BETA"), num(r, "BETA"), 1e-5, r.at("ID"));
      expect_rel(num(g, "SE"), num(r, "SE"), 1e-5, r.at("ID"));
      compared++;
    }
    // The loop skips variants that lack a row or a reference P, so this bound keeps the test from
    // passing with little or nothing compared.
    EXPECT_GT(compared, 200);
  }
}

TEST(RunQt, ScoreChisqMatchesGoldenWithAndWithoutPredictions) {
  for (bool pred : {false, true}) {
    SCOPED_TRACE(pred ? "pred" : "ignore-pred");
    const std::string dir = qtest::scratch_dir(pred ? "step2_pred" : "step2_nopred");
    {
      // One line per trait: its name and the file of its step-1 predictions. The list is written
      // in both passes but handed to the program only in the one with --pred.
      std::ofstream list(dir + "/pred.list");
      for (int j = 1; j <= 3; j++) list << "y" << j << " " << D << "loco_y" << j << ".loco\n";
    }
    auto res = run(dir, pred ? std::vector<std::string>{"--pred", dir + "/pred.list"}
                             : std::vector<std::string>{"--ignore-pred"});
    ASSERT_EQ(res.status, 0) << res.output;
    // The golden file holds all traits in one table, so the key joins trait and variant, as in
    // "y2:snp7". A variant absent from it makes at() throw, which fails the test.
    std::map<std::string, Row> golden;
    for (const Row& r : read_table(qtest::read_file(D + (pred ? "golden_pred.txt" : "golden_nopred.txt"))))
      golden[r.at("trait") + ":" + r.at("id")] = r;
    for (const std::string t : {"y1", "y2", "y3"}) {
      auto got = read_table(qtest::read_file(dir + "/o_" + t + ".quorvel"));
      ASSERT_EQ(got.size(), 240u);
      for (const Row& r : got) {
        const Row& g = golden.at(t + ":" + r.at("ID"));
        expect_rel(num(r, "CHISQ"), num(g, "chisq"), 1e-5, t + " " + r.at("ID"));
        expect_rel(num(r, "BETA"), num(g, "beta"), 1e-5, t + " " + r.at("ID"));
      }
    }
  }
}

TEST(RunQt, BedPgenAndBgenInputsGiveTheSameResults) {
  // The shared run() helper fixes --bed as the input, so this lambda builds its own command line.
  // It checks the status with EXPECT because the ASSERT macros return without a value and cannot
  // be used in a function that returns a table.
  auto run_in = [](const std::string& name, std::vector<std::string> input) {
    const std::string dir = qtest::scratch_dir("step2_in_" + name);
    std::vector<std::string> args = {"--step", "2", "--phenoFile", D + "pheno.txt", "--covarFile",
                                     D + "covar.txt", "--bsize", "50", "--ignore-pred", "--out", dir + "/o"};
    args.insert(args.end(), input.begin(), input.end());
    auto r = qtest::run_quorvel(args, dir);
    EXPECT_EQ(r.status, 0) << r.output;
    return read_table(qtest::read_file(dir + "/o_y3.quorvel"));
  };
  auto bed = run_in("bed", {"--bed", D + "geno"});
  auto pgen = run_in("pgen", {"--pgen", D + "geno"});
  // The exported BGEN holds the reference allele first.
  auto bgen = run_in("bgen", {"--bgen", D + "geno16.bgen", "--sample", D + "geno16.sample", "--ref-first"});
  ASSERT_EQ(bed.size(), 240u);
  // The BED run is the reference for both others. Labels and sample counts have to be equal as
  // text, the statistics within 2e-6 relative.
  for (const auto* other : {&pgen, &bgen}) {
    ASSERT_EQ(other->size(), bed.size());
    for (size_t i = 0; i < bed.size(); i++) {
      const Row &a = bed[i], &b = (*other)[i];
      for (const char* k : {"ID", "ALLELE0", "ALLELE1", "N"}) EXPECT_EQ(a.at(k), b.at(k)) << k;
      for (const char* k : {"A1FREQ", "BETA", "SE", "CHISQ", "LOG10P"})
        expect_rel(num(b, k), num(a, k), 2e-6, a.at("ID") + " " + k);
    }
  }
  EXPECT_EQ(bgen[0].at("INFO"), "1");
}

// Blocks of 2,400 variants over 4,000 samples and 20 traits are work for a
// team of eight (the tiny fixture runs on one thread whatever is asked); its
// tasks share the variants between the threads, and every file is the same
// as with one thread or three.
TEST(RunQt, TeamsOfSeveralThreadsWriteTheSameFiles) {
  // This setting is for the variant_team call in the test itself and goes back to 1 afterwards;
  // the runs below get their thread count through --threads.
  set_run_threads(8);
  ASSERT_EQ(variant_team(2400, 4000, 2 + 1 + 20), 8);  // covariates, intercept, traits
  set_run_threads(1);
  const std::string dir = qtest::scratch_dir("step2_team");
  // With --bsize 2400 these 4800 variants make two full blocks, each the size checked against
  // variant_team above.
  write_cohort(dir, 4000, 4800, 20);
  // Holds each trait's file from the first pass, the one with a single thread; the passes with 3
  // and 8 threads are compared with it byte for byte.
  std::map<std::string, std::string> first;
  for (const char* t : {"1", "3", "8"}) {
    const std::string out = dir + "/t" + t;
    const qtest::RunResult r =
        qtest::run_quorvel({"--step", "2", "--bed", dir + "/g", "--phenoFile", dir + "/p.txt", "--covarFile",
                            dir + "/c.txt", "--ignore-pred", "--bsize", "2400", "--threads", t, "--out", out});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const std::string y : {"y1", "y7", "y20"}) {
      const std::string text = qtest::read_file(out + "_" + y + ".quorvel");
      // At least 20 bytes per variant, 96,000 in all, so that empty or cut-off files cannot count
      // as equal. The comparison below is wrapped in EXPECT_TRUE, which keeps a mismatch from
      // printing both files in full.
      ASSERT_GT(text.size(), 4800u * 20) << y;
      if (first.count(y) == 0)
        first[y] = text;
      else
        EXPECT_TRUE(text == first[y]) << y << ": " << t << " threads differ from 1";
    }
  }
}

TEST(RunQt, LayoutsCarryTheSameNumbersAndThreadsDoNotChangeFiles) {
  const std::string a = qtest::scratch_dir("step2_t1"), b = qtest::scratch_dir("step2_t8");
  // Each chromosome of the fixture has 120 variants, which 37 does not divide: the blocks are 37,
  // 37, 37 and 9, so a short last block is covered as well.
  ASSERT_EQ(run(a, {"--ignore-pred", "--threads", "1", "--bsize", "37"}).status, 0);
  ASSERT_EQ(run(b, {"--ignore-pred", "--threads", "8", "--bsize", "37"}).status, 0);
  // Two threads on blocks of 100 decode into each thread's own columns;
  // eight threads on blocks of 37 into each task's columns.
  const std::string c = qtest::scratch_dir("step2_t2");
  ASSERT_EQ(run(c, {"--ignore-pred", "--threads", "2", "--bsize", "100"}).status, 0);
  for (const std::string t : {"y1", "y2", "y3"}) {
    EXPECT_EQ(qtest::read_file(a + "/o_" + t + ".quorvel"), qtest::read_file(b + "/o_" + t + ".quorvel"));
    EXPECT_EQ(qtest::read_file(a + "/o_" + t + ".quorvel"), qtest::read_file(c + "/o_" + t + ".quorvel"));
  }

  // This text comes from blocks of 37, while the layout runs below keep the 50 of run(), so their
  // equality also shows that block size leaves the numbers alone.
  const std::string base = qtest::read_file(a + "/o_y2.quorvel");
  auto ref = read_table(base);

  const std::string gz = qtest::scratch_dir("step2_gz");
  ASSERT_EQ(run(gz, {"--ignore-pred", "--gz"}).status, 0);
  EXPECT_EQ(gunzip(gz + "/o_y2.quorvel.gz"), base);

  const std::string ns = qtest::scratch_dir("step2_nosplit");
  auto r = run(ns, {"--ignore-pred", "--no-split"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The dictionary ties the column suffixes of the joint file to trait names; the .Y2 columns read
  // below are therefore compared with the separate file of y2.
  EXPECT_EQ(qtest::read_file(ns + "/o.quorvel.Ydict"), "Y1 y1\nY2 y2\nY3 y3\n");
  auto all = read_table(qtest::read_file(ns + "/o.quorvel"));
  ASSERT_EQ(all.size(), ref.size());
  for (size_t i = 0; i < ref.size(); i++) {
    EXPECT_EQ(all[i].at("BETA.Y2"), ref[i].at("BETA"));
    EXPECT_EQ(all[i].at("LOG10P.Y2"), ref[i].at("LOG10P"));
    // The three genotype counts cover all 400 samples of the fixture.
    EXPECT_EQ(std::stoi(all[i].at("N_RR")) + std::stoi(all[i].at("N_RA")) + std::stoi(all[i].at("N_AA")), 400);
  }

  const std::string q = qtest::scratch_dir("step2_qlb");
  r = run(q, {"--ignore-pred", "--qlb", "COH"});
  ASSERT_EQ(r.status, 0) << r.output;
  auto qlb = read_table(qtest::read_file(q + "/o_y2.quorvel"));
  ASSERT_EQ(qlb.size(), ref.size());
  for (size_t i = 0; i < ref.size(); i++) {
    // The layouts are compared as text, so the effect must be printed with the same digits and not
    // just be close.
    EXPECT_EQ(qlb[i].at("Effect"), ref[i].at("BETA"));
    EXPECT_EQ(qlb[i].at("Model"), "ADD-LR");
    EXPECT_EQ(qlb[i].at("Cohort"), "COH");
  }
  // The genotype counts of the QLB layout against plink2 --geno-counts.
  auto gc = read_table(qtest::read_file(D + "ref_counts.gcount"));
  for (size_t i = 0; i < gc.size(); i++) {
    // For a quantitative trait the Cases columns carry the genotype counts of the samples.
    EXPECT_EQ(qlb[i].at("Cases_Ref"), gc[i].at("HOM_REF_CT"));
    EXPECT_EQ(qlb[i].at("Cases_Het"), gc[i].at("HET_REF_ALT_CTS"));
    EXPECT_EQ(qlb[i].at("Cases_Alt"), gc[i].at("TWO_ALT_GENO_CTS"));
  }
}

TEST(RunQt, BlockPlanAndUnavailableRuns) {
  const std::string dir = qtest::scratch_dir("step2_nb");
  // --nb 4 with blocks of 50: chromosome 1 gets 3 blocks, chromosome 2 one;
  // the variants of chromosome 2 still start at its first variant.
  auto r = run(dir, {"--ignore-pred", "--nb", "4"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(" * # blocks         : [4]"), std::string::npos) << r.output;
  auto got = read_table(qtest::read_file(dir + "/o_y1.quorvel"));
  ASSERT_EQ(got.size(), 170u);
  EXPECT_EQ(got[120].at("ID"), "snp121");
  // --starting-block 5: only chromosome 2's second and third blocks.
  const std::string d2 = qtest::scratch_dir("step2_start");
  // Blocks are numbered across chromosomes: 1 to 3 on chromosome 1, 4 to 6 on chromosome 2. Block
  // 4 covers snp121 to snp170, so starting at 5 leaves snp171 to snp240, 70 rows.
  r = run(d2, {"--ignore-pred", "--starting-block", "5"});
  ASSERT_EQ(r.status, 0) << r.output;
  got = read_table(qtest::read_file(d2 + "/o_y1.quorvel"));
  ASSERT_EQ(got.size(), 70u);
  EXPECT_EQ(got[0].at("ID"), "snp171");
  EXPECT_EQ(r.output.find("Chromosome 1"), std::string::npos);

  const std::string d3 = qtest::scratch_dir("step2_bt");
  // The run has to end with status 1 and an error message.
  r = run(d3, {"--ignore-pred", "--bt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("ERROR: "), std::string::npos) << r.output;
}

TEST(RunQt, SparseAndDensePathsAgreeForEveryTraitAndFormat) {
  // The fixture has variants of both kinds under the default threshold.
  int n_sparse = 0;
  // Each true flag adds 1. The bounds ask for more than 20 variants of either kind among the 240.
  for (const auto& kv : sparse_variants()) n_sparse += kv.second;
  ASSERT_GT(n_sparse, 20);
  ASSERT_LT(n_sparse, 220);
  const std::vector<std::pair<std::string, std::vector<std::string>>> inputs = {
      {"bed", {"--bed", D + "geno"}},
      {"pgen", {"--pgen", D + "geno"}},
      {"bgen", {"--bgen", D + "geno16.bgen", "--sample", D + "geno16.sample", "--ref-first"}}};
  for (bool strict : {false, true}) {
    // The map is created anew for each strict setting, because strict mode changes the samples
    // that enter the variance and its results are not comparable with the others. Within a setting
    // the BED run with threshold 0 fills it, and the five later runs are held against that one.
    std::map<std::string, Row> first;  // trait:id -> row of the first run
    for (const auto& in : inputs)
      for (const std::string thr : {"0", "1"}) {  // every variant sparse / every variant dense
        // The tag names the scratch directory, so each of the twelve runs writes to its own.
        const std::string tag = in.first + "_" + thr + (strict ? "_strict" : "");
        SCOPED_TRACE(tag);
        const std::string dir = qtest::scratch_dir("step2_paths_" + tag);
        std::vector<std::string> args = {"--step", "2", "--phenoFile", D + "pheno.txt", "--covarFile",
                                         D + "covar.txt", "--bsize", "50", "--ignore-pred", "--prop-zero-thr",
                                         thr, "--out", dir + "/o"};
        args.insert(args.end(), in.second.begin(), in.second.end());
        if (strict) args.push_back("--strict");
        auto r = qtest::run_quorvel(args, dir);
        ASSERT_EQ(r.status, 0) << r.output;
        for (const std::string t : {"y1", "y2", "y3"}) {
          auto got = read_table(qtest::read_file(dir + "/o_" + t + ".quorvel"));
          ASSERT_EQ(got.size(), 240u);
          for (const Row& row : got) {
            const std::string key = t + ":" + row.at("ID");
            if (!first.count(key)) {
              first[key] = row;
              continue;
            }
            for (const std::string col : {"BETA", "SE", "CHISQ"})
              expect_rel(num(row, col), num(first.at(key), col), 2e-5, key + " " + col);
          }
        }
      }
  }
}
