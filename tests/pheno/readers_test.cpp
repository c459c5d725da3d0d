// Phenotype readers, masks and summaries, the step-1 prediction list and the
// whole-genome score, called directly on small files.
#include <cmath>

#include <gtest/gtest.h>

#include "pheno/output_names.h"
#include "pheno_fixture.h"

using phenotest::PhenoRun;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// CRLF files: "NA\r" at the end of a line is missing, names lose the "\r".
TEST(PhenoReaders, CrlfFilesReadRight) {
  PhenoRun run(PhenoRun::ids(6), "crlf");
  run.f.pheno_file = run.write(
      "p.txt", "FID IID y1 y2\r\ns0 s0 1.5 NA\r\ns1 s1 2 3\r\ns2 s2 4 1\r\ns3 s3 NA 2\r\ns4 s4 6 5\r\n");
  run.f.cov_file =
      run.write("c.txt", "FID IID age grp\r\ns0 s0 30 a\r\ns1 s1 40 b\r\ns2 s2 50 a\r\ns3 s3 NA a\r\ns4 s4 60 a\r\n");
  // With the value false the column is read as categories: "a" becomes the baseline and "b" gets
  // an indicator column named "grp=b".
  run.fl.cov_colKeep_names["grp"] = false;
  run.p.write_cov_betas = true;
  // read() returns an empty string on success and the error message otherwise. The files and
  // options have to be set on the run before this call.
  ASSERT_EQ(run.read(), "");
  EXPECT_EQ(run.f.pheno_names, (std::vector<std::string>{"y1", "y2"}));
  EXPECT_EQ(run.p.covar_names, (std::vector<std::string>{"Intercept", "age", "grp=b"}));
  // s3 lacks age; s5 is not in the files.
  EXPECT_EQ(run.p.n_analyzed, 4u);
  EXPECT_TRUE(run.pd.masks(0, 1));  // step 1: a missing QT value is imputed, not masked
  // The mean is taken over the analysed samples. s3 has y2 = 2 but is out for its missing age, so
  // the mean is (3 + 1 + 5) / 3 = 3; with s3 it would be 2.75.
  EXPECT_NEAR(run.pd.phenotypes(0, 1), 3.0, 1e-15);  // mean of 3, 1 and 5
  // Columns follow covar_names, so column 2 is the "grp=b" indicator, and s1 is in group b.
  EXPECT_EQ(run.pd.covariates(1, 2), 1.0);
}

TEST(PhenoReaders, SingleTraitIsStrict) {
  PhenoRun run(PhenoRun::ids(6), "strict");
  run.f.pheno_file = run.write("p.txt", "FID IID y\ns0 s0 1\ns1 s1 NA\ns2 s2 3\ns3 s3 4\ns4 s4 5\n");
  ASSERT_EQ(run.read(), "");
  // The test does not set strict mode itself; reading a file with one trait turns it on. Of six
  // samples, s1 has NA and s5 has no row, which leaves 4.
  EXPECT_TRUE(run.p.strict_mode);
  EXPECT_FALSE(run.fl.analysis_mask(1));
  EXPECT_EQ(run.p.n_analyzed, 4u);
  const std::string log = run.log();
  EXPECT_TRUE(has(log, "   -dropping observations with missing values at any of the phenotypes\n"));
  EXPECT_TRUE(has(log, "   -number of phenotyped individuals with no missing data = 4\n"));
  EXPECT_TRUE(has(log, " * number of individuals used in analysis = 4\n"));
  EXPECT_TRUE(has(log, "   - 'y': 4 observations\n"));
}

// "NaN" and "-inf" are read as missing, not as numbers that would spread into the trait.
TEST(PhenoReaders, NonFiniteValuesAreMissing) {
  PhenoRun run(PhenoRun::ids(6), "nonfinite");
  run.f.pheno_file = run.write("p.txt", "FID IID y\ns0 s0 1\ns1 s1 NaN\ns2 s2 -inf\ns3 s3 3\ns4 s4 4\n");
  ASSERT_EQ(run.read(), "");
  // s1 and s2 are missing and s5 has no row, so 6 - 3 = 3 samples remain.
  EXPECT_EQ(run.p.n_analyzed, 3u);
  // This covers the whole matrix, including the rows of samples that were dropped, since a NaN
  // left there would still spread through matrix products.
  EXPECT_TRUE(run.pd.phenotypes.allFinite());
}

// Step 2 (no predictions used), two binary traits coded 1/2: a sample missing
// one trait stays analysed for the other and keeps -999 in the missing entry.
TEST(PhenoReaders, BinaryStep2MaskedEntriesKeepMissingCode) {
  PhenoRun run(PhenoRun::ids(12), "bt");
  std::string text = "FID IID a b\n";
  // Trait a is 2 for odd i, giving 6 cases and 6 controls. Trait b is 2 when i is a multiple of 3
  // (0, 3, 6, 9), but s3 is NA, giving 3 cases and 8 controls.
  for (int i = 0; i < 12; i++)
    text += "s" + std::to_string(i) + " s" + std::to_string(i) + " " + (i % 2 ? "2" : "1") + " " +
            (i == 3 ? "NA" : (i % 3 ? "1" : "2")) + "\n";
  run.f.pheno_file = run.write("p.txt", text);
  run.p.trait_mode = 1;
  run.p.test_mode = true;
  run.p.skip_blups = true;
  run.p.cc_zero_one = false;
  // Trait b has just 3 cases, so the threshold must be no higher than that for the trait to stay
  // in the run.
  run.p.min_case_count = 2;
  ASSERT_EQ(run.read(), "");
  EXPECT_FALSE(run.pd.masks(3, 1));
  EXPECT_TRUE(run.pd.masks(3, 0));
  EXPECT_EQ(run.pd.phenotypes(3, 1), -999);
  // This flag marks a sample that is missing for at least one trait although it is still analysed
  // for another; s4 is complete and stays unmarked.
  EXPECT_TRUE(run.fl.masked_in_some_trait(3));
  EXPECT_FALSE(run.fl.masked_in_some_trait(4));
  EXPECT_EQ(run.pd.phenotypes_raw(5, 0), 1.0);  // "2" is a case
  // Rows of pheno_counts are traits; column 0 counts cases and column 1 controls.
  EXPECT_EQ(run.p.pheno_counts(0, 0), 6);
  EXPECT_EQ(run.p.pheno_counts(0, 1), 6);
  // The first index is the trait and the second is 0 for cases, 1 for controls. s3 is in neither
  // list for trait b, so the sizes add up to 11 rather than 12.
  EXPECT_EQ(run.fl.case_control_indices[1][0].size(), 3u);  // s0, s6, s9
  EXPECT_EQ(run.fl.case_control_indices[1][1].size(), 8u);
  EXPECT_TRUE(has(run.log(), "   - 'b': 3 cases and 8 controls\n"));
}

TEST(PhenoReaders, BinaryTraitWithTooFewCasesIsRemoved) {
  PhenoRun run(PhenoRun::ids(12), "few");
  std::string text = "FID IID a b\n";
  // Trait a is 1 for s0 to s8, which is 9 cases, and trait b is 1 for s8 to s11, which is 4.
  for (int i = 0; i < 12; i++)
    text += "s" + std::to_string(i) + " s" + std::to_string(i) + " " + (i < 9 ? "1" : "0") + " " + (i < 8 ? "0" : "1") + "\n";
  run.f.pheno_file = run.write("p.txt", text);
  run.p.trait_mode = 1;
  // The limit is inclusive: trait a has exactly 9 cases and is kept, while b with 4 is removed.
  run.p.min_case_count = 9;
  ASSERT_EQ(run.read(), "");
  EXPECT_EQ(run.f.pheno_names, std::vector<std::string>{"a"});
  // Names, trait count and matrix columns must shrink together, because later code indexes all of
  // them by the same trait number.
  EXPECT_EQ(run.p.n_pheno, 1);
  EXPECT_EQ(run.pd.phenotypes.cols(), 1);
  const std::string log = run.log();
  EXPECT_TRUE(has(log, "   -removing phenotypes with fewer than 9 cases\n"
                       "    +WARNING: Phenotype 'b' has too few cases so it will be ignored.\n"
                       "    + n_pheno = 1\n"));
}

// A missing time masks both columns of its pair; the event is then -999.
TEST(PhenoReaders, TimeToEventMissingTime) {
  PhenoRun run(PhenoRun::ids(4), "t2e");
  run.f.pheno_file = run.write("p.txt", "FID IID e t\ns0 s0 1 2.5\ns1 s1 1 NA\ns2 s2 0 3\ns3 s3 1 1\n");
  run.p.trait_mode = 3;
  // The map goes from the time column to its event column, so the key is "t" and the value "e".
  run.f.t2e_event_map["t"] = "e";
  ASSERT_EQ(run.read(), "");
  // Traits in header order: e (0), t (1); event columns do not pass level 1.
  EXPECT_EQ(run.f.pheno_names, (std::vector<std::string>{"e", "t"}));
  EXPECT_FALSE(run.p.pheno_pass(0));
  EXPECT_TRUE(run.p.pheno_pass(1));
  EXPECT_FALSE(run.pd.masks(1, 0));
  EXPECT_FALSE(run.pd.masks(1, 1));
  EXPECT_FALSE(run.fl.analysis_mask(1));
  // Per-trait storage has an entry for both columns of the pair, although the log below counts the
  // pair as one trait.
  EXPECT_EQ(run.pd.cox_lambda_max.size(), 2);
  EXPECT_TRUE(has(run.log(), "n_pheno = 1\n"));
  EXPECT_TRUE(has(run.log(), "   - 't': 2 events and 1 censors\n"));
  // Event counts are stored in the row of the time column (1). s0 and s3 have events, s2 is
  // censored, and s1 is left out for its missing time.
  EXPECT_EQ(run.p.pheno_counts(1, 0), 2);
}

TEST(PhenoReaders, TransposedFileWithIidOnlyAndIgnoredColumns) {
  PhenoRun run(PhenoRun::ids(5), "tpheno");
  // Column 1: ignored (even though it names a sample), column 2: trait names.
  run.f.pheno_file = run.write("t.txt", "s3 name s0 s1 x s2 s4\n9 y1 1.5 2 7 NA 4\n9 y2 1 2 7 3 5\n");
  run.p.transposed_pheno = true;
  run.p.tpheno_iid_only = true;
  // Column numbers count from 1 here, so index column 2 is "name" and the removed column 1 is the
  // one headed "s3".
  run.fl.tpheno_indexCol = 2;
  run.fl.tpheno_colrm[1] = true;
  ASSERT_EQ(run.read(), "");
  EXPECT_EQ(run.f.pheno_names, (std::vector<std::string>{"y1", "y2"}));
  EXPECT_FALSE(run.fl.analysis_mask(3));  // named only in an ignored column
  EXPECT_EQ(run.p.n_analyzed, 4u);
  // s2 has NA for y1 and gets the mean of the others, (1.5 + 2 + 4) / 3 = 2.5.
  EXPECT_NEAR(run.pd.phenotypes(2, 0), 2.5, 1e-15);  // imputed mean
  EXPECT_EQ(run.pd.phenotypes(1, 1), 2.0);
}

// Binary traits coded 0/1 (default) or 1/2 ("--cc12") read the same through
// both readers.
TEST(PhenoReaders, BinaryCodingsReadTheSameInBothLayouts) {
  struct coding_case {
    bool cc12;
    const char* values[4];  // s0..s3
  };
  // Both rows describe the same trait: s0 a control, s1 and s3 cases, s2 missing. That is why one
  // set of expectations serves all four combinations of coding and layout.
  const std::vector<coding_case> cases = {{false, {"0", "1", "NA", "1"}}, {true, {"1", "2", "NA", "2"}}};
  for (const auto& c : cases) {
    for (bool transposed : {false, true}) {
      PhenoRun run(PhenoRun::ids(4), transposed ? "cc_t" : "cc_p");
      std::string text;
      if (transposed) {
        // In this layout a trait is one line and the samples are columns; the other branch writes
        // one line per sample.
        text = "FID s0 s1 s2 s3\ny";
        for (const char* v : c.values) text += std::string(" ") + v;
        text += "\n";
        run.p.transposed_pheno = true;
        run.p.tpheno_iid_only = true;
        run.fl.tpheno_indexCol = 1;
      } else {
        text = "FID IID y\n";
        for (int i = 0; i < 4; i++) text += "s" + std::to_string(i) + " s" + std::to_string(i) + " " + c.values[i] + "\n";
      }
      run.f.pheno_file = run.write("p.txt", text);
      run.p.trait_mode = 1;
      run.p.cc_zero_one = !c.cc12;
      // The trait has two cases among four samples, so a low limit keeps it from being removed
      // before its values can be checked.
      run.p.min_case_count = 1;
      const std::string where = std::string(c.cc12 ? "cc12" : "01") + (transposed ? " tpheno" : " pheno");
      ASSERT_EQ(run.read(), "") << where;
      EXPECT_EQ(run.pd.phenotypes_raw(0, 0), 0.0) << where;
      EXPECT_EQ(run.pd.phenotypes_raw(1, 0), 1.0) << where;
      EXPECT_FALSE(run.pd.masks(2, 0)) << where;
      EXPECT_EQ(run.pd.phenotypes_raw(3, 0), 1.0) << where;
    }
  }
}

TEST(PhenoReaders, MccSkewnessScreen) {
  PhenoRun run(PhenoRun::ids(6), "mcc");
  // y runs evenly from 1 to 6 and has skewness 0. In z the last value is 60, which pulls the
  // skewness to about 1.8, above the limit of 1.0.
  run.f.pheno_file = run.write("p.txt", "FID IID y z\ns0 s0 1 1\ns1 s1 2 2\ns2 s2 3 3\ns3 s3 4 4\ns4 s4 5 5\ns5 s5 6 60\n");
  run.p.mcc_test = true;
  run.p.mcc_skew = 1.0;
  ASSERT_EQ(run.read(), "");
  EXPECT_FALSE(run.pd.use_mcc(0));
  EXPECT_TRUE(run.pd.use_mcc(1));
  // The test stays switched on for the run because at least one trait, z, still uses it; use_mcc
  // then decides for each trait.
  EXPECT_TRUE(run.p.mcc_test);
  EXPECT_TRUE(has(run.log(), "   -computing phenotypic skewness: 1 phenotypes will use the MCC test\n"));
}

TEST(PhenoReaders, LdMatrixModeUsesOnePlaceholderTrait) {
  PhenoRun run(PhenoRun::ids(5), "ld");
  run.p.compute_corr = true;
  run.p.test_mode = true;
  // No phenotype file is set in this mode, so the reader has to supply a trait itself: a column of
  // ones with no sample masked.
  ASSERT_EQ(run.read(), "");
  EXPECT_EQ(run.p.n_pheno, 1);
  EXPECT_TRUE(run.pd.masks.all());
  EXPECT_EQ(run.pd.n_analyzed(0), 5.0);
  EXPECT_EQ(run.pd.phenotypes, Eigen::MatrixXd::Ones(5, 1));
  EXPECT_TRUE(has(run.log(), " * number of individuals used in analysis = 5\n"));
}

// ------------------------------------------------------------ step-1 predictions

namespace {

// A step-2 run of one quantitative trait "y" whose step-1 file is `pred`.
struct PrsRun : PhenoRun {
  // The base is built first because write() belongs to it. Tests may still change options such as
  // use_prs on the finished object, as the files are not parsed until read() is called.
  explicit PrsRun(const std::string& pred_text, int n = 4) : PhenoRun(PhenoRun::ids(n), "prs") {
    const std::string pred = write("y.loco", pred_text);
    // The name in the list must equal the trait name "y" in the phenotype header. The line ends in
    // "\r\n", so a carriage return kept in the path would make the prediction file impossible to
    // open.
    f.blup_list_file = write("pred.list", "y " + pred + "\r\n");
    std::string text = "FID IID y\n";
    // All n samples get a phenotype value, so a sample that ends up masked was lost through the
    // step-1 file.
    for (int i = 0; i < n; i++) text += "s" + std::to_string(i) + " s" + std::to_string(i) + " " + std::to_string(i * 1.5) + "\n";
    f.pheno_file = write("p.txt", text);
    p.test_mode = true;
    p.interaction_test = p.interaction_prs = true;
    p.skip_blups = true;  // --ignore-pred does not stop the list from being read with --interaction-prs
    p.gwas_condtl = false;
    fl.interaction_cov = "PRS";
  }
};

// Rows "c v0 v1 ..." for chromosomes 1..rows, value(c, j).
std::string loco(const std::string& header, int rows, const std::function<std::string(int, int)>& value, int cols) {
  // The header is followed by a line break even when it is empty; a caller that wants rows alone
  // strips that first character. The header is not checked against cols, which lets tests build
  // files that disagree.
  std::string s = header + "\n";
  for (int c = 1; c <= rows; c++) {
    s += std::to_string(c);
    for (int j = 0; j < cols; j++) s += " " + value(c, j);
    s += "\n";
  }
  return s;
}

}  // namespace

TEST(StepOnePredictions, WholeGenomeScoreIsRowSumOverR1) {
  // Header names s0, s2, s1 and a sample absent from the genotype data; s3 is absent.
  const auto val = [](int c, int j) { return std::to_string(c * 0.5 + j); };
  PrsRun run(loco("FID_IID s0_s0 s2_s2 s1_s1 zz_zz", 23, val, 4));
  ASSERT_EQ(run.read(), "");
  const Eigen::MatrixXd& E = run.pd.interaction_cov;
  // The values 0.5c sum to 0.5 * 276 = 138, so score(0) = 138 / 22, about 6.27. When each of 23
  // rows leaves out its own chromosome, a chromosome's share is counted 22 times in the sum, hence
  // the divisor.
  ASSERT_EQ(E.cols(), 1);
  // sum over c = 1..23 of 0.5c + j, divided by 22.
  const auto score = [](int j) { return (0.5 * 276 + 23.0 * j) / 22.0; };
  EXPECT_NEAR(E(0, 0), score(0), 1e-12);
  // Values are matched to samples by header name, not by position: the second value column (j = 1)
  // belongs to s2, which is row 2, and the third to s1. The unknown "zz_zz" is skipped.
  EXPECT_NEAR(E(2, 0), score(1), 1e-12);
  EXPECT_NEAR(E(1, 0), score(2), 1e-12);
  // A sample without predictions gets a score of 0 and also leaves the analysis mask, so the 0
  // does not enter the analysis as if it were a real score.
  EXPECT_EQ(E(3, 0), 0.0);
  EXPECT_FALSE(run.fl.analysis_mask(3));
  // Reading the predictions for the interaction must leave these options as they were set.
  EXPECT_TRUE(run.p.skip_blups);
  EXPECT_FALSE(run.p.use_prs);
  const std::string log = run.log();
  EXPECT_TRUE(has(log, "    + extracting full PRS using LOCO predictions : [" + run.f.blup_list_file + "]\n"));
  EXPECT_TRUE(has(log, "     * 1 individuals with missing LOCO predictions will be ignored for the trait\n"));
}

TEST(StepOnePredictions, UsePrsReadsTheSecondLineOnly) {
  // The second line carries the label 0 and holds a finished score, so no sum or division is
  // applied. The third line would fail the field count if it were parsed.
  PrsRun run("FID_IID s0_s0 s1_s1 s2_s2 s3_s3\n0 0.5 NA 1.5 2\nthis line is not read\n");
  run.p.use_prs = true;
  ASSERT_EQ(run.read(), "");
  EXPECT_EQ(run.pd.interaction_cov(0, 0), 0.5);
  // NA is stored as 0 and the sample is masked, the same treatment as for a sample absent from the
  // header.
  EXPECT_EQ(run.pd.interaction_cov(1, 0), 0.0);
  EXPECT_FALSE(run.fl.analysis_mask(1));
  EXPECT_EQ(run.pd.interaction_cov(3, 0), 2.0);
}

TEST(StepOnePredictions, BadFilesStopWithMessage) {
  const auto num = [](int c, int j) { return std::to_string(c + j); };
  struct Case {
    const char* label;
    std::string text;
    bool use_prs;
    std::string message;
  };
  // Exactly 23 rows are required, so 22 and 24 give the same message. The "short row" text joins 5
  // rows, the faulty "6 1" and 17 more to reach 23, leaving the width of one row as its fault;
  // that row has 2 fields where the header has 3.
  const std::vector<Case> cases = {
      {"header", loco("ID s0_s0 s1_s1", 23, num, 2), false, "header of blup file must start with FID_IID (=ID)"},
      {"22 rows", loco("FID_IID s0_s0 s1_s1", 22, num, 2), false, "incorrectly formatted file (not enough chromosomes)."},
      {"24 rows", loco("FID_IID s0_s0 s1_s1", 24, num, 2), false, "incorrectly formatted file (not enough chromosomes)."},
      {"short row", loco("FID_IID s0_s0 s1_s1", 5, num, 2) + "6 1\n" + loco("", 17, num, 2).substr(1), false,
       "number of entries for chromosome 6 does not match with that in header (3 vs 2)"},
      // The second line is checked before its fields are read.
      {"short second line", "FID_IID s0_s0 s1_s1\n0 1\n", true,
       "number of entries for chromosome 0 does not match with that in header (3 vs 2)"},
      {"prs label", "FID_IID s0_s0 s1_s1\n1 1 2\n", true, "second line must start with 0 (=1)."},
      {"no sample", "FID_IID s0_s0 s1_s1\n0 NA NA\n", true, "none of the samples have step 1 predictions in file."},
      // A missing value in a later row would be added into the score.
      {"missing later value",
       loco("FID_IID s0_s0 s1_s1", 23, [](int c, int j) { return (c == 7 && j == 1) ? std::string("NA") : std::to_string(c); }, 2),
       false, "missing step 1 prediction for sample s1_s1 on chromosome 7 in file "},
      {"duplicate sample", loco("FID_IID s0_s0 s1_s1 s0_s0", 23, num, 3), false,
       "sample s0_s0 appears more than once in the header of file "},
  };
  for (const auto& c : cases) {
    PrsRun run(c.text);
    run.p.use_prs = c.use_prs;
    const std::string msg = run.read();
    // Several messages end with a file path that depends on the run, so only the fixed beginning
    // is compared.
    EXPECT_EQ(msg.substr(0, c.message.size()), c.message) << c.label << ": " << msg;
    // An empty expected text would match any result in the prefix comparison above, including
    // success.
    EXPECT_FALSE(c.message.empty());
  }
}

TEST(StepOnePredictions, ListFile) {
  PhenoRun run(PhenoRun::ids(3), "list");
  run.p.test_mode = true;
  run.f.blup_list_file = run.write("l.txt", "y1 /a/y1.loco\r\ny2 /a/y2.loco\n");
  check_blup(&run.f, &run.p, run.sout);
  EXPECT_EQ(run.f.blup_files.at("y1"), "/a/y1.loco");  // no "\r" left in the path
  EXPECT_TRUE(has_blup("y2", run.f.blup_files, &run.p, run.sout));
  // A trait without an entry is not an error: the call returns false and logs a warning, leaving
  // the caller to skip the trait.
  EXPECT_FALSE(has_blup("y3", run.f.blup_files, &run.p, run.sout));
  EXPECT_TRUE(has(run.log(), "WARNING: No step 1 file provided for phenotype 'y3' so it will be ignored.\n"));

  // A line must have exactly two fields, and a trait may be listed once. The first message is
  // followed by the path of the list file, the second is complete as it stands, which is why the
  // comparison below has two branches.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"y1 a b\n", "step 1 list file is not in the right format : "},
           {"y1 a\ny1 b\n", "phenotype 'y1' appears more than once in step 1 list file."}}) {
    run.f.blup_list_file = run.write("bad.txt", bad.first);
    try {
      check_blup(&run.f, &run.p, run.sout);
      // Reached when check_blup did not throw. FAIL records the failure and returns from the test.
      FAIL() << bad.first;
    } catch (const std::string& msg) {
      EXPECT_EQ(msg, bad.second == "step 1 list file is not in the right format : "
                         ? bad.second + run.f.blup_list_file
                         : bad.second);
    }
  }
}

// -------------------------------------------------------------- output names

TEST(OutputNames, OneBuilderRefusesNamesLeavingTheFolder) {
  EXPECT_EQ(trait_file_name("out/run", "y1", ".quorvel"), "out/run_y1.quorvel");
  // Dots inside a name are allowed; it is the whole names "." and ".." that are refused below.
  EXPECT_EQ(trait_file_name("o", "BMI.adj", ".quorvel.ids"), "o_BMI.adj.quorvel.ids");
  // The literal is split after \x01 because a hex escape takes in all hex digits that follow, and
  // "b" is one: "\x01b" would be the single character 0x1b.
  for (const std::string& bad : std::vector<std::string>{"a/b", "..", ".", "", "a\\b", std::string("a\x01" "b")}) {
    try {
      trait_file_name("o", bad, ".quorvel");
      FAIL() << bad;
    } catch (const std::string& msg) {
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the text.
      EXPECT_EQ(msg.rfind("phenotype name '", 0), 0u) << msg;
    }
  }
  try {
    check_output_name(std::string("a\x01" "b"), "set");
    FAIL();
  } catch (const std::string& msg) {
    // The control character is shown as the four visible characters \x01, so the quoted name takes
    // 8 characters and the prefix is 4 + 5 + 8 = 17 long.
    EXPECT_EQ(msg.substr(0, 17), "set name 'a\\x01b'");
  }
}

// A value that is not wholly a number, or overflows the double range, stops
// the run with the file, line and column; it is never read in part nor taken
// as missing.
TEST(PhenoReaders, NumbersAreReadWhole) {
  struct num_case {
    const char* what;
    bool covariate;  // the value is in the covariate file (else the phenotype file)
    const char* value;
    const char* message;  // "<p>" / "<c>": the phenotype / covariate file
  };
  const std::vector<num_case> cases = {
      {"trailing letter", false, "1e5x", "could not convert value to double: '1e5x'\n(file <p>, line 3, column 'y')"},
      {"two decimal points", false, "1.5.3", "could not convert value to double: '1.5.3'\n(file <p>, line 3, column 'y')"},
      {"overflow", false, "1e400",
       "could not convert value to double: '1e400'\n(the number is too large)\n(file <p>, line 3, column 'y')"},
      {"covariate trailing text", true, "30kg",
       "could not convert value to double: '30kg'\n(file <c>, line 3, column 'age')"},
      {"covariate overflow", true, "1e999",
       "could not convert value to double: '1e999'\n(the number is too large)\n(file <c>, line 3, column 'age')"},
  };
  for (const auto& c : cases) {
    PhenoRun run(PhenoRun::ids(6), "numwhole");
    // The file not under test gets an ordinary value, so each case has a single bad entry and the
    // message must name the right file.
    const std::string y = c.covariate ? "2" : c.value;
    const std::string age = c.covariate ? c.value : "31";
    run.f.pheno_file = run.write("p.txt", "FID IID y\ns0 s0 1\ns1 s1 " + y + "\ns2 s2 3\ns3 s3 4\ns4 s4 6\ns5 s5 5\n");
    run.f.cov_file = run.write("c.txt", "FID IID age\ns0 s0 30\ns1 s1 " + age + "\ns2 s2 50\ns3 s3 45\ns4 s4 60\ns5 s5 33\n");
    std::string expected = c.message;
    // The paths are known only once the files are written, so the three-character marks in the
    // expected text are replaced here. A mark that does not occur is skipped.
    for (const auto& sub : {std::make_pair(std::string("<p>"), run.f.pheno_file), std::make_pair(std::string("<c>"), run.f.cov_file)}) {
      const size_t at = expected.find(sub.first);
      if (at != std::string::npos) expected.replace(at, 3, sub.second);
    }
    EXPECT_EQ(run.read(), expected) << c.what;
  }
  // The transposed file names the sample column.
  PhenoRun t(PhenoRun::ids(3), "numwhole_t");
  t.f.pheno_file = t.write("t.txt", "FID s0 s1 s2\ny 1 2 3\nz 1 2x 3\n");
  t.p.transposed_pheno = true;
  t.p.tpheno_iid_only = true;
  t.fl.tpheno_indexCol = 1;
  EXPECT_EQ(t.read(), "could not convert value to double: '2x'\n(file " + t.f.pheno_file + ", line 3, column 's1')");
}
