// Step-1 blocks of a PLINK 1 fileset against plink1.9 --recode A (first .bim
// allele counted) and plink2 --export A (second allele, "--ref-first"), for
// every sample and variant selection.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "plink1_fixture.h"

using namespace plink1_test;

namespace {

// One selection to test: how to configure the run, which export holds the expected counts, and two
// predicates that say, apart from the code under test, which samples and variants must survive.
struct BlockCase {
  std::string name;
  // Empty in the default case. Calling an empty std::function throws, so it has to be tested
  // before it is called.
  std::function<void(Plink1Run&)> tweak;
  std::string truth_file;                       // truth_a1.raw or truth_a2.raw
  std::function<bool(const std::string&, const std::string&)> sample_kept;  // FID, IID
  std::function<bool(const std::string&)> variant_kept;                     // ID
};

std::set<std::string> ids_of(const std::string& file) {
  std::set<std::string> s;
  for (auto& l : read_list(data_dir() + file)) s.insert(l[0]);
  return s;
}
// Joins the first two fields as FID_IID. The predicates in block_cases build their lookup keys the
// same way, so both sides must change together.
std::set<std::string> keys_of(const std::string& file) {
  std::set<std::string> s;
  for (auto& l : read_list(data_dir() + file)) s.insert(l[0] + "_" + l[1]);
  return s;
}

// Each case states its selection twice, as run settings and as predicates over the export's own
// IDs. The predicates capture their sets by value because they are called after this function has
// returned.
std::vector<BlockCase> block_cases() {
  auto all_s = [](const std::string&, const std::string&) { return true; };
  auto all_v = [](const std::string&) { return true; };
  auto rm = keys_of("remove.txt");
  auto kp = keys_of("keep.txt");
  auto ex = ids_of("extract.txt");
  auto xx = ids_of("exclude.txt");
  // Sex of the samples, from the .fam.
  std::map<std::string, std::string> sex;
  // The fifth .fam field is the sex code, 2 for female. The lookup uses at(), so an exported
  // sample absent from the .fam throws instead of counting as dropped.
  for (auto& l : read_list(data_dir() + "geno.fam")) sex[l[0] + "_" + l[1]] = l[4];
  return {
      {"default", nullptr, "truth_a1.raw", all_s, all_v},
      {"ref_first", [](Plink1Run& r) { r.p.ref_first = true; }, "truth_a2.raw", all_s, all_v},
      {"remove",
       [](Plink1Run& r) {
         r.p.rm_samples = true;
         r.f.file_sample_exclude = {data_dir() + "remove.txt"};
       },
       "truth_a1.raw", [rm](const std::string& f, const std::string& i) { return !rm.count(f + "_" + i); },
       all_v},
      {"keep_ref_first",
       [](Plink1Run& r) {
         r.p.keep_samples = true;
         r.p.ref_first = true;
         r.f.file_sample_include = {data_dir() + "keep.txt"};
       },
       "truth_a2.raw", [kp](const std::string& f, const std::string& i) { return kp.count(f + "_" + i) > 0; },
       all_v},
      {"females",
       [](Plink1Run& r) { r.p.sex_specific = 2; }, "truth_a1.raw",
       [sex](const std::string& f, const std::string& i) { return sex.at(f + "_" + i) == "2"; }, all_v},
      {"extract_exclude",
       [](Plink1Run& r) {
         // A variant named in both lists must be dropped: exclusion wins over extraction in the
         // predicate below.
         r.p.keep_snps = r.p.rm_snps = r.p.snp_index_needed = true;
         r.f.file_snps_include = {data_dir() + "extract.txt"};
         r.f.file_snps_exclude = {data_dir() + "exclude.txt"};
       },
       "truth_a1.raw", all_s, [ex, xx](const std::string& id) { return ex.count(id) && !xx.count(id); }},
      {"exclude",
       [](Plink1Run& r) {
         r.p.rm_snps = r.p.snp_index_needed = true;
         r.f.file_snps_exclude = {data_dir() + "exclude.txt"};
       },
       "truth_a1.raw", all_s, [xx](const std::string& id) { return !xx.count(id); }},
      {"chr2",
       [](Plink1Run& r) {
         r.p.select_chrs = true;
         r.fl.chrKeep_test[2] = true;
       },
       "truth_a1.raw", all_s, [](const std::string& id) { return id.rfind("rs2_", 0) == 0; }},
      {"range_chr1",
       [](Plink1Run& r) {
         r.p.set_range = true;
         r.p.range_chr = 1;
         r.p.range_min = 11500;  // rs1_2 .. rs1_4, both ends inclusive
         r.p.range_max = 14500;
       },
       "truth_a1.raw", all_s,
       [](const std::string& id) { return id == "rs1_2" || id == "rs1_3" || id == "rs1_4"; }},
  };
}

}  // namespace

TEST(Plink1Blocks, GetGMatchesPlinkForEverySelection) {
  for (const BlockCase& c : block_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh run for each case, so that no setting of an earlier tweak carries over.
    Plink1Run r;
    r.open(data_dir() + "geno", c.tweak);
    Truth truth = read_raw(data_dir() + c.truth_file);

    // Kept samples in file order, as their truth rows.
    std::vector<int> rows;
    for (size_t k = 0; k < truth.fid.size(); k++)
      if (c.sample_kept(truth.fid[k], truth.iid[k])) rows.push_back(static_cast<int>(k));
    // Fatal on mismatch, because positions in rows serve as genotype columns below and a wrong
    // count would index past the end.
    ASSERT_EQ(r.p.n_geno_samples, rows.size());

    std::vector<std::string> expected_ids;
    for (auto& id : truth.id)
      if (c.variant_kept(id)) expected_ids.push_back(id);
    ASSERT_EQ(r.snps.size(), expected_ids.size());

    // One block per chromosome, as level 0 asks for them.
    uint32_t first = 0;
    // Counts only the blocks actually read; a chromosome without kept variants is skipped and uses
    // up no block number.
    int block = 0;
    for (int chrom : r.f.chr_read) {
      int bs = r.chr_map[chrom][0];
      if (bs == 0) continue;
      // Variants are rows and kept samples are columns. The row count differs between chromosomes,
      // so the matrix is resized before each read.
      r.gb.genotypes.setZero(bs, r.p.n_geno_samples);
      get_G(block++, bs, chrom, first, r.snps, &r.p, &r.f, &r.gb, &r.fl, MatrixXb(), Eigen::MatrixXd(),
            r.sout);
      for (int v = 0; v < bs; v++) {
        const snp& s = r.snps[first + v];
        EXPECT_EQ(s.id, expected_ids[first + v]);
        EXPECT_EQ(s.chrom, chrom);
        // Looked up by ID, since the export also has columns for variants that this case leaves
        // out.
        int j = truth.col(s.id);
        ASSERT_GE(j, 0);
        if (truth.allele[j] != ".") EXPECT_EQ(s.allele2, truth.allele[j]) << s.id;
        double sum = 0;
        int n_obs = 0;
        // The mean covers kept samples only. With kept counts 2, 0 and one missing, the missing
        // entry is expected to become 1, whatever the dropped samples carry.
        for (int k : rows)
          if (!std::isnan(truth.G(k, j))) {
            sum += truth.G(k, j);
            n_obs++;
          }
        for (size_t k = 0; k < rows.size(); k++) {
          double x = truth.G(rows[k], j);
          double got = r.gb.genotypes(v, k);
          if (n_obs == 0)
            EXPECT_TRUE(std::isnan(got)) << s.id;  // every sample missing: the mean is not a number
          else
            EXPECT_NEAR(got, std::isnan(x) ? sum / n_obs : x, 1e-12) << s.id << " sample " << k;
        }
      }
      first += bs;
    }
    // Together the blocks must have covered every kept variant.
    EXPECT_EQ(first, r.snps.size());
  }
}

TEST(Plink1Blocks, AnalysisMaskZeroesSamplesAndPriorAlphaGivesFrequencies) {
  Plink1Run r;
  r.open(data_dir() + "geno");
  Truth truth = read_raw(data_dir() + "truth_a1.raw");
  r.p.alpha_prior = 0.5;
  // The mask is indexed by kept sample. A masked sample keeps its column, and its genotypes are
  // expected to be 0, not the mean.
  r.fl.analysis_mask(0) = false;  // sample F1 leaves the analysis
  r.fl.analysis_mask(4) = false;
  // No selection is active, so variant v is column v of the export and sample k is its row k.
  const int bs = 6, N = r.p.n_geno_samples;
  r.gb.genotypes.setZero(bs, N);
  r.gb.allele_freqs.setZero(bs, 1);
  get_G(0, bs, 1, 0, r.snps, &r.p, &r.f, &r.gb, &r.fl, MatrixXb(), Eigen::MatrixXd(), r.sout);
  for (int v = 0; v < bs; v++) {
    double sum = 0;
    int n = 0;
    for (int k = 0; k < N; k++)
      if (r.fl.analysis_mask(k) && !std::isnan(truth.G(k, v))) {
        sum += truth.G(k, v);
        n++;
      }
    // The frequency is half the mean allele count over analysed, non-missing samples: counts 2, 1,
    // 0, 1 average 1 and give 0.5.
    EXPECT_NEAR(r.gb.allele_freqs(v), sum / n / 2, 1e-12);
    EXPECT_EQ(r.gb.genotypes(v, 0), 0);
    EXPECT_EQ(r.gb.genotypes(v, 4), 0);
  }
  // Reading the same block again gives the same matrix.
  Eigen::MatrixXd first = r.gb.genotypes;
  // Cleared so that the comparison cannot pass on values left over from the first read.
  r.gb.genotypes.setZero(bs, N);
  get_G(0, bs, 1, 0, r.snps, &r.p, &r.f, &r.gb, &r.fl, MatrixXb(), Eigen::MatrixXd(), r.sout);
  EXPECT_TRUE(first.cwiseEqual(r.gb.genotypes).all());
}

TEST(Plink1Blocks, LookupTableDecodesFourSamplesPerByte) {
  std::vector<std::array<double, 4>> table;
  buildLookupTable(table);
  ASSERT_EQ(table.size(), 256u);
  EXPECT_EQ(table[0], (std::array<double, 4>{2, 2, 2, 2}));
  EXPECT_EQ(table[255], (std::array<double, 4>{0, 0, 0, 0}));
  // 0b11100100: samples 0..3 carry codes 00, 01, 10, 11.
  EXPECT_EQ(table[0xE4], (std::array<double, 4>{2, -3, 1, 0}));
}

// The grouped decoder against the sample-by-sample rule on random records:
// block sizes on both sides of the 8-variant groups, excluded and
// non-analysed samples, missing codes, a variant with no analysed
// observation, both allele orders.
TEST(Plink1Blocks, GroupedDecodeEqualsSampleBySample) {
  std::vector<std::array<double, 4>> table;
  buildLookupTable(table);
  std::mt19937 rng(11);
  // 1203 samples need 301 bytes, which have room for 1204. The last two-bit slot belongs to no
  // sample but still gets random bits, which must not affect the result.
  const uint64_t n_file = 1203, row_bytes = (n_file + 3) / 4;
  ArrayXb excluded(n_file);
  for (uint64_t i = 0; i < n_file; i++) excluded(i) = rng() % 7 == 0;
  const Eigen::Index n_kept = (!excluded).count();
  ArrayXb mask(n_kept);
  // Indexed by kept sample, whereas excluded is indexed by position in the file.
  for (Eigen::Index i = 0; i < n_kept; i++) mask(i) = rng() % 5 != 0;

  // 13 makes one full group of 8 with 5 variants left over.
  for (int bs : {1, 8, 13}) {
    std::vector<std::vector<unsigned char>> rows(bs, std::vector<unsigned char>(row_bytes));
    for (auto& r : rows)
      for (auto& b : r) b = static_cast<unsigned char>(rng());
    // Variant 0: missing wherever it is analysed (its mean is NaN).
    for (uint64_t fs = 0, k = 0; fs < n_file; fs++) {
      if (excluded(fs)) continue;
      // k advances for every kept sample, analysed or not, to stay aligned with the mask. Samples
      // outside the analysis keep their random codes, which must not enter the mean.
      if (!mask(k++)) continue;
      const unsigned shift = 2 * (fs % 4);
      // Replaces one two-bit code with 01 (missing) and leaves its neighbours alone. File sample 5
      // sits in byte 1 at shift 2.
      rows[0][fs / 4] = static_cast<unsigned char>((rows[0][fs / 4] & ~(3u << shift)) | (1u << shift));
    }
    for (bool ref_first : {false, true}) {
      // The rule, one sample at a time.
      Eigen::MatrixXd want(bs, n_kept);
      Eigen::MatrixXd want_af(bs, 1);
      for (int v = 0; v < bs; v++) {
        double sum = 0;
        int n = 0;
        for (uint64_t fs = 0, k = 0; fs < n_file; fs++) {
          if (excluded(fs)) continue;
          double x = table[rows[v][fs / 4]][fs % 4];
          // Counts the other allele instead. The missing marker is left out, as 2 - (-3) would
          // turn it into a count of 5.
          if (ref_first && x != -3) x = 2 - x;
          want(v, k) = x;
          if (mask(k) && x != -3) sum += x, n++;
          k++;
        }
        const double mu = n > 0 ? sum / n : std::numeric_limits<double>::quiet_NaN();
        want_af(v) = mu / 2;
        // Needs a second pass, because the mean is known only after all samples have been summed.
        for (Eigen::Index k = 0; k < n_kept; k++) mean_impute_g(want(v, k), mu, mask(k));
      }
      SCOPED_TRACE("bs " + std::to_string(bs) + " ref_first " + std::to_string(ref_first));
      // Prefilled with 99, which no count or mean between 0 and 2 can equal, so an entry the
      // decoder fails to write shows up.
      Eigen::MatrixXd G = Eigen::MatrixXd::Constant(bs, n_kept, 99), af(bs, 1);
      decode_bed_rows(rows, bs, table, excluded, mask, ref_first, G, &af);
      // Bit for bit, NaN where the rule gives NaN.
      EXPECT_TRUE((G.array() == want.array() || (G.array().isNaN() && want.array().isNaN())).all());
      EXPECT_TRUE(std::isnan(af(0)));
      // Variant 0 is left out because NaN never compares equal. With a block of one variant the
      // tail is empty and the check holds trivially.
      EXPECT_TRUE((af.col(0).tail(bs - 1).array() == want_af.col(0).tail(bs - 1).array()).all());
    }
  }
}
