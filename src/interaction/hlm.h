// Heteroskedastic linear model of the interaction tests of rare variants on
// quantitative traits. Per trait, the mean is linear in the covariates (and
// the trait's step-1 prediction) and the log residual variance is linear in
// a design built from the interaction variable E. The null model is fitted
// once per chromosome by L-BFGS on the profiled objective; what it keeps
// per trait (square-root weights s, an orthonormal basis Q of diag(s) X and
// the weighted, projected trait) lets residualize() transform any columns
// the same way: out = (I - Q Q') diag(s) in.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"

struct phenodt;
struct ests;

class HLM {
 public:
  int null_fit_pending = 1;        // 1 until a null fit pass has completed
  int first_max_iterations = 100;  // first attempt: iteration limit
  int retry_max_iterations = 500;  // second attempt
  int first_max_linesearch = 50;   // first attempt: line-search trials
  int retry_max_linesearch = 200;  // second attempt
  int retry_max_step = 1000;       // second attempt: largest step

  int trait_sample_count = 0;                // n of the trait being fitted
  Eigen::MatrixXd mean_design;               // X: N x p (last column the trait's prediction unless --ignore-pred)
  Eigen::MatrixXd intercept_and_interaction; // N x (1 + q): [1, E]
  Eigen::MatrixXd variance_design;           // V: N x r, intercept first
  Eigen::VectorXd trait_values;              // y
  Eigen::VectorXd mean_coefficients;         // beta at the current alpha
  Eigen::ArrayXd log_variances;              // V alpha
  Eigen::ArrayXd weights;                    // m exp(-V alpha)
  Eigen::ArrayXd trait_mask;                 // m as 0/1
  Eigen::MatrixXd stored_sqrt_weights;       // N x P: sqrt(w) of each trait's null fit
  Eigen::MatrixXd stored_residual_trait;     // N x P: (I - QQ') diag(s) y
  std::vector<Eigen::MatrixXd> stored_design_bases;  // per trait: N x p' orthonormal basis of diag(s) X

  // Builds the three designs, once per run.
  void prep_run(const phenodt* pheno_data, const param* params);
  // Objective (twice the negative log-likelihood per sample, constants dropped) and gradient.
  double operator()(const Eigen::VectorXd& alpha, Eigen::VectorXd& grad);
  // Weights and profiled mean coefficients at alpha; throws std::underflow_error when every weight is 0.
  void get_alpha(const Eigen::VectorXd& alpha);
  // One Newton step from the current mean: the starting alpha.
  void get_beta_approx(Eigen::VectorXd& alpha);
  // Stores trait t's null estimates from the current state.
  void store_null_est(int trait);
  // Largest absolute gradient entry below 0.00025 at the current state (printed to stderr).
  bool check_gradient();
  // out = (I - Q_t Q_t') diag(s_t) in.
  void residualize(int trait, const Eigen::Ref<const Eigen::MatrixXd>& in, Eigen::Ref<Eigen::MatrixXd> out) const;

 private:
  Eigen::ArrayXd gradient_at_state() const;
  double n_inv() const { return trait_sample_count > 0 ? 1.0 / trait_sample_count : 0.0; }
};

// Fits the null model of every analysed trait for the current chromosome.
void HLM_fitNull(HLM& nullHLM, const ests& m_ests, const phenodt& pheno_data, const in_files& files,
                 const param& params, mstream& sout);
