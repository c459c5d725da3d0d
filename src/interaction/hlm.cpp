// The heteroskedastic linear model: its designs, the L-BFGS null fit per
// trait with its two fallbacks and the gradient acceptance, and the
// per-trait weighting and projection of variant columns.
#include "interaction/hlm.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include <LBFGS.h>

#include "pheno/pheno.h"
#include "pheno/prep.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Runs before any null fit. It sizes the per-trait bases and projected traits, while the
// square-root weights are sized in HLM_fitNull. Traits that are not analysed keep zero columns.
void HLM::prep_run(const phenodt* pheno_data, const param* params) {
  const MatrixXd& E = pheno_data->interaction_cov;
  const Eigen::Index N = E.rows(), q = E.cols();
  intercept_and_interaction.resize(N, 1 + q);
  intercept_and_interaction.col(0).setOnes();
  intercept_and_interaction.rightCols(q) = E;

  const bool square = params->interaction_square_ok;
  if (params->hlm_vquad && square) {
    MatrixXd EE(N, 2 * q);
    EE << E, E.array().square().matrix();
    apply_QR(EE, params, true);
    // The width is read from EE after apply_QR rather than assumed to be 2q, and the intercept
    // goes in front as a column of its own.
    variance_design.resize(N, 1 + EE.cols());
    variance_design.col(0).setOnes();
    variance_design.rightCols(EE.cols()) = EE;
  } else {
    variance_design = intercept_and_interaction;
    rescale_mat(variance_design.rightCols(q), params);
  }

  MatrixXd C = pheno_data->covariates;
  if (square && !params->interaction_add_homdev) {
    MatrixXd CE(N, C.cols() + q);
    CE << C, E.array().square().matrix();
    apply_QR(CE, params, false);
    C = CE;
  }
  // With predictions in use, one extra last column stays zero here; HLM_fitNull overwrites it for
  // each trait before fitting.
  const Eigen::Index k = C.cols() + (params->skip_blups ? 0 : 1);
  mean_design.setZero(N, k);
  mean_design.leftCols(C.cols()) = C;

  stored_design_bases.resize(params->n_pheno);
  stored_residual_trait.setZero(N, params->n_pheno);
}

// Leaves weights and mean coefficients in the object for the gradient, get_beta_approx and
// store_null_est, so it must run before them. A log variance of 0 gives weight 1, one of log 4
// gives 0.25, and samples outside the mask get 0.
void HLM::get_alpha(const VectorXd& alpha) {
  log_variances = (variance_design * alpha).array();
  weights = trait_mask * (-log_variances).exp();
  bool any = false;
  for (Eigen::Index i = 0; i < weights.size() && !any; i++) any = weights(i) > 0;  // NaN counts as 0
  if (!any) throw std::underflow_error("D=0 occurred");
  const MatrixXd XtW = mean_design.transpose() * weights.matrix().asDiagonal();
  const MatrixXd A = XtW * mean_design;
  // Weighted normal equations. The column-pivoted QR still returns a solution when the design is
  // rank deficient, for instance when the prediction is collinear with the covariates.
  mean_coefficients = A.colPivHouseholderQr().solve(XtW * trait_values);
}

// The mean coefficients minimise the weighted squares at this alpha, so their own change with
// alpha adds nothing to the derivative and only the variance design appears.
ArrayXd HLM::gradient_at_state() const {
  const ArrayXd r2 = (trait_values - mean_design * mean_coefficients).array().square();
  const ArrayXd u = trait_mask * (1 - weights * r2);
  return (variance_design.transpose() * u.matrix()).array() * n_inv();
}

// Example for one sample with squared residual 4: at log variance 0 it adds 0 + 4 and its gradient
// factor is 1 - 4 = -3, which pushes the variance up. At log 4 it adds 1.386 + 1 and the factor is
// 0.
double HLM::operator()(const VectorXd& alpha, VectorXd& grad) {
  get_alpha(alpha);
  const ArrayXd r2 = (trait_values - mean_design * mean_coefficients).array().square();
  const double f = (trait_mask * (log_variances + weights * r2)).sum() * n_inv();
  const ArrayXd u = trait_mask * (1 - weights * r2);
  grad = (variance_design.transpose() * u.matrix()) * n_inv();
  return f;
}

// Reads only the mean coefficients; the incoming alpha is overwritten. The step is the one from
// unit weights. With an intercept alone and squared residuals 1 and 3, A = 4 and b = 2 give alpha
// = 0.5, near the exact log 2 = 0.693.
void HLM::get_beta_approx(VectorXd& alpha) {
  const ArrayXd r = trait_mask * (trait_values - mean_design * mean_coefficients).array();
  const ArrayXd s = r.square();
  const MatrixXd A = variance_design.transpose() * s.matrix().asDiagonal() * variance_design;
  const VectorXd b = variance_design.transpose() * (trait_mask * (s - 1)).matrix();
  alpha = A.colPivHouseholderQr().solve(b);
}

bool HLM::check_gradient() {
  bool any = false;
  for (Eigen::Index i = 0; i < weights.size() && !any; i++) any = weights(i) > 0;
  // A failed evaluation can leave no positive weight or coefficients of another size; the gradient
  // is not formed then.
  if (!any || mean_coefficients.size() != mean_design.cols()) return false;
  const double g_max = gradient_at_state().abs().maxCoeff();
  std::cerr << "max_grad : " << g_max << "\n";
  return g_max < 0.00025;
}

// Works from the weights of the last evaluation, not from an alpha passed in. With Z'Z = U L U',
// the columns of Z U L^(-1/2) are orthonormal.
void HLM::store_null_est(int trait) {
  const ArrayXd s = weights.sqrt();
  stored_sqrt_weights.col(trait) = s.matrix();
  const MatrixXd Z = s.matrix().asDiagonal() * mean_design;
  Eigen::SelfAdjointEigenSolver<MatrixXd> es(Z.transpose() * Z);
  const VectorXd& lambda = es.eigenvalues();  // ascending
  // Directions the weighted design does not span (a prediction collinear
  // with the covariates) are left out, as for the covariate basis: their
  // columns would be infinite.
  const double tol = lambda.size() ? lambda(lambda.size() - 1) * 1e-15 : 0;
  // Eigenvalues ascend, so the r kept directions are the last ones, matching rightCols(r) and
  // tail(r) below. Eigenvalues 0, 2 and 5 give a cutoff of 5e-15 and r = 2.
  Eigen::Index r = 0;
  for (Eigen::Index i = 0; i < lambda.size(); i++)
    if (lambda(i) > tol) r++;
  MatrixXd& Q = stored_design_bases[trait];
  Q = Z * es.eigenvectors().rightCols(r);
  Q.array().rowwise() *= lambda.tail(r).array().sqrt().inverse().transpose();
  // Must come last: residualize reads the weights and the basis stored just above.
  residualize(trait, trait_values, stored_residual_trait.col(trait));
}

void HLM::residualize(int trait, const Eigen::Ref<const MatrixXd>& in, Eigen::Ref<MatrixXd> out) const {
  // Column by column (each a vectorised product with the weights).
  for (Eigen::Index j = 0; j < in.cols(); j++) out.col(j) = in.col(j).cwiseProduct(stored_sqrt_weights.col(trait));
  const MatrixXd& Q = stored_design_bases[trait];
  // The bracket keeps the intermediate at basis width by columns of out, instead of forming an N x
  // N projection.
  out.noalias() -= Q * (Q.transpose() * out);
}

namespace {

LBFGSpp::LBFGSParam<double> lbfgs_settings(double epsilon, int max_iterations, int max_linesearch,
                                           double max_step) {
  LBFGSpp::LBFGSParam<double> p;
  p.m = 6;
  p.epsilon = epsilon;
  p.epsilon_rel = 1e-5;
  // Zero turns off the stopping test on the change of the objective, so convergence is judged by
  // the gradient alone and delta has no effect.
  p.past = 0;
  p.delta = 0;
  p.max_iterations = max_iterations;
  p.linesearch = LBFGSpp::LBFGS_LINESEARCH_BACKTRACKING_ARMIJO;
  p.max_linesearch = max_linesearch;
  p.min_step = 1e-20;
  p.max_step = max_step;
  p.ftol = 1e-4;
  p.wolfe = 0.9;
  return p;
}

}  // namespace

void HLM_fitNull(HLM& h, const ests& m_ests, const phenodt& pheno_data, const in_files& files,
                 const param& params, mstream& sout) {
  // Without predictions the mean design is the same on each chromosome, so one completed pass
  // serves the whole run.
  if (params.skip_blups && h.null_fit_pending == 0) return;
  sout << "   -fitting null HLMs for each trait..." << std::flush;
  const auto t0 = std::chrono::steady_clock::now();
  const int P = params.n_pheno;
  const Eigen::Index N = h.mean_design.rows();
  h.stored_sqrt_weights.setZero(N, P);
  const Eigen::Index r = h.variance_design.cols();
  VectorXd alpha(r);
  // The solvers keep a reference to their settings: these outlive them.
  const LBFGSpp::LBFGSParam<double> first =
      lbfgs_settings(1e-5, h.first_max_iterations, h.first_max_linesearch, 1e20);
  const LBFGSpp::LBFGSParam<double> retry =
      lbfgs_settings(1e-5, h.retry_max_iterations, h.retry_max_linesearch, h.retry_max_step);
  // An iteration limit of 0 means no limit for this solver; the gradient tolerance is ten times
  // looser than in the first two attempts.
  const LBFGSpp::LBFGSParam<double> fallback = lbfgs_settings(1e-4, 0, 20, 1e20);
  LBFGSpp::LBFGSSolver<double, LBFGSpp::LineSearchBacktracking> solver(first);

  for (int t = 0; t < P; t++) {
    if (!params.pheno_pass(t)) continue;
    const std::string& name = files.pheno_names[t];
    h.trait_sample_count = static_cast<int>(pheno_data.n_analyzed(t));
    h.trait_mask = pheno_data.masks.col(t).cast<double>();
    // Values outside the mask become 0 first, because a NaN there would survive multiplication by
    // a zero weight and spoil the sums.
    h.trait_values = h.trait_mask.select(pheno_data.phenotypes_raw.col(t).array(), 0.0).matrix();
    if (!params.skip_blups) h.mean_design.col(h.mean_design.cols() - 1) = m_ests.blups.col(t);
    // One attempt from alpha = start (with the Newton step first when
    // prefit); false when anything in it throws.
    auto attempt = [&](const LBFGSpp::LBFGSParam<double>& settings, double start, bool prefit, bool reuse) {
      try {
        double fx = 0;
        alpha.setConstant(start);
        if (prefit) {
          // This order matters: get_alpha supplies the mean coefficients from which
          // get_beta_approx takes its residuals.
          h.get_alpha(alpha);
          h.get_beta_approx(alpha);
        }
        if (reuse) {
          solver.minimize(h, alpha, fx);
        } else {
          LBFGSpp::LBFGSSolver<double, LBFGSpp::LineSearchBacktracking> s(settings);
          s.minimize(h, alpha, fx);
        }
        h.store_null_est(t);
        if (params.debug) h.check_gradient();
        return true;
      } catch (...) {
        if (params.debug) h.check_gradient();
        return false;
      }
    };
    if (attempt(first, 0, true, true)) continue;
    if (params.verbose) sout << "Retrying HLM null model fitting for " << name << "..." << std::flush;
    if (attempt(retry, 0.01, true, false)) continue;
    if (params.verbose)
      sout << "Final fallback attempt for HLM null model fitting for " << name << "..." << std::flush;
    if (attempt(fallback, 0.02, false, false)) continue;
    // The state left by the last attempt is still accepted if its gradient is small enough: a
    // largest entry of 0.0002 can miss the solver's 1e-4 yet pass here. Otherwise a std::string is
    // thrown, which a handler for std::exception does not catch.
    if (!h.check_gradient())
      throw "LBFGS could not fit HLM null model for trait " + name + " even with fallback methods";
    h.store_null_est(t);
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  sout << "done (" << ms << "ms) \n";
  // Reached only when no trait has thrown, so an aborted pass stays pending.
  h.null_fit_pending = 0;
}
