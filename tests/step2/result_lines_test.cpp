// Result lines, headers and the run summary: the layouts and their NA rules.
#include <gtest/gtest.h>

#include <memory>

#include "step2/step2.h"

namespace {

// Renders Step-2 output for one made-up variant held in memory and compares the text, mostly byte
// for byte. The struct owns all the state the line writer reads, so a test fills one trait through
// set(), adjusts flags or counts, then calls line() to get that trait's text. Flags stay set
// between calls on the same object, so tests build a fresh one where earlier settings must not
// leak. Other tests call the field, header and summary printers directly with a bare param.
struct Lines {
  param p;
  variant_block vb;
  data_thread dt;
  std::vector<snp> snps;
  in_files files;

  explicit Lines(int P = 2) {
    p.n_pheno = P;
    p.pheno_pass = ArrayXb::Constant(P, true);
    p.pheno_counts = Eigen::MatrixXi::Constant(P, 2, 0);
    p.pheno_counts(0, 0) = 400;
    prep_snp_stats(&vb, &p);
    reset_stats(&vb, p);
    vb.af = 0.25;
    vb.info = 1;
    vb.ns = 400;
    vb.n_hom_ref = 220;
    vb.n_hom_alt = 20;
    vb.af_trait.setConstant(0.25);
    vb.info_trait.setConstant(1);
    vb.ns_trait.setConstant(390);
    vb.mac_trait.setConstant(200);
    // These arrays must have one element per trait before set() indexes them.
    for (auto* a : {&dt.beta, &dt.beta_se, &dt.chisq, &dt.log10p, &dt.score, &dt.correction_factor,
                    &dt.score_variance_out})
      a->setZero(P);
    reset_thread(&dt, p);
    snp s;
    s.chrom = 2;
    s.physpos = 1234;
    s.id = "rs1";
    s.allele1 = "A";
    s.allele2 = "G";
    snps.push_back(s);
    // Three names cover the largest fixture used here, Lines(3).
    files.pheno_names = {"y1", "y2", "y3"};
  }
  void set(int j, double beta, double se, double chisq, double logp) {
    dt.beta(j) = beta;
    dt.beta_se(j) = se;
    dt.chisq(j) = chisq;
    dt.log10p(j) = logp;
  }
  std::string line(int j) {
    return print_sum_stats_line(0, j, print_sum_stats_head(0, snps), "ADD", "ADD-WGR-LR", &vb, &dt, snps,
                                files, p);
  }
};

}  // namespace

TEST(ResultLines, SeparateFileLines) {
  struct Case {
    const char* name;
    double beta, se, chisq, logp;
    bool fail;
    const char* want;
  };
  // Numbers carry six significant digits, so 0.123456789 prints as 0.123457. A negative or
  // infinite log10p turns both CHISQ and LOG10P into NA, even with a finite chi-square of 1e300.
  const Case cases[] = {
      {"regular", 0.123456789, 0.05, 6.09, 1.87, false, "2 1234 rs1 A G 0.25 390 ADD 0.123457 0.05 6.09 1.87 NA\n"},
      {"chisq zero", 0, 0.05, 0, 0, false, "2 1234 rs1 A G 0.25 390 ADD 0 0.05 0 0 NA\n"},
      {"failed test keeps effect", 0.2, 0.1, 4, 1.3, true, "2 1234 rs1 A G 0.25 390 ADD 0.2 0.1 NA NA TEST_FAIL\n"},
      {"undefined values", NAN, NAN, NAN, -1, false, "2 1234 rs1 A G 0.25 390 ADD NA NA NA NA NA\n"},
      {"infinite log10p", 1, 0.1, 1e300, INFINITY, false, "2 1234 rs1 A G 0.25 390 ADD 1 0.1 NA NA NA\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines L;
    L.set(0, c.beta, c.se, c.chisq, c.logp);
    L.vb.test_fail(0) = c.fail;
    EXPECT_EQ(L.line(0), c.want);
  }
  // INFO with dosages; "DF=" with --joint.
  Lines L;
  L.p.dosage_mode = true;
  L.p.joint_test = true;
  L.set(0, 1, 0.5, 4, 1.3);
  EXPECT_EQ(L.line(0), "2 1234 rs1 A G 0.25 1 390 ADD 1 0.5 4 1.3 DF=1\n");
  L.vb.test_fail(0) = true;
  EXPECT_EQ(L.line(0), "2 1234 rs1 A G 0.25 1 390 ADD 1 0.5 NA NA TEST_FAIL;DF=1\n");
}

TEST(ResultLines, CaseControlFrequencyFields) {
  // "--af-cc": case and control frequencies after A1FREQ and their counts
  // after N; the all-traits line has no per-trait counts ("NA NA").
  param p;
  p.n_pheno = 1;
  p.af_cc = true;
  EXPECT_EQ(print_sum_stats_single(0.25, 0.3, 0.2, -1, 390, 200, 190, "ADD", 1, 0.5, 4, 1.3, true, 1, &p),
            "0.25 0.3 0.2 390 200 190 ADD 1 0.5 4 1.3 NA\n");
  // A1FREQ of -1 marks it missing and blanks the case and control frequencies too, although 0.3
  // and 0.2 are passed.
  EXPECT_EQ(print_sum_stats_single(-1, 0.3, 0.2, -1, 390, 200, 190, "ADD", 1, 0.5, 4, 1.3, true, 1, &p),
            "NA NA NA 390 200 190 ADD 1 0.5 4 1.3 NA\n");
  p.split_by_pheno = false;
  // The heterozygote count is derived: 390 - 220 - 20 = 150.
  EXPECT_EQ(print_sum_stats_all(0.25, 0.3, 0.2, 220, 20, -1, 390, 200, 190, "ADD", 1, 0.5, 4, 1.3, true, 1, &p, 1),
            "0.25 0.3 0.2 390 NA NA 220 150 20 ADD 1 0.5 4 1.3 NA\n");
  p.dosage_mode = true;
  // A homozygous-reference count of -1 blanks all three genotype counts.
  EXPECT_EQ(print_sum_stats_all(0.25, 0.3, 0.2, -1, 0, 0.98, 390, 0, 0, "ADD", 1, -1, 4, 1.3, false, 1, &p, 1),
            "0.25 0.3 0.2 0.98 390 NA NA NA NA NA ADD NA NA NA NA NA\n");
}

TEST(ResultLines, AllTraitsLineWithUntestedTrait) {
  Lines L(3);
  L.p.split_by_pheno = false;
  L.set(0, 0.5, 0.1, 25, 6.2);
  L.set(2, -0.25, 0.2, 1.5625, 0.67);
  const std::string prefix = print_sum_stats_head(0, L.snps);
  // The line is built from pieces in trait order: the first trait brings the variant prefix, the
  // untested one adds four NA fields, and the last adds EXTRA and the newline.
  std::string s = L.line(0);
  s += print_na_sumstats(1, 1, prefix, "ADD", &L.vb, L.p);
  s += L.line(2);
  EXPECT_EQ(s, "2 1234 rs1 A G 0.25 400 220 160 20 ADD 0.5 0.1 25 6.2 NA NA NA NA -0.25 0.2 1.5625 0.67 NA\n");
  // The header is given only the param, so traits appear by number (Y1 to Y3) rather than by name.
  EXPECT_EQ(print_header_output(&L.p),
            "CHROM GENPOS ID ALLELE0 ALLELE1 A1FREQ N N_RR N_RA N_AA TEST BETA.Y1 SE.Y1 CHISQ.Y1 LOG10P.Y1 "
            "BETA.Y2 SE.Y2 CHISQ.Y2 LOG10P.Y2 BETA.Y3 SE.Y3 CHISQ.Y3 LOG10P.Y3 EXTRA\n");
}

TEST(ResultLines, Headers) {
  param p;
  p.n_pheno = 2;
  EXPECT_EQ(print_header_output(&p), "CHROM GENPOS ID ALLELE0 ALLELE1 A1FREQ N TEST BETA SE CHISQ LOG10P EXTRA\n");
  p.dosage_mode = true;
  p.af_cc = true;
  EXPECT_EQ(print_header_output(&p),
            "CHROM GENPOS ID ALLELE0 ALLELE1 A1FREQ A1FREQ_CASES A1FREQ_CONTROLS INFO N N_CASES N_CONTROLS "
            "TEST BETA SE CHISQ LOG10P EXTRA\n");
  EXPECT_EQ(print_header_output_qlb(),
            "Name\tChr\tPos\tRef\tAlt\tTrait\tCohort\tModel\tEffect\tLCI_Effect\tUCI_Effect\tPval\tAAF\t"
            "Num_Cases\tCases_Ref\tCases_Het\tCases_Alt\tNum_Controls\tControls_Ref\tControls_Het\t"
            "Controls_Alt\tInfo\n");
}

TEST(ResultLines, QlbLines) {
  Lines L;
  L.p.qlb_out = true;
  L.p.cohort_name = "C1";
  // Rows 0-2 hold reference, heterozygous and alternate counts of cases, or of all samples for a
  // quantitative trait; rows 3-5 hold those of controls.
  L.vb.genocounts.col(0) << 220, 160, 20, 0, 0, 0;
  L.set(0, 0.5, 0.1, 25, 6.2);
  L.dt.score(0) = 12.5;
  L.dt.score_variance_out(0) = 25;
  // The interval is 0.5 ± 1.96 × 0.1, and the p-value is 10^-6.2 = 6.30957e-07.
  EXPECT_EQ(L.line(0),
            "rs1\t2\t1234\tA\tG\ty1\tC1\tADD-WGR-LR\t0.5\t0.304004\t0.695996\t6.30957e-07\t0.25\t400\t220\t160\t20\t"
            "NA\tNA\tNA\tNA\tQUORVEL_SE=0.100000;MAC=200.000000;SCORE=12.500000;SKATV=25.000000;"
            "LOG10P=6.200000\n");
  // Capped and exact p-values past the smallest double.
  L.set(0, 0.5, 0.01, 1900, 400);
  std::string s = L.line(0);
  EXPECT_NE(s.find("\t2.22507e-307\t"), std::string::npos) << s;
  EXPECT_NE(s.find("LOG10P=400.000000"), std::string::npos) << s;
  L.p.uncapped_pvals = true;
  s = L.line(0);
  EXPECT_NE(s.find("\t1.0e-400\t"), std::string::npos) << s;
  // Failed test: NA effect fields, no QUORVEL_SE, LOG10P=NA.
  L.vb.test_fail(0) = true;
  s = L.line(0);
  EXPECT_NE(s.find("ADD-WGR-LR\tNA\tNA\tNA\tNA\t0.25\t"), std::string::npos) << s;
  EXPECT_EQ(s.find("QUORVEL_SE"), std::string::npos) << s;
  EXPECT_NE(s.find("LOG10P=NA"), std::string::npos) << s;
  // Minor allele count 0: analysed samples, then seven NA fields.
  Lines M;
  M.p.qlb_out = true;
  M.vb.mac_trait(0) = 0;
  M.set(0, 0.1, 0.1, 1, 0.5);
  s = M.line(0);
  // The seven are three case genotype counts and four control fields.
  EXPECT_NE(s.find("\t400\tNA\tNA\tNA\tNA\tNA\tNA\tNA\t"), std::string::npos) << s;
  // Binary trait without Firth: allelic odds ratio from the genotype counts.
  Lines B;
  B.p.qlb_out = true;
  B.p.trait_mode = 1;
  B.vb.genocounts.col(0) << 10, 5, 1, 100, 20, 2;
  B.set(0, 0.3, 0.1, 9, 2.57);
  s = B.line(0);
  // Each allele count gets 0.5 added: case alternate 5 + 2×1 = 7, control reference 2×100 + 20 =
  // 220, control alternate 20 + 2×2 = 24, case reference 2×10 + 5 = 25.
  const double OR = (7.5 * 220.5) / (24.5 * 25.5);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "\t%g\t", OR);
  EXPECT_NE(s.find(buf), std::string::npos) << s;
  // SE is |log OR| / sqrt(CHISQ), here sqrt(9) = 3, so it agrees with the test's chi-square.
  std::snprintf(buf, sizeof(buf), "SE=%.6f", std::fabs(std::log(OR)) / 3);
  EXPECT_NE(s.find(buf), std::string::npos) << s;
}

TEST(ResultLines, SummaryCountsAndFileList) {
  param p;
  p.n_pheno = 2;
  p.pheno_pass = ArrayXb::Constant(2, true);
  p.pheno_pass(1) = false;
  in_files f;
  f.out_file = "out";
  tally t;
  // An ignored variant counts once per trait, including the trait that did not pass: 3 × 2 + 4 =
  // 10.
  t.n_ignored_snps = 3;
  t.n_ignored_tests = 4;
  std::vector<std::shared_ptr<Files>> files(2);
  // The empty name belongs to the trait that did not pass and must not be listed.
  std::vector<std::string> names = {"out_y1.quorvel", ""};
  Files single;
  const std::string s = print_summary(&single, "", files, names, 0, &t, &f, &p);
  EXPECT_EQ(s,
            "\nAssociation results stored separately for each trait in files : \n* [out_y1.quorvel]\n\n"
            "Number of ignored tests due to low MAC : 10\n");
}
