// Leave-one-out level 1 of binary and count traits: one penalised logistic
// (Newton steps with step halving, optionally from an ADAM start) or Poisson
// fit per penalty over all samples, every sample's left-out fit taken as the
// one-step Newton correction of the whole-sample fit; and the LOCO
// predictions from a refit at the chosen penalty.
#include <chrono>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "run/data.h"
#include "frame/files.h"
#include "models/glm.h"
#include "step1/level0.h"
#include "step1/level1.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

const char* const kLogisticZero = "ERROR: Zeros occurred in Var(Y) during ridge logistic regression.\n";
const char* const kPoissonZero = "ERROR: Zeros occurred in Var(Y) during ridge poisson regression.\n";

// The empty case returns 0, so a fit without predictors passes the score test (0 < 1e-4) instead
// of taking the maximum of nothing.
double max_abs(const VectorXd& s) { return s.size() == 0 ? 0.0 : s.cwiseAbs().maxCoeff(); }

// diag(lambda v) + sum over the sample chunks of X_c' diag(sw_c) X_c, factorised
// (the chunks' weighted rows go through the caller's workspace Xw, kept
// between calls).
Eigen::LLT<MatrixXd> information(const Eigen::Ref<const MatrixXd>& X, const ArrayXd& sw, double lambda,
                                 const Eigen::Ref<const ArrayXd>& v, const std::vector<int64_t>& chunks,
                                 MatrixXd& Xw) {
  const Eigen::Index P = X.cols();
  MatrixXd H = MatrixXd::Zero(P, P);
  // A predictor with v = 0 gets no penalty on its diagonal entry, so it is shrunk by nothing but
  // the data term.
  H.diagonal() = lambda * v.matrix();
  // chunks holds the row starts followed by N, hence c + 1: {0, 500, 1000} means two passes, rows
  // 0-499 and 500-999.
  for (size_t c = 0; c + 1 < chunks.size(); c++) {
    const int64_t r0 = chunks[c], nr = chunks[c + 1] - chunks[c];
    add_weighted_gram(H, X.middleRows(r0, nr), sw.segment(r0, nr), Xw);
  }
  // add_weighted_gram fills the lower triangle alone, so the factorisation must read that half.
  return H.selfadjointView<Eigen::Lower>().llt();
}

// Score X'(a (y - m)) - lambda v beta.
VectorXd score(const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const ArrayXd>& y, const ArrayXd& m,
               const Eigen::Ref<const ArrayXb>& a, double lambda, const Eigen::Ref<const ArrayXd>& v,
               const VectorXd& beta) {
  VectorXd s = X.transpose() * a.select(y - m, 0.0).matrix();
  // The derivative of lambda / 2 * (v beta)^2 is lambda v^2 beta; writing v for v^2 holds because
  // v is 0 or 1.
  s -= lambda * (v * beta.array()).matrix();
  return s;
}

// Left-out quantities of the rows of one chunk. With q_r = x_r' H^-1 x_r and
// the one-step left-out coefficients beta_(-r) = beta - H^-1 x_r c_r,
// c_r = resid_r / (1 - lw_r q_r), a part x_r[S]' beta_(-r)[S] of the linear
// predictor over a predictor span S is x_r[S]' beta[S] - (x_r[S]' V_r[S]) c_r
// with V = H^-1 X_c'.
struct loo_chunk {
  MatrixXd V;  // P x nr
  ArrayXd c;   // nr
  void set(const Eigen::LLT<MatrixXd>& H, const Eigen::Ref<const MatrixXd>& Xc, const ArrayXd& lw,
           const ArrayXd& resid) {
    // Solves for the chunk's rows at once; V is P x nr, which is why the callers work in chunks.
    V = H.solve(Xc.transpose());
    // Row-wise products give just the diagonal of X_c H^-1 X_c', without forming the nr x nr
    // matrix.
    const ArrayXd q = (Xc.array() * V.transpose().array()).rowwise().sum();
    // Example: resid 0.3, lw 0.2 and q 0.5 give c = 0.3 / (1 - 0.1) = 0.333. A masked sample comes
    // in with resid 0, so for a nonzero denominator its c is 0 and its part equals the
    // whole-sample one.
    c = resid / (1 - lw * q);
  }
  // Left-out part over columns first .. first + n - 1.
  ArrayXd part(const Eigen::Ref<const MatrixXd>& Xc, const VectorXd& beta, int64_t first, int64_t n) const {
    // Needs set() to have run on the same rows Xc. The correction c is shared by the spans, so the
    // parts of disjoint spans add up to the part over their union; the null-model offset is not
    // included.
    const auto Xs = Xc.middleCols(first, n);
    return (Xs * beta.segment(first, n)).array() -
           (Xs.array() * V.middleRows(first, n).transpose().array()).rowwise().sum() * c;
  }
};

}  // namespace

bool run_log_ridge_loocv(const double& lambda, const Eigen::Ref<const ArrayXd>& v,
                         const std::vector<int64_t>& chunks, VectorXd& beta, ArrayXd& p, ArrayXd& w,
                         const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
                         const Eigen::Ref<const ArrayXd>& o, const Eigen::Ref<const ArrayXb>& a,
                         const param* params, mstream& sout) {
  // At the top of each Newton step s, p and w must all belong to beta; the loop keeps this by
  // moving beta to beta_new, where they were last evaluated.
  const int cap = l1_iteration_cap(*params);
  ArrayXd eta;
  // Reads p, not b, for the deviance, so get_pvec must have run at b first. A deviance is twice
  // the negative log-likelihood, which is why lambda appears here without the factor 1/2.
  const auto objective = [&](const VectorXd& b) {
    return get_logist_dev(y, p, a) + lambda * (v * b.array()).square().sum();
  };
  get_pvec(eta, p, beta, o, X, kL1TailEps);
  double F_old = objective(beta);
  // get_wvec returns true when an analysed sample has a zero weight; the fit then gives up, as the
  // information matrix and the left-out correction rest on these weights.
  if (get_wvec(p, w, a, kL1TailEps)) {
    sout << kLogisticZero;
    return false;
  }
  VectorXd s = score(X, y, p, a, lambda, v, beta);
  // With a cap below 1 no step is made, but p and w are already filled at the starting beta.
  if (cap < 1) return false;

  VectorXd beta_new = beta, delta;
  MatrixXd Xw;  // weighted rows of a chunk, for every step of the fit
  double F_new = F_old, d = 0;
  int t = 1;
  for (;; t++) {
    // Newton direction H^-1 s, with masked samples given weight 0 so that they add nothing to H.
    delta = information(X, a.select(w, 0.0), lambda, v, chunks, Xw).solve(s);
    // Tries delta, delta/2, delta/4 and so on, 25 candidates at most. If none is accepted, the
    // last one tried (delta / 2^24) is kept and the outer loop goes on from it.
    for (int l = 1; l <= kL1LoocvHalvings; l++) {
      beta_new = beta + delta;
      get_pvec(eta, p, beta_new, o, X, kL1TailEps);
      F_new = objective(beta_new);
      // A zero weight at a trial step ends the fit at once; it is not answered by a further
      // halving as in the K-fold fit.
      if (get_wvec(p, w, a, kL1TailEps)) {
        sout << kLogisticZero;
        return false;
      }
      if (params->debug)
        std::cerr << "#" << t << "(#" << l << "): " << std::setprecision(16) << F_old << "->" << F_new
                  << std::setprecision(6) << "\n";
      // The slack accepts a change that is zero or a tiny rise, as rounding can cause near the
      // optimum: from 100, a value of 100.0000005 still passes.
      if (F_new < F_old + kL1StepSlack) break;
      delta /= 2;
    }
    s = score(X, y, p, a, lambda, v, beta_new);
    // Relative change of the objective; 0.01 keeps the divisor above zero. From 200.5 to 200 it is
    // 0.5 / 200.01, about 0.0025.
    d = std::abs(F_new - F_old) / (std::abs(F_new) + 0.01);
    if (params->debug)
      std::cerr << "#" << t << ": score max = " << std::setprecision(16) << max_abs(s) << ";dev_diff=" << d
                << std::setprecision(6) << "\n";
    // Leaves before beta is updated; the copy after the loop brings beta in line with p and w.
    if (max_abs(s) < kL1ScoreTol) break;
    beta = beta_new;
    if (t >= cap) {
      // Marks an exit by the cap. With cap 100, a fit that meets the score test at step 100 leaves
      // with t = 100, while one that does not leaves with t = 101.
      t = cap + 1;
      break;
    }
    F_old = F_new;
  }
  // A fit that met the score test has t <= cap and is usable; a capped one is usable when its last
  // step hardly changed the objective.
  if (d < kL1DevTol || t <= cap) {
    beta = beta_new;
    return true;
  }
  return false;
}

void run_log_ridge_loocv_adam(const int& ph, const double& lambda, const Eigen::Ref<const ArrayXd>& v,
                              VectorXd& beta, const Eigen::Ref<const ArrayXd>& y,
                              const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const ArrayXd>& o,
                              const Eigen::Ref<const ArrayXb>& a, const param* params, mstream& sout) {
  // The analysed rows of the trait, ascending (built by the run preparation).
  Eigen::ArrayXi rows;
  // The prepared row list is used when its length matches the mask; otherwise the list is rebuilt
  // from the mask.
  if (static_cast<int>(params->adam_indices.size()) > ph && params->adam_indices[ph].size() == a.count())
    rows = params->adam_indices[ph];
  else {
    rows.resize(a.count());
    for (Eigen::Index r = 0, k = 0; r < a.size(); r++)
      if (a(r)) rows(k++) = static_cast<int>(r);
  }
  // The draw below needs a non-empty range, so a trait without analysed samples leaves beta as it
  // was.
  if (rows.size() == 0) return;
  const Eigen::Index P = beta.size();
  const double B = params->adam_batch_size;
  // A fresh generator per call makes the draws repeatable: two penalties of one trait see the same
  // sequence of samples.
  std::mt19937 gen;  // default seed 5489 at every call
  std::uniform_int_distribution<int> draw(0, static_cast<int>(rows.size()) - 1);
  VectorXd m = VectorXd::Zero(P), s2 = VectorXd::Zero(P), g(P), u(P);
  int t = 1;
  for (;; t++) {
    // The gradient starts with the whole penalty term; the batch sum is added to it and both are
    // divided by B together.
    g = lambda * (v * beta.array()).matrix();
    for (int b = 0; b < static_cast<int>(B); b++) {
      // Samples are drawn with replacement, so one row can occur more than once in a batch.
      const int r = rows(draw(gen));
      const double eta = o(r) + X.row(r).dot(beta);
      // The bracket is y - p, since 1 - 1 / (exp(eta) + 1) is the fitted probability: y = 1 and
      // eta = 0 give 0.5.
      g.noalias() -= (y(r) - 1 + 1 / (std::exp(eta) + 1)) * X.row(r).transpose();
    }
    g /= B;
    m = params->adam_beta1 * m + (1 - params->adam_beta1) * g;
    s2 = params->adam_beta2 * s2 + (1 - params->adam_beta2) * g.cwiseAbs2();
    // The bias corrections of both moments are folded into the step size. At t = 1 they cancel the
    // (1 - beta) factors, so each coefficient with a clearly nonzero gradient moves by about
    // adam_alpha.
    const double alpha_t = params->adam_alpha * std::sqrt(1 - std::pow(params->adam_beta2, t)) /
                           (1 - std::pow(params->adam_beta1, t));
    u = alpha_t * (m.array() / (s2.array().sqrt() + params->adam_eps)).matrix();
    const double step = max_abs(u);
    // Tested before the update, so a step that is tiny or not a number never reaches beta.
    if (!(step >= kL1StepSlack)) break;  // small, or not a number
    beta -= u;
    // At most 25 updates are applied; t is raised once more, so the message then reports 26.
    if (t >= 25) {
      t++;
      break;
    }
  }
  // The value shown is the gradient of the last mini-batch divided by B, not the score over the
  // analysed samples.
  if (params->verbose) sout << "ADAM took " << t << " iterations (score max = " << max_abs(g) << ")...";
}

bool run_ct_ridge_loocv(const double& lambda, const Eigen::Ref<const ArrayXd>& v,
                        const std::vector<int64_t>& chunks, VectorXd& beta, ArrayXd& mu,
                        const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
                        const Eigen::Ref<const ArrayXd>& o, const Eigen::Ref<const ArrayXb>& a,
                        const param* params, mstream& sout) {
  const int cap = l1_iteration_cap(*params);
  ArrayXd eta;
  // Sets eta and mu at b as a side effect; false when an analysed sample's mean is exactly zero,
  // by which the working response would divide. Zeros in masked samples do not matter.
  const auto mean_at = [&](const VectorXd& b) {
    get_pvec_poisson(eta, mu, b, o, X, kL1TailEps);
    for (Eigen::Index r = 0; r < mu.size(); r++)
      if (a(r) && !(mu(r) != 0)) return false;
    return true;
  };
  VectorXd beta_new;
  MatrixXd Xw;  // weighted rows of a chunk, for every step of the fit
  for (int t = 1;; t++) {
    if (!mean_at(beta)) {
      sout << kPoissonZero;
      return false;
    }
    const ArrayXd sw = a.select(mu, 0.0);
    // Working response without the offset: eta - o = 0.2, mu = 2 and y = 3 give z = 0.2 + 1 / 2 =
    // 0.7.
    const ArrayXd z = a.select((eta - o) + (y - mu) / mu, 0.0);
    // Solves for the new coefficients themselves, not for a step to add to beta.
    beta_new = information(X, sw, lambda, v, chunks, Xw).solve(X.transpose() * (sw * z).matrix());
    // Moves mu on to beta_new, so that the score below and the mean handed back to the caller
    // belong to the same coefficients.
    if (!mean_at(beta_new)) {
      sout << kPoissonZero;
      return false;
    }
    const VectorXd u = score(X, y, mu, a, lambda, v, beta_new);
    beta = beta_new;
    if (max_abs(u) < kL1ScoreTol) return true;
    // The cap is tested after a step, so even a cap of 0 allows one step, unlike the logistic fit.
    if (t >= cap) return false;
  }
}

// Shared driver of the leave-one-out logistic and Poisson level 1.
static void glm_level_1_loocv(l1_glm fam, in_files* files, param* params, phenodt* pheno_data, ests* m_ests,
                              ridgel1* l1, mstream& sout) {
  const bool logistic = fam == l1_glm::logistic;
  sout << "\n" << (logistic ? " Level 1 ridge with logistic regression..." : " Level 1 ridge with poisson regression...")
       << std::flush;
  const int P = params->n_pheno;
  const int64_t J = params->n_ridge_l1;
  const int64_t N = params->n_geno_samples;
  // Sized from the predictor count before screening, so one set of chunks serves each trait. For N
  // = 500000 and 1000 predictors, 8 * N * 1000 = 4e9 bytes over a 1e9 budget gives 4 chunks of
  // 125000 rows.
  const std::vector<int64_t> chunks =
      sample_chunks(N, static_cast<int64_t>(params->total_n_block) * params->n_ridge_l0, kChunkBudgetBytes);
  if (params->verbose) sout << chunks.size() - 1 << " chunks...";
  sout << std::endl;
  l1->l1_failed = ArrayXb::Constant(P, false);
  l1->cv_sums.assign(6, MatrixXd::Zero(P, J));
  // The coefficient dump has no trait label in it, so it is written for a single-trait run.
  const bool debug_file = logistic && params->debug && P == 1;
  const std::string debug_name = files->out_file + "_beta.l1.txt";
  std::ofstream dbg;
  if (debug_file) openStream(dbg, debug_name, std::ios::out, sout);

  for (int i = 0; i < P; i++) {
    if (!trait_analysed(*params, i)) continue;
    sout << "   -on phenotype " << i + 1 << " (" << files->pheno_names[i] << ")..." << std::flush;
    const auto t0 = std::chrono::system_clock::now();
    const int slot = l1_load_trait(i, files, params, l1, pheno_data, sout, false);

    const MatrixXd& X = l1->l0_preds[slot];
    const ArrayXd y = pheno_data->phenotypes_raw.col(i).array();
    const ArrayXd o = m_ests->null_linear_pred.col(i).array();
    const ArrayXb a = pheno_data->masks.col(i).array();
    // These references are taken after l1_load_trait, which resets the penalty factors and
    // converts the grid for this trait; the factors are shared storage that the next trait
    // overwrites.
    const ArrayXd& v = l1->l1_penalty_factors;
    const ArrayXd& lambdas = params->tau_l1[i];
    // Zeroed once per trait and not per penalty: each fit starts from the coefficients of the
    // penalty before it.
    VectorXd beta = VectorXd::Zero(X.cols());
    ArrayXd m, w;
    loo_chunk lc;
    MatrixXd Xw;  // weighted rows of a chunk, for every penalty of the trait

    for (int64_t j = 0; j < J; j++) {
      const double lambda = lambdas(j);
      if (params->debug) std::cerr << "Ridge param #" << j + 1 << " (=" << lambda << ")\n";
      bool ok;
      if (logistic) {
        if (params->use_adam) run_log_ridge_loocv_adam(i, lambda, v, beta, y, X, o, a, params, sout);
        ok = run_log_ridge_loocv(lambda, v, chunks, beta, m, w, y, X, o, a, params, sout);
      } else {
        ok = run_ct_ridge_loocv(lambda, v, chunks, beta, m, y, X, o, a, params, sout);
        // For Poisson with a log link the variance equals the mean, so the mean serves as the
        // weight.
        w = m;
      }
      if (!ok) {
        sout << (logistic ? "WARNING: Ridge logistic regression did not converge! (Increase --niter)\n"
                          : "WARNING: Ridge poisson regression did not converge! (Increase --niter)\n");
        // The remaining penalties of the trait are left unscored, so its sums are incomplete and
        // the failed flag must be checked before they are used.
        l1->l1_failed(i) = true;
        break;
      }
      if (debug_file) {
        for (Eigen::Index k = 0; k < beta.size(); k++)
          dbg << (k ? " " : "") << std::setprecision(17) << beta(k);
        dbg << "\n";
      }

      // Left-out fitted means, scored over the analysed samples.
      const Eigen::LLT<MatrixXd> H = information(X, a.select(w, 0.0), lambda, v, chunks, Xw);
      // m and w belong to the returned beta, as both fits promise on success; the left-out
      // correction relies on that.
      const ArrayXd resid = a.select(y - m, 0.0);
      for (size_t c = 0; c + 1 < chunks.size(); c++) {
        const int64_t r0 = chunks[c], nr = chunks[c + 1] - chunks[c];
        const auto Xc = X.middleRows(r0, nr);
        lc.set(H, Xc, w.segment(r0, nr), resid.segment(r0, nr));
        // Over the full span, part() gives the left-out predictor without the null model, so the
        // offset is added back before scoring.
        const ArrayXd eta = o.segment(r0, nr) + lc.part(Xc, beta, 0, X.cols());
        for (int64_t r = 0; r < nr; r++)
          if (a(r0 + r)) add_held_out(fam, eta(r), y(r0 + r), i, j, l1);
      }
    }
    sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl;
  }
  if (debug_file) closeStream(dbg, debug_name);
  sout << std::endl;
}

void ridge_logistic_level_1_loocv(in_files* files, param* params, phenodt* pheno_data, ests* m_ests,
                                  ridgel1* l1, mstream& sout) {
  glm_level_1_loocv(l1_glm::logistic, files, params, pheno_data, m_ests, l1, sout);
}

void ridge_poisson_level_1_loocv(in_files* files, param* params, phenodt* pheno_data, ests* m_ests,
                                 ridgel1* l1, mstream& sout) {
  glm_level_1_loocv(l1_glm::poisson, files, params, pheno_data, m_ests, l1, sout);
}

// Leave-one-out predictions of binary and count traits from a refit at the
// chosen penalty on all samples: each sample's per-chromosome parts from its
// own left-out coefficients, or (all_samples) from the whole-sample fit. A
// refit that fails marks the trait failed and writes nothing.
void Data::glm_predictions_loocv(l1_glm fam, const int& ph, const int& best, bool all_samples) {
  sout << (all_samples ? "  * making predictions (using all samples)..." : "  * making predictions...")
       << std::flush;
  const auto t0 = std::chrono::system_clock::now();
  const int slot = l1_load_trait(ph, &files, &params, &l1_ests, &pheno_data, sout, true);

  const MatrixXd& X = l1_ests.l0_preds[slot];
  const int64_t N = X.rows();
  const std::vector<int64_t> chunks = sample_chunks(N, X.cols(), kChunkBudgetBytes);
  const ArrayXd y = pheno_data.phenotypes_raw.col(ph).array();
  const ArrayXd o = m_ests.null_linear_pred.col(ph).array();
  const ArrayXb a = pheno_data.masks.col(ph).array();
  const ArrayXd& v = l1_ests.l1_penalty_factors;
  // best is an index into the trait's penalties as converted in the level-1 run; the silent load
  // above does not convert them again.
  const double lambda = params.tau_l1[ph](best);
  // The refit starts from zero with neither the warm start along the grid nor ADAM, so it can fail
  // at a penalty that converged earlier.
  VectorXd beta = VectorXd::Zero(X.cols());
  ArrayXd m, w;
  const bool ok = fam == l1_glm::logistic
                      ? run_log_ridge_loocv(lambda, v, chunks, beta, m, w, y, X, o, a, &params, sout)
                      : run_ct_ridge_loocv(lambda, v, chunks, beta, m, y, X, o, a, &params, sout);
  if (fam == l1_glm::poisson) w = m;
  if (!ok) {
    // The flag array may be shorter than ph + 1 here; conservativeResize keeps the flags already
    // set.
    if (l1_ests.l1_failed.size() <= ph) l1_ests.l1_failed.conservativeResize(ph + 1);
    l1_ests.l1_failed(ph) = true;
    sout << "refit on all samples failed (" << l1_elapsed_ms(t0) << "ms) " << std::endl;
    return;
  }

  MatrixXd& chrom_preds = predictions[0];
  // Zeroing first matters: the loops below skip chromosomes whose predictors were all screened
  // out, and their columns must read 0.
  chrom_preds.setZero(N, n_chrom_blocks);
  const std::vector<l1_chrom_span> spans = l1_chrom_spans(chr_map, params.n_ridge_l0, l1_ests.chr_removed_counts);
  // Here a sample's own trait value has helped to fit the coefficients applied to it; the other
  // branch removes that influence.
  if (all_samples) {
    for (size_t g = 0; g < spans.size(); g++)
      if (spans[g].n_cols > 0)
        chrom_preds.col(g).noalias() =
            X.middleCols(spans[g].first, spans[g].n_cols) * beta.segment(spans[g].first, spans[g].n_cols);
  } else {
    MatrixXd Xw;  // weighted rows of a chunk
    const Eigen::LLT<MatrixXd> H = information(X, a.select(w, 0.0), lambda, v, chunks, Xw);
    const ArrayXd resid = a.select(y - m, 0.0);
    loo_chunk lc;
    for (size_t c = 0; c + 1 < chunks.size(); c++) {
      const int64_t r0 = chunks[c], nr = chunks[c + 1] - chunks[c];
      const auto Xc = X.middleRows(r0, nr);
      // One solve per chunk serves all the chromosomes; part() then picks the rows of V that
      // belong to each span.
      lc.set(H, Xc, w.segment(r0, nr), resid.segment(r0, nr));
      for (size_t g = 0; g < spans.size(); g++)
        if (spans[g].n_cols > 0)
          chrom_preds.col(g).segment(r0, nr) = lc.part(Xc, beta, spans[g].first, spans[g].n_cols).matrix();
    }
  }
  // Reached after a successful refit alone, with the parts of trait ph in place in predictions[0].
  write_predictions(ph);
  sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl << std::endl;
}

void Data::make_predictions_binary_loocv(const int& ph, const int& best) {
  glm_predictions_loocv(l1_glm::logistic, ph, best, false);
}
void Data::make_predictions_binary_loocv_full(const int& ph, const int& best) {
  glm_predictions_loocv(l1_glm::logistic, ph, best, true);
}
void Data::make_predictions_count_loocv(const int& ph, const int& best) {
  glm_predictions_loocv(l1_glm::poisson, ph, best, false);
}
