// Proportional-odds (cumulative logit) model of FitOrdinal: work space, the
// plain, Firth and pseudo-Firth evaluations and the (penalised)
// log-likelihood. For sample i and cut-point k the predictor is
// eta_ik = theta_k + x_i'beta (+ offsets) and P(category <= k) = logistic(eta_ik).
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ordinal/fit_ordinal.h"

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;

namespace {
// Most cut-points for which an intercept-only fit computes one row for all.
constexpr uint32_t kUniformMax = 4;
}  // namespace

void FitOrdinal::setup_par_multinom() {
  if (verbose > 1) *trace_out << "setup_par_multinom\n";
  const uint32_t K = n_cuts;
  sample_predictor.resize(N);
  cut_pred.resize(N, K);
  cut_exp.resize(N, K);
  cut_cdf.resize(N, K);
  cut_dens.resize(N, K);
  // Every evaluation writes these before it reads them (all samples, all
  // entries), except the entries of cat_jac that are zero by the model's
  // structure: those are zeroed when the array is (re)allocated only, so
  // that a fitter re-used for fit after fit does not clear N x K^2 arrays
  // every time.
  cat_prob.resize(N, K);
  Psum.resize(N);
  last_prob.resize(N);
  prob_ratio.resize(N, K);
  eta_score.resize(N, K);
  if (cat_jac.rows() != static_cast<Eigen::Index>(N) || cat_jac.cols() != static_cast<Eigen::Index>(n_cuts_sq))
    cat_jac.setZero(N, n_cuts_sq);
  cat_weight.resize(N, n_cuts_sq);
  weight_jac.resize(N, n_cuts_sq);
  eta_info.resize(N, n_cuts_sq);
  eta_info_sum.resize(n_cuts_sq);
  eta_info_root.resize(N);
  info_rows.resize(N, K);
  score_rows.resize(N);
  if (Ncov > 0) scaled_design.resize(N, Ncov);
  size_iteration_state();
  if (firth_multinom) {
    pseudo_response_cat.resize(N, ncat);
    diagA.resize(N, K);
    cut_dlog.resize(N, K);
    if (Ncov > 0) {
      design_A.resize(N, Ncov);
      design_Ac.resize(N, K);
    }
  }
}

// eta_score (J_i' r_i in the mask) from prob_ratio and cut_dens, and the
// score: cut-point entries and the slope entries of the columns in use.
void FitOrdinal::multinom_score(const ArrayXb& Mask, const Ref<const MatrixXd>& X) {
  const uint32_t K = n_cuts;
  for (uint32_t i = 0; i < N; ++i) {
    double row = 0.0;
    for (uint32_t k = 0; k < K; ++k) {
      double s = 0.0;
      if (Mask[i]) {
        s = cut_dens(i, k) * prob_ratio(i, k);
        if (k + 1 < K) s -= cut_dens(i, k) * prob_ratio(i, k + 1);
      }
      eta_score(i, k) = s;
      row += s;
    }
    score_rows[i] = row;
  }
  const uint32_t off = exclude_intercepts ? 0 : K;
  if (!exclude_intercepts) cur_Score.head(K) = eta_score.colwise().sum().transpose();
  const uint32_t ns = Ncov0 > 0 ? Ncov1 : Ncov;
  if (ns > 0) cur_Score.segment(off, ns).noalias() = X.leftCols(ns).transpose() * score_rows;
}

bool FitOrdinal::update_par_multinom(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X,
                                     const VectorXd& b, bool pseudo) {
  if (verbose > 1) *trace_out << " - update_par_multinom " << (pseudo ? "(pseudo)" : "") << "\n";
  const bool held = Ncov0 > 0;
  if (held && !last0) throw std::runtime_error("!last0 not implemented yet");
  const uint32_t K = n_cuts;
  const uint32_t off = exclude_intercepts ? 0 : K;
  const uint32_t ns = held ? Ncov1 : Ncov;  // slope columns entering the predictor
  const uint32_t nfree = held ? K + Ncov1 : Nb;
  const bool add_cut_offset = apply_offset && !exclude_intercepts_offset;

  // An intercept-only model without offsets has the same predictors in every
  // row: each row's values are then computed once and copied into every row
  // (the same operations on the same numbers), while the sums over samples
  // still run sample by sample in order. Rows whose probabilities do not sum
  // below 1 take the general path, which reports them.
  bool uniform = ns == 0 && !apply_offset && !pseudo && K >= 1 && K <= kUniformMax;
  double u_pred[kUniformMax], u_exp[kUniformMax], u_cdf[kUniformMax], u_prob[kUniformMax];
  double u_sum = 0.0;
  if (uniform) {
    for (uint32_t k = 0; k < K; ++k) {
      const double c = (exclude_intercepts ? 0.0 : b[k]) + 0.0;
      u_pred[k] = u_exp[k] = 0.0 + c;
    }
    Eigen::Map<MatrixXd> row_exp(u_exp, 1, K);
    exp_matrix_ord(row_exp);
    for (uint32_t k = 0; k < K; ++k) {
      u_cdf[k] = u_exp[k] / (1 + u_exp[k]);
      const double p = k == 0 ? u_cdf[0] : u_cdf[k] - u_cdf[k - 1];
      u_prob[k] = p;
      u_sum += p;
    }
    uniform = u_sum < 1.0;
  }
  if (uniform) {
    sample_predictor.setZero();
    for (uint32_t k = 0; k < K; ++k) {
      cut_pred.col(k).setConstant(u_pred[k]);
      cut_exp.col(k).setConstant(u_exp[k]);
      cut_cdf.col(k).setConstant(u_cdf[k]);
      cat_prob.col(k).setConstant(u_prob[k]);
    }
    Psum.setConstant(u_sum);
    last_prob.setConstant(1 - u_sum);
  } else {
    // 1-3: predictors and cumulative probabilities.
    if (ns > 0)
      sample_predictor.noalias() = X.leftCols(ns) * b.segment(off, ns);
    else
      sample_predictor.setZero();
    if (apply_offset) sample_predictor += sample_offset;
    for (uint32_t k = 0; k < K; ++k) {
      const double c = (exclude_intercepts ? 0.0 : b[k]) + (add_cut_offset ? cut_offset[k] : 0.0);
      cut_pred.col(k) = (sample_predictor.array() + c).matrix();
    }
    cut_exp = cut_pred;
    exp_matrix_ord(cut_exp);
    cut_cdf = cut_exp.array() / (1 + cut_exp.array());

    // 4: category probabilities.
    for (uint32_t i = 0; i < N; ++i) {
      double sum = 0.0;
      for (uint32_t k = 0; k < K; ++k) {
        const double p = k == 0 ? cut_cdf(i, 0) : cut_cdf(i, k) - cut_cdf(i, k - 1);
        cat_prob(i, k) = p;
        sum += p;
      }
      Psum[i] = sum;
      if (Mask[i] && !(sum < 1.0)) {
        *warn_out << "WARNING: some elements in Psum >= 1.0\n";
        return false;
      }
      last_prob[i] = 1 - sum;
    }
  }

  // 5: log-likelihood and probability ratios.
  if (!pseudo) {
    cur_loglik = uniform ? loglik_multinom_uniform(Mask, Y, u_prob, 1 - u_sum) : loglik_multinom(Mask, Y);
    if (verbose > 2) *trace_out << "  -- (iterim) loglik: " << cur_loglik << "\n";
    if (check_nan(cur_loglik)) {
      *warn_out << "WARNING: log-lik is NaN or Inf\n";
      return false;
    }
  }
  auto set_ratios = [&](auto&& yv) {
    for (uint32_t i = 0; i < N; ++i) {
      if (!Mask[i]) {
        prob_ratio.row(i).setZero();
        continue;
      }
      const double last = yv(i, K) / last_prob[i];
      for (uint32_t c = 0; c < K; ++c) prob_ratio(i, c) = yv(i, c) / cat_prob(i, c) - last;
    }
  };
  double u_dens[kUniformMax];
  if (uniform) {
    // The ratios of a row depend on its indicators only: one row of ratios
    // per pattern of indicators met.
    const double last_p = 1 - u_sum;
    double ratios[1u << (kUniformMax + 1)][kUniformMax];
    bool made[1u << (kUniformMax + 1)] = {};
    for (uint32_t i = 0; i < N; ++i) {
      if (!Mask[i]) {
        prob_ratio.row(i).setZero();
        continue;
      }
      unsigned pattern = 0;
      for (uint32_t c = 0; c <= K; ++c) pattern |= static_cast<unsigned>(Y(i, c)) << c;
      double* r = ratios[pattern];
      if (!made[pattern]) {
        const double last = (((pattern >> K) & 1u) ? 1.0 : 0.0) / last_p;
        for (uint32_t c = 0; c < K; ++c) r[c] = (((pattern >> c) & 1u) ? 1.0 : 0.0) / u_prob[c] - last;
        made[pattern] = true;
      }
      for (uint32_t c = 0; c < K; ++c) prob_ratio(i, c) = r[c];
    }
  } else if (pseudo) {
    set_ratios([&](uint32_t i, uint32_t c) { return pseudo_response_cat(i, c); });
  } else {
    set_ratios([&](uint32_t i, uint32_t c) { return Y(i, c) ? 1.0 : 0.0; });
  }

  // 6-8: densities, Jacobians, per-sample scores, score.
  if (uniform) {
    for (uint32_t k = 0; k < K; ++k) {
      u_dens[k] = u_cdf[k] * (1 - u_cdf[k]);
      cut_dens.col(k).setConstant(u_dens[k]);
    }
  } else {
    cut_dens = cut_cdf.array() * (1 - cut_cdf.array());
  }
  for (uint32_t k = 0; k < K; ++k) {
    cat_jac.col(k * K + k) = cut_dens.col(k);
    if (k + 1 < K) cat_jac.col(k * K + k + 1) = -cut_dens.col(k);
  }
  multinom_score(Mask, X);

  // 9: per-sample information V_i = J_i' W_i J_i.
  eta_info_sum.setZero();
  if (uniform)
    uniform_information(Mask, u_prob, 1 - u_sum, u_dens);
  else
    for (uint32_t i = 0; i < N; ++i) {
      const double wlast = 1.0 / last_prob[i];
      for (uint32_t s = 0; s < K; ++s)
        for (uint32_t r = 0; r < K; ++r) cat_weight(i, s * K + r) = (r == s ? 1.0 / cat_prob(i, r) : 0.0) + wlast;
      // (W J)(r, s) = W(r, s) f_s - W(r, s + 1) f_s
      for (uint32_t s = 0; s < K; ++s) {
        const double f = cut_dens(i, s);
        for (uint32_t r = 0; r < K; ++r) {
          double v = cat_weight(i, s * K + r) * f;
          if (s + 1 < K) v -= cat_weight(i, (s + 1) * K + r) * f;
          weight_jac(i, s * K + r) = v;
        }
      }
      double total = 0.0;
      for (uint32_t s = 0; s < K; ++s)
        for (uint32_t r = 0; r < K; ++r) {
          // V(r, s) = sum_c J(c, r) (W J)(c, s) = f_r ((W J)(r, s) - (W J)(r + 1, s))
          double v = 0.0;
          if (Mask[i]) {
            v = cut_dens(i, r) * weight_jac(i, s * K + r);
            if (r + 1 < K) v -= cut_dens(i, r) * weight_jac(i, s * K + r + 1);
          }
          eta_info(i, s * K + r) = v;
          eta_info_sum[s * K + r] += v;
          total += v;
        }
      eta_info_root[i] = Mask[i] ? std::sqrt(total) : 0.0;
    }

  // 10: expected information.
  cur_Info.setZero();
  if (!exclude_intercepts) {
    for (uint32_t l = 0; l < K; ++l)
      for (uint32_t k = 0; k < K; ++k) cur_Info(k, l) = eta_info_sum[l * K + k];
  }
  if (Ncov > 0) {
    if (!exclude_intercepts) {
      for (uint32_t i = 0; i < N; ++i)
        for (uint32_t k = 0; k < K; ++k) {
          double v = 0.0;
          for (uint32_t l = 0; l < K; ++l) v += eta_info(i, l * K + k);
          info_rows(i, k) = v;
        }
      cur_Info.block(K, 0, Ncov, K).noalias() = X.transpose() * info_rows;
      cur_Info.block(0, K, K, Ncov) = cur_Info.block(K, 0, Ncov, K).transpose();
    }
    scaled_design = eta_info_root.asDiagonal() * X;
    auto slope = cur_Info.block(off, off, Ncov, Ncov);
    slope.selfadjointView<Eigen::Lower>().rankUpdate(scaled_design.transpose());
    slope.triangularView<Eigen::StrictlyUpper>() = slope.transpose();
  }

  // 11: factor of the information.
  llt_full_.compute(cur_Info);
  if (verbose > 2) {
    Eigen::ColPivHouseholderQR<MatrixXd> qr(cur_Info);
    qr.setThreshold(Eigen::NumTraits<double>::epsilon() * cur_Info.rows());
    *trace_out << " qr.isInvertible(cur_info) = " << qr.isInvertible() << "\n";
  }

  if (!firth_multinom || pseudo) {
    // 12: Newton step.
    if (held) {
      llt_free_.compute(cur_Info.topLeftCorner(nfree, nfree));
      cur_v.head(nfree) = llt_free_.solve(cur_Score.head(nfree));
    } else {
      cur_v = llt_full_.solve(cur_Score);
    }
  } else {
    // 13: Firth-adjusted score through pseudo-responses.
    info_inv_ = cur_Info.topLeftCorner(nfree, nfree).colPivHouseholderQr().solve(MatrixXd::Identity(nfree, nfree));
    if (verbose > 2) *trace_out << "  -- cur_Info_inv: " << info_inv_.rows() << "x" << info_inv_.cols() << "\n";
    const uint32_t ncut_b = exclude_intercepts ? 0 : K;  // cut-point entries of the free block
    if (ns > 0) {
      design_A.leftCols(ns).noalias() = X.leftCols(ns) * info_inv_.block(ncut_b, ncut_b, ns, ns);
      if (ncut_b > 0) design_Ac.noalias() = X.leftCols(ns) * info_inv_.block(ncut_b, 0, ns, K);
    }
    for (uint32_t i = 0; i < N; ++i) {
      const double quad = ns > 0 ? X.row(i).head(ns).dot(design_A.row(i).head(ns)) : 0.0;
      for (uint32_t k = 0; k < K; ++k) {
        double a = quad;
        if (ncut_b > 0) a += info_inv_(k, k) + (ns > 0 ? 2 * design_Ac(i, k) : 0.0);
        diagA(i, k) = a;
      }
    }
    if (verbose > 2) *trace_out << "  -- diagA: " << diagA.rows() << "x" << diagA.cols() << "\n";
    for (uint32_t k = 0; k < K; ++k)
      for (uint32_t i = 0; i < N; ++i) cut_dlog(i, k) = dlog_value(cut_pred(i, k));
    for (uint32_t i = 0; i < N; ++i) {
      double m_prev = 0.0;
      for (uint32_t c = 0; c <= K; ++c) {
        const double m = c < K ? 0.5 * diagA(i, c) * cut_dlog(i, c) : 0.0;
        pseudo_response_cat(i, c) = (Y(i, c) ? 1.0 : 0.0) + m - m_prev;
        m_prev = m;
      }
    }
    set_ratios([&](uint32_t i, uint32_t c) { return pseudo_response_cat(i, c); });
    multinom_score(Mask, X);
    if (verbose > 2) *trace_out << "  -- cur_Score: " << cur_Score.transpose() << "\n";
    cur_v.head(nfree).noalias() = info_inv_ * cur_Score.head(nfree);
    if (verbose > 2) *trace_out << "  -- cur_v: " << cur_v.transpose() << "\n";
  }

  // 14: log-likelihood of plain and Firth evaluations.
  if (!pseudo) {
    if (firth_multinom) cur_loglik = loglik_multinom_firth(Mask, Y, llt_full_, true, cur_loglik);
    cur_dev = -2 * cur_loglik;
  }

  // 15: debug output.
  if (verbose > 2) write_debug_line(b);
  if (verbose > 3) dump_data_and_stop(Y, X, Mask);
  return true;
}

// Step 9 of update_par_multinom when every row has the same probabilities
// (prob: the first K category probabilities, last: the last one; dens: the
// densities at the cut-points): the same values as the per-sample loop.
void FitOrdinal::uniform_information(const ArrayXb& Mask, const double* prob, double last, const double* dens) {
  const uint32_t K = n_cuts, KK = n_cuts_sq;
  double weight[kUniformMax * kUniformMax], wjac[kUniformMax * kUniformMax], info[kUniformMax * kUniformMax];
  const double wlast = 1.0 / last;
  for (uint32_t s = 0; s < K; ++s)
    for (uint32_t r = 0; r < K; ++r) weight[s * K + r] = (r == s ? 1.0 / prob[r] : 0.0) + wlast;
  for (uint32_t s = 0; s < K; ++s) {
    const double f = dens[s];
    for (uint32_t r = 0; r < K; ++r) {
      double v = weight[s * K + r] * f;
      if (s + 1 < K) v -= weight[(s + 1) * K + r] * f;
      wjac[s * K + r] = v;
    }
  }
  double total = 0.0;
  for (uint32_t s = 0; s < K; ++s)
    for (uint32_t r = 0; r < K; ++r) {
      double v = dens[r] * wjac[s * K + r];
      if (r + 1 < K) v -= dens[r] * wjac[s * K + r + 1];
      info[s * K + r] = v;
      total += v;
    }
  for (uint32_t j = 0; j < KK; ++j) {
    cat_weight.col(j).setConstant(weight[j]);
    weight_jac.col(j).setConstant(wjac[j]);
    double sum = eta_info_sum[j];
    for (uint32_t i = 0; i < N; ++i) {
      const double v = Mask[i] ? info[j] : 0.0;
      eta_info(i, j) = v;
      sum += v;
    }
    eta_info_sum[j] = sum;
  }
  const double root = std::sqrt(total);
  for (uint32_t i = 0; i < N; ++i) eta_info_root[i] = Mask[i] ? root : 0.0;
}

// loglik_multinom when every row has the category probabilities prob
// (first K) and last.
double FitOrdinal::loglik_multinom_uniform(const ArrayXb& Mask, const MatrixXb& Y, const double* prob,
                                           double last) const {
  const uint32_t K = n_cuts;
  double log_prob[kUniformMax];
  for (uint32_t c = 0; c < K; ++c) log_prob[c] = std::log(prob[c]);
  const double log_last = std::log(last);
  double ll = 0.0;
  for (Eigen::Index i = 0; i < Mask.size(); ++i) {
    if (!Mask[i]) continue;
    for (uint32_t c = 0; c < K; ++c)
      if (Y(i, c)) ll += log_prob[c];
    if (Y(i, K)) ll += log_last;
  }
  return ll;
}

double FitOrdinal::loglik_multinom(const ArrayXb& Mask, const MatrixXb& Y) const {
  const uint32_t K = n_cuts;
  double ll = 0.0;
  for (Eigen::Index i = 0; i < Mask.size(); ++i) {
    if (!Mask[i]) continue;
    for (uint32_t c = 0; c < K; ++c)
      if (Y(i, c)) ll += std::log(cat_prob(i, c));
    if (Y(i, K)) ll += std::log(last_prob[i]);
  }
  return ll;
}

double FitOrdinal::loglik_multinom_firth(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::LLT<MatrixXd>& L,
                                         bool given, double value) const {
  const double ll = given ? value : loglik_multinom(Mask, Y);
  return ll + firth_mult * L.matrixLLT().diagonal().array().log().sum();
}

double FitOrdinal::loglik_multinom_firth(const ArrayXb& Mask, const MatrixXb& Y, const MatrixXd& info_matrix) const {
  const double ll = loglik_multinom(Mask, Y);
  if (info_matrix.rows() == 0) return ll;
  // ln det from the LU factors: sum of ln |u_jj|, NaN when the determinant is not positive.
  const Eigen::PartialPivLU<MatrixXd> lu(info_matrix);
  const MatrixXd& LU = lu.matrixLU();
  double logdet = 0.0;
  double sign = lu.permutationP().determinant();
  for (Eigen::Index j = 0; j < LU.rows(); ++j) {
    const double u = LU(j, j);
    if (u < 0) sign = -sign;
    logdet += std::log(std::fabs(u));
  }
  if (!(sign > 0)) logdet = std::nan("");
  return ll + firth_mult * 0.5 * logdet;
}
