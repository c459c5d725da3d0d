// Null logistic, Poisson and Cox models, and the null-model dispatcher.
#include "models/null_models.h"

#include <cmath>
#include <string>

#include <Eigen/QR>

#include "firth/firth.h"
#include "frame/files.h"
#include "models/cox_firth.h"
#include "models/cox_ridge.h"
#include "models/cox_score.h"
#include "models/glm.h"
#include "models/survival_data.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Number of step halvings (or trial steps) of every null fit.
constexpr int kInnerIterations = 25;
// Floor of the IRLS weights of a binary trait with fitted probabilities at 0 or 1.
constexpr double kWeightFloor = 1e-5;
// Looser tolerance of the one retry of a single binary trait's coefficient fit.
constexpr double kRetryTolerance = 0.0005;

// sqrt of the diagonal of (X' diag(v^2) X)^-1, inverted through a
// column-pivoting QR solved against the identity.
VectorXd coef_se(const Eigen::Ref<const MatrixXd>& X, const ArrayXd& v) {
  // Scaling row i by v(i) makes Xv'Xv the information matrix with weights v squared, and v = 0
  // removes a sample. Four samples with v = 0.5 and a single column of ones give A = 1 and a
  // standard error of 1.
  const MatrixXd Xv = X.array().colwise() * v;
  const MatrixXd A = Xv.transpose() * Xv;
  const MatrixXd Ainv = A.colPivHouseholderQr().solve(MatrixXd::Identity(A.rows(), A.cols()));
  return Ainv.diagonal().array().sqrt().matrix();
}

// Step-2 stores of the binary and count fits must have one column (one basis)
// per trait: sized by Data::set_nullreg_mat, and here for any other caller.
void size_glm_stores(ests* e, Eigen::Index n, Eigen::Index p) {
  // A store that already has the right shape keeps its contents, so repeated calls reuse the
  // memory and a trait that is skipped keeps its earlier column.
  if (e->fitted_mean.rows() != n || e->fitted_mean.cols() != p) e->fitted_mean = MatrixXd::Zero(n, p);
  if (e->weights_sqrt.rows() != n || e->weights_sqrt.cols() != p) e->weights_sqrt = MatrixXd::Zero(n, p);
  if (e->weights_sqrt_masked.rows() != n || e->weights_sqrt_masked.cols() != p)
    e->weights_sqrt_masked = MatrixXd::Zero(n, p);
  if (static_cast<Eigen::Index>(e->weighted_cov_basis.size()) != p) e->weighted_cov_basis.resize(p);
}

void size_matrix(MatrixXd& M, Eigen::Index rows, Eigen::Index cols) {
  // Zeroes the matrix only when the shape changes; with a matching shape the old values stay until
  // a trait's column is overwritten.
  if (M.rows() != rows || M.cols() != cols) M = MatrixXd::Zero(rows, cols);
}

// The covariate-effect fits of "--print-cov-betas" in step 2.
bool storing_cov_betas(const param* params, bool store_cov_betas) {
  // All three conditions are needed. When this holds, the GLM fits write coefficients and standard
  // errors and leave the per-trait score-test stores alone.
  return params->test_mode && store_cov_betas && params->write_cov_betas;
}

// Infinite at 0 and 1, so callers pass a proportion that has been pulled inside that range.
double logit(double p) { return std::log(p / (1 - p)); }

// Largest |y - p| over the analysed samples below which the null logistic
// fit is taken to separate the cases from the controls completely.
constexpr double kSeparationGap = 1e-3;

// (A trait with only cases or only controls has its own message.)
bool separated_by_covariates(const ArrayXd& y, const ArrayXd& p, const ArrayXb& mask) {
  // One analysed sample with a gap of at least 0.001 is enough to keep the trait: p = 0.9995 for a
  // case has gap 0.0005 and counts as separated, p = 0.9 does not.
  const bool both = (mask && (y == 1)).any() && (mask && (y != 1)).any();
  return both && !(mask && ((y - p).abs() >= kSeparationGap)).any();
}

std::string separated_warning(const std::string& name) {
  return "WARNING: phenotype '" + name +
         "' is separated by the covariates (every analysed sample's fitted probability equals its outcome); it is "
         "not analysed.";
}

// Logistic fit with the decrease requirement on, then, after a failure, a
// continuing attempt with it off.
bool fit_logistic_twice(const ArrayXd& y, const MatrixXd& X, const ArrayXd& offset, const ArrayXb& mask,
                        ArrayXd& p, ArrayXd& eta, VectorXd& beta, const param* params, mstream& sout) {
  // p, eta and beta are updated in place, so the second call carries on from where the first
  // stopped instead of from the original start values. Both calls use the same tolerance; only the
  // demand for a falling deviance is dropped.
  if (fit_logistic(y, X, offset, mask, p, eta, beta, params, sout, true, params->numerical_tolerance))
    return true;
  return fit_logistic(y, X, offset, mask, p, eta, beta, params, sout, false, params->numerical_tolerance);
}

}  // namespace

// ----------------------------------------------------------------- logistic

void fit_null_logistic(bool quiet, int /*chrom*/, param* params, phenodt* pheno_data, ests* m_ests,
                       in_files* files, mstream& sout, bool store_cov_betas) {
  const int64_t t0 = system_clock_ns();
  if (!quiet) sout << "   -fitting null logistic regression on binary phenotypes..." << std::flush;

  // A non-const reference, because "--prs-cov" rewrites the last covariate column of pheno_data
  // for each trait before its fit.
  MatrixXd& X = pheno_data->covariates;
  const Eigen::Index n = X.rows();
  const Eigen::Index k = X.cols();
  const int np = params->n_pheno;
  const double eps = params->numtol_eps;
  const bool cov_betas = storing_cov_betas(params, store_cov_betas);
  // These are the cases in which the covariate coefficients are kept next to the step-2 stores.
  const bool keep_coef = params->interaction_test || params->firth || (params->use_spa && params->vc_test != 0);

  // Reset on each call, so a flag from an earlier call cannot trigger the weight floor below.
  m_ests->fitted_01 = ArrayXb::Constant(np, false);
  if (keep_coef || params->write_null_firth) size_matrix(m_ests->cov_coef, k, np);
  if (params->interaction_test || !params->test_mode) size_matrix(m_ests->null_linear_pred, n, np);
  if (params->test_mode && !cov_betas) size_glm_stores(m_ests, n, np);
  if (cov_betas) {
    size_matrix(params->cov_betas, k, np);
    size_matrix(params->cov_betas_se, k, np);
  }

  for (int i = 0; i < np; i++) {
    // A trait that has already been dropped is skipped, and the failures below clear this flag so
    // that later calls skip it too.
    if (!params->pheno_pass(i)) continue;
    const std::string& name = files->pheno_names[i];
    const ArrayXd y = pheno_data->phenotypes_raw.col(i).array();
    const ArrayXb mask = pheno_data->masks.col(i).array();
    const ArrayXd mask01 = mask.cast<double>();
    // Predictions are used only when their rows match the samples and a column exists for this
    // trait; otherwise the fit runs with a zero offset.
    const bool have_blups = m_ests->blups.rows() == n && m_ests->blups.cols() > i;

    // Offset, or with "--prs-cov" the prediction in the last covariate column.
    ArrayXd offset = ArrayXd::Zero(n);
    // The prediction enters either as a covariate with a fitted coefficient or as an offset with
    // its coefficient fixed at 1, never as both. Without predictions the column is set to zero so
    // that the previous trait's values do not remain in it.
    if (params->blup_cov) {
      if (have_blups)
        X.col(k - 1) = (mask01 * m_ests->blups.col(i).array()).matrix();
      else
        X.col(k - 1).setZero();
    } else if (params->test_mode && have_blups) {
      offset = mask01 * m_ests->blups.col(i).array();
    }

    // Start values.
    const double p0 = (mask.select(y, 0.0).sum() + 0.5) / (pheno_data->n_analyzed(i) + 1);
    VectorXd beta = VectorXd::Zero(k);
    // Subtracting the mean offset centres the starting predictor near logit(p0). Without this
    // option beta stays at zero and the fit starts from the offset alone.
    if (params->write_cov_betas) beta(0) = logit(p0) - offset.sum() / n;
    ArrayXd eta, p;
    // Derives eta and p from the same beta and offset, since fit_logistic needs a matching pair.
    get_pvec(eta, p, beta, offset, X, eps);

    bool ok = fit_logistic_twice(y, X, offset, mask, p, eta, beta, params, sout);
    // The retry is worthwhile only where an offset may have been used; step 1 and "--prs-cov" fits
    // have none to remove.
    if (!ok && params->test_mode && !params->skip_blups && !params->blup_cov) {
      // Restart from the fit without the LOCO offset.
      if (!quiet)
        sout << "\n     WARNING: logistic regression did not converge for phenotype '" << name
             << "'. Retrying using starting beta from model without LOCO offset.";
      const ArrayXd offset0 = ArrayXd::Zero(n);
      beta.setZero();
      if (params->write_cov_betas) {
        beta(0) = logit(p0);
        get_pvec(eta, p, beta, offset0, X, eps);
      } else {
        // Moves each outcome halfway towards 0.5: a control starts at 0.25 and a case at 0.75,
        // with predictors of -1.099 and 1.099. The logit stays finite, and excluded samples are
        // given 0.
        p = (y + 0.5) / 2;
        eta = mask.select((p / (1 - p)).log(), 0.0);
      }
      ok = fit_logistic_twice(y, X, offset0, mask, p, eta, beta, params, sout);
      if (ok) {
        // The coefficients now come from the fit without an offset, so eta and p must be
        // recomputed with the real offset before the final fit. Only that last fit decides whether
        // the trait is kept.
        get_pvec(eta, p, beta, offset, X, eps);
        ok = fit_logistic_twice(y, X, offset, mask, p, eta, beta, params, sout);
      }
    }
    if (!ok) {
      params->pheno_pass(i) = false;
      params->pheno_fail_nullreg(i) = true;
      if (!quiet) sout << "\n     WARNING: logistic regression did not converge for phenotype '" << name << "'.";
      continue;
    }

    // Covariates that separate the cases from the controls leave every
    // fitted probability at the outcome: no test has anything to work with.
    if (separated_by_covariates(y, p, mask)) {
      params->pheno_pass(i) = false;
      if (!quiet) sout << "\n     " << separated_warning(name);
      continue;
    }

    // Fitted probabilities at the clamp. The upper clamp 1/(1+eps) equals
    // 1 - eps in double precision, so only the lower one is ever caught.
    if ((mask && ((p < eps) || (p > 1 - eps))).any()) {
      m_ests->fitted_01(i) = true;
      if (!quiet) sout << "\n     WARNING: Fitted probabilities numerically 0/1 occurred (phenotype '" << name << "').";
    }

    // Step 1 needs only the linear predictor, and the coefficients when the Firth null estimates
    // are to be written; the weights and bases below belong to step 2.
    if (!params->test_mode) {
      m_ests->null_linear_pred.col(i) = eta.matrix();
      if (params->write_null_firth) m_ests->cov_coef.col(i) = beta;
      continue;
    }
    const ArrayXd w_masked = mask.select(p * (1 - p), 1.0);
    if (cov_betas) {
      params->cov_betas.col(i) = beta;
      // The square-root weights are multiplied by the mask because w_masked is 1, not 0, for
      // excluded samples.
      params->cov_betas_se.col(i) = coef_se(X, mask01 * w_masked.sqrt());
      continue;
    }
    ArrayXd w = w_masked;
    // Raises only weights below the floor, so a fitted probability near 0 or 1 cannot leave a
    // square-root weight under 0.00316. Traits without the flag keep their exact weights.
    if (m_ests->fitted_01(i)) w = w.max(kWeightFloor);
    const ArrayXd w_sqrt = w.sqrt();
    m_ests->fitted_mean.col(i) = p.matrix();
    m_ests->weights_sqrt.col(i) = w_sqrt.matrix();
    // The two stores differ outside the mask: weights_sqrt holds 1 there and this one holds 0.
    m_ests->weights_sqrt_masked.col(i) = (mask01 * w_sqrt).matrix();
    MatrixXd& B = m_ests->weighted_cov_basis[i];
    // Rows are scaled by the masked square-root weights before getBasis runs, so excluded samples
    // are zero rows in its input.
    B = X.array().colwise() * (mask01 * w_sqrt);
    getBasis(B, params);
    if (keep_coef) m_ests->cov_coef.col(i) = beta;
    if (params->interaction_test) m_ests->null_linear_pred.col(i) = eta.matrix();
  }

  if (!quiet) sout << MeasureTime::done_ms(system_clock_ns() - t0) << " " << std::endl;
}

void drop_traits_separated_by_covariates(param* params, const phenodt* pheno_data, const in_files* files,
                                         mstream& sout) {
  const MatrixXd& X = pheno_data->covariates;
  const Eigen::Index n = X.rows();
  for (int i = 0; i < params->n_pheno; i++) {
    if (!params->pheno_pass(i)) continue;
    const ArrayXd y = pheno_data->phenotypes_raw.col(i).array();
    const ArrayXb mask = pheno_data->masks.col(i).array();
    // The check uses the covariates alone, with no step-1 prediction, so its result does not
    // depend on a chromosome.
    const ArrayXd offset = ArrayXd::Zero(n);
    VectorXd beta = VectorXd::Zero(X.cols());
    // Same start as the restart in fit_null_logistic: 0.25 for controls and 0.75 for cases, with a
    // finite logit for both.
    const ArrayXd p0 = (y + 0.5) / 2;
    ArrayXd p = p0, eta = mask.select((p0 / (1 - p0)).log(), 0.0);
    // A fit that fails is left to the per-chromosome null models.
    if (fit_logistic_twice(y, X, offset, mask, p, eta, beta, params, sout) && separated_by_covariates(y, p, mask)) {
      params->pheno_pass(i) = false;
      sout << separated_warning(files->pheno_names[i]) << "\n";
    }
  }
}

// ------------------------------------------------------------------ Poisson

void fit_null_poisson(int /*chrom*/, param* params, phenodt* pheno_data, ests* m_ests, in_files* files,
                      mstream& sout, bool store_cov_betas) {
  const int64_t t0 = system_clock_ns();
  sout << "   -fitting null poisson regression..." << std::flush;

  const MatrixXd& X = pheno_data->covariates;
  const Eigen::Index n = X.rows();
  const Eigen::Index k = X.cols();
  const int np = params->n_pheno;
  const bool cov_betas = storing_cov_betas(params, store_cov_betas);

  if (params->interaction_test) size_matrix(m_ests->cov_coef, k, np);
  if (!params->test_mode) size_matrix(m_ests->null_linear_pred, n, np);
  if (params->test_mode && !cov_betas) size_glm_stores(m_ests, n, np);
  if (cov_betas) {
    size_matrix(params->cov_betas, k, np);
    size_matrix(params->cov_betas_se, k, np);
  }

  for (int i = 0; i < np; i++) {
    if (!params->pheno_pass(i)) continue;
    const std::string& name = files->pheno_names[i];
    const ArrayXd y = pheno_data->phenotypes_raw.col(i).array();
    const ArrayXb mask = pheno_data->masks.col(i).array();
    const ArrayXd mask01 = mask.cast<double>();

    // The step-1 prediction always enters count models as an offset.
    ArrayXd offset = ArrayXd::Zero(n);
    // Zero outside the mask, and left at zero altogether in step 1 or when the predictions do not
    // fit this data set.
    if (params->test_mode && m_ests->blups.rows() == n && m_ests->blups.cols() > i)
      offset = mask01 * m_ests->blups.col(i).array();

    // The added 0.1 gives zero counts a finite log: y = 0 starts at mu = 0.1 and eta = -2.303.
    // fit_poisson would reject a starting mean of 0 at once.
    ArrayXd mu = y + 0.1;
    ArrayXd eta = mask.select(mu.log(), 0.0);
    VectorXd beta = VectorXd::Zero(k);
    // The first IRLS step is computed from mu and eta; this value serves only as the point towards
    // which a rejected first step is halved.
    beta(0) = eta.sum() / n - offset.sum() / n;

    if (!fit_poisson(y, X, offset, mask, mu, eta, beta, params, sout)) {
      params->pheno_pass(i) = false;
      sout << "\n     WARNING: poisson regression did not converge for phenotype '" << name << "'.";
      continue;
    }
    // This only warns; the trait stays in the analysis.
    if ((mask && (mu < params->numtol_eps)).any())
      sout << "\n     WARNING: Fitted rates numerically 0 occurred (phenotype #" << name << ").";

    if (!params->test_mode) {
      m_ests->null_linear_pred.col(i) = eta.matrix();
      continue;
    }
    if (cov_betas) {
      params->cov_betas.col(i) = beta;
      // For the log link the IRLS weight is the fitted mean, so the square root of the masked mu
      // plays the part of the square-root weight in coef_se.
      params->cov_betas_se.col(i) = coef_se(X, (mask01 * mu).sqrt());
      continue;
    }
    const ArrayXd mu_sqrt = mu.sqrt();
    m_ests->fitted_mean.col(i) = mu.matrix();
    m_ests->weights_sqrt.col(i) = mu_sqrt.matrix();
    MatrixXd& B = m_ests->weighted_cov_basis[i];
    // Same construction as for binary traits, with sqrt(mu) as the weight and zero rows for
    // excluded samples.
    B = X.array().colwise() * (mask01 * mu_sqrt);
    getBasis(B, params);
    if (params->interaction_test) m_ests->cov_coef.col(i) = beta;
  }

  sout << MeasureTime::done_ms(system_clock_ns() - t0) << " " << std::endl;
}

// ---------------------------------------------------------------------- Cox

void fit_null_cox(bool quiet, int /*chrom*/, param* params, phenodt* pheno_data, ests* m_ests,
                  in_files* files, mstream& sout, bool store_cov_betas) {
  const int64_t t0 = system_clock_ns();
  if (!quiet) sout << "   -fitting null cox regression on time-to-event phenotypes..." << std::flush;

  // The step-1 prediction as a covariate would need a column of its own: the
  // option checks refuse "--prs-cov" for time-to-event traits.
  if (params->blup_cov) throw std::string("option --prs-cov cannot be used with time-to-event traits.");

  const MatrixXd& X = pheno_data->covariates;
  const Eigen::Index n = X.rows();
  const Eigen::Index k = X.cols();
  const int np = params->n_pheno;
  const bool step2 = params->test_mode;
  const bool cov_betas = storing_cov_betas(params, store_cov_betas);
  const int niter = params->niter_max;
  const double tol = params->tol_cox;
  const double max_step = static_cast<double>(params->maxstep_null);
  // An empty start vector, handed to the fits that have no earlier estimate to begin from.
  const VectorXd none;

  if (!step2) size_matrix(m_ests->null_linear_pred, n, np);
  if (step2) {
    // One record per trait before any store (the "--print-cov-betas" fits run
    // before the step-2 driver has sized them).
    if (static_cast<int>(m_ests->survival.size()) != np) m_ests->survival.resize(np);
    if (static_cast<int>(m_ests->cox_null.size()) != np) m_ests->cox_null.resize(np);
  }
  if (cov_betas) {
    size_matrix(params->cov_betas, k, np);
    size_matrix(params->cov_betas_se, k, np);
  }

  // Each entry pairs a time column with its event column. Pass flags, masks, predictions and
  // results are all indexed by the time column t.
  for (const auto& te : files->t2e_event_map) {
    const int t = find_col(files->pheno_names, te.first);
    const int e = find_col(files->pheno_names, te.second);
    // A negative index means the name was not found; stopping here prevents a column access with
    // it. The message names the time column first if both are absent.
    if (t < 0 || e < 0)
      throw "time-to-event column '" + (t < 0 ? te.first : te.second) + "' is not among the phenotypes.";
    if (!params->pheno_pass(t)) continue;
    const VectorXd time = pheno_data->phenotypes_raw.col(t);
    const VectorXd status = pheno_data->phenotypes_raw.col(e);
    const ArrayXb mask = pheno_data->masks.col(t).array();

    VectorXd offset = VectorXd::Zero(n);
    if (step2 && m_ests->blups.rows() == n && m_ests->blups.cols() > t)
      offset = (mask.cast<double>() * m_ests->blups.col(t).array()).matrix();

    survival_data data;
    data.setup(time, status, mask, !step2);
    // This fit has two uses: in step 1 its eta is the result if it converges, and in step 2 its
    // beta and eta start the Newton fit whether it converged or not.
    cox_ridge ridge(data, X, offset, mask, 0.0, niter, kInnerIterations, tol, false, none, -999);
    ridge.fit(data, X, offset, mask);

    bool ok = false;
    if (!step2) {
      if (ridge.converge) {
        m_ests->null_linear_pred.col(t) = ridge.eta;
        ok = true;
      } else {
        cox_firth firth;
        // The fallback first uses the configured objective tolerance and then 0.0. The model is
        // set up afresh each time, and the first converged attempt supplies the predictor.
        for (double tol_obj : {params->tol_cox_obj, 0.0}) {
          firth.setup(data, X, offset, static_cast<int>(k), niter, kInnerIterations, tol, tol_obj,
                      params->tol_coef, max_step, false, false, none);
          firth.fit(data, X, offset);
          if (firth.converge) {
            m_ests->null_linear_pred.col(t) = firth.eta;
            ok = true;
            break;
          }
        }
      }
    } else {
      cox_mle mle;
      // Step 2 needs a converged cox_mle, because cox_test_prep builds the score-test quantities
      // from its state; the ridge result by itself is not enough.
      mle.setup(data, X, offset, mask, niter, kInnerIterations, tol, false, ridge.beta, ridge.eta);
      mle.fit(data, X, offset, mask);
      if (!mle.converge) {
        // The Firth estimate only provides another starting point. Its own convergence is not
        // checked, since the repeated Newton fit alone decides whether the trait is kept.
        cox_firth firth;
        firth.setup(data, X, offset, static_cast<int>(k), niter, kInnerIterations, tol, 0.0, params->tol_coef,
                    max_step, false, false, none);
        firth.fit(data, X, offset);
        mle.setup(data, X, offset, mask, niter, kInnerIterations, tol, false, firth.beta, firth.eta);
        mle.fit(data, X, offset, mask);
      }
      if (mle.converge) {
        mle.cox_test_prep(data, X, offset, mask);
        if (cov_betas) {
          params->cov_betas.col(t) = mle.beta;
          // info_inv is filled by cox_test_prep, so the standard errors can be read only after
          // that call.
          params->cov_betas_se.col(t) = mle.info_inv.diagonal().array().sqrt().matrix();
        }
        // data and mle are moved out here, so their last reads, including the coefficients above,
        // must come before these two lines.
        m_ests->survival[t] = std::move(data);
        m_ests->cox_null[t] = std::move(mle);
        ok = true;
      }
    }

    if (!ok) {
      // Both flags are set for the time column, so later calls skip the trait and the failure is
      // recorded as one of the null regression.
      params->pheno_pass(t) = false;
      params->pheno_fail_nullreg(t) = true;
      if (!quiet)
        sout << "\n     WARNING: " << (step2 ? "step2" : "step1")
             << " cox null regression did not converge for phenotype '" << te.first << "'.";
    }
  }

  if (!quiet) sout << MeasureTime::done_ms(system_clock_ns() - t0) << " " << std::endl;
}

// --------------------------------------------------------------- dispatcher

void fit_null_models_nonQT(param* params, phenodt* pheno_data, ests* m_ests, in_files* files, mstream& sout) {
  if (params->write_cov_betas) {
    const Eigen::Index k = pheno_data->covariates.cols();
    // Starts from zeros, so a trait that is skipped or fails has zero coefficients and standard
    // errors unless an earlier fit wrote them.
    params->cov_betas = MatrixXd::Zero(k, params->n_pheno);
    params->cov_betas_se = MatrixXd::Zero(k, params->n_pheno);
    switch (params->trait_mode) {
      case 1:
        fit_null_logistic(true, 0, params, pheno_data, m_ests, files, sout, true);
        // Applies only if the single trait was dropped by the call above; with several traits
        // there is no second attempt.
        if (params->n_pheno == 1 && !params->pheno_pass(0)) {
          // One looser attempt for a single trait.
          const double tol_saved = params->numerical_tolerance;
          params->numerical_tolerance = kRetryTolerance;
          // The failed fit cleared this flag, and fit_null_logistic would skip the trait without
          // it.
          params->pheno_pass(0) = true;
          try {
            fit_null_logistic(true, 0, params, pheno_data, m_ests, files, sout, true);
          } catch (...) {
            // The tolerance lives in the shared params, so it is put back on the exceptional path
            // as well as on the normal one.
            params->numerical_tolerance = tol_saved;
            throw;
          }
          params->numerical_tolerance = tol_saved;
        }
        // Runs after the logistic fits because it is handed their coefficient column. Its result
        // replaces the pass flag, so a failure here also drops the trait.
        if (params->firth)
          for (int i = 0; i < params->n_pheno; i++)
            if (params->pheno_pass(i))
              params->pheno_pass(i) = fit_approx_firth_null(0, i, pheno_data, m_ests, params->cov_betas.col(i), params, true);
        break;
      case 2:
        fit_null_poisson(0, params, pheno_data, m_ests, files, sout, true);
        break;
      case 3:
        fit_null_cox(false, 0, params, pheno_data, m_ests, files, sout, true);
        break;
      default:
        return;
    }
  }
  // In step 2 this function does no more than the coefficient fits above; the fits below fill the
  // step-1 linear predictors.
  if (params->test_mode) return;

  switch (params->trait_mode) {
    case 1:
      fit_null_logistic(false, 0, params, pheno_data, m_ests, files, sout, false);
      break;
    case 2:
      fit_null_poisson(0, params, pheno_data, m_ests, files, sout, false);
      break;
    case 3:
      fit_null_cox(false, 0, params, pheno_data, m_ests, files, sout, false);
      break;
    default:
      break;
  }
}
