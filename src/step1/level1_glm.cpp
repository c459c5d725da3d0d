// K-fold level 1 of binary and count traits: penalised logistic and Poisson
// regressions of each trait on its level-0 predictions, fitted by IRLS on the
// training folds of every held-out fold and penalty (warm-started along the
// grid), held-out fold scored into the cross-validation sums; and the LOCO
// predictions built from the fold coefficients.
#include <cblas.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "run/data.h"
#include "frame/threads.h"
#include "models/glm.h"
#include "step1/level0.h"
#include "step1/level1.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

int l1_iteration_cap(const param& params) { return params.niter_max_ridge; }

void add_weighted_gram(MatrixXd& H, const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const ArrayXd>& sw,
                       MatrixXd& Xw) {
  const Eigen::Index n = X.rows(), P = X.cols();
  if (n == 0 || P == 0) return;
  if (Xw.rows() < n || Xw.cols() != P) Xw.resize(std::max(n, Xw.rows()), P);
  Xw.topRows(n) = X.array().colwise() * sw.sqrt();
  // The rank-k update gives the same bits on any number of threads.
  const thread_team blas(team_size(static_cast<double>(P) * static_cast<double>(P) * static_cast<double>(n),
                                   kFlopsPerThread));
  cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, static_cast<int>(P), static_cast<int>(n), 1.0, Xw.data(),
              static_cast<int>(Xw.rows()), 1.0, H.data(), static_cast<int>(P));
}

namespace {

// One training or held-out fold of trait i.
struct glm_fold {
  const MatrixXd* Xp = nullptr;  // n_k x P level-0 predictions
  ArrayXd y;                     // raw trait values
  ArrayXd o;                     // null-model linear predictor
  ArrayXb a;                     // analysed for the trait
  const MatrixXd& X() const { return *Xp; }
};

struct glm_texts {
  const char* heading;
  const char* zero;       // zero weight / zero mean during the fit
  const char* no_conv;    // iteration cap reached
};

const glm_texts kTexts[2] = {
    {" Level 1 ridge with logistic regression...",
     "ERROR: Zeros occurred in Var(Y) during ridge logistic regression! (Try with --loocv)\n",
     "WARNING: Penalized logistic regression did not converge! (Increase --niter)\n"},
    {" Level 1 ridge with poisson regression...",
     "ERROR: Zeros occurred in Var(Y) during ridge poisson regression! (Try with --loocv)\n",
     "WARNING: Penalized poisson regression did not converge! (Increase --niter)\n"}};

// Scratch of one fit, sized once per trait.
struct glm_work {
  ArrayXd eta, mean, w, sw, z;
  MatrixXd Xw;
};

// Mean of fold f at coefficients b; false when an analysed sample has a zero
// (or not-a-number) weight: p (1 - p) for logistic, mu for Poisson.
bool fold_mean(l1_glm fam, const glm_fold& f, const VectorXd& b, glm_work& wk) {
  wk.eta = f.o + (f.X() * b).array();
  if (fam == l1_glm::logistic) {
    get_pvec(wk.mean, wk.eta, kL1TailEps);
    return !get_wvec(wk.mean, wk.w, f.a, kL1TailEps);
  }
  wk.mean = wk.eta.exp();
  wk.w = f.a.select(wk.mean, 1.0);
  for (Eigen::Index r = 0; r < wk.w.size(); r++)
    if (f.a(r) && !(wk.mean(r) != 0)) return false;
  return true;
}


enum class fit_end { converged, zero, no_conv };

// Fit with fold k held out at penalty lambda, from b (updated).
// passes: the passes made (cap + 1 when the cap was reached unconverged);
// score_max: the largest absolute score component last computed.
fit_end fit_fold(l1_glm fam, const std::vector<glm_fold>& folds, size_t k, double lambda, const ArrayXd& v,
                 int cap, VectorXd& b, glm_work& wk, int& passes, double& score_max) {
  passes = 0;
  score_max = NAN;
  const Eigen::Index P = b.size();
  VectorXd b_old = b, g(P), s(P);
  MatrixXd H(P, P);
  for (int t = 1; t <= cap; t++) {
    passes = t;
    H.setZero();
    H.diagonal() = lambda * v.matrix();
    g.setZero();
    for (size_t m = 0; m < folds.size(); m++) {
      if (m == k) continue;
      const glm_fold& f = folds[m];
      if (!fold_mean(fam, f, b_old, wk)) return fit_end::zero;
      wk.sw = f.a.select(wk.w, 0.0);
      wk.z = f.a.select((wk.eta - f.o) + (f.y - wk.mean) / wk.w, 0.0);
      add_weighted_gram(H, f.X(), wk.sw, wk.Xw);
      g.noalias() += f.X().transpose() * (wk.sw * wk.z).matrix();
    }
    b = H.selfadjointView<Eigen::Lower>().llt().solve(g);

    // Halve the step while some training fold has a zero weight at it.
    for (int h = 0; h < kL1KfoldHalvings; h++) {
      bool zero = false;
      for (size_t m = 0; m < folds.size() && !zero; m++)
        if (m != k && !fold_mean(fam, folds[m], b, wk)) zero = true;
      if (!zero) break;
      b = (b + b_old) / 2;
    }

    s = -lambda * (v * b.array()).matrix();
    for (size_t m = 0; m < folds.size(); m++) {
      if (m == k) continue;
      const glm_fold& f = folds[m];
      if (!fold_mean(fam, f, b, wk)) {
        score_max = s.size() == 0 ? 0.0 : s.cwiseAbs().maxCoeff();
        return fit_end::zero;
      }
      s.noalias() += f.X().transpose() * f.a.select(f.y - wk.mean, 0.0).matrix();
    }
    score_max = s.size() == 0 ? 0.0 : s.cwiseAbs().maxCoeff();
    if (score_max < kL1ScoreTol) return fit_end::converged;
    b_old = b;
  }
  passes = cap + 1;
  return fit_end::no_conv;
}

}  // namespace

void add_held_out(l1_glm fam, double eta, double y, int i, int64_t j, ridgel1* l1) {
  double m, nll;
  if (fam == l1_glm::logistic) {
    m = 1 - 1 / (std::exp(eta) + 1);
    m = std::min(std::max(m, kL1HeldOutClamp), 1 - kL1HeldOutClamp);
    nll = compute_log_lik_bern(y, m);
  } else {
    m = std::max(std::exp(eta), kL1HeldOutClamp);
    nll = compute_log_lik_poisson(y, m);
  }
  l1->cv_sums[0](i, j) += m;
  l1->cv_sums[1](i, j) += y;
  l1->cv_sums[2](i, j) += m * m;
  l1->cv_sums[3](i, j) += y * y;
  l1->cv_sums[4](i, j) += m * y;
  l1->cv_sums[5](i, j) += nll;
}

// Shared driver of the K-fold logistic and Poisson level 1.
static void glm_level_1(l1_glm fam, in_files* files, param* params, phenodt* pheno_data, ridgel1* l1,
                        std::vector<MatrixXb>& masked_in_folds, mstream& sout) {
  const glm_texts& tx = kTexts[fam == l1_glm::logistic ? 0 : 1];
  sout << "\n" << tx.heading << std::endl << std::flush;
  const int P = params->n_pheno;
  const int64_t J = params->n_ridge_l1;
  const size_t K = params->fold_sizes.size();
  const int cap = l1_iteration_cap(*params);
  l1->cv_sums.assign(6, MatrixXd::Zero(P, J));
  l1->l1_failed = ArrayXb::Constant(P, false);
  if (static_cast<int>(l1->l1_beta_folds.size()) < P) l1->l1_beta_folds.resize(P);

  for (int i = 0; i < P; i++) {
    if (!trait_analysed(*params, i)) continue;
    sout << "   -on phenotype " << i + 1 << " (" << files->pheno_names[i] << ")..." << std::flush;
    const auto t0 = std::chrono::system_clock::now();
    const int slot = l1_load_trait(i, files, params, l1, pheno_data, sout, false);

    const std::vector<MatrixXd>& X = l1->l0_preds_folds[slot];
    const Eigen::Index Pc = X.empty() ? 0 : X[0].cols();
    std::vector<glm_fold> folds;
    folds.reserve(K);
    for (size_t k = 0; k < K; k++) {
      const MatrixXd& yk = l1->y_raw_folds[i][k];
      const MatrixXd& ok = l1->offset_folds[i][k];
      folds.push_back(glm_fold{&X[k], yk.col(0).array(), ok.col(0).array(), masked_in_folds[k].col(i).array()});
    }
    const ArrayXd& v = l1->l1_penalty_factors;
    const ArrayXd& lambdas = params->tau_l1[i];
    std::vector<MatrixXd>& betas = l1->l1_beta_folds[i];
    betas.resize(K);
    glm_work wk;

    for (size_t k = 0; k < K && !l1->l1_failed(i); k++) {
      if (betas[k].rows() < Pc || betas[k].cols() != J) betas[k] = MatrixXd::Zero(std::max<Eigen::Index>(Pc, betas[k].rows()), J);
      VectorXd b = VectorXd::Zero(Pc);
      for (int64_t j = 0; j < J; j++) {
        int passes = 0;
        double score_max = 0;
        const fit_end e = fit_fold(fam, folds, k, lambdas(j), v, cap, b, wk, passes, score_max);
        if (params->debug && fam == l1_glm::poisson && i == 0 && k == 0) {
          std::cerr << "\nFold=0 tau = " << lambdas(j) << " beta(" << passes << ")=";
          if (b.size() > 0) std::cerr << b.transpose();
          std::cerr << " : " << score_max << "\n";
        }
        if (e != fit_end::converged) {
          sout << (e == fit_end::zero ? tx.zero : tx.no_conv);
          l1->l1_failed(i) = true;
          break;
        }
        // Held-out fold k at penalty j.
        const glm_fold& f = folds[k];
        betas[k].col(j).head(Pc) = b;
        const ArrayXd eta = f.o + (f.X() * b).array();
        for (Eigen::Index r = 0; r < eta.size(); r++)
          if (f.a(r)) add_held_out(fam, eta(r), f.y(r), i, j, l1);
      }
    }
    sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl;
  }
  sout << std::endl;
}

void ridge_logistic_level_1(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1,
                            std::vector<MatrixXb>& masked_in_folds, mstream& sout) {
  glm_level_1(l1_glm::logistic, files, params, pheno_data, l1, masked_in_folds, sout);
}

void ridge_poisson_level_1(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1,
                           std::vector<MatrixXb>& masked_in_folds, mstream& sout) {
  glm_level_1(l1_glm::poisson, files, params, pheno_data, l1, masked_in_folds, sout);
}

// K-fold predictions of binary and count traits: out-of-fold linear
// predictors per chromosome, without the null-model offset.
void Data::make_predictions_binary(const int& ph, const int& best) {
  sout << "  * making predictions..." << std::flush;
  const auto t0 = std::chrono::system_clock::now();
  const int slot = l1_load_trait(ph, &files, &params, &l1_ests, &pheno_data, sout, true);

  const std::vector<MatrixXd>& X = l1_ests.l0_preds_folds[slot];
  MatrixXd& chrom_preds = predictions[0];
  chrom_preds.setZero(params.n_geno_samples, n_chrom_blocks);
  kfold_chrom_preds([&](size_t k) -> const MatrixXd& { return X[k]; }, l1_ests.l1_beta_folds[ph], best,
                    l1_chrom_spans(chr_map, params.n_ridge_l0, l1_ests.chr_removed_counts), params.fold_sizes,
                    chrom_preds);
  write_predictions(ph);
  sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl << std::endl;
}

void Data::make_predictions_count(const int& ph, const int& best) { make_predictions_binary(ph, best); }
