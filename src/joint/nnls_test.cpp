// The NNLS burden test: OLS, chi-bar-square weights from the estimate's
// covariance, and the two sign-constrained fits with their p-values; with
// weights computed once and reused ("pw"), and in summary-statistics form
// ("ss").
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "joint/nnls.h"

// Fits a linear model by least squares, refits it with all effects held to one sign and then to
// the other, and gives each constrained fit a p-value from mixture weights. State passes through
// members: fit_ols leaves p, XtX, sigma2 and V, the weights step turns V into wts and nw, and the
// sign fits read them all. Hence the order OLS, weights, fits, unless pw_weights supplies weights
// before pw_run. run_planned and finish_planned split that sequence so the weights can be computed
// in between. The ss_ methods start from an estimate and its covariance instead.
NNLS::NNLS() { set_defaults(); }

NNLS::NNLS(int napprox_, bool normalize_, double tol_, bool strict_, int verbose_)
    : napprox(napprox_), normalize(normalize_), tol(tol_), strict(strict_), verbose(verbose_) {
  set_defaults();
}

// Zero in p means no estimate yet and zero in nw no weights yet; the guards further down test for
// both.
void NNLS::set_defaults() {
  p = 0;
  nw = 0;
  reset_results();
}

// Clears outcomes only. wts, nw and V survive, which lets pw_run reset after pw_weights has stored
// its weights. The bhat, selected and stat of a fit also stay, so read them only when converged is
// true.
void NNLS::reset_results() {
  err_msg.clear();
  for (FitNNLS* f : {&fit_pos, &fit_neg}) {
    f->executed = false;
    f->converged = false;
    // -1 lies outside the range of a p-value and marks one that was not computed.
    f->pval = -1;
  }
  best_pos = false;
  pval_min2 = -1;
}

void NNLS::print_param() const {
  std::cout << "NNLS parameters: (weights) napprox = " << napprox << ", normalize = " << normalize
            << "; (model fitting) tol = " << tol << ", maxit = " << maxit << "; (general) verbose = " << verbose
            << std::endl;
}

void NNLS::print_results() const {
  std::cout << "NNLS results: (model fitting pos/neg) executed = " << fit_pos.executed << "/" << fit_neg.executed
            << ", converged = " << fit_pos.converged << "/" << fit_neg.converged
            << "; (inference) pval_min2 = " << pval_min2 << "; (general) error message = \"" << err_msg << "\""
            << std::endl;
}

void NNLS::run(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, int df) {
  reset_results();
  if (verbose) print_param();
  fit_ols(y, X, df);
  compute_weights();
  fit_nnls(y, X);
  if (verbose) print_results();
}

void NNLS::fit_ols(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, int df) {
  if (verbose) std::cout << " NNLS: OLS step" << std::endl;
  p = static_cast<int>(X.cols());
  // A df of 0 selects rows minus columns: 100 rows and 3 columns give 97. A caller whose rows
  // overstate the sample size must pass its own df.
  const double d = df != 0 ? df : static_cast<double>(X.rows() - p);
  XtX = X.transpose() * X;
  // One Cholesky factor serves both the estimate and its covariance. It needs X'X positive
  // definite, so the columns of X must be linearly independent.
  Eigen::LLT<Eigen::MatrixXd> llt(XtX);
  bhat = llt.solve(X.transpose() * y);
  Eigen::VectorXd r = y - X * bhat;
  sigma2 = r.squaredNorm() / d;
  // Since V is sigma2 times the inverse of X'X, XtX / sigma2 is the inverse of V; the fits use
  // that form and need no further inversion.
  V = sigma2 * llt.solve(Eigen::MatrixXd::Identity(p, p));
}

int NNLS::weights_from(const Eigen::Ref<const Eigen::MatrixXd>& M, int n_approx, Eigen::VectorXd& w) {
  std::mt19937_64 fallback;  // never drawn from when the owner set `gen` (as it must)
  std::mt19937_64& engine = gen ? *gen : fallback;
  return jburden_wts_adapt(M, w, engine, n_approx, normalize, verbose, unif);
}

void NNLS::compute_weights() {
  if (verbose) std::cout << " NNLS: Weights step" << std::endl;
  if (p == 0 || p != V.cols()) return;
  Eigen::VectorXd w;
  // The weights go to a local vector first, so a failure leaves wts and nw untouched.
  if (weights_from(V, napprox, w) < 0) {
    err_msg = "error in computing NNLS weights";
    if (strict) {
      std::cout << "ERROR: computing NNLS weights failed" << " by jburden_wts_adapt\n" << std::flush;
      std::exit(255);
    }
    return;
  }
  wts = w;
  nw = static_cast<int>(w.size());
}

void NNLS::set_min2() {
  // Both fits must have converged, otherwise pval_min2 stays -1. On a tie, such as 0.5 and 0.5,
  // best_pos is false and the negative fit counts as best.
  if (fit_pos.converged && fit_neg.converged) {
    pval_min2 = std::min(fit_pos.pval, fit_neg.pval);
    best_pos = fit_neg.pval > fit_pos.pval;
  }
}

void NNLS::fit_nnls(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X) {
  if (verbose) std::cout << " NNLS: Fit step" << std::endl;
  fit_nnls_sign(y, X, false, fit_pos);
  fit_nnls_sign(y, X, true, fit_neg);
  set_min2();
}

void NNLS::fit_nnls_sign(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                         bool neg, FitNNLS& fit) {
  // There is one weight for each possible number of nonzero effects, 0 to p, so p = 3 needs 4.
  // Weights of another length skip the fit and leave executed false.
  if (p == 0 || p != XtX.cols() || nw == 0 || wts.size() != p + 1) return;
  fit_sign(y, X, neg, fit);
}

void NNLS::fit_sign(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, bool neg,
                    FitNNLS& fit) {
  fit.executed = true;
  Eigen::VectorXd b;
  std::vector<bool> sel;
  const int rc = jburden_fit_nnls(y, X, b, sel, tol, neg, maxit, maxit_inner, verbose);
  finish_fit(rc, " by jburden_fit_nnls\n", b, sel, XtX / sigma2, fit);
}

// Does the OLS and both sign fits now and leaves the p-values to finish_planned. With draw false,
// the caller must call draw_plan before the plan's tasks are computed.
void NNLS::run_planned(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                       int df, WeightPlan& plan, bool draw) {
  reset_results();
  if (verbose) print_param();
  fit_ols(y, X, df);
  planned_ = p != 0 && p == V.cols();  // compute_weights draws nothing otherwise
  draws_left_ = false;
  if (!planned_) return;
  if (verbose) std::cout << " NNLS: Weights step" << std::endl;
  draws_left_ = true;
  if (draw) draw_plan(plan);
  // The fits do not depend on the weights' values; their p-values come with
  // the weights (finish_fit's p-value from the empty weights is replaced).
  if (p != XtX.cols()) return;
  if (verbose) std::cout << " NNLS: Fit step" << std::endl;
  // Calls fit_sign directly because the guard in fit_nnls_sign would skip the fit while nw is
  // still 0.
  fit_sign(y, X, false, fit_pos);
  fit_sign(y, X, true, fit_neg);
}

// The flag lets the random draws happen at most once per run_planned. They come from the same V,
// napprox and generators that compute_weights would use.
void NNLS::draw_plan(WeightPlan& plan) {
  if (!draws_left_) return;
  draws_left_ = false;
  std::mt19937_64 fallback;  // never drawn from when the owner set `gen` (as it must)
  jburden_wts_plan(V, gen ? *gen : fallback, napprox, unif, plan);
}

// The tasks of the plan must have been computed by now. An exception caught while computing them
// is rethrown from jburden_wts_finish.
void NNLS::finish_planned(const WeightPlan& plan) {
  if (planned_) {
    Eigen::VectorXd w;
    if (jburden_wts_finish(plan, w, normalize, verbose) < 0) {
      // As run: no fit is made without weights.
      reset_results();
      err_msg = "error in computing NNLS weights";
      if (strict) {
        std::cout << "ERROR: computing NNLS weights failed" << " by jburden_wts_adapt\n" << std::flush;
        std::exit(255);
      }
    } else {
      wts = w;
      nw = static_cast<int>(w.size());
      // finish_fit has already stored stat, so only the tail probability is needed here. set_min2
      // must follow, as it compares these p-values.
      for (FitNNLS* f : {&fit_pos, &fit_neg})
        if (f->converged) f->pval = jburden_pchisq_bar(f->stat, wts);
      set_min2();
    }
  }
  if (verbose) print_results();
}

void NNLS::finish_fit(int rc, const char* by, const Eigen::VectorXd& b, const std::vector<bool>& sel,
                      const Eigen::MatrixXd& precision, FitNNLS& fit) {
  if (rc < 0) {
    err_msg = "error in computing NNLS model fit";
    if (strict) {
      std::cout << "ERROR: computing NNLS model fit failed" << by << std::flush;
      std::exit(255);
    }
    fit.converged = false;
    return;
  }
  fit.converged = true;
  fit.bhat = b;
  fit.selected = sel;
  // Squared distance of the estimate from zero in units of its covariance. For b = (0.5, 0) and
  // precision diag(4, 4) stat is 1; weights (0.25, 0.5, 0.25) then give 0.25 * 0.607 + 0.5 *
  // 0.317, about 0.31. The last weight belongs to the point mass at zero and adds nothing.
  fit.stat = b.dot(precision * b);
  fit.pval = jburden_pchisq_bar(fit.stat, wts);
}

static void check_weight_input(const Eigen::Ref<const Eigen::MatrixXd>& M) {
  if (M.rows() == 0) throw std::runtime_error("pw_weights: dimensions (nrows = 0)");
  if (M.cols() == 0) throw std::runtime_error("pw_weights: dimensions (ncols = 0)");
  if (M.rows() != M.cols()) throw std::runtime_error("pw_weights: dimensions");
}

// Recomputes weights from the stored V, so an earlier step must have set it. Existing p-values do
// not change until pw_calc_pvals is called.
void NNLS::pw_weights(int napprox_new) {
  check_weight_input(V);
  Eigen::VectorXd w;
  if (weights_from(V, napprox_new, w) < 0) {
    if (strict) throw std::runtime_error("pw_weights: error in jburden_wts_adapt");
    return;
  }
  napprox = napprox_new;
  wts = w;
  nw = static_cast<int>(w.size());
}

// M may be the covariance up to a positive factor, because orthant probabilities do not depend on
// scale. The member V is not replaced.
void NNLS::pw_weights(const Eigen::MatrixXd& M) {
  check_weight_input(M);
  Eigen::VectorXd w;
  if (weights_from(M, napprox, w) < 0) {
    if (strict) throw std::runtime_error("pw_weights: error in jburden_wts_adapt");
    return;
  }
  wts = w;
  nw = static_cast<int>(w.size());
}

// Only emptiness is checked here; the length is compared with p + 1 when a fit is made.
void NNLS::pw_weights(const Eigen::VectorXd& w) {
  if (w.size() == 0) throw std::runtime_error("pw_weights: dimensions (input weights size = 0)");
  wts = w;
  nw = static_cast<int>(w.size());
}

void NNLS::pw_run(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, int df) {
  if (nw == 0) throw std::runtime_error("pw_run: nw == 0");
  reset_results();
  if (verbose) print_param();
  fit_ols(y, X, df);
  fit_nnls(y, X);
  if (verbose) print_results();
}

// Refreshes the p-values after a change of weights without refitting, since the constrained
// estimates do not depend on the weights.
void NNLS::pw_calc_pvals() {
  if (!(fit_pos.converged && fit_neg.converged)) return;
  if (wts.size() != p + 1) return;
  for (FitNNLS* f : {&fit_pos, &fit_neg}) {
    f->stat = f->bhat.dot((XtX / sigma2) * f->bhat);
    f->pval = jburden_pchisq_bar(f->stat, wts);
  }
  set_min2();
}

void NNLS::ss_weights(const Eigen::Ref<const Eigen::MatrixXd>& V_new) {
  if (verbose) print_param();
  // Dimensions are checked before the inverse is formed.
  if (V_new.rows() == 0) throw std::runtime_error("ss_set_V: dimensions (p = 0)");
  if (V_new.rows() != V_new.cols()) throw std::runtime_error("ss_set_V: dimensions");
  V = V_new;
  Vinv = nnls_inverse(V);
  // p must be set before compute_weights, which returns at once when p differs from the size of V.
  p = static_cast<int>(V.rows());
  compute_weights();
}

// Reuses V, Vinv and the weights left by ss_weights, so many estimates sharing one covariance need
// the costly step once.
void NNLS::ss_run(const Eigen::Ref<const Eigen::VectorXd>& z) {
  reset_results();
  if (verbose) print_param();
  bhat = z;
  if (z.size() == 0) throw std::runtime_error("ss_run: dimensions (p = 0)");
  if (z.size() > std::numeric_limits<int>::max()) throw std::runtime_error("ss_run: dimensions (bhat.size() != p)");
  p = static_cast<int>(z.size());
  if (V.rows() == 0) throw std::runtime_error("ss_run: dimensions (V.rows() = 0)");
  if (Vinv.rows() == 0) throw std::runtime_error("ss_run: dimensions (Vinv.rows() = 0)");
  if (p != V.rows()) throw std::runtime_error("ss_run: dimensions");
  if (V.rows() != Vinv.rows()) throw std::runtime_error("ss_run: dimensions");
  if (nw == 0) throw std::runtime_error("ss_run: weights (nw == 0)");
  if (nw != Vinv.rows() + 1) throw std::runtime_error("ss_run: weights (nw != p + 1");
  if (nw != wts.size()) throw std::runtime_error("ss_run: weights (wts.size() != nw");
  ss_fit_nnls();
  if (verbose) print_results();
}

void NNLS::ss_run(const Eigen::Ref<const Eigen::VectorXd>& z, const Eigen::Ref<const Eigen::MatrixXd>& V_new) {
  reset_results();
  if (verbose) print_param();
  if (V_new.rows() != V_new.cols() || z.size() != V_new.rows()) throw std::runtime_error("ss_run: dimensions");
  bhat = z;
  V = V_new;
  Vinv = nnls_inverse(V);
  p = static_cast<int>(z.size());
  compute_weights();
  ss_fit_nnls();
  if (verbose) print_results();
}

void NNLS::ss_fit_nnls() {
  if (verbose) std::cout << " NNLS: Fit step" << std::endl;
  // Minimising (z - b)' Vinv (z - b) needs only Vinv z and Vinv, which take the places of X'y and
  // X'X in the cross-product solver.
  Eigen::VectorXd h = Vinv * bhat;
  ss_fit_nnls_sign(h, Vinv, false, fit_pos);
  ss_fit_nnls_sign(h, Vinv, true, fit_neg);
  set_min2();
}

void NNLS::ss_fit_nnls_sign(const Eigen::Ref<const Eigen::VectorXd>& h, const Eigen::Ref<const Eigen::MatrixXd>& G,
                            bool neg, FitNNLS& fit) {
  if (p == 0 || nw == 0 || wts.size() != p + 1) return;
  fit.executed = true;
  Eigen::VectorXd b;
  std::vector<bool> sel;
  const int rc = jburden_fit_nnls_cprod(h, G, b, sel, tol, neg, maxit, maxit_inner, verbose);
  finish_fit(rc, " by jburden_fit_nnls_ss\n", b, sel, Vinv, fit);
}
