// Step-1 blocks (get_G) of BGEN input: the PLINK 1 fixture exported by plink2
// as BGEN 1.1, 1.2 (8 and 16 bits) and 1.3 (zstd, 8 and 16 bits) gives the
// blocks of the .bed for every selection, on the fast path and through
// BgenParser, from a scan and from the index; the dosage fixture's blocks match
// plink2's --export A within the quantisation of each layout, and the fast path
// equals the parser path bit for bit on 8-bit data.
#include <gtest/gtest.h>

#include <set>

#include "bgen_int_fixture.h"
#include "bgen_test_util.h"

using namespace bgen_int;

namespace {

struct selection_case {
  std::string name;
  settings tweak;
};

std::vector<selection_case> selection_cases() {
  const std::string d = plink1_test::data_dir();
  return {
      {"all", nullptr},
      {"remove",
       [d](param& p, in_files& f, filter&) {
         p.rm_samples = true;
         f.file_sample_exclude = {d + "remove.txt"};
       }},
      {"keep",
       [d](param& p, in_files& f, filter&) {
         p.keep_samples = true;
         f.file_sample_include = {d + "keep.txt"};
       }},
      {"extract_exclude",
       [d](param& p, in_files& f, filter&) {
         p.keep_snps = p.rm_snps = p.snp_index_needed = true;
         f.file_snps_include = {d + "extract.txt"};
         f.file_snps_exclude = {d + "exclude.txt"};
       }},
      {"chr2",
       [](param& p, in_files&, filter& fl) {
         p.select_chrs = true;
         fl.chrKeep_test[2] = true;
       }},
      {"chr1_chrX",
       [](param& p, in_files&, filter& fl) {
         p.select_chrs = true;
         fl.chrKeep_test[1] = true;
         fl.chrKeep_test[23] = true;
       }},
      {"range_chr1",
       [](param& p, in_files&, filter&) {
         p.set_range = true;
         p.range_chr = 1;
         p.range_min = 11500;  // rs1_2 .. rs1_4, both ends inclusive
         p.range_max = 14500;
       }},
      {"range_chrX",
       [](param& p, in_files&, filter&) {
         p.set_range = true;
         p.range_chr = 23;
         p.range_min = 3100000;
         p.range_max = 3250000;
       }},
  };
}

const std::vector<std::string> kFlavours = {"g11.bgen", "g12_8.bgen", "g12_16.bgen", "g13_8.bgen",
                                            "g13_16.bgen"};

// Equal entries, NaN where the other has NaN (a variant missing in every sample).
void expect_same_matrix(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, double tol,
                        const std::vector<snp>& snps) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (Eigen::Index v = 0; v < a.rows(); v++)
    for (Eigen::Index k = 0; k < a.cols(); k++) {
      if (std::isnan(b(v, k))) {
        EXPECT_TRUE(std::isnan(a(v, k))) << snps[v].id << " sample " << k;
      } else {
        EXPECT_NEAR(a(v, k), b(v, k), tol) << snps[v].id << " sample " << k;
      }
    }
}

// Identical entries (NaN matching NaN).
bool same_values(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  return (a.array() == b.array() || (a.array().isNaN() && b.array().isNaN())).all();
}

// What the .bim calls "0" (no second allele), plink2 writes as ".".
std::string allele_text(const std::string& a) { return a == "0" ? "." : a; }

}  // namespace

TEST(BgenIntBlocks, EveryFlavourGivesTheBedBlocksForEverySelection) {
  for (const selection_case& c : selection_cases()) {
    for (bool bed_ref_first : {false, true}) {
      plink1_test::Plink1Run bed;
      open_bed(bed, [&](param& p, in_files& f, filter& fl) {
        if (c.tweak) c.tweak(p, f, fl);
        p.ref_first = bed_ref_first;
      });
      const blocks_read want = read_blocks(bed);
      for (const std::string& flavour : kFlavours) {
        // The index matters for the variant selections, the fast path for 8-bit files.
        const bool index_matters = c.name != "remove" && c.name != "keep";
        const bool eight_bit = flavour.find("_8") != std::string::npos;
        for (bool with_bgi : {false, true}) {
          if (with_bgi && !index_matters) continue;
          for (bool allow_fast : {true, false}) {
            if (!allow_fast && !eight_bit) continue;
            SCOPED_TRACE(c.name + " bed_ref_first=" + std::to_string(bed_ref_first) + " " + flavour +
                         " bgi=" + std::to_string(with_bgi) + " fast=" + std::to_string(allow_fast));
            BgenRun r;
            // The exports list REF first: BGEN's default counted allele is the
            // one the .bed counts with "--ref-first".
            r.open(int_data(flavour), int_data("g.sample"), with_bgi, allow_fast,
                   [&](param& p, in_files& f, filter& fl) {
                     if (c.tweak) c.tweak(p, f, fl);
                     p.ref_first = !bed_ref_first;
                   });
            EXPECT_EQ(r.p.bgen_fast_path, allow_fast && eight_bit);
            ASSERT_EQ(r.snps.size(), bed.snps.size());
            for (size_t v = 0; v < r.snps.size(); v++) {
              EXPECT_EQ(r.snps[v].id, bed.snps[v].id);
              EXPECT_EQ(r.snps[v].chrom, bed.snps[v].chrom);
              EXPECT_EQ(r.snps[v].physpos, bed.snps[v].physpos);
              EXPECT_EQ(r.snps[v].allele1, allele_text(bed.snps[v].allele1));
              EXPECT_EQ(r.snps[v].allele2, allele_text(bed.snps[v].allele2));
            }
            ASSERT_EQ(r.p.n_geno_samples, bed.p.n_geno_samples);
            EXPECT_EQ(r.gb.n_file_samples, 11u);
            EXPECT_EQ(r.gb.n_file_variants, 15u);
            // Hard calls are exact in every layout.
            expect_same_matrix(read_blocks(r).G, want.G, 1e-12, r.snps);
          }
        }
      }
    }
  }
}

TEST(BgenIntBlocks, AnalysisMaskAndPriorAlphaAsForBed) {
  auto tweak = [](param& p, in_files&, filter&) { p.alpha_prior = 0.5; };
  plink1_test::Plink1Run bed;
  open_bed(bed, [&](param& p, in_files& f, filter& fl) {
    tweak(p, f, fl);
    p.ref_first = true;
  });
  bed.fl.analysis_mask(0) = false;
  bed.fl.analysis_mask(4) = false;
  const blocks_read want = read_blocks(bed, 5);
  for (const std::string& flavour : {std::string("g12_8.bgen"), std::string("g13_16.bgen")}) {
    for (bool allow_fast : {true, false}) {
      SCOPED_TRACE(flavour + " fast=" + std::to_string(allow_fast));
      BgenRun r;
      r.open(int_data(flavour), int_data("g.sample"), false, allow_fast, tweak);
      r.fl.analysis_mask(0) = false;
      r.fl.analysis_mask(4) = false;
      const blocks_read got = read_blocks(r, 5);
      expect_same_matrix(got.G, want.G, 1e-12, r.snps);
      for (Eigen::Index v = 0; v < got.af.size(); v++) {
        if (std::isnan(want.af(v))) EXPECT_TRUE(std::isnan(got.af(v)));
        else EXPECT_NEAR(got.af(v), want.af(v), 1e-12) << r.snps[v].id;
      }
      EXPECT_TRUE((got.G.col(0).array() == 0).all() && (got.G.col(4).array() == 0).all());
      // Reading the same blocks again gives the same matrix.
      const blocks_read again = read_blocks(r, 5);
      expect_same_matrix(again.G, got.G, 0, r.snps);
    }
  }
}

TEST(BgenIntBlocks, DosagesMatchPlinkExportWithinQuantisation) {
  const bgen_test::truth_table truth = bgen_test::read_truth();
  struct dosage_case {
    std::string file;
    double tol;  // quantisation of the layout, plus the 4 decimals of the truth
  };
  // 8 bits: each of the two stored probabilities is within 1/2 of 1/255, so
  // x = 2 p0 + p1 within 3/2 of 1/255. 16 bits: plink2 keeps dosages in units
  // of 1/16384, finer than its printed truth.
  for (const dosage_case& c : std::vector<dosage_case>{{"d12_8.bgen", 1.5 / 255 + 5e-5},
                                                       {"d13_8.bgen", 1.5 / 255 + 5e-5},
                                                       {"d12_16.bgen", 1.0 / 16384 + 5e-5},
                                                       {"d13_16.bgen", 1.0 / 16384 + 5e-5},
                                                       {"d11.bgen", 1.0 / 16384 + 5e-5}}) {
    for (bool allow_fast : {true, false}) {
      SCOPED_TRACE(c.file + " fast=" + std::to_string(allow_fast));
      BgenRun r;
      r.open(dosage_data(c.file), dosage_data("d.sample"), false, allow_fast,
             [](param& p, in_files& f, filter&) {
               p.rm_samples = true;
               f.file_sample_exclude = {int_data("remove.txt")};
             });
      ASSERT_EQ(r.p.n_geno_samples, 19u);
      const blocks_read got = read_blocks(r, 7);
      ASSERT_EQ(got.G.rows(), static_cast<Eigen::Index>(truth.ids.size()));
      std::set<std::string> removed;
      for (const auto& l : plink1_test::read_list(int_data("remove.txt"))) removed.insert(l[0] + "_" + l[1]);
      std::vector<int> kept;  // truth rows of the kept samples
      for (size_t s = 0; s < truth.keys.size(); s++)
        if (!removed.count(truth.keys[s])) kept.push_back(static_cast<int>(s));
      ASSERT_EQ(kept.size(), 19u);
      double worst = 0;
      for (size_t v = 0; v < truth.ids.size(); v++) {
        ASSERT_EQ(r.snps[v].id, truth.ids[v]);
        double sum = 0;
        int n = 0;
        for (int s : kept)
          if (truth.values[v][s] != -3) {
            sum += truth.values[v][s];
            n++;
          }
        for (size_t k = 0; k < kept.size(); k++) {
          const double t = truth.values[v][kept[k]];
          const double want = t == -3 ? sum / n : t;  // missing: the mean of the others
          EXPECT_NEAR(got.G(v, k), want, t == -3 ? c.tol * 2 : c.tol) << truth.ids[v] << " sample " << k;
          if (t != -3) worst = std::max(worst, std::abs(got.G(v, k) - t));
        }
      }
      EXPECT_GT(worst, 0);  // the data are dosages, not hard calls
    }
  }
}

TEST(BgenIntBlocks, FastPathEqualsParserPathBitForBitOn8BitDosages) {
  for (const std::string file : {"d12_8.bgen", "d13_8.bgen"}) {
    for (bool ref_first : {false, true}) {
      SCOPED_TRACE(file + " ref_first=" + std::to_string(ref_first));
      auto tweak = [&](param& p, in_files& f, filter&) {
        p.ref_first = ref_first;
        p.alpha_prior = 1;
        p.keep_samples = true;
        f.file_sample_include = {int_data("remove.txt")};  // a few samples only
      };
      BgenRun fast, parser;
      fast.open(dosage_data(file), dosage_data("d.sample"), true, true, tweak);
      parser.open(dosage_data(file), dosage_data("d.sample"), true, false, tweak);
      ASSERT_TRUE(fast.p.bgen_fast_path);
      ASSERT_FALSE(parser.p.bgen_fast_path);
      const blocks_read a = read_blocks(fast, 6), b = read_blocks(parser, 6);
      ASSERT_EQ(a.G.rows(), 30);
      ASSERT_EQ(a.G.cols(), 5);
      EXPECT_TRUE(same_values(a.G, b.G));
      EXPECT_TRUE(same_values(a.af, b.af));
    }
  }
}
