// Step-2 decoding of BGEN input (fast path: raw chunk + parseSNP; parser path:
// decoded while read): the PLINK 1 fixture's BGEN exports give the statistics
// and columns of the .bed (AF, MAC, sample and genotype counts, codings, the
// chrX rules); on the dosage fixture the fast path equals the parser path bit
// for bit on 8-bit data, and INFO, AF and MAC match a numpy computation
// (tests/data/bgen_int/info_reference.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bgen_int_fixture.h"

using namespace bgen_int;

namespace {

// Exports of the PLINK 1 fixture, opened through int_data. The first test runs each name through 8
// settings cases, 2 allele orders and 2 decoding paths, so one more name here adds 32 BGEN runs.
const std::vector<std::string> kFlavours = {"g11.bgen", "g12_8.bgen", "g12_16.bgen", "g13_8.bgen",
                                            "g13_16.bgen"};

// A case has two hooks because the settings act at different times: which samples are removed must
// be known while the files are opened, whereas the step-2 settings are changed only after
// prepare_step2 has run.
struct stats_case {
  std::string name;
  settings tweak;  // applied to both runs before opening
  settings after;  // applied to both runs after opening (step-2 settings)
};

std::vector<stats_case> stats_cases() {
  // The "remove" case captures this path by value. The lambdas live on in the returned vector and
  // run after this function has returned, so a captured reference would dangle.
  const std::string d = plink1_test::data_dir();
  auto none = [](param&, in_files&, filter&) {};
  return {
      {"additive", none, none},
      {"remove",
       [d](param& p, in_files& f, filter&) {
         p.rm_samples = true;
         f.file_sample_exclude = {d + "remove.txt"};
       },
       none},
      {"flip_binary", none, [](param& p, in_files&, filter&) {
         p.flip_to_minor = true;
         p.trait_mode = 1;
       }},
      {"dominant", none, [](param& p, in_files&, filter&) { p.test_type = 1; }},
      {"recessive", none, [](param& p, in_files&, filter&) { p.test_type = 2; }},
      {"recessive_minhoms", none, [](param& p, in_files&, filter&) {
         // Same coding as the case before, with only the homozygote minimum added, so a failure
         // here but not there points to how min_hom is applied.
         p.test_type = 2;
         p.min_hom = 2;
       }},
      {"skip_dosage_comp", none, [](param& p, in_files&, filter&) { p.skip_dosage_comp = true; }},
      {"min_mac", none, [](param& p, in_files&, filter&) { p.min_mac = 5; }},
  };
}

// |a - b| <= tol, or both not a number (a variant missing in every sample).
::testing::AssertionResult near_or_nan(double a, double b, double tol) {
  // The test for two NaNs is needed because NaN - NaN is NaN and compares false with any
  // tolerance. For the same reason a NaN on one side only fails. With tol 0 the finite values must
  // be equal.
  if ((std::isnan(a) && std::isnan(b)) || std::abs(a - b) <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b << " (tol " << tol << ")";
}

// Column j, blocks[j] and snps[j] must describe the same variant, and both vectors need at least
// as many entries as the matrices have columns, since they are indexed without a check.
void expect_same_columns(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, double tol,
                         const std::vector<variant_block>& blocks, const std::vector<snp>& snps) {
  // A failed ASSERT leaves only this helper, not the calling test. It protects the element loops
  // below from reading outside the smaller matrix.
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (Eigen::Index j = 0; j < a.cols(); j++) {
    if (blocks[j].ignored) continue;  // left as decoded (not imputed) when skipped
    for (Eigen::Index k = 0; k < a.rows(); k++)
      EXPECT_TRUE(near_or_nan(a(k, j), b(k, j), tol)) << snps[j].id << " sample " << k;
  }
}

// Fields of two variant blocks that must agree (near for the doubles).
void expect_same_stats(const variant_block& a, const variant_block& b, double tol, const std::string& id) {
  SCOPED_TRACE(id);
  EXPECT_EQ(a.ignored, b.ignored);
  EXPECT_EQ(a.ns, b.ns);
  // When both runs skip the variant, only the skip flag and ns have to agree. If just one of them
  // skips it, the mismatch is already recorded above and the other fields are still compared to
  // show more of the difference.
  if (a.ignored && b.ignored) return;
  EXPECT_TRUE(near_or_nan(a.mac, b.mac, tol));
  EXPECT_TRUE(near_or_nan(a.af, b.af, tol));
  EXPECT_EQ(a.flipped, b.flipped);
  EXPECT_EQ(a.n_hom_ref, b.n_hom_ref);
  EXPECT_EQ(a.n_hom_alt, b.n_hom_alt);
  EXPECT_TRUE((a.genocounts.array() == b.genocounts.array()).all()) << a.genocounts << "\n" << b.genocounts;
  EXPECT_TRUE((a.ns_trait == b.ns_trait).all());
  // The per-trait MAC and AF are compared for the first trait alone, while ns_trait above is
  // compared for all traits.
  EXPECT_TRUE(near_or_nan(a.mac_trait(0), b.mac_trait(0), tol));
  EXPECT_TRUE(near_or_nan(a.af_trait(0), b.af_trait(0), tol));
}

// Exact comparison without tolerance, where a NaN matches only a NaN at the same place. The
// dimensions are checked first because Eigen's coefficient-wise == needs matrices of equal shape.
bool same_values(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  return (a.array() == b.array() || (a.array().isNaN() && b.array().isNaN())).all();
}

}  // namespace

// The .bed result is computed once for each settings case and allele order, then serves as
// reference for ten BGEN runs: five flavours, each on the fast path where allowed and on the
// parser path.
TEST(BgenIntStep2, EveryFlavourGivesTheBedStatisticsAndColumns) {
  for (const stats_case& c : stats_cases()) {
    for (bool bed_ref_first : {false, true}) {
      plink1_test::Plink1Run bed;
      open_bed(bed, [&](param& p, in_files& f, filter& fl) {
        c.tweak(p, f, fl);
        p.ref_first = bed_ref_first;
      });
      prepare_step2(bed.p, bed.fl);
      c.after(bed.p, bed.f, bed.fl);
      Eigen::MatrixXd Gbed;
      const std::vector<variant_block> want = bed_all_step2(bed, &Gbed);
      for (const std::string& flavour : kFlavours) {
        for (bool allow_fast : {true, false}) {
          SCOPED_TRACE(c.name + " bed_ref_first=" + std::to_string(bed_ref_first) + " " + flavour +
                       " fast=" + std::to_string(allow_fast));
          BgenRun r;
          r.open(int_data(flavour), int_data("g.sample"), false, allow_fast,
                 [&](param& p, in_files& f, filter& fl) {
                   c.tweak(p, f, fl);
                   // The flag is the opposite of the .bed run's so that both runs count the same
                   // allele. With equal flags they would count opposite alleles, and an AF of 0.2
                   // on one side would meet 0.8 on the other.
                   p.ref_first = !bed_ref_first;
                 });
          // Checked before decoding, since the chrX rules depend on sex: a difference here would
          // otherwise show up later as puzzling counts on that chromosome only.
          ASSERT_EQ(r.p.sex_codes, bed.p.sex_codes);
          prepare_step2(r.p, r.fl);
          c.after(r.p, r.f, r.fl);
          Eigen::MatrixXd G;
          const std::vector<variant_block> got = read_all_step2(r, &G);
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); i++) {
            expect_same_stats(got[i], want[i], 1e-12, r.snps[i].id);
            if (!got[i].ignored) EXPECT_EQ(got[i].info, 1.0) << r.snps[i].id;  // hard calls
          }
          // The skip flags of the .bed run decide which columns are left out. That is enough for
          // both sides, because expect_same_stats has already required the flags to agree.
          expect_same_columns(G, Gbed, 1e-12, want, r.snps);
        }
      }
    }
  }
}

TEST(BgenIntStep2, FastPathEqualsParserPathBitForBitOn8BitDosages) {
  // The sample loop four samples at a time (where the processor has AVX2) and
  // two at a time; the default is restored however the test ends.
  struct restore_avx2 {
    ~restore_avx2() { bgen_allow_avx2(true); }
  } restore;
  for (bool avx2 : {true, false})
  for (const std::string file : {"d12_8.bgen", "d13_8.bgen"}) {
    // The switch takes no run as argument, so it has to be set before the two runs of this round
    // decode anything, and it stays in force until the next call.
    bgen_allow_avx2(avx2);
    for (int test_type : {0, 1, 2}) {
      // With every sample kept and analysed the fast path takes its
      // vectorised sample loop; with samples removed, the kept-list loop.
      for (bool remove : {true, false})
      for (bool ref_first : {false, true}) {
        SCOPED_TRACE(file + " test_type=" + std::to_string(test_type) + " ref_first=" +
                     std::to_string(ref_first) + " remove=" + std::to_string(remove) +
                     " avx2=" + std::to_string(avx2));
        auto tweak = [&](param& p, in_files& f, filter&) {
          p.ref_first = ref_first;
          if (!remove) return;
          p.rm_samples = true;
          f.file_sample_exclude = {int_data("remove.txt")};
        };
        BgenRun fast, parser;
        fast.open(dosage_data(file), dosage_data("d.sample"), false, true, tweak);
        parser.open(dosage_data(file), dosage_data("d.sample"), false, false, tweak);
        // Without this check a silent fall-back to the parser would make the test compare the
        // parser path with itself and pass.
        ASSERT_TRUE(fast.p.bgen_fast_path);
        for (BgenRun* r : {&fast, &parser}) {
          prepare_step2(r->p, r->fl);
          r->p.test_type = test_type;
          // Flipping is on for test_type 0 only; the dominant and recessive rounds run with it
          // off. Both runs get the same values, so any difference comes from the decoding path.
          r->p.flip_to_minor = test_type == 0;
          r->p.trait_mode = 1;
        }
        Eigen::MatrixXd Ga, Gb;
        const std::vector<variant_block> a = read_all_step2(fast, &Ga), b = read_all_step2(parser, &Gb);
        ASSERT_EQ(a.size(), 30u);
        for (size_t i = 0; i < a.size(); i++) {
          expect_same_stats(a[i], b[i], 0, fast.snps[i].id);
          // INFO is compared for skipped variants too, which expect_same_stats leaves early.
          // EXPECT_EQ also means that a NaN would fail here even if both paths gave it.
          EXPECT_EQ(a[i].info, b[i].info);
        }
        // Covers the whole matrix, including columns of skipped variants that expect_same_columns
        // would pass over, so both paths must also leave those columns in the same state.
        EXPECT_TRUE(same_values(Ga, Gb));
      }
    }
  }
}

namespace {

struct info_ref {
  double ns, af, mac, info;
};

// info_reference.tsv: (file, case, ref_first, id) -> values.
std::map<std::string, info_ref> read_info_reference() {
  // A file that cannot be opened gives an empty map rather than an error; the caller's check on
  // the number of entries catches that.
  std::map<std::string, info_ref> out;
  std::ifstream in(int_data("info_reference.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string file, cs, rf, id;
    info_ref r;
    ls >> file >> cs >> rf >> id >> r.ns >> r.af >> r.mac >> r.info;
    // The key must be built exactly as in the test below, with single spaces and ref_first as 0 or
    // 1, for example "d12_8.bgen remove 1 " followed by the variant ID. A repeated key would
    // overwrite its predecessor and lower the entry count.
    out[file + " " + cs + " " + rf + " " + id] = r;
  }
  return out;
}

}  // namespace

TEST(BgenIntStep2, InfoFrequencyAndMacMatchNumpyOnDosages) {
  const std::map<std::string, info_ref> ref = read_info_reference();
  // 3 distinct reference files x 2 sample cases x 2 allele orders x 30 variants = 360.
  ASSERT_EQ(ref.size(), 360u);
  // The zstd files hold the probabilities of their zlib twins.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"d11.bgen", "d11.bgen"},     {"d12_8.bgen", "d12_8.bgen"}, {"d12_16.bgen", "d12_16.bgen"},
      {"d13_8.bgen", "d12_8.bgen"}, {"d13_16.bgen", "d12_16.bgen"}};
  int n_below = 0;
  for (const auto& fr : files) {
    for (const std::string cs : {"all", "remove"}) {
      for (bool ref_first : {false, true}) {
        for (bool allow_fast : {true, false}) {
          SCOPED_TRACE(fr.first + " " + cs + " ref_first=" + std::to_string(ref_first) + " fast=" +
                       std::to_string(allow_fast));
          BgenRun r;
          r.open(dosage_data(fr.first), dosage_data("d.sample"), true, allow_fast,
                 [&](param& p, in_files& f, filter&) {
                   p.ref_first = ref_first;
                   if (cs == "remove") {
                     p.rm_samples = true;
                     f.file_sample_exclude = {int_data("remove.txt")};
                   }
                 });
          prepare_step2(r.p, r.fl);
          // "--minINFO" 0.9 skips exactly the variants whose reference INFO is below it.
          r.p.set_min_info = true;
          r.p.min_info = 0.9;
          Eigen::MatrixXd G;
          const std::vector<variant_block> got = read_all_step2(r, &G);
          ASSERT_EQ(got.size(), 30u);
          for (size_t i = 0; i < got.size(); i++) {
            const std::string key = fr.second + " " + cs + " " + std::to_string(ref_first) + " " + r.snps[i].id;
            // Stops with the key in the message; ref.at below would throw for a key that is not
            // there.
            ASSERT_TRUE(ref.count(key)) << key;
            const info_ref& w = ref.at(key);
            const variant_block& b = got[i];
            EXPECT_EQ(b.ns, w.ns) << key;
            EXPECT_NEAR(b.af, w.af, 1e-13) << key;
            // b.mac may count the more common allele, so it is folded to the smaller of the two
            // counts before comparing. With ns = 20 there are 40 alleles, and a count of 30
            // becomes min(30, 10) = 10.
            EXPECT_NEAR(std::min(b.mac, 2 * b.ns - b.mac), w.mac, 1e-11) << key;
            EXPECT_NEAR(b.info, w.info, 1e-12) << key;
            // The expected skip comes from the reference INFO, not from the decoded one, and the
            // comparison is strict: a variant at exactly 0.9 is kept.
            EXPECT_EQ(b.ignored, w.info < 0.9) << key;
            n_below += w.info < 0.9;
            // Imputed with the mean dosage unless skipped.
            if (!b.ignored) EXPECT_FALSE((G.col(i).array() == -3).any()) << key;
          }
        }
      }
    }
  }
  // If no reference INFO fell below 0.9, the skip check above would hold without a single variant
  // being skipped.
  EXPECT_GT(n_below, 0);
}

TEST(BgenIntStep2, ChunkOutOfFileOrderReadsEachVariantAtItsOffset) {
  for (bool allow_fast : {true, false}) {
    SCOPED_TRACE("fast=" + std::to_string(allow_fast));
    BgenRun r;
    r.open(dosage_data("d13_8.bgen"), dosage_data("d.sample"), false, allow_fast);
    prepare_step2(r.p, r.fl);
    std::vector<uint64_t> in_order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Goes backwards, leaves variants out and asks for 4 twice in a row, so a reader that simply
    // carried on from its last file position would return the wrong variant.
    std::vector<uint64_t> shuffled = {7, 2, 9, 0, 4, 4, 1};
    const std::vector<variant_block> a = read_chunk(r, in_order, 1);
    // This has to be a copy, because the second read_chunk call refills r.gb.genotypes.
    const Eigen::MatrixXd Ga = r.gb.genotypes;
    const std::vector<variant_block> b = read_chunk(r, shuffled, 1);
    for (size_t i = 0; i < shuffled.size(); i++) {
      // The first chunk was read in file order, so a[k] is variant k. Position i of the second
      // chunk holds variant shuffled[i]: b[0] is compared with a[7].
      expect_same_stats(b[i], a[shuffled[i]], 0, r.snps[shuffled[i]].id);
      EXPECT_TRUE(same_values(r.gb.genotypes.col(i), Ga.col(shuffled[i])));
    }
  }
}

TEST(BgenIntStep2, FastPathHandsTheSparsityCheckTheNonZeroCountOfItsColumn) {
  // The count the decoder leaves for check_sparse_G must be that of the
  // column as it finally stands: flipped to the other allele or not, with
  // missing genotypes imputed, every sample analysed.
  for (const std::string file : {"d12_8.bgen", "d13_8.bgen"}) {
    for (bool flip : {false, true}) {
      for (bool ref_first : {false, true}) {
        SCOPED_TRACE(file + " flip=" + std::to_string(flip) + " ref_first=" + std::to_string(ref_first));
        BgenRun r;
        r.open(dosage_data(file), dosage_data("d.sample"), false, true,
               [&](param& p, in_files&, filter&) { p.ref_first = ref_first; });
        ASSERT_TRUE(r.p.bgen_fast_path);
        prepare_step2(r.p, r.fl);
        r.p.flip_to_minor = flip;
        r.p.trait_mode = 0;
        // One scratch entry is enough because parseSNP is called from a plain serial loop; the
        // count is read back from entry 0 after each call.
        r.gb.thread_scratch.resize(1);
        const int M = static_cast<int>(r.snps.size());
        const int N = static_cast<int>(r.p.n_geno_samples);
        // Sized once for all variants before the loop. The test compares column addresses, which a
        // later resize could change.
        r.gb.genotypes.setZero(N, M);
        std::vector<uint64_t> all(M);
        for (int i = 0; i < M; i++) all[i] = static_cast<uint64_t>(i);
        std::vector<std::vector<unsigned char>> raw;
        std::vector<uint32_t> C, D;
        readChunkFromBGEN(r.f.geno_ifstream, r.f.bgen_file, r.gb.n_file_samples, r.p.bgen_zlib, all, r.snps, raw,
                          C, D);
        MatrixXb masks = MatrixXb::Constant(N, 1, true);
        Eigen::MatrixXd y = Eigen::MatrixXd::Zero(N, 1);
        int counted = 0, counted_flipped = 0, counted_missing = 0;
        for (int i = 0; i < M; i++) {
          variant_block b;
          parseSNP(i, r.snps[i].chrom, &raw[i], C[i], D[i], &r.p, &r.fl, masks, y, &r.snps[i], &r.gb, &b, r.sout);
          const data_thread& dt = r.gb.thread_scratch[0];
          // A null pointer means that the decoder left no count for this variant, so there is
          // nothing to compare. The check on counted after the loop makes sure that not every
          // variant goes this way.
          if (dt.counted_column == nullptr) continue;
          EXPECT_EQ(dt.counted_column, r.gb.genotypes.col(i).data()) << r.snps[i].id;
          const auto nonzero = (r.gb.genotypes.col(i).array() != 0).count();
          EXPECT_EQ(dt.n_nonzero, static_cast<uint64_t>(nonzero)) << r.snps[i].id;
          counted++;
          counted_flipped += b.flipped;
          // b.ns below N means that at least one genotype was missing, so the column contains
          // imputed values that the count has to include.
          counted_missing += b.ns < N;
        }
        EXPECT_GT(counted, 0);
        if (flip) EXPECT_GT(counted_flipped, 0);
        EXPECT_GT(counted_missing, 0);
      }
    }
  }
}
