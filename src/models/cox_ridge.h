// Ridge-penalised Cox regression (Breslow ties) for one penalty, and the path of
// fits along a descending sequence of penalties with warm starts.
#pragma once

#include <Eigen/Dense>

#include "models/survival_data.h"

// Newton steps on the linear predictor with one cyclic coordinate-descent pass per
// iteration. The iterations stop where X^T gradient = lambda * beta, that is at the
// maximum of loglik - lambda / 2 * |beta|^2 (loglik weighted by the survival_data
// weights); `objective` = deviance + lambda / 2 * |beta|^2 only drives the stopping rule.
class cox_ridge {
 public:
  Eigen::VectorXd beta;        // current coefficients (p)
  Eigen::VectorXd eta;         // sample order: X * beta + offset on the mask, 0 elsewhere
  Eigen::VectorXd eta_order;   // survival order: perm * eta
  double lambda = 0;           // ridge penalty
  bool converge = false;       // a convergence test passed in the last fit
  double dev_ratio = 0;        // 1 - deviance[last] / deviance[0], once fit has returned
  Eigen::VectorXd gradient;    // sample order: d loglik / d eta_i (coxGrad)
  Eigen::VectorXd hess_diag;   // sample order: d^2 loglik / d eta_i^2, non-positive (coxGrad)
  int niter = 0;               // maximum outer iterations
  int niter_inner = 0;         // maximum step halvings per outer iteration
  double tol = 0;              // convergence tolerance and deviance-increase threshold
  bool verbose = false;        // print the iteration trace
  Eigen::VectorXd objective;   // niter + 1: [0] at the start, [k] after iteration k
  Eigen::VectorXd deviance;    // niter + 1, indexed like objective

  // beta_start empty = p zeros; start_deviance -999 (or NaN) = compute deviance[0].
  cox_ridge(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
            const Eigen::Ref<const Eigen::VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
            double lambda, int niter, int niter_inner, double tol, bool verbose,
            const Eigen::Ref<const Eigen::VectorXd>& beta_start, double start_deviance);

  // New penalty and start point; keeps niter, niter_inner, tol and verbose.
  void reset(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
             const Eigen::Ref<const Eigen::VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
             double lambda, const Eigen::Ref<const Eigen::VectorXd>& beta_start,
             double start_deviance);
  void fit(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
           const Eigen::Ref<const Eigen::VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask);
  // gradient and hess_diag at the current eta.
  void coxGrad(const survival_data& data);
  double _coxLoglik(const survival_data& data) const;
  double _coxDeviance(const survival_data& data) const;

  Eigen::VectorXd get_gradient() const { return gradient; }
  double get_deviance() const { return deviance[deviance.size() - 1]; }
  double get_null_deviance() const { return deviance[0]; }
  double get_object() const { return objective[objective.size() - 1]; }
  Eigen::VectorXd get_object_all() const { return objective; }
  Eigen::VectorXd get_deviance_all() const { return deviance; }

 private:
  void start(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
             const Eigen::Ref<const Eigen::VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
             const Eigen::Ref<const Eigen::VectorXd>& beta_start, double start_deviance);
  void set_eta(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
               const Eigen::Ref<const Eigen::VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask);
  double penalised(double dev) const { return dev + 0.5 * lambda * beta.squaredNorm(); }
};

// Ridge Cox fits for a descending sequence of penalties, each started from the
// previous coefficients. Members 1-7 hold one entry (column) per fitted penalty.
class cox_ridge_path {
 public:
  Eigen::MatrixXd beta;       // p x fitted penalties: coefficients
  Eigen::MatrixXd eta;        // n x fitted penalties: linear predictors (sample order)
  Eigen::VectorXd lambda;     // the penalties, descending
  Eigen::VectorXd objective;  // final objective of each fit
  Eigen::VectorXd deviance;   // final deviance of each fit
  Eigen::VectorXd dev_ratio;  // fraction of the null deviance explained
  ArrayXb converge;           // the fit at each penalty converged
  int niter = 0;              // maximum outer iterations of each fit
  int niter_inner = 0;        // maximum step halvings per outer iteration
  double tol = 0;             // convergence tolerance of each fit
  bool verbose = false;       // print a line per penalty and the fits' traces
  int nlambda = 0;            // number of penalties requested
  bool lambda_given = false;  // the caller supplied the penalties

  // penalties non-empty: used as given (sorted descending). Otherwise nlambda values
  // from lambda_max down to lambda_max * lambda_min_max_ratio (-1 = default ratio).
  // Throws std::runtime_error on a negative penalty or a ratio of 1 or more.
  cox_ridge_path(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
                 const Eigen::Ref<const Eigen::VectorXd>& offset,
                 const Eigen::Ref<const ArrayXb>& mask, int nlambda, double lambda_min_max_ratio,
                 const Eigen::Ref<const Eigen::VectorXd>& penalties, int niter, int niter_inner,
                 double tol, bool verbose);

  void fit(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
           const Eigen::Ref<const Eigen::VectorXd>& offset, const Eigen::Ref<const ArrayXb>& mask);
  // 1000 * max_j |(X^T gradient)_j|.
  double _getCoxLambdaMax(const Eigen::Ref<const Eigen::MatrixXd>& X,
                          const Eigen::Ref<const Eigen::VectorXd>& gradient) const;
};
