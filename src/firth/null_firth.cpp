// Null Firth models per chromosome: logistic (binary traits) and Cox
// (time-to-event traits), the failed-trait list, and their start values.
#include <omp.h>

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "firth/firth.h"
#include "frame/files.h"
#include "frame/parallel_errors.h"
#include "models/cox_firth.h"
#include "models/glm.h"
#include "pheno/pheno.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr int kHalvings = 25;  // step-halving cap of the null Cox fits

// Runs body(i) for every trait in traits, over all threads when parallel
// (the matrix library held to one thread meanwhile). An error thrown by a
// trait is rethrown, with its text, after the loop.
template <class Body>
void for_each_trait(const std::vector<int>& traits, bool parallel, int nthreads, Body body) {
  // Bodies run in no fixed order when parallel, so a body may write only to storage belonging to
  // its own trait, or the loop has to be called with parallel false. The callers here meet this by
  // writing one column or one element per trait.
  const int nt = static_cast<int>(traits.size());
  error_carry errors("fitting the null Firth model of a trait");
  // Each call goes through the error carrier because an exception that leaves an OpenMP region
  // ends the program. The loop therefore runs on to its end, and the error surfaces only at the
  // rethrow.
  auto run = [&](int j) { errors.run(j, [&] { body(traits[j]); }); };
  if (parallel && nthreads > 1) {
    const int eigen_threads = Eigen::nbThreads();
    Eigen::setNbThreads(1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nthreads)
    for (int j = 0; j < nt; j++) run(j);
    Eigen::setNbThreads(eigen_threads);
  } else {
    for (int j = 0; j < nt; j++) run(j);
  }
  // Rethrowing comes after the matrix library's thread count is restored, so a failing trait does
  // not leave the rest of the run on one thread.
  errors.rethrow();
}

// A trait without an open writer is skipped silently. Each trait has its own writer, so parallel
// fits do not mix their lines, and the flush puts a finished trait's estimates out before the
// other traits are done.
void write_firth_line(f_ests* fest, int ph, int chrom, const Eigen::Ref<const VectorXd>& beta) {
  if (ph >= static_cast<int>(fest->firth_writers.size()) || !fest->firth_writers[ph]) return;
  Files& f = *fest->firth_writers[ph];
  f << null_firth_line(chrom, beta) << std::flush;
}

// Null Firth storage of at least k coefficients and n samples per trait.
void size_null_firth(f_ests* fest, Eigen::Index n, Eigen::Index k, int P) {
  // Extra coefficient rows are kept rather than trimmed: setup_null_firth allocates K + 1 rows, so
  // code working with K covariates has to take head(k) of a column. A matrix whose shape does not
  // fit is replaced, which drops its earlier values; one that fits keeps them from chromosome to
  // chromosome.
  if (fest->null_coefs.rows() < k || fest->null_coefs.cols() != P) fest->null_coefs = MatrixXd::Zero(k, P);
  if (fest->null_eta.rows() != n || fest->null_eta.cols() != P) fest->null_eta = MatrixXd::Zero(n, P);
  if (fest->null_w.rows() != n || fest->null_w.cols() != P) fest->null_w = MatrixXd::Ones(n, P);
  if (fest->null_p.rows() != n || fest->null_p.cols() != P) fest->null_p = MatrixXd::Zero(n, P);
  if (fest->null_dev.size() != P) fest->null_dev = ArrayXd::Zero(P);
}

// Every trait failed: the run stops with the limits of the last attempt.
void all_failed_check(const ArrayXb& pass, const std::string& what, int maxstep, int maxiter,
                      const std::string& detail = "") {
  // One passing trait is enough to continue. The exception is a std::string, so a handler for
  // std::exception alone would not catch it.
  if (!pass.any())
    throw what + " failed to converge for all phenotypes. Try decreasing the maximum step size using "
                 "`--maxstep-null` (currently=" +
        std::to_string(maxstep) + ") and increasing the maximum number of iterations using `--maxiter-null` "
                                  "(currently=" +
        std::to_string(maxiter) + ")." + detail;
}

// Traits started from stored estimates ("--use-null-firth") whose null fit
// failed: a warning naming each stored file, and for a run where every trait
// failed the second line of its message.
std::string stored_start_failures(const ArrayXb& pass, const f_ests& fest, const param& params,
                                  const in_files& files, mstream& sout) {
  if (!params.use_null_firth) return "";
  std::string named;
  for (int i = 0; i < params.n_pheno; i++) {
    // A trait counts as newly failed when pheno_pass still holds true and pass holds false. This
    // comparison works only before report_failed_null_firth copies pass into pheno_pass.
    if (!params.pheno_pass(i) || pass(i) || i >= static_cast<int>(fest.firth_paths.size()) ||
        fest.firth_paths[i].empty())
      continue;
    sout << "WARNING: the null Firth fit of phenotype '" << files.pheno_names[i]
         << "' failed from the start values of file '" << fest.firth_paths[i]
         << "' (given by the '--use-null-firth' list '" << files.null_firth_file << "').\n";
    // Builds a quoted list: paths a and b give 'a', 'b'. It stays empty when no failed trait had a
    // stored file, and then no detail is added to the error.
    named += (named.empty() ? "'" : ", '") + fest.firth_paths[i] + "'";
  }
  if (named.empty()) return "";
  return "\nThe fits started from the null Firth estimates of " + named + " (the '--use-null-firth' list '" +
         files.null_firth_file + "'); check that they belong to this run's traits and covariates.";
}

std::vector<int> passing(const ArrayXb& pass, const std::vector<int>& candidates) {
  std::vector<int> out;
  for (int i : candidates)
    if (pass(i)) out.push_back(i);
  return out;
}

}  // namespace

// Lists the failed traits in a file for the chromosome and takes them out of later work by
// replacing pheno_pass. With no failure it writes no file and leaves pheno_pass as it was.
void report_failed_null_firth(const ArrayXb& pass, int chrom, const in_files* files, param* params, mstream& sout) {
  std::vector<int> failed;
  for (int i = 0; i < params->n_pheno; i++) {
    const bool analysed = params->pheno_pass(i);
    // A trait that already failed the null regression has pheno_pass false, yet it still belongs
    // in the list. The size check covers runs in which that array was not filled for this trait.
    const bool failed_before =
        params->pheno_fail_nullreg.size() > static_cast<Eigen::Index>(i) && params->pheno_fail_nullreg(i);
    if ((analysed || failed_before) && !pass(i)) failed.push_back(i);
  }
  if (failed.empty()) return;
  const std::string name = files->out_file + "_failedNullFirth_chr" + std::to_string(chrom) + ".list";
  Files out;
  out.openForWrite(name, sout);
  for (int i : failed) out << files->pheno_names[i] << "\n";
  out.closeFile();
  sout << "WARNING: null Firth failed for " << failed.size() << " phenotypes (list of traits written to '" << name
       << "' and these will be skipped)\n";
  params->pheno_pass = pass;
}

// On entry beta holds the start values and on success the estimates; on failure it is left
// untouched. Returns whether a fit converged, after working through a fixed series of restarts.
bool fit_approx_firth_null(int /*chrom*/, int ph, const phenodt* pheno_data, const ests* m_ests,
                           Eigen::Ref<VectorXd> beta, param* params, bool with_se) {
  const MatrixXd& X = pheno_data->covariates;
  const Eigen::Index n = X.rows();
  const int k = static_cast<int>(X.cols());
  const ArrayXd y = pheno_data->phenotypes_raw.col(ph).array();
  const ArrayXb mask = pheno_data->masks.col(ph);
  // Before the first chromosome's predictions are read (the covariate effects
  // of run preparation) there is no offset.
  const bool have_blups = m_ests->blups.rows() == n && m_ests->blups.cols() > ph;
  // With blup_cov the prediction is already the last covariate column, placed there by
  // fit_null_firth, so using it as offset too would count it twice.
  const ArrayXd offset = params->blup_cov || !have_blups ? ArrayXd::Zero(n) : ArrayXd(m_ests->blups.col(ph).array());
  const double tol = 50 * params->numerical_tolerance;
  int M = params->maxstep_null, N = params->niter_max_firth_null;

  // The start is copied because b is overwritten by every try, and the last fallback needs the
  // original values again.
  const VectorXd start = beta.head(k);
  VectorXd b = start, se;
  ArrayXd pv, eta;
  double dev = 0, lrt = 0;
  // One attempt is up to two fits: the second runs only if the first fails, and receives b as the
  // first left it. M and N are captured by reference, so limits changed further down apply to
  // later attempts.
  const auto attempt = [&](bool stop) {
    if (fit_firth(ph, y, X, offset, mask, pv, eta, b, se, k, dev, false, lrt, M, N, tol, *params, stop))
      return true;
    std::cerr << "WARNING: Logistic regression with Firth correction did not converge (maximum step size=" << M
              << ";maximum number of iterations=" << N << ").";
    double dev0 = 0;
    return fit_firth_pseudo(dev0, y, X, offset, mask, pv, eta, b, se, k, dev, false, lrt, M, N, tol, *params, stop);
  };

  bool ok = false;
  // A fixed step size means a single fit with the limits as given, without the pseudo fit or any
  // restart.
  if (params->fix_maxstep_null) {
    ok = fit_firth(ph, y, X, offset, mask, pv, eta, b, se, k, dev, false, lrt, M, N, tol, *params, true);
  } else {
    // The restart point for stored estimates is those estimates again. Otherwise all coefficients
    // are zero except the first, which cancels the mean offset: offsets 0.2, 0.4, -0.3 and 0.1
    // over 4 analysed samples sum to 0.4 and give -0.1.
    VectorXd restart = start;
    if (!params->use_null_firth) {
      restart.setZero();
      double s = 0;
      for (Eigen::Index i = 0; i < n; i++)
        if (mask(i)) s += offset(i);
      if (k > 0) restart(0) = -s / pheno_data->n_analyzed(ph);
    }
    ok = attempt(true);
    // The first retry changes only the starting point, the second also the limits: a step size of
    // 25 and 1000 iterations become 5 and 5000. The division is on integers, so 12 becomes 2.
    for (int a = 1; a <= 2 && !ok; a++) {
      if (a == 2) {
        M /= 5;
        N *= 5;
        if (params->debug)
          std::cerr << "Retrying with fallback parameters: (maximum step size=" << M
                    << ";maximum number of iterations=" << N << ").\n";
      }
      // With use_adam the retry goes on from the coefficients the previous attempt left instead of
      // the restart point.
      if (!params->use_adam) b = restart;
      ok = attempt(true);
    }
    if (!ok) {
      // The last resort returns to the caller's start values and is the one attempt with stop
      // false. It keeps the reduced step size and the raised iteration count.
      b = start;
      ok = attempt(false);
    }
  }
  if (!ok) return false;
  beta.head(k) = b;

  if (with_se && params->write_cov_betas) {
    ArrayXd eta_f, p_f;
    get_pvec(eta_f, p_f, b, offset, X, params->numtol_eps);
    // Rows are scaled by the square root of p(1 - p), so that Xv'Xv is the weighted cross-product
    // X'WX. A sample with p = 0.5 is scaled by 0.5 and contributes with weight 0.25; masked
    // samples contribute nothing.
    const ArrayXd v = mask.select((p_f * (1 - p_f)).sqrt(), 0.0);
    const MatrixXd Xv = X.array().colwise() * v;
    const MatrixXd XtX = Xv.transpose() * Xv;
    const MatrixXd inv = XtX.colPivHouseholderQr().solve(MatrixXd::Identity(k, k));
    // The resize keeps the columns of traits handled earlier. It changes storage shared by all
    // traits, so it must not run in parallel; fit_null_firth passes with_se as false and never
    // gets here.
    if (params->cov_betas_se.rows() != k || params->cov_betas_se.cols() <= ph)
      params->cov_betas_se.conservativeResize(k, std::max<Eigen::Index>(params->n_pheno, ph + 1));
    params->cov_betas_se.col(ph) = inv.diagonal().array().sqrt().matrix();
  }
  return true;
}

void get_beta_start_firth(f_ests* fest, const ests* m_ests) {
  // Only the block both matrices share is copied, so a size difference cannot read or write out of
  // bounds. Coefficients outside it keep their present values.
  const Eigen::Index k = std::min(m_ests->cov_coef.rows(), fest->null_coefs.rows());
  const Eigen::Index p = std::min(m_ests->cov_coef.cols(), fest->null_coefs.cols());
  fest->null_coefs.topLeftCorner(k, p) = m_ests->cov_coef.topLeftCorner(k, p);
}

void fit_null_firth(bool quiet, int chrom, f_ests* fest, phenodt* pheno_data, const ests* m_ests,
                    const in_files* files, param* params, mstream& sout) {
  const int64_t t0 = system_clock_ns();
  if (!quiet && params->firth) sout << "   -fitting null Firth logistic regression on binary phenotypes..." << std::flush;

  const int P = params->n_pheno;
  const int k = static_cast<int>(pheno_data->covariates.cols());
  size_null_firth(fest, pheno_data->covariates.rows(), k, P);
  if (params->use_null_firth)
    get_beta_start_firth(chrom, fest, k, params, sout);
  else
    get_beta_start_firth(fest, m_ests);

  // Failures are collected in a copy, since pheno_pass must keep the state before the fits until
  // they have been reported.
  ArrayXb pass = params->pheno_pass;
  std::vector<int> all(P);
  for (int i = 0; i < P; i++) all[i] = i;
  const std::vector<int> traits = passing(pass, all);
  // With blup_cov each trait overwrites the same last covariate column, so the traits must run one
  // after another.
  const bool parallel = P > 2 && !params->blup_cov;

  for_each_trait(traits, parallel, params->neff_threads, [&](int i) {
    if (params->blup_cov) pheno_data->covariates.rightCols(1) = m_ests->blups.col(i);
    auto coefs = fest->null_coefs.col(i).head(k);
    pass(i) = fit_approx_firth_null(chrom, i, pheno_data, m_ests, coefs, params, false);
    if (!pass(i)) return;
    if (params->test_mode) {
      // The predictor must hold the same terms as the fit: with blup_cov the product already
      // includes the prediction, otherwise it is added as the offset. The probabilities, weights
      // and deviance derived from it are what the approximate test in run_firth_correction_snp
      // reads.
      fest->null_eta.col(i) = pheno_data->covariates * coefs;
      if (!params->blup_cov) fest->null_eta.col(i) += m_ests->blups.col(i);
      null_firth_terms(pheno_data->phenotypes_raw.col(i).array(), fest->null_eta.col(i).array(),
                       pheno_data->masks.col(i), params->numtol_eps, fest->null_p.col(i).array(),
                       fest->null_w.col(i).array(), fest->null_dev(i));
    }
    if (params->write_null_firth) write_firth_line(fest, i, chrom, coefs);
  });

  const bool given = params->fix_maxstep_null;
  // This has to come before the check, whose error carries the text, and before the report, which
  // overwrites the flags it compares.
  const std::string stored = stored_start_failures(pass, *fest, *params, *files, sout);
  // The limits quoted are those of the last attempt: unchanged when the step size is fixed,
  // otherwise a fifth of the step size and five times the iterations.
  all_failed_check(pass, "Firth penalized logistic regression", given ? params->maxstep_null : params->maxstep_null / 5,
                   given ? params->niter_max_firth_null : 5 * params->niter_max_firth_null, stored);
  report_failed_null_firth(pass, chrom, files, params, sout);
  // Clears the last trait's prediction from the shared column so that it does not carry over into
  // later use of the covariates.
  if (params->blup_cov) pheno_data->covariates.rightCols(1).setZero();
  if (!quiet && params->firth) sout << "done (" << (system_clock_ns() - t0) / 1000000 << "ms) \n";
}

void fit_null_firth_cox(bool quiet, int chrom, f_ests* fest, phenodt* pheno_data, const ests* m_ests,
                        const in_files* files, param* params, mstream& sout) {
  const int64_t t0 = system_clock_ns();
  if (!quiet) sout << "   -fitting null Firth cox regression on time-to-event phenotypes..." << std::flush;

  const int P = params->n_pheno;
  const int k = static_cast<int>(pheno_data->covariates.cols());
  const Eigen::Index n = pheno_data->covariates.rows();
  const int M = params->maxstep_null, N = params->niter_max_firth_null;
  const bool firth = !params->cox_nofirth;
  size_null_firth(fest, n, k, P);
  ArrayXb pass = params->pheno_pass;
  // Only traits named in the event map are fitted, and names not found among the phenotypes are
  // skipped. A passing trait outside the map keeps its flag in pass.
  std::vector<int> times;
  for (const auto& te : files->t2e_event_map) {
    const int t = find_col(files->pheno_names, te.first);
    if (t >= 0) times.push_back(t);
  }
  const std::vector<int> traits = passing(pass, times);
  const bool parallel = P > 2 && !params->blup_cov;

  for_each_trait(traits, parallel, params->neff_threads, [&](int i) {
    if (params->blup_cov) pheno_data->covariates.rightCols(1) = m_ests->blups.col(i);
    const MatrixXd& X = pheno_data->covariates;
    const survival_data& data = m_ests->survival[i];
    const ArrayXb mask = pheno_data->masks.col(i);
    VectorXd offset = VectorXd::Zero(n);
    // Masked samples get offset 0. With blup_cov the offset stays zero throughout, because the
    // prediction enters through the last covariate column.
    if (!params->blup_cov && m_ests->blups.rows() == n && m_ests->blups.cols() > i)
      offset = mask.select(m_ests->blups.col(i).array(), 0.0).matrix();
    // The start comes from the trait's null Cox fit. If that is absent or has fewer than k
    // coefficients, an empty vector is passed to setup instead.
    const VectorXd start = m_ests->cox_null.size() > static_cast<size_t>(i) ? m_ests->cox_null[i].beta : VectorXd();
    const VectorXd none;

    cox_firth cf;
    cf.setup(data, X, offset, k, N, kHalvings, params->tol_cox, params->tol_cox_obj, params->tol_coef, M, firth,
             false, start.size() >= k ? start : none);
    cf.fit(data, X, offset);
    if (!cf.converge) {
      std::cerr << "WARNING: Cox regression with Firth correction did not converge. Step-halving tol="
                << params->tol_cox_obj << "\nRetrying with strict convergence criteria: step-halving tol=0.\n";
      // The second try differs from the first only in its step-halving tolerance of 0, and setup
      // is given the original start again.
      cf.setup(data, X, offset, k, N, kHalvings, params->tol_cox, 0, params->tol_coef, M, firth, false,
               start.size() >= k ? start : none);
      cf.fit(data, X, offset);
    }
    if (!cf.converge) {
      std::cerr << "WARNING: Cox regression with Firth correction did not converge (step-halving tol=0, maximum "
                   "step size="
                << M << ";maximum number of iterations=" << N
                << ").Retrying with fallback parameters: (step-halving tol=0, maximum step size=" << M / 5
                << ";maximum number of iterations=" << 5 * N << ";initiate at 0).\n";
      // The third try also drops the start values, takes a fifth of the step size and allows five
      // times the iterations: 25 and 1000 become 5 and 5000.
      cf.setup(data, X, offset, k, 5 * N, kHalvings, params->tol_cox, 0, params->tol_coef, M / 5, firth, false,
               none);
      cf.fit(data, X, offset);
    }
    pass(i) = cf.converge;
    if (!pass(i)) return;
    // Stored only after convergence, so a failed trait's columns keep their earlier contents and
    // pass must be consulted before they are used. The approximate Cox test takes this predictor
    // as its offset.
    fest->null_eta.col(i) = cf.eta;
    fest->null_coefs.col(i).head(k) = cf.beta.head(k);
    if (params->write_null_firth) write_firth_line(fest, i, chrom, cf.beta.head(k));
  });

  // Runs after the loop, when every trait's flag is final, and quotes the limits of the third try.
  all_failed_check(pass, "Firth penalized cox regression", M / 5, 5 * N);
  report_failed_null_firth(pass, chrom, files, params, sout);
  if (params->blup_cov) pheno_data->covariates.rightCols(1).setZero();
  if (!quiet) sout << "done (" << (system_clock_ns() - t0) / 1000000 << "ms) \n";
}
