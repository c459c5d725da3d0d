// Cox regression (Breslow ties) by Newton-Raphson with a per-component step limit
// and step halving, with an optional Firth penalty (1/2 log det of the information):
// the leading ncols_fit coefficients of X (the others held at their start), or one
// coefficient with everything else in an offset (fit_1).
#pragma once

#include <Eigen/Dense>

#include "models/survival_data.h"

class cox_firth {
 public:
  int ncols = 0;                // p, columns of X at setup
  Eigen::VectorXd beta;         // coefficients; entries ncols_fit.. stay at their start
  Eigen::VectorXd eta;          // sample order: X * beta + offset
  Eigen::VectorXd eta_order;    // survival order: perm * eta on the mask, 0 elsewhere
  Eigen::VectorXd resid;        // w * (status - expected): survival order during a fit, sample order after
  int iter = 0;                 // Newton iterations of the last fit
  bool converge = false;        // the last fit converged (or had nothing to estimate)
  Eigen::VectorXd exp_eta;      // survival order: exp(eta_order)
  Eigen::VectorXd expected;     // survival order: w * exp(eta) * cumulative hazard
  Eigen::VectorXd objective;    // [0] at the start, [t] after iteration t
  double loglik = 0;            // log partial likelihood, plus the penalty when use_firth
  Eigen::VectorXd score;        // gradient in the fitted coefficients (ncols_fit, or p)
  Eigen::MatrixXd info;         // p x p information of all coefficients
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr_info;      // of info (p > 0)
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr_info_fit;  // of the leading block (ncols_fit < p)
  double score_1 = 0;           // score of the single coefficient (fit_1)
  double info_1 = 0;            // information of the single coefficient (fit_1)
  int niter = 0;                // maximum Newton iterations
  int niter_inner = 0;          // maximum step halvings per iteration
  int ncols_fit = 0;            // k, leading columns estimated (0 = none)
  double tol_score = 0;         // convergence threshold on max |score|
  double tol_obj = 0;           // halve while the objective falls by more than this
  double tol_beta = 0;          // convergence threshold on max |coefficient change|
  double max_step = 0;          // limit of each component of a Newton step
  bool use_firth = false;       // add the Firth penalty
  bool verbose = false;         // print the halving trace

  cox_firth() = default;

  // Settings and start point; beta_start empty = zeros, else its first ncols_fit
  // entries start the fitted coefficients.
  void setup(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
             const Eigen::Ref<const Eigen::VectorXd>& offset, int ncols_fit, int niter,
             int niter_inner, double tol_score, double tol_obj, double tol_beta, double max_step,
             bool use_firth, bool verbose, const Eigen::Ref<const Eigen::VectorXd>& beta_start);
  void fit(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
           const Eigen::Ref<const Eigen::VectorXd>& offset);
  // Objective, information, residuals and score at the current eta_order.
  void cox_firth_likelihood(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X);

  // One coefficient b with eta = offset + b * g (X of setup is g as an n x 1 matrix).
  void fit_1(const survival_data& data, const Eigen::Ref<const Eigen::VectorXd>& g,
             const Eigen::Ref<const Eigen::VectorXd>& offset);
  void cox_firth_likelihood_1(const survival_data& data, const Eigen::Ref<const Eigen::VectorXd>& g);

 private:
  void set_eta_order(const survival_data& data);
  void print_halving(int t, const Eigen::VectorXd& b) const;
};
