// Conditioning variants and the interacting variant as the trait reader adds
// them: the program's own option reader and genotype set-up on the fixture of
// tests/data/named, then read_pheno_and_cov.
//
// References: tests/data/named/make_fixtures.sh made every genotype file with
// plink2 from one dummy dataset; truth_bed.raw / truth_pgen.raw are plink2
// --export A of the main file (counts of REF, the second .bim allele, the
// PLINK 2 REF and the first allele of the BGEN files). The separate file e.*
// holds per4..per31 of the same data; per0..per3 of the main file are absent.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run/data.h"
#include "frame/options.h"
#include "frame/run.h"
#include "geno/bgen/bgen_fast.h"
#include "support/run_binary.h"

namespace {

std::string named_dir() { return std::string(QUORVEL_TEST_DATA) + "/named/"; }

const double kNA = std::numeric_limits<double>::quiet_NaN();

std::vector<std::vector<std::string>> read_words(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::vector<std::string> w;
    std::string t;
    while (ss >> t) w.push_back(t);
    if (!w.empty()) rows.push_back(w);
  }
  return rows;
}

// One column of a plink2 --export A table (main-file sample order), NaN for NA.
Eigen::VectorXd truth_column(const std::string& file, const std::string& id) {
  const auto rows = read_words(named_dir() + file);
  size_t col = 0;
  for (size_t j = 6; j < rows[0].size(); j++)
    if (rows[0][j].compare(0, id.size() + 1, id + "_") == 0) col = j;
  if (col == 0) throw std::string("no truth column for " + id);
  Eigen::VectorXd v(static_cast<Eigen::Index>(rows.size() - 1));
  for (size_t i = 1; i < rows.size(); i++)
    v(static_cast<Eigen::Index>(i - 1)) = rows[i][col] == "NA" ? kNA : std::stod(rows[i][col]);
  return v;
}

// A run of the program up to the end of read_pheno_and_cov.
struct program_run {
  Data d;
  std::string out;    // output prefix
  std::string error;  // "" when the readers succeeded

  explicit program_run(std::vector<std::string> args, const std::string& dir) {
    out = dir + "/out";
    args.insert(args.begin(), "quorvel");
    args.insert(args.end(), {"--out", out, "--threads", "1"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    try {
      read_params_and_check(static_cast<int>(argv.size()), argv.data(), d.params, d.files, d.in_filters,
                            d.runtime, d.sout);
      if (d.params.bgen_fast_path)
        check_bgen(d.files.bgen_file, d.params.file_type, d.params.bgen_zlib, d.params.bgen_fast_path,
                   d.params.bgen_bits, d.params.n_chrom);
      d.file_read_initialization();
      read_pheno_and_cov(&d.files, &d.params, &d.in_filters, &d.pheno_data, &d.m_ests, &d.Gblock, d.sout);
    } catch (const quorvel_exit& e) {
      error = "(exit " + std::to_string(e.status) + ")";
    } catch (...) {
      error = run_error_text(std::current_exception());
    }
  }
  std::string log() {
    d.sout.log_file.flush();
    return qtest::read_file(out + ".log");
  }
};

// Main-file samples per0..per29 (FID famK = per(2K), per(2K+1)).
constexpr int kN = 30;

struct inputs {
  std::string dir, pheno, covar, cond;
};

// Phenotype file for every sample; covariate file with "NA" for per7 and
// per20 (they leave the covariate mask); conditioning list rs9, rs10, rs2.
inputs write_inputs(const std::string& name) {
  inputs in;
  in.dir = qtest::scratch_dir(name);
  in.pheno = in.dir + "/pheno.txt";
  in.covar = in.dir + "/covar.txt";
  in.cond = in.dir + "/cond.txt";
  std::ofstream ph(in.pheno), cv(in.covar), cl(in.cond);
  ph << "FID IID y\n";
  cv << "FID IID age\n";
  for (int i = 0; i < kN; i++) {
    const std::string key = "fam" + std::to_string(i / 2) + " per" + std::to_string(i);
    ph << key << " " << (0.37 * i - 0.011 * i * i + (i % 3)) << "\n";
    cv << key << " " << ((i == 7 || i == 20) ? std::string("NA") : std::to_string(20 + (i * 7) % 31)) << "\n";
  }
  cl << "rs9\nrs10\nrs2\n";
  return in;
}

// Expected covariate column: the counted-allele count of each sample (from
// the truth: REF count, or 2 minus it), 0 outside the mask, the mean of the
// observed masked values for masked samples without a genotype (missing, or
// absent from a separate file: per0..per3).
Eigen::VectorXd expected_column(const Eigen::VectorXd& ref_count, bool counts_ref, const ArrayXb& mask,
                                bool separate_file) {
  Eigen::VectorXd g(kN);
  double sum = 0;
  int count = 0;
  for (int i = 0; i < kN; i++) {
    const bool absent = separate_file && i < 4;
    g(i) = (absent || std::isnan(ref_count(i))) ? kNA : (counts_ref ? ref_count(i) : 2 - ref_count(i));
    if (mask(i) && !std::isnan(g(i))) {
      sum += g(i);
      count++;
    }
  }
  for (int i = 0; i < kN; i++) g(i) = !mask(i) ? 0 : std::isnan(g(i)) ? sum / count : g(i);
  return g;
}

std::vector<std::string> base_args(const inputs& in, const std::vector<std::string>& geno) {
  std::vector<std::string> a = {"--step", "2", "--qt", "--ignore-pred", "--bsize", "5", "--phenoFile", in.pheno};
  a.insert(a.end(), geno.begin(), geno.end());
  return a;
}

}  // namespace

// Columns rs10, rs2, rs9 (ID text order, not list order) after the intercept
// and the covariate-file columns, from the main file of each kind and from a
// separate file; with and without a covariate file.
TEST(ConditionSnps, CovariateColumnsEqualTruthGenotypes) {
  const std::string d = named_dir();
  struct kase {
    const char* name;
    std::vector<std::string> geno;  // genotype options
    bool separate;                  // --condition-file
    const char* truth;
    bool counts_ref;
    double tol;
  };
  const std::vector<kase> cases = {
      {"bed", {"--bed", d + "d"}, false, "truth_bed.raw", false, 1e-12},
      {"pgen", {"--pgen", d + "d"}, false, "truth_pgen.raw", false, 1e-4},
      {"bgen16", {"--bgen", d + "d16.bgen", "--sample", d + "d.sample"}, false, "truth_pgen.raw", true, 2e-4},
      {"bed+file bed", {"--bed", d + "d", "--condition-file", "bed," + d + "e"}, true, "truth_bed.raw", false, 1e-12},
      {"pgen+file pgen", {"--pgen", d + "d", "--condition-file", "pgen," + d + "e"}, true, "truth_pgen.raw", false,
       1e-4},
  };
  const std::vector<std::string> order = {"rs10", "rs2", "rs9"};
  for (const kase& c : cases) {
    for (bool with_cov : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_cov ? " with covariate file" : ""));
      const inputs in = write_inputs("cond");
      std::vector<std::string> args = base_args(in, c.geno);
      args.insert(args.end(), {"--condition-list", in.cond, "--print-cov-betas"});
      if (with_cov) args.insert(args.end(), {"--covarFile", in.covar});
      program_run r(args, in.dir);
      ASSERT_EQ(r.error, "") << r.log();

      ArrayXb cov_mask = ArrayXb::Constant(kN, true);
      if (with_cov) cov_mask(7) = cov_mask(20) = false;
      const Eigen::MatrixXd& X = r.d.pheno_data.covariates;
      ASSERT_EQ(X.rows(), kN);
      ASSERT_EQ(X.cols(), (with_cov ? 2 : 1) + 3);
      std::vector<std::string> names = {"Intercept"};
      if (with_cov) names.push_back("age");
      names.insert(names.end(), order.begin(), order.end());
      EXPECT_EQ(r.d.params.covar_names, names);
      EXPECT_EQ(r.d.params.n_cov, X.cols() - 1);
      for (size_t v = 0; v < order.size(); v++) {
        const Eigen::VectorXd want =
            expected_column(truth_column(c.truth, order[v]), c.counts_ref, cov_mask, c.separate);
        const Eigen::VectorXd got = X.col(X.cols() - 3 + static_cast<Eigen::Index>(v));
        EXPECT_LE((got - want).cwiseAbs().maxCoeff(), c.tol) << order[v] << "\n" << got.transpose() << "\n"
                                                             << want.transpose();
      }
      // Every sample with a trait value and (complete) covariates is analysed.
      EXPECT_EQ(r.d.params.n_analyzed, static_cast<uint32_t>(cov_mask.count()));

      const std::string log = r.log();
      const std::string want_log = c.separate ? "    +conditioning on variants in [" + in.cond +
                                                    "]\n      -extracting variants using "
                                              : "    +conditioning on variants in [" + in.cond + "] n_used = 3\n";
      EXPECT_NE(log.find(want_log), std::string::npos) << log;
      if (c.separate) {
        EXPECT_NE(log.find("\n      -n_used = 3\n"), std::string::npos) << log;
      }
    }
  }
}

// A conditioning variant of a separate file that no analysed sample of that
// file observes (rs12 is known for per0..per3 only) cannot be imputed.
TEST(ConditionSnps, UnobservedVariantOfSeparateFileStops) {
  const std::string d = named_dir();
  const inputs in = write_inputs("cond_unobserved");
  { std::ofstream(in.cond) << "rs12\nrs1\n"; }
  std::vector<std::string> args = base_args(in, {"--bed", d + "d"});
  args.insert(args.end(), {"--condition-list", in.cond, "--condition-file", "bed," + d + "e"});
  program_run r(args, in.dir);
  EXPECT_NE(r.error.find("rs12"), std::string::npos) << r.error;
}

// The interacting variant: its genotype (0 outside the analysis), and every
// sample without a genotype leaves the analysis. Its ID holds a quote, which
// reaches the BGEN index query as a value.
TEST(InteractionSnp, ValuesAndMaskFromMainAndSeparateFile) {
  const std::string d = named_dir();
  struct kase {
    const char* name;
    std::vector<std::string> geno;
    bool separate;
    const char* truth;
    bool counts_ref;
    double tol;
  };
  const std::vector<kase> cases = {
      {"bed", {"--bed", d + "d"}, false, "truth_bed.raw", false, 1e-12},
      {"bgen16 with index", {"--bgen", d + "d16.bgen", "--sample", d + "d.sample"}, false, "truth_pgen.raw", true,
       2e-4},
      {"bed+file bed", {"--bed", d + "d", "--interaction-file", "bed," + d + "e"}, true, "truth_bed.raw", false,
       1e-12},
  };
  for (const kase& c : cases) {
    for (bool with_cov : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_cov ? " with covariate file" : ""));
      const inputs in = write_inputs("gxg");
      std::vector<std::string> args = base_args(in, c.geno);
      args.insert(args.end(), {"--interaction-snp", "rs5'q"});
      if (with_cov) args.insert(args.end(), {"--covarFile", in.covar});
      program_run r(args, in.dir);
      ASSERT_EQ(r.error, "") << r.log();

      const Eigen::VectorXd ref = truth_column(c.truth, "rs5'q");
      ArrayXb want_mask(kN);
      Eigen::VectorXd want(kN);
      for (int i = 0; i < kN; i++) {
        const bool observed = !std::isnan(ref(i)) && !(c.separate && i < 4);
        want_mask(i) = observed && !(with_cov && (i == 7 || i == 20));
        want(i) = want_mask(i) ? (c.counts_ref ? ref(i) : 2 - ref(i)) : 0;
      }
      const Eigen::MatrixXd& Gi = r.d.pheno_data.interaction_cov;
      ASSERT_EQ(Gi.rows(), kN);
      ASSERT_EQ(Gi.cols(), 1);
      EXPECT_LE((Gi.col(0) - want).cwiseAbs().maxCoeff(), c.tol) << Gi.transpose() << "\n" << want.transpose();
      EXPECT_TRUE((r.d.in_filters.analysis_mask == want_mask).all());
      EXPECT_EQ(r.d.params.n_analyzed, static_cast<uint32_t>(want_mask.count()));
      // Without --force-condtl the variant is not a covariate.
      EXPECT_EQ(r.d.pheno_data.covariates.cols(), with_cov ? 2 : 1);
    }
  }
}

// The categorical coding through the reader: two indicator columns, zero for
// every sample outside the analysis (missing genotypes included).
TEST(InteractionSnp, CategoricalCodingZeroOutsideAnalysis) {
  const std::string d = named_dir();
  const inputs in = write_inputs("gxg_cat");
  std::vector<std::string> args = base_args(in, {"--bed", d + "d"});
  args.insert(args.end(), {"--interaction-snp", "rs5'q[cat]", "--covarFile", in.covar});
  program_run r(args, in.dir);
  ASSERT_EQ(r.error, "") << r.log();
  const Eigen::VectorXd ref = truth_column("truth_bed.raw", "rs5'q");
  const Eigen::MatrixXd& Gi = r.d.pheno_data.interaction_cov;
  ASSERT_EQ(Gi.cols(), 2);
  for (int i = 0; i < kN; i++) {
    const bool in_analysis = !std::isnan(ref(i)) && i != 7 && i != 20;
    const double g = in_analysis ? 2 - ref(i) : -1;
    EXPECT_EQ(Gi(i, 0), g == 1 ? 1.0 : 0.0) << i;
    EXPECT_EQ(Gi(i, 1), g == 2 ? 1.0 : 0.0) << i;
    EXPECT_EQ(r.d.in_filters.analysis_mask(i), in_analysis) << i;
  }
  EXPECT_TRUE(r.d.params.interaction_categorical);
  EXPECT_EQ(r.d.params.interaction_categories, (std::vector<std::string>{"1", "2"}));
}

// A name with a quote that no variant has is reported as missing (not as a
// query error), from the BGEN index and from the PLINK variant files alike.
TEST(InteractionSnp, QuotedNameNotInFileIsReportedMissing) {
  const std::string d = named_dir();
  const std::vector<std::vector<std::string>> genos = {
      {"--bgen", d + "d16.bgen", "--sample", d + "d.sample"},
      {"--bgen", d + "d16.bgen", "--sample", d + "d.sample", "--chr", "2"},
      {"--bed", d + "d"},
      {"--pgen", d + "d"},
  };
  for (const auto& g : genos) {
    SCOPED_TRACE(g[1] + (g.size() > 4 ? " --chr 2" : ""));
    const inputs in = write_inputs("gxg_missing");
    std::vector<std::string> args = base_args(in, g);
    args.insert(args.end(), {"--interaction-snp", "rs5'x' OR '1'='1"});
    program_run r(args, in.dir);
    EXPECT_EQ(r.error, "ERROR: SNP specified for GxG interaction test was not found.\n") << r.log();
  }
}
