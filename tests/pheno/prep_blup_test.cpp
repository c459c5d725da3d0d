// Step-1 prediction files in step 2: the list, the whole-file check of
// blup_read, the per-chromosome reader and the leave-two-chromosomes-out
// correction; and the per-trait sample-ID files.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pheno/pheno_fixture.h"
#include "pheno/prep.h"

namespace {

// Two quantitative traits Y1, Y2 of samples s0..s3, 3 autosomes and X
// (4 chromosome lines per file).
struct BlupRun : phenotest::Run {
  explicit BlupRun(const std::string& name = "blup") : phenotest::Run(ids(4), name) {
    p.test_mode = true;
    p.run_mode = 2;
    p.n_chrom = 4;
    p.n_pheno = 2;
    f.pheno_names = {"Y1", "Y2"};
    f.out_file = dir + "/out";
    pd.masks = MatrixXb::Constant(4, 2, true);
    pd.n_analyzed = Eigen::ArrayXd::Constant(2, 4);
    p.pheno_pass = ArrayXb::Constant(2, true);
    p.pheno_fail_nullreg = ArrayXb::Constant(2, false);
    p.sample_fid_iid = {{"s0", "s0"}, {"s1", "s1"}, {"s2", "s2"}, {"s3", "s3"}};
    y1 = header + "1 0.1 0.2 0.3 0.4\n2 1.1 1.2 1.3 1.4\n3 2.1 2.2 2.3 2.4\n4 3.1 3.2 3.3 3.4\n";
    y2 = header + "1 -1 -2 -3 -4\n2 -5 -6 -7 -8\n3 1 2 3 4\n4 5 6 7 8\n";
  }
  const std::string header = "FID_IID s0_s0 s1_s1 s2_s2 s3_s3\n";
  std::string y1, y2;
  std::string list;  // the "--pred" list (default: both traits)

  // Writes the files and reads the list as the phenotype reader does.
  void prepare() {
    const std::string f1 = write("y1.loco", y1), f2 = write("y2.loco", y2);
    if (list.empty()) list = "Y1 " + f1 + "\nY2 " + f2 + "\n";
    f.blup_list_file = write("pred.list", list);
    check_blup(&f, &p, sout);
  }
  // Runs f and returns its error text ("" on success).
  static std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::string& msg) {
      return msg;
    }
    return "";
  }
  std::string read_all() {
    return error_of([&] {
      prepare();
      blup_read(&f, &p, &pd, &e, &fl, sout);
    });
  }
  std::string read_chr(int chrom) {
    return error_of([&] { blup_read_chr(false, chrom, e, f, fl, pd, p, sout); });
  }
};

TEST(PredictionFiles, ErrorsHaveTheirMessages) {
  const std::string hint = "For list of arguments, run with option --help\n";
  struct Case {
    std::string what;
    std::function<void(BlupRun&)> edit;
    int chrom;  // 0: the error comes from blup_read
    std::string message;
  };
  const std::vector<Case> cases = {
      {"header not FID_IID", [](BlupRun& r) { r.y1.replace(0, 7, "FID IID"); }, 0,
       "header of blup file must start with FID_IID (=FID)"},
      {"short second line", [](BlupRun& r) { r.y1.replace(r.y1.find(" 0.4"), 4, ""); }, 0,
       "blup file for phenotype 'Y1' has different number of entries on line 2 compared to the header (=4 vs 5)."},
      {"short later line", [](BlupRun& r) { r.y1.replace(r.y1.find(" 2.4"), 4, ""); }, 3,
       "blup file for phenotype 'Y1' has different number of entries on line 4 compared to the header (=4 vs 5)."},
      {"NA on a later line", [](BlupRun& r) { r.y2.replace(r.y2.find(" 2 3 4"), 2, " NA"); }, 3,
       "individual has missing predictions (FID_IID=s1_s1;chr=3;phenotype=Y2). Either ignore these individuals "
       "using option '--remove', or skip reading predictions with option '--ignore-pred'.\n" + hint},
      {"overflowing value on a later line", [](BlupRun& r) { r.y2.replace(r.y2.find(" 2 3 4"), 2, " 1e999"); }, 3,
       "could not convert value to double: '1e999'\n(the number is too large)\n(file <dir>/y2.loco, line 4, column "
       "'s1_s1')"},
      {"value with trailing text on a later line",
       [](BlupRun& r) { r.y2.replace(r.y2.find(" 2 3 4"), 2, " 2x"); }, 3,
       "could not convert value to double: '2x'\n(file <dir>/y2.loco, line 4, column 's1_s1')"},
      {"value with trailing text on the second line",
       [](BlupRun& r) { r.y1.replace(r.y1.find(" 0.4"), 4, " 0.4.1"); }, 0,
       "could not convert value to double: '0.4.1'\n(file <dir>/y1.loco, line 2, column 's3_s3')"},
      {"chromosome line out of order",
       [](BlupRun& r) {
         r.y1 = r.header + "1 0 0 0 0\n3 0 0 0 0\n2 0 0 0 0\n4 0 0 0 0\n";
       },
       2, "blup file for phenotype 'Y1' starts with `3`instead of chromosome number=2."},
      {"duplicate key",
       [](BlupRun& r) {
         r.y1 = "FID_IID s0_s0 s1_s1 s0_s0 s3_s3\n1 0 0 0 0\n2 0 0 0 0\n3 0 0 0 0\n4 0 0 0 0\n";
       },
       1, ""},  // the message names the file; checked below
      {"list line with three fields", [](BlupRun& r) { r.list = "Y1 a b\n"; }, 0, ""},
      {"trait listed twice", [](BlupRun& r) { r.list = "Y1 a\nY1 b\n"; }, 0,
       "phenotype 'Y1' appears more than once in step 1 list file."},
      {"trait without a list entry", [](BlupRun& r) { r.list = "Y1 " + r.dir + "/y1.loco\n"; }, 0, ""},
      {"--use-prs second line not 0",
       [](BlupRun& r) {
         r.p.use_prs = true;
         r.y1 = r.header + "1 0.1 0.2 0.3 0.4\n";
       },
       0, "second line must start with 0 (=1)."},
  };
  for (const Case& c : cases) {
    BlupRun r;
    c.edit(r);
    std::string msg = r.read_all();
    if (c.chrom > 0) {
      ASSERT_EQ(msg, "") << c.what;
      msg = r.read_chr(c.chrom);
    }
    if (c.what == "duplicate key")
      EXPECT_EQ(msg, "individual appears more than once in blup file [" + r.dir + "/y1.loco]: FID_IID=s0_s0");
    else if (c.what == "list line with three fields")
      EXPECT_EQ(msg, "step 1 list file is not in the right format : " + r.f.blup_list_file);
    else if (c.what == "trait without a list entry")
      EXPECT_EQ(msg, "no step 1 prediction file is listed for phenotype 'Y2' in [" + r.f.blup_list_file + "].");
    else {
      // "<dir>" stands for the scratch folder of the run.
      std::string expected = c.message;
      const size_t at = expected.find("<dir>");
      if (at != std::string::npos) expected.replace(at, 5, r.dir);
      EXPECT_EQ(msg, expected) << c.what;
    }
  }
}

// A sample with NA on the first line leaves that trait (and is counted); the
// per-chromosome reader then loads the chromosome's line for the others.
TEST(PredictionFiles, MissingFirstLineDropsSample) {
  BlupRun r;
  r.y2.replace(r.y2.find("-2"), 2, "NA");  // s1, chromosome 1
  ASSERT_EQ(r.read_all(), "");
  EXPECT_TRUE(r.pd.masks.col(0).all());
  EXPECT_FALSE(r.pd.masks(1, 1));
  EXPECT_EQ(r.pd.masks.col(1).count(), 3);
  EXPECT_NE(r.log().find(" * LOCO predictions : [" + r.f.blup_list_file + "]\n"), std::string::npos);
  EXPECT_NE(r.log().find("    + 1 individuals with missing LOCO predictions will be ignored for the trait\n"),
            std::string::npos);
  EXPECT_EQ(r.e.blups.cwiseAbs().sum(), 0);

  ASSERT_EQ(r.read_chr(2), "");
  Eigen::MatrixXd want(4, 2);
  want << 1.1, -5, 1.2, 0, 1.3, -7, 1.4, -8;
  EXPECT_EQ(r.e.blups, want);
  EXPECT_NE(r.log().find("   -reading loco predictions for the chromosome...done ("), std::string::npos);
}

// Every sample missing for one trait: the trait is written to
// "<out>_pheno_all_miss.txt" and the run stops, although the other is fine.
TEST(PredictionFiles, AllSamplesMissing) {
  BlupRun r;
  r.y2 = r.header + "1 NA NA nan NA\n2 0 0 0 0\n3 0 0 0 0\n4 0 0 0 0\n";
  const std::string file = r.f.out_file + "_pheno_all_miss.txt";
  EXPECT_EQ(r.read_all(), "Problematic phenotypes found (all individuals have missing step 1 predictions); "
                          "names written to [" + file + "].\nYou can use `--phenoExcludeList` to ignore these traits.");
  EXPECT_EQ(qtest::read_file(file), "Y2\n");
}

// "--force-ltco": offsets P_c + P_L - G for every chromosome c other than L,
// the plain line for L; a file short of a chromosome line is refused.
TEST(PredictionFiles, LeaveTwoChromosomesOut) {
  BlupRun r;
  r.p.ltco = true;
  r.p.ltco_chr = 2;
  ASSERT_EQ(r.read_all(), "");
  // Y1, sample s0: lines 0.1, 1.1, 2.1, 3.1; G = 6.4 / 3.
  const double G = (0.1 + 1.1 + 2.1 + 3.1) / 3;
  EXPECT_NEAR(r.e.ltco_offset(0, 0), G - 1.1, 1e-12);
  ASSERT_EQ(r.read_chr(1), "");
  EXPECT_NEAR(r.e.blups(0, 0), 0.1 + 1.1 - G, 1e-12);
  ASSERT_EQ(r.read_chr(2), "");
  EXPECT_DOUBLE_EQ(r.e.blups(0, 0), 1.1);

  BlupRun s("blup_short");
  s.p.ltco = true;
  s.p.ltco_chr = 2;
  s.y1 = s.header + "1 0 0 0 0\n2 0 0 0 0\n3 0 0 0 0\n";
  EXPECT_EQ(s.read_all(), "incorrectly formatted file.\nfile " + s.dir +
                             "/y1.loco holds 3 chromosome lines after its header; 4 are needed.");
}

TEST(PredictionFiles, IgnorePredAndPrs) {
  BlupRun r;
  r.p.skip_blups = true;
  r.p.trait_mode = 2;
  blup_read(&r.f, &r.p, &r.pd, &r.e, &r.fl, r.sout);
  EXPECT_NE(r.log().find(" * no step 1 predictions given. Simple poisson regression will be performed"),
            std::string::npos);
  EXPECT_EQ(r.e.blups.rows(), 4);
  EXPECT_EQ(r.e.blups.cwiseAbs().sum(), 0);

  BlupRun q("blup_prs");
  q.p.use_prs = true;
  q.y1 = q.header + "0 0.5 NA 0.7 0.8\n";
  q.y2 = q.header + "0 1 2 3 4\n";
  ASSERT_EQ(q.read_all(), "");
  EXPECT_DOUBLE_EQ(q.e.blups(2, 0), 0.7);
  EXPECT_FALSE(q.pd.masks(1, 0));
  EXPECT_NE(q.log().find(" * PRS predictions : ["), std::string::npos);
  EXPECT_EQ(q.read_chr(1), "");  // the whole-genome score stays
  EXPECT_DOUBLE_EQ(q.e.blups(3, 1), 4);
}

// Binary traits: the case and control lists follow the narrowed mask.
TEST(PredictionFiles, CaseControlListsRecomputed) {
  BlupRun r;
  r.p.trait_mode = 1;
  r.pd.phenotypes_raw = Eigen::MatrixXd::Zero(4, 2);
  r.pd.phenotypes_raw.col(0) << 1, 1, 0, 0;
  r.p.pheno_counts = Eigen::MatrixXi::Constant(2, 2, 2);
  r.fl.case_control_indices.assign(2, {});
  r.y1.replace(r.y1.find("0.1"), 3, "NA");
  ASSERT_EQ(r.read_all(), "");
  EXPECT_EQ(r.fl.case_control_indices[0][0], std::vector<uint32_t>({1}));
  EXPECT_EQ(r.fl.case_control_indices[0][1], std::vector<uint32_t>({2, 3}));
  EXPECT_EQ(r.p.pheno_counts(0, 0), 1);
  EXPECT_EQ(r.p.pheno_counts(0, 1), 2);
}

// "<out>_<trait>.quorvel.ids": analysed samples in order; the last line has
// no line end while n_analyzed still matches; no file for a dropped trait.
TEST(SampleIdFiles, Layout) {
  BlupRun r;
  r.pd.masks(2, 0) = false;
  r.pd.n_analyzed(0) = 3;
  r.pd.n_analyzed(1) = 5;  // stale count: every line ends with a line end
  r.p.print_pheno_name = true;
  write_ids(&r.f, &r.p, &r.pd, r.sout);
  EXPECT_EQ(qtest::read_file(r.f.out_file + "_Y1.quorvel.ids"), "Y1\tNA\ns0\ts0\ns1\ts1\ns3\ts3");
  EXPECT_EQ(qtest::read_file(r.f.out_file + "_Y2.quorvel.ids"), "Y2\tNA\ns0\ts0\ns1\ts1\ns2\ts2\ns3\ts3\n");
  EXPECT_NE(r.log().find(" * user specified to write sample IDs for each trait\n"), std::string::npos);
  EXPECT_TRUE(r.p.sample_fid_iid.empty());  // released without --write-mask

  BlupRun q("ids_pass");
  q.p.pheno_pass(0) = false;
  q.p.write_masks = true;
  write_ids(&q.f, &q.p, &q.pd, q.sout);
  EXPECT_FALSE(std::ifstream(q.f.out_file + "_Y1.quorvel.ids").good());
  EXPECT_EQ(qtest::read_file(q.f.out_file + "_Y2.quorvel.ids"), "s0\ts0\ns1\ts1\ns2\ts2\ns3\ts3");
  EXPECT_EQ(q.p.sample_fid_iid.size(), 4u);
}

}  // namespace
