// The per-variant run of the MultiPhen test: categories, the choice of
// models and designs, the score, likelihood-ratio, offset and two-stage
// tests. All fits go through the object's own fitters, which keep their
// work space from variant to variant.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ordinal/multiphen.h"

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;

namespace {

// Logistic log-likelihood over the mask with the linear predictor eta.
double binom_loglik_at(const ArrayXb& mask, const MatrixXb& Y, const Ref<const VectorXd>& eta) {
  // Samples outside the mask are skipped before their predictor is read, so eta may hold anything
  // there. With eta = 0 each analysed sample adds -log 2 = -0.693, whichever category it has.
  double ll = 0.0;
  for (Eigen::Index i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    const double x = eta[i];
    // log p = -log(1 + e^-x), log(1 - p) = -log(1 + e^x)
    if (Y(i, 1)) ll -= std::log1p(std::exp(-x));
    // log1p keeps terms too small to survive in 1 + e^x: at x = -40 it returns about 4e-18, where
    // a plain log(1 + e^x) would give 0.
    if (Y(i, 0)) ll -= std::log1p(std::exp(x));
  }
  return ll;
}

// The checks of the trait block G that both score tests make first.
void check_score_traits(const Ref<const MatrixXd>& G, uint32_t N) {
  // A score test without trait columns has no degrees of freedom, so an empty block is an error
  // here and not a p-value of 1.
  if (G.cols() == 0) throw std::runtime_error("#cols in G is 0");
  if (G.rows() == 0) throw std::runtime_error("#rows in G is 0");
  if (G.rows() != static_cast<Eigen::Index>(N)) throw std::runtime_error("#rows in G is different from N");
}

// Puts back, when the test of one variant returns (or throws), the settings
// that some test types change for that variant only.
// The optimiser name is kept in `kept_optim` (its storage is reused).
struct settings_guard {
  MultiPhen& mp;
  std::string& kept_optim;
  int maxit;
  bool reuse_start, firth_binom, firth_multinom, approx_offset;
  settings_guard(MultiPhen& m, std::string& kept)
      : mp(m),
        kept_optim(kept),
        maxit(m.maxit),
        reuse_start(m.reuse_start),
        firth_binom(m.firth_binom),
        firth_multinom(m.firth_multinom),
        approx_offset(m.approx_offset) {
    // The optimiser name is copied into a string owned by the MultiPhen object, so the guard must
    // not outlive that object and two guards must not share one string.
    kept_optim = m.optim;
  }
  ~settings_guard() {
    mp.maxit = maxit;
    // The name is written back only when a test type changed it, which spares a string copy for
    // most test types.
    if (mp.optim != kept_optim) mp.optim = kept_optim;
    mp.reuse_start = reuse_start;
    mp.firth_binom = firth_binom;
    mp.firth_multinom = firth_multinom;
    mp.approx_offset = approx_offset;
  }
};

}  // namespace

// Works through Z' diag(u) Z = L L', where the log-determinant is twice the sum of log L(j, j).
// For one trait with Z = (1, 2) and u = (0.25, 0.25) the information is 1.25, L is 1.118 and the
// result is 0.112, half of log 1.25. The weights must not be negative because their square root is
// taken.
double MultiPhen::firth_term(const Ref<const MatrixXd>& Z, const Ref<const VectorXd>& u) {
  firth_weighted_.noalias() = u.cwiseSqrt().asDiagonal() * Z;
  firth_info_.setZero(Z.cols(), Z.cols());
  // Only the lower triangle is filled, and the factorisation below reads that same triangle. The
  // setZero before it is needed because rankUpdate adds to what is already there.
  firth_info_.selfadjointView<Eigen::Lower>().rankUpdate(firth_weighted_.transpose());
  firth_llt_.compute(firth_info_.selfadjointView<Eigen::Lower>());
  if (firth_llt_.info() != Eigen::Success) return std::nan("");
  return firth_llt_.matrixLLT().diagonal().array().log().sum();
}

// Clears what the previous variant left behind. Without it a variant that stops early, for example
// with a single genotype category, would be printed with the response type and the BHAT values of
// the variant before it.
void MultiPhen::start_variant() {
  reset_model();
  fit_counter = 0;
  response = "unknown";
  ncat = ncat1 = ncat1sq = 0;
  minor_count = 0;
  set_y = false;
  bhat.clear();
}

void MultiPhen::run(const Ref<const VectorXd>& g, const Ref<const MatrixXd>& XYR) {
  // The guard has to be built before setup_approx_offset and the test branches, since it must
  // record the configured settings and not those already changed for this variant.
  settings_guard keep(*this, kept_optim_);
  start_variant();
  if (!set_x) throw std::runtime_error("run: set_x is false");
  setup_y(g);
  // A variant without a usable set of categories ends here, before any fitter is set up, so its
  // counters and effects stay as start_variant left them.
  if (!set_y) return;
  setup_approx_offset();
  if (verbose) (trace_out ? *trace_out : std::cout) << "MultiPhen: Nx = " << Nx << " Ny = " << Ny << "\n";

  if (test_type == "none") {
    reset_model();
  } else if (test_type == "cov_score_it1") {
    // The one-iteration limit and the optimiser name reach the fitter through setup_fit, so both
    // must be set before the test is called. The guard puts them back for the next variant.
    maxit = 1;
    optim = "FisherScoring";
    run_test_score(XYR, true);
  } else if (test_type == "nocov_score") {
    run_test_score(XYR, false);
  } else if (test_type == "cov_score") {
    run_test_score(XYR, true);
  } else if (test_type == "nocov_lrt") {
    run_test_lrt(XYR, false);
  } else if (test_type == "cov_lrt") {
    run_test_lrt(XYR, true);
  } else if (test_type == "offset") {
    run_test_offset(XYR);
  } else if (test_type == "nocov_score_addcov") {
    run_test_addcov(XYR);
  } else if (test_type == "nocov_score_offset") {
    run_test_add_offset(XYR);
  } else {
    throw std::runtime_error("run: unknown test");
  }
}

// Sizes must be set in step with the design passed to the fitter afterwards. Callers that use
// another design overwrite Ncov and Nb after this call, because the reset at the top would undo
// anything set earlier.
void MultiPhen::setup_fit(FitOrdinal& f, bool inc_cov, bool inc_traits, bool use_offset) {
  f.reset_model();
  f.verbose = static_cast<uint32_t>(std::max(0, verbose));
  copy_fit_settings(f, *this);
  f.firth_mult = firth_mult;
  f.N = N;
  f.Neff = Neff;
  f.ncat = ncat;
  f.n_cuts = ncat1;
  f.n_cuts_sq = ncat1sq;
  f.Ncat = Ncat;
  f.trace = trace;
  f.fit_id = fit_counter++;
  f.it = f.cnt_updates = 0;
  f.cur_dev = 0.0;
  if (trace_out) f.trace_out = trace_out;
  f.debug_lines = debug_lines;
  f.debug_prefix = debug_prefix;
  if (use_offset) {
    // With an offset the intercept or cut-points and the covariate effects are already in the null
    // predictor, so the trait effects are the only parameters left. A model without traits would
    // then have nothing to estimate.
    if (!inc_traits) throw std::runtime_error("use offset with covariates only (Ncov = Nb = 0)");
    f.Ncov = f.Nb = Ny;
    return;
  }
  // Ncov counts slopes and Nb adds one intercept or cut-point per category beyond the first. With
  // Nx = 3, Ny = 2 and both blocks included, Ncov is 5, and Nb is 6 for two categories or 7 for
  // three.
  f.Ncov = (inc_cov ? Nx : 0) + (inc_traits ? Ny : 0);
  f.Nb = f.Ncov + ncat1;
}

// The returned reference points into the slot, so a later fit in the same slot overwrites it. The
// tests keep the null model in slot 0 and the full model in slot 1 for this reason. Convergence is
// not checked here; callers must do so before using the estimates.
FitOrdinal& MultiPhen::fit(int slot, const Ref<const MatrixXd>& XYR, bool inc_cov, bool inc_traits, bool use_res) {
  if (use_res) throw std::runtime_error("use_res is not implemented yet");
  FitOrdinal& f = fitters_[slot];
  const bool binom = response == "binom", multinom = response == "multinom";
  // The traits are columns of the design of full models and of penalised
  // null models (held at zero there).
  bool traits_in_design = inc_traits;
  if (!inc_traits) {
    const bool firth = (binom && firth_binom) || (multinom && firth_multinom);
    // Under approx_offset the null model is fitted without the trait columns even when a Firth
    // penalty is on. run_test_lrt then adds the matching penalty to the null log-likelihood
    // through firth_term.
    if (firth && !approx_offset) {
      traits_in_design = true;
      // The penalty covers all parameters: the full design with the trait
      // coefficients held at zero. Without covariates every slope of the
      // proportional-odds design is a trait, so holding the first ones is
      // holding the last ones.
      setup_fit(f, inc_cov, true, false);
      f.setup_ncov0(Ny, inc_cov || multinom, false);
    } else {
      setup_fit(f, inc_cov, false, false);
    }
    // Keeps the per-sample predictor of the null fit, which run_test_lrt copies into null_offset
    // before it fits the full model.
    if (approx_offset) f.store_offset = true;
  } else if (reuse_start && inc_cov) {
    if (!approx_offset) {
      setup_fit(f, true, true, false);
      // restart_values must already hold the estimates of this variant's null model; run_test_lrt
      // stores them just before it asks for the full fit.
      f.setup_restart(restart_values);
    } else {
      setup_fit(f, true, true, true);
    }
  } else {
    setup_fit(f, inc_cov, true, approx_offset);
  }

  // The offsets, and for the logistic form also traits_adjusted, must come from this variant's
  // null fit. The logistic form uses the traits with covariates projected out, while the
  // proportional-odds form uses the trait columns as they are.
  if (approx_offset && inc_traits) {
    if (binom) {
      f.setup_offset_binom(null_offset, false);
      f.fit_binom(Mask, Ym, traits_adjusted);
    } else if (multinom) {
      f.setup_offset_multinom_pom(null_offset, null_offset_second);
      f.fit_multinom_pom(Mask, Ym, XYR.middleCols(Nx + 1, Ny));
    } else {
      throw std::runtime_error("unknown response");
    }
  } else if (binom) {
    // With Nx = 2 and Ny = 3, XYR holds the intercept in column 0, covariates in 1-2, traits in
    // 3-5, the intercept again in 6 and traits again in 7-9. The logistic design without
    // covariates takes columns 3-6, so its traits come first and its intercept last; with
    // covariates the traits come last. The setup_ncov0 call above follows this difference.
    if (!inc_cov && !traits_in_design)
      f.fit_binom(Mask, Ym, XYR.leftCols(1));
    else if (!inc_cov)
      f.fit_binom(Mask, Ym, XYR.middleCols(Nx + 1, Ny + 1));
    else if (!traits_in_design)
      f.fit_binom(Mask, Ym, XYR.leftCols(Nx + 1));
    else
      f.fit_binom(Mask, Ym, XYR.leftCols(Nx + Ny + 1));
  } else if (multinom) {
    // The proportional-odds designs leave out both columns of ones, because the cut-points are
    // separate parameters and an intercept would be confounded with them. Without covariates or
    // traits the design has no columns and only the cut-points are fitted.
    if (!inc_cov && !traits_in_design)
      f.fit_multinom_pom(Mask, Ym, XYR.leftCols(0));
    else if (!inc_cov)
      f.fit_multinom_pom(Mask, Ym, XYR.middleCols(Nx + Ny + 2, Ny));
    else if (!traits_in_design)
      f.fit_multinom_pom(Mask, Ym, XYR.middleCols(1, Nx));
    else
      f.fit_multinom_pom(Mask, Ym, XYR.middleCols(1, Nx + Ny));
  } else {
    throw std::runtime_error("unknown response");
  }
  // Work is counted even when the fit did not converge. The offset tests drive the fitters
  // directly and therefore call add_counts themselves.
  add_counts(f);
  return f;
}

void MultiPhen::add_counts(const FitOrdinal& f) {
  if (!trace) return;
  updates_total += f.cnt_updates;
  iterations_total += f.it;
}

// ---- score tests ----

void MultiPhen::run_test_score(const Ref<const MatrixXd>& XYR, bool inc_cov) {
  // The score test uses the unpenalised null model without offsets.
  const bool keep_fb = firth_binom, keep_fm = firth_multinom, keep_ao = approx_offset;
  // These settings are put back when this method returns, not only at the end of the variant,
  // because a two-stage test may go on to a likelihood-ratio or offset test that needs the
  // configured penalty.
  firth_binom = firth_multinom = approx_offset = false;
  struct restore {
    MultiPhen& m;
    bool fb, fm, ao;
    ~restore() {
      m.firth_binom = fb;
      m.firth_multinom = fm;
      m.approx_offset = ao;
    }
  } back{*this, keep_fb, keep_fm, keep_ao};
  reset_model();
  test_started = true;
  const FitOrdinal& null = fit(0, XYR, inc_cov, false, false);
  if (!null.converged) return;
  converged = true;
  const double p = test_score(null, Mask, Ym, yb, XYR, inc_cov);
  // A statistic that is not defined (information not positive definite) is
  // a failed test, never a p-value.
  pval_test = std::isnan(p) ? -1.0 : p;
}

double MultiPhen::test_score(const FitOrdinal& null, const ArrayXb& mask, const MatrixXb& Y,
                             const Ref<const VectorXd>& y, const Ref<const MatrixXd>& XYR, bool inc_cov) {
  // X leaves out the intercept column, as Ncov of the null model does, so the column checks in the
  // two score methods compare like with like. Without covariates X has zero columns and Ncov is 0.
  const auto G = XYR.middleCols(Nx + 1, Ny);
  const auto X = XYR.middleCols(1, inc_cov ? Nx : 0);
  if (response == "binom") return test_score_binom(null, mask, y, X, G);
  if (response == "multinom") return test_score_multinom_pom(null, mask, Y, X, G);
  throw std::runtime_error("unknown response");
}

double MultiPhen::test_score_binom(const FitOrdinal& null, const ArrayXb& mask, const Ref<const VectorXd>& y,
                                   const Ref<const MatrixXd>& X, const Ref<const MatrixXd>& G) {
  check_score_traits(G, N);
  if (y.size() != static_cast<Eigen::Index>(N)) throw std::runtime_error("size of yb is different from N");
  if (X.cols() != static_cast<Eigen::Index>(null.Ncov))
    throw std::runtime_error("#cols in X != null.Ncov (test_score_binom)");
  return score_pvalue_binom(null, mask, y, X, G, score_work_);
}

double MultiPhen::test_score_multinom_pom(const FitOrdinal& null, const ArrayXb& mask, const MatrixXb& Y,
                                          const Ref<const MatrixXd>& X, const Ref<const MatrixXd>& G) {
  check_score_traits(G, N);
  if (Y.rows() != static_cast<Eigen::Index>(N)) throw std::runtime_error("#rows in Ym is different from N");
  if (X.cols() != static_cast<Eigen::Index>(null.Ncov))
    throw std::runtime_error("#cols in X != null.Ncov (test_score_multinom_pom)");
  return score_pvalue_multinom_pom(null, mask, X, G, score_work_);
}

// ---- likelihood-ratio tests ----

void MultiPhen::adjust_traits(const Ref<const MatrixXd>& XYR, const Ref<const VectorXd>& w) {
  // traits - [1 | X] A^-1 [1 | X]' W traits, A = [1 | X]' W [1 | X] (pivoted QR)
  const auto C = XYR.leftCols(Nx + 1);
  const auto Y = XYR.middleCols(Nx + 1, Ny);
  // Forms W C once and uses it for both C' W C and C' W Y. With only an intercept and equal
  // weights the result is plain centring: a trait of (1, 2, 6) becomes (-2, -1, 3).
  weighted_work_.noalias() = w.asDiagonal() * C;
  const MatrixXd A = C.transpose() * weighted_work_;
  const MatrixXd coef = A.colPivHouseholderQr().solve(weighted_work_.transpose() * Y);
  // The trait values must be copied in before the fitted part is subtracted. All N rows are
  // written, including those outside the mask.
  traits_adjusted = Y;
  traits_adjusted.noalias() -= C * coef;
}

void MultiPhen::set_pvalue_lrt(double l1, double l0, const FitOrdinal& full) {
  // T < 0 (the full model fits no better): p = 1; T not a number: no result.
  pval_test = lrt_pvalue(2 * (l1 - l0), Ny);
  bhat.assign(full.bhat.data() + full.bhat.size() - Ny, full.bhat.data() + full.bhat.size());
}

void MultiPhen::run_test_lrt(const Ref<const MatrixXd>& XYR, bool inc_cov) {
  reset_model();
  test_started = true;
  if (reuse_start && !approx_offset && inc_cov) {
    // The full model starts from the null estimates.
    const FitOrdinal& null = fit(0, XYR, true, false, false);
    if (!null.converged) return;
    restart_values = null.bhat;
    const FitOrdinal* full = &fit(1, XYR, true, true, false);
    // Turning reuse_start off sends the second call down the branch without start values. It
    // refits slot 1, so the first full fit is replaced, though its iterations stay in the totals;
    // the null model in slot 0 is untouched.
    if (reset_start) {
      reuse_start = false;
      full = &fit(1, XYR, true, true, false);
    }
    if (!full->converged) return;
    converged = true;
    set_pvalue_lrt(full->loglik, null.loglik, *full);
    return;
  }
  if (approx_offset && response == "binom") {
    const FitOrdinal& null = fit(0, XYR, inc_cov, false, false);
    if (!null.converged) return;
    null_offset = null.sample_offset;
    null_weights = null.wb;
    adjust_traits(XYR, null_weights);
    const FitOrdinal& full = fit(1, XYR, inc_cov, true, false);
    if (!full.converged) return;
    converged = true;
    // The full model with all trait effects at zero reduces to the null offset, so its
    // log-likelihood is evaluated at that predictor. The Firth term is then added for the same
    // adjusted traits and weights, to match the penalised value in l1.
    double l0 = binom_loglik_at(Mask, Ym, null_offset);
    if (firth_binom) l0 += firth_term(traits_adjusted, null_weights);
    const double l1 = full.firth_binom
                          ? full.loglik_binom_firth(Mask, Ym, Eigen::LLT<MatrixXd>(full.final_info))
                          : full.loglik_binom(Mask, Ym);
    set_pvalue_lrt(l1, l0, full);
    return;
  }
  if (approx_offset && response == "multinom") {
    const FitOrdinal& null = fit(0, XYR, inc_cov, false, false);
    if (!null.converged) return;
    null_offset = null.sample_offset;
    null_offset_second = null.cut_offset;
    const FitOrdinal& full = fit(1, XYR, inc_cov, true, false);
    if (!full.converged) return;
    converged = true;
    // The full model's penalty covers the trait effects only: the null
    // log-likelihood takes the same penalty at trait effects 0 (as the
    // logistic form and the offset test do), never the null fit's own
    // penalty of the cut-points and covariates.
    double l0 = null.loglik_multinom(Mask, Ym);
    if (firth_multinom) {
      // eta_info_root holds square roots of the per-sample weights, while firth_term expects the
      // weights themselves.
      firth_weights_ = null.eta_info_root.array().square().matrix();
      l0 += firth_term(XYR.middleCols(Nx + 1, Ny), firth_weights_);
    }
    set_pvalue_lrt(full.loglik, l0, full);
    return;
  }
  // Plain form: the two models fitted apart (also without covariates, where
  // the full model has no null estimates to start from).
  const FitOrdinal& null = fit(0, XYR, inc_cov, false, false);
  if (!null.converged) return;
  const FitOrdinal& full = fit(1, XYR, inc_cov, true, false);
  if (!full.converged) return;
  converged = true;
  set_pvalue_lrt(full.loglik, null.loglik, full);
}

// ---- offset tests ----

void MultiPhen::run_test_offset(const Ref<const MatrixXd>& XYR) {
  reset_model();
  if (response == "binom")
    run_test_offset_binom(XYR);
  else if (response == "multinom")
    run_test_offset_multinom(XYR);
  else
    throw std::runtime_error("unknown response");
  test_started = true;
}

void MultiPhen::run_test_offset_binom(const Ref<const MatrixXd>& XYR) {
  test_started = true;
  FitOrdinal& A = fitters_[0];
  // The null model is set up directly and not through fit, so that it leaves out the traits even
  // under a Firth penalty and stores its predictor whatever approx_offset says.
  setup_fit(A, true, false, false);
  A.store_offset = true;
  A.fit_binom(Mask, Ym, XYR.leftCols(Nx + 1));
  add_counts(A);
  if (!A.converged) return;
  null_offset = A.sample_offset;
  null_weights = A.wb;
  adjust_traits(XYR, null_weights);
  // The projection gave values to samples outside the mask too; they are zeroed so that they add
  // nothing to products formed over all rows.
  for (uint32_t i = 0; i < N; ++i)
    if (!Mask[i]) traits_adjusted.row(i).setZero();

  FitOrdinal& B = fitters_[1];
  FitOrdinal& C = fitters_[2];
  double l0 = 0.0;
  // In this mode a null model would have no free parameter left, so l0 is computed from the stored
  // predictor and only the full model C is fitted.
  if (offset_mode == "offset") {
    setup_fit(C, false, true, true);
    C.setup_offset_binom(null_offset, false);
    C.fit_binom(Mask, Ym, traits_adjusted);
    add_counts(C);
    if (!C.converged) return;
    l0 = binom_loglik_at(Mask, Ym, null_offset);
    if (firth_binom) l0 += firth_term(traits_adjusted, null_weights);
  } else if (offset_mode == "offsetcov" || offset_mode == "offsetcov_int" || offset_mode == "offset_int") {
    if (!firth_binom) throw std::runtime_error(offset_mode + " for firth_binom only");
    // The null predictor without its intercept (read by these modes only).
    null_offset_second = A.sample_offset.array() - A.bhat[0];
    const bool with_c = offset_mode != "offset_int";
    const bool with_int = offset_mode != "offsetcov";
    // The design is [1 | traits] for offset_int, [predictor | traits] for offsetcov and [1 |
    // predictor | traits] for offsetcov_int. With Ny = 3 the widths are 4, 4 and 5. The traits
    // stay last because the held model fixes the last Ny coefficients and set_pvalue_lrt reads the
    // last Ny estimates.
    const uint32_t width = Ny + (with_c ? 1 : 0) + (with_int ? 1 : 0);
    design_work_.resize(N, width);
    uint32_t col = 0;
    if (with_int) design_work_.col(col++) = XYR.col(0);
    if (with_c) {
      for (uint32_t i = 0; i < N; ++i) design_work_(i, col) = Mask[i] ? null_offset_second[i] : 0.0;
      ++col;
    }
    design_work_.rightCols(Ny) = traits_adjusted;
    VectorXd start;
    if (offset_mode == "offsetcov_int") {
      start.resize(2);
      // Intercept b0 and slope 1 on the predictor without intercept give b0 + (eta - b0) = eta, so
      // the fit starts at the null model's own predictor. The order must match the first two
      // design columns.
      start << A.bhat[0], 1.0;
    }
    auto one_model = [&](FitOrdinal& f, bool held) {
      setup_fit(f, false, true, true);
      // setup_fit counted the traits alone; the extra leading columns are free parameters here, so
      // both sizes become the design width.
      f.Ncov = f.Nb = width;
      if (offset_mode == "offset_int") f.setup_offset_binom(null_offset_second, false);
      if (held) f.setup_ncov0(Ny, true, false);
      if (start.size() > 0) f.setup_restart(start);
      f.fit_binom(Mask, Ym, design_work_);
      add_counts(f);
      return f.converged;
    };
    // B and C share the design and the penalty and differ only in whether the trait effects are
    // held at zero. Both must converge before their log-likelihoods are compared.
    if (!one_model(B, true)) return;
    if (!one_model(C, false)) return;
    l0 = B.loglik;
  } else {
    throw std::runtime_error("unknown offset mode");
  }
  converged = true;
  set_pvalue_lrt(C.loglik, l0, C);
}

void MultiPhen::run_test_offset_multinom(const Ref<const MatrixXd>& XYR) {
  std::ostream& out = trace_out ? *trace_out : std::cout;
  test_started = true;
  if (verbose) out << "fitting initial null model\n";
  FitOrdinal& B = fitters_[0];
  setup_fit(B, true, false, false);
  B.store_offset = true;
  B.fit_multinom_pom(Mask, Ym, XYR.middleCols(1, Nx));
  add_counts(B);
  if (!B.converged) return;
  if (verbose) out << "initial null converged\n";
  null_offset = B.sample_offset;
  null_offset_second = B.cut_offset;
  const auto Y = XYR.middleCols(Nx + 1, Ny);

  if (offset_mode == "offset") {
    FitOrdinal& C = fitters_[1];
    setup_fit(C, false, true, true);
    C.setup_offset_multinom_pom(null_offset, null_offset_second);
    // The cut-points stay at their null values and enter through the offset, so the trait effects
    // are the only parameters, in line with the Nb = Ny that setup_fit gave.
    C.exclude_intercepts = true;
    C.exclude_intercepts_offset = false;
    C.fit_multinom_pom(Mask, Ym, Y);
    add_counts(C);
    if (!C.converged) return;
    converged = true;
    // The null log-likelihood is recomputed without a penalty, and the Firth term below then
    // covers the trait effects only, as in the full model C.
    double l0 = B.loglik_multinom(Mask, Ym);
    if (firth_multinom) {
      firth_weights_ = B.eta_info_root.array().square().matrix();
      l0 += firth_term(Y, firth_weights_);
    }
    set_pvalue_lrt(C.loglik, l0, C);
    return;
  }
  if (offset_mode == "offset_int") {
    if (!firth_multinom) throw std::runtime_error("offset_int for firth_multinom only");
    auto one_model = [&](FitOrdinal& f, bool held) {
      setup_fit(f, false, true, true);
      f.Ncov = Ny;
      // Here the cut-points are estimated again beside the traits: with Ny = 2 and three
      // categories Nb is 4. The two flags below are therefore the reverse of the offset mode, so
      // that the cut-points are not counted both as parameters and in the offset.
      f.Nb = Ny + ncat1;
      f.setup_offset_multinom_pom(null_offset, null_offset_second);
      f.exclude_intercepts = false;
      f.exclude_intercepts_offset = true;
      if (held) f.setup_ncov0(Ny, true, false);
      // Both fits start from the cut-points of the initial null model, which B2, with its trait
      // effects held at zero, should change little.
      f.setup_restart(null_offset_second);
      f.fit_multinom_pom(Mask, Ym, Y);
      add_counts(f);
      return f.converged;
    };
    FitOrdinal& B2 = fitters_[1];
    if (!one_model(B2, true)) return;
    if (verbose) out << "null converged\n";
    FitOrdinal& C = fitters_[2];
    if (!one_model(C, false)) return;
    converged = true;
    if (verbose) out << "full converged\n";
    set_pvalue_lrt(C.loglik, B2.loglik, C);
    if (verbose) out << "pval_test =  " << pval_test << "\n";
    return;
  }
  throw std::runtime_error("unknown offset mode");
}

// ---- two-stage tests ----

void MultiPhen::run_test_addcov(const Ref<const MatrixXd>& XYR) {
  run_test_score(XYR, false);
  // The comparison is strict, so a score p-value equal to the threshold or above it stands as the
  // final result. An undefined score statistic is stored as -1, which lies below a non-negative
  // threshold, so the second stage runs in that case too.
  if (pval_threshold > pval_test) run_test_lrt(XYR, true);
}

void MultiPhen::run_test_add_offset(const Ref<const MatrixXd>& XYR) {
  run_test_score(XYR, false);
  // The second stage fits its own null model with covariates into slot 0, replacing the
  // covariate-free null model of the score stage.
  if (pval_threshold > pval_test) run_test_offset(XYR);
}
