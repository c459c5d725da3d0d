// Level 1 of time-to-event traits: per fold, a path of ridge Cox fits of the
// trait on its level-0 predictions over the level-1 penalties (largest
// first, warm-started), each penalty scored by the Cox deviance of the
// held-out fold; and the LOCO predictions from the fold coefficients.
#include <chrono>
#include <string>
#include <vector>

#include "run/data.h"
#include "models/cox_ridge.h"
#include "models/survival_data.h"
#include "step1/level0.h"
#include "step1/level1.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {
constexpr int kCoxInnerIterations = 100;
constexpr double kCoxTol = 1e-4;
}  // namespace

double getCoxLambdaMax(const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const VectorXd>& g) {
  // An empty product has no maximum to take, so a trait without predictors gets 0. Otherwise X'g =
  // (0.2, -0.5) gives 1000 * 0.5 = 500.
  if (X.cols() == 0) return 0;
  return 1000 * (X.transpose() * g).cwiseAbs().maxCoeff();
}

// Linear search for the first exact match; -1 when the name is absent, which the caller uses to
// skip the pair.
static int find_name(const std::vector<std::string>& names, const std::string& n) {
  for (size_t i = 0; i < names.size(); i++)
    if (names[i] == n) return static_cast<int>(i);
  return -1;
}

void ridge_cox_level_1(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1, ests* m_ests,
                       mstream& sout) {
  sout << "\n Level 1 ridge with cox regression..." << std::endl << std::flush;
  const int P = params->n_pheno;
  const int64_t J = params->n_ridge_l1;
  const int K = static_cast<int>(params->fold_sizes.size());
  const int cap = l1_iteration_cap(*params);
  l1->l1_failed = ArrayXb::Constant(P, false);
  // Six matrices are set up as for the other trait types, but this routine adds to index 5 alone,
  // the held-out deviance.
  l1->cv_sums.assign(6, MatrixXd::Zero(P, J));
  if (static_cast<int>(l1->l1_beta_folds.size()) < P) l1->l1_beta_folds.resize(P);
  if (pheno_data->cox_lambda_max.size() < P) pheno_data->cox_lambda_max = ArrayXd::Zero(P);

  // Each entry pairs a time column (first) with its event column (second); results are stored
  // under the index of the time column.
  for (const auto& te : files->t2e_event_map) {
    const int t = find_name(files->pheno_names, te.first);
    const int e = find_name(files->pheno_names, te.second);
    if (t < 0 || e < 0) continue;
    // The event column is not a trait of its own beyond level 0.
    if (params->pheno_pass.size() > e) params->pheno_pass(e) = false;
    // A pair whose time column is not selected for level 1 has no level-0
    // predictions to fit.
    if (!trait_analysed(*params, t)) continue;

    sout << "   -on phenotype " << te.first << "..." << std::flush;
    const auto t0 = std::chrono::system_clock::now();
    const VectorXd T = pheno_data->phenotypes_raw.col(t);
    const VectorXd E = pheno_data->phenotypes_raw.col(e);
    const ArrayXb mask = pheno_data->masks.col(t).array();
    const VectorXd offset = m_ests->null_linear_pred.col(t);
    // With predictions kept in files, each trait is read over the last one in slot 0; otherwise
    // trait t has its own slot in memory.
    const int slot = params->write_l0_pred ? 0 : t;
    if (params->write_l0_pred) read_l0(t, slot, files, params, l1, sout);

    {
      // The gradient at penalty 0 is taken before check_l0 drops columns in place, so the bound
      // covers the unscreened predictors. The inner scope releases this model before the folds are
      // fitted.
      survival_data all;
      all.setup(T, E, mask, true);
      cox_ridge at_zero(all, l1->l0_preds[slot], offset, mask, 0.0, cap, kCoxInnerIterations, kCoxTol, false,
                        VectorXd(), -999);
      at_zero.coxGrad(all);
      pheno_data->cox_lambda_max(t) = getCoxLambdaMax(l1->l0_preds[slot], at_zero.get_gradient());
    }
    check_l0(t, slot, params, l1, pheno_data, sout, false);
    const MatrixXd& X = l1->l0_preds[slot];
    // Read after check_l0, which has just turned the trait's grid into penalties.
    const VectorXd lambdas = params->tau_l1[t].matrix();
    const Eigen::ArrayXi& fold = l1->fold_id[t];
    l1->l1_beta_folds[t].resize(K);

    for (int k = 0; k < K; k++) {
      // Both masks keep the full sample length, so X, T, E and the offset are passed whole and the
      // mask alone decides who counts.
      const ArrayXb train = mask && (fold != k);
      const ArrayXb test = mask && (fold == k);
      survival_data d_train, d_test;
      d_train.setup(T, E, train, true);
      cox_ridge_path path(d_train, X, offset, train, static_cast<int>(J), 1e-4, lambdas, cap, kCoxInnerIterations,
                          kCoxTol, true);
      path.fit(d_train, X, offset, train);
      // One unconverged penalty in one fold marks the whole trait as failed; the remaining folds
      // are still fitted and scored.
      if (!path.converge.all()) l1->l1_failed(t) = true;
      l1->l1_beta_folds[t][k] = path.beta;

      d_test.setup(T, E, test, true);
      for (int64_t l = 0; l < J; l++) {
        // The held-out model receives the training coefficients of penalty l as its starting
        // vector and no fit is called on it, so its null deviance scores those coefficients on
        // fold k.
        const cox_ridge held_out(d_test, X, offset, test, lambdas(l), cap, kCoxInnerIterations, kCoxTol, false,
                                 path.beta.col(l), -999);
        l1->cv_sums[5](t, l) += held_out.get_null_deviance();
      }
    }
    sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl;
  }
  sout << std::endl;
}

void Data::make_predictions_cox(const int& ph, const int& best) {
  sout << "  * making predictions..." << std::flush;
  const auto t0 = std::chrono::system_clock::now();
  // Loaded silently: the screening has to leave the same columns the fold coefficients were fitted
  // on, while the penalties are not converted a second time.
  const int slot = l1_load_trait(ph, &files, &params, &l1_ests, &pheno_data, sout, true);

  const MatrixXd& X = l1_ests.l0_preds[slot];
  std::vector<int64_t> starts(params.fold_sizes.size(), 0);
  // Folds are consecutive row ranges here: sizes 100, 100, 98 give starts 0, 100, 200.
  for (size_t k = 1; k < starts.size(); k++) starts[k] = starts[k - 1] + params.fold_sizes[k - 1];
  MatrixXd& chrom_preds = predictions[0];
  chrom_preds.setZero(params.n_geno_samples, n_chrom_blocks);
  kfold_chrom_preds([&](size_t k) { return X.middleRows(starts[k], params.fold_sizes[k]); },
                    l1_ests.l1_beta_folds[ph], best,
                    l1_chrom_spans(chr_map, params.n_ridge_l0, l1_ests.chr_removed_counts), params.fold_sizes,
                    chrom_preds);
  write_predictions(ph);
  sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl << std::endl;
}
