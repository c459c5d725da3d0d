// Option value parsers and the checks of files named by options.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "frame/parsers.h"
#include "support/run_binary.h"

namespace {

using Names = std::vector<std::string>;

// Runs f and returns the text of the std::string it throws. The marker returned when nothing is
// thrown differs from the expected messages, so a silent success shows up as a failed comparison.
// Exceptions of other types pass through and fail the test.
std::string thrown_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& s) {
    return s;
  }
  return "<nothing thrown>";
}

void touch(const std::string& path) { std::ofstream(path) << "x\n"; }

const char* kBuildMsg =
    "invalid build code given (valid ones are 'b36|b37|b38|hg18|hg19|hg38' or [start,end] position of the "
    "non-par region)";

}  // namespace

TEST(CheckName, RangeExpansion) {
  mstream sout;
  struct Case {
    const char* name;
    Names out;
  } cases[] = {
      {"PC{1:3}", {"PC1", "PC2", "PC3"}},
      {"{8:10}_score", {"8_score", "9_score", "10_score"}},
      {"PC{3:1}", {}},
      {"PC1", {"PC1"}},
      {"", {}},
      {"PC{1x:3}", {"PC1", "PC2", "PC3"}},  // trailing text after the digits is ignored
      {"PC{ 2:3}", {"PC2", "PC3"}},
      {"V{-1:1}", {"V-1", "V0", "V1"}},
      {"a{1:2}b{3:4}", {"a1b{3:4}", "a2b{3:4}"}},  // only one range expanded
      {"a:b{1:2}", {"a:b1", "a:b2"}},              // a ":" before the range is part of the prefix
      {"x}{1:2}", {"x}1", "x}2"}},
  };
  // Names without a range come back unchanged as a single entry, including the empty name. A range
  // counts upward from its start, so {-1:1} gives three names, while {3:1} gives none and is not
  // an error.
  for (const auto& c : cases) EXPECT_EQ(check_name(c.name, sout), c.out) << c.name;

  // These lack a number, a colon or the closing brace, start with something other than digits, or
  // hold a number too large for an int. Each message quotes the whole name as given.
  for (const char* bad : {"PC{1:}", "PC{a:3}", "PC{:3}", "PC{1-3}", "PC{1:3", "PC{1:99999999999}"})
    EXPECT_EQ(thrown_text([&] { check_name(bad, sout); }),
              std::string("invalid string expansion (=") + bad + ").\n");
}

// A range is refused before its names are made once it gives more than
// a million names; a million are still made.
TEST(CheckName, HugeRangesAreRefusedBeforeExpansion) {
  mstream sout;
  // The limit applies to the number of names and not to the end value: {0:1000000} ends at a
  // million but gives 1000001 names. The widest range gives 2^32 names, a count that does not fit
  // in 32 bits. The reversed range {5:1} gives none and must not be mistaken for a huge one.
  struct Case {
    const char* name;
    const char* count;  // names the range would give; nullptr: accepted
  } cases[] = {
      {"P{1:100000000}", "100000000"},
      {"P{1:1000001}", "1000001"},
      {"P{0:1000000}", "1000001"},
      {"P{-2147483648:2147483647}", "4294967296"},
      {"P{1:1000000}", nullptr},
      {"P{5:1}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.count == nullptr) {
      EXPECT_NO_THROW(check_name(c.name, sout));
      continue;
    }
    EXPECT_EQ(thrown_text([&] { check_name(c.name, sout); }),
              std::string("invalid string expansion (=") + c.name + ").\n(the range gives " + c.count +
                  " names; at most 1000000 are allowed)");
  }
  EXPECT_EQ(check_name("P{1:1000000}", sout).back(), "P1000000");
}

TEST(GetUnitParams, SortedSetAndIntervals) {
  param p;
  mstream sout;
  // Duplicates are dropped and the rest sorted, so 0.5, 0.1, 0.5 becomes 0.1, 0.5. Code that uses
  // the result cannot rely on the order in which the values were given.
  Eigen::ArrayXd v = get_unit_params(false, "--l0", {"0.5", "0.1", "0.5"}, p, sout);
  ASSERT_EQ(v.size(), 2);
  EXPECT_EQ(v(0), 0.1);
  EXPECT_EQ(v(1), 0.5);
  // The first argument selects the closed interval, which makes 0 and 1 themselves valid. The
  // record is passed here by pointer and above by reference; both forms are accepted.
  v = get_unit_params(true, "--skato-rho", {"1", "0", "0.25"}, &p, sout);
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v(0), 0);
  EXPECT_EQ(v(2), 1);

  struct Bad {
    bool closed;
    const char* label;
    Names vals;
    const char* msg;
  } bad[] = {
      {false, "--l0", {"0", "0.5"}, "must specify values for --l0 in (0,1)."},
      {false, "--l1", {"0.5", "1"}, "must specify values for --l1 in (0,1)."},
      {false, "--l0", {"NA"}, "must specify values for --l0 in (0,1)."},   // missing code -999
      {false, "--l0", {"NaN"}, "must specify values for --l0 in (0,1)."},  // not a number is out of range too
      {true, "--skato-rho", {"1.5"}, "must specify values for --skato-rho in [0,1]."},
      {true, "--skato-rho", {"-0.1", "0.5"}, "must specify values for --skato-rho in [0,1]."},
      {false, "--l0", {"0.5", "abc"}, "could not convert value to double: 'abc'"},
  };
  // Text that is not a number has its own message, so in the row with "abc" the conversion error
  // is reported and not the interval.
  for (const auto& b : bad)
    EXPECT_EQ(thrown_text([&] { get_unit_params(b.closed, b.label, b.vals, p, sout); }), b.msg) << b.vals[0];
}

TEST(CheckBuildCode, NamedBuildsAndRanges) {
  struct Case {
    const char* code;
    uint32_t start, end;
  } cases[] = {
      {"hg38", 2781479, 155701383},        {"b38", 2781479, 155701383},   {"hg19", 2699520, 154931044},
      {"b37", 2699520, 154931044},         {"hg18", 2709520, 154584238},  {"b36", 2709520, 154584238},
      {"2699521,154931043", 2699520, 154931044},  // first and last non-PAR positions
      {"10,10", 9, 11},                    {" 10, 20", 9, 21},            {"10,20xyz", 9, 21},
  };
  for (const auto& c : cases) {
    // A new record for each code keeps the bounds set by one case from hiding a failure to set
    // them in the next.
    param p;
    p.build_code = c.code;
    check_build_code(&p);
    EXPECT_EQ(p.par_start, c.start) << c.code;
    EXPECT_EQ(p.par_end, c.end) << c.code;
  }
  // Positions start at 1, the start may not exceed the end, and build names are case-sensitive. A
  // blank is accepted before a number but not between the first number and the comma. The large
  // values do not fit in 32 unsigned bits and must be refused, not wrapped round.
  for (const char* bad : {"10,5", "0,5", "5,0", "-3,5", "hg20", "HG19", "", "5", "5,", ",5", "a,b", "10 ,20",
                          "1,99999999999", "99999999999,1"}) {
    param p;
    p.build_code = bad;
    EXPECT_EQ(thrown_text([&] { check_build_code(p); }), kBuildMsg) << bad;
  }
}

TEST(CheckInterVar, NameAndLevel) {
  mstream sout;
  struct Case {
    const char* in;
    const char* var;
    const char* level;
  } cases[] = {
      {"SEX[2]", "SEX", "2"}, {"AGE", "AGE", "kept"}, {"PC[]", "PC", ""}, {"A[b]c", "A", "b"},
      {"A]x[1]", "A]x", "1"},  // the level ends at the first "]" after the "["
  };
  for (const auto& c : cases) {
    // Both arguments are changed in place. The marker "kept" shows whether the level was written
    // at all: "AGE" leaves it alone, while "PC[]" sets it to an empty string.
    std::string var = c.in, level = "kept";
    check_inter_var(var, level, sout);
    EXPECT_EQ(var, c.var);
    EXPECT_EQ(level, c.level);
  }
  std::string var = "SEX[2", level = "kept";
  // An opening bracket that is not closed is refused before either argument is changed, as the two
  // comparisons below confirm.
  EXPECT_EQ(thrown_text([&] { check_inter_var(var, level, sout); }), "ERROR: Invalid string :SEX[2");
  EXPECT_EQ(var, "SEX[2");
  EXPECT_EQ(level, "kept");
}

TEST(ConvertNumLevel, CodesInOrderOfFirstAppearance) {
  param p;
  mstream sout;
  std::map<std::string, int32_t> levels;
  // The map carries the codes from one call to the next, so the order of the rows matters. A new
  // level gets the number of levels known so far: b is 0, a is 1, c is 2, and repeats return their
  // earlier code.
  const std::vector<std::pair<std::string, double>> seq = {
      {"b", 0}, {"a", 1}, {"b", 0}, {"NA", -999}, {"c", 2}, {"nan", -999}, {"inf", -999}, {"a", 1}};
  for (const auto& s : seq) EXPECT_EQ(convertNumLevel(s.first, levels, &p, sout), s.second) << s.first;
  // NA, nan and inf give the missing code without taking a place in the map, which is why three
  // levels remain and c gets 2 even though NA came before it.
  EXPECT_EQ(levels.size(), 3u);
}

TEST(CheckFile, SingleFile) {
  const std::string dir = qtest::scratch_dir("check_file");
  touch(dir + "/pheno.txt");
  EXPECT_NO_THROW(check_file(dir + "/pheno.txt", "phenoFile"));
  // An empty name is reported as an invalid argument and not as a file that does not exist.
  EXPECT_EQ(thrown_text([] { check_file("", "phenoFile"); }), "Invalid argument (=' ') specified for option --phenoFile");
  EXPECT_EQ(thrown_text([&] { check_file(dir + "/missing.txt", "phenoFile"); }),
            dir + "/missing.txt doesn't exist for option --phenoFile");
}

// Text members may exist gzip-compressed only; the binary genotype files may not.
TEST(CheckFile, PrefixForm) {
  const std::string dir = qtest::scratch_dir("check_prefix");
  const Names bed_set = {".bed", ".bim", ".fam"}, pgen_set = {".pgen", ".pvar", ".psam"};
  // The prefix form adds each suffix in turn to the same stem. This set passes with the .bim
  // present only as .gz.
  touch(dir + "/a.bed");
  touch(dir + "/a.bim.gz");
  touch(dir + "/a.fam");
  EXPECT_NO_THROW(check_file(dir + "/a", bed_set, "bed"));

  touch(dir + "/b.bed.gz");
  touch(dir + "/b.bim");
  touch(dir + "/b.fam");
  // The message names the plain .bed and not the compressed file that was found, so the user sees
  // which file is needed.
  EXPECT_EQ(thrown_text([&] { check_file(dir + "/b", bed_set, "bed"); }), dir + "/b.bed doesn't exist for option --bed");

  touch(dir + "/c.bed");
  touch(dir + "/c.bim");
  EXPECT_EQ(thrown_text([&] { check_file(dir + "/c", bed_set, "bed"); }), dir + "/c.fam doesn't exist for option --bed");

  touch(dir + "/d.pgen.gz");
  touch(dir + "/d.pvar.gz");
  touch(dir + "/d.psam.gz");
  EXPECT_EQ(thrown_text([&] { check_file(dir + "/d", pgen_set, "pgen"); }),
            dir + "/d.pgen doesn't exist for option --pgen");
  // Adding the plain .pgen is the one change between the failing and the passing check, which
  // shows that the compressed .pvar and .psam were acceptable already.
  touch(dir + "/d.pgen");
  EXPECT_NO_THROW(check_file(dir + "/d", pgen_set, "pgen"));

  // The variant file compressed with zstd is the only variant file.
  touch(dir + "/e.pgen");
  touch(dir + "/e.pvar.zst");
  touch(dir + "/e.psam");
  EXPECT_NO_THROW(check_file(dir + "/e", pgen_set, "pgen"));
  touch(dir + "/f.pgen");
  touch(dir + "/f.pvar");
  // The zstd form is accepted for .pvar but not for .psam, so a sample file in that form counts as
  // absent.
  touch(dir + "/f.psam.zst");
  EXPECT_EQ(thrown_text([&] { check_file(dir + "/f", pgen_set, "pgen"); }),
            dir + "/f.psam doesn't exist for option --pgen");

  EXPECT_EQ(thrown_text([&] { check_file("", bed_set, "bed"); }),
            "Invalid file argument (=' ') specified for option --bed");
}
