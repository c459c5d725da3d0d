// Bad phenotype, covariate and transposed-phenotype files end a step-1 run
// with status 1 and the exact "ERROR: ..." message (runs of the built program
// on the PLINK 1 fixture of tests/data/pheno: samples per0..per59).
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "pheno_fixture.h"

namespace {

// Lines "perI perI <value>" for samples first..last with the values cycled.
std::string lines(int first, int last, const std::vector<std::string>& values) {
  // The values restart from the first entry at sample `first`, not at per0: lines(3, 40, {"1",
  // "2", "3"}) gives per3 the 1 and per6 the 1 again. One entry may hold several fields, such as
  // "1.5 1", to fill several columns. The list must not be empty, since its size is the divisor of
  // the remainder; first > last yields an empty string.
  std::string s;
  for (int i = first; i <= last; i++)
    s += "per" + std::to_string(i) + " per" + std::to_string(i) + " " + values[(i - first) % values.size()] + "\n";
  return s;
}

// A covariate file with `k` numeric columns for every sample.
std::string wide_covariates(int k) {
  // The header must name exactly as many columns as the rows below fill, so both loops over j run
  // to the same k; otherwise the field count check would end the run before the intended error.
  std::string s = "FID IID";
  for (int j = 0; j < k; j++) s += " c" + std::to_string(j);
  s += "\n";
  for (int i = 0; i < 60; i++) {
    s += "per" + std::to_string(i) + " per" + std::to_string(i);
    // The values are fixed integers from 0 to 16, so each run sees the same file: sample 2 in
    // column c3 gets (14 + 39) % 17 = 2. Columns 17 apart are identical, which does not matter to
    // the case that uses them, as it expects the refusal by the number of covariates.
    for (int j = 0; j < k; j++) s += " " + std::to_string((i * 7 + j * 13) % 17);
    s += "\n";
  }
  return s;
}

// One run that must fail: the contents of its input files, its extra options and the error text it
// has to print. The text may contain <pheno> and <covar>, because the real paths are known only
// once the scratch directory exists.
struct BadCase {
  // Printed when a check fails, so that the case can be found in the long table.
  const char* label;
  // Written to disk byte for byte, which lets a case start with a byte-order mark.
  std::string pheno;                   // phenotype file (or transposed file with --tpheno-file)
  std::string covar;                   // covariate file ("" for none)
  // These also decide how the phenotype file is passed: a case with --tpheno-indexCol among them
  // is run with --tpheno-file, so every transposed case has to carry that option.
  std::vector<std::string> args;       // further options
  // Has to end where an output line ends, but further lines may follow it. A case can therefore
  // give only the first line of a longer message, as "field count" does, while "field count names
  // the line" uses the same input and checks the second line too.
  std::string message;                 // text after "ERROR: "
};

}  // namespace

// Each case is run through the whole program with its own files, and both the exit status and the
// printed error are compared. The checks are EXPECTs, so one failing case does not hide the later
// ones.
TEST(BadInput, EndsWithExactMessage) {
  const std::string qt = "FID IID y\n" + lines(1, 40, {"1.5", "2.25", "0.5", "3"});
  // Valid covariates for all 60 samples. The cycle of three pairs gives grp exactly the levels a,
  // b and c, which is the 3 reported when --maxCatLevels is 2.
  const std::string cov_ok = "FID IID age grp\n" + lines(0, 59, {"30 a", "41 b", "52 c"});
  const std::vector<BadCase> cases = {
      {"header", "FID ID y\n" + lines(1, 10, {"1.5"}), "", {}, "header of phenotype file must start with: FID IID."},
      {"short header", "FID\nper1\n", "", {}, "header of phenotype file has too few columns."},
      {"field count", "FID IID y z\nper1 per1 1 2\nper2 per2 3\n", "", {}, "incorrectly formatted phenotype file."},
      {"duplicate", qt + "per3 per3 1.25\n", "", {},
       "individual appears more than once in phenotype file: FID=per3 IID=per3"},
      // The first line leaves per2 unphenotyped; its repeat is still refused.
      {"duplicate after missing line", "FID IID y\nper2 per2 NA\n" + lines(3, 40, {"1", "2", "3"}) + "per2 per2 4\n", "",
       {}, "individual appears more than once in phenotype file: FID=per2 IID=per2"},
      {"binary value", "FID IID b\n" + lines(1, 40, {"0", "1", "2"}), "", {"--bt"},
       "a phenotype value is not 0/1/NA for individual: FID=per3 IID=per3 Y=2"},
      {"binary value cc12", "FID IID b\n" + lines(1, 40, {"1", "2", "0"}), "", {"--bt", "--cc12"},
       "a phenotype value is not 1/2/NA for individual: FID=per3 IID=per3 Y=0"},
      {"negative count", "FID IID c\n" + lines(1, 40, {"0", "4", "-1"}), "", {"--ct"},
       "a phenotype value is <0 for individual: FID=per3 IID=per3 Y=-1"},
      {"negative time", "FID IID t e\n" + lines(1, 40, {"1.5 1", "-2.5 0"}), "",
       {"--t2e", "--phenoColList", "t", "--eventColList", "e"},
       "a phenotype time value is <0 for individual: FID=per2 IID=per2 Y=-2.5"},
      {"bad event", "FID IID t e\n" + lines(1, 40, {"1.5 1", "2.5 3"}), "",
       {"--t2e", "--phenoColList", "t", "--eventColList", "e"},
       "a phenotype censor value is invalid for individual: FID=per2 IID=per2 Y=3"},
      {"missing event", "FID IID t e\n" + lines(1, 40, {"1.5 1", "2.5 NA"}), "",
       {"--t2e", "--phenoColList", "t", "--eventColList", "e"},
       "a phenotype has missing censor with non-missing time for individual: FID=per2 IID=per2"},
      {"event column absent", "FID IID t e u\n" + lines(1, 40, {"1.5 1 2.5"}), "",
       {"--t2e", "--phenoColList", "t,u", "--eventColList", "e,status"},
       "time-to-event column 'status' is not among the phenotype columns read from the phenotype file."},
      {"all missing trait", "FID IID y z\n" + lines(1, 40, {"1 NA", "0 NA"}), "", {"--bt"},
       "all individuals have missing/invalid values for phenotype 'z'."},
      {"too few cases", "FID IID b\n" + lines(1, 40, {"0", "0", "0", "0", "0", "1"}), "", {"--bt", "--minCaseCount", "8"},
       "all phenotypes have less than 8 cases."},
      {"two values", "FID IID y\n" + lines(1, 40, {"1", "2"}), "", {},
       "phenotype 'y' has very few unique values (=2). If you really want to analyze it as a QT, use `--force-qt`."},
      {"trait name with slash", "FID IID ../y\n" + lines(1, 40, {"1", "2", "3"}), "", {},
       "phenotype name '../y' cannot be used in output file names (it must not be empty, '.' or '..', nor "
       "contain '/', '\\' or control characters)."},
      {"repeated trait name", "FID IID y y\n" + lines(1, 40, {"1 2", "2 3", "3 1"}), "", {},
       "phenotype 'y' appears more than once in phenotype file."},
      {"trait name dot-dot", "FID IID ..\n" + lines(1, 40, {"1", "2", "3"}), "", {},
       "phenotype name '..' cannot be used in output file names (it must not be empty, '.' or '..', nor "
       "contain '/', '\\' or control characters)."},
      {"covariate header", qt, "ID IID age\n" + lines(0, 59, {"30"}), {}, "header of covariate file must start with: FID IID."},
      {"covariate missing", qt, cov_ok, {"--covarColList", "age,bmi"},
       "not all covariates specified are found in the covariate file."},
      {"covariate field count", qt, "FID IID age\nper1 per1 30\nper2 per2\n", {}, "incorrectly formatted covariate file."},
      // per4's first line is incomplete (its mask is cleared); the repeat is still refused.
      {"covariate duplicate", qt, "FID IID age\nper4 per4 NA\n" + lines(5, 59, {"30", "40"}) + "per4 per4 50\n", {},
       "individual appears more than once in covariate file: FID=per4 IID=per4"},
      {"too many levels", qt, cov_ok, {"--catCovarList", "grp", "--maxCatLevels", "2"},
       "too many categories for covariate: grp (=3). Either use '--maxCatLevels' or combine categories."},
      {"no covariate data", qt, "FID IID age\nx1 x1 30\n", {},
       "none of the individuals have covariate data (check sample IDs across files)"},
      {"no sample left", qt, "FID IID age\n" + lines(45, 59, {"30", "40", "50"}), {}, "sample size cannot be < 1."},
      {"more covariates than samples", qt, wide_covariates(59), {}, "Number of covariates is greater than sample size!"},
      {"tpheno t2e", "name per1_per1\nt 1\n", "", {"--t2e", "--phenoColList", "t", "--eventColList", "e", "--tpheno-indexCol", "1"},
       "Option --tpheno-file is not supported with Time-to-Event traits"},
      {"tpheno duplicate", "name per1_per1 per2_per2 per1_per1\ny 1 2 3\n", "", {"--tpheno-indexCol", "1"},
       "individual appears more than once in phenotype file: ID=per1_per1"},
      {"tpheno no sample", "name a_a b_b\ny 1 2\n", "", {"--tpheno-indexCol", "1"},
       "no individuals in phenotype file have genetic data.\nnone of the 2 sample columns of <pheno> names a sample "
       "of the genotype data (the header holds FID_IID keys; with IIDs only use --tpheno-iid-only)."},
      {"tpheno field count", "name per1_per1 per2_per2\ny 1 2\nz 1\n", "", {"--tpheno-indexCol", "1"},
       "incorrectly formatted phenotype file."},
      {"tpheno index column", "name per1_per1 per2_per2\ny 1 2\n", "", {"--tpheno-indexCol", "4"},
       "--tpheno-indexCol must be a column of the transposed phenotype file (1 to 3)."},
      {"tpheno binary value", "name per1_per1 per2_per2 per3_per3\nb 0 1 5\n", "", {"--tpheno-indexCol", "1", "--bt"},
       "a phenotype value is not 0/1/NA for individual: ID=per3_per3 Y=5"},
      {"tpheno trait name", "name per1_per1 per2_per2 per3_per3\na/b 0 1 5\n", "", {"--tpheno-indexCol", "1"},
       "phenotype name 'a/b' cannot be used in output file names (it must not be empty, '.' or '..', nor "
       "contain '/', '\\' or control characters)."},
      {"value not a number", "FID IID y\n" + lines(1, 40, {"1.5", "abc"}), "", {},
       "could not convert value to double: 'abc'\n(file <pheno>, line 3, column 'y')"},
      {"no sample of the genotype data",
       "FID IID y\nF1 per1 1\nF2 per2 2\nF3 per3 3\n", "", {},
       "all individuals have missing/invalid values for all traits.\nnone of the 3 samples of phenotype file <pheno> "
       "is a sample of the genotype data (matched by FID and IID); check the FID and IID columns (they may be "
       "swapped)."},
      {"duplicated covariate column", qt, "FID IID age age\n" + lines(0, 59, {"30 31", "41 40"}), {},
       "not all covariates specified are found in the covariate file.\ncolumn 'age' appears more than once in "
       "covariate file <covar> (columns 3 and 4)."},
      {"byte-order mark at the start", "\xEF\xBB\xBF" + qt + "per50 per50 1e5x\n", "", {},
       "could not convert value to double: '1e5x'\n(file <pheno>, line 42, column 'y')"},
      // Messages that name what is wrong, with the file's line where there is one.
      {"field count names the line", "FID IID y z\nper1 per1 1 2\nper2 per2 3\n", "", {},
       "incorrectly formatted phenotype file.\nline 3 of file <pheno> has 3 fields; its header line has 4."},
      {"covariate field count names the line", qt, "FID IID age\nper1 per1 30\nper2 per2\n", {},
       "incorrectly formatted covariate file.\nline 3 of file <covar> has 2 fields; its header line has 3."},
      {"tpheno field count names the line", "name per1_per1 per2_per2\ny 1 2\nz 1\n", "", {"--tpheno-indexCol", "1"},
       "incorrectly formatted phenotype file.\nline 3 of file <pheno> has 2 fields; its header line has 3."},
      {"binary trait coded 1/2 without --cc12", "FID IID b\n" + lines(1, 40, {"1", "2"}), "", {"--bt"},
       "a phenotype value is not 0/1/NA for individual: FID=per2 IID=per2 Y=2\n(values coded 1/2 instead of 0/1 are "
       "read with --cc12)"},
      {"event coded 1/2 without --cc12", "FID IID t e\n" + lines(1, 40, {"1.5 1", "2.5 2"}), "",
       {"--t2e", "--phenoColList", "t", "--eventColList", "e"},
       "a phenotype censor value is invalid for individual: FID=per2 IID=per2 Y=2\n(values coded 1/2 instead of 0/1 "
       "are read with --cc12)"},
      {"event column absent names the pair and the header", "FID IID t e u\n" + lines(1, 40, {"1.5 1 2.5"}), "",
       {"--t2e", "--phenoColList", "t,u", "--eventColList", "e,status"},
       "time-to-event column 'status' is not among the phenotype columns read from the phenotype file.\n(event "
       "column of the pair u/status: the header (line 1) of file <pheno> has no such column)"},
      {"only event column absent", "FID IID t e\n" + lines(1, 40, {"1.5 1"}), "",
       {"--t2e", "--phenoColList", "t", "--eventColList", "status"},
       "time-to-event column 'status' is not among the phenotype columns read from the phenotype file.\n(event "
       "column of the pair t/status: the header (line 1) of file <pheno> has no such column)"},
      {"event column left out by a selection", "FID IID t e\n" + lines(1, 40, {"1.5 1"}), "",
       {"--t2e", "--phenoColList", "t", "--eventColList", "e", "--phenoExcludeList", "e"},
       "time-to-event column 'e' is not among the phenotype columns read from the phenotype file.\n(event column of "
       "the pair t/e: it was left out by the trait selections)"},
      {"event column is the time column", "FID IID t e\n" + lines(1, 40, {"1.5 1"}), "",
       {"--t2e", "--phenoColList", "t", "--eventColList", "t"},
       "event column 't' given in --eventColList is also a time column of --phenoColList (the time column it is "
       "paired with): each time column needs an event column of its own."},
      {"event column is another time column", "FID IID t e u\n" + lines(1, 40, {"1.5 1 2.5"}), "",
       {"--t2e", "--phenoColList", "t,u", "--eventColList", "u,e"},
       "event column 'u' given in --eventColList is also a time column of --phenoColList: each time column needs an "
       "event column of its own."},
      {"unmatched --phenoCol", qt, "", {"--phenoCol", "yy"},
       "need at least one phenotype.\n(the header (line 1) of phenotype file <pheno> has none of the columns named "
       "by --phenoCol/--phenoColList: 'yy')"},
  };

  for (const auto& c : cases) {
    const std::string dir = qtest::scratch_dir("bad");
    // The index column option appears in the transposed cases alone, so it serves as the marker
    // and BadCase needs no separate flag.
    const bool transposed = std::find(c.args.begin(), c.args.end(), "--tpheno-indexCol") != c.args.end();
    const std::string pfile = dir + "/pheno.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(pfile) << c.pheno;
    // No trait type is given here, so a case without --bt, --ct or --t2e is read as quantitative.
    std::vector<std::string> args = {"--step", "1", "--bed", phenotest::data_dir() + "geno",
                                     transposed ? "--tpheno-file" : "--phenoFile", pfile,
                                     "--bsize", "5", "--out", dir + "/out"};
    // An empty text means that the option is left out altogether, not that an empty covariate file
    // is passed.
    if (!c.covar.empty()) {
      std::ofstream(dir + "/covar.txt") << c.covar;
      args.push_back("--covarFile");
      args.push_back(dir + "/covar.txt");
    }
    // The options of the case come after the common ones and are passed unchanged, each list entry
    // as one argument.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto res = qtest::run_quorvel(args);
    // "<pheno>" and "<covar>" stand for the files of the case.
    std::string message = c.message;
    // The pair for <covar> is tried even when no covariate file was written; that changes nothing,
    // since only cases with such a file mention it.
    for (const auto& sub : {std::make_pair(std::string("<pheno>"), pfile),
                            std::make_pair(std::string("<covar>"), dir + "/covar.txt")}) {
      const size_t at = message.find(sub.first);
      // Only the first occurrence is replaced, which is enough while a message names each file at
      // most once. A new case that repeats a placeholder would need a loop here.
      if (at != std::string::npos) message.replace(at, sub.first.size(), sub.second);
    }
    // The status must be exactly 1; any other value, zero or not, fails the case. The full output
    // is printed to show what happened instead.
    EXPECT_EQ(res.status, 1) << c.label << "\n" << res.output;
    // The prefix and the closing newline make the match exact at both ends: a message with extra
    // words on its last line would not be found.
    EXPECT_NE(res.output.find("ERROR: " + message + "\n"), std::string::npos) << c.label << "\n" << res.output;
  }
}

// A name asked for that the header lacks is named in a warning when other
// traits are read; step-2 quantitative traits with different missing samples
// are said to share one covariate projection (not with --strict).
TEST(BadInput, UnmatchedNamesAndSharedProjectionAreLogged) {
  // All four runs share this directory, the phenotype file and the output prefix, so the checks
  // rely on the captured output of each run and not on the files it leaves.
  const std::string dir = qtest::scratch_dir("pheno_logged");
  const std::string pfile = dir + "/pheno.txt";
  // Trait y is i % 7 for all 40 samples. Trait z is NA for every fifth sample, per5 to per40, and
  // (i * 3) % 11 otherwise, so per4 gets 12 % 11 = 1. That leaves 40 samples with y and 32 with z,
  // the difference in missing samples that the step-2 message depends on.
  std::string text = "FID IID y z\n";
  for (int i = 1; i <= 40; i++)
    text += "per" + std::to_string(i) + " per" + std::to_string(i) + " " + std::to_string(i % 7) + " " +
            (i % 5 == 0 ? std::string("NA") : std::to_string((i * 3) % 11)) + "\n";
  std::ofstream(pfile) << text;
  // Held in one place because one case requires this line and the three others forbid it; a change
  // of wording in the program must be made here too, or the absence checks would pass without
  // testing anything.
  const std::string shared =
      "   -the traits have different missing samples and share one covariate projection (over the samples with "
      "any trait); for the exact test of a trait on its own samples run it alone (--phenoCol) or use --strict "
      "(only samples with every trait)\n";
  // Every text in `present` must occur in the output and no text in `absent` may; an empty list
  // checks nothing.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
  };
  // In the first case the trait count and the warning form one string, so the warning must
  // directly follow "n_pheno = 1", which also shows that q was not counted. The second case reads
  // both traits and gets the shared projection. With --strict the traits are cut to the same
  // samples, and with z alone there is no second trait to share with, so the line must be missing
  // from both.
  const std::vector<Case> cases = {
      {"step 1, one unmatched name", {"--step", "1", "--phenoColList", "y,q"},
       {"n_pheno = 1\nWARNING: phenotype 'q' named by --phenoCol/--phenoColList/--eventColList is not in the header (line 1) of "
        "phenotype file " + pfile + "; it is ignored.\n"},
       {shared}},
      {"step 2, different missing samples", {"--step", "2", "--ignore-pred"}, {shared}, {"WARNING: phenotype"}},
      {"step 2 with --strict", {"--step", "2", "--ignore-pred", "--strict"}, {}, {shared}},
      {"step 2, one trait", {"--step", "2", "--ignore-pred", "--phenoCol", "z"}, {}, {shared}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--bed", phenotest::data_dir() + "geno", "--phenoFile", pfile, "--bsize", "5",
                                     "--out", dir + "/out"};
    // The step comes from the case, unlike in the test above, where it is always 1.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto res = qtest::run_quorvel(args);
    // An unmatched name is not an error as long as another trait is read; the "unmatched
    // --phenoCol" case above covers the run that has none left.
    EXPECT_EQ(res.status, 0) << res.output;
    for (const auto& t : c.present) EXPECT_NE(res.output.find(t), std::string::npos) << res.output;
    // Absence alone would also hold for a run that stopped early, so it means something only
    // together with the status check above.
    for (const auto& t : c.absent) EXPECT_EQ(res.output.find(t), std::string::npos) << res.output;
  }
}
