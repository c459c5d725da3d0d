// Set-up, start values, optimisers and numeric helpers of FitOrdinal. The
// model evaluations live in fit_binom.cpp and fit_multinom.cpp.
#include "ordinal/fit_ordinal.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;

namespace {

// Only NaN counts here; an infinite entry passes as ordinary. An empty vector gives false.
bool has_nan(const VectorXd& v) {
  for (Eigen::Index i = 0; i < v.size(); ++i)
    if (std::isnan(v[i])) return true;
  return false;
}

}  // namespace

// The factors start computed (of a 1 x 1 identity) so that copying a fresh
// fitter copies defined values.
FitOrdinal::FitOrdinal()
    : trace_out(&std::cout), warn_out(&std::cerr), debug_lines(nullptr), llt_full_(MatrixXd::Identity(1, 1)),
      llt_free_(MatrixXd::Identity(1, 1)) {
  setup_defaults();
}

// The zeros set here also act as guards: check_setup_model_common refuses a zero N, Neff, Nb or
// ncat, and with maxit at 0 none of the optimisers can report convergence. A caller therefore has
// to fill in the dimensions and the iteration limits before a fit.
void FitOrdinal::setup_defaults() {
  firth_mult = 1.0;
  firth_binom = false;
  apply_start = false;
  store_offset = false;
  apply_offset = false;
  exclude_intercepts = false;
  converged = false;
  trace = false;
  fit_id = verbose = it = maxit = cnt_updates = 0;
  N = Neff = Ncov = Nb = Ncov0 = Ncov1 = ncat = n_cuts = n_cuts_sq = 0;
  // Set by every caller before use; start from neutral values.
  firth_multinom = false;
  maxit2 = maxit3 = 0;
  strict = false;
  tol = 0.0;
  pseudo_stophalf = 0.0;
  check_step = false;
  max_step = 0.0;
  exclude_intercepts_offset = false;
  last0 = false;
  last_crit = 0.0;
  loglik = cur_loglik = cur_dev = 0.0;
}

// Clears what one fit leaves behind so that the object can serve the next one. Dimensions, Firth
// flags and tuning values stay, so an Nb lowered by setup_offset_binom is not raised again here.
// Old vectors such as b0 and sample_offset keep their contents, but with apply_start and
// apply_offset off the next fit does not use them as input.
void FitOrdinal::reset_model() {
  apply_start = store_offset = apply_offset = false;
  exclude_intercepts = exclude_intercepts_offset = false;
  Ncov0 = Ncov1 = 0;
  last0 = false;
  converged = false;
  it = cnt_updates = 0;
  last_crit = loglik = cur_loglik = cur_dev = 0.0;
}

// ---- set-up ----

void FitOrdinal::setup_offset_binom(const Ref<const VectorXd>& offset, bool drop_one) {
  // The offset stands in for the intercept part of the predictor, so the intercept is no longer
  // estimated. With drop_one the coefficient count shrinks by one, which means Nb must already be
  // set, and X must then have the reduced number of columns that fit_binom checks for.
  apply_offset = true;
  exclude_intercepts = true;
  sample_offset = offset;
  if (drop_one) --Nb;
}

void FitOrdinal::setup_offset_multinom_pom(const Ref<const VectorXd>& offset, const Ref<const VectorXd>& cut_offsets) {
  // Nb is not changed here. With the cut-points excluded, fit_multinom_pom expects Nb to equal
  // Ncov, so the caller has to set it that way.
  apply_offset = true;
  exclude_intercepts = true;
  sample_offset = offset;
  cut_offset = cut_offsets;
}

// Holds count coefficients at zero, at the end of the vector when last is true and at its start
// otherwise. Response, Ncov and Nb must be set first because Ncov1, the number left free, is
// derived from them. For multinom the count is taken among the covariates alone: Ncov = 5 and
// count = 2 give Ncov1 = 3, and with 3 cut-points the free block has 6 entries. For binom it is
// taken among all Nb coefficients.
void FitOrdinal::setup_ncov0(uint32_t count, bool last, bool preproc) {
  Ncov0 = count;
  last0 = last;
  if (count == 0) return;
  if (preproc) throw std::runtime_error("preproc_cov is on when Ncov0 != 0");
  if (response == "multinom") {
    if (count > Ncov) throw std::runtime_error("Ncov0 > Ncov (multinom)");
    Ncov1 = Ncov - count;
  } else if (response == "binom") {
    if (count > Nb) throw std::runtime_error("Ncov0 > Nb (binom)");
    Ncov1 = Nb - count;
  } else {
    throw std::runtime_error("unknown response");
  }
}

// A start vector may be shorter than Nb, for instance the estimates of a smaller nested model. It
// fills the leading entries and the rest begin at zero: with Nb = 5 and three values, the last two
// coefficients start at 0. Nb must be final before this call, since the length is compared again
// when the fit starts.
void FitOrdinal::setup_restart(const Ref<const VectorXd>& start) {
  const Eigen::Index nb0 = start.size();
  if (nb0 == 0) throw std::runtime_error("input b0 has size 0");
  if (nb0 > static_cast<Eigen::Index>(Nb)) throw std::runtime_error("Nb0 > Nb");
  apply_start = true;
  if (nb0 == static_cast<Eigen::Index>(Nb)) {
    b0 = start;
  } else {
    b0.setZero(Nb);
    b0.head(nb0) = start;
  }
}

void FitOrdinal::check_setup_model() {
  if (verbose > 1) {
    std::ostream& o = *trace_out;
    o << "check_setup_model\n";
    o << " --  N = " << N << " Neff = " << Neff << " Nb = " << Nb << " Ncov = " << Ncov << " Ncov0 = " << Ncov0
      << " Ncov1 = " << Ncov1 << " apply_start = " << apply_start << " apply_offset = " << apply_offset
      << " store_offset = " << store_offset << " exclude_intercepts = " << exclude_intercepts
      << "exclude_intercepts_offset = " << exclude_intercepts_offset << " firth_multinom = " << firth_multinom
      << " firth_binom = " << firth_binom << " firth_mult = " << firth_mult << " check_step = " << check_step
      << " max_step = " << max_step << " maxit = " << maxit << " maxit2 = " << maxit2 << " maxit3 = " << maxit3
      << "\n";
    o << " Ncat = " << Ncat.transpose() << "\n";
  }
  check_setup_model_common();
}

// These checks run before any work array is sized, so an unset dimension ends in an exception and
// not in empty matrices.
void FitOrdinal::check_setup_model_common() {
  if (N == 0) throw std::runtime_error("check_setup_model: N == 0");
  if (Neff == 0) throw std::runtime_error("check_setup_model: Neff == 0");
  if (Nb == 0) throw std::runtime_error("check_setup_model: Nb == 0");
  if (ncat == 0) throw std::runtime_error("check_setup_model: ncat == 0");
  // A single category leaves nothing to model (no cut-point, no event).
  if (ncat < 2) throw std::runtime_error("check_setup_model: ncat < 2");
}

void FitOrdinal::check_setup_data() {
  if (verbose > 1) *trace_out << "check_setup_data\n";
  check_setup_data_common();
  if (response == "multinom")
    check_setup_data_multinom();
  else if (response == "binom")
    check_setup_data_binom();
  else
    throw std::runtime_error("unknown response");
}

void FitOrdinal::check_setup_data_common() {}

// The sizes of mub and wb are tested after setup_par_binom has run, which is why fit_binom calls
// check_setup_data later than check_setup_model.
void FitOrdinal::check_setup_data_binom() {
  if (mub.size() != static_cast<Eigen::Index>(N)) throw std::runtime_error("check_setup_model: mub.size() != N");
  if (wb.size() != static_cast<Eigen::Index>(N)) throw std::runtime_error("check_setup_model: wb.size() != N");
}

void FitOrdinal::check_setup_data_multinom() {}

// The position must agree with free_start: held entries are the last Ncov0 when last0 is set,
// otherwise the first Ncov0. Without held coefficients the vector is left as it is.
void FitOrdinal::zero_held(VectorXd& v) const {
  if (Ncov0 == 0) return;
  if (last0)
    v.tail(Ncov0).setZero();
  else
    v.head(Ncov0).setZero();
}

// Index of the first estimated coefficient. Two held at the front give 2; held at the end, or none
// held, gives 0.
uint32_t FitOrdinal::free_start() const { return (Ncov0 > 0 && !last0) ? Ncov0 : 0; }

void FitOrdinal::setup_start_binom() {
  if (verbose > 1) *trace_out << "setup_start_binom\n";
  if (!apply_start) {
    b0.setZero(Nb);
    if (Ncat.size() < 2) throw std::runtime_error("setup_start_binom: ncat < 2");
    // Log odds of the two class counts, which is the exact solution of a model with an intercept
    // only. Counts of 80 and 20 give log(20 / 80) = -1.386.
    b0[0] = std::log(static_cast<double>(Ncat[1]) / static_cast<double>(Ncat[0]));
  } else if (b0.size() != static_cast<Eigen::Index>(Nb)) {
    throw std::runtime_error("b0 is not of size Nb");
  }
  // Done after both branches, so a start vector supplied through setup_restart cannot bring in a
  // nonzero value for a held coefficient.
  zero_held(b0);
  if (verbose > 2) *trace_out << " b0 = " << b0.transpose() << "\n";
}

void FitOrdinal::setup_start_multinom() {
  if (verbose > 1) *trace_out << "setup_start_multinom\n";
  if (!apply_start) {
    b0.setZero(Nb);
    if (!exclude_intercepts) {
      if (Ncat.size() < static_cast<Eigen::Index>(n_cuts))
        throw std::runtime_error("setup_start_multinom: Ncat has fewer than n_cuts entries");
      double S = 0.0;
      // Each cut-point starts at the logit of the cumulative share of samples up to category k,
      // the solution without covariates. Counts 50, 30 and 20 with Neff = 100 give log(50 / 50) =
      // 0 and log(80 / 20) = 1.386. The values rise strictly as long as no category is empty, and
      // the category probabilities need that order because they are differences of neighbouring
      // cumulative values. Slopes start at zero.
      for (uint32_t k = 0; k < n_cuts && k < Nb; ++k) {
        S += Ncat[k];
        b0[k] = std::log(S / (static_cast<double>(Neff) - S));
      }
    }
  } else if (b0.size() != static_cast<Eigen::Index>(Nb)) {
    throw std::runtime_error("b0 is not of size Nb");
  }
  zero_held(b0);
  if (verbose > 2) *trace_out << " b0 = " << b0.transpose() << "\n";
}

// ---- one evaluation and the stop rule ----

bool FitOrdinal::update_par(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X, const VectorXd& b,
                            bool pseudo) {
  if (trace) ++cnt_updates;
  // The multinomial evaluation handles the plain, Firth and pseudo cases itself, whereas the
  // binomial one has a separate method for each. A binomial model without Firth ignores the pseudo
  // request.
  if (response == "multinom") return update_par_multinom(Mask, Y, X, b, pseudo);
  if (response == "binom") {
    if (!firth_binom) return update_par_binom(Mask, Y, X, b);
    if (pseudo) return update_par_binom_pseudo(Mask, Y, X, b);
    return update_par_binom_firth(Mask, Y, X, b);
  }
  throw std::runtime_error("unknown response");
}

// Convergence is judged by the largest absolute entry of the score at the point last evaluated,
// not by the size of the step. The value stays in last_crit, which optimize_WeightHalvingPseudo
// reads afterwards to choose its kind of step.
bool FitOrdinal::stop_criterion() {
  double m = 0.0;
  for (Eigen::Index i = 0; i < cur_Score.size(); ++i) {
    const double a = std::fabs(cur_Score[i]);
    // A NaN never compares greater than m, so without this test it would be skipped and the score
    // could look converged.
    if (std::isnan(a)) {
      m = a;
      break;
    }
    if (a > m) m = a;
  }
  last_crit = m;
  if (verbose > 1) *trace_out << "stop_criterion: " << last_crit << " < " << tol << "\n";
  // True means that iterating should end, which includes a NaN score. The optimisers therefore
  // combine it with final_check before they report success.
  return last_crit < tol || std::isnan(last_crit);
}

// The whole step is divided by one factor, so its direction is kept. With max_step = 2 and a
// largest entry of 5, r is 2.5 and that entry becomes 2. A step within the limit is not stretched.
// When check_step is on, max_step has to be positive, as a zero limit would shrink a finite step
// to nothing.
void FitOrdinal::cap_step(VectorXd& v) const {
  if (!check_step || v.size() == 0) return;
  const double before = v.cwiseAbs().maxCoeff();
  const double r = before / max_step;
  if (r > 1) v /= r;
  if (verbose > 2) {
    std::ostream& o = *trace_out;
    o << " cur_v.array().abs().maxCoeff() = " << before << "\n";
    o << " ratio_step = " << r << "\n";
    o << " cur_v.array().abs().maxCoeff() = " << v.cwiseAbs().maxCoeff() << "\n";
  }
}

// Only the coefficients move. Score, information and deviance still describe the previous point
// until update_par runs again.
bool FitOrdinal::step_forward() {
  cap_step(cur_v);
  cur_b += cur_v;
  return !has_nan(cur_b);
}

void FitOrdinal::size_iteration_state() {
  // The zeros matter for held coefficients: the multinomial evaluation writes only the free
  // entries of cur_Score and cur_v, so the held ones stay at zero through all iterations. They
  // then neither affect stop_criterion nor move cur_b.
  cur_Score.setZero(Nb);
  cur_v.setZero(Nb);
  cur_b.resize(Nb);
  cur_Info.resize(Nb, Nb);
  zero_held(cur_b);
}

bool FitOrdinal::final_check() const { return !has_nan(cur_Score) && !has_nan(cur_b); }

// ---- optimisers ----

bool FitOrdinal::optimize_FisherScoring(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X) {
  // Each round evaluates, tests the score and only then steps, so on convergence cur_b is the very
  // point at which score, information and log-likelihood were computed.
  cur_b = b0;
  uint32_t i = 0;
  if (maxit == 0) {
    it = 0;
    return false;
  }
  bool res = false;
  while (i < maxit) {
    if (!update_par(Mask, Y, X, cur_b, false)) {
      res = false;
      break;
    }
    if (stop_criterion()) {
      res = true;
      break;
    }
    if (!step_forward()) {
      it = i;
      return false;
    }
    ++i;
  }
  it = i;
  return res && final_check();
}

// Fisher scoring in which a step has to lower the deviance. The start point is evaluated before
// the loop, and afterwards the last trial of one round serves as the evaluation for the next, so
// nothing is computed twice. Counting begins at 1 for that first evaluation, so maxit = 1 can
// never converge.
bool FitOrdinal::optimize_WeightHalving(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X) {
  if (verbose > 1) *trace_out << "optimize_WeightHalving\n";
  cur_b = b0;
  if (!update_par(Mask, Y, X, cur_b, false)) {
    it = 0;
    return false;
  }
  bool conv = false;
  uint32_t i = 1;
  for (; i < maxit; ++i) {
    if (verbose > 2) {
      *trace_out << " - outer loop it " << i << "\n - cur_b = " << cur_b.transpose()
                 << "\n - cur_Score = " << cur_Score.transpose() << " [max = " << cur_Score.cwiseAbs().maxCoeff()
                 << "]\n";
    }
    if (stop_criterion()) {
      conv = true;
      break;
    }
    // The trials overwrite cur_b, cur_v and cur_dev, so the base point, its step and its deviance
    // are kept apart.
    b_prev_ = cur_b;
    v_half_ = cur_v;
    const double d_prev = cur_dev;
    bool accepted = false;
    // Trial t uses the step divided by 2 to the power t, always from b_prev_. The cap acts on
    // v_half_ in place, so halving continues from the capped step: a largest entry of 8 with
    // max_step = 2 is tried as 2, 1, 0.5.
    for (uint32_t t = 0; t < maxit2; ++t) {
      if (t > 0) {
        if (verbose > 2) *trace_out << " - inner loop it " << t << "\n";
        v_half_ /= 2.0;
      }
      cap_step(v_half_);
      cur_b = b_prev_ + v_half_;
      if (has_nan(cur_Score) || has_nan(cur_b)) {
        it = i;
        return false;
      }
      if (!update_par(Mask, Y, X, cur_b, false)) {
        it = i;
        return false;
      }
      // The decrease must be strict; an equal deviance is rejected and the step halved again.
      if (d_prev > cur_dev) {
        accepted = true;
        break;
      }
    }
    // When no trial lowered the deviance, strict mode gives up. Otherwise the next round goes on
    // from the last and smallest trial, whose score and step are already in place.
    if (!accepted && strict) {
      it = i;
      return false;
    }
  }
  it = i;
  return conv && i < maxit && final_check();
}

// Solves the Firth equations in two nested loops. The outer evaluation computes the Firth score at
// cur_b and, for multinom, the pseudo-responses; the inner loop holds these fixed and runs
// ordinary Fisher scoring on them. Moving cur_b makes them out of date, so the next outer round
// rebuilds them. Only the outer score decides on convergence.
bool FitOrdinal::optimize_FisherScoringPseudo(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X) {
  if (!firth_binom && !firth_multinom)
    throw std::runtime_error(
        "optimize_FisherScoringPseudo is for binomial/multinomial response with Firth correction");
  cur_b = b0;
  uint32_t i = 0;
  bool res = false;
  while (i < maxit) {
    if (!update_par(Mask, Y, X, cur_b, false)) {
      res = false;
      break;
    }
    if (stop_criterion()) {
      res = true;
      break;
    }
    // The Firth step itself is not taken; only its cap is reported.
    if (verbose > 2) {
      v_half_ = cur_v;
      cap_step(v_half_);
    }
    // Using up maxit3 is not an error here: the outer loop simply continues from the point
    // reached. A failed evaluation or a NaN coefficient does end the fit.
    for (uint32_t j = 0; j < maxit3; ++j) {
      if (verbose > 2) *trace_out << " - pseudo loop it " << j << "\n";
      if (!update_par(Mask, Y, X, cur_b, true)) {
        it = i;
        return false;
      }
      if (stop_criterion()) break;
      if (!step_forward()) {
        it = i;
        return false;
      }
    }
    ++i;
  }
  it = i;
  return res && final_check();
}

// Combines both ideas: each outer round first takes a Firth step, with halving while the score is
// still large, and then refines the point with the inner loop on pseudo-responses. The refinement
// is kept only if it meets the tolerance; otherwise the round falls back to the result of the
// Firth step.
bool FitOrdinal::optimize_WeightHalvingPseudo(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X) {
  if (verbose > 1) *trace_out << "optimize_WeightHalvingPseudo\n";
  if (!firth_binom && !firth_multinom)
    throw std::runtime_error(
        "optimize_WeightHalvingPseudo is for binomial/multinomial response with Firth correction");
  cur_b = b0;
  // The outer count starts at 1, so a limit of 1 or less leaves no round to run.
  if (maxit <= 1) {
    it = 1;
    return false;
  }
  bool conv = false;
  uint32_t k = 1;
  for (; k < maxit; ++k) {
    if (!update_par(Mask, Y, X, cur_b, false)) {
      conv = false;
      break;
    }
    if (verbose > 2) {
      *trace_out << " - outer loop it " << k << "\n - cur_b = " << cur_b.transpose()
                 << "\n - cur_Score = " << cur_Score.transpose() << " [max = " << cur_Score.cwiseAbs().maxCoeff()
                 << "]\n";
    }
    if (stop_criterion()) {
      conv = true;
      break;
    }
    // Far from the solution the step is checked against the deviance, at the price of one Firth
    // evaluation per trial. Once the largest score entry is down to pseudo_stophalf, the capped
    // step is taken unchecked.
    if (last_crit > pseudo_stophalf) {
      b_prev_ = cur_b;
      v_half_ = cur_v;
      const double d_prev = cur_dev;
      for (uint32_t t = 0; t < maxit2; ++t) {
        if (t > 0) {
          if (verbose > 2) *trace_out << " - inner loop it " << t << "\n";
          v_half_ /= 2.0;
        }
        cap_step(v_half_);
        cur_b = b_prev_ + v_half_;
        // Moving on to the next t halves the step, so a trial too long to be evaluated does not
        // end the fit as it does in optimize_WeightHalving.
        if (!update_par(Mask, Y, X, cur_b, false)) continue;  // a failed trial is a rejected one
        if (d_prev > cur_dev) break;
      }
    } else {
      cap_step(cur_v);
      cur_b += cur_v;
    }
    // The fallback point for this round, saved after the Firth step and before the inner loop
    // moves cur_b.
    b_save_ = cur_b;
    v_save_ = cur_v;
    const double dev_save = cur_dev;
    bool met = false;
    for (uint32_t j = 0; j < maxit3; ++j) {
      if (verbose > 2) *trace_out << " - pseudo loop it " << j << "\n";
      if (!update_par(Mask, Y, X, cur_b, true)) break;
      // The answer is also true for a NaN score, so it does not by itself prove that the inner
      // loop has converged.
      const bool crit = stop_criterion();
      if (check_nan(last_crit)) break;
      if (crit) {
        met = true;
        break;
      }
      cap_step(cur_v);
      cur_b += cur_v;
    }
    // Reached after a failed evaluation, a NaN, or maxit3 rounds without convergence. The next
    // outer round evaluates the restored cur_b afresh, so the score and information left by the
    // inner loop are not used for a step.
    if (!met) {
      cur_b = b_save_;
      cur_v = v_save_;
      cur_dev = dev_save;
    }
  }
  it = k;
  return conv && final_check();
}

bool FitOrdinal::optimize(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X) {
  if (verbose > 1) *trace_out << "optimize\n";
  // The pseudo variants need a Firth correction and throw without one, so the same setting of
  // optim falls back to the plain counterpart when neither Firth flag is on.
  const bool firth = firth_binom || firth_multinom;
  bool res;
  if (optim == "FisherScoring")
    res = optimize_FisherScoring(Mask, Y, X);
  else if (optim == "FisherScoringPseudo")
    res = firth ? optimize_FisherScoringPseudo(Mask, Y, X) : optimize_FisherScoring(Mask, Y, X);
  else if (optim == "WeightHalving")
    res = optimize_WeightHalving(Mask, Y, X);
  else if (optim == "WeightHalvingPseudo")
    res = firth ? optimize_WeightHalvingPseudo(Mask, Y, X) : optimize_WeightHalving(Mask, Y, X);
  else
    throw std::runtime_error("unknown optimize");
  if (verbose > 1) *trace_out << "optimize it = " << it << " | cnt_updates = " << cnt_updates << "\n";
  if (verbose > 2) *trace_out << "bhat = " << cur_b.transpose() << "\nconverged = " << converged << "\n";
  return res;
}

// Copies the last state whether or not the optimiser succeeded, so converged has to be consulted
// before bhat, loglik or final_info are used.
void FitOrdinal::update_fit() {
  bhat = cur_b;
  loglik = cur_loglik;
  final_info = cur_Info;
}

// ---- fits ----

void FitOrdinal::store_fitted_offset(const ArrayXb& Mask, const Ref<const MatrixXd>& X) {
  // The predictor is built in eta_work because the old sample_offset is still needed as an input
  // before it is overwritten. It uses bhat, so update_fit must have run.
  if (eta_work.size() != static_cast<Eigen::Index>(N)) eta_work.resize(N);
  if (response == "binom") {
    eta_work.noalias() = X * bhat;
  } else {
    if (Ncov > 0)
      eta_work.noalias() = X * bhat.tail(Ncov);
    else
      eta_work.setZero();
  }
  if (apply_offset) eta_work += sample_offset;
  sample_offset.resize(Mask.size());
  // Samples outside the mask get a zero offset, so the stored vector keeps one entry per sample.
  for (Eigen::Index i = 0; i < Mask.size(); ++i) sample_offset[i] = Mask[i] ? eta_work[i] : 0.0;
  if (response == "multinom") {
    // The fitted cut-points: the estimated ones plus the cut offsets that
    // entered the predictor (so the stored pair reproduces the fit).
    const bool add_cut_offset = apply_offset && !exclude_intercepts_offset && cut_offset.size() == n_cuts;
    // Built in a separate vector since cut_offset is both an input and the result. Estimated
    // cut-points 0.2 and 1.1 with offsets 0.1 and 0.3 are stored as 0.3 and 1.4; with excluded
    // cut-points and offsets in use, the offsets come back unchanged.
    VectorXd cuts = VectorXd::Zero(n_cuts);
    if (!exclude_intercepts) cuts = bhat.head(n_cuts);
    if (add_cut_offset) cuts += cut_offset;
    cut_offset = cuts;
  }
}

void FitOrdinal::fit_binom(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X) {
  if (verbose > 1) *trace_out << "fit_binom\n";
  check_setup_model();
  setup_start_binom();
  setup_par_binom();
  check_setup_data();
  // For binom the design has one column per coefficient, so an intercept has to be a column of X.
  // In the multinomial fit X holds the covariates only.
  if (X.cols() != static_cast<Eigen::Index>(Nb) || X.rows() != static_cast<Eigen::Index>(N) ||
      Mask.size() != X.rows() || Y.rows() != X.rows() || Y.cols() < 2)
    throw std::runtime_error("fit_binom: dimensions of Mask, Y and X");
  if (apply_offset && sample_offset.size() != X.rows())
    throw std::runtime_error("fit_binom: offset length differs from N");
  converged = optimize(Mask, Y, X);
  update_fit();
  if (store_offset) store_fitted_offset(Mask, X);
}

void FitOrdinal::fit_multinom_pom(const ArrayXb& Mask, const MatrixXb& Y, const Ref<const MatrixXd>& X) {
  if (verbose > 1) *trace_out << "fit_multinom_pom\n";
  check_setup_model();
  setup_start_multinom();
  setup_par_multinom();
  check_setup_data();
  // The coefficient vector is laid out as cut-points first, then slopes. The evaluation and
  // store_fitted_offset address it by these positions, so Nb must match exactly.
  const uint32_t nb_expected = (exclude_intercepts ? 0 : n_cuts) + Ncov;
  if (X.cols() != static_cast<Eigen::Index>(Ncov) || X.rows() != static_cast<Eigen::Index>(N) ||
      Mask.size() != X.rows() || Y.rows() != X.rows() || Y.cols() != static_cast<Eigen::Index>(ncat) ||
      Nb != nb_expected)
    throw std::runtime_error("fit_multinom_pom: dimensions of Mask, Y and X");
  if (apply_offset && (sample_offset.size() != X.rows() ||
                       (!exclude_intercepts_offset && cut_offset.size() != static_cast<Eigen::Index>(n_cuts))))
    throw std::runtime_error("fit_multinom_pom: offset lengths differ from N or n_cuts");
  // With held coefficients the evaluation takes the free block to be the n_cuts cut-points plus
  // Ncov1 slopes, which would not fit a vector without cut-points.
  if (Ncov0 > 0 && exclude_intercepts)
    throw std::runtime_error("fit_multinom_pom: held coefficients need the cut-points in the model");
  converged = optimize(Mask, Y, X);
  update_fit();
  if (store_offset) store_fitted_offset(Mask, X);
}

// ---- debug output ----

void FitOrdinal::write_debug_line(const VectorXd& b) {
  // The line is assembled in full first and then sent either to debug_lines, if set, or to the end
  // of a file that is reopened for every evaluation.
  std::ostringstream line;
  line << fit_id << " " << b.size() << " " << cnt_updates << " " << cur_loglik << " " << cur_dev << " "
       << (cur_Score.size() ? cur_Score.cwiseAbs().maxCoeff() : 0.0);
  for (Eigen::Index i = 0; i < b.size(); ++i) line << " " << b[i];
  line << "\n";
  if (debug_lines) {
    *debug_lines << line.str();
    return;
  }
  const std::string name = debug_prefix + "ordinal.txt";
  std::ofstream f(name, std::ios::app);
  f << line.str();
  // Closing flushes the buffer, so the test after it also catches errors that appear only when the
  // data reach the disk.
  f.close();
  if (!f) throw std::runtime_error("cannot write file : " + name);
}

// Replaces the three files and then throws even when all writes succeeded, so a fit at this
// verbosity ends in its first evaluation to get here. Of Y only column 1 is written.
void FitOrdinal::dump_data_and_stop(const MatrixXb& Y, const Ref<const MatrixXd>& X, const ArrayXb& Mask) {
  auto write = [&](const std::string& file, auto&& body) {
    const std::string name = debug_prefix + file;
    std::ofstream f(name, std::ios::trunc);
    body(f);
    f.close();
    if (!f) throw std::runtime_error("cannot write file : " + name);
  };
  write("y.txt", [&](std::ostream& f) {
    for (Eigen::Index i = 0; i < Y.rows(); ++i) f << (Y(i, 1) ? 1 : 0) << "\n";
  });
  write("x.txt", [&](std::ostream& f) {
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      for (Eigen::Index j = 0; j < X.cols(); ++j) f << (j ? ", " : "") << X(i, j);
      f << "\n";
    }
  });
  write("m.txt", [&](std::ostream& f) {
    for (Eigen::Index i = 0; i < Mask.size(); ++i) f << (Mask[i] ? 1 : 0) << "\n";
  });
  throw std::runtime_error("verbose level 4: exit after dumping data into y.txt, x.txt and m.txt");
}

// ---- numeric helpers ----

bool check_nan(double x) { return !std::isnormal(x); }

// Outside -30 to 30 the result is a fixed constant, which keeps it finite and above zero. A NaN
// fails both comparisons and passes through std::exp as NaN.
void exp_vector(Ref<VectorXd> v) {
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double x = v[i];
    v[i] = x < -30 ? 2.221e-16 : (x > 30 ? 4502476361999099.5 : std::exp(x));
  }
}

// Each row is one sample and each column a cut-point. Limiting the exponentials alone would make
// neighbouring cut-points equal once a whole row lies beyond the same limit. With K = 3 such a row
// is therefore multiplied by 1/4, 1/2, 1 at the upper end and by 1, 2, 4 at the lower end, so the
// values still rise from left to right.
void exp_matrix_ord(Ref<MatrixXd> M) {
  const Eigen::Index K = M.cols();
  for (Eigen::Index i = 0; i < M.rows(); ++i) {
    // Both flags must be settled from the original predictors, before the next loop overwrites the
    // row with exponentials.
    bool all_above = K > 0, all_below = K > 0;
    for (Eigen::Index j = 0; j < K; ++j) {
      all_above = all_above && M(i, j) > 30;
      all_below = all_below && M(i, j) < -30;
    }
    for (Eigen::Index j = 0; j < K; ++j) {
      const double x = M(i, j);
      M(i, j) = x < -30 ? 2.220446049250313e-15 : (x > 30 ? 450359962737049.6 : std::exp(x));
    }
    if (K == 1) continue;
    // Clamped rows would have equal cumulative values (empty middle
    // categories): spread them by powers of two, keeping the clamp at the end
    // that is nearest the real values.
    if (all_above)
      for (Eigen::Index j = 0; j < K; ++j) M(i, j) *= std::ldexp(1.0, -static_cast<int>(K - 1 - j));
    else if (all_below)
      for (Eigen::Index j = 0; j < K; ++j) M(i, j) *= std::ldexp(1.0, static_cast<int>(j));
  }
}

// Slope of the logistic density p(1 - p) at x, equal to p(1 - p)(1 - 2p). For x = log 3, e is 3
// and p is 0.75, and both forms give -0.09375. It is positive below zero, negative above and 0 at
// x = 0; the constants used beyond 30 in size keep those signs.
double dlog_value(double x) {
  if (std::isnan(x)) return x;
  if (x < -30) return 2.221e-16;
  if (x > 30) return -2.221e-16;
  const double e = std::exp(x);
  return e * (1 - e) / ((1 + e) * (1 + e) * (1 + e));
}

VectorXd dlog_vector(const Ref<const VectorXd>& v) {
  VectorXd out(v.size());
  for (Eigen::Index i = 0; i < v.size(); ++i) out[i] = dlog_value(v[i]);
  return out;
}

MatrixXd dlog_matrix(const Ref<const MatrixXd>& M) {
  MatrixXd out(M.rows(), M.cols());
  for (Eigen::Index j = 0; j < M.cols(); ++j) out.col(j) = dlog_vector(M.col(j));
  return out;
}
