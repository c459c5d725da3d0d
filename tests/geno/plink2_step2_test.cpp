// Step-2 chunks of PLINK 2 filesets: the hard-call copy of the PLINK 1
// fixture gives the statistics and columns of the .bed for every setting;
// dosage statistics (frequency, INFO, MAC) match an independent numpy
// computation (info_reference.py) and plink2's MACH_R2; male heterozygotes
// on chrX give one warning per chunk for hard calls only.
#include <gtest/gtest.h>

#include "plink2_fixture.h"

using namespace plink2_test;

namespace {

// Path of a PLINK 1 fixture file. The sample lists taken from here are applied to both filesets,
// so both runs select the same people.
std::string plink1(const std::string& f) { return plink1_test::data_dir() + f; }

// One group of settings. GenoRun::open applies tweak before it reads any file, so sample filters
// set here already hold while the fileset is read.
struct Step2Case {
  std::string name;
  std::function<void(GenoRun&)> tweak;
};

// Compares b (PLINK 2) with the reference a (PLINK 1). The counts must match exactly, while mac
// and af may differ by a few units in the last place.
void expect_same_variant(const variant_block& a, const variant_block& b) {
  EXPECT_EQ(b.ignored, a.ignored);
  EXPECT_EQ(b.flipped, a.flipped);
  EXPECT_EQ(b.ns, a.ns);
  EXPECT_EQ(b.ns_male, a.ns_male);
  // A skipped variant without a single counted sample has no statistics worth comparing, so only
  // the flags and sample counts above are checked.
  if (a.ignored && a.ns == 0) return;
  EXPECT_DOUBLE_EQ(b.mac, a.mac);
  // NaN is unequal to itself, so a reference frequency that is NaN can't be compared this way and
  // is passed over.
  if (!std::isnan(a.af)) EXPECT_DOUBLE_EQ(b.af, a.af);
  EXPECT_TRUE((b.ns_trait == a.ns_trait).all());
  EXPECT_TRUE((b.genocounts.array() == a.genocounts.array()).all()) << a.genocounts << "\n" << b.genocounts;
  EXPECT_EQ(b.n_hom_ref, a.n_hom_ref);
  EXPECT_EQ(b.n_hom_alt, a.n_hom_alt);
  EXPECT_TRUE((b.ignored_trait == a.ignored_trait).all());
}

}  // namespace

TEST(Plink2Step2, PgenCopyGivesTheBedStatisticsAndColumns) {
  std::vector<Step2Case> cases = {
      {"all_qlb",
       [](GenoRun& r) {
         r.p.min_mac = 0;
         r.p.flip_to_minor = false;
         r.p.qlb_out = true;
         r.p.split_by_pheno = false;
       }},
      {"remove_qlb",
       [](GenoRun& r) {
         r.p.rm_samples = true;
         r.f.file_sample_exclude = {plink1("remove.txt")};
         r.p.min_mac = 0;
         r.p.flip_to_minor = false;
         r.p.qlb_out = true;
         r.p.split_by_pheno = false;
       }},
      {"keep_default_mac_flip_binary",
       [](GenoRun& r) {
         // min_mac is left at its default in this case alone, so the minor allele count filter
         // must drop the same variants in both formats.
         r.p.keep_samples = true;
         r.f.file_sample_include = {plink1("keep.txt")};
         r.p.trait_mode = 1;
         r.p.flip_to_minor = true;
       }},
      {"skip_dosage_comp", [](GenoRun& r) {
         r.p.min_mac = 0;
         r.p.flip_to_minor = false;
         r.p.skip_dosage_comp = true;
       }},
      {"dominant", [](GenoRun& r) {
         r.p.min_mac = 0;
         r.p.flip_to_minor = false;
         r.p.test_type = 1;
       }},
      {"recessive_min_homs", [](GenoRun& r) {
         r.p.min_mac = 0;
         r.p.flip_to_minor = false;
         r.p.test_type = 2;
         r.p.min_hom = 2;
       }},
      {"masks_built", [](GenoRun& r) {
         r.p.min_mac = 0;
         r.p.flip_to_minor = false;
         r.p.build_masks = true;
       }},
  };
  for (const Step2Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenoRun bed, pgen;
    bed.open("bed", plink1("geno"), c.tweak);
    pgen.open("pgen", data_dir() + "geno", c.tweak);
    // Has to come after open: it sizes the sample mask and the index list from p.n_geno_samples,
    // which is known only once the files are read.
    bed.prepare_step2();
    pgen.prepare_step2();
    std::vector<variant_block> a = bed.step2_all();
    std::vector<variant_block> b = pgen.step2_all();
    ASSERT_EQ(a.size(), b.size());
    // Counts the variants that were really analysed. Without the check after the loop, a setting
    // that skips everything in both formats would pass with almost nothing compared.
    int n_used = 0;
    for (size_t i = 0; i < a.size(); i++) {
      SCOPED_TRACE(bed.snps[i].id);
      expect_same_variant(a[i], b[i]);
      if (!a[i].ignored) n_used++;
      // Columns: equal wherever the PLINK 1 decoder wrote a final value (a
      // skipped variant keeps its decoded values in both).
      Eigen::MatrixXd ca = bed.gb.genotypes.col(i), cb = pgen.gb.genotypes.col(i);
      EXPECT_TRUE(same_values(ca, cb)) << ca.transpose() << "\n" << cb.transpose();
    }
    EXPECT_GT(n_used, 0);
  }
}

// The expected count comes from the exported genotypes. No sample is removed, so every row of the
// export counts.
TEST(Plink2Step2, ZeroCountOfTheSparsityCheck) {
  GenoRun r;
  r.open("pgen", data_dir() + "geno", [](GenoRun& x) {
    x.p.min_mac = 0;
    x.p.flip_to_minor = false;
  });
  r.prepare_step2();
  plink1_test::Truth truth = plink1_test::read_raw(plink1("truth_a1.raw"));
  std::vector<variant_block> b = r.step2_all();
  for (size_t i = 0; i < b.size(); i++) {
    const int j = truth.col(r.snps[i].id);
    int zeros = 0;
    // A missing genotype is NaN here and NaN == 0 is false, so missing entries don't count as
    // zeros.
    for (int k = 0; k < truth.G.rows(); k++) zeros += truth.G(k, j) == 0;
    EXPECT_EQ(b[i].n_zero, zeros) << r.snps[i].id;
  }
  // Not counted while masks are built.
  r.p.build_masks = true;
  // The same open run can be read again because step2_all builds new blocks and clears the
  // genotype matrix first. The value -1 stands for "not counted", the same value that makes
  // check_sparse_G count for itself.
  b = r.step2_all();
  for (const variant_block& v : b) EXPECT_EQ(v.n_zero, -1);
}

TEST(Plink2Step2, DosageStatisticsMatchNumpyAndPlink) {
  plink1_test::Table ref = plink1_test::read_table(data_dir() + "dosage_info.txt");
  plink1_test::Table afreq = plink1_test::read_table(data_dir() + "dosage.afreq");
  // The second pass removes samples and compares with the "_SUB" columns of the reference table,
  // which shows that the statistics use only the samples kept.
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "remove" : "all");
    GenoRun r;
    r.open("pgen", data_dir() + "dosage", [&](GenoRun& x) {
      x.p.min_mac = 0;
      x.p.flip_to_minor = false;
      if (!remove) return;
      x.p.rm_samples = true;
      x.f.file_sample_exclude = {data_dir() + "remove.txt"};
    });
    // Checked first, because without dosage mode the numbers below would come from hard calls.
    ASSERT_TRUE(r.p.dosage_mode);
    r.prepare_step2();
    std::vector<variant_block> b = r.step2_all();
    ASSERT_EQ(b.size(), 14u);
    const std::string sfx = remove ? "_SUB" : "";
    for (size_t i = 0; i < b.size(); i++) {
      const snp& s = r.snps[i];
      SCOPED_TRACE(s.id);
      const auto& row = ref.by("ID", s.id);
      // Stored dosages are multiples of 1/16384 (exact for all but d2_4,
      // whose 4-decimal values the reference reads back from --export A).
      const double tol = s.id == "d2_4" ? 1e-4 : 1e-12;
      EXPECT_EQ(b[i].ns, ref.num(row, "NS" + sfx));
      EXPECT_NEAR(b[i].af, ref.num(row, "AF" + sfx), tol);
      // The tolerance widens with each derived value: for d2_4 it is 1e-4 on the frequency, 1e-3
      // on INFO and 1e-2 on the allele count.
      EXPECT_NEAR(b[i].info, ref.num(row, "INFO" + sfx), 10 * tol);
      EXPECT_NEAR(b[i].info_trait(0), b[i].info, 1e-9);  // one trait holding every sample
      // The expected count is not folded to the minor allele: a frequency of 1 gives 2 * NS.
      // Chromosome 23 is left out because males carry one X, so twice NS is not their number of
      // alleles.
      if (s.chrom != 23) EXPECT_NEAR(b[i].mac, ref.num(row, "AF" + sfx) * 2 * b[i].ns, 100 * tol);
      EXPECT_FALSE(b[i].ignored);
      // The PLINK table is compared in the full pass only, as its values cover all samples.
      if (!remove && s.chrom != 23) {
        const auto& fr = afreq.by("ID", s.id);
        // MACH_R2 divides by a variance that is zero at frequency 0 or 1, hence "nan". INFO is 1
        // for such variants, as checked after the loop.
        const std::string m = fr[afreq.col("MACH_R2")];
        if (m != "nan") EXPECT_NEAR(b[i].info, std::stod(m), 1e-5);  // printed to 6 digits
        EXPECT_NEAR(b[i].af, afreq.num(fr, "ALT_FREQS"), 1e-6);
      }
    }
    // Frequency 0 and 1: INFO 1.
    EXPECT_EQ(b[2].info, 1);   // d1_3
    EXPECT_EQ(b[7].info, 1);   // d2_2
  }
}

// Checks the genotype columns themselves, and that a variant under the INFO limit is skipped
// before its missing values are filled in.
TEST(Plink2Step2, DosageColumnsAndInfoFilter) {
  GenoRun r;
  r.open("pgen", data_dir() + "dosage", [](GenoRun& x) {
    x.p.min_mac = 0;
    x.p.flip_to_minor = false;
    x.p.set_min_info = true;
    x.p.min_info = 0.6;
  });
  r.prepare_step2();
  std::vector<variant_block> b = r.step2_all();
  plink1_test::Truth truth = plink1_test::read_raw(data_dir() + "dosage.raw");
  plink1_test::Table ref = plink1_test::read_table(data_dir() + "dosage_info.txt");
  for (size_t i = 0; i < b.size(); i++) {
    const snp& s = r.snps[i];
    SCOPED_TRACE(s.id);
    const bool low = ref.num(ref.by("ID", s.id), "INFO") < 0.6;
    EXPECT_EQ(b[i].ignored, low);
    const int j = truth.col(s.id);
    // The export counts the other allele, so each value is turned into 2 - t. Raw values 0, NaN
    // and 1 become 2, missing and 1, and the missing one is expected as the mean 1.5, or as the
    // code -3 if the variant is skipped.
    double sum = 0;
    int n = 0;
    for (int k = 0; k < truth.G.rows(); k++)
      if (!std::isnan(truth.G(k, j))) sum += 2 - truth.G(k, j), n++;
    for (int k = 0; k < truth.G.rows(); k++) {
      const double t = truth.G(k, j);
      // A skipped variant keeps its missing values unimputed.
      const double want = std::isnan(t) ? (low ? -3 : sum / n) : 2 - t;
      EXPECT_NEAR(r.gb.genotypes(k, i), want, 1e-4) << "sample " << k;
    }
  }
  // Pins the number of skipped variants, so the -3 branch is known to have been used.
  int n_low = 0;
  for (const variant_block& v : b) n_low += v.ignored;
  EXPECT_EQ(n_low, 1);  // d2_3 (INFO 0.56); dX_1 is 0.606
}

// Both filesets are held against the same list, built from the hard-call export. The dosage run
// therefore stays silent although such heterozygotes exist.
TEST(Plink2Step2, MaleHeterozygoteWarningForHardCallsOnly) {
  for (const std::string fileset : {"dosage_hc", "dosage"}) {
    SCOPED_TRACE(fileset);
    GenoRun r;
    r.open("pgen", data_dir() + fileset, [](GenoRun& x) {
      x.p.min_mac = 0;
      x.p.flip_to_minor = false;
    });
    r.prepare_step2();
    // Variants with a heterozygous hard call in an analysed male, from the export.
    plink1_test::Truth truth = plink1_test::read_raw(data_dir() + "dosage_hc.raw");
    std::string expected;
    for (const snp& s : r.snps) {
      if (s.chrom != 23) continue;
      const int j = truth.col(s.id);
      bool het = false;
      // Row k of the export and entry k of sex_codes are the same sample only because no sample is
      // filtered out here. Code 1 is male.
      for (int k = 0; k < truth.G.rows(); k++) het = het || (r.p.sex_codes[k] == 1 && truth.G(k, j) == 1);
      if (het) expected += (expected.empty() ? "" : ";") + s.id;
    }
    // An empty list would make the hard-call comparison meaningless, so the fixture must hold at
    // least one such variant.
    ASSERT_FALSE(expected.empty());
    // Only step2_all is captured, so messages from opening the files don't count. It reads
    // chromosome 23 as one chunk, which is why a single warning with all ids joined by ";" is
    // expected.
    testing::internal::CaptureStderr();
    r.step2_all();
    const std::string err = testing::internal::GetCapturedStderr();
    if (fileset == "dosage")
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err, "WARNING: genotype is 1 for a male on chrX (males should coded as diploid) at variants [" +
                         expected + "].");
  }
}
