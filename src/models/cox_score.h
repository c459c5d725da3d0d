// Unpenalised Cox regression (Breslow ties) by Newton steps in iteratively
// reweighted least-squares form, and the null-model quantities of the Cox score test.
#pragma once

#include <Eigen/Dense>

#include "models/survival_data.h"

class cox_mle {
 public:
  int ncov = 0;                  // p, columns of X at setup
  Eigen::VectorXd beta;          // coefficients
  Eigen::VectorXd cumhaz;        // sample order: Breslow cumulative baseline hazard
  Eigen::VectorXd mu;            // sample order: weights * cumhaz * exp(eta), expected events
  Eigen::VectorXd resid;         // sample order: weights * status - mu (martingale residual)
  Eigen::VectorXd z;             // sample order: working response
  Eigen::MatrixXd info;          // p x p: X^T diag(mu) X
  Eigen::MatrixXd x_w;           // n x p: X with row i times sqrt(mu_i)
  double loglik = 0;             // log partial likelihood at eta_order
  Eigen::VectorXd loglik_history;  // niter + 1: [0] at the start, [k] after iteration k
  Eigen::VectorXd eta;           // sample order: X * beta + offset on the mask, 0 elsewhere
  Eigen::VectorXd eta_order;     // survival order: perm * eta
  int iter = 0;                  // Newton iterations of the last fit
  bool converge = false;         // the last fit converged
  Eigen::VectorXd risk_order;    // survival order: weights * exp(eta - mean eta) (cox_test_prep)
  Eigen::MatrixXd xbar_event;    // D x p: sqrt(event weight) * risk-set mean of X (cox_test_prep)
  Eigen::VectorXd event_scale;   // D: sqrt(event weight) / S0 (cox_test_prep)
  Eigen::MatrixXd info_inv;      // p x p: inverse Breslow information (cox_test_prep)
  Eigen::MatrixXd proj_z;        // n x (p+1): Z (Z^T diag(mu) Z)^-1, Z = [1, X] (cox_test_prep)
  Eigen::MatrixXd w_z;           // n x (p+1): diag(mu) Z (cox_test_prep)
  double resid_var = 0;          // sample variance of resid (cox_test_prep)
  int niter = 0;                 // maximum Newton iterations
  int niter_inner = 0;           // maximum step halvings per iteration
  double tol = 0;                // tolerance of the halving rule and the convergence tests
  bool verbose = false;          // print the halving trace

  cox_mle() = default;

  // Settings and start point; an empty beta_start starts at zero (eta = offset on the mask).
  void setup(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
             const Eigen::Ref<const Eigen::VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
             int niter, int niter_inner, double tol, bool verbose,
             const Eigen::Ref<const Eigen::VectorXd>& beta_start,
             const Eigen::Ref<const Eigen::VectorXd>& eta_start);
  // loglik and cumhaz at the current eta_order.
  void compute_loglike(const survival_data& data);
  // Newton iterations from the setup state; result in converge, beta, eta, loglik, ...
  void fit(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
           const Eigen::Ref<const Eigen::VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask);
  // After a converged fit: the fixed quantities of the per-variant score test.
  void cox_test_prep(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
                     const Eigen::Ref<const Eigen::VectorXd>& offset,
                     const Eigen::Ref<const ArrayXb>& mask);

 private:
  void set_eta(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
               const Eigen::Ref<const Eigen::VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask);
  void working_values(const survival_data& data, const Eigen::Ref<const Eigen::VectorXd>& offset,
                      const Eigen::Ref<const ArrayXb>& mask);
};
