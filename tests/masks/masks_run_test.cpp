// End-to-end runs of the set-based mode on the committed fixture
// (tests/data/masks, made by make_fixture.R): masks built by hand in R for the
// three rules (per-sample max, sum, sum capped at 2; cumulative AAF bins;
// chrX non-PAR males counted as half), the written PLINK fileset against the
// hand-made one and plink2's reading of it, the mask lists, thread counts,
// the leave-one-variant-out masks and the input errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/run_binary.h"

namespace {

// Runs the quorvel binary on fixture files, reads its text output into tables keyed by mask ID,
// and compares them with reference files or with a second run that should give the same numbers.
// The helpers pass data along a chain: base_args and mask_args build the command line, run adds
// the options of a case, read_table and by_id turn the result file into rows, and num, expect_rel
// or stats_of compare them. Tests overwrite some arguments by fixed index, so the order in which
// base_args and mask_args list their options must stay as it is. Each test writes into a directory
// from scratch_dir under its own name, and exit status is checked before output is trusted. The
// path constant ends in a slash, so file names are appended to it directly.
const std::string D = std::string(QUORVEL_TEST_DATA) + "/masks/";

using Row = std::map<std::string, std::string>;

// Splits text into lines and each line into fields at runs of blanks or tabs. Empty and blank
// lines are dropped, so callers may read f[0] without a check; later fields need their own
// guarantee from the file format.
std::vector<std::vector<std::string>> split_lines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream is(text);
  std::string line;
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

// Table with a header line; lines starting "##" are passed over.
std::vector<Row> read_table(const std::string& text) {
  // The first line that does not start with "##" becomes the header, and later lines become rows
  // keyed by its names. The state lives in head: while it is empty, no header has been seen yet.
  std::vector<Row> rows;
  std::vector<std::string> head;
  for (auto& f : split_lines(text)) {
    if (f[0].rfind("##", 0) == 0) continue;
    if (head.empty()) {
      head = f;
      // A single leading '#' is cut from the first column name, so a header starting "#CHROM" is
      // looked up as "CHROM", the same key as in files without the sign.
      if (head[0][0] == '#') head[0] = head[0].substr(1);
      continue;
    }
    Row r;
    // Stops at the shorter of header and line. A short line leaves its last columns out of the
    // row, so a later at() on them throws instead of returning an empty value; fields past the
    // header are ignored.
    for (size_t i = 0; i < head.size() && i < f.size(); i++) r[head[i]] = f[i];
    rows.push_back(r);
  }
  return rows;
}

// Rows sharing an ID collapse into the last one, so sizes taken from this map count distinct IDs,
// not lines. A table without an ID column makes at() throw, which fails the test.
std::map<std::string, Row> by_id(const std::vector<Row>& rows) {
  std::map<std::string, Row> out;
  for (const Row& r : rows) out[r.at("ID")] = r;
  return out;
}

// Replaces the content of an existing file. The stream is closed when the function returns, so a
// run started afterwards reads the complete text.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

// Throws when the column is absent or its text does not start with a number, such as "NA", so a
// missing statistic fails the test rather than being compared as zero.
double num(const Row& r, const std::string& k) { return std::stod(r.at(k)); }

// The tolerance scales with b, the reference value, so the order of the arguments matters. For b =
// 0.02 and rel = 1e-5 the allowed difference is 2e-7. The floor of 1e-8 keeps the tolerance above
// zero when b is 0: it is then 1e-13.
void expect_rel(double a, double b, double rel, const std::string& what) {
  EXPECT_NEAR(a, b, rel * std::max(std::fabs(b), 1e-8)) << what;
}

// Options shared by the step 2 runs. Tests overwrite values by position: index 3 is the genotype
// prefix, 5 the phenotype file and 10 the output prefix. Inserting an option before any of these
// shifts them and makes those tests change the wrong argument.
std::vector<std::string> base_args(const std::string& out) {
  return {"--step", "2", "--bed", D + "geno", "--phenoFile", D + "pheno.txt", "--covarFile", D + "covar.txt",
          "--ignore-pred", "--out", out};
}

// Appends the set options after the 11 entries of base_args, which puts "--anno-file" at index 13
// and its value at 14. Tests that need other cutoffs or other set files start from base_args
// instead, so that no option is given twice.
std::vector<std::string> mask_args(const std::string& out) {
  std::vector<std::string> a = base_args(out);
  const std::vector<std::string> more = {"--set-list", D + "sets.txt", "--anno-file", D + "anno.txt",
                                         "--mask-def", D + "masks.txt", "--aaf-bins", "0.01,0.05"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Takes args by value, so the caller's vector is unchanged and can be used for another run with
// different extra options.
qtest::RunResult run(std::vector<std::string> args, const std::vector<std::string>& extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  return qtest::run_quorvel(args);
}

}  // namespace

// Runs the binary once per rule and holds its result file against the rows of the golden table for
// that rule, first by the set of mask IDs and then value by value.
TEST(MaskRuns, EveryRuleMatchesTheHandBuiltMasks) {
  std::map<std::string, std::map<std::string, Row>> gold;
  // Indexed by rule and then by mask ID, because the same mask ID occurs under more than one rule.
  // The columns of this table are named in lower case, unlike those of the result files.
  for (const Row& r : read_table(qtest::read_file(D + "golden_masks.txt"))) gold[r.at("rule")][r.at("id")] = r;
  for (const std::string rule : {"max", "sum", "comphet"}) {
    SCOPED_TRACE(rule);
    const std::string dir = qtest::scratch_dir("masks_" + rule);
    auto res = run(mask_args(dir + "/o"), {"--build-mask", rule, "--threads", "2"});
    ASSERT_EQ(res.status, 0) << res.output;
    const std::string text = qtest::read_file(dir + "/o_y1.quorvel");
    // The cut includes the newline, so the whole first line is compared. With no newline in the
    // text, find gives npos, npos + 1 wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "##MASKS=<M1=\"LoF\";M2=\"LoF,missense\";M3=\"LoF,missense,synonymous\">\n");
    auto got = by_id(read_table(text));
    const auto& g = gold[rule];
    // The same masks pass the filters, and every statistic agrees.
    std::set<std::string> a, b;
    // IDs are gathered from both sides so that a mask that is missing and a mask that should have
    // been filtered out both show up as a difference.
    for (auto& kv : got) a.insert(kv.first);
    for (auto& kv : g) b.insert(kv.first);
    EXPECT_EQ(a, b);
    for (auto& kv : g) {
      // A missing mask has already been reported by the comparison of the ID sets; skipping it
      // here keeps at() from throwing and lets the remaining masks be checked.
      if (!got.count(kv.first)) continue;
      const Row& r = got.at(kv.first);
      // Frequencies and statistics are compared with a relative tolerance, since both sides are
      // printed decimals. N is compared exactly, so the sample count has to agree to the last
      // digit.
      expect_rel(num(r, "A1FREQ"), num(kv.second, "A1FREQ"), 1e-5, kv.first);
      EXPECT_EQ(num(r, "N"), num(kv.second, "N")) << kv.first;
      expect_rel(num(r, "CHISQ"), num(kv.second, "CHISQ"), 2e-5, kv.first);
      expect_rel(num(r, "BETA"), num(kv.second, "BETA"), 2e-5, kv.first);
      EXPECT_EQ(r.at("ALLELE0"), "ref");
    }
    // Sets with only unknown variants are dropped; the chrX set is tested.
    EXPECT_NE(res.output.find("WARNING: Detected 1 sets with only unknown variants (these are ignored)."),
              std::string::npos);
    EXPECT_NE(res.output.find(" set [4/4] : GENEX - 20 variants..."), std::string::npos);
  }
  // Capping at 2 and the sum differ on this fixture (some carriers of two variants).
  ASSERT_TRUE(gold["sum"].count("GENE2.M3.0.05") && gold["comphet"].count("GENE2.M3.0.05"));
  // The two values are compared as text. If they were equal, the fixture would not tell the capped
  // sum from the plain one, and a mix-up of the two rules could go unseen in this mask.
  EXPECT_NE(gold["sum"]["GENE2.M3.0.05"].at("CHISQ"), gold["comphet"]["GENE2.M3.0.05"].at("CHISQ"));
}

// Checks one written fileset from several sides: against the hand-made files, against plink2's
// numbers, by feeding it back through the single-variant mode, and through the variant and set
// lists written beside it.
TEST(MaskRuns, WrittenMasksAreTheHandMadeFilesetAndTestAlike) {
  const std::string dir = qtest::scratch_dir("masks_write");
  // Three groups for --write-setlist: one with a known mask, one mixing known masks with the
  // unknown Mnone, and one with Mnone alone. The mixed group must still get a file and the last
  // must not, hence the expected count of 2 files.
  write_file(dir + "/groups.txt", "lof M1\nwide M2 M3 Mnone\nnone Mnone\n");
  auto res = run(mask_args(dir + "/o"),
                 {"--write-mask", "--write-mask-snplist", "--write-setlist", dir + "/groups.txt", "--threads", "3"});
  ASSERT_EQ(res.status, 0) << res.output;
  // Byte for byte the fileset made in R (which plink2 reads below).
  EXPECT_EQ(qtest::read_file(dir + "/o_masks.bed"), qtest::read_file(D + "hand_max.bed"));
  EXPECT_EQ(qtest::read_file(dir + "/o_masks.bim"), qtest::read_file(D + "hand_max.bim"));
  EXPECT_EQ(qtest::read_file(dir + "/o_masks.fam"), qtest::read_file(D + "hand_max.fam"));
  EXPECT_NE(res.output.find("Masks written to : [" + dir + "/o_masks.{bed,bim,fam}]"), std::string::npos);

  // plink2 on the same fileset: frequencies and least-squares effects of the
  // autosomal masks (plink2 takes chrX males as haploid).
  auto got = by_id(read_table(qtest::read_file(dir + "/o_y1.quorvel")));
  // The plink2 tables are keyed by the same mask IDs. A mask of chromosome 1 that is absent from
  // them makes frq.at or glm.at throw, so it cannot be passed over silently.
  auto frq = by_id(read_table(qtest::read_file(D + "ref_hand_max.afreq")));
  auto glm = by_id(read_table(qtest::read_file(D + "ref_hand_max.y1.glm.linear")));
  int compared = 0;
  for (auto& kv : got) {
    if (kv.second.at("CHROM") != "1") continue;
    expect_rel(num(kv.second, "A1FREQ"), num(frq.at(kv.first), "ALT_FREQS"), 1e-5, kv.first);
    expect_rel(num(kv.second, "BETA"), num(glm.at(kv.first), "BETA"), 2e-5, kv.first);
    compared++;
  }
  // The loop skips masks off chromosome 1; this lower bound keeps the comparison from passing with
  // few or no masks compared.
  EXPECT_GE(compared, 10);

  // The single-variant mode on the written masks gives the set run's lines.
  const std::string dir2 = qtest::scratch_dir("masks_write_rt");
  auto rt = qtest::run_quorvel({"--step", "2", "--bed", dir + "/o_masks", "--phenoFile", D + "pheno.txt",
                                "--covarFile", D + "covar.txt", "--ignore-pred", "--bsize", "7", "--out",
                                dir2 + "/o"});
  ASSERT_EQ(rt.status, 0) << rt.output;
  std::string set_text = qtest::read_file(dir + "/o_y1.quorvel");
  // Cuts the leading "##MASKS" line, which the single-variant output does not have. What is left,
  // header included, must then match byte for byte.
  set_text = set_text.substr(set_text.find('\n') + 1);
  EXPECT_EQ(qtest::read_file(dir2 + "/o_y1.quorvel"), set_text);

  // Variants of each kept mask, and the new set lists (a group naming only
  // unknown masks opens no file).
  auto snpl = split_lines(qtest::read_file(dir + "/o_masks.snplist"));
  // Must be an ASSERT, as the next lines index the first entry. The list has no header line: an
  // entry starts with the mask ID, followed here by the same chromosome and position that the set
  // list gives for GENE1.
  ASSERT_FALSE(snpl.empty());
  EXPECT_EQ(snpl[0][0], "GENE1.M1.0.01");
  EXPECT_EQ(snpl[0][1], "1");
  EXPECT_EQ(snpl[0][2], "5000");
  // Mask IDs in the list are looked up among the result lines, so a mask that was filtered out of
  // the tests must not be listed.
  for (auto& l : snpl) EXPECT_TRUE(got.count(l[0])) << l[0];
  const std::string lof = qtest::read_file(dir + "/o_lof.setlist");
  // The first line pins the format: set name, chromosome, position, then the mask names joined by
  // commas without blanks. The order is pinned too, with the singleton mask ahead of the 0.01 and
  // 0.05 cutoffs.
  EXPECT_EQ(lof.substr(0, lof.find('\n')), "GENE1 1 5000 GENE1.M1.singleton,GENE1.M1.0.01,GENE1.M1.0.05");
  EXPECT_NE(qtest::read_file(dir + "/o_wide.setlist").find("GENEX 23 3005000 GENEX.M2."), std::string::npos);
  // A stream on a file that does not exist is not good(), so this checks that the group naming
  // just Mnone left no file behind.
  EXPECT_FALSE(std::ifstream(dir + "/o_none.setlist").good());
  EXPECT_NE(res.output.find(" n_files = 2"), std::string::npos);
}

// Two runs that differ in thread count and in how sets are read must give the same result text and
// the same written genotype bytes.
TEST(MaskRuns, OutputDoesNotDependOnThreads) {
  std::string text[2], bed[2];
  int i = 0;
  // One thread reading each set at once; eight threads reading sets in
  // chunks of four variants.
  for (const std::string t : {"1", "8"}) {
    const std::string dir = qtest::scratch_dir("masks_threads" + t);
    std::vector<std::string> extra = {"--build-mask", "comphet", "--threads", t, "--write-mask"};
    // The chunk size changes together with the thread count, so one comparison covers both.
    if (t == "8") extra.insert(extra.end(), {"--bsize", "4"});
    auto res = run(mask_args(dir + "/o"), extra);
    ASSERT_EQ(res.status, 0) << res.output;
    text[i] = qtest::read_file(dir + "/o_y1.quorvel");
    // The index moves on here, after both outputs of the run are stored; the text line above has
    // to use i before it is raised.
    bed[i++] = qtest::read_file(dir + "/o_masks.bed");
  }
  EXPECT_EQ(text[0], text[1]);
  EXPECT_EQ(bed[0], bed[1]);
  // Two empty outputs would also be equal, so the size is checked to show that real lines were
  // compared.
  EXPECT_GT(text[0].size(), 500u);
}

// For each trait type a set run writes its masks, then a single-variant run with the same trait
// flags reads them as ordinary variants. The two result files must be identical below the mask
// line.
TEST(MaskRuns, EveryTraitTypeTestsMasksAsTheSingleVariantModeTestsTheirColumns) {
  struct Case {
    std::string name, pheno;
    std::vector<std::string> flags;
    // Name of the trait as it appears in the result file name: "yb" leads to o_yb.quorvel. For the
    // time-to-event case it is the time column, not the event column.
    std::string file;
  };
  const std::vector<Case> cases = {
      {"bt", "pheno_bt.txt", {"--bt"}, "yb"},
      {"bt_spa", "pheno_bt.txt", {"--bt", "--spa", "--pThresh", "0.5"}, "yb"},
      {"bt_firth", "pheno_bt.txt", {"--bt", "--firth", "--approx", "--pThresh", "0.5"}, "yb"},
      {"bt_firth_full", "pheno_bt.txt", {"--bt", "--firth", "--pThresh", "0.5"}, "yb"},
      {"ct", "pheno_ct.txt", {"--ct"}, "yc"},
      {"t2e", "pheno_t2e.txt", {"--t2e", "--phenoColList", "time", "--eventColList", "event"}, "time"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = qtest::scratch_dir("masks_type_" + c.name);
    std::vector<std::string> a = mask_args(dir + "/o");
    // Index 5 is the value of --phenoFile in the list from base_args.
    a[5] = D + c.pheno;
    a.insert(a.end(), c.flags.begin(), c.flags.end());
    a.insert(a.end(), {"--write-mask", "--threads", "2"});
    auto res = qtest::run_quorvel(a);
    ASSERT_EQ(res.status, 0) << res.output;
    std::vector<std::string> b = {"--step", "2", "--bed", dir + "/o_masks", "--phenoFile", D + c.pheno,
                                  "--covarFile", D + "covar.txt", "--ignore-pred", "--bsize", "6", "--out",
                                  dir + "/sv"};
    b.insert(b.end(), c.flags.begin(), c.flags.end());
    auto sv = qtest::run_quorvel(b);
    ASSERT_EQ(sv.status, 0) << sv.output;
    std::string set_text = qtest::read_file(dir + "/o_" + c.file + ".quorvel");
    // An ASSERT, because the next line cuts everything up to the first newline. Without a mask
    // line in front, that cut would remove the column header instead.
    ASSERT_EQ(set_text.rfind("##MASKS=<", 0), 0u);
    set_text = set_text.substr(set_text.find('\n') + 1);
    EXPECT_EQ(qtest::read_file(dir + "/sv_" + c.file + ".quorvel"), set_text);
    EXPECT_GE(read_table(set_text).size(), 15u);
  }
}

namespace {

// The result line of a mask without its ID and position.
std::string stats_of(const Row& r) {
  // Joins the printed values, so comparing two results means equal digits, not closeness. ID and
  // position are left out because a leave-one-out or domain mask carries its own name and may sit
  // at another position than the mask it is compared with. The blank after each value keeps
  // neighbouring fields apart.
  std::string s;
  for (const char* k : {"ALLELE1", "A1FREQ", "N", "BETA", "SE", "CHISQ", "LOG10P"}) s += r.at(k) + " ";
  return s;
}

// Variant IDs of one set-list line.
std::vector<std::string> set_variants(const std::string& set_file, const std::string& set) {
  // Looks for the line whose first field is the set name and splits its fourth field at the
  // commas. An unknown set gives an empty list; the first matching line wins.
  for (auto& f : split_lines(qtest::read_file(set_file)))
    if (f[0] == set) {
      std::vector<std::string> out;
      std::istringstream is(f[3]);
      std::string id;
      while (std::getline(is, id, ',')) out.push_back(id);
      return out;
    }
  return {};
}

}  // namespace

// Runs the leave-one-out mode once per case, then rebuilds some of its masks the ordinary way,
// from a set list with the variant removed, and compares the printed statistics of the two.
TEST(MaskRuns, LeaveOneOutMasksAreTheMasksOfTheSetWithoutTheVariant) {
  struct Case {
    std::string name, geno, sets, anno, set, mask, cutoff, rule;
    std::vector<std::string> check;  // left-out variants compared with a standard run
  };
  const std::vector<Case> cases = {
      {"big_max", "big", "big_sets.txt", "big_anno.txt", "BIG129", "M1", "0.01", "max", {"b1", "b64", "b128", "b129"}},
      {"gene2_max", "geno", "sets.txt", "anno.txt", "GENE2", "M3", "0.05", "max", {"v20", "v33", "v52", "v58"}},
      {"gene2_sum", "geno", "sets.txt", "anno.txt", "GENE2", "M3", "0.05", "sum", {"v21", "v40", "v55"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = qtest::scratch_dir("masks_lovo_" + c.name);
    // Starts from base_args, since the case brings its own set and annotation files and its cutoff
    // is the third part of --mask-lovo, not an --aaf-bins option.
    std::vector<std::string> a = base_args(dir + "/lovo");
    a[3] = D + c.geno;
    a.insert(a.end(), {"--set-list", D + c.sets, "--anno-file", D + c.anno, "--mask-def", D + "masks.txt",
                       "--build-mask", c.rule, "--mask-lovo", c.set + "," + c.mask + "," + c.cutoff});
    auto res = qtest::run_quorvel(a);
    ASSERT_EQ(res.status, 0) << res.output;
    auto lovo = by_id(read_table(qtest::read_file(dir + "/lovo_y1.quorvel")));
    // The full mask has this plain ID; a leave-one-out mask adds an underscore and the variant, as
    // in GENE2.M3.0.05 and GENE2.M3.0.05_v20.
    const std::string base = c.set + "." + c.mask + "." + c.cutoff;
    ASSERT_TRUE(lovo.count(base)) << res.output;
    // The set has 129 variants, which split into 128 + 1. The second chunk reports 2 masks: the
    // one leave-one-out mask left over and the full mask. The result therefore has 129 + 1 = 130
    // lines.
    if (c.name == "big_max") {
      EXPECT_NE(res.output.find("-splitting into 2 chunks of size 128 (129 LOVO masks in total)"), std::string::npos);
      EXPECT_NE(res.output.find("+chunk #2 (2 LOVO masks)"), std::string::npos);
      EXPECT_EQ(lovo.size(), 130u);
      EXPECT_EQ(lovo.at(base + "_b129").at("GENPOS"), "12900");
    }
    // Defines just the mask under test. The choice knows two masks: M1 gets LoF and any other name
    // gets all three categories, which is right for M3. A case with M2 would need a branch of its
    // own.
    write_file(dir + "/mask.txt", c.mask + " " + (c.mask == "M1" ? "LoF" : "LoF,missense,synonymous") + "\n");
    const std::vector<std::string> vars = set_variants(D + c.sets, c.set);
    std::vector<std::string> left = c.check;
    // No variant has an empty ID, so the loop below drops nothing for this entry and rebuilds the
    // mask of the complete set.
    left.push_back("");  // the full mask
    for (const std::string& v : left) {
      SCOPED_TRACE(v);
      // The position 1 100 is made up; it does no harm because stats_of leaves positions out of
      // the comparison.
      std::string line = c.set + " 1 100 ";
      // Controls the commas: the first kept variant gets none, and the comma operator in the loop
      // clears the flag within the same statement. With b1 left out, the list starts with b2 and
      // not with a comma.
      bool first = true;
      for (const std::string& id : vars)
        if (id != v) line += (first ? "" : ",") + id, first = false;
      // one.txt and the std output are overwritten for each left-out variant, so the result must
      // be read before the next turn of the loop.
      write_file(dir + "/one.txt", line + "\n");
      std::vector<std::string> b = base_args(dir + "/std");
      b[3] = D + c.geno;
      b.insert(b.end(), {"--set-list", dir + "/one.txt", "--anno-file", D + c.anno, "--mask-def", dir + "/mask.txt",
                         "--build-mask", c.rule, "--aaf-bins", c.cutoff});
      auto r = qtest::run_quorvel(b);
      ASSERT_EQ(r.status, 0) << r.output;
      auto std_rows = by_id(read_table(qtest::read_file(dir + "/std_y1.quorvel")));
      // The standard run names its mask by the plain ID even with a variant removed, because the
      // set name is unchanged. The check comes before at(), so a failure prints the program's
      // output instead of an exception.
      ASSERT_TRUE(std_rows.count(base)) << r.output;
      const std::string id = v.empty() ? base : base + "_" + v;
      ASSERT_TRUE(lovo.count(id));
      EXPECT_EQ(stats_of(lovo.at(id)), stats_of(std_rows.at(base)));
    }
  }

  // 128 qualifying variants make one batch; --lovo-snplist limits the
  // leave-one-out masks, the other variants still count in every mask.
  const std::string dir = qtest::scratch_dir("masks_lovo_batches");
  // Boundary case of the chunk size: exactly 128 variants fill one chunk, and the full mask joins
  // it, so the chunk reports 129 masks and no second chunk is opened.
  std::vector<std::string> a = base_args(dir + "/o");
  a[3] = D + "big";
  a.insert(a.end(), {"--set-list", D + "big_sets.txt", "--anno-file", D + "big_anno.txt", "--mask-def",
                     D + "masks.txt", "--mask-lovo", "BIG128,M1,0.01"});
  auto res = qtest::run_quorvel(a);
  ASSERT_EQ(res.status, 0) << res.output;
  EXPECT_NE(res.output.find("-splitting into 1 chunk of size 128 (128 LOVO masks in total)"), std::string::npos);
  EXPECT_NE(res.output.find("+chunk #1 (129 LOVO masks)"), std::string::npos);
  auto all = by_id(read_table(qtest::read_file(dir + "/o_y1.quorvel")));
  // Two variants of the set and one unknown ID. The result should hold 3 lines: the full mask, the
  // masks without b7 and without b100, and nothing for the unknown name.
  write_file(dir + "/pick.txt", "b7\nb100\nnot_there\n");
  a[a.size() - 1] = "BIG128,M1,0.01";
  // Index 10 is the output prefix; a new one keeps the second run from overwriting the files of
  // the full run.
  a[10] = dir + "/p";
  a.insert(a.end(), {"--lovo-snplist", dir + "/pick.txt"});
  res = qtest::run_quorvel(a);
  ASSERT_EQ(res.status, 0) << res.output;
  auto picked = by_id(read_table(qtest::read_file(dir + "/p_y1.quorvel")));
  ASSERT_EQ(picked.size(), 3u);
  for (auto& kv : picked) EXPECT_EQ(stats_of(kv.second), stats_of(all.at(kv.first))) << kv.first;
}

// Each case must end with exit status 1 and its own message, which separates a reported input
// error from a crash or from a different error.
TEST(MaskRuns, BadOptionsAndOutputNamesStopTheRun) {
  const std::string dir = qtest::scratch_dir("masks_bad");
  write_file(dir + "/dup.txt", "g1 M1\ng1 M2\n");
  write_file(dir + "/up.txt", "../g1 M1\n");
  write_file(dir + "/unknown.txt", "g1 Mx\n");
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--starting-block", "5"}, "ERROR: Starting set > number of sets analyzed"},
      {{"--write-mask", "--build-mask", "sum"}, "ERROR: cannot write masks when using 'sum' in --build-mask."},
      {{"--mask-lovo", "GENE1,M1"}, "ERROR: wrong format for option --mask-lovo."},
      {{"--mask-lovo", "GENE1,M1,0.01", "--joint", "minp"}, "ERROR: cannot use --joint with --mask-lovo"},
      {{"--write-mask", "--write-setlist", dir + "/dup.txt"},
       "ERROR: set list name 'g1' appears on more than one line of the --write-setlist file (line 2)."},
      {{"--write-mask", "--write-setlist", dir + "/up.txt"}, "ERROR: set list name '../g1' cannot be used"},
      {{"--write-mask", "--write-setlist", dir + "/unknown.txt"}, "ERROR: all set list files have unknown masks."},
  };
  for (const Case& c : cases) {
    auto res = run(mask_args(dir + "/o"), c.extra);
    EXPECT_EQ(res.status, 1) << c.message;
    EXPECT_NE(res.output.find(c.message), std::string::npos) << c.message << "\n" << res.output;
  }
  // --write-setlist without --write-mask is switched off with a warning.
  auto res = run(mask_args(dir + "/w"), {"--write-setlist", dir + "/dup.txt"});
  EXPECT_EQ(res.status, 0) << res.output;
  EXPECT_NE(res.output.find("WARNING: must use --write-setlist with --write-mask."), std::string::npos);
}

// Compares runs limited to part of the sets with a full run: starting at a later set or stopping
// after a number of sets must not change the statistics of the sets that are tested.
TEST(MaskRuns, StartingSetAndSetQuota) {
  const std::string dir = qtest::scratch_dir("masks_start");
  // The lambda runs the program and returns the path to read. It uses EXPECT because gtest's
  // ASSERT macros return without a value, which does not compile in a function that returns a
  // string.
  auto full = by_id(read_table(qtest::read_file([&] {
    auto r = run(mask_args(dir + "/all"), {});
    EXPECT_EQ(r.status, 0) << r.output;
    return dir + "/all_y1.quorvel";
  }())));
  // Set 3 is the last of chromosome 1: the chromosome header is printed, sets 1 and 2 are not read.
  auto res = run(mask_args(dir + "/s3"), {"--starting-block", "3", "--verbose"});
  ASSERT_EQ(res.status, 0) << res.output;
  EXPECT_NE(res.output.find("    + skipping to set #3"), std::string::npos);
  // The set number would still be counted out of 4, so the absence of "[1/4]" shows that set 1 was
  // passed over and not merely renumbered.
  EXPECT_EQ(res.output.find(" set [1/4]"), std::string::npos);
  EXPECT_NE(res.output.find(" set [3/4] : GENE3"), std::string::npos);
  auto part = by_id(read_table(qtest::read_file(dir + "/s3_y1.quorvel")));
  // Guards the loop below, which would pass without checking anything if the result had no lines.
  ASSERT_FALSE(part.empty());
  for (auto& kv : part) {
    // Starting at set 3 of 4 leaves GENE3 and GENEX. The dot in the prefix ends the set name, so
    // GENE3 cannot match a longer name that begins the same way.
    EXPECT_TRUE(kv.first.rfind("GENE3.", 0) == 0 || kv.first.rfind("GENEX.", 0) == 0) << kv.first;
    EXPECT_EQ(stats_of(kv.second), stats_of(full.at(kv.first)));
  }
  // --nb 2: the first two sets only.
  res = run(mask_args(dir + "/nb"), {"--nb", "2"});
  ASSERT_EQ(res.status, 0) << res.output;
  EXPECT_NE(res.output.find(" * # tested sets    : [2]"), std::string::npos);
  for (auto& kv : by_id(read_table(qtest::read_file(dir + "/nb_y1.quorvel"))))
    EXPECT_TRUE(kv.first.rfind("GENE1.", 0) == 0 || kv.first.rfind("GENE2.", 0) == 0) << kv.first;
  // --skip-test: masks are built and written, no result file.
  res = run(mask_args(dir + "/skip"), {"--skip-test", "--write-mask"});
  ASSERT_EQ(res.status, 0) << res.output;
  EXPECT_FALSE(std::ifstream(dir + "/skip_y1.quorvel").good());
  // With testing switched off the mask bytes must still equal the hand-made file, so writing may
  // not depend on the test step.
  EXPECT_EQ(qtest::read_file(dir + "/skip_masks.bed"), qtest::read_file(D + "hand_max.bed"));
}

// Covers two options that change what surrounds the masks: the output layout chosen by --qlb, and
// weights read from a column of the annotation file.
TEST(MaskRuns, QlbLayoutAndUserWeights) {
  const std::string dir = qtest::scratch_dir("masks_qlb_w");
  // The QLB layout carries no mask line.
  auto res = run(mask_args(dir + "/q"), {"--qlb", "coh"});
  ASSERT_EQ(res.status, 0) << res.output;
  const std::string q = qtest::read_file(dir + "/q_y1.quorvel");
  EXPECT_EQ(q.rfind("Name\t", 0), 0u);
  EXPECT_EQ(q.find("##MASKS"), std::string::npos);

  // Equal user weights scale every mask column, so the tests are the
  // unweighted ones; masks below --minMAC are tested too (threshold 1e-200)
  // and a set whose weights are all 0 is skipped.
  std::string anno;
  // Rewrites the annotation with a fourth column of weights: 0 for the variants of GENE3 and 3 for
  // the others. The second field is the set name, which decides the weight.
  for (auto& f : split_lines(qtest::read_file(D + "anno.txt")))
    anno += f[0] + " " + f[1] + " " + f[2] + " " + (f[1] == "GENE3" ? "0" : "3") + "\n";
  write_file(dir + "/anno_w.txt", anno);
  std::vector<std::string> a = mask_args(dir + "/w");
  // Index 14 is the annotation file in the list from mask_args. The ASSERT that follows checks
  // that index 13 still holds the option name, so a change in that order is noticed here.
  a[14] = dir + "/anno_w.txt";
  ASSERT_EQ(a[13], "--anno-file");
  res = run(a, {"--weights-col", "4"});
  ASSERT_EQ(res.status, 0) << res.output;
  EXPECT_NE(res.output.find(" * using minimum MAC of 1e-200 (masks with lower MAC are ignored)"), std::string::npos);
  EXPECT_NE(res.output.find("-WARNING: all variants have 0 weights (set will be skipped)"), std::string::npos);
  auto plain = by_id(read_table(qtest::read_file([&] {
    auto r = run(mask_args(dir + "/p"), {});
    EXPECT_EQ(r.status, 0);
    return dir + "/p_y1.quorvel";
  }())));
  auto weighted = by_id(read_table(qtest::read_file(dir + "/w_y1.quorvel")));
  int common = 0;
  for (auto& kv : plain) {
    if (kv.first.rfind("GENE3.", 0) == 0) {
      EXPECT_FALSE(weighted.count(kv.first)) << kv.first;
      continue;
    }
    ASSERT_TRUE(weighted.count(kv.first)) << kv.first;
    // Multiplying a column by 3 divides both the effect and its standard error by 3, so their
    // ratio and CHISQ stay the same while BETA does not. That is why CHISQ is the value compared.
    expect_rel(num(weighted.at(kv.first), "CHISQ"), num(kv.second, "CHISQ"), 1e-5, kv.first);
    common++;
  }
  EXPECT_GE(common, 10);
  // The weighted run must hold masks beyond the shared ones: those that the default minimum MAC
  // removes from the plain run.
  EXPECT_GT(weighted.size(), static_cast<size_t>(common));
}

// Builds the same domain masks in two ways, once from an annotation with a domain column and once
// by cutting the set list down to the variants of that domain, and compares the printed
// statistics.
TEST(MaskRuns, DomainMasksAreTheMasksOfTheirDomains) {
  const std::string dir = qtest::scratch_dir("masks_domains");
  // GENE1 alone, its variants in domain a (v1..v15) or b (v16..v30).
  std::string anno;
  // The domain goes in between the set name and the category, making a line of four fields. The
  // number after the "v" decides it: v15 falls in domain a, v16 in b.
  for (auto& f : split_lines(qtest::read_file(D + "anno.txt")))
    if (f[1] == "GENE1") anno += f[0] + " GENE1 " + (std::stoi(f[0].substr(1)) <= 15 ? "a" : "b") + " " + f[2] + "\n";
  write_file(dir + "/anno_d.txt", anno);
  const std::vector<std::string> vars = set_variants(D + "sets.txt", "GENE1");
  // keep is a plain function pointer, so the lambdas passed to it cannot capture anything; the
  // limit of 15 is written into each and must match the split in the annotation.
  auto set_of = [&](const std::string& name, bool (*keep)(int)) {
    std::string line = "GENE1 1 5000 ";
    bool first = true;
    for (const std::string& v : vars)
      if (keep(std::stoi(v.substr(1)))) line += (first ? "" : ",") + v, first = false;
    write_file(dir + "/" + name, line + "\n");
  };
  set_of("all.txt", [](int) { return true; });
  set_of("a.txt", [](int i) { return i <= 15; });
  set_of("b.txt", [](int i) { return i > 15; });
  // Runs one set file with one annotation file and returns the rows by ID. The annotation is
  // passed as a full path and the set file as a name within the scratch directory.
  auto masks_of = [&](const std::string& out, const std::string& sets, const std::string& anno_file,
                      std::vector<std::string> extra) {
    std::vector<std::string> a = base_args(dir + "/" + out);
    a.insert(a.end(), {"--set-list", dir + "/" + sets, "--anno-file", anno_file, "--mask-def", D + "masks.txt"});
    a.insert(a.end(), extra.begin(), extra.end());
    auto r = qtest::run_quorvel(a);
    EXPECT_EQ(r.status, 0) << r.output;
    return by_id(read_table(qtest::read_file(dir + "/" + out + "_y1.quorvel")));
  };
  const std::vector<std::string> bins = {"--aaf-bins", "0.05"};
  auto dom = masks_of("dom", "all.txt", dir + "/anno_d.txt", bins);
  auto only_a = masks_of("a", "a.txt", D + "anno.txt", bins);
  auto only_b = masks_of("b", "b.txt", D + "anno.txt", bins);
  auto whole = masks_of("w", "all.txt", D + "anno.txt", bins);
  // The cutoff is part of the --mask-lodo value, so this run gets no --aaf-bins. With two domains,
  // leaving one out must equal building the other alone.
  auto lodo = masks_of("lodo", "all.txt", dir + "/anno_d.txt", {"--mask-lodo", "GENE1,M3,0.05"});
  const std::string m = "M3.0.05";
  ASSERT_TRUE(dom.count("GENE1.a." + m) && dom.count("GENE1.b." + m) && dom.count("GENE1." + m));
  EXPECT_EQ(stats_of(dom.at("GENE1.a." + m)), stats_of(only_a.at("GENE1." + m)));
  EXPECT_EQ(stats_of(dom.at("GENE1.b." + m)), stats_of(only_b.at("GENE1." + m)));
  // The mask without a domain in its ID covers both domains, so it must equal the mask built from
  // the annotation that has no domain column.
  EXPECT_EQ(stats_of(dom.at("GENE1." + m)), stats_of(whole.at("GENE1." + m)));
  // Leaving out domain a leaves the masks of domain b.
  ASSERT_TRUE(lodo.count("GENE1.LODO_a." + m)) << lodo.size();
  EXPECT_EQ(stats_of(lodo.at("GENE1.LODO_a." + m)), stats_of(only_b.at("GENE1." + m)));
  EXPECT_EQ(stats_of(lodo.at("GENE1.LODO_b." + m)), stats_of(only_a.at("GENE1." + m)));
}

TEST(MaskRuns, TraitMissingnessCountsMasksAsTheSingleVariantModeCountsTheirColumns) {
  // Two traits, the second missing every 7th sample (all samples stay
  // analysed, so the masks are those of the hand-made fileset): each trait's
  // mask lines must be those the single-variant mode gives on that fileset.
  const std::string dir = qtest::scratch_dir("masks_trait_na");
  std::ostringstream ph;
  ph << "FID IID y1 y2\n";
  int k = 0;
  for (auto& f : split_lines(qtest::read_file(D + "pheno.txt"))) {
    // Skipped before k is raised, so k counts samples from 0 and the header does not shift the
    // pattern.
    if (f[0] == "FID") continue;
    // y2 repeats the values of y1 but is NA where k % 7 is 2, that is for samples 2, 9, 16 and so
    // on. Both traits share their values, so their lines differ through missingness alone.
    ph << f[0] << " " << f[1] << " " << f[2] << " " << (k % 7 == 2 ? "NA" : f[2]) << "\n";
    k++;
  }
  write_file(dir + "/pheno2.txt", ph.str());
  std::vector<std::string> a = mask_args(dir + "/o");
  // Finds the option by name and replaces the value after it; the bound i + 1 < size keeps that
  // write inside the vector.
  for (size_t i = 0; i + 1 < a.size(); i++)
    if (a[i] == "--phenoFile") a[i + 1] = dir + "/pheno2.txt";
  for (const std::string t : {"1", "3"}) {
    SCOPED_TRACE("threads " + t);
    auto res = run(a, {"--threads", t});
    ASSERT_EQ(res.status, 0) << res.output;
    // Reads the hand-made fileset instead of masks written by the run above, so the reference does
    // not depend on the program's own mask output.
    auto sv = qtest::run_quorvel({"--step", "2", "--bed", D + "hand_max", "--phenoFile", dir + "/pheno2.txt",
                                  "--covarFile", D + "covar.txt", "--ignore-pred", "--bsize", "5", "--threads", t,
                                  "--out", dir + "/sv"});
    ASSERT_EQ(sv.status, 0) << sv.output;
    for (const std::string y : {"y1", "y2"}) {
      std::string set_text = qtest::read_file(dir + "/o_" + y + ".quorvel");
      set_text = set_text.substr(set_text.find('\n') + 1);
      EXPECT_EQ(qtest::read_file(dir + "/sv_" + y + ".quorvel"), set_text) << y;
      EXPECT_GT(set_text.size(), 500u);
    }
  }
}

TEST(MaskRuns, GroupedSetsReadAheadGiveTheLinesOfSetsReadOneByOne) {
  // Twenty sets of three variants: on one thread they are built in groups of
  // eight (each group's records read while the one before is built), on
  // three threads in one group, and with "--bsize 2" one by one, in chunks.
  const std::string dir = qtest::scratch_dir("masks_groups");
  const char* cats[] = {"LoF", "missense", "synonymous"};
  std::ostringstream sets, anno;
  // Set s holds variants 3s + 1 to 3s + 3 and is placed at the nominal position of the first: S1
  // has v1 to v3 at 1000, S20 has v58 to v60 at 58000.
  for (int s = 0; s < 20; s++) {
    sets << "S" << s + 1 << " 1 " << 1000 * (3 * s + 1) << " ";
    for (int j = 0; j < 3; j++) {
      const int v = 3 * s + j + 1;
      sets << (j ? "," : "") << "v" << v;
      // Since 7 leaves remainder 1 when divided by 3, the index equals v % 3: v1 is missense, v2
      // synonymous, v3 LoF. Three consecutive variants thus give every set one variant of each
      // category.
      anno << "v" << v << " S" << s + 1 << " " << cats[(v * 7) % 3] << "\n";
    }
    sets << "\n";
  }
  write_file(dir + "/sets.txt", sets.str());
  write_file(dir + "/anno.txt", anno.str());
  std::vector<std::string> a = mask_args(dir + "/o");
  for (size_t i = 0; i + 1 < a.size(); i++) {
    if (a[i] == "--set-list") a[i + 1] = dir + "/sets.txt";
    if (a[i] == "--anno-file") a[i + 1] = dir + "/anno.txt";
  }
  std::string text[3];
  const std::vector<std::vector<std::string>> extra = {{"--threads", "1"}, {"--threads", "3"},
                                                       {"--threads", "2", "--bsize", "2"}};
  for (int r = 0; r < 3; r++) {
    std::vector<std::string> b = a;
    // Gives each run its own output prefix, o0 to o2, so the three results can be compared side by
    // side.
    for (size_t i = 0; i + 1 < b.size(); i++)
      if (b[i] == "--out") b[i + 1] = dir + "/o" + std::to_string(r);
    auto res = run(b, extra[r]);
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find(" set [20/20] : S20 - 3 variants..."), std::string::npos);
    text[r] = qtest::read_file(dir + "/o" + std::to_string(r) + "_y1.quorvel");
  }
  EXPECT_EQ(text[0], text[1]);
  EXPECT_EQ(text[0], text[2]);
  // More than 20 lines for 20 sets, so the equal texts compared above are known to hold results
  // and not just headers.
  EXPECT_GT(std::count(text[0].begin(), text[0].end(), '\n'), 20);
}

TEST(MaskRuns, PlinkTwoInputGivesTheMasksOfPlinkOne) {
  // The fixture as plink2 writes it (make_pgen.sh): its variants reach the
  // masks as decoded columns, those of the .bed as lists of carriers and
  // missing samples; the lines must be the same, in groups of sets, one set
  // at a time in chunks, and for every rule.
  const std::vector<std::vector<std::string>> cases = {
      {"--threads", "1"},
      {"--threads", "3", "--build-mask", "sum"},
      {"--threads", "2", "--bsize", "4", "--build-mask", "comphet"}};
  for (size_t c = 0; c < cases.size(); c++) {
    SCOPED_TRACE("case " + std::to_string(c));
    const std::string dir = qtest::scratch_dir("masks_pgen" + std::to_string(c));
    auto bed = run(mask_args(dir + "/bed"), cases[c]);
    ASSERT_EQ(bed.status, 0) << bed.output;
    std::vector<std::string> a = mask_args(dir + "/pgen");
    // Changes the option name and keeps the value, so both runs use the prefix geno and differ in
    // the file format alone.
    for (size_t i = 0; i + 1 < a.size(); i++)
      if (a[i] == "--bed") a[i] = "--pgen";
    auto pgen = run(a, cases[c]);
    ASSERT_EQ(pgen.status, 0) << pgen.output;
    const std::string text = qtest::read_file(dir + "/bed_y1.quorvel");
    EXPECT_EQ(qtest::read_file(dir + "/pgen_y1.quorvel"), text);
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 10);
  }
}

// A set-based run that builds no mask at all says why, with the counts.
TEST(MaskRuns, RunWithoutAnyMaskSaysWhy) {
  const std::string dir = qtest::scratch_dir("masks_none");
  // Every variant more common than the one cutoff (given by an AAF file).
  std::string aaf;
  // The second field of a .bim line is the variant ID. A frequency of 0.5 for each variant lies
  // above the cutoff of 0.01, so no variant can enter a mask.
  for (const auto& f : split_lines(qtest::read_file(D + "geno.bim"))) aaf += f[1] + " 0.5\n";
  write_file(dir + "/aaf.txt", aaf);
  struct Case {
    std::vector<std::string> extra;
    std::string warning;  // "" = masks are built, no warning
  };
  const std::vector<Case> cases = {
      {{"--minMAC", "100000", "--aaf-bins", "0.01,0.05"},
       "WARNING: no mask was built: all 30 masks that hold variants (in 4 sets) have a MAC below the threshold of "
       "100000 (--minMAC).\n"},
      {{"--aaf-file", dir + "/aaf.txt", "--aaf-bins", "0.01"},
       "WARNING: no mask was built: none of the 2 sets has a variant under the AAF cutoffs of the masks (the "
       "largest is 0.01).\n"},
      // Leave-one-variant-out masks of GENE1 (its 10 variants in M1).
      {{"--mask-lovo", "GENE1,M1,0.01", "--minMAC", "100000"},
       "WARNING: no mask was built: all 9 masks that hold variants (in 1 sets) have a MAC below the threshold of "
       "100000 (--minMAC).\n"},
      {{"--mask-lovo", "GENE1,M1,0.0000001"},
       "WARNING: no mask was built: none of the 10 variants of the 1 sets falls under the AAF cutoffs of the masks "
       "(the largest is 1e-07).\n"},
      {{"--mask-lovo", "GENE1,M1,0.01"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    // Uses base_args and adds the set files by hand, because the cases bring their own --aaf-bins
    // or --mask-lovo and mask_args would already have set the bins.
    std::vector<std::string> args = base_args(dir + "/o");
    for (const std::string& a : std::vector<std::string>{"--set-list", D + "sets.txt", "--anno-file",
                                                         D + "anno.txt", "--mask-def", D + "masks.txt"})
      args.push_back(a);
    const auto res = run(args, c.extra);
    EXPECT_EQ(res.status, 0) << res.output;
    // An empty string would be found in any output, so a case without a warning needs its own
    // branch that looks for the start of the message and expects not to find it.
    if (c.warning.empty())
      EXPECT_EQ(res.output.find("WARNING: no mask was built"), std::string::npos) << res.output;
    else
      EXPECT_NE(res.output.find(c.warning), std::string::npos) << res.output;
  }
}

// A "--bsize" past the largest set reads each set in one chunk, as without
// the option: the same lines, chunks the size of the largest set.
TEST(MaskRuns, BlockSizePastTheLargestSetIsCapped) {
  const std::string dir = qtest::scratch_dir("masks_bsize");
  auto ref = run(mask_args(dir + "/ref"), {});
  ASSERT_EQ(ref.status, 0) << ref.output;
  auto big = run(mask_args(dir + "/big"), {"--bsize", "100000000"});
  ASSERT_EQ(big.status, 0) << big.output;
  // Returns the text from head to the end of its line, or an empty string when head does not
  // occur. Two missing lines would compare equal, which is why the reference line is also checked
  // to be non-empty.
  const auto line = [](const std::string& out, const std::string& head) {
    const size_t at = out.find(head);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_EQ(line(big.output, " * max block size"), line(ref.output, " * max block size"));
  EXPECT_FALSE(line(ref.output, " * max block size").empty());
  // The memory estimate must not grow with the requested 100000000 either, which shows that the
  // capped size is the one it is computed from.
  EXPECT_EQ(line(big.output, " * approximate memory usage"), line(ref.output, " * approximate memory usage"));
  EXPECT_EQ(qtest::read_file(dir + "/big_y1.quorvel"), qtest::read_file(dir + "/ref_y1.quorvel"));
}
