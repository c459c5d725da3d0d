/*
 * Fits Cox proportional hazards models by Newton steps with step halving, optionally adding
 * Firth's penalty of half the log determinant of the information. setup checks sizes, stores the
 * settings and prepares the starting linear predictor; it must run before either fit routine. fit
 * handles a design matrix of which only the leading columns may be fitted, and fit_1 a single
 * covariate with scalar arithmetic. Both alternate between updating the predictor in eta_order and
 * calling their likelihood routine, which reads it and overwrites the log-likelihood, score,
 * information and residuals. Those members therefore describe the latest point evaluated.
 */
#include "models/cox_firth.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <vector>

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Largest absolute entry; 0 for an empty vector, NaN when an entry is NaN (so that
// a NaN never passes a convergence test).
static double max_abs(const VectorXd& v) {
  double m = 0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) return v[i];
    m = std::max(m, std::abs(v[i]));
  }
  return m;
}

// Limits the size of a step and keeps its sign: with a limit of 5, -7 becomes -5. A NaN fails the
// comparison and is returned unchanged.
static double clip(double s, double limit) {
  if (std::abs(s) >= limit) return s < 0 ? -limit : limit;
  return s;
}

void cox_firth::setup(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                      const Eigen::Ref<const VectorXd>& offset, int ncols_fit_, int niter_,
                      int niter_inner_, double tol_score_, double tol_obj_, double tol_beta_,
                      double max_step_, bool use_firth_, bool verbose_,
                      const Eigen::Ref<const VectorXd>& beta_start) {
  check_cox_sizes(data, X.rows(), offset.size(), -1, "cox_firth");
  ncols = static_cast<int>(X.cols());
  if (ncols_fit_ < 0 || ncols_fit_ > ncols)
    throw std::runtime_error("cox_firth: the number of fitted columns exceeds the design.");
  // An empty start vector means starting from zero. A longer one is accepted, but only its first
  // ncols_fit entries are used.
  if (beta_start.size() != 0 && beta_start.size() < ncols_fit_)
    throw std::runtime_error("cox_firth: too few start coefficients.");
  converge = false;
  niter = niter_;
  niter_inner = niter_inner_;
  tol_score = tol_score_;
  tol_obj = tol_obj_;
  tol_beta = tol_beta_;
  max_step = max_step_;
  use_firth = use_firth_;
  verbose = verbose_;
  ncols_fit = ncols_fit_;

  const int n = data.n_samples;
  // Slot 0 holds the objective at the start and slot t the one after iteration t, hence the extra
  // element. A negative niter counts as 0.
  objective.resize(std::max(niter, 0) + 1);
  score.resize(ncols);
  expected.resize(n);
  resid.resize(n);
  // Coefficients beyond the fitted columns keep this zero throughout, so those columns never
  // contribute to eta.
  beta = VectorXd::Zero(ncols);
  if (beta_start.size() != 0) {
    beta.head(ncols_fit) = beta_start.head(ncols_fit);
    eta = X * beta + offset;
  } else {
    eta = offset;
  }
  set_eta_order(data);
  // Without columns there is no information matrix whose determinant could serve as a penalty.
  if (ncols == 0) use_firth = false;
}

// Brings eta into the sorted order used by the likelihood routines and puts 0 at positions outside
// the mask. It has to follow every change of eta, or the next evaluation would use the old
// predictor.
void cox_firth::set_eta_order(const survival_data& data) {
  eta_order = data.mask_order.select((data.perm * eta).array(), 0.0).matrix();
}

void cox_firth::print_halving(int t, const VectorXd& b) const {
  std::cout << "beta: ";
  for (Eigen::Index c = 0; c < b.size(); ++c) std::cout << b[c] << "\n";
  std::cout << "\n"
            << "Iteration " << t << " Halved, Objective: " << loglik << "\n";
}

// Evaluates the model at the current eta_order. The information covers all p columns, while the
// score, and the factorization used for the step, cover only the k fitted ones when k is below p.
void cox_firth::cox_firth_likelihood(const survival_data& data, const Eigen::Ref<const MatrixXd>& X) {
  const int n = data.n_samples;
  const int p = ncols;
  const int k = ncols_fit;
  const int D = data.n_event_times;
  const bool restricted = k < p;
  const VectorXd& w = data.weights_order;
  const VectorXd& d = data.event_weights;

  info = MatrixXd::Zero(p, p);
  MatrixXd M = MatrixXd::Zero(p, p);
  // Derivatives of the information without their third-moment term, only for the
  // fitted coefficients (the only ones whose score is formed).
  const int n_deriv = (use_firth && p > 0) ? (restricted ? k : p) : 0;
  std::vector<MatrixXd> Dr(n_deriv, MatrixXd::Zero(p, p));

  exp_eta = eta_order.array().exp();
  const VectorXd a = w.array() * exp_eta.array();
  const VectorXd S0 = data.risk_set_sum(a);

  double ev = 0;
  for (int i = 0; i < n; ++i)
    if (data.status_order[i] == 1.0) ev += w[i] * eta_order[i];
  // Tied events share one risk-set sum: each event time contributes log S0 once, multiplied by its
  // event weight.
  loglik = ev - (d.array() * S0.array().log()).sum();

  // Running sum of event weight over risk-set total, the cumulative baseline hazard. Event weights
  // 1 and 2 with totals 4 and 4 give 0.25 and then 0.75.
  const VectorXd Hz = cumulativeSum((d.array() / S0.array()).matrix());
  expected = a.array() * data.at_positions(Hz).array();

  const MatrixXd Xs = data.perm * X;
  MatrixXd G = data.risk_interval.transpose() * (Xs.array().colwise() * a.array()).matrix();
  // Scaling rows by the square root of a makes rows' * rows below equal to the sum of a * x * x'.
  const MatrixXd Xw = Xs.array().colwise() * a.array().sqrt();
  const int* outer = data.risk_interval.outerIndexPtr();
  const int* inner = data.risk_interval.innerIndexPtr();
  // Risk sets grow towards earlier times, so going backwards lets G and M accumulate: each step
  // adds only the positions that belong to interval j. Reversing the loop would give wrong sums.
  for (int j = D - 1; j >= 0; --j) {
    if (j < D - 1) G.row(j) += G.row(j + 1);
    const int len = outer[j + 1] - outer[j];
    if (len > 0) {
      // Taking a block of rows relies on the positions of a column being consecutive, starting at
      // its first stored index.
      const auto rows = Xw.middleRows(inner[outer[j]], len);  // the positions of column j
      M.noalias() += rows.transpose() * rows;
    }
    const VectorXd S1 = G.row(j).transpose();
    const double s0 = S0[j];
    // Adds the weighted covariance of the covariates within the risk set. For one column with a =
    // 1, 1 and x = 0, 1, S0 is 2 and S1 and M are 1, giving 1/2 - 1/4 = 1/4.
    info += d[j] * (M / s0 - S1 * S1.transpose() / (s0 * s0));
    // The doubled product M.col(r) * S1' replaces the sum of itself and its transpose. Dr[r] is
    // thus not symmetric, which is harmless because only its trace against the inverse of a
    // symmetric matrix is used.
    for (int r = 0; r < n_deriv; ++r)
      Dr[r] += d[j] * (-(S1[r] * M + 2 * M.col(r) * S1.transpose()) / (s0 * s0) +
                       2 * S1[r] * S1 * S1.transpose() / (s0 * s0 * s0));
  }
  if (p > 0) qr_info.compute(info);

  resid = w.array() * (data.status_order.array() - expected.array());

  if (restricted && k > 0) qr_info_fit.compute(info.topLeftCorner(k, k));
  const Eigen::ColPivHouseholderQR<MatrixXd>& Q = restricted ? qr_info_fit : qr_info;
  const int nf = restricted ? k : p;
  const auto XF = Xs.leftCols(nf);

  if (!use_firth) {
    score = XF.transpose() * resid;
    return;
  }
  loglik += 0.5 * qr_info.logAbsDeterminant();
  VectorXd v = VectorXd::Zero(n);
  if (nf > 0) {
    // With B holding covariates scaled by the root of expected, h[i] is expected[i] * x_i' *
    // inverse information * x_i. Adding half of it to the residual supplies the third-moment term
    // left out of Dr, without building a three-way array.
    const MatrixXd B = (XF.array().colwise() * expected.array().sqrt()).matrix().transpose();
    const MatrixXd QB = Q.solve(B);
    const VectorXd h = (QB.array() * B.array()).colwise().sum().transpose();
    for (int i = 0; i < n; ++i)
      if (data.mask_order[i]) v[i] = resid[i] + 0.5 * h[i];
  }
  score = XF.transpose() * v;
  if (nf > 0)
    for (int r = 0; r < nf; ++r) {
      const MatrixXd sol = Q.solve(Dr[r].topLeftCorner(nf, nf));
      // Half the trace of inverse information times Dr[r], the remaining part of the penalty's
      // derivative.
      score[r] += 0.5 * sol.diagonal().head(std::min<Eigen::Index>(nf, Q.cols())).sum();
    }
}

// Needs a fresh setup for each call: converge is reset only there, and objective is shortened at
// the end of this routine. If the iterations run out, converge stays false and beta holds the last
// point tried.
void cox_firth::fit(const survival_data& data, const Eigen::Ref<const MatrixXd>& X,
                    const Eigen::Ref<const VectorXd>& offset) {
  check_cox_sizes(data, X.rows(), offset.size(), -1, "cox_firth");
  cox_firth_likelihood(data, X);
  objective[0] = loglik;
  iter = 0;
  const int p = ncols, k = ncols_fit;

  if (p == 0 || k == 0) {
    converge = true;
  } else {
    const bool restricted = k < p;
    VectorXd beta_new = beta;
    for (int t = 1; t <= niter; ++t) {
      iter = t;
      VectorXd step = restricted ? VectorXd(qr_info_fit.solve(score)) : VectorXd(qr_info.solve(score));
      // Each coefficient is limited separately, so clipping can change the direction of the step
      // as well as its length.
      for (Eigen::Index c = 0; c < step.size(); ++c) step[c] = clip(step[c], max_step);
      beta_new = beta;
      beta_new.head(k) += step.head(k);
      auto evaluate = [&]() {
        eta = X * beta_new + offset;
        set_eta_order(data);
        cox_firth_likelihood(data, X);
      };
      evaluate();

      int halvings = 0;
      // A drop of up to tol_obj is tolerated. Otherwise the trial point moves halfway back to beta
      // each time, trying 1/2, 1/4 and 1/8 of the step.
      while (objective[t - 1] - loglik > tol_obj) {
        ++halvings;
        // Once the halvings are used up, the full clipped step plus a nudge of 1e-6 is accepted
        // even if the objective is lower, so the iteration can move on.
        if (halvings > niter_inner) {
          step.array() += 1e-6;
          beta_new = beta;
          beta_new.head(k) += step.head(k);
          evaluate();
          break;
        }
        beta_new = (beta_new + beta) / 2;
        evaluate();
        if (verbose) print_halving(t, beta_new);
      }
      objective[t] = loglik;

      // After two or more halvings a small change in beta may only reflect the shortened step, so
      // then the score alone can signal convergence.
      if (max_abs(score) < tol_score ||
          (halvings <= 1 && max_abs(beta_new - beta) < tol_beta)) {
        beta = beta_new;
        converge = true;
        break;
      }
      beta = beta_new;
    }
  }
  // Transposing the permutation undoes it, returning the residuals to sample order. This must
  // happen once, after the last evaluation.
  resid = data.perm.transpose() * resid;
  objective.conservativeResize(iter + 1);
}

// One-covariate counterpart of cox_firth_likelihood: S0 to S3 are risk-set sums of a times powers
// 0 to 3 of the covariate, so no matrix has to be factorized.
void cox_firth::cox_firth_likelihood_1(const survival_data& data,
                                       const Eigen::Ref<const VectorXd>& g) {
  const int n = data.n_samples;
  const VectorXd& w = data.weights_order;
  const Eigen::ArrayXd d = data.event_weights.array();
  const Eigen::ArrayXd gs = (data.perm * g).array();

  exp_eta = eta_order.array().exp();
  const Eigen::ArrayXd a = w.array() * exp_eta.array();
  const Eigen::ArrayXd S0 = data.risk_set_sum(a.matrix()).array();

  double ev = 0;
  for (int i = 0; i < n; ++i)
    if (data.status_order[i] == 1.0) ev += w[i] * eta_order[i];
  loglik = ev - (d * S0.log()).sum();

  const VectorXd Hz = cumulativeSum((d / S0).matrix());
  expected = a * data.at_positions(Hz).array();

  const Eigen::ArrayXd S1 = data.risk_set_sum((a * gs).matrix()).array();
  const Eigen::ArrayXd S2 = data.risk_set_sum((gs.square() * a).matrix()).array();
  info_1 = (d * (S2 / S0 - S1.square() / S0.square())).sum();

  resid = (data.status_order.array() - expected.array()) * w.array();
  const double U = (gs * resid.array()).sum();
  if (!use_firth) {
    score_1 = U;
    return;
  }
  loglik += 0.5 * std::log(std::abs(info_1));
  const Eigen::ArrayXd S3 = data.risk_set_sum((gs.cube() * a).matrix()).array();
  // Half the derivative of the information, built from the third central moment of g in each risk
  // set. With a = 1 and g = 0, 0, 1, S0 is 3 and the other sums are 1, so the bracket is 1/3 - 3/9
  // + 2/27 = 2/27.
  const double T =
      0.5 * (d * (S3 / S0 - 3 * S2 * S1 / S0.square() + 2 * S1.cube() / S0.cube())).sum();
  score_1 = T / info_1 + U;
}

void cox_firth::fit_1(const survival_data& data, const Eigen::Ref<const VectorXd>& g,
                      const Eigen::Ref<const VectorXd>& offset) {
  check_cox_sizes(data, g.size(), offset.size(), -1, "cox_firth");
  // The start value and the step both use a single coefficient, so setup must have been given a
  // one-column design.
  if (beta.size() != 1)
    throw std::runtime_error("cox_firth: fit_1 needs a setup with one column.");
  cox_firth_likelihood_1(data, g);
  objective[0] = loglik;
  iter = 0;
  int halvings = 0;  // count of the latest iteration that halved

  auto evaluate = [&](const VectorXd& b) {
    eta = g * b[0] + offset;
    set_eta_order(data);
    cox_firth_likelihood_1(data, g);
  };
  for (int t = 1; t <= niter; ++t) {
    iter = t;
    const double step = clip(score_1 / info_1, max_step);
    VectorXd b_new = beta.array() + step;
    evaluate(b_new);
    if (objective[t - 1] - loglik > tol_obj) {
      halvings = 0;
      do {
        ++halvings;
        if (halvings > niter_inner) {
          b_new = beta.array() + (step + 1e-6);
          evaluate(b_new);
          break;
        }
        b_new = (b_new + beta) / 2;
        evaluate(b_new);
        if (verbose) print_halving(t, b_new);
      } while (objective[t - 1] - loglik > tol_obj);
    }
    objective[t] = loglik;

    // Unlike in fit, halvings can date from an earlier iteration. After one that needed three, the
    // coefficient test stays off until a later iteration halves exactly once; until then only the
    // score test can end the loop.
    if (std::abs(score_1) < tol_score ||
        (halvings <= 1 && max_abs(b_new - beta) < tol_beta)) {
      beta = b_new;
      converge = true;
      break;
    }
    beta = b_new;
  }
  resid = data.perm.transpose() * resid;
  objective.conservativeResize(iter + 1);
}
