// Step-2 decoding of PLINK 1 variants (parseSNP) against plink1.9 --freq
// counts (allele counts, males counted once on chrX), plink2 --geno-counts and
// the genotype truth of --recode A / --export A.
#include <gtest/gtest.h>

#include "plink1_fixture.h"

using namespace plink1_test;

namespace {

// Decodes every variant of the run, one column each, as the step-2 loop does.
std::vector<variant_block> decode_all(Plink1Run& r) {
  const int M = static_cast<int>(r.snps.size());
  const int N = r.p.n_geno_samples;
  // The matrix has samples in rows and variants in columns. It is sized before the parallel loop
  // because the threads write into it and must not resize it.
  r.gb.genotypes.setZero(N, M);
  std::vector<variant_block> blocks(M);
  // With all masks true and all trait values zero, every sample counts for every trait, which
  // leaves only the genotypes to influence the results.
  MatrixXb masks = MatrixXb::Constant(N, r.p.n_pheno, true);
  Eigen::MatrixXd y = Eigen::MatrixXd::Zero(N, r.p.n_pheno);
  std::vector<std::vector<unsigned char>> raw(M);
  // Reading stays serial because all variants share one stream and its single file position. The
  // parallel loop that follows works from memory, and each iteration has its own raw buffer, block
  // and genotype column. The seek uses the record number in the whole file, so variants dropped by
  // a selection are skipped correctly.
  for (int i = 0; i < M; i++) {
    raw[i].resize(r.f.bed_row_bytes);
    jumpto_bed(r.snps[i].offset, r.f.bed_row_bytes, r.f.geno_ifstream);
    read_bed_record(r.f.geno_ifstream, raw[i].data(), r.f.bed_row_bytes, r.f);
  }
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < M; i++)
    parseSNP(i, r.snps[i].chrom, &raw[i], 0, 0, &r.p, &r.fl, masks, y, &r.snps[i], &r.gb, &blocks[i],
             r.sout);
  return blocks;
}

struct StatsCase {
  std::string name;
  bool ref_first;
  bool remove;
};

}  // namespace

TEST(Plink1Step2, CountsFrequenciesAndColumnsMatchPlink) {
  for (const StatsCase& c : std::vector<StatsCase>{{"default", false, false},
                                                     {"ref_first", true, false},
                                                     {"remove", false, true},
                                                     {"remove_ref_first", true, true}}) {
    SCOPED_TRACE(c.name);
    Plink1Run r;
    r.open(data_dir() + "geno", [&](Plink1Run& x) {
      // The same expectations run for both counted alleles, with and without removed samples, so a
      // mix-up between allele choice and sample selection shows in at least one case.
      x.p.ref_first = c.ref_first;
      if (c.remove) {
        x.p.rm_samples = true;
        x.f.file_sample_exclude = {data_dir() + "remove.txt"};
      }
    });
    // The settings below are changed after the preparation and before decode_all(), since parseSNP
    // receives r.p on each call.
    r.prepare_step2();
    r.p.min_mac = 0;             // keep every variant to see its statistics
    r.p.flip_to_minor = false;   // quantitative-trait run: no flip
    r.p.qlb_out = true;          // genotype-count table
    r.p.split_by_pheno = false;  // homozygote counts
    std::vector<variant_block> blocks = decode_all(r);

    // The plink tables were made separately for all samples and for the reduced set. The truth
    // file always has all samples, so the removed ones are filtered out by hand further down.
    const std::string tag = c.remove ? "stats_rm" : "stats_all";
    Table frq = read_table(data_dir() + tag + ".frq.counts");
    Table gc = read_table(data_dir() + tag + ".gcount");
    Truth truth = read_raw(data_dir() + (c.ref_first ? "truth_a2.raw" : "truth_a1.raw"));
    auto removed = read_list(data_dir() + "remove.txt");

    for (size_t i = 0; i < r.snps.size(); i++) {
      const snp& s = r.snps[i];
      const variant_block& b = blocks[i];
      SCOPED_TRACE(s.id);
      const auto& f = frq.by("SNP", s.id);
      const auto& g = gc.by("ID", s.id);
      const double C1 = frq.num(f, "C1");
    double C2 = frq.num(f, "C2");  // first / second allele
      const double counted = c.ref_first ? C2 : C1;
      const bool on_x = s.chrom == 23;
      // G0 is the number of missing genotypes, so ns is the number of samples with a call.
      EXPECT_EQ(b.ns, r.p.n_geno_samples - frq.num(f, "G0"));
      // The count is compared as it is, not folded to the rarer allele. For counts 3 and 17, one
      // of the two allele choices must report 17.
      EXPECT_DOUBLE_EQ(b.mac, counted);
      EXPECT_FALSE(b.ignored);
      // chrX is left out because plink counts a male once there, while af treats him as diploid;
      // it is checked against the truth below. The test on ns avoids 0/0 for a variant without
      // calls.
      if (b.ns > 0 && !on_x) EXPECT_NEAR(b.af, counted / (C1 + C2), 1e-12);

      // ALT of plink2 is the first .bim allele.
      int alt2 = gc.num(g, "TWO_ALT_GENO_CTS") + gc.num(g, "HAP_ALT_CTS");
      int ref2 = gc.num(g, "HOM_REF_CT") + gc.num(g, "HAP_REF_CT");
      int het = gc.num(g, "HET_REF_ALT_CTS");
      // Counting the other allele swaps the two homozygote classes and leaves the heterozygotes
      // alone. n2 is thus the number of samples with two counted alleles, whichever allele that
      // is.
      int n2 = c.ref_first ? ref2 : alt2, n0 = c.ref_first ? alt2 : ref2;
      EXPECT_EQ(b.genocounts(0, 0), n0);
      EXPECT_EQ(b.genocounts(1, 0), het);
      EXPECT_EQ(b.genocounts(2, 0), n2);
      EXPECT_EQ(b.n_hom_alt, n2);
      EXPECT_EQ(b.n_hom_ref, n0);

      // The column: truth of the kept samples, missing ones at the mean.
      int j = truth.col(s.id);
      double sum = 0;
      int n_obs = 0, k = 0;
      std::vector<double> col;
      for (size_t t = 0; t < truth.fid.size(); t++) {
        bool rm = false;
        // A sample is identified by FID and IID together, as in the removal list.
        for (auto& l : removed) rm = rm || (c.remove && l[0] == truth.fid[t] && l[1] == truth.iid[t]);
        if (rm) continue;
        col.push_back(truth.G(t, j));
        if (!std::isnan(truth.G(t, j))) {
          sum += truth.G(t, j);
          n_obs++;
        }
      }
      // The values are compared by position, so the lengths must agree before the loop below
      // indexes the genotype rows with k.
      ASSERT_EQ(col.size(), static_cast<size_t>(r.p.n_geno_samples));
      // A variant with no observed genotype has no mean to fill in, so its column is not compared.
      if (n_obs == 0) continue;
      // Without dosage compensation males keep 0/2 on chrX: af = x_sum / 2 ns.
      if (on_x) EXPECT_NEAR(b.af, sum / (2.0 * n_obs), 1e-12);
      for (double x : col) {
        // The mean comes from the kept samples only. Including the removed ones would shift each
        // imputed value.
        EXPECT_NEAR(r.gb.genotypes(k, i), std::isnan(x) ? sum / n_obs : x, 1e-12) << "sample " << k;
        k++;
      }
    }
  }
}

TEST(Plink1Step2, DosageCompensationOffMatchesPlinkHaploidFrequencies) {
  // "--skip-dosage-comp": males count one allele on chrX, as plink does.
  Plink1Run r;
  r.open(data_dir() + "geno");
  r.prepare_step2();
  r.p.min_mac = 0;
  r.p.flip_to_minor = false;
  r.p.skip_dosage_comp = true;
  std::vector<variant_block> blocks = decode_all(r);
  Table frq = read_table(data_dir() + "stats_all.frq.counts");
  Truth truth = read_raw(data_dir() + "truth_a1.raw");
  int n_x = 0;
  for (size_t i = 0; i < r.snps.size(); i++) {
    if (r.snps[i].chrom != 23) continue;
    n_x++;
    const auto& f = frq.by("SNP", r.snps[i].id);
    double C1 = frq.num(f, "C1");
    double C2 = frq.num(f, "C2");
    // The denominator is the number of alleles with males counted once. A homozygous male and a
    // heterozygous female give C1 = 2 and C2 = 1, so 2/3, where diploid counting would give 3/4.
    EXPECT_NEAR(blocks[i].af, C1 / (C1 + C2), 1e-12) << r.snps[i].id;
    EXPECT_DOUBLE_EQ(blocks[i].mac, C1);
    // A male homozygote is stored as 1.
    int j = truth.col(r.snps[i].id);
    for (int k = 0; k < static_cast<int>(r.p.n_geno_samples); k++)
      if (r.p.sex_codes[k] == 1 && truth.G(k, j) == 2) EXPECT_EQ(r.gb.genotypes(k, i), 1);
  }
  // Guards against a loop that finds no chrX variant and so checks nothing.
  EXPECT_EQ(n_x, 4);
}

TEST(Plink1Step2, MacFilterFlipAndCodings) {
  Plink1Run r;
  r.open(data_dir() + "geno");
  // With the default --minMAC 5, rs1_3 (allele counts 3 and 17) is skipped.
  r.prepare_step2();
  Table frq = read_table(data_dir() + "stats_all.frq.counts");
  {
    std::vector<variant_block> blocks = decode_all(r);
    for (size_t i = 0; i < r.snps.size(); i++) {
      const auto& f = frq.by("SNP", r.snps[i].id);
      // The filter works on the rarer allele, so the smaller of the two counts decides. A variant
      // without calls has 0 for both and is skipped too.
      double mac = std::min(frq.num(f, "C1"), frq.num(f, "C2"));
      EXPECT_EQ(blocks[i].ignored, mac < 5) << r.snps[i].id;
    }
  }
  // A MAC equal to the threshold passes; a forced threshold replaces --minMAC.
  {
    r.p.min_mac = 3;  // rs1_3: MAC 3 passes
    // The forced threshold concerns only variants with force_mac_filter set. rs2_1, with MAC 8,
    // passes the general limit of 3 but not this one of 10.
    r.p.forced_mac = 10;
    for (auto& s : r.snps) s.force_mac_filter = (s.id == "rs2_1");  // MAC 8 < 10
    std::vector<variant_block> blocks = decode_all(r);
    for (size_t i = 0; i < r.snps.size(); i++) {
      if (r.snps[i].id == "rs1_3") EXPECT_FALSE(blocks[i].ignored);
      if (r.snps[i].id == "rs2_1") EXPECT_TRUE(blocks[i].ignored);
    }
    // All blocks of this test share one run, so flags changed on the variants have to be put back
    // or they would alter the next block.
    for (auto& s : r.snps) s.force_mac_filter = false;
  }
  // apply_mac_filter off ("--extract-or" listed): never skipped for its MAC.
  {
    // At this limit rs1_3 with MAC 3 would be skipped again, so only the cleared flag can keep it.
    r.p.min_mac = 5;
    for (auto& s : r.snps) s.apply_mac_filter = (s.id != "rs1_3");
    std::vector<variant_block> blocks = decode_all(r);
    for (size_t i = 0; i < r.snps.size(); i++)
      if (r.snps[i].id == "rs1_3") EXPECT_FALSE(blocks[i].ignored);
    for (auto& s : r.snps) s.apply_mac_filter = true;
  }
  // Binary-trait flip: a variant with mean dosage above 1 is recoded 2 - x
  // (the second allele is the commoner one here, so count it).
  {
    // This value is not restored at the end of the block. The coding checks at the end of the test
    // rely on it, as their skip rule has no MAC term.
    r.p.min_mac = 0;
    r.p.trait_mode = 1;
    r.p.flip_to_minor = true;
    r.p.ref_first = true;
    Truth truth = read_raw(data_dir() + "truth_a2.raw");
    std::vector<variant_block> blocks = decode_all(r);
    int n_flipped = 0;
    for (size_t i = 0; i < r.snps.size(); i++) {
      int j = truth.col(r.snps[i].id);
      double sum = 0;
      int n = 0;
      for (int k = 0; k < truth.G.rows(); k++)
        if (!std::isnan(truth.G(k, j))) sum += truth.G(k, j), n++;
      if (n == 0) continue;
      double mu = sum / n;
      // The comparison is strict, so a mean of exactly 1 is not flipped.
      EXPECT_EQ(blocks[i].flipped, mu > 1) << r.snps[i].id;
      if (mu <= 1) continue;
      n_flipped++;
      for (int k = 0; k < truth.G.rows(); k++) {
        double x = truth.G(k, j);
        // Missing values are flipped along with the rest: with a mean of 1.7 they become 0.3,
        // while a dosage of 2 becomes 0.
        EXPECT_NEAR(r.gb.genotypes(k, i), std::isnan(x) ? 2 - mu : 2 - x, 1e-12);
      }
    }
    // Without a flipped variant the loop above would have compared no genotype at all.
    EXPECT_GT(n_flipped, 0);
    r.p.ref_first = false;
    r.p.trait_mode = 0;
    r.p.flip_to_minor = false;
  }
  // Dominant and recessive codings of the counted allele, and --minHOMs.
  {
    Truth truth = read_raw(data_dir() + "truth_a1.raw");
    for (int test_type : {1, 2}) {
      r.p.test_type = test_type;
      // The homozygote minimum is set for the recessive coding only, where the sum T counts
      // samples with two copies.
      r.p.min_hom = (test_type == 2) ? 2 : 0;
      std::vector<variant_block> blocks = decode_all(r);
      for (size_t i = 0; i < r.snps.size(); i++) {
        int j = truth.col(r.snps[i].id);
        double T = 0;
        int n = 0;
        for (int k = 0; k < truth.G.rows(); k++) {
          double x = truth.G(k, j);
          if (std::isnan(x)) continue;
          // Dominant coding maps 0, 1, 2 to 0, 1, 1 and recessive coding maps them to 0, 0, 1.
          T += test_type == 1 ? (x == 2 ? 1 : x) : (x >= 1 ? x - 1 : x);
          n++;
        }
        // The order matters: n == 0 is tested before T / n is formed. The last term drops variants
        // whose coded column is zero for every observed sample.
        bool skip = (test_type == 2 && T < 2) || n == 0 || T / n < 1e-6;
        EXPECT_EQ(blocks[i].ignored, skip) << r.snps[i].id << " test " << test_type;
        if (skip) continue;
        for (int k = 0; k < truth.G.rows(); k++) {
          double x = truth.G(k, j);
          // Missing values get the mean of the coded values, not the coded mean. Dosages 2, 1, 0
          // and one missing give T = 2 and n = 3 under dominant coding, so 2/3 is filled in,
          // although the plain mean is 1.
          double coded = std::isnan(x) ? T / n : test_type == 1 ? (x == 2 ? 1 : x) : (x >= 1 ? x - 1 : x);
          EXPECT_NEAR(r.gb.genotypes(k, i), coded, 1e-12);
        }
      }
    }
  }
}

TEST(Plink1Step2, TraitMasksCorrectPerTraitCountsAndCaseFrequencies) {
  // Two traits: trait 1 drops samples 0 and 3; trait 0 keeps everyone. Cases
  // of both traits are samples 1, 2 and 5.
  Plink1Run r;
  r.open(data_dir() + "geno");
  r.prepare_step2();
  r.p.n_pheno = 2;
  r.p.min_mac = 0;
  r.p.flip_to_minor = false;
  r.p.af_cc = true;
  const int N = r.p.n_geno_samples;
  MatrixXb masks = MatrixXb::Constant(N, 2, true);
  masks(0, 1) = masks(3, 1) = false;
  // This marks samples that are false in at least one column of masks, so it has to agree with the
  // masks set above.
  r.fl.masked_in_some_trait(0) = r.fl.masked_in_some_trait(3) = true;
  Eigen::MatrixXd y = Eigen::MatrixXd::Zero(N, 2);
  // The cases are not among the masked samples, so trait 1 loses controls only and its case counts
  // must equal those of trait 0.
  for (int k : {1, 2, 5}) y(k, 0) = y(k, 1) = 1;
  Truth truth = read_raw(data_dir() + "truth_a1.raw");

  const int i = 0;  // rs1_1, autosomal
  r.gb.genotypes.setZero(N, 1);
  std::vector<unsigned char> raw(r.f.bed_row_bytes);
  jumpto_bed(r.snps[i].offset, r.f.bed_row_bytes, r.f.geno_ifstream);
  read_bed_record(r.f.geno_ifstream, raw.data(), raw.size(), r.f);
  variant_block b;
  parseSNP(0, 1, &raw, 0, 0, &r.p, &r.fl, masks, y, &r.snps[i], &r.gb, &b, r.sout);

  for (int t = 0; t < 2; t++) {
    double sum = 0, sum_case = 0;
    int n = 0, n_case = 0;
    for (int k = 0; k < N; k++) {
      double x = truth.G(k, 0);
      if (std::isnan(x) || !masks(k, t)) continue;
      sum += x;
      n++;
      if (y(k, t) == 1) sum_case += x, n_case++;
    }
    EXPECT_EQ(b.ns_trait(t), n);
    EXPECT_NEAR(b.af_trait(t), sum / (2.0 * n), 1e-12);
    // Per trait the count is folded to the rarer allele: 9 samples with sum 12 give min(12, 6) =
    // 6.
    EXPECT_NEAR(b.mac_trait(t), std::min(sum, 2.0 * n - sum), 1e-12);
    EXPECT_EQ(b.ns_case(t), n_case);
    EXPECT_EQ(b.ns_control(t), n - n_case);
    EXPECT_NEAR(b.af_case(t), sum_case / (2.0 * n_case), 1e-12);
    // Controls are the observed, unmasked samples that are not cases, so their sum and number
    // follow by subtraction.
    EXPECT_NEAR(b.af_control(t), (sum - sum_case) / (2.0 * (n - n_case)), 1e-12);
  }
}

TEST(Plink1Step2, MaleHeterozygoteOnChrXIsWarnedAndKept) {
  // Two samples, a male and a female, both heterozygous on chrX outside the PAR.
  const std::string p = ::testing::TempDir() + "plink1_malehet";
  std::ofstream(p + ".fam") << "F1 I1 0 0 1 -9\nF2 I2 0 0 2 -9\n";
  std::ofstream(p + ".bim") << "X\tx1\t0\t3000000\tA\tG\n";
  {
    std::ofstream bed(p + ".bed", std::ios::binary);
    // A .bed byte holds four samples, lowest bits first. 0x0A is 00001010, so the first sample has
    // bits 1-0 and the second has bits 3-2, and the upper four bits are padding.
    bed << std::string("\x6c\x1b\x01", 3) << static_cast<char>(0x0A);  // codes 10, 10: both heterozygous
  }
  Plink1Run r;
  r.open(p);
  r.prepare_step2();
  // The allele count of 1.5 is below the default minimum of 5, so the variant would otherwise be
  // skipped.
  r.p.min_mac = 0;
  r.p.flip_to_minor = false;
  ::testing::internal::CaptureStderr();
  std::vector<variant_block> blocks = decode_all(r);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The whole captured text is compared, so the female heterozygote must not cause a second
  // warning.
  EXPECT_EQ(err, "WARNING: genotype is 1 for a male on chrX at x1 (males should coded as diploid).");
  EXPECT_EQ(r.gb.genotypes(0, 0), 1);
  EXPECT_DOUBLE_EQ(blocks[0].mac, 1.5);  // the male counts half an allele
  for (const char* ext : {".fam", ".bim", ".bed"}) std::remove((p + ext).c_str());
}
