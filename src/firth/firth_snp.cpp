// Per-variant Firth tests: full and approximate, logistic and Cox.
#include <cmath>
#include <iostream>

#include "firth/firth.h"
#include "models/cox_firth.h"
#include "models/glm.h"
#include "models/survival_data.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Tests one variant at a time with a penalised fit and reports beta, standard error and
// likelihood-ratio statistic, or failed, in a firth_test_result. The full tests append the
// genotype as the last design column and compare a null fit, with that column held at 0, against a
// fit of all columns. The fast tests instead put the null model into an offset and fit the
// genotype coefficient alone. When a first attempt does not converge, further attempts with other
// starts, methods or limits follow before the test is failed.
constexpr int kSnpIterations = 250;  // per-variant iteration cap
constexpr int kSnpMaxStep = 5;       // per-variant maximum step
constexpr int kSeparatedIterations = kSnpIterations;  // last attempt of a full test: the whole budget
constexpr int kHalvings = 25;        // step-halving cap of the Cox fits
constexpr int kSparseMac = 50;       // the carriers-only path applies below this minor allele count
constexpr double kCarrier = 1e-4;    // sparse genotype values above this count as carriers

// [X g]
MatrixXd with_column(const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const VectorXd>& g) {
  // The genotype goes last so that a null fit can leave it out by fitting the first p - 1 columns
  // of the same matrix.
  MatrixXd Xf(X.rows(), X.cols() + 1);
  Xf.leftCols(X.cols()) = X;
  Xf.col(X.cols()) = g;
  return Xf;
}

// A negative statistic fails the test instead of being clipped to 0.
void set_statistic(firth_test_result& out, double lrt) {
  if (lrt < 0)
    out.failed = true;
  else
    out.lrt = lrt;
}

}  // namespace

namespace {

// One call of the full logistic test on the design Xf = [X g]. pv and eta
// carry the means and linear predictor from one call to the next:
// start_known when they already belong to the start value (the null call's
// estimates, where the full call starts).
void logistic_snp_call(int ph, bool is_null, const Eigen::Ref<const ArrayXd>& y, const MatrixXd& Xf,
                       const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                       const Eigen::Ref<const VectorXd>& cov_start, VectorXd& null_coefs, const param& params,
                       ArrayXd& pv, ArrayXd& eta, bool& start_known, firth_test_result& out) {
  const double tol = is_null ? 10 * params.numerical_tolerance : params.tol;
  // The pseudo-Firth fit and its fallback each get half the budget: 250 / 2 = 125 for the full
  // call.
  const int niter = (is_null ? params.niter_max_firth_null : kSnpIterations) / 2;
  const int maxstep = is_null ? params.maxstep_null : kSnpMaxStep;
  const int p = static_cast<int>(Xf.cols());
  const int cols = is_null ? p - 1 : p;

  VectorXd start(p);
  if (is_null) {
    start.head(p - 1) = cov_start.head(p - 1);
    start(p - 1) = 0;
  } else {
    // The full call starts at null_coefs, so a null call must have filled it first, with p entries
    // and the last one 0; the statistic is then measured against the null model.
    start = null_coefs;
  }
  VectorXd beta = start, se;
  double dev0 = 0, dev = 0, lrt = 0;
  bool ok = fit_firth_pseudo(dev0, y, Xf, offset, mask, pv, eta, beta, se, cols, dev, !is_null, lrt, maxstep, niter,
                             tol, params, true, start_known);
  start_known = ok;  // converged fits end with the means at their estimates
  if (!ok) {
    // The null call may go on from where the pseudo fit stopped unless its first coefficient ran
    // beyond 1e12. The full call has to return to the null estimates, since fit_firth measures the
    // statistic from its start.
    if (!is_null || std::abs(beta(0)) > 1e12) beta = start;
    ok = fit_firth(ph, y, Xf, offset, mask, pv, eta, beta, se, cols, dev, !is_null, lrt, maxstep, niter, tol,
                   params, true);
    // the warm start of the fallback may have moved the coefficients
    start_known = ok && !params.use_adam;
  }
  if (!ok && !is_null) {
    // A variant that separates the trait (its carriers exactly the cases, say)
    // has a finite Firth estimate far out, which the fits approach slowly:
    // one longer attempt before the test is given up.
    beta = start;
    ok = fit_firth(ph, y, Xf, offset, mask, pv, eta, beta, se, cols, dev, true, lrt, maxstep, kSeparatedIterations,
                   tol, params, true);
  }
  if (!ok) {
    if (params.verbose) std::cerr << "WARNING: Logistic regression with Firth correction did not converge!\n";
    out.failed = true;
    return;
  }
  if (is_null) {
    null_coefs = beta;
    null_coefs(p - 1) = 0;
    return;
  }
  out.beta = beta(p - 1);
  if (!params.back_correct_se) out.se = se(p - 1);
  set_statistic(out, lrt);
}

}  // namespace

// Runs one of the two calls on its own. With is_null false, null_coefs must come from an earlier
// null call on the same design; pv and eta start empty, hence start_known is false. out.failed is
// set on failure and not cleared on success, so out should arrive fresh.
void fit_firth_logistic_snp(int ph, bool is_null, const Eigen::Ref<const ArrayXd>& y,
                            const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const VectorXd>& g,
                            const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                            const Eigen::Ref<const VectorXd>& cov_start, VectorXd& null_coefs, const param& params,
                            firth_test_result& out) {
  const MatrixXd Xf = with_column(X, g);
  ArrayXd pv, eta;
  bool start_known = false;
  logistic_snp_call(ph, is_null, y, Xf, offset, mask, cov_start, null_coefs, params, pv, eta, start_known, out);
}

// Runs the null call and then the full call on one design. The null call leaves its coefficients
// in null_coefs and, if start_known comes back true, its means in pv and eta, which saves the full
// call from computing them at its start.
void firth_logistic_full_test(int ph, const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
                              const Eigen::Ref<const VectorXd>& g, const Eigen::Ref<const ArrayXd>& offset,
                              const Eigen::Ref<const ArrayXb>& mask, const Eigen::Ref<const VectorXd>& cov_start,
                              VectorXd& null_coefs, const param& params, firth_test_result& out) {
  // per-thread storage, sized at the first variant
  thread_local MatrixXd Xf;
  // These still hold the previous variant's values on entry; start_known = false below keeps them
  // from being used.
  thread_local ArrayXd pv, eta;
  Xf.resize(X.rows(), X.cols() + 1);
  Xf.leftCols(X.cols()) = X;
  Xf.col(X.cols()) = g;
  bool start_known = false;
  logistic_snp_call(ph, true, y, Xf, offset, mask, cov_start, null_coefs, params, pv, eta, start_known, out);
  if (out.failed) return;
  logistic_snp_call(ph, false, y, Xf, offset, mask, cov_start, null_coefs, params, pv, eta, start_known, out);
}

void null_firth_terms(const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const ArrayXd>& eta,
                      const Eigen::Ref<const ArrayXb>& mask, double eps, Eigen::Ref<ArrayXd> p, Eigen::Ref<ArrayXd> w,
                      double& dev) {
  // Local arrays are filled first because an Eigen::Ref output cannot be resized; p and w must
  // already have the length of eta.
  ArrayXd pv, wv;
  get_pvec(pv, eta, eps);
  dev = get_logist_dev(y, pv, mask);
  get_wvec(pv, wv, mask);
  p = pv;
  w = wv;
}

// Fits the genotype coefficient alone, with the null linear predictor as offset. Pseudo-Firth goes
// first; then, for a nonzero start on the carriers-only path, a fit from 0; and last a fit from
// the original start, after which the test fails.
void fit_firth_logistic_snp_fast(const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const VectorXd>& g,
                                 const Eigen::Ref<const ArrayXd>& null_eta, const Eigen::Ref<const ArrayXd>& null_p,
                                 const Eigen::Ref<const ArrayXd>& null_w, double null_dev,
                                 const Eigen::Ref<const ArrayXb>& mask,
                                 const Eigen::SparseVector<double>* sparse, double mac, const int* genocounts,
                                 const param& params, std::vector<int>& samples, firth_test_result& out) {
  const double tol = params.tol;
  const int C = kSnpIterations;
  // With C = 250 this is 50 iterations, raised to 125 on the carriers-only path below.
  int niter_pseudo = C <= 101 ? C / 2 : 50;
  const int niter_nr = C / 2;

  samples.clear();
  // A limit of 0 switches the carriers-only path off, as no count lies below it; otherwise a count
  // of 49 uses it and 50 does not.
  const double mac_limit = params.skip_fast_firth ? 0 : kSparseMac;
  const bool carriers_only = sparse != nullptr && mac < mac_limit;
  if (carriers_only) {
    for (Eigen::SparseVector<double>::InnerIterator it(*sparse); it; ++it)
      if (it.value() > kCarrier && mask(it.index())) samples.push_back(static_cast<int>(it.index()));
    niter_pseudo = C / 2;
  }

  double b0 = 0;
  // The start is the log odds ratio of a 2 x 2 table, used when the counts at 2 and 5 are both 0.
  // Adding 0.5 keeps it finite with empty cells: counts 89 and 9 against 99 and 1 give log(9.5 *
  // 99.5 / (89.5 * 1.5)) = 1.95.
  if (params.qlb_out && genocounts != nullptr && genocounts[2] == 0 && genocounts[5] == 0)
    b0 = std::log(((genocounts[1] + 0.5) * (genocounts[3] + 0.5)) / ((genocounts[0] + 0.5) * (genocounts[4] + 0.5)));

  // Penalised deviance of the offset-only model.
  double I0 = 0;
  if (carriers_only) {
    for (int i : samples) I0 += null_w(i) * g(i) * g(i);
  } else {
    I0 = (mask.select(g.array(), 0.0).square() * null_w).sum();
  }
  // At beta = 0 the information of the single coefficient is the sum of w g^2, so the penalty is
  // its log: null_dev = 100 and I0 = 4 give 100 - 1.386 = 98.614.
  const double dev0 = null_dev - std::log(I0);
  // the model at a start value of 0 is the offset-only one
  offset_model null_model;
  null_model.dev = null_dev;
  // This points into null_p without copying. The model is passed on only when the start is 0,
  // because these means belong to no other start.
  null_model.p = null_p.data();
  const offset_model* at_zero = &null_model;

  double beta = b0, se = 0, lrt = 0;
  const unsigned code = fit_firth_pseudo(dev0, y, g, null_eta, mask, samples, beta, se, lrt, kSnpMaxStep,
                                         niter_pseudo, tol, params, b0 == 0 ? at_zero : nullptr);
  bool ok = code == 0;
  if (!ok && b0 != 0 && carriers_only) {
    if (params.debug)
      std::cerr << "WARNING: Pseudo-firth did not converge (" << code << "; LRT = " << lrt << "; dev0 = " << dev0
                << ") !\n";
    beta = 0;
    ok = fit_firth(dev0, y, g, null_eta, mask, samples, beta, se, lrt, kSnpMaxStep, 100, tol, params, at_zero);
  }
  if (!ok) {
    if (params.debug)
      std::cerr << "WARNING: NR-firth did not converge (" << (b0 != 0 && carriers_only ? 0u : code)
                << "; LRT = " << lrt << ") !\n";
    beta = b0;
    ok = fit_firth(dev0, y, g, null_eta, mask, samples, beta, se, lrt, kSnpMaxStep, niter_nr, tol, params,
                   b0 == 0 ? at_zero : nullptr);
    if (!ok) {
      if (params.verbose)
        std::cerr << "WARNING: Logistic regression with Firth correction did not converge (1; LRT = " << lrt
                  << ") !\n";
      out.failed = true;
      return;
    }
  }
  out.beta = beta;
  if (!params.back_correct_se) out.se = se;
  set_statistic(out, lrt);
}

void fit_firth_cox_snp(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                       const Eigen::Ref<const VectorXd>& g, const Eigen::Ref<const VectorXd>& offset,
                       const param& params, firth_test_result& out) {
  const MatrixXd Xf = with_column(X, g);
  const int p = static_cast<int>(Xf.cols());
  const bool firth = !params.cox_nofirth;
  // This is 5 / 5 = 1: a retry takes smaller steps but has five times the iterations, 1250, and 0
  // in place of tol_cox_obj.
  const int step_retry = kSnpMaxStep / 5;
  const VectorXd none;

  cox_firth null_fit;
  null_fit.setup(data, Xf, offset, p - 1, kSnpIterations, kHalvings, params.tol_cox, params.tol_cox_obj,
                 params.tol_coef, params.maxstep_null, firth, false, none);
  null_fit.fit(data, Xf, offset);
  if (!null_fit.converge) {
    null_fit.setup(data, Xf, offset, p - 1, 5 * kSnpIterations, kHalvings, params.tol_cox, 0, params.tol_coef,
                   step_retry, firth, false, none);
    null_fit.fit(data, Xf, offset);
    if (!null_fit.converge) {
      if (params.verbose) std::cerr << "WARNING: Cox regression with Firth correction null model did not converge!\n";
      out.failed = true;
      return;
    }
  }

  // The full fit starts from the null estimates with the variant at 0, whereas its retry is given
  // an empty start.
  VectorXd start = null_fit.beta;
  start(p - 1) = 0;
  cox_firth full_fit;
  full_fit.setup(data, Xf, offset, p, kSnpIterations, kHalvings, params.tol_cox, params.tol_cox_obj,
                 params.tol_coef, kSnpMaxStep, firth, false, start);
  full_fit.fit(data, Xf, offset);
  if (!full_fit.converge) {
    full_fit.setup(data, Xf, offset, p, 5 * kSnpIterations, kHalvings, params.tol_cox, 0, params.tol_coef,
                   step_retry, firth, false, none);
    full_fit.fit(data, Xf, offset);
    if (!full_fit.converge) {
      if (params.verbose) std::cerr << "WARNING: Cox regression with Firth correction did not converge!\n";
      out.failed = true;
      return;
    }
  }
  out.beta = full_fit.beta(p - 1);
  if (!params.back_correct_se) {
    // The variance of the variant's coefficient is the last diagonal entry of the inverse of the
    // whole information, so uncertainty in the covariates is included.
    const MatrixXd inv = full_fit.info.colPivHouseholderQr().solve(MatrixXd::Identity(p, p));
    out.se = std::sqrt(inv(p - 1, p - 1));
  }
  // The gain in the objective over the null fit is doubled: -340.2 against -343.1 gives 5.8.
  const double lrt = 2 * (full_fit.objective.tail(1)(0) - null_fit.objective.tail(1)(0));
  set_statistic(out, lrt);
}

void fit_firth_cox_snp_fast(const survival_data& data, const Eigen::Ref<const VectorXd>& g,
                            const Eigen::Ref<const VectorXd>& offset, const param& params, firth_test_result& out) {
  const bool firth = !params.cox_nofirth;
  const VectorXd none;
  cox_firth fit;
  fit.setup(data, g, offset, 1, kSnpIterations, kHalvings, params.tol_cox, params.tol_cox_obj, params.tol_coef,
            kSnpMaxStep, firth, false, none);
  fit.fit_1(data, g, offset);
  if (!fit.converge) {
    fit.setup(data, g, offset, 1, 5 * kSnpIterations, kHalvings, params.tol_cox, 0, params.tol_coef,
              kSnpMaxStep / 5, firth, false, none);
    fit.fit_1(data, g, offset);
    if (!fit.converge) {
      if (params.verbose) std::cerr << "WARNING: Cox regression with Firth correction did not converge!\n";
      out.failed = true;
      return;
    }
  }
  out.beta = fit.beta(0);
  // With one coefficient the information is a scalar: info_1 = 25 gives 0.2.
  if (!params.back_correct_se) out.se = 1 / std::sqrt(fit.info_1);
  // The reference is the first objective value of the same fit, so no separate null fit is run.
  const double lrt = 2 * (fit.objective.tail(1)(0) - fit.objective(0));
  set_statistic(out, lrt);
}
