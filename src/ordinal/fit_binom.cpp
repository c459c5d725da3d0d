// Logistic model of FitOrdinal: work space, the plain, Firth and pseudo-Firth
// evaluations, and the (penalised) log-likelihood.
#include <cmath>
#include <stdexcept>

#include "ordinal/fit_ordinal.h"

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;

void FitOrdinal::setup_par_binom() {
  if (verbose > 1) *trace_out << "setup_par_binom\n";
  mub.resize(N);
  wb.resize(N);
  eta_work.resize(N);
  weighted_design.resize(Nb, N);
  size_iteration_state();
  if (firth_binom) {
    pseudo_response.resize(N);
    weighted_solve.resize(Nb, N);
  }
}

// mub and wb at b: eta = X b (+ offset). With held coefficients and
// free_only, only the free columns enter (the held coefficients are zero).
void FitOrdinal::binom_probabilities(const ArrayXb& Mask, const Ref<const MatrixXd>& X, const VectorXd& b,
                                     bool free_only) {
  if (free_only && Ncov0 > 0) {
    const uint32_t s = free_start();
    eta_work.noalias() = X.middleCols(s, Ncov1) * b.segment(s, Ncov1);
  } else {
    eta_work.noalias() = X * b;
  }
  if (apply_offset) eta_work += sample_offset;
  mub = eta_work;
  exp_vector(mub);
  for (uint32_t i = 0; i < N; ++i) {
    const double e = mub[i];
    const double p = e / (1 + e);
    mub[i] = p;
    wb[i] = Mask[i] ? p * (1 - p) : 1.0;
  }
}

// weighted_design (column i = sqrt(w_i) x_i, 0 outside the mask) and
// cur_Info = X' W X from one symmetric rank update.
void FitOrdinal::binom_weighted_design(const ArrayXb& Mask, const Ref<const MatrixXd>& X) {
  const Eigen::Index p = X.cols();
  for (uint32_t i = 0; i < N; ++i) {
    const double s = Mask[i] ? std::sqrt(wb[i]) : 0.0;
    for (Eigen::Index j = 0; j < p; ++j) weighted_design(j, i) = s * X(i, j);
  }
  cur_Info.setZero();
  cur_Info.selfadjointView<Eigen::Lower>().rankUpdate(weighted_design);
  cur_Info.triangularView<Eigen::StrictlyUpper>() = cur_Info.transpose();
}

// Score X' (response - p) over the mask and the Newton step; with held
// coefficients only the free block. llt_full_ must hold the factor of
// cur_Info when nothing is held.
void FitOrdinal::binom_score_step(const ArrayXb& Mask, const Ref<const MatrixXd>& X, const VectorXd& response_values) {
  for (uint32_t i = 0; i < N; ++i) eta_work[i] = Mask[i] ? response_values[i] - mub[i] : 0.0;
  if (Ncov0 == 0) {
    cur_Score.noalias() = X.transpose() * eta_work;
    cur_v = llt_full_.solve(cur_Score);
    return;
  }
  const uint32_t s = free_start();
  cur_Score.segment(s, Ncov1).noalias() = X.middleCols(s, Ncov1).transpose() * eta_work;
  llt_free_.compute(cur_Info.block(s, s, Ncov1, Ncov1));
  cur_v.segment(s, Ncov1) = llt_free_.solve(cur_Score.segment(s, Ncov1));
}

bool FitOrdinal::update_par_binom(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X,
                                  const VectorXd& b) {
  if (verbose > 1) *trace_out << " - update_par_binom\n";
  binom_probabilities(Mask, X, b, false);
  for (uint32_t i = 0; i < N; ++i) eta_work[i] = Mask[i] ? (Y(i, 1) ? 1.0 : 0.0) - mub[i] : 0.0;
  cur_Score.noalias() = X.transpose() * eta_work;
  binom_weighted_design(Mask, X);
  llt_full_.compute(cur_Info);
  cur_v = llt_full_.solve(cur_Score);
  cur_loglik = loglik_binom(Mask, Y);
  cur_dev = -2 * cur_loglik;
  if (verbose > 2) write_debug_line(b);
  return true;
}

bool FitOrdinal::update_par_binom_firth(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X,
                                        const VectorXd& b) {
  if (verbose > 1) *trace_out << " - update_par_binom_firth\n";
  binom_probabilities(Mask, X, b, true);
  binom_weighted_design(Mask, X);
  llt_full_.compute(cur_Info);
  // Hat diagonal h_i = w_i x_i' Info^-1 x_i = |L^-1 sqrt(w_i) x_i|^2.
  weighted_solve = weighted_design;
  llt_full_.matrixL().solveInPlace(weighted_solve);
  for (uint32_t i = 0; i < N; ++i) {
    const double h = weighted_solve.col(i).squaredNorm();
    pseudo_response[i] = (Y(i, 1) ? 1.0 : 0.0) + firth_mult * h * (0.5 - mub[i]);
  }
  binom_score_step(Mask, X, pseudo_response);
  cur_loglik = loglik_binom_firth(Mask, Y, llt_full_);
  cur_dev = -2 * cur_loglik;
  if (verbose > 2) write_debug_line(b);
  if (verbose > 3) dump_data_and_stop(Y, X, Mask);
  return true;
}

bool FitOrdinal::update_par_binom_pseudo(const ArrayXb& Mask, const MatrixXb& /*Y*/, const Ref<const MatrixXd>& X,
                                         const VectorXd& b) {
  if (verbose > 1) *trace_out << " - update_par_binom_pseudo\n";
  if (pseudo_response.size() != static_cast<Eigen::Index>(N))
    throw std::runtime_error("update_par_binom_pseudo: no Firth evaluation before");
  binom_probabilities(Mask, X, b, true);
  binom_weighted_design(Mask, X);
  if (Ncov0 == 0) llt_full_.compute(cur_Info);
  binom_score_step(Mask, X, pseudo_response);
  return true;
}

double FitOrdinal::loglik_binom(const ArrayXb& Mask, const MatrixXb& Y) const {
  double ll = 0.0;
  for (Eigen::Index i = 0; i < Mask.size(); ++i) {
    if (!Mask[i]) continue;
    if (Y(i, 0)) ll += std::log(1 - mub[i]);
    if (Y(i, 1)) ll += std::log(mub[i]);
  }
  return ll;
}

double FitOrdinal::loglik_binom_firth(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::LLT<MatrixXd>& L) const {
  return loglik_binom(Mask, Y) + firth_mult * L.matrixLLT().diagonal().array().log().sum();
}
