// Step-2 PLINK 1 decoding: the byte-wise path (counts by table, one write of
// the finished column) must give bit for bit what the sample-by-sample path
// gives. The genotype-count table ("--qlb") is only made on the sample path,
// so turning it on must change nothing else. Random records of many shapes
// (rare, common, monomorphic, all missing) under every setting that changes
// the values: allele order, removed samples, non-analysed samples, trait
// masks, flip, codings, burden masks, the MAC filter.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "geno/geno.h"

namespace {

struct PathCase {
  std::string name;
  bool ref_first = false;
  bool remove = false;        // every 7th file sample removed
  bool non_analysed = false;  // every 5th kept sample not analysed
  bool trait_masks = false;   // trait 1 leaves out every 3rd kept sample
  bool flip = false;          // binary trait with the flip
  int test_type = 0;
  double min_hom = 0;
  bool build_masks = false;
  double min_mac = 0;
  bool all_traits_file = false;  // homozygote counts ("--no-split")
};

struct DecodeSetup {
  param p;
  filter fl;
  MatrixXb masks;
  Eigen::MatrixXd y;
  uint32_t n_file = 0;
};

DecodeSetup make_setup(const PathCase& c, uint32_t n_file) {
  DecodeSetup s;
  s.n_file = n_file;
  param& p = s.p;
  p.file_type = "bed";
  buildLookupTable(p.bed_lookup_table);
  p.test_mode = true;
  p.n_pheno = 2;
  p.ref_first = c.ref_first;
  p.trait_mode = c.flip ? 1 : 0;
  p.flip_to_minor = c.flip;
  p.test_type = c.test_type;
  p.min_hom = c.min_hom;
  p.build_masks = c.build_masks;
  p.min_mac = c.min_mac;
  p.split_by_pheno = !c.all_traits_file;
  s.fl.sample_excluded = ArrayXb::Constant(n_file, false);
  if (c.remove)
    for (uint32_t f = 3; f < n_file; f += 7) s.fl.sample_excluded(f) = true;
  const uint32_t N = n_file - static_cast<uint32_t>(s.fl.sample_excluded.count());
  p.n_geno_samples = N;
  p.sex_codes.assign(N, 2);
  s.fl.analysis_mask = ArrayXb::Constant(N, true);
  if (c.non_analysed)
    for (uint32_t k = 1; k < N; k += 5) s.fl.analysis_mask(k) = false;
  s.masks = MatrixXb::Constant(N, 2, true);
  s.fl.masked_in_some_trait = ArrayXb::Constant(N, false);
  if (c.trait_masks)
    for (uint32_t k = 0; k < N; k += 3) s.masks(k, 1) = false, s.fl.masked_in_some_trait(k) = true;
  for (uint32_t k = 0; k < N; k++)
    if (!s.fl.analysis_mask(k)) s.masks.row(k).setConstant(false);
  s.y = Eigen::MatrixXd::Zero(N, 2);
  s.fl.case_control_indices.assign(2, {});
  for (int t = 0; t < 2; t++)
    for (uint32_t k = 0; k < N; k++) s.fl.case_control_indices[t][0].push_back(k);
  return s;
}

// Random records: frequency of the first allele and missing rate per variant.
std::vector<std::vector<unsigned char>> make_records(uint32_t n_file, int M, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<unsigned char>> raw(M, std::vector<unsigned char>((n_file + 3) / 4, 0));
  for (int i = 0; i < M; i++) {
    double p = u(rng), miss = u(rng) < 0.5 ? 0 : 0.2 * u(rng);
    if (i % 10 == 1) p = 0.995;  // rare second allele
    if (i % 10 == 2) p = 0.005;  // rare first allele
    if (i % 10 == 3) p = 1;      // monomorphic
    if (i % 10 == 4) miss = 1;   // nothing observed
    for (uint32_t f = 0; f < n_file; f++) {
      unsigned code;
      if (u(rng) < miss) {
        code = 1;
      } else {
        int copies = (u(rng) < p) + (u(rng) < p);  // of the first allele
        code = copies == 2 ? 0 : copies == 1 ? 2 : 3;
      }
      raw[i][f / 4] |= static_cast<unsigned char>(code << (2 * (f % 4)));
    }
  }
  return raw;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

void expect_same_block(const variant_block& a, const variant_block& b) {
  EXPECT_EQ(a.ignored, b.ignored);
  EXPECT_EQ(a.flipped, b.flipped);
  EXPECT_EQ(a.n_hom_ref, b.n_hom_ref);
  EXPECT_EQ(a.n_hom_alt, b.n_hom_alt);
  EXPECT_EQ(a.singleton, b.singleton);
  EXPECT_TRUE(same_bits(a.ns, b.ns));
  EXPECT_TRUE(same_bits(a.mac, b.mac));
  if (!a.ignored) EXPECT_TRUE(same_bits(a.af, b.af));
  EXPECT_TRUE((a.ns_trait == b.ns_trait).all());
  EXPECT_TRUE((a.ns_male_trait == b.ns_male_trait).all());
  EXPECT_TRUE((a.ignored_trait == b.ignored_trait).all());
  for (int t = 0; t < a.mac_trait.size(); t++) {
    EXPECT_TRUE(same_bits(a.mac_trait(t), b.mac_trait(t)));
    EXPECT_TRUE(same_bits(a.af_trait(t), b.af_trait(t)));
  }
}

// A block of M columns of 7s (a value no decoder writes) with one thread's scratch.
void prepare_block(geno_block& g, uint32_t N, int M) {
  g.genotypes.setConstant(N, M, 7);
  g.thread_scratch.resize(1);
}

// The variant every record is decoded as (chromosome 1, outside chrX).
snp autosomal_variant() {
  snp info;
  info.chrom = 1;
  info.physpos = 100;
  return info;
}

}  // namespace

const std::vector<PathCase>& path_cases() {
  static const std::vector<PathCase> cases = {
      {"plain"},
      {"ref_first", true},
      {"removed", false, true},
      {"non_analysed", false, false, true},
      {"trait_masks", false, false, false, true},
      {"all_masks_removed_ref_first", true, true, true, true},
      {"flip", false, false, false, false, true},
      {"flip_ref_first_masks", true, true, true, true, true},
      {"dominant", false, false, true, false, false, 1},
      {"recessive_minhoms", false, true, false, false, false, 2, 20},
      {"build_masks", false, false, true, false, false, 0, 0, true},
      {"mac_filter_all_traits_file", false, false, true, true, false, 0, 0, false, 15, true},
  };
  return cases;
}

TEST(Plink1DecodePaths, ByteWiseEqualsSampleBySample) {
  const std::vector<PathCase>& cases = path_cases();
  std::mt19937 rng(11);
  for (uint32_t n_file : {1u, 38u, 1003u}) {
    for (const PathCase& c : cases) {
      SCOPED_TRACE(c.name + " n_file=" + std::to_string(n_file));
      DecodeSetup s = make_setup(c, n_file);
      const uint32_t N = s.p.n_geno_samples;
      const int M = 40;
      auto raw = make_records(n_file, M, rng);
      const snp info = autosomal_variant();
      geno_block fast, slow;
      prepare_block(fast, N, M);
      prepare_block(slow, N, M);
      mstream sout;
      for (int i = 0; i < M; i++) {
        SCOPED_TRACE("variant " + std::to_string(i));
        variant_block bf, bs;
        s.p.qlb_out = false;
        parseSNP(i, 1, &raw[i], 0, 0, &s.p, &s.fl, s.masks, s.y, &info, &fast, &bf, sout);
        s.p.qlb_out = true;
        parseSNP(i, 1, &raw[i], 0, 0, &s.p, &s.fl, s.masks, s.y, &info, &slow, &bs, sout);
        expect_same_block(bf, bs);
        for (uint32_t k = 0; k < N; k++)
          ASSERT_TRUE(same_bits(fast.genotypes(k, i), slow.genotypes(k, i)))
              << "sample " << k << ": " << fast.genotypes(k, i) << " vs " << slow.genotypes(k, i);
        if (bf.ignored || c.build_masks) continue;

        // The sparsity check with the decoder's count and with its own count.
        for (double thr : {0.5, 0.9}) {
          if (thr != 0.5) {  // a second check has no count from the decoder
            s.p.qlb_out = false;
            parseSNP(i, 1, &raw[i], 0, 0, &s.p, &s.fl, s.masks, s.y, &info, &fast, &bf, sout);
          }
          check_sparse_G(i, 0, &fast, N, s.fl.analysis_mask, -1, thr);
          check_sparse_G(i, 0, &slow, N, s.fl.analysis_mask, -1, thr);
          const data_thread& df = fast.thread_scratch[0];
          const data_thread& ds = slow.thread_scratch[0];
          ASSERT_EQ(df.is_sparse, ds.is_sparse);
          if (!df.is_sparse) continue;
          ASSERT_EQ(df.sparse_genotypes.nonZeros(), ds.sparse_genotypes.nonZeros());
          for (Eigen::Index j = 0; j < df.sparse_genotypes.nonZeros(); j++) {
            EXPECT_EQ(df.sparse_genotypes.innerIndexPtr()[j], ds.sparse_genotypes.innerIndexPtr()[j]);
            EXPECT_TRUE(same_bits(df.sparse_genotypes.valuePtr()[j], ds.sparse_genotypes.valuePtr()[j]));
          }
        }
      }
    }
  }
}

TEST(Plink1DecodePaths, DirectSparseFormEqualsThatOfTheColumn) {
  // With the direct threshold set, a column the sparsity rule calls sparse
  // gets its sparse form from the codes and is not written; the form must be
  // the one check_sparse_G takes from the written column, entry for entry.
  std::mt19937 rng(12);
  for (uint32_t n_file : {1u, 38u, 1003u}) {
    for (const PathCase& c : path_cases()) {
      if (c.build_masks) continue;
      SCOPED_TRACE(c.name + " n_file=" + std::to_string(n_file));
      DecodeSetup s = make_setup(c, n_file);
      const uint32_t N = s.p.n_geno_samples;
      s.p.n_analyzed = N;  // the direct form is only built when every kept sample counts
      const int M = 40;
      auto raw = make_records(n_file, M, rng);
      const snp info = autosomal_variant();
      geno_block direct, written;
      prepare_block(direct, N, M);
      prepare_block(written, N, M);
      mstream sout;
      int n_direct = 0;
      for (double thr : {0.5, 0.9}) {
        direct.sparse_direct_threshold = thr;
        for (int i = 0; i < M; i++) {
          SCOPED_TRACE("variant " + std::to_string(i) + " threshold " + std::to_string(thr));
          direct.genotypes.col(i).setConstant(7);
          variant_block bd, bw;
          parseSNP(i, 1, &raw[i], 0, 0, &s.p, &s.fl, s.masks, s.y, &info, &direct, &bd, sout);
          parseSNP(i, 1, &raw[i], 0, 0, &s.p, &s.fl, s.masks, s.y, &info, &written, &bw, sout);
          expect_same_block(bd, bw);
          if (bw.ignored) continue;
          check_sparse_G(i, 0, &direct, N, s.fl.analysis_mask, -1, thr);
          check_sparse_G(i, 0, &written, N, s.fl.analysis_mask, -1, thr);
          const data_thread& dd = direct.thread_scratch[0];
          const data_thread& dw = written.thread_scratch[0];
          ASSERT_EQ(dd.is_sparse, dw.is_sparse);
          if (!dw.is_sparse) {
            for (uint32_t k = 0; k < N; k++)
              ASSERT_TRUE(same_bits(direct.genotypes(k, i), written.genotypes(k, i))) << "sample " << k;
            continue;
          }
          n_direct += (direct.genotypes.col(i).array() == 7).all() ? 1 : 0;
          ASSERT_EQ(dd.sparse_genotypes.size(), dw.sparse_genotypes.size());
          ASSERT_EQ(dd.sparse_genotypes.nonZeros(), dw.sparse_genotypes.nonZeros());
          for (Eigen::Index j = 0; j < dw.sparse_genotypes.nonZeros(); j++) {
            EXPECT_EQ(dd.sparse_genotypes.innerIndexPtr()[j], dw.sparse_genotypes.innerIndexPtr()[j]);
            EXPECT_TRUE(same_bits(dd.sparse_genotypes.valuePtr()[j], dw.sparse_genotypes.valuePtr()[j]));
          }
        }
      }
      // Removed samples make records that take the sample-by-sample path.
      if (!c.remove && n_file > 1) EXPECT_GT(n_direct, 0);
    }
  }
}

TEST(Plink1DecodePaths, DecoderCountOnlyServesItsOwnColumn) {
  // A count left by the decoder is used once, for the column it describes;
  // a hand-written column in its place is counted afresh.
  PathCase c;
  DecodeSetup s = make_setup(c, 8);
  std::vector<unsigned char> raw = {0xFF, 0xFF};  // 8 samples with no copy of the first allele
  snp info;
  geno_block gb;
  gb.genotypes.setZero(8, 1);
  gb.thread_scratch.resize(1);
  variant_block b;
  mstream sout;
  s.p.min_mac = 0;
  parseSNP(0, 1, &raw, 0, 0, &s.p, &s.fl, s.masks, s.y, &info, &gb, &b, sout);
  check_sparse_G(0, 0, &gb, 8, s.fl.analysis_mask, -1, 0.5);
  EXPECT_TRUE(gb.thread_scratch[0].is_sparse);
  EXPECT_EQ(gb.thread_scratch[0].sparse_genotypes.nonZeros(), 0);
  gb.genotypes.setConstant(1);
  check_sparse_G(0, 0, &gb, 8, s.fl.analysis_mask, -1, 0.5);
  EXPECT_FALSE(gb.thread_scratch[0].is_sparse);
}

TEST(Plink1DecodePaths, MaskEntriesEqualThoseOfTheColumn) {
  // In mask mode the decoder can hand a variant to the mask builder as its
  // samples above 0 (with values) and its missing samples instead of a
  // column; these must be the column's, sample for sample and bit for bit,
  // under every setting (the column is then left unwritten). A variant that
  // takes the sample path stays in its column. Variants no mask can take
  // (ignored ones; with an AAF limit, those not singletons above it) are
  // marked left out, without entries.
  std::mt19937 rng(13);
  int n_left_out_by_aaf = 0, n_kept_under_limit = 0;
  for (uint32_t n_file : {1u, 38u, 64u, 1003u}) {
    for (PathCase c : path_cases()) {
      c.build_masks = true;
      SCOPED_TRACE(c.name + " n_file=" + std::to_string(n_file));
      DecodeSetup s = make_setup(c, n_file);
      const uint32_t N = s.p.n_geno_samples;
      const int M = 40;
      auto raw = make_records(n_file, M, rng);
      const snp info = autosomal_variant();
      geno_block as_entries, written;
      prepare_block(as_entries, N, M);
      prepare_block(written, N, M);
      as_entries.mask_entries.resize(M);
      written.mask_entries.resize(M);
      as_entries.decode_to_mask_entries = true;
      mstream sout;
      for (int pass = 0; pass < 3; pass++) {
        const bool sample_path = pass == 1;
        s.p.qlb_out = sample_path;
        const double limit = pass == 2 ? 0.2 : -1;
        as_entries.mask_entries_aaf_limit = limit;
        for (int i = 0; i < M; i++) {
          SCOPED_TRACE("variant " + std::to_string(i) + (sample_path ? " sample path" : "") +
                       (limit >= 0 ? " AAF limit" : ""));
          as_entries.genotypes.col(i).setConstant(7);
          variant_block be, bw;
          parseSNP(i, 1, &raw[i], 0, 0, &s.p, &s.fl, s.masks, s.y, &info, &as_entries, &be, sout);
          parseSNP(i, 1, &raw[i], 0, 0, &s.p, &s.fl, s.masks, s.y, &info, &written, &bw, sout);
          expect_same_block(be, bw);
          ASSERT_FALSE(written.mask_entries[i].filled);
          const mask_variant_entries& e = as_entries.mask_entries[i];
          ASSERT_EQ(e.filled, !sample_path);
          const bool above = limit >= 0 && !bw.singleton && bw.af > limit;
          ASSERT_EQ(e.left_out, e.filled && (bw.ignored || above));
          if (e.left_out) {
            EXPECT_TRUE(e.index.empty() && e.value.empty() && e.missing.empty());
            n_left_out_by_aaf += above && !bw.ignored;
            continue;
          }
          n_kept_under_limit += limit >= 0 && !bw.ignored;
          if (!e.filled) {
            for (uint32_t k = 0; k < N; k++) ASSERT_TRUE(same_bits(as_entries.genotypes(k, i), written.genotypes(k, i)));
            continue;
          }
          EXPECT_TRUE((as_entries.genotypes.col(i).array() == 7).all());
          std::vector<int> index, missing;
          std::vector<double> value;
          for (uint32_t k = 0; k < N; k++) {
            const double x = written.genotypes(k, i);
            if (x == 0) continue;
            if (x < 0) {
              missing.push_back(static_cast<int>(k));
            } else {
              index.push_back(static_cast<int>(k));
              value.push_back(x);
            }
          }
          ASSERT_EQ(e.index, index);
          ASSERT_EQ(e.missing, missing);
          ASSERT_EQ(e.value.size(), value.size());
          for (size_t j = 0; j < value.size(); j++) EXPECT_TRUE(same_bits(e.value[j], value[j]));
        }
      }
    }
  }
  EXPECT_GT(n_left_out_by_aaf, 0);
  EXPECT_GT(n_kept_under_limit, 0);
}
