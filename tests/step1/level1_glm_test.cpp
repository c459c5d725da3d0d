// Level 1 of binary, count and time-to-event traits against R (glmnet with
// alpha = 0, an offset, no intercept and no standardisation; coxph with a
// ridge term), on the fixture of tests/data/step1_l1glm (make_reference.R
// explains the mapping of the penalties): fold coefficients and
// cross-validation sums of the K-fold fits, the whole-sample refits of the
// leave-one-out schemes, the Cox path's largest penalty, coefficients and
// held-out deviances; the ADAM start; and the failures (zero weights, no
// convergence) that end one trait and let the others go on.
#include <gtest/gtest.h>

#include <cblas.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "models/cox_ridge.h"
#include "step1/level0.h"
#include "step1/level1.h"
#include "step1_test_util.h"
#include "support/run_binary.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

std::string dir() { return std::string(QUORVEL_TEST_DATA) + "/step1_l1glm"; }

const std::map<std::string, VectorXd>& golden() {
  static std::map<std::string, VectorXd> g = [] {
    std::map<std::string, VectorXd> out;
    std::ifstream in(dir() + "/golden.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream is(line);
      std::string key;
      is >> key;
      std::vector<double> v;
      double x;
      while (is >> x) v.push_back(x);
      out[key] = Eigen::Map<VectorXd>(v.data(), v.size());
    }
    return out;
  }();
  return g;
}
MatrixXd gmat(const std::string& key, int rows) {
  const VectorXd& v = golden().at(key);
  return Eigen::Map<const MatrixXd>(v.data(), rows, v.size() / rows);
}

// The fixture as the records level 1 reads: one trait (columns of data.txt:
// mask, binary y, offset, count y, count offset, time, event, fold).
struct Fixture {
  param params;
  in_files files;
  phenodt pd;
  ridgel1 l1;
  ests e;
  std::vector<MatrixXb> masked_in_folds;
  mstream sout;
  MatrixXd X, D;
  ArrayXb mask;

  // mode 1 binary, 2 count, 3 time-to-event; traits > 1 repeats the trait.
  Fixture(int mode, bool loocv, int traits = 1) {
    openblas_set_num_threads(1);
    X = s1test::read_matrix(dir() + "/X.txt");
    D = s1test::read_matrix(dir() + "/data.txt");
    const Eigen::Index N = X.rows();
    mask = D.col(0).array() > 0.5;
    params.trait_mode = mode;
    params.n_pheno = traits;
    params.n_ridge_l0 = 5;
    params.n_ridge_l1 = 5;
    params.total_n_block = 2;
    params.n_geno_samples = static_cast<uint32_t>(N);
    params.use_loocv = loocv;
    params.pheno_pass = ArrayXb::Constant(traits, true);
    Eigen::ArrayXd h(5);
    h << 0.01, 0.25, 0.5, 0.75, 0.99;
    params.tau_l1.assign(traits, h);
    params.fold_sizes = make_fold_sizes(mask, 3, loocv);
    files.pheno_names.clear();
    for (int t = 0; t < traits; t++) files.pheno_names.push_back("Y" + std::to_string(t + 1));
    const int yc = mode == 1 ? 1 : mode == 2 ? 3 : 5, oc = mode == 1 ? 2 : mode == 2 ? 4 : 2;
    pd.masks = mask.replicate(1, traits).matrix();
    pd.phenotypes_raw = D.col(yc).replicate(1, traits);
    pd.n_analyzed = ArrayXd::Constant(traits, static_cast<double>(mask.count()));
    e.null_linear_pred = D.col(oc).replicate(1, traits);
    if (mode == 3) {
      // time column 0, event column 1
      pd.phenotypes_raw.resize(N, 2);
      pd.phenotypes_raw << D.col(5), D.col(6);
      pd.masks = mask.replicate(1, 2).matrix();
      pd.n_analyzed = ArrayXd::Constant(2, static_cast<double>(mask.count()));
      e.null_linear_pred = D.col(2).replicate(1, 2);
      params.n_pheno = 2;
      params.pheno_pass = ArrayXb::Constant(2, true);
      params.pheno_pass(1) = false;
      params.tau_l1.assign(2, h);
      files.pheno_names = {"T", "E"};
      files.t2e_event_map["T"] = "E";
      pd.cox_lambda_max = ArrayXd::Zero(2);
    }
    const int P = params.n_pheno;
    l1.l0_preds_folds.assign(P, {});
    l1.y_raw_folds.assign(P, {});
    l1.offset_folds.assign(P, {});
    l1.l0_preds.assign(P, MatrixXd());
    l1.fold_id.assign(P, Eigen::ArrayXi());
    for (int t = 0; t < P; t++) {
      if (loocv || mode == 3) {
        l1.l0_preds[t] = X;
        l1.fold_id[t] = D.col(7).cast<int>().array();
        continue;
      }
      Eigen::Index st = 0;
      for (int32_t n_k : params.fold_sizes) {
        l1.l0_preds_folds[t].push_back(X.middleRows(st, n_k));
        l1.y_raw_folds[t].push_back(pd.phenotypes_raw.col(t).segment(st, n_k));
        l1.offset_folds[t].push_back(e.null_linear_pred.col(t).segment(st, n_k));
        st += n_k;
      }
    }
    if (!loocv) {
      Eigen::Index st = 0;
      for (int32_t n_k : params.fold_sizes) {
        masked_in_folds.push_back(pd.masks.middleRows(st, n_k));
        st += n_k;
      }
    }
  }
};

double rel_diff(const MatrixXd& a, const MatrixXd& b) {
  return (a - b).cwiseAbs().maxCoeff() / (1e-3 + b.cwiseAbs().maxCoeff());
}

}  // namespace

// K-fold logistic and Poisson level 1: folds as R drew them, coefficients of
// every fold and penalty (warm-started along the grid) and the six sums.
TEST(Level1Glm, KfoldMatchesGlmnet) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode == 1 ? "logistic" : "poisson");
    Fixture f(mode, false);
    Eigen::Index st = 0;
    for (size_t k = 0; k < f.params.fold_sizes.size(); k++) {
      for (int32_t r = 0; r < f.params.fold_sizes[k]; r++) ASSERT_EQ(f.D(st + r, 7), k);
      st += f.params.fold_sizes[k];
    }
    if (mode == 1)
      ridge_logistic_level_1(&f.files, &f.params, &f.pd, &f.l1, f.masked_in_folds, f.sout);
    else
      ridge_poisson_level_1(&f.files, &f.params, &f.pd, &f.l1, f.masked_in_folds, f.sout);
    ASSERT_FALSE(f.l1.l1_failed(0));
    const std::string fam = mode == 1 ? "binomial" : "poisson";
    for (int k = 0; k < 3; k++)
      EXPECT_LT(rel_diff(f.l1.l1_beta_folds[0][k].topRows(10), gmat(fam + "_fold" + std::to_string(k) + "_beta", 10)),
                2e-5)
          << "fold " << k;
    const MatrixXd sums = gmat(fam + "_kfold_sums", 5);  // penalty x sum
    for (int s = 0; s < 6; s++)
      for (int j = 0; j < 5; j++)
        EXPECT_NEAR(f.l1.cv_sums[s](0, j), sums(j, s), 1e-5 * (1 + std::abs(sums(j, s)))) << s << " " << j;
  }
}

// The whole-sample fits used by the leave-one-out predictions; the binary one
// also from an ADAM start. ADAM repeats exactly whatever the run seed is.
TEST(Level1Glm, WholeSampleFitsMatchGlmnet) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode == 1 ? "logistic" : "poisson");
    Fixture f(mode, true);
    check_l0(0, 0, &f.params, &f.l1, &f.pd, f.sout, false);
    const std::vector<int64_t> chunks = {0, 137, f.X.rows()};  // results do not depend on the chunking
    const MatrixXd ref = gmat(mode == 1 ? "binomial_full_beta" : "poisson_full_beta", 10);
    const ArrayXd y = f.pd.phenotypes_raw.col(0).array(), o = f.e.null_linear_pred.col(0).array();
    const ArrayXb a = f.mask;
    for (int j = 0; j < 5; j++) {
      VectorXd beta = VectorXd::Zero(10);
      ArrayXd m, w;
      const double lambda = f.params.tau_l1[0](j);
      bool ok;
      if (mode == 1) {
        ok = run_log_ridge_loocv(lambda, f.l1.l1_penalty_factors, chunks, beta, m, w, y, f.X, o, a, &f.params, f.sout);
      } else {
        ok = run_ct_ridge_loocv(lambda, f.l1.l1_penalty_factors, chunks, beta, m, y, f.X, o, a, &f.params, f.sout);
      }
      ASSERT_TRUE(ok) << j;
      EXPECT_LT(rel_diff(beta, ref.col(j)), 2e-5) << j;
      if (mode != 1) continue;
      // From ADAM's start the Newton fit ends at the same optimum.
      VectorXd b1 = VectorXd::Zero(10), b2 = VectorXd::Zero(10);
      f.params.rng_seed = 1;
      run_log_ridge_loocv_adam(0, lambda, f.l1.l1_penalty_factors, b1, y, f.X, o, a, &f.params, f.sout);
      f.params.rng_seed = 987654;
      run_log_ridge_loocv_adam(0, lambda, f.l1.l1_penalty_factors, b2, y, f.X, o, a, &f.params, f.sout);
      EXPECT_EQ(0, std::memcmp(b1.data(), b2.data(), sizeof(double) * 10));
      EXPECT_GT(b1.norm(), 0);
      ASSERT_TRUE(run_log_ridge_loocv(lambda, f.l1.l1_penalty_factors, chunks, b1, m, w, y, f.X, o, a, &f.params, f.sout));
      EXPECT_LT(rel_diff(b1, ref.col(j)), 2e-5) << j;
    }
  }
}

// Cox path per fold: largest penalty, coefficients and held-out deviances.
TEST(Level1Glm, CoxPathMatchesCoxph) {
  Fixture f(3, false);
  testing::internal::CaptureStdout();  // the path's trace goes to standard output
  ridge_cox_level_1(&f.files, &f.params, &f.pd, &f.l1, &f.e, f.sout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("   -on phenotype T..."), std::string::npos);
  ASSERT_FALSE(f.l1.l1_failed(0));
  const VectorXd lam = golden().at("cox_lambda");
  EXPECT_NEAR(f.pd.cox_lambda_max(0), lam(0), 1e-9 * lam(0));
  for (int j = 0; j < 5; j++) EXPECT_NEAR(f.params.tau_l1[0](j), lam(j), 1e-9 * lam(j));
  // The level-1 fits stop at a relative change of the objective of 1e-4,
  // short of the optimum; run to a tight tolerance the same path reaches it.
  const ArrayXb mask = f.mask;
  const Eigen::ArrayXi fold = f.D.col(7).cast<int>().array();
  for (int k = 0; k < 3; k++) {
    const MatrixXd ref = gmat("cox_fold" + std::to_string(k) + "_beta", 10);
    EXPECT_LT(rel_diff(f.l1.l1_beta_folds[0][k], ref), 0.1) << "fold " << k;
    const ArrayXb train = mask && (fold != k);
    survival_data d;
    d.setup(f.D.col(5), f.D.col(6), train, true);
    const VectorXd o = f.D.col(2);
    cox_ridge_path path(d, f.X, o, train, 5, 1e-4, lam, 20000, 100, 1e-13, false);
    testing::internal::CaptureStdout();
    path.fit(d, f.X, o, train);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(rel_diff(path.beta, ref), 1e-6) << "fold " << k;
  }
  const VectorXd dev = golden().at("cox_kfold_dev");
  for (int j = 0; j < 5; j++) EXPECT_NEAR(f.l1.cv_sums[5](0, j), dev(j), 1e-3 * dev(j)) << j;
  EXPECT_EQ(f.l1.cv_sums[0].cwiseAbs().maxCoeff(), 0);
  // the event column is no trait after level 1
  EXPECT_FALSE(f.params.pheno_pass(1));
}

// Failures end the trait with their message and leave the other traits
// fitted: a weight that is not a number (logistic), a fitted mean that
// underflows to 0 (Poisson), and an iteration cap of 1.
TEST(Level1Glm, FailuresEndOneTraitOnly) {
  for (bool loocv : {false, true}) {
    for (int mode : {1, 2}) {
      SCOPED_TRACE(std::string(loocv ? "leave-one-out " : "K-fold ") + (mode == 1 ? "logistic" : "poisson"));
      Fixture f(mode, loocv, 2);
      // the second trait's offset spoils its first analysed sample
      // (its last analysed sample: every training set of the K-fold scheme
      // but the last holds it)
      Eigen::Index r0 = f.X.rows() - 1;
      while (!f.mask(r0)) r0--;
      f.e.null_linear_pred(r0, 1) = mode == 1 ? NAN : -800.0;
      const Eigen::Index in_last = r0 - (f.X.rows() - f.params.fold_sizes.back());
      if (!loocv) f.l1.offset_folds[1][2](in_last, 0) = f.e.null_linear_pred(r0, 1);
      testing::internal::CaptureStdout();
      if (mode == 1 && loocv)
        ridge_logistic_level_1_loocv(&f.files, &f.params, &f.pd, &f.e, &f.l1, f.sout);
      else if (mode == 1)
        ridge_logistic_level_1(&f.files, &f.params, &f.pd, &f.l1, f.masked_in_folds, f.sout);
      else if (loocv)
        ridge_poisson_level_1_loocv(&f.files, &f.params, &f.pd, &f.e, &f.l1, f.sout);
      else
        ridge_poisson_level_1(&f.files, &f.params, &f.pd, &f.l1, f.masked_in_folds, f.sout);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_FALSE(f.l1.l1_failed(0));
      EXPECT_TRUE(f.l1.l1_failed(1));
      // (the vectorised exp may stop short of 0: such a Poisson fit then fails
      // by not converging)
      if (mode == 1)
        EXPECT_NE(out.find("ERROR: Zeros occurred in Var(Y) during ridge logistic regression"), std::string::npos) << out;
      else
        EXPECT_TRUE(out.find("ERROR: Zeros occurred in Var(Y) during ridge poisson regression") != std::string::npos ||
                    out.find("poisson regression did not converge! (Increase --niter)") != std::string::npos)
            << out;
      EXPECT_GT(f.l1.cv_sums[5](0, 4), 0);
      EXPECT_EQ(f.l1.cv_sums[5](1, 4), 0);
    }

    // One iteration is not enough from a zero start.
    Fixture g(2, loocv);
    g.params.niter_max_ridge = 1;
    testing::internal::CaptureStdout();
    if (loocv)
      ridge_poisson_level_1_loocv(&g.files, &g.params, &g.pd, &g.e, &g.l1, g.sout);
    else
      ridge_poisson_level_1(&g.files, &g.params, &g.pd, &g.l1, g.masked_in_folds, g.sout);
    const std::string out2 = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(g.l1.l1_failed(0));
    EXPECT_NE(out2.find(loocv ? "WARNING: Ridge poisson regression did not converge! (Increase --niter)"
                              : "WARNING: Penalized poisson regression did not converge! (Increase --niter)"),
              std::string::npos)
        << out2;
  }
}

// The ridge Cox fit halves a step only when the penalised deviance rises:
// on the way to the optimum of a penalised fit the bare deviance rises at
// some iterations (sound steps that a rule on it would halve), and the fit
// still ends at coxph's coefficients.
TEST(Level1Glm, CoxHalvingFollowsThePenalisedDeviance) {
  Fixture f(3, false);
  const VectorXd lam = golden().at("cox_lambda");
  const ArrayXb train = f.mask && (f.D.col(7).cast<int>().array() != 0);
  survival_data d;
  d.setup(f.D.col(5), f.D.col(6), train, true);
  const VectorXd o = f.D.col(2);
  int rises = 0;
  for (int j = 0; j < 5; j++) {
    testing::internal::CaptureStdout();
    cox_ridge r(d, f.X, o, train, lam(j), 20000, 100, 1e-13, false, VectorXd(), -999);
    r.fit(d, f.X, o, train);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.converge) << j;
    EXPECT_EQ(trace.find("Deviance increases"), std::string::npos) << j;
    const VectorXd dev = r.get_deviance_all(), obj = r.get_object_all();
    for (Eigen::Index k = 1; k < dev.size(); k++) {
      if (dev(k) > dev(k - 1) + 1e-13) rises++;
      // the criterion minimised: deviance + lambda |beta|^2 = 2 objective - deviance
      EXPECT_LE(2 * obj(k) - dev(k), 2 * obj(k - 1) - dev(k - 1) + 1e-13) << j << " " << k;
    }
    EXPECT_LT(rel_diff(r.beta, gmat("cox_fold0_beta", 10).col(j)), 1e-6) << j;
  }
  EXPECT_GT(rises, 0);
}

namespace {

// The fixture as a run object up to the prediction files: chromosome 1 holds
// block 1 (predictors 1-5), chromosome 2 block 2 (predictors 6-10).
void to_run(Fixture& f, Data& d, const std::string& out) {
  d.params = f.params;
  d.files.pheno_names = f.files.pheno_names;
  d.files.out_file = out;
  d.pheno_data = f.pd;
  d.l1_ests = f.l1;
  d.m_ests = f.e;
  d.masked_in_folds = f.masked_in_folds;
  d.params.n_chrom = 23;
  d.chr_map[1] = {5, 1};
  d.chr_map[2] = {5, 1};
  d.n_chrom_blocks = 2;
  d.predictions.assign(1, MatrixXd::Zero(f.X.rows(), 2));
  d.in_filters.analysis_mask = f.mask;
  for (Eigen::Index s = 0; s < f.X.rows(); s++) d.params.sample_index["s" + std::to_string(s) + "_x"] = s;
  d.l1_ests.l0_usable = MatrixXb::Constant(10, d.params.n_pheno, true);
  d.l1_ests.chr_removed_counts = Eigen::ArrayXi::Zero(23);
}

// In-memory per-chromosome parts of the last trait written.
MatrixXd run_output(Data& d) {
  testing::internal::CaptureStdout();
  d.output();
  testing::internal::GetCapturedStdout();
  return d.predictions[0];
}

}  // namespace

// Predictions of binary and count traits. K-fold: each sample's parts are
// its own level-0 predictions times its fold's coefficients (checked with
// R's). Leave-one-out: the one-step left-out parts follow the exact ones of
// K-fold with one analysed sample per fold (correlation > 0.999, the
// one-step form being an approximation); --l1-full gives X beta of the
// whole-sample refit (R's coefficients).
TEST(Level1Glm, PredictionsOfBinaryAndCountTraits) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode == 1 ? "logistic" : "poisson");
    const std::string fam = mode == 1 ? "binomial" : "poisson";
    const std::string dir = qtest::scratch_dir("l1_glm_preds");
    // K-fold, 3 folds
    Fixture f3(mode, false);
    Data k3;
    to_run(f3, k3, dir + "/k3");
    if (mode == 1)
      ridge_logistic_level_1(&k3.files, &k3.params, &k3.pheno_data, &k3.l1_ests, k3.masked_in_folds, k3.sout);
    else
      ridge_poisson_level_1(&k3.files, &k3.params, &k3.pheno_data, &k3.l1_ests, k3.masked_in_folds, k3.sout);
    const MatrixXd sums = gmat(fam + "_kfold_sums", 5);
    int best = 0;
    for (int j = 1; j < 5; j++)
      if (sums(j, 5) < sums(best, 5)) best = j;
    const MatrixXd parts = run_output(k3);
    Eigen::Index st = 0;
    for (int k = 0; k < 3; k++) {
      const Eigen::Index n_k = f3.params.fold_sizes[k];
      const VectorXd b = gmat(fam + "_fold" + std::to_string(k) + "_beta", 10).col(best);
      const MatrixXd Xk = f3.X.middleRows(st, n_k);
      EXPECT_LT((parts.col(0).segment(st, n_k) - Xk.leftCols(5) * b.head(5)).cwiseAbs().maxCoeff(), 1e-5);
      EXPECT_LT((parts.col(1).segment(st, n_k) - Xk.rightCols(5) * b.tail(5)).cwiseAbs().maxCoeff(), 1e-5);
      st += n_k;
    }
    const std::string list = qtest::read_file(dir + "/k3_pred.list");
    EXPECT_EQ(list, "Y1 " + dir + "/k3_1.loco\n");

    // K-fold with one analysed sample per fold against leave-one-out.
    Fixture fn(mode, false), fl(mode, true), ff(mode, true);
    {
      // rebuild the fold data for N_a folds
      fn.params.fold_sizes = make_fold_sizes(fn.mask, static_cast<int32_t>(fn.mask.count()), false);
      fn.l1.l0_preds_folds[0].clear();
      fn.l1.y_raw_folds[0].clear();
      fn.l1.offset_folds[0].clear();
      fn.masked_in_folds.clear();
      Eigen::Index s0 = 0;
      for (int32_t n_k : fn.params.fold_sizes) {
        fn.l1.l0_preds_folds[0].push_back(fn.X.middleRows(s0, n_k));
        fn.l1.y_raw_folds[0].push_back(fn.pd.phenotypes_raw.col(0).segment(s0, n_k));
        fn.l1.offset_folds[0].push_back(fn.e.null_linear_pred.col(0).segment(s0, n_k));
        fn.masked_in_folds.push_back(fn.pd.masks.middleRows(s0, n_k));
        s0 += n_k;
      }
    }
    Data kn, lo, full;
    to_run(fn, kn, dir + "/kn");
    to_run(fl, lo, dir + "/lo");
    to_run(ff, full, dir + "/full");
    full.params.l1_full_samples = mode == 1;
    if (mode == 1) {
      ridge_logistic_level_1(&kn.files, &kn.params, &kn.pheno_data, &kn.l1_ests, kn.masked_in_folds, kn.sout);
      ridge_logistic_level_1_loocv(&lo.files, &lo.params, &lo.pheno_data, &lo.m_ests, &lo.l1_ests, lo.sout);
      ridge_logistic_level_1_loocv(&full.files, &full.params, &full.pheno_data, &full.m_ests, &full.l1_ests, full.sout);
    } else {
      ridge_poisson_level_1(&kn.files, &kn.params, &kn.pheno_data, &kn.l1_ests, kn.masked_in_folds, kn.sout);
      ridge_poisson_level_1_loocv(&lo.files, &lo.params, &lo.pheno_data, &lo.m_ests, &lo.l1_ests, lo.sout);
    }
    // the same criterion per penalty, within the one-step approximation
    for (int j = 0; j < 5; j++)
      EXPECT_NEAR(lo.l1_ests.cv_sums[5](0, j), kn.l1_ests.cv_sums[5](0, j), 2e-3 * kn.l1_ests.cv_sums[5](0, j)) << j;
    const MatrixXd pk = run_output(kn), pl = run_output(lo);
    for (int g = 0; g < 2; g++) {
      std::vector<double> a, b;
      for (Eigen::Index s = 0; s < pk.rows(); s++)
        if (fn.mask(s)) a.push_back(pk(s, g)), b.push_back(pl(s, g));
      const Eigen::Map<VectorXd> A(a.data(), a.size()), B(b.data(), b.size());
      const VectorXd ac = A.array() - A.mean(), bc = B.array() - B.mean();
      EXPECT_GT(ac.dot(bc) / std::sqrt(ac.squaredNorm() * bc.squaredNorm()), 0.999) << "chromosome " << g + 1;
    }
    if (mode != 1) continue;
    const MatrixXd pf = run_output(full);
    const int bf = best_l1_index((full.l1_ests.cv_sums[5].row(0).array() / full.pheno_data.n_analyzed(0)).transpose());
    const VectorXd b = gmat("binomial_full_beta", 10).col(bf);
    EXPECT_LT((pf.col(0) - f3.X.leftCols(5) * b.head(5)).cwiseAbs().maxCoeff(), 1e-5);
    EXPECT_LT((pf.col(1) - f3.X.rightCols(5) * b.tail(5)).cwiseAbs().maxCoeff(), 1e-5);
  }
}

// A time-to-event pair whose time column is not selected for level 1 has no
// level-0 predictions and is not fitted; a one-value Cox grid is the largest
// penalty alone.
TEST(Level1Glm, CoxUnselectedPairAndOneValueGrid) {
  Fixture off(3, false);
  off.params.pheno_pass(0) = false;
  off.l1.l0_preds[0].resize(0, 0);  // level 0 fills nothing for it
  testing::internal::CaptureStdout();
  ridge_cox_level_1(&off.files, &off.params, &off.pd, &off.l1, &off.e, off.sout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("-on phenotype T"), std::string::npos) << out;
  EXPECT_FALSE(off.l1.l1_failed(0));
  EXPECT_EQ(off.l1.cv_sums[5].cwiseAbs().maxCoeff(), 0);

  Fixture one(3, false);
  one.params.n_ridge_l1 = 1;
  one.params.tau_l1.assign(2, Eigen::ArrayXd::Constant(1, 0.5));
  testing::internal::CaptureStdout();
  ridge_cox_level_1(&one.files, &one.params, &one.pd, &one.l1, &one.e, one.sout);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(one.params.tau_l1[0].size(), 1);
  EXPECT_DOUBLE_EQ(one.params.tau_l1[0](0), one.pd.cox_lambda_max(0));
  EXPECT_NEAR(one.params.tau_l1[0](0), golden().at("cox_lambda")(0), 1e-9 * one.params.tau_l1[0](0));
  EXPECT_TRUE(std::isfinite(one.l1.cv_sums[5](0, 0)));
  EXPECT_GT(one.l1.cv_sums[5](0, 0), 0);
}

// A refit on all samples that fails (here: one iteration allowed) writes no
// LOCO file and no list line, and says so; the level-1 sums were sound.
TEST(Level1Glm, FailedRefitWritesNothing) {
  for (int mode : {1, 2}) {
    const std::string dir = qtest::scratch_dir("l1_glm_refit");
    Fixture f(mode, true);
    Data d;
    to_run(f, d, dir + "/o");
    testing::internal::CaptureStdout();
    if (mode == 1)
      ridge_logistic_level_1_loocv(&d.files, &d.params, &d.pheno_data, &d.m_ests, &d.l1_ests, d.sout);
    else
      ridge_poisson_level_1_loocv(&d.files, &d.params, &d.pheno_data, &d.m_ests, &d.l1_ests, d.sout);
    ASSERT_FALSE(d.l1_ests.l1_failed(0));
    d.params.niter_max_ridge = 1;
    // With no trait left the run stops: an empty list is no success.
    std::string err;
    try {
      d.output();
    } catch (const std::string& e) {
      err = e;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("no LOCO predictions were written: level 1 failed for every phenotype."), std::string::npos)
        << err;
    EXPECT_NE(out.find("Level 1 model did not converge. LOCO predictions calculations are skipped."),
              std::string::npos)
        << out;
    EXPECT_FALSE(std::ifstream(dir + "/o_1.loco").good());
    EXPECT_EQ(qtest::read_file(dir + "/o_pred.list"), "");
  }
}
