/*
 * Fits ridge-penalised Cox models, for one penalty or along a descending sequence of them. Each
 * outer iteration turns the gradient and the diagonal curvature in the linear predictor into a
 * weighted least-squares problem, makes one coordinate pass over the columns, then halves the step
 * if the penalised deviance rose. eta (sample order) and eta_order (survival order) hold the same
 * predictor and must be kept in step, because the gradient reads both while the deviance reads
 * only eta_order. The path carries one solver object from penalty to penalty and resets it before
 * each refit.
 */
#include "models/cox_ridge.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <vector>

using Eigen::MatrixXd;
using Eigen::VectorXd;

cox_ridge::cox_ridge(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                     const Eigen::Ref<const VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                     double lambda_, int niter_, int niter_inner_, double tol_, bool verbose_,
                     const Eigen::Ref<const VectorXd>& beta_start, double start_deviance)
    : lambda(lambda_), niter(niter_), niter_inner(niter_inner_), tol(tol_), verbose(verbose_) {
  start(data, X, offset, mask, beta_start, start_deviance);
}

// Needed before every further fit on the same object: fit may trim objective and deviance to the
// iterations used, and only start restores their length and clears converge.
void cox_ridge::reset(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                      const Eigen::Ref<const VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                      double lambda_, const Eigen::Ref<const VectorXd>& beta_start,
                      double start_deviance) {
  lambda = lambda_;
  start(data, X, offset, mask, beta_start, start_deviance);
}

void cox_ridge::start(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                      const Eigen::Ref<const VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                      const Eigen::Ref<const VectorXd>& beta_start, double start_deviance) {
  check_cox_sizes(data, X.rows(), offset.size(), mask.size(), "cox_ridge");
  if (beta_start.size() != 0 && beta_start.size() != X.cols())
    throw std::runtime_error("cox_ridge: start coefficients must have one entry per column.");
  converge = false;
  beta = beta_start.size() == 0 ? VectorXd::Zero(X.cols()) : VectorXd(beta_start);
  const Eigen::Index len = std::max(niter, 0) + 1;
  if (objective.size() != len) objective.resize(len);
  if (deviance.size() != len) deviance.resize(len);
  set_eta(data, X, offset, mask);
  // A supplied start_deviance goes into slot 0 as it is, even when beta_start is not zero. The
  // path relies on this to keep the null deviance there, so dev_ratio stays relative to the null
  // model under warm starts; the first iteration's step test then compares against that value too.
  deviance[0] = (start_deviance == -999 || std::isnan(start_deviance)) ? _coxDeviance(data)
                                                                       : start_deviance;
  objective[0] = penalised(deviance[0]);
}

void cox_ridge::set_eta(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                        const Eigen::Ref<const VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask) {
  eta = mask.select((X * beta + offset).array(), 0.0).matrix();
  eta_order = data.perm * eta;
}

double cox_ridge::_coxLoglik(const survival_data& data) const {
  const VectorXd we = data.weights_order.array() * eta_order.array().exp();
  const VectorXd S = cumulativeSum_reverse2(we);
  double A = 0, B = 0;
  for (int i = 0; i < data.n_samples; ++i) {
    if (data.status_order[i] == 1.0) A += data.weights_order[i] * eta_order[i];
    // Breslow ties share one denominator, so the log is taken once per tie, at its first position,
    // and multiplied by the tie weight.
    if (data.mask_order[i] && data.event_start_ind[i] == 1.0)
      B += data.weights_tie_order[i] * std::log(S[i]);
  }
  return A - B;
}

// sat does not depend on beta, so it cancels when two deviances are compared but does shift
// dev_ratio. With n_analysed 10 and event groups of 1 and 3, sat = 0.1 log 0.1 + 0.3 log 0.3,
// about -0.59, which adds about 1.18 to the deviance.
double cox_ridge::_coxDeviance(const survival_data& data) const {
  double sat = 0;
  for (const auto& eg : data.event_groups) {
    const double pk = static_cast<double>(eg.second.size()) / data.n_analysed;
    sat += pk * std::log(pk);
  }
  return -2 * (_coxLoglik(data) + sat);
}

void cox_ridge::coxGrad(const survival_data& data) {
  // Subtracting the weighted mean c scales e and S by the same exp(-c), so e * C1 and we^2 * C2
  // are unchanged while the exponentials stay in range. If every eta were 1000, exp would overflow
  // without it; centred, each e is 1.
  const double c = (data.weights.array() * eta.array()).sum() / data.weights.sum();
  const Eigen::ArrayXd e = (eta_order.array() - c).exp();
  const Eigen::ArrayXd we = data.weights_order.array() * e;
  const VectorXd S = cumulativeSum_reverse2(we.matrix());
  const int n = data.n_samples;
  VectorXd r1 = VectorXd::Zero(n), r2 = VectorXd::Zero(n);
  for (int i = 0; i < n; ++i)
    if (data.event_start_ind[i] != 0) {
      // Filled only at the first position of a tie, so after the running sums all members of that
      // tie carry the same totals, their own event time included.
      r1[i] = data.weights_tie_order[i] / S[i];
      r2[i] = data.weights_tie_order[i] / (S[i] * S[i]);
    }
  const Eigen::ArrayXd C1 = cumulativeSum(r1).array();
  const Eigen::ArrayXd C2 = cumulativeSum(r2).array();
  const VectorXd g = data.weights_order.array() * (data.status_order.array() - e * C1);
  // Non-positive because a sample's we is at most the S of each risk set it belongs to, so every
  // we^2 / S^2 term is no larger than its we / S term.
  const VectorXd h = we.square() * C2 - we * C1;
  gradient = data.perm.transpose() * g;
  hess_diag = data.perm.transpose() * h;
}

// Largest absolute entry; 0 for an empty vector, NaN when an entry is NaN.
static double max_abs(const VectorXd& v) {
  double m = 0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    // std::max(m, NaN) would keep m and hide the NaN. Returned as it is, it makes the score test
    // in fit compare false, so it cannot count as convergence.
    if (std::isnan(v[i])) return v[i];
    m = std::max(m, std::abs(v[i]));
  }
  return m;
}

void cox_ridge::fit(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                    const Eigen::Ref<const VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask) {
  check_cox_sizes(data, X.rows(), offset.size(), mask.size(), "cox_ridge");
  const int n = data.n_samples;
  const int p = static_cast<int>(X.cols());
  // Drops the slots after iteration k, since get_deviance and get_object take the last entry as
  // the final value.
  auto cut = [&](int k) {
    objective.conservativeResize(k + 1);
    deviance.conservativeResize(k + 1);
  };
  VectorXd z(n), q(n);

  for (int k = 1; k <= niter; ++k) {
    const VectorXd beta_old = beta;  // F1
    coxGrad(data);                   // F2
    for (int i = 0; i < n; ++i) {    // F3
      // One Newton step per sample, eta - gradient / curvature, gives the working response z with
      // the offset removed. Samples without curvature get no step; they also have zero weight in
      // q.
      const double s = hess_diag[i] != 0 ? gradient[i] / hess_diag[i] : 0.0;
      z[i] = mask[i] ? eta[i] - offset[i] - s : -s;
    }
    for (int j = 0; j < p; ++j) {  // F4
      // q is taken before column j is removed from eta, so it holds the full residual. That is why
      // the update adds beta[j] * b back to a.
      q = (offset + z - eta).cwiseProduct(hess_diag);
      for (int i = 0; i < n; ++i)
        if (mask[i]) eta[i] -= beta[j] * X(i, j);
      const double a = X.col(j).dot(q);
      const double b = X.col(j).cwiseAbs2().dot(hess_diag);
      // b is non-positive, so subtracting lambda moves the denominator further from zero and
      // shrinks the coefficient. With a = -2, b = -4 and beta[j] = 0.5, lambda 0 gives -4 / -4 =
      // 1, and lambda 1 gives -4 / -5 = 0.8.
      beta[j] = (a + beta[j] * b) / (b - lambda);
      for (int i = 0; i < n; ++i)
        if (mask[i]) eta[i] += beta[j] * X(i, j);
    }
    // The coordinate pass changed only eta; _coxDeviance would otherwise see the predictor of the
    // previous iteration.
    eta_order = data.perm * eta;  // F5
    deviance[k] = _coxDeviance(data);
    objective[k] = penalised(deviance[k]);

    // gradient still dates from the start of this iteration, so the score pairs it with the
    // updated beta; the two match only as the steps vanish.
    const VectorXd Xg = X.transpose() * gradient;
    if (verbose)  // F6
      std::cout << "Iteration " << k << " objective: " << objective[k]
                << "; diff: " << (objective[k] - objective[k - 1]) << "; rel diff: "
                << std::abs(objective[k] - objective[k - 1]) / (std::abs(objective[k]) + 0.1)
                << "; score: " << max_abs(Xg - lambda * beta) << "\n";

    // F7. A step is halved when it raises the penalised deviance, deviance +
    // lambda * |beta|^2 = -2 (loglik_w - lambda / 2 * |beta|^2) - 2 sat: the criterion
    // whose minimum the coordinate steps seek (with lambda 0 simply the deviance).
    // This is the sound form of the test for a penalised fit: the bare deviance
    // rises at sound steps on the way to a penalised optimum (whenever the iterates
    // overshoot it), and halving on it would reject those steps and stall the fit
    // short of the optimum.
    const double crit_old = deviance[k - 1] + lambda * beta_old.squaredNorm();
    auto rises = [&]() { return deviance[k] + lambda * beta.squaredNorm() - crit_old > tol; };
    if (rises()) {
      std::cout << "\nDeviance increases at iteration " << k << ".\n";
      int counter = 0;
      do {
        // At most niter_inner halvings are made. On giving up, the last halved beta and its
        // deviance are kept and converge stays false.
        if (++counter > niter_inner) {
          std::cout << "Convergence issue, inner loop: cannot correct step size\n";
          cut(k);
          dev_ratio = 1 - get_deviance() / deviance[0];
          return;
        }
        // Moves to the midpoint, so repeated halvings leave 1/2, 1/4, 1/8 of the original step.
        // eta is then rebuilt from beta, because the running updates belong to the full step.
        beta = (beta_old + beta) / 2;
        set_eta(data, X, offset, mask);
        deviance[k] = _coxDeviance(data);
        objective[k] = penalised(deviance[k]);
        if (verbose)
          std::cout << "Iteration " << k << " Halved, Objective: " << objective[k]
                    << "; diff: " << (objective[k] - objective[k - 1]) << ".\n";
      } while (rises());
    }

    // The 0.1 keeps the ratio finite when the objective is near zero. A move from 200.01 to 200.00
    // gives 0.01 / 200.1, about 5e-5.
    const bool rel_ok =  // F8
        std::abs(objective[k] - objective[k - 1]) / (std::abs(objective[k]) + 0.1) < tol;
    const bool score_ok = max_abs(Xg - lambda * beta) < tol;  // F9
    if (rel_ok || score_ok) {                                 // F10
      converge = true;
      if (k < niter) cut(k);
      break;
    }
  }
  dev_ratio = 1 - get_deviance() / deviance[0];
}

cox_ridge_path::cox_ridge_path(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                               const Eigen::Ref<const VectorXd>& offset,
                               const Eigen::Ref<const ArrayXb>& mask, int nlambda_,
                               double lambda_min_max_ratio, const Eigen::Ref<const VectorXd>& penalties,
                               int niter_, int niter_inner_, double tol_, bool verbose_) {
  lambda_given = false;
  if (penalties.size() > 0) {
    if (penalties.minCoeff() < 0) throw std::runtime_error("lambda must >= 0.");
    nlambda = static_cast<int>(penalties.size());
    lambda_given = true;
    std::vector<double> l(penalties.data(), penalties.data() + penalties.size());
    // Strongest penalty first, so each warm start comes from a more heavily shrunken fit.
    std::sort(l.begin(), l.end(), std::greater<double>());
    lambda = Eigen::Map<const VectorXd>(l.data(), nlambda);
  } else {
    double ratio = lambda_min_max_ratio;
    if (ratio >= 1) throw std::runtime_error("lambda_min_max_ratio should be less than 1.");
    if (ratio == -1 || std::isnan(ratio)) ratio = data.n_analysed >= X.cols() ? 1e-4 : 0.01;
    nlambda = std::max(nlambda_, 0);
    // Never fitted: zero coefficients make eta the offset alone, and only the gradient at that
    // point is wanted.
    cox_ridge start(data, X, offset, mask, 0.0, niter_, niter_inner_, tol_, false, VectorXd(), -999);
    start.coxGrad(data);
    const double lambda_max = _getCoxLambdaMax(X, start.get_gradient());
    lambda.resize(nlambda);
    for (int i = 0; i < nlambda; ++i) {
      const double u = nlambda > 1 ? static_cast<double>(i) / (nlambda - 1) : 0.0;
      // Evenly spaced on the log scale. With lambda_max 100, ratio 1e-4 and five values this gives
      // 100, 10, 1, 0.1, 0.01.
      lambda[i] = std::exp(std::log(lambda_max) + u * std::log(ratio));
    }
  }
  beta.resize(X.cols(), nlambda);
  eta.resize(X.rows(), nlambda);
  objective.resize(nlambda);
  deviance.resize(nlambda);
  dev_ratio.resize(nlambda);
  converge.resize(nlambda);
  niter = niter_;
  niter_inner = niter_inner_;
  tol = tol_;
  verbose = verbose_;
}

// A fit stops where X^T gradient = lambda * beta, so at this penalty the coefficients are about
// 0.001 at most: a largest entry of 5 gives lambda 5000 and beta near 5 / 5000. Without columns
// maxCoeff has nothing to reduce, hence the early 0.
double cox_ridge_path::_getCoxLambdaMax(const Eigen::Ref<const MatrixXd>& X,
                                        const Eigen::Ref<const VectorXd>& gradient) const {
  if (X.cols() == 0) return 0;
  return 1000 * (X.transpose() * gradient).cwiseAbs().maxCoeff();
}

void cox_ridge_path::fit(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                         const Eigen::Ref<const VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask) {
  if (nlambda < 1) return;
  cox_ridge cr(data, X, offset, mask, lambda[0], niter, niter_inner, tol, verbose, VectorXd(), -999);
  for (int k = 0;; ++k) {
    if (verbose) std::cout << "lambda: " << lambda[k] << "\n";
    cr.fit(data, X, offset, mask);
    std::cout << "converge: " << (cr.converge ? 1 : 0) << "\n";
    converge[k] = cr.converge;
    if (!cr.converge) std::cout << "Warning: lambda " << lambda[k] << " failed to converge.\n";
    const VectorXd start = cr.beta;
    const double null_dev = cr.get_null_deviance();
    beta.col(k) = cr.beta;
    eta.col(k) = cr.eta;
    deviance[k] = cr.get_deviance();
    dev_ratio[k] = cr.dev_ratio;
    objective[k] = cr.get_object();

    // Generated sequences end early once 99% of the deviance is explained, or the gain over three
    // penalties is under 0.1% of the current ratio: 0.5000 after 0.4996 gains 0.0004, below
    // 0.0005, and stops. Penalties given by the caller are all fitted.
    if (k >= 5 && !lambda_given &&
        (dev_ratio[k] > 0.99 || 0.001 * dev_ratio[k] > dev_ratio[k] - dev_ratio[k - 3])) {
      // Cuts the results to the penalties actually fitted. nlambda keeps the requested count, so
      // take the number of fits from lambda.size().
      if (k + 1 < nlambda) {
        const int m = k + 1;
        beta.conservativeResize(Eigen::NoChange, m);
        eta.conservativeResize(Eigen::NoChange, m);
        lambda.conservativeResize(m);
        objective.conservativeResize(m);
        deviance.conservativeResize(m);
        dev_ratio.conservativeResize(m);
        converge.conservativeResize(m);
      }
      break;
    }
    if (k + 1 >= nlambda) break;
    cr.reset(data, X, offset, mask, lambda[k + 1], start, null_dev);
  }
}
