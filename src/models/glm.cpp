// Logistic and Poisson regression blocks and the IRLS fitters.
#include "models/glm.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <Eigen/QR>

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// ------------------------------------------------------------ means and weights

void get_pvec(ArrayXd& p, const Eigen::Ref<const ArrayXd>& eta, double eps) {
  // The two bounds sum to 1, so the clamp is symmetric: eps = 0.01 gives hi = 0.990099 and lo =
  // 0.009901. Large predictors therefore keep a probability whose logarithm and p(1 - p) can still
  // be used.
  const double hi = 1 / (1 + eps);
  const double lo = eps / (1 + eps);
  // One coefficient-wise pass; a NaN predictor fails both tests and stays NaN.
  ArrayXd out = (eta > 30).select(hi, (eta < -30).select(lo, 1 - 1 / (1 + eta.exp())));
  p.swap(out);
}

void get_pvec(ArrayXd& eta, ArrayXd& p, double b, const Eigen::Ref<const ArrayXd>& offset,
              const Eigen::Ref<const VectorXd>& x, double eps) {
  eta = offset + b * x.array();
  get_pvec(p, eta, eps);
}

void get_pvec(ArrayXd& eta, ArrayXd& p, const Eigen::Ref<const VectorXd>& beta,
              const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const MatrixXd>& X, double eps) {
  eta = offset + (X * beta).array();
  get_pvec(p, eta, eps);
}

void get_pvec_poisson(ArrayXd& eta, ArrayXd& mu, const Eigen::Ref<const VectorXd>& beta,
                      const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const MatrixXd>& X,
                      double /*eps*/) {
  // Without a clamp, exp overflows to infinity for eta above about 709 and underflows to 0 far
  // below zero; fit_poisson tests for that 0 before it divides by mu.
  eta = offset + (X * beta).array();
  mu = eta.exp();
}

void get_wvec(const Eigen::Ref<const ArrayXd>& p, ArrayXd& w, const Eigen::Ref<const ArrayXb>& mask) {
  // The 1.0 outside the mask lets callers divide by w for every sample, and keeps excluded samples
  // from setting off the zero test of the other overload. Inside the mask p = 0.1 gives 0.09.
  ArrayXd out = mask.select(p * (1 - p), 1.0);
  w.swap(out);
}

bool get_wvec(const Eigen::Ref<const ArrayXd>& p, ArrayXd& w, const Eigen::Ref<const ArrayXb>& mask,
              double /*eps*/) {
  get_wvec(p, w, mask);
  for (Eigen::Index j = 0; j < w.size(); j++)
    if (w(j) == 0 || std::isnan(w(j))) return true;
  return false;
}

// ------------------------------------------------------ likelihoods, deviances

double compute_log_lik_bern(double y, double p) {
  if (y != 0 && !std::isnan(y)) return -std::log(p);
  // log1p keeps the digits of a tiny p: for p = 1e-20, 1 - p rounds to 1 and a plain log would
  // return 0.
  return -std::log1p(-p);
}

double get_logist_dev(const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const ArrayXd>& p,
                      const Eigen::Ref<const ArrayXb>& mask) {
  double s = 0;
  // The mask is tested before the terms are computed, so a missing-value code or NaN in an
  // excluded sample cannot reach the sum.
  for (Eigen::Index j = 0; j < y.size(); j++)
    if (mask(j)) s += compute_log_lik_bern(y(j), p(j));
  return 2 * s;
}

// Because log(y!) is left out the value can be negative: y = 5, mu = 5 gives 5 - 8.047 = -3.047.
// Callers must not expect a deviance built from it to be at least 0.
double compute_log_lik_poisson(double y, double mu) { return mu - y * std::log(mu); }

double get_poisson_dev(const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const ArrayXd>& mu,
                       const Eigen::Ref<const ArrayXb>& mask) {
  double s = 0;
  for (Eigen::Index j = 0; j < y.size(); j++)
    if (mask(j)) s += compute_log_lik_poisson(y(j), mu(j));
  return 2 * s;
}

double y_log_ypi(double y, double p) {
  // The limit of y log(y/p) at y = 0 is 0, while evaluating the formula there would multiply 0 by
  // an infinite logarithm.
  if (y == 0 || std::isnan(y)) return y;
  return y * std::log(y / p);
}

double get_deviance_logistic(const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const ArrayXd>& p,
                             const Eigen::Ref<const ArrayXd>& w, const Eigen::Ref<const ArrayXb>& mask) {
  double s = 0;
  // For a 0/1 outcome one of the two terms vanishes: y = 1, p = 0.8, w = 1 leaves 2 log(1/0.8) =
  // 0.446.
  for (Eigen::Index j = 0; j < y.size(); j++)
    if (mask(j)) s += 2 * w(j) * (y_log_ypi(y(j), p(j)) + y_log_ypi(1 - y(j), 1 - p(j)));
  return s;
}

// --------------------------------------------------------------- IRLS fitters

namespace {

// Up to the first five coefficients, blank-separated.
std::string head5(const VectorXd& b) {
  std::ostringstream o;
  o << std::setprecision(16);
  for (Eigen::Index i = 0; i < std::min<Eigen::Index>(5, b.size()); i++) o << (i ? " " : "") << b(i);
  return o.str();
}

std::string all_coefs(const VectorXd& b) {
  std::ostringstream o;
  o << std::setprecision(16);
  for (Eigen::Index i = 0; i < b.size(); i++) o << (i ? " " : "") << b(i);
  return o.str();
}

// Solves X' diag(wm) X beta = X' diag(wm) z by a column-pivoting QR.
VectorXd irls_solve(const Eigen::Ref<const MatrixXd>& X, const ArrayXd& wm, const ArrayXd& z) {
  // Callers set wm to 0 outside the mask, so excluded rows add nothing to either side of the
  // normal equations.
  const MatrixXd XtW = X.transpose() * wm.matrix().asDiagonal();
  const MatrixXd A = XtW * X;
  const VectorXd b = XtW * z.matrix();
  return A.colPivHouseholderQr().solve(b);
}

}  // namespace

bool fit_logistic(const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
                  const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask, ArrayXd& p,
                  ArrayXd& eta, VectorXd& beta, const param* params, mstream& sout, bool decrease,
                  double tol) {
  const int cap = params->niter_max;
  const double eps = params->numtol_eps;
  const int max_trials = 25;
  // The caller's p and eta must describe the same starting point: this deviance comes from p, and
  // the first working response uses both. The starting beta matters only as the point that
  // rejected steps are halved towards.
  double dev_old = get_logist_dev(y, p, mask);
  double dev_new = dev_old;
  double dev_diff = 0;
  double s = 0;
  int iter = 1;
  bool small_score_seen = false;  // the score maximum dropped below 1 early on
  bool by_score = false;
  if (cap < 1) return false;

  ArrayXd w, z;
  VectorXd beta_new = beta;
  while (true) {
    if (get_wvec(p, w, mask, eps)) {
      if (params->verbose) sout << "ERROR: Zeros occurred in Var(Y) during logistic regression.\n";
      return false;
    }
    const ArrayXd wm = mask.select(w, 0.0);
    // The offset is taken out because the solve is for X beta alone. With eta = 0, offset = 0, p =
    // 0.5 and y = 1 the response is 0 + 0.5/0.25 = 2.
    z = mask.select((eta - offset) + (y - p) / w, 0.0);
    beta_new = irls_solve(X, wm, z);

    // Trial steps, halved towards beta until accepted.
    for (int h = 1;; h++) {
      // Each trial overwrites eta and p, so after a rejected step they belong to that trial and
      // not to beta.
      get_pvec(eta, p, beta_new, offset, X, eps);
      dev_new = get_logist_dev(y, p, mask);
      if (params->debug)
        std::cerr << std::setprecision(16) << "HS#" << h << ": p in (" << p.minCoeff() << "," << p.maxCoeff()
                  << "); dev " << dev_old << "->" << dev_new << " \n";
      // Excluded samples are replaced by 0.5 and pass both tests; a NaN in an analysed sample
      // fails them and forces another halving.
      bool ok = (mask.select(p, 0.5) > 0).all() && (mask.select(p, 0.5) < 1).all();
      if (decrease) ok = ok && (dev_new < dev_old);
      if (ok) break;
      // Trial 1 is the full step, so trial 25 has been halved 24 times before the fit gives up.
      if (h == max_trials) return false;
      // The midpoint with the last accepted beta: from beta = 0 and a full step to 4, the trials
      // are 4, 2, 1 and so on.
      beta_new = (beta_new + beta) / 2;
    }

    const VectorXd score = X.transpose() * mask.select(y - p, 0.0).matrix();
    s = score.size() > 0 ? score.cwiseAbs().maxCoeff() : 0.0;
    // This exit comes before beta is updated, which is why beta is assigned again after the loop.
    if (s < tol) {
      by_score = true;
      break;
    }
    // Divergence guard: an early small score that grows large later fails the fit.
    if (!small_score_seen && iter <= 19)
      small_score_seen = (s < 1);
    else if (small_score_seen && iter >= 21 && s > 5)
      return false;

    // The 0.1 keeps the ratio finite for a deviance near 0: a move from 100 to 99.9 gives 0.1/100
    // = 0.001. A small value does not end the loop; it is consulted only once the iteration cap is
    // reached.
    dev_diff = std::fabs(dev_new - dev_old) / (0.1 + std::fabs(dev_new));
    if (params->debug)
      std::cerr << "#" << iter << ": score_max=" << s << ";dev_diff=" << dev_diff
                << "; beta.head=" << head5(beta_new) << "\n";
    beta = beta_new;
    if (iter == cap) {
      iter = cap + 1;
      break;
    }
    iter++;
    dev_old = dev_new;
  }

  if (params->debug)
    std::cerr << "Log. reg iter#" << iter << ": beta=" << all_coefs(beta_new) << "; score_max=" << s
              << ";dev_diff=" << dev_diff << "\n";
  // After the cap the last relative change must be below tol but not exactly 0; a score below tol
  // is sufficient on its own.
  const bool converged = by_score || (dev_diff > 0 && dev_diff < tol);
  if (!converged) return false;
  beta = beta_new;
  return true;
}

bool fit_poisson(const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
                 const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask, ArrayXd& mu,
                 ArrayXd& eta, VectorXd& beta, const param* params, mstream& sout) {
  const int cap = params->niter_max;
  // One tolerance serves both the score test in the loop and the deviance test after it.
  const double tol = params->tol_dev;
  const double eps = params->numtol_eps;
  const int max_trials = 25;
  double dev_old = get_poisson_dev(y, mu, mask);
  double dev_new = dev_old;
  double s = 0;
  int iter = 1;
  bool by_score = false;
  if (params->debug) std::cerr << std::setprecision(16) << "\nstarting deviance: " << dev_old << "\n";
  if (cap < 1) return false;

  // An analysed mean of 0 (or not a number) leaves no IRLS weight.
  auto zero_mean = [&](const ArrayXd& m) {
    // Only analysed samples count here, since mu is computed for excluded ones as well.
    for (Eigen::Index j = 0; j < m.size(); j++)
      if (mask(j) && (m(j) == 0 || std::isnan(m(j)))) return true;
    return false;
  };

  ArrayXd z;
  VectorXd beta_new = beta;
  while (true) {
    if (zero_mean(mu)) {
      if (params->verbose) sout << "ERROR: Zeros occurred in Var(Y) during poisson regression.\n";
      return false;
    }
    const ArrayXd wm = mask.select(mu, 0.0);
    // The weight of the log link is mu itself, so the residual is divided by mu: eta = 0, mu = 1,
    // y = 3 gives 2 without an offset.
    z = mask.select((eta - offset) + (y - mu) / mu, 0.0);
    beta_new = irls_solve(X, wm, z);

    // Trial steps; when all are rejected the iteration goes on with the last
    // one (the zero test above ends the fit at the next iteration).
    for (int h = 1; h <= max_trials; h++) {
      get_pvec_poisson(eta, mu, beta_new, offset, X, eps);
      dev_new = get_poisson_dev(y, mu, mask);
      // A step is accepted as soon as no analysed mean is 0 or NaN; unlike the logistic fit, it
      // need not lower the deviance.
      if (!zero_mean(mu)) break;
      beta_new = (beta_new + beta) / 2;
    }
    if (params->debug && iter % 5 == 0)
      std::cerr << "#" << iter << " -> " << all_coefs(beta_new) << " : " << dev_new << "\n";

    const VectorXd score = X.transpose() * mask.select(y - mu, 0.0).matrix();
    s = score.size() > 0 ? score.cwiseAbs().maxCoeff() : 0.0;
    if (s < tol) {
      by_score = true;
      break;
    }
    beta = beta_new;
    if (iter == cap) {
      iter = cap + 1;
      break;
    }
    iter++;
    dev_old = dev_new;
  }

  // The exit at the cap leaves dev_old untouched, so this compares the last two iterations, or the
  // starting point with the first one when the cap is 1.
  const double dev_diff = std::fabs(dev_new - dev_old) / (0.1 + std::fabs(dev_new));
  if (!(by_score || dev_diff < tol)) return false;
  beta = beta_new;
  if (params->debug)
    std::cerr << "Final (" << iter << ") : " << all_coefs(beta) << " : " << s << "\n";
  return true;
}
