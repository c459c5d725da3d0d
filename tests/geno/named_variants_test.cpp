// Conditioning and interacting variants read by name, from the main genotype
// file (PLINK 1, PLINK 2, BGEN) and from separate files of each format, and
// the GxG codings of the interacting variant.
//
// References: tests/data/named/make_fixtures.sh made every file with plink2
// from one dummy dataset; truth_*.raw are its --export A / AD outputs (counts
// of the REF allele, which is the second .bim allele, the PLINK 2 REF and the
// first BGEN allele of these files).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/files.h"
#include "geno/bgen/bgen_fast.h"
#include "geno/bgen/prep_bgen.h"
#include "geno/geno.h"
#include "geno/named_variants.h"
#include "plink1_fixture.h"
#include "support/error_text.h"

using qtest::error_text;

namespace {

const double kNA = std::numeric_limits<double>::quiet_NaN();

std::string dir() { return std::string(QUORVEL_TEST_DATA) + "/named/"; }

// plink2 --export table: per sample (main-file order) and column name, NaN for NA.
struct raw_table {
  std::vector<std::string> keys;     // FID_IID per row
  std::vector<std::string> columns;  // column names after the six leading fields
  Eigen::MatrixXd values;            // rows x columns
  Eigen::VectorXd col(const std::string& name) const {
    for (size_t j = 0; j < columns.size(); j++)
      if (columns[j] == name) return values.col(static_cast<Eigen::Index>(j));
    throw std::string("no column " + name);
  }
};

raw_table read_raw_table(const std::string& file) {
  plink1_test::Table t = plink1_test::read_table(dir() + file);
  raw_table r;
  r.columns.assign(t.header.begin() + 6, t.header.end());
  r.values.resize(static_cast<Eigen::Index>(t.rows.size()), static_cast<Eigen::Index>(r.columns.size()));
  for (size_t i = 0; i < t.rows.size(); i++) {
    r.keys.push_back(t.rows[i][0] + "_" + t.rows[i][1]);
    for (size_t j = 0; j < r.columns.size(); j++) {
      const std::string& v = t.rows[i][6 + j];
      r.values(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v == "NA" ? kNA : std::stod(v);
    }
  }
  return r;
}

// Column name of variant `id` in the truth tables (ID_REF).
std::string truth_col(const raw_table& t, const std::string& id) {
  for (const auto& c : t.columns)
    if (c.compare(0, id.size() + 1, id + "_") == 0 && c.substr(id.size() + 1) != "HET") return c;
  throw std::string("no truth column for " + id);
}

// Main-file kinds under test.
enum class kind { bed, pgen, pgen_hardcalls, bgen8, bgen16 };

// One run's records with its main genotype file opened.
struct run {
  param p;
  in_files f;
  filter fl;
  std::vector<snp> snps;
  std::map<int, std::vector<int>> chr_map;
  mstream sout;
  geno_block gb;
  std::map<std::string, uint64_t> location;  // variant ID -> location in the main file

  explicit run(kind k, const std::string& remove_file = "") {
    p.run_mode = 2;
    p.test_mode = true;
    f.chr_counts.assign(p.n_chrom, 0);
    if (!remove_file.empty()) {
      p.rm_samples = true;
      f.file_sample_exclude = {remove_file};
    }
    if (k == kind::bed) {
      p.file_type = "bed";
      f.bed_prefix = dir() + "d";
      read_bed_bim_fam(&f, &p, &fl, snps, chr_map, sout);
    } else if (k == kind::bgen8 || k == kind::bgen16) {
      p.file_type = "bgen";
      f.bgen_file = dir() + (k == kind::bgen8 ? "d8.bgen" : "d16.bgen");
      p.bgen_fast_path = false;
      prep_bgen(&f, &p, &fl, snps, chr_map, gb.bgen_reader, sout);
    } else {
      open_pgen(k == kind::pgen);
    }
    for (const snp& s : snps) location[s.id] = s.offset;
  }

  // The main PLINK 2 file as its readers leave the records (no sample removed).
  void open_pgen(bool dosages) {
    p.file_type = "pgen";
    p.dosage_mode = dosages;
    plink1_test::Table psam = plink1_test::read_table(dir() + "d.psam");
    p.n_geno_samples = static_cast<uint32_t>(psam.rows.size());
    for (uint32_t i = 0; i < p.n_geno_samples; i++) p.sample_index[psam.rows[i][0] + "_" + psam.rows[i][1]] = i;
    fl.sample_excluded = ArrayXb::Constant(p.n_geno_samples, false);
    fl.analysis_mask = ArrayXb::Constant(p.n_geno_samples, true);
    plink1_test::Table pvar = plink1_test::read_table(dir() + "d.pvar");
    for (size_t v = 0; v < pvar.rows.size(); v++) {
      snp s;
      s.id = pvar.rows[v][2];
      s.offset = v;
      snps.push_back(s);
    }
    gb.pgen_reader.Load(dir() + "d.pgen", p.n_geno_samples, {}, 1);
  }

  uint32_t N() const { return p.n_geno_samples; }

  Eigen::VectorXd read(const std::string& id, bool mean_impute, ArrayXb& mask, bool post) {
    Eigen::VectorXd g(N());
    read_snp(mean_impute, location.at(id), g, mask, fl.sample_excluded, &f, gb.pgen_reader, &p, post, id);
    return g;
  }
};

// Expected main-file column of variant `id` (no imputation; -3 for missing):
// the count of the counted allele of each kind.
Eigen::VectorXd expected_main(kind k, const std::string& id) {
  const bool bed_calls = k == kind::bed || k == kind::pgen_hardcalls;
  const raw_table t = read_raw_table(bed_calls ? "truth_bed.raw" : "truth_pgen.raw");
  const Eigen::VectorXd ref = t.col(truth_col(t, id));
  Eigen::VectorXd out(ref.size());
  const bool counts_ref = k == kind::bgen8 || k == kind::bgen16;  // BGEN: first allele = REF
  for (Eigen::Index i = 0; i < ref.size(); i++)
    out(i) = std::isnan(ref(i)) ? -3 : (counts_ref ? ref(i) : 2 - ref(i));
  return out;
}

double tolerance(kind k) {
  switch (k) {
    case kind::bgen8: return 0.006;   // 8-bit probabilities
    case kind::bgen16: return 2e-4;   // 16-bit probabilities, 4 decimals of the truth
    case kind::pgen: return 1e-4;     // dosage / 16384 against 4 decimals
    default: return 0;
  }
}

const char* kind_name(kind k) {
  switch (k) {
    case kind::bed: return "bed";
    case kind::pgen: return "pgen";
    case kind::pgen_hardcalls: return "pgen hard calls";
    case kind::bgen8: return "bgen 8-bit";
    default: return "bgen 16-bit";
  }
}

const std::vector<kind> kAllKinds = {kind::bed, kind::pgen, kind::pgen_hardcalls, kind::bgen8, kind::bgen16};
const std::vector<std::string> kIds = {"rs1", "rs2", "rs3", "rs4", "rs5'q", "rs6",
                                       "rs7", "rs8", "rs9", "rs10", "rs11", "rs12"};

std::string temp_name(const std::string& stem) {
  static int n = 0;
  return ::testing::TempDir() + "named_" + std::to_string(getpid()) + "_" + std::to_string(n++) + stem;
}

void write_file(const std::string& name, const std::string& text) {
  std::ofstream out(name);
  out << text;
}

// ======================================================================= main file

TEST(NamedMainFile, RawColumnsMatchPlink2Truth) {
  for (kind k : kAllKinds) {
    SCOPED_TRACE(kind_name(k));
    run r(k);
    for (const std::string& id : kIds) {
      SCOPED_TRACE(id);
      ArrayXb mask = ArrayXb::Constant(r.N(), true);
      const Eigen::VectorXd g = r.read(id, false, mask, false);
      const Eigen::VectorXd want = expected_main(k, id);
      for (uint32_t i = 0; i < r.N(); i++) {
        if (want(i) == -3) {
          EXPECT_EQ(g(i), -3) << "sample " << i;
        } else {
          EXPECT_NEAR(g(i), want(i), tolerance(k)) << "sample " << i;
        }
      }
      EXPECT_TRUE(mask.all());  // no post-processing: the mask is left alone
    }
  }
}

// Conditioning form (mean imputation): non-analysed samples 0, missing analysed
// samples the mean of the observed analysed ones. Interaction form: missing
// analysed samples leave the mask and keep -3.
TEST(NamedMainFile, ConditioningImputesAndInteractionMasks) {
  for (kind k : kAllKinds) {
    SCOPED_TRACE(kind_name(k));
    run r(k);
    ArrayXb analysed = ArrayXb::Constant(r.N(), true);
    analysed(5) = analysed(17) = analysed(18) = false;
    for (const std::string& id : {std::string("rs2"), std::string("rs8"), std::string("rs5'q")}) {
      SCOPED_TRACE(id);
      const Eigen::VectorXd want = expected_main(k, id);
      double sum = 0;
      int n = 0, n_missing = 0;
      for (uint32_t i = 0; i < r.N(); i++) {
        if (!analysed(i)) continue;
        if (want(i) == -3) n_missing++;
        else { sum += want(i); n++; }
      }
      ASSERT_GT(n_missing, 0);  // the fixture has missing calls in these variants
      const double mean = sum / n;

      ArrayXb mask = analysed;
      const Eigen::VectorXd cond = r.read(id, true, mask, true);
      EXPECT_TRUE((mask == analysed).all());
      ArrayXb mask_i = analysed;
      const Eigen::VectorXd inter = r.read(id, false, mask_i, true);
      for (uint32_t i = 0; i < r.N(); i++) {
        if (!analysed(i)) {
          EXPECT_EQ(cond(i), 0) << i;
          EXPECT_FALSE(mask_i(i));
        } else if (want(i) == -3) {
          EXPECT_NEAR(cond(i), mean, 1e-9 + tolerance(k)) << i;
          EXPECT_FALSE(mask_i(i)) << i;
          EXPECT_EQ(inter(i), -3) << i;
        } else {
          EXPECT_NEAR(cond(i), want(i), tolerance(k)) << i;
          EXPECT_TRUE(mask_i(i)) << i;
          EXPECT_NEAR(inter(i), want(i), tolerance(k)) << i;
        }
      }
    }
  }
}

// Samples dropped by "--remove" are skipped in the file's sample order.
TEST(NamedMainFile, RemovedSamplesAreSkipped) {
  const std::string rm = temp_name(".remove");
  write_file(rm, "fam0 per1\nfam6 per13\n");
  for (kind k : {kind::bed, kind::bgen16}) {
    SCOPED_TRACE(kind_name(k));
    run r(k, rm);
    ASSERT_EQ(r.N(), 28u);
    const Eigen::VectorXd want = expected_main(k, "rs1");
    ArrayXb mask = ArrayXb::Constant(r.N(), true);
    const Eigen::VectorXd g = r.read("rs1", false, mask, false);
    uint32_t k_kept = 0;
    for (uint32_t i = 0; i < 30; i++) {
      if (i == 1 || i == 13) continue;
      EXPECT_NEAR(g(k_kept), want(i), tolerance(k)) << i;
      k_kept++;
    }
  }
  std::remove(rm.c_str());
}

// rs12 is observed only for per0..per3: without them it can be neither imputed
// nor used, and the run stops naming it (instead of a NaN covariate).
TEST(NamedMainFile, NoObservedAnalysedGenotypeIsAnError) {
  for (kind k : kAllKinds) {
    SCOPED_TRACE(kind_name(k));
    run r(k);
    for (bool impute : {true, false}) {
      ArrayXb mask = ArrayXb::Constant(r.N(), true);
      mask.head(4).setConstant(false);
      const std::string msg = error_text([&] { r.read("rs12", impute, mask, true); });
      EXPECT_NE(msg.find("'rs12' has no observed genotype among the analyzed samples"), std::string::npos) << msg;
    }
    ArrayXb mask = ArrayXb::Constant(r.N(), true);
    const Eigen::VectorXd g = r.read("rs12", true, mask, true);
    EXPECT_TRUE(g.allFinite());
  }
}

// ======================================================================= GxG coding

// Codings from dosages: rounded half away from zero, then dom (>= 1), rec (== 2),
// cat (two indicator columns); non-analysed samples 0.
TEST(NamedCoding, DomRecCatFromDosages) {
  const std::vector<double> x = {0, 1, 2, 0.49, 0.5, 1.5, 1.49, -3, 2};
  ArrayXb mask = ArrayXb::Constant(9, true);
  mask(7) = false;  // missing: already out of the mask
  mask(8) = false;  // not analysed
  struct row {
    std::string coding;
    std::vector<double> c0, c1;
  };
  const std::vector<row> table = {
      {"dom", {0, 1, 1, 0, 1, 1, 1, 0, 0}, {}},
      {"rec", {0, 0, 1, 0, 0, 1, 0, 0, 0}, {}},
      {"cat", {0, 1, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 1, 0, 0, 1, 0, 0, 0}},
  };
  for (const row& t : table) {
    SCOPED_TRACE(t.coding);
    param p;
    in_files f;
    filter fl;
    mstream sout;
    p.n_geno_samples = 9;
    p.file_type = "pgen";
    p.dosage_mode = true;
    fl.interaction_cov_level = t.coding;
    Eigen::MatrixXd Gi(9, 1);
    for (int i = 0; i < 9; i++) Gi(i, 0) = x[i];
    testing::internal::CaptureStdout();
    code_snp(Gi, mask, 0, &fl, &f, &p, sout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("     +converting dosages to hardcalls for the variant\n"), std::string::npos);
    ASSERT_EQ(Gi.cols(), t.c1.empty() ? 1 : 2);
    for (int i = 0; i < 9; i++) {
      EXPECT_EQ(Gi(i, 0), t.c0[i]) << i;
      if (!t.c1.empty()) {
        EXPECT_EQ(Gi(i, 1), t.c1[i]) << i;
      }
    }
    EXPECT_EQ(p.interaction_categorical, t.coding == "cat");
    if (t.coding == "cat") {
      EXPECT_EQ(p.interaction_categories, (std::vector<std::string>{"1", "2"}));
    }
  }
}

TEST(NamedCoding, AdditiveFormsAndBadCodings) {
  struct row {
    std::string coding;
    bool force_condtl;
    std::string error;  // "" = accepted, column unchanged
  };
  const std::vector<row> table = {
      {"", false, ""},
      {"add", false, ""},
      {"add-homdev", false, ""},
      {"add-homdev", true, "'add-homdev' coding cannot be used with --force-condtl"},
      {"xyz", false, "unrecognized coding for GxG variant (can be either add/dom/rec/cat/add-homdev)."},
  };
  for (const row& t : table) {
    SCOPED_TRACE(t.coding);
    param p;
    in_files f;
    filter fl;
    mstream sout;
    p.n_geno_samples = 3;
    p.file_type = "bed";
    p.gwas_condtl = t.force_condtl;
    fl.interaction_cov_level = t.coding;
    Eigen::MatrixXd Gi(3, 1);
    Gi << 0.25, 1, 2;
    const Eigen::MatrixXd before = Gi;
    ArrayXb mask = ArrayXb::Constant(3, true);
    const std::string msg = error_text([&] { code_snp(Gi, mask, 0, &fl, &f, &p, sout); });
    if (t.error.empty()) {
      EXPECT_EQ(msg, "(no error)");
      EXPECT_EQ(Gi, before);
      EXPECT_EQ(p.interaction_add_homdev, t.coding == "add-homdev");
    } else {
      EXPECT_EQ(msg, t.error);
    }
  }
}

// From a main PLINK 1 file: 0, 1, 2 become 0, 1, 1 (dom) and 0, 0, 1 (rec);
// a missing genotype leaves the mask and becomes 0.
TEST(NamedCoding, Plink1MainFile) {
  run r(kind::bed);
  const Eigen::VectorXd want = expected_main(kind::bed, "rs2");
  for (const std::string coding : {"dom", "rec"}) {
    ArrayXb mask = ArrayXb::Constant(r.N(), true);
    Eigen::MatrixXd Gi(r.N(), 1);
    read_snp(false, r.location.at("rs2"), Gi.col(0), mask, r.fl.sample_excluded, &r.f, r.gb.pgen_reader, &r.p,
             true, "rs2");
    r.fl.interaction_cov_level = coding;
    code_snp(Gi, mask, r.location.at("rs2"), &r.fl, &r.f, &r.p, r.sout);
    for (uint32_t i = 0; i < r.N(); i++) {
      if (want(i) == -3) {
        EXPECT_FALSE(mask(i));
        EXPECT_EQ(Gi(i, 0), 0);
      } else {
        EXPECT_EQ(Gi(i, 0), (coding == "dom" ? want(i) >= 1 : want(i) == 2) ? 1.0 : 0.0) << i;
      }
    }
  }
}

// From a main BGEN file "dom" and "rec" are probabilities of carrying one or two
// copies of the counted allele. With x the REF count and h the heterozygote
// probability of plink2's --export AD: P(REF/REF) = (x - h) / 2, P(ALT/ALT) =
// (2 - x - h) / 2.
TEST(NamedCoding, BgenMainFileProbabilities) {
  const raw_table ad = read_raw_table("truth_ad.raw");
  run r(kind::bgen16);
  for (bool ref_first : {false, true}) {
    r.p.ref_first = ref_first;
    for (const std::string id : {"rs1", "rs3", "rs6", "rs9"}) {
      const Eigen::VectorXd x = ad.col(truth_col(ad, id)), h = ad.col(id + "_HET");
      for (const std::string coding : {"dom", "rec"}) {
        SCOPED_TRACE(id + " " + coding + (ref_first ? " ref-first" : ""));
        ArrayXb mask = ArrayXb::Constant(r.N(), true);
        mask(3) = false;
        Eigen::MatrixXd Gi(r.N(), 1);
        read_snp(false, r.location.at(id), Gi.col(0), mask, r.fl.sample_excluded, &r.f, r.gb.pgen_reader, &r.p,
                 true, id);
        r.fl.interaction_cov_level = coding;
        code_snp(Gi, mask, r.location.at(id), &r.fl, &r.f, &r.p, r.sout);
        for (uint32_t i = 0; i < r.N(); i++) {
          if (i == 3 || std::isnan(x(i))) {
            EXPECT_EQ(Gi(i, 0), 0) << i;
            continue;
          }
          const double p_ref2 = (x(i) - h(i)) / 2, p_alt2 = (2 - x(i) - h(i)) / 2;
          double want;
          if (coding == "dom") want = ref_first ? 1 - p_ref2 : 1 - p_alt2;
          else want = ref_first ? p_alt2 : p_ref2;
          EXPECT_NEAR(Gi(i, 0), want, 3e-4) << i;
        }
      }
    }
  }
}

// ================================================================= separate files

// The separate files hold per4..per31 in reverse order: per0..per3 of the main
// file are absent, per30 and per31 are not in the run.
struct separate {
  std::string type, file, label;
  bool with_bgi, with_sample;
  kind truth;  // main kind whose column the values equal
};

const std::vector<separate> kSeparate = {
    {"bed", "e", "bed", false, false, kind::bed},
    {"pgen", "e", "pgen", false, false, kind::pgen},
    {"bgen", "e8.bgen", "bgen fast path + index", true, false, kind::bgen8},
    {"bgen", "e16.bgen", "bgen parser + scan + sample file", false, true, kind::bgen16},
};

void set_file(geno_file_info& info, const separate& s) {
  info.type = s.type;
  info.file = dir() + s.file;
  info.with_bgi = s.with_bgi;
  info.with_sample = s.with_sample;
  if (s.with_sample) info.sample = dir() + "e.sample";
}

bool in_separate(uint32_t main_index) { return main_index >= 4; }

// Conditioning columns from every separate format equal the main file's
// columns of the same format on the shared samples, in ID order (rs10, rs5'q,
// rs9), with the mean for analysed samples that are missing or absent.
TEST(NamedSeparateFile, ConditioningColumnsEqualMainFile) {
  run r(kind::bed);  // the run's samples: main .fam
  for (const separate& s : kSeparate) {
    SCOPED_TRACE(s.label);
    run main_of_kind(s.truth);
    r.p.condition_external = true;
    set_file(r.f.condition_snps_info, s);
    r.fl.condition_snp_map = {{"rs9", 0}, {"rs10", 0}, {"rs5'q", 0}};
    ArrayXb mask = ArrayXb::Constant(r.N(), true);
    mask(10) = mask(20) = false;
    const ArrayXb analysed = mask;
    Eigen::MatrixXd G(r.N(), 3);
    extract_from_genofile("conditional", G, true, mask, &r.fl, &r.f, &r.p, r.sout);
    EXPECT_TRUE((mask == analysed).all());

    const std::vector<std::string> order = {"rs10", "rs5'q", "rs9"};
    for (int c = 0; c < 3; c++) {
      SCOPED_TRACE(order[c]);
      ArrayXb all = ArrayXb::Constant(r.N(), true);
      const Eigen::VectorXd main_col = main_of_kind.read(order[c], false, all, false);
      const Eigen::VectorXd want = expected_main(s.truth, order[c]);
      double sum = 0;
      int n = 0;
      for (uint32_t i = 0; i < r.N(); i++)
        if (analysed(i) && in_separate(i) && want(i) != -3) { sum += want(i); n++; }
      for (uint32_t i = 0; i < r.N(); i++) {
        if (!analysed(i)) {
          EXPECT_EQ(G(i, c), 0) << i;
        } else if (!in_separate(i) || want(i) == -3) {
          EXPECT_NEAR(G(i, c), sum / n, 1e-9 + tolerance(s.truth)) << i;  // missing or absent: the mean
        } else {
          EXPECT_EQ(G(i, c), main_col(i)) << i;  // same bytes, same decoding
          EXPECT_NEAR(G(i, c), want(i), tolerance(s.truth)) << i;
        }
      }
    }
    EXPECT_EQ(r.fl.condition_snp_map.size(), 3u);
  }
}

// The interacting variant from a separate file: missing or absent samples leave
// the mask and are 0; "--interaction-file-reffirst" counts the other allele;
// its chromosome is taken from the file.
TEST(NamedSeparateFile, InteractingVariant) {
  for (const separate& s : kSeparate) {
    for (bool ref_first : {false, true}) {
      if (s.type == "pgen" && ref_first) continue;  // never set for PLINK 2 files
      SCOPED_TRACE(s.label + (ref_first ? " ref-first" : ""));
      run r(kind::bed);
      r.p.interaction_snp = r.p.interaction_file = true;
      set_file(r.f.interaction_snp_info, s);
      r.f.interaction_snp_info.ref_first = ref_first;
      r.fl.interaction_cov = "rs8";
      ArrayXb mask = ArrayXb::Constant(r.N(), true);
      mask(12) = false;
      Eigen::MatrixXd G(r.N(), 1);
      extract_from_genofile("interaction", G, false, mask, &r.fl, &r.f, &r.p, r.sout);
      EXPECT_EQ(r.p.ltco_chr, 2);
      const Eigen::VectorXd want = expected_main(s.truth, "rs8");
      for (uint32_t i = 0; i < r.N(); i++) {
        const bool kept = i != 12 && in_separate(i) && want(i) != -3;
        EXPECT_EQ(mask(i), kept) << i;
        if (!kept) {
          EXPECT_EQ(G(i, 0), 0) << i;
        } else {
          EXPECT_NEAR(G(i, 0), ref_first ? 2 - want(i) : want(i), tolerance(s.truth)) << i;
        }
      }
    }
  }
}

// An ID with a quote is just an ID for the index queries: found when present,
// reported missing otherwise, never an SQL error.
TEST(NamedSeparateFile, QuotedIdsInIndexQueries) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"rs5'q", ""},
      {"rs5' OR '1'='1", "no variants were found in the BGEN file"},
      {"x'); DROP TABLE Variant; --", "no variants were found in the BGEN file"},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.first);
    run r(kind::bed);
    r.p.interaction_snp = r.p.interaction_file = true;
    set_file(r.f.interaction_snp_info, kSeparate[2]);
    r.fl.interaction_cov = t.first;
    ArrayXb mask = ArrayXb::Constant(r.N(), true);
    Eigen::MatrixXd G(r.N(), 1);
    const std::string msg =
        error_text([&] { extract_from_genofile("interaction", G, false, mask, &r.fl, &r.f, &r.p, r.sout); });
    if (t.second.empty()) {
      EXPECT_EQ(msg, "(no error)");
      const Eigen::VectorXd want = expected_main(kind::bgen8, "rs5'q");
      for (uint32_t i = 4; i < r.N(); i++)
        if (want(i) != -3) {
          EXPECT_NEAR(G(i, 0), want(i), tolerance(kind::bgen8)) << i;
        }
    } else {
      EXPECT_EQ(msg, t.second);
    }
  }
  // The main BGEN file's index: the interaction variant is located or reported missing.
  for (const auto& t : table) {
    SCOPED_TRACE("main index " + t.first);
    param p;
    in_files f;
    filter fl;
    std::vector<snp> snps;
    std::map<int, std::vector<int>> chr_map;
    mstream sout;
    BgenParser reader;
    p.file_type = "bgen";
    p.test_mode = true;
    p.bgen_fast_path = false;
    f.bgen_file = dir() + "d8.bgen";
    f.bgi_file = f.bgen_file + ".bgi";
    p.with_bgi = true;
    f.chr_counts.assign(p.n_chrom, 0);
    p.interaction_snp = true;
    fl.interaction_cov = t.first;
    const std::string msg = error_text([&] { prep_bgen(&f, &p, &fl, snps, chr_map, reader, sout); });
    if (t.second.empty()) {
      EXPECT_EQ(msg, "(no error)");
      run scan(kind::bgen8);
      EXPECT_EQ(p.interaction_snp_offset, scan.location.at("rs5'q"));
      EXPECT_EQ(p.ltco_chr, 1);
    } else {
      EXPECT_EQ(msg, "SNP specified for GxG interaction test was not found.");
    }
  }
}

TEST(NamedSeparateFile, Errors) {
  struct row {
    std::string label;
    size_t format;                       // index into kSeparate
    std::map<std::string, uint64_t> ids;  // conditioning IDs
    std::function<void(run&, ArrayXb&)> tweak;
    std::string error;
  };
  const std::vector<row> table = {
      {"one ID absent (bed)", 0, {{"rs1", 0}, {"rs99", 0}, {"rs3", 0}}, nullptr,
       "1 of the variants could not be found in the genotype file"},
      {"one ID absent (bgen index)", 2, {{"rs1", 0}, {"rs99", 0}, {"rs3", 0}}, nullptr,
       "1 of the variants could not be found in the genotype file"},
      {"no ID present (pgen)", 1, {{"rs98", 0}, {"rs99", 0}}, nullptr,
       "none of the conditional variants were found in the genotype file"},
      {"no observed genotype (bed)", 0, {{"rs1", 0}, {"rs12", 0}}, nullptr,
       "variant 'rs12' has no observed genotype among the analyzed samples"},
      {"no observed genotype (bgen fast)", 2, {{"rs12", 0}}, nullptr,
       "variant 'rs12' has no observed genotype among the analyzed samples"},
      {"no observed genotype (bgen parser)", 3, {{"rs12", 0}}, nullptr,
       "variant 'rs12' has no observed genotype among the analyzed samples"},
      {"no shared analysed sample (bed)", 0, {{"rs1", 0}},
       [](run&, ArrayXb& m) { m.tail(m.size() - 4).setConstant(false); },
       "none of the analyzed samples are present in the file"},
      {"no shared analysed sample (bgen)", 3, {{"rs1", 0}},
       [](run&, ArrayXb& m) { m.tail(m.size() - 4).setConstant(false); },
       "none of the analyzed samples are present in the file"},
      {"maximum", 1, {{"rs1", 0}, {"rs2", 0}}, [](run& r, ArrayXb&) { r.p.max_condition_vars = 1; },
       "number of variants used for conditional analysis is greater than maximum of 1 (otherwise use "
       "--max-condition-vars)"},
  };
  for (const row& t : table) {
    SCOPED_TRACE(t.label);
    run r(kind::bed);
    r.p.condition_external = true;
    set_file(r.f.condition_snps_info, kSeparate[t.format]);
    r.fl.condition_snp_map = t.ids;
    ArrayXb mask = ArrayXb::Constant(r.N(), true);
    if (t.tweak) t.tweak(r, mask);
    Eigen::MatrixXd G(r.N(), static_cast<Eigen::Index>(t.ids.size()));
    EXPECT_EQ(error_text([&] { extract_from_genofile("conditional", G, true, mask, &r.fl, &r.f, &r.p, r.sout); }),
              t.error);
  }
  // The interacting variant counts against the maximum too.
  run r(kind::bed);
  r.p.max_condition_vars = 0;
  r.p.interaction_snp = r.p.interaction_file = true;
  set_file(r.f.interaction_snp_info, kSeparate[0]);
  r.fl.interaction_cov = "rs1";
  ArrayXb mask = ArrayXb::Constant(r.N(), true);
  Eigen::MatrixXd G(r.N(), 1);
  EXPECT_EQ(error_text([&] { extract_from_genofile("interaction", G, false, mask, &r.fl, &r.f, &r.p, r.sout); }),
            "number of variants used for conditional analysis is greater than maximum of 0 (otherwise use "
            "--max-condition-vars)");
  EXPECT_EQ(error_text([&] { extract_from_genofile("other", G, false, mask, &r.fl, &r.f, &r.p, r.sout); }),
            "unrecognized input to extract from external genotype file");
}

// Hand-edited copies of the separate PLINK files.
TEST(NamedSeparateFile, MetadataFileRules) {
  auto lines_of = [](const std::string& name) {
    std::vector<std::string> out;
    std::ifstream in(name);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
  };
  auto copy_bin = [](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
  };
  const std::vector<std::string> bim = lines_of(dir() + "e.bim"), fam = lines_of(dir() + "e.fam");
  const std::vector<std::string> pvar = lines_of(dir() + "e.pvar"), psam = lines_of(dir() + "e.psam");

  auto extract = [&](const std::string& type, const std::string& prefix, const std::string& id,
                     Eigen::VectorXd* out) {
    run r(kind::bed);
    r.p.condition_external = true;
    r.f.condition_snps_info.type = type;
    r.f.condition_snps_info.file = prefix;
    r.fl.condition_snp_map = {{id, 0}};
    ArrayXb mask = ArrayXb::Constant(r.N(), true);
    Eigen::MatrixXd G(r.N(), 1);
    const std::string msg =
        error_text([&] { extract_from_genofile("conditional", G, true, mask, &r.fl, &r.f, &r.p, r.sout); });
    if (out) *out = G.col(0);
    return msg;
  };

  {  // Two .bim lines with one ID: the first line's record is used.
    const std::string pre = temp_name("dup");
    copy_bin(dir() + "e.bed", pre + ".bed");
    write_file(pre + ".fam", join(fam));
    std::vector<std::string> b = bim;
    b[7] = "2\trs2\t0\t1700\tG\tT";  // the rs8 record now also carries the ID rs2
    write_file(pre + ".bim", join(b));
    Eigen::VectorXd g;
    EXPECT_EQ(extract("bed", pre, "rs2", &g), "(no error)");
    Eigen::VectorXd want = expected_main(kind::bed, "rs2");
    for (uint32_t i = 4; i < 30; i++)
      if (want(i) != -3) {
        EXPECT_EQ(g(i), want(i)) << i;
      }
  }
  {  // An unplaced contig has no chromosome code.
    const std::string pre = temp_name("contig");
    copy_bin(dir() + "e.bed", pre + ".bed");
    write_file(pre + ".fam", join(fam));
    std::vector<std::string> b = bim;
    b[2] = "chrUn_gl000220\trs3\t0\t1200\tT\tC";
    write_file(pre + ".bim", join(b));
    EXPECT_EQ(extract("bed", pre, "rs1", nullptr),
              unusable_chromosome_text("bim", pre + ".bim", 3, "chrUn_gl000220", 23, "--bfile " + pre, "--make-bed"));
  }
  {  // A .fam line with fewer than six fields.
    const std::string pre = temp_name("fam");
    copy_bin(dir() + "e.bed", pre + ".bed");
    std::vector<std::string> f = fam;
    f[4] = "fam13 per27 0 0 1";
    write_file(pre + ".fam", join(f));
    write_file(pre + ".bim", join(bim));
    EXPECT_EQ(extract("bed", pre, "rs1", nullptr), "incorrectly formatted fam file at line 5");
  }
  {  // A .psam of only "#FID IID", with CRLF line ends, is accepted.
    const std::string pre = temp_name("psam2");
    copy_bin(dir() + "e.pgen", pre + ".pgen");
    std::string text;
    for (const auto& l : psam) {
      std::vector<std::string> fields = string_split(l, "\t");
      text += fields[0] + "\t" + fields[1] + "\r\n";
    }
    write_file(pre + ".psam", text);
    write_file(pre + ".pvar", join(pvar));
    Eigen::VectorXd g;
    EXPECT_EQ(extract("pgen", pre, "rs1", &g), "(no error)");
    Eigen::VectorXd want = expected_main(kind::pgen, "rs1");
    for (uint32_t i = 4; i < 30; i++)
      if (want(i) != -3) {
        EXPECT_NEAR(g(i), want(i), 1e-4) << i;
      }
  }
  struct bad_pgen {
    std::string label;
    std::function<void(std::vector<std::string>&, std::vector<std::string>&)> edit;  // psam, pvar
    std::string error;
  };
  const std::vector<bad_pgen> bad = {
      {"#IID header", [](auto& ps, auto&) { ps[0] = "#IID\tSEX"; },
       "invalid header (must start with #FID [not #IID])."},
      {"blank line before header", [](auto& ps, auto&) { ps.insert(ps.begin(), ""); },
       "no blank lines should be before the header line in psam file."},
      {"header without IID", [](auto& ps, auto&) { ps[0] = "#FID\tID\tSEX"; },
       "header does not have the correct format."},
      {"pvar header without ALT", [](auto&, auto& pv) { pv[0] = "#CHROM\tPOS\tID\tREF\tALTS"; },
       "header of pvar file does not have correct format."},
      {"pvar short line", [](auto&, auto& pv) { pv[3] = "1\t1200\trs3\tC"; },
       "incorrectly formatted pvar file at line 3"},
      {"pvar line without its ID column", [](auto&, auto& pv) {
         pv[0] = "#CHROM\tPOS\tREF\tALT\tQUAL\tID";
         for (size_t i = 1; i < pv.size(); i++) pv[i] += "\tv" + std::to_string(i);
         pv[2] = "1\t1100\tC\tT\t.";
       },
       "incorrectly formatted pvar file at line 2"},
      {"pvar chromosome", [](auto&, auto& pv) { pv[5] = "MT\t1400\trs5'q\tG\tT"; },
       "unknown chromosome code in pvar file at line 5\nchromosome 'MT' in file "},
      {"pvar IDs all '.'", [](auto&, auto& pv) {
         for (size_t i = 1; i < pv.size(); i++) {
           std::vector<std::string> fields = string_split(pv[i], "\t");
           fields[2] = ".";
           pv[i] = fields[0] + "\t" + fields[1] + "\t.\t" + fields[3] + "\t" + fields[4];
         }
       },
       "number of variants in pgen file and pvar file don't match."},
  };
  for (const bad_pgen& t : bad) {
    SCOPED_TRACE(t.label);
    const std::string pre = temp_name("bad");
    copy_bin(dir() + "e.pgen", pre + ".pgen");
    std::vector<std::string> ps = psam, pv = pvar;
    t.edit(ps, pv);
    write_file(pre + ".psam", join(ps));
    write_file(pre + ".pvar", join(pv));
    const std::string e = extract("pgen", pre, t.label == "pvar IDs all '.'" ? "." : "rs1", nullptr);
    // A message with a second line is compared up to its given part.
    if (t.error.find('\n') != std::string::npos)
      EXPECT_EQ(e.substr(0, t.error.size()), t.error);
    else
      EXPECT_EQ(e, t.error);
  }
}

// With five samples the row is two bytes long and record 10 starts at byte 23.
TEST(NamedSeparateFile, BedRowLengthOfFiveSamples) {
  const std::string pre = temp_name("five");
  std::string fam, bim;
  for (int i = 0; i < 5; i++) fam += "f p" + std::to_string(i) + " 0 0 1 -9\n";
  for (int v = 0; v < 11; v++) bim += "1 v" + std::to_string(v) + " 0 " + std::to_string(100 + v) + " A C\n";
  write_file(pre + ".fam", fam);
  write_file(pre + ".bim", bim);
  std::string bed = {'\x6C', '\x1B', '\x01'};
  for (int v = 0; v < 11; v++) {
    // Samples 0..4: v == 10 gives 2 (00), 1 (10), 0 (11), missing (01), 0 (11); others all 0 copies.
    bed += (v == 10) ? std::string{static_cast<char>(0x78), '\x03'}
                     : std::string{'\xFF', '\x03'};
  }
  write_file(pre + ".bed", bed);
  ASSERT_EQ(23u + 2u, [&] { std::ifstream in(pre + ".bed", std::ios::binary | std::ios::ate); return static_cast<size_t>(in.tellg()); }());

  param p;
  in_files f;
  filter fl;
  mstream sout;
  p.n_geno_samples = 5;
  for (int i = 0; i < 5; i++) p.sample_index["f_p" + std::to_string(i)] = static_cast<uint32_t>(i);
  f.condition_snps_info.type = "bed";
  f.condition_snps_info.file = pre;
  fl.condition_snp_map = {{"v10", 0}};
  ArrayXb mask = ArrayXb::Constant(5, true);
  Eigen::MatrixXd G(5, 1);
  extract_from_genofile("conditional", G, false, mask, &fl, &f, &p, sout);
  EXPECT_EQ(G(0, 0), 2);
  EXPECT_EQ(G(1, 0), 1);
  EXPECT_EQ(G(2, 0), 0);
  EXPECT_EQ(G(3, 0), 0);  // missing: left the mask
  EXPECT_FALSE(mask(3));
  EXPECT_EQ(G(4, 0), 0);
  EXPECT_FALSE(p.bed_lookup_table.empty());  // built on first use
}

}  // namespace
