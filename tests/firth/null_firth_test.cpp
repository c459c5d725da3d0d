// Null Firth models per chromosome, the failed-trait list, and the ".firth"
// files and list (writing, reading back, bad input).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firth/firth.h"
#include "firth/firth_fixture.h"
#include "models/cox_fixture.h"
#include "pheno/pheno.h"
#include "support/error_text.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using firthtest::gold;

namespace {

std::string slurp(const std::string& name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& name, const std::string& text) {
  std::ofstream out(name);
  out << text;
}

// P binary traits on the logistic fixture; every trait has the fixture's
// response, mask and offset unless a test changes them.
struct NullCase {
  firthtest::Fixture f = firthtest::load_fixture();
  phenodt pd;
  ests es;
  param params;
  in_files files;
  f_ests fest;
  mstream sout;
  std::string dir;

  explicit NullCase(int P, const std::string& tag) {
    dir = (std::filesystem::temp_directory_path() / ("quorvel_firth_" + tag + "_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const Eigen::Index n = f.y.size();
    pd.covariates = f.X;
    pd.phenotypes_raw = f.y.matrix().replicate(1, P);
    pd.masks = f.mask.replicate(1, P);
    pd.n_analyzed = ArrayXd::Constant(P, static_cast<double>(f.mask.count()));
    es.blups = f.offset.matrix().replicate(1, P);
    es.cov_coef = MatrixXd::Zero(3, P);
    params.n_pheno = P;
    params.trait_mode = 1;
    params.test_mode = true;
    params.firth = params.firth_approx = true;
    params.neff_threads = 4;
    params.pheno_pass = ArrayXb::Constant(P, true);
    params.pheno_fail_nullreg = ArrayXb::Constant(P, false);
    files.out_file = dir + "/o";
    for (int i = 0; i < P; i++) files.pheno_names.push_back("Y" + std::to_string(i + 1));
    fest.null_coefs = MatrixXd::Zero(4, P);  // covariates + 1 rows, as the step-2 set-up sizes it
    fest.null_eta = MatrixXd::Zero(n, P);
  }
  ~NullCase() { std::filesystem::remove_all(dir); }
};

}  // namespace

// Three traits fitted side by side; the ".firth" lines of two chromosomes,
// the list, and the values read back as start values give the same fit.
TEST(NullFirth, FitsWritesAndReadsBack) {
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "gz" : "plain");
    NullCase c(3, gz ? "gz" : "plain");
    c.params.gzip_output = gz;
    c.params.write_null_firth = true;
    open_null_firth_files(c.files, c.fest, c.params, c.sout);
    fit_null_firth(true, 1, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout);
    for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 3; j++) EXPECT_NEAR(c.fest.null_coefs(j, i), gold("null_coef")(j), 1e-4);
      const VectorXd eta = c.f.X * c.fest.null_coefs.col(i).head(3) + c.f.offset.matrix();
      EXPECT_LT((c.fest.null_eta.col(i) - eta).cwiseAbs().maxCoeff(), 1e-12);
    }
    const MatrixXd chr1 = c.fest.null_coefs;
    c.es.blups *= 0.5;  // another chromosome's predictions
    fit_null_firth(true, 2, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout);
    const MatrixXd chr2 = c.fest.null_coefs;
    const std::string list = print_null_firth_info(c.files, c.fest, c.params, c.sout);
    EXPECT_EQ(list, c.files.out_file + "_firth.list");
    std::string expect;
    for (int i = 0; i < 3; i++)
      expect += "Y" + std::to_string(i + 1) + " " + c.dir + "/o_" + std::to_string(i + 1) + ".firth" +
                (gz ? ".gz" : "") + "\n";
    EXPECT_EQ(slurp(list), expect);
    if (!gz) {
      std::ostringstream l1, l2;
      l1 << "1 " << chr1(0, 0) << " " << chr1(1, 0) << " " << chr1(2, 0) << "\n";
      l2 << "2 " << chr2(0, 0) << " " << chr2(1, 0) << " " << chr2(2, 0) << "\n";
      EXPECT_EQ(slurp(c.dir + "/o_1.firth"), l1.str() + l2.str());
    }

    // read back as start values of a later run
    c.files.null_firth_file = list;
    c.params.write_null_firth = false;
    c.params.use_null_firth = true;
    check_beta_start_firth(c.files, c.fest, c.params, c.sout);
    c.fest.null_coefs.setZero();
    get_beta_start_firth(2, &c.fest, 3, &c.params, c.sout);
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) EXPECT_NEAR(c.fest.null_coefs(j, i), chr2(j, i), 1e-5 * std::abs(chr2(j, i)));
    fit_null_firth(true, 2, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout);
    EXPECT_LT((c.fest.null_coefs.topRows(3) - chr2.topRows(3)).cwiseAbs().maxCoeff(), 1e-4);
  }
}

// Output does not depend on the thread count.
TEST(NullFirth, SameFilesWithOneOrFourThreads) {
  std::vector<std::string> texts;
  for (int threads : {1, 4}) {
    NullCase c(4, "thr" + std::to_string(threads));
    c.params.neff_threads = threads;
    c.params.write_null_firth = true;
    for (int i = 0; i < 4; i++) c.es.blups.col(i) *= 0.3 * i;
    open_null_firth_files(c.files, c.fest, c.params, c.sout);
    fit_null_firth(true, 1, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout);
    print_null_firth_info(c.files, c.fest, c.params, c.sout);
    std::string all;
    for (int i = 1; i <= 4; i++) all += slurp(c.dir + "/o_" + std::to_string(i) + ".firth");
    texts.push_back(all);
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_FALSE(texts[0].empty());
}

// A trait whose fit fails is listed and dropped, with a trait whose null
// logistic model had failed before; when every trait fails the run stops
// with the limits of the last attempt.
TEST(NullFirth, FailedTraitsAndAllFailed) {
  {
    NullCase c(3, "fail");
    c.es.blups(5, 1) = std::nan("");  // trait 2 cannot be fitted
    c.params.pheno_pass(2) = false;
    c.params.pheno_fail_nullreg(2) = true;
    fit_null_firth(true, 4, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout);
    EXPECT_EQ(slurp(c.dir + "/o_failedNullFirth_chr4.list"), "Y2\nY3\n");
    EXPECT_TRUE(c.params.pheno_pass(0));
    EXPECT_FALSE(c.params.pheno_pass(1));
    EXPECT_FALSE(c.params.pheno_pass(2));
  }
  {
    NullCase c(2, "nofail");
    fit_null_firth(true, 1, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout);
    EXPECT_FALSE(std::filesystem::exists(c.dir + "/o_failedNullFirth_chr1.list"));
  }
  const std::string tail = " failed to converge for all phenotypes. Try decreasing the maximum step size using "
                           "`--maxstep-null` (currently=";
  {
    NullCase c(2, "all1");
    c.params.niter_max_firth_null = 1;  // "--maxiter-null 1": one Newton-Raphson attempt that cannot converge
    c.params.fix_maxstep_null = true;
    EXPECT_EQ(qtest::error_text([&] { fit_null_firth(true, 1, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout); }),
              "Firth penalized logistic regression" + tail +
                  "25) and increasing the maximum number of iterations using `--maxiter-null` (currently=1).");
    EXPECT_FALSE(std::filesystem::exists(c.dir + "/o_failedNullFirth_chr1.list"));
  }
  {
    NullCase c(2, "all2");
    c.es.blups.setConstant(std::nan(""));
    EXPECT_EQ(qtest::error_text([&] { fit_null_firth(true, 1, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout); }),
              "Firth penalized logistic regression" + tail +
                  "5) and increasing the maximum number of iterations using `--maxiter-null` (currently=5000).");
  }
}

// Full "--firth": the chromosome's null Firth coefficients start the
// per-variant tests; a trait whose null fit fails is listed and dropped with
// the warning, as in the approximate mode, instead of vanishing silently.
TEST(NullFirth, FullModeNullFitsAndFailures) {
  NullCase c(2, "full");
  c.params.firth_approx = false;
  c.es.blups(3, 1) = std::nan("");
  fit_null_firth_full(7, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout);
  for (int j = 0; j < 3; j++) EXPECT_NEAR(c.fest.null_coefs(j, 0), gold("null_coef")(j), 1e-4);
  EXPECT_TRUE(c.params.pheno_pass(0));
  EXPECT_FALSE(c.params.pheno_pass(1));
  EXPECT_EQ(slurp(c.dir + "/o_failedNullFirth_chr7.list"), "Y2\n");
}

// Null Firth Cox model of a time-to-event trait: the penalised fit with the
// offset, against R survival (tests/data/cox).
TEST(NullFirth, CoxModel) {
  const coxtest::Fixture cf = coxtest::load_fixture();
  NullCase c(2, "cox");
  const Eigen::Index n = cf.time.size();
  c.pd.covariates = cf.X;
  for (Eigen::Index i = 0; i < n; i++)
    if (!cf.mask(i)) c.pd.covariates.row(i).setZero();
  c.pd.masks = cf.mask.replicate(1, 2);
  c.es.blups = cf.offset.replicate(1, 2);
  c.es.survival.resize(2);
  c.es.survival[0].setup(cf.time, cf.status, cf.mask, false);
  c.es.cox_null.resize(2);
  c.params.trait_mode = 3;
  c.files.pheno_names = {"T", "E"};
  c.files.t2e_event_map["T"] = "E";
  c.params.pheno_pass(1) = false;  // the event column
  c.fest.null_eta = MatrixXd::Zero(n, 2);
  fit_null_firth_cox(true, 1, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout);
  EXPECT_LT((c.fest.null_coefs.col(0).head(3) - coxtest::gvec("firth_beta")).cwiseAbs().maxCoeff(), 1e-3);
  const VectorXd eta = cf.X * c.fest.null_coefs.col(0).head(3) + cf.offset;
  for (Eigen::Index i = 0; i < n; i++)
    if (cf.mask(i)) {
      EXPECT_NEAR(c.fest.null_eta(i, 0), eta(i), 1e-10);
    }
}

// Bad ".firth" lists and files: each gives its message; lines for other
// traits or other chromosomes are not read.
TEST(NullFirthFiles, BadInput) {
  NullCase c(2, "bad");
  const std::string list = c.dir + "/l.list", f1 = c.dir + "/a.firth", f2 = c.dir + "/b.firth";
  put(f1, "1 0.5 0.25 -0.125\n2 NA 1 1\n");
  put(f2, "1 0.5\n");
  c.files.null_firth_file = list;
  struct Case {
    std::string list_text;
    std::string error;
  };
  const Case cases[] = {
      {"Y1\n", "incorrectly formatted blup list file : " + list},
      {"Y1 " + f1 + " extra\n", "incorrectly formatted blup list file : " + list},
      {"Y1 " + f1 + "\nY1 " + f2 + "\n", "phenotype 'Y1' appears more than once in file."},
      {"Y1 " + c.dir + "/missing.firth\n", "file " + c.dir + "/missing.firth cannot be opened."},
      {"Other " + c.dir + "/missing.firth\nY1 " + f1 + "\n", "(no error)"},
  };
  for (const Case& k : cases) {
    put(list, k.list_text);
    EXPECT_EQ(qtest::error_text([&] { check_beta_start_firth(c.files, c.fest, c.params, c.sout); }), k.error)
        << k.list_text;
  }
  put(list, "Y1 " + f1 + "\nY2 " + f2 + "\n");
  check_beta_start_firth(c.files, c.fest, c.params, c.sout);
  c.fest.null_coefs.setConstant(7);
  get_beta_start_firth(1, &c.fest, 3, &c.params, c.sout);
  EXPECT_EQ(c.fest.null_coefs.col(0), (VectorXd(4) << 0.5, 0.25, -0.125, 7).finished());
  EXPECT_EQ(c.fest.null_coefs.col(1), (VectorXd(4) << 0.5, 7, 7, 7).finished());  // fewer values fill the head
  get_beta_start_firth(3, &c.fest, 3, &c.params, c.sout);                          // no line: unchanged
  EXPECT_EQ(c.fest.null_coefs(0, 1), 0.5);
  EXPECT_EQ(qtest::error_text([&] { get_beta_start_firth(2, &c.fest, 3, &c.params, c.sout); }),
            "no missing values allowed in file");
  EXPECT_EQ(qtest::error_text([&] { get_beta_start_firth(1, &c.fest, 2, &c.params, c.sout); }),
            "file has more predictors than included in analysis (=3 vs 2)");
  put(f2, "\n1 0.5\n");
  EXPECT_EQ(qtest::error_text([&] { get_beta_start_firth(1, &c.fest, 3, &c.params, c.sout); }),
            "error reading null firth estimates file");
}

// Stored start values ("--use-null-firth") that make the null fit fail: the
// warning, and the message of a run where every trait failed, name the file.
TEST(NullFirth, FailedStoredStartNamesTheFile) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "every trait" : "one trait");
    NullCase c(2, all ? "stored_all" : "stored_one");
    const std::string bad = c.dir + "/bad.firth", list = c.dir + "/firth.list";
    put(bad, "1 1e300 -1e300 1e300\n");
    put(list, all ? "Y1 " + bad + "\nY2 " + bad + "\n" : "Y1 " + bad + "\n");
    c.files.null_firth_file = list;
    c.params.use_null_firth = true;
    c.params.fix_maxstep_null = true;  // one attempt from the start values, within 50 iterations
    c.params.niter_max_firth_null = 50;
    check_beta_start_firth(c.files, c.fest, c.params, c.sout);
    testing::internal::CaptureStdout();
    const std::string err =
        qtest::error_text([&] { fit_null_firth(true, 1, &c.fest, &c.pd, &c.es, &c.files, &c.params, c.sout); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: the null Firth fit of phenotype 'Y1' failed from the start values of file '" + bad +
                       "' (given by the '--use-null-firth' list '" + list + "')."),
              std::string::npos)
        << out;
    if (!all) {
      EXPECT_EQ(err, "(no error)");
      EXPECT_FALSE(c.params.pheno_pass(0));
      EXPECT_TRUE(c.params.pheno_pass(1));
      continue;
    }
    EXPECT_NE(err.find(" failed to converge for all phenotypes."), std::string::npos) << err;
    EXPECT_NE(err.find("\nThe fits started from the null Firth estimates of '" + bad + "', '" + bad +
                       "' (the '--use-null-firth' list '" + list + "')"),
              std::string::npos)
        << err;
  }
}
