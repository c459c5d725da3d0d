// Logistic and Poisson regression blocks: clamped means, IRLS weights,
// per-observation negative log-likelihoods and deviances, and the IRLS
// fitters with an offset and a sample mask.
//
// Vectors have one entry per sample (n); the mask is true for the samples
// that enter a fit. Outputs are resized to n before they are written.
#pragma once

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"

// ------------------------------------------------------------ means and weights
// p_j = 1/(1+eps) for eta_j > 30, eps/(1+eps) for eta_j < -30, else 1 - 1/(1+exp(eta_j)).
void get_pvec(Eigen::ArrayXd& p, const Eigen::Ref<const Eigen::ArrayXd>& eta, double eps);
// eta = offset + b * x; p = clamped logistic mean of eta.
void get_pvec(Eigen::ArrayXd& eta, Eigen::ArrayXd& p, double b,
              const Eigen::Ref<const Eigen::ArrayXd>& offset,
              const Eigen::Ref<const Eigen::VectorXd>& x, double eps);
// eta = offset + X beta; p = clamped logistic mean of eta.
void get_pvec(Eigen::ArrayXd& eta, Eigen::ArrayXd& p, const Eigen::Ref<const Eigen::VectorXd>& beta,
              const Eigen::Ref<const Eigen::ArrayXd>& offset,
              const Eigen::Ref<const Eigen::MatrixXd>& X, double eps);
// eta = offset + X beta; mu = exp(eta) (no clamp; eps is not used).
void get_pvec_poisson(Eigen::ArrayXd& eta, Eigen::ArrayXd& mu, const Eigen::Ref<const Eigen::VectorXd>& beta,
                      const Eigen::Ref<const Eigen::ArrayXd>& offset,
                      const Eigen::Ref<const Eigen::MatrixXd>& X, double eps);
// w_j = p_j (1 - p_j) where mask_j, 1 elsewhere; true when some w_j is 0 or not
// a number (eps is not used).
bool get_wvec(const Eigen::Ref<const Eigen::ArrayXd>& p, Eigen::ArrayXd& w,
              const Eigen::Ref<const ArrayXb>& mask, double eps);
void get_wvec(const Eigen::Ref<const Eigen::ArrayXd>& p, Eigen::ArrayXd& w,
              const Eigen::Ref<const ArrayXb>& mask);

// ------------------------------------------------------ likelihoods, deviances
// -log(p) when y is non-zero, -log1p(-p) when y is 0 (or not a number).
double compute_log_lik_bern(double y, double p);
// 2 * sum over the mask of compute_log_lik_bern (0 for an empty mask).
double get_logist_dev(const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::ArrayXd>& p,
                      const Eigen::Ref<const ArrayXb>& mask);
// mu - y log(mu) (the log(y!) term left out).
double compute_log_lik_poisson(double y, double mu);
// 2 * sum over the mask of compute_log_lik_poisson.
double get_poisson_dev(const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::ArrayXd>& mu,
                       const Eigen::Ref<const ArrayXb>& mask);
// y log(y/p); y itself when y is 0 (or not a number).
double y_log_ypi(double y, double p);
// sum over the mask of 2 w_j [y_log_ypi(y_j, p_j) + y_log_ypi(1 - y_j, 1 - p_j)].
double get_deviance_logistic(const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::ArrayXd>& p,
                             const Eigen::Ref<const Eigen::ArrayXd>& w, const Eigen::Ref<const ArrayXb>& mask);

// --------------------------------------------------------------- IRLS fitters
// Logistic regression of y on X with a fixed offset, over the masked samples.
// On entry (p, eta, beta) is the starting point; they are updated in place.
// decrease: a trial step must lower the deviance. Returns true on convergence;
// on false the state of the last trial is left for a continuing call.
bool fit_logistic(const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                  const Eigen::Ref<const Eigen::ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                  Eigen::ArrayXd& p, Eigen::ArrayXd& eta, Eigen::VectorXd& beta, const param* params,
                  mstream& sout, bool decrease, double tol);
// Poisson regression (log link), same conventions; tolerance params->tol_dev.
bool fit_poisson(const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                 const Eigen::Ref<const Eigen::ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                 Eigen::ArrayXd& mu, Eigen::ArrayXd& eta, Eigen::VectorXd& beta, const param* params,
                 mstream& sout);
