/*
 * Fits an unpenalised Cox model by iteratively reweighted least squares with step halving, then
 * prepares matrices for score tests on top of that fit. The order is setup, fit, cox_test_prep,
 * each reading members the previous one left behind. Inside fit, every change of beta goes through
 * set_eta and then compute_loglike, which also refreshes the cumulative hazard that working_values
 * needs.
 */
#include "models/cox_score.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

using Eigen::MatrixXd;
using Eigen::VectorXd;

void cox_mle::setup(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                    const Eigen::Ref<const VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                    int niter_, int niter_inner_, double tol_, bool verbose_,
                    const Eigen::Ref<const VectorXd>& beta_start,
                    const Eigen::Ref<const VectorXd>& eta_start) {
  check_cox_sizes(data, X.rows(), offset.size(), mask.size(), "cox_mle");
  converge = false;
  ncov = static_cast<int>(X.cols());
  niter = niter_;
  niter_inner = niter_inner_;
  tol = tol_;
  verbose = verbose_;

  const int n = data.n_samples;
  if (beta_start.size() == 0) {
    beta = VectorXd::Zero(ncov);
    eta = mask.select(offset.array(), 0.0).matrix();
  } else {
    // eta_start is used as given and not checked against beta_start. The first log likelihood and
    // working values come from it, so it should equal X * beta_start + offset on the mask and 0
    // elsewhere.
    if (beta_start.size() != ncov || eta_start.size() != n)
      throw std::runtime_error("cox_mle: start values must have one entry per covariate and sample.");
    beta = beta_start;
    eta = eta_start;
  }
  eta_order = data.perm * eta;

  cumhaz.resize(n);
  mu.resize(n);
  resid.resize(n);
  z.resize(n);
  // Not trimmed after the fit: slots beyond the last completed iteration hold no meaningful value.
  loglik_history.resize(std::max(niter, 0) + 1);
}

// Sets loglik and cumhaz together from one set of risk sums. With event weights 1, 1 and S = 4, 2,
// the log terms subtract log 4 + log 2, the hazard steps are 0.25 and 0.5, and the cumulative
// hazard is 0.25, then 0.75, mapped back to sample order.
void cox_mle::compute_loglike(const survival_data& data) {
  const VectorXd v = eta_order.array().exp() * data.weights_order.array();
  const VectorXd S = data.risk_set_sum(v);
  double events = 0;
  for (int i = 0; i < data.n_samples; ++i)
    if (data.status_order[i] == 1.0) events += data.weights_order[i] * eta_order[i];
  loglik = events - (data.event_weights.array() * S.array().log()).sum();
  const VectorXd h = data.event_weights.array() / S.array();
  cumhaz = data.perm.transpose() * data.at_positions(cumulativeSum(h));
}

void cox_mle::set_eta(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                      const Eigen::Ref<const VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask) {
  eta = mask.select((X * beta + offset).array(), 0.0).matrix();
  eta_order = data.perm * eta;
}

// mu, resid and z at the current eta and cumhaz.
void cox_mle::working_values(const survival_data& data, const Eigen::Ref<const VectorXd>& offset,
                             const Eigen::Ref<const ArrayXb>& mask) {
  mu = data.weights.array() * cumhaz.array() * eta.array().exp();
  resid = data.weights.array() * data.status.array() - mu.array();
  for (int i = 0; i < data.n_samples; ++i) {
    // Where mu is 0 the quotient is set to 0; z enters the normal equations only multiplied by mu,
    // so such a sample adds nothing.
    const double q = mu[i] != 0 ? resid[i] / mu[i] : 0.0;
    z[i] = mask[i] ? (eta[i] - offset[i]) + q : q;
  }
}

void cox_mle::fit(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                  const Eigen::Ref<const VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask) {
  check_cox_sizes(data, X.rows(), offset.size(), mask.size(), "cox_mle");
  compute_loglike(data);
  loglik_history[0] = loglik;
  iter = 0;
  if (niter < 1) return;

  for (int pass = 0; pass < niter; ++pass) {
    const VectorXd beta_old = beta;
    working_values(data, offset, mask);
    // Nothing to estimate, but working_values has already filled mu and resid for the null model,
    // which cox_test_prep reads.
    if (ncov == 0) {
      x_w.resize(data.n_samples, 0);
      info.resize(0, 0);
      converge = true;
      return;
    }
    ++iter;
    x_w = X.array().colwise() * mu.array().sqrt();
    info = x_w.transpose() * x_w;
    const VectorXd r = X.transpose() * (mu.array() * z.array()).matrix();
    // Since z is the predictor without offset plus resid / mu, this solve equals beta_old +
    // info^-1 * X^T resid. info here uses only the diagonal weights mu; the risk-set mean term is
    // subtracted later, in cox_test_prep.
    beta = info.colPivHouseholderQr().solve(r);
    set_eta(data, X, offset, mask);
    compute_loglike(data);

    int h = 0;
    while (loglik_history[iter - 1] - loglik > tol) {
      ++h;
      // Leaves converge false, with mu, resid and info still at beta_old rather than at the halved
      // beta.
      if (h > niter_inner) {
        std::cout << "Convergence issue, inner loop: cannot correct step size\n";
        return;
      }
      beta = (beta + beta_old) / 2;
      set_eta(data, X, offset, mask);
      compute_loglike(data);
      if (verbose) {
        std::cout << "beta: ";
        for (int j = 0; j < ncov; ++j) std::cout << beta[j] << "\n";
        std::cout << "\n"
                  << "Iteration " << iter << " Halved, Objective: " << loglik << "\n";
      }
    }
    loglik_history[iter] = loglik;

    bool done = loglik - loglik_history[iter - 1] < tol;
    // After two or more halvings a small change may reflect the halving rather than an optimum, so
    // the coefficient test is skipped. The tol in the denominator avoids 0 / 0 when a coefficient
    // is zero before and after.
    if (!done && h <= 1) {
      const double change = ((beta - beta_old).array().abs() /
                             (beta_old.array().abs() + beta.array().abs() + tol))
                                .maxCoeff();
      done = change < tol;
    }
    if (done) {
      // mu, resid and info were computed before the last step; they are refreshed so that all
      // match the final beta.
      working_values(data, offset, mask);
      x_w = X.array().colwise() * mu.array().sqrt();
      info = x_w.transpose() * x_w;
      converge = true;
      return;
    }
  }
}

void cox_mle::cox_test_prep(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                            const Eigen::Ref<const VectorXd>& offset,
                            const Eigen::Ref<const ArrayXb>& mask) {
  const int n = data.n_samples;
  const int p = ncov;
  const int D = data.n_event_times;
  // Centring scales risk_order by exp(-ebar) and event_scale by exp(ebar). Their products are
  // unaffected, so the two must be used as a pair.
  const double ebar = eta_order.size() > 0 ? eta_order.mean() : 0.0;

  risk_order = (eta_order.array() - ebar).exp() * data.weights_order.array();
  const VectorXd S0 = data.risk_set_sum(risk_order);
  event_scale = data.event_weights.array().sqrt() / S0.array();

  const MatrixXd M = (data.perm * X).array().colwise() * risk_order.array();
  xbar_event.resize(D, p);
  // Each entry is sqrt(event weight) times the risk-set mean of a covariate. With event weight 4,
  // S0 = 10 and a weighted sum of 5 it is 5 * 2 / 10 = 1, whose square is 4 * 0.5^2, the term
  // subtracted from info below.
  for (int j = 0; j < p; ++j)
    xbar_event.col(j) = data.risk_set_sum(M.col(j)).array() * event_scale.array();

  info_inv.resize(p, p);
  if (p > 0) {
    const MatrixXd A = info - xbar_event.transpose() * xbar_event;
    info_inv = A.colPivHouseholderQr().solve(MatrixXd::Identity(p, p));
  }

  MatrixXd Z(n, p + 1);
  Z.col(0).setOnes();
  Z.rightCols(p) = X;
  w_z = Z.array().colwise() * mu.array();
  const MatrixXd B = Z.transpose() * w_z;
  // proj_z * (w_z^T g) is the mu-weighted least-squares fit of a vector g on the intercept and
  // covariates, so subtracting it from g leaves the adjusted part.
  proj_z = Z * B.colPivHouseholderQr().solve(MatrixXd::Identity(p + 1, p + 1));

  const double m = static_cast<double>(resid.size());
  resid_var = (resid.array() - resid.mean()).square().sum() / (m - 1);
}
