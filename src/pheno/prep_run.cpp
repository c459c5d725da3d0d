// Run preparation: covariate basis, null models, interaction columns and
// residualised traits; and the residualisation and rank-check helpers.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/QR>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "models/null_models.h"
#include "pheno/pheno.h"
#include "pheno/prep.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Keeps the columns of X flagged in keep (in their order).
MatrixXd keep_columns(const MatrixXd& X, const std::vector<int>& cols) {
  MatrixXd out(X.rows(), static_cast<Eigen::Index>(cols.size()));
  for (size_t c = 0; c < cols.size(); c++) out.col(static_cast<Eigen::Index>(c)) = X.col(cols[c]);
  return out;
}

// Time-to-event runs: drops covariate columns without spread over the analysed
// samples (the Cox model has no intercept, and a column constant over the
// analysed samples leaves a singular information matrix). Mean and SD are
// taken over the analysed samples only; the SDs are stored for getBasis.
void drop_flat_covariates(param* params, filter* filters, phenodt* pheno_data) {
  MatrixXd& X = pheno_data->covariates;
  const ArrayXb& amask = filters->analysis_mask;
  const double na = static_cast<double>(params->n_analyzed);
  const Eigen::Index k = X.cols();

  ArrayXd sd(k);
  std::vector<int> kept;
  for (Eigen::Index j = 0; j < k; j++) {
    const double mean = amask.select(X.col(j).array(), 0.0).sum() / na;
    sd(j) = std::sqrt(amask.select(X.col(j).array() - mean, 0.0).square().sum()) / std::sqrt(na);
    if (sd(j) > params->sd_tolerance) kept.push_back(static_cast<int>(j));
  }
  params->cov_sds = sd;
  if (static_cast<Eigen::Index>(kept.size()) == k) return;

  X = keep_columns(X, kept);
  ArrayXd sd_kept(static_cast<Eigen::Index>(kept.size()));
  for (size_t c = 0; c < kept.size(); c++) sd_kept(static_cast<Eigen::Index>(c)) = sd(kept[c]);
  params->cov_sds = sd_kept;
  if (params->write_cov_betas && static_cast<Eigen::Index>(params->covar_names.size()) == k) {
    std::vector<std::string> names;
    for (int c : kept) names.push_back(params->covar_names[c]);
    params->covar_names = names;
  }
}

// Interaction columns: independent columns, the test matrix and its
// residualised, scaled form (unless the interaction variable is a covariate).
void prep_interaction(param* params, phenodt* pheno_data) {
  MatrixXd& E = pheno_data->interaction_cov;
  const int k = params->n_cov;
  const int df = static_cast<int>(params->n_analyzed) - k;
  QRcheck(E, params->interaction_categorical, params->interaction_categories, df, 0.0,
          params->numerical_tolerance, true);

  params->n_tests_per_variant += 3;
  const Eigen::Index m = E.cols();
  params->ncov_interaction = static_cast<int32_t>(m);
  params->n_interaction_tests = static_cast<int32_t>(m);
  const bool A = add_square_term(E);
  params->interaction_square_ok = A;
  // An entry counts unless it is below 1.5 (so NaN counts).
  const bool hom_entry = (!(E.array() < 1.5)).any();

  if (params->gwas_condtl) {
    if (params->interaction_add_homdev && (!A || !hom_entry)) params->interaction_add_homdev = false;
  } else {
    MatrixXd test;
    if (params->interaction_add_homdev && A && hom_entry) {
      params->interaction_square = false;
      pheno_data->interaction_hom = (!(E.array() < 1.5)).cast<double>().matrix();
      params->n_interaction_tests = static_cast<int32_t>(2 * m);
      test.resize(E.rows(), 2 * m);
      test << E, pheno_data->interaction_hom;
    } else {
      params->interaction_add_homdev = false;
      if (params->trait_mode == 1 && A) {
        params->interaction_square = true;
        params->n_interaction_tests = static_cast<int32_t>(2 * m);
        test.resize(E.rows(), 2 * m);
        test << E, E.array().square().matrix();
      } else {
        params->interaction_square = false;
        test = E;
      }
    }
    pheno_data->interaction_resid = test;
    if (!residualize_matrix(pheno_data->interaction_resid, pheno_data->interaction_scale,
                            pheno_data->covariates, params->n_analyzed, params->numerical_tolerance))
      throw std::string("Var=0 for the interaction risk factor.");
  }

  if (params->trait_mode == 0) pheno_data->phenotypes_raw = pheno_data->phenotypes;
  pheno_data->thread_design.resize(std::max(1, params->neff_threads));
  pheno_data->thread_scale.resize(std::max(1, params->neff_threads));
}

}  // namespace

// ------------------------------------------------------------ run preparation

void prep_run(in_files* files, filter* filters, param* params, phenodt* pheno_data, ests* m_ests,
              mstream& sout) {
  const bool t2e = params->trait_mode == 3;
  const bool qt = params->trait_mode == 0;

  // 1. Step-1 predictions and sample-ID files.
  if (params->test_mode && !params->compute_corr) {
    blup_read(files, params, pheno_data, m_ests, filters, sout);
    if (params->write_samples) write_ids(files, params, pheno_data, sout);
  }

  // 2. Final masks and counts.
  setMasks(params, filters, pheno_data, sout);

  // Traits no test can use are switched off before any model is fitted.
  if (!params->compute_corr) {
    drop_untestable_traits(params, files, pheno_data, sout);
    check_traits_left(params);
  }

  // 3. Binary traits with the interaction variable as a covariate: its squares too.
  if (params->trait_mode == 1 && params->interaction_test && params->gwas_condtl) {
    MatrixXd& X = pheno_data->covariates;
    const Eigen::Index k0 = X.cols(), m = pheno_data->interaction_cov.cols();
    X.conservativeResize(Eigen::NoChange, k0 + m);
    X.rightCols(m) = pheno_data->interaction_cov.array().square().matrix();
  }

  // 4. Time-to-event traits: covariates without spread are dropped.
  if (t2e) drop_flat_covariates(params, filters, pheno_data);
  // getBasis of time-to-event covariates divides by these SDs; scale_mat
  // replaces params->cov_sds with its own, so they are kept apart here.
  const ArrayXd t2e_sds = params->cov_sds;
  const ArrayXb* basis_mask = t2e ? &filters->analysis_mask : nullptr;

  // 5. Covariate basis (or scaled covariates for their effects).
  MatrixXd& X = pheno_data->covariates;
  // A column whose sum of squares overflows would leave the basis without it
  // (or without any covariate): its values must be rescaled first. Products
  // of two columns are bounded by their norms.
  for (Eigen::Index j = 0; j < X.cols(); j++)
    if (!std::isfinite(X.col(j).squaredNorm())) throw std::string(kCovariatesOverflow);
  int k = 0;
  if (params->write_cov_betas) {
    if (!qt) pheno_data->covariates_copy = X;
    if (X.cols() > 0) k = scale_mat(X, filters->analysis_mask, params);
  } else if (X.cols() > 0) {
    k = getBasis(X, params, basis_mask);
  }
  // Overflowing covariates would leave a basis of not-a-numbers (or drop the
  // covariate as if it were constant).
  if (!X.allFinite()) throw std::string(kCovariatesOverflow);
  params->n_cov = k;

  // 6.
  if (static_cast<int64_t>(params->n_geno_samples) < static_cast<int64_t>(k))
    throw std::string("number of covariates is larger than sample size!");

  // 7.
  if (params->nocov_approx && params->n_pheno != 1) {
    params->nocov_approx = false;
    sout << "WARNING: ignoring '--nocov-approx' for multi-trait analysis\n";
  }

  // Step 2: a binary trait the covariates separate is switched off before
  // its result file is opened.
  if (params->test_mode && params->trait_mode == 1 && !params->compute_corr && X.cols() > 0) {
    drop_traits_separated_by_covariates(params, pheno_data, files, sout);
    check_traits_left(params);
  }

  // 8-9. Null models; the covariate-effect fits must not switch traits off.
  const ArrayXb pass_saved = params->pheno_pass;
  fit_null_models_nonQT(params, pheno_data, m_ests, files, sout);

  // 10. Interaction columns.
  if (params->interaction_test) prep_interaction(params, pheno_data);

  // 11. Residualised traits: all of them in step 1, QTs in step 2.
  if (!params->compute_corr && (!params->test_mode || qt))
    residualize_phenotypes(params, pheno_data, files->pheno_names, sout);
  if (!params->compute_corr) check_traits_left(params);

  // 12. Covariate effects: back to the orthonormal basis, then the file.
  if (params->write_cov_betas) {
    if (!qt) {
      Eigen::MatrixXd& C = pheno_data->covariates_copy;
      if (C.cols() > 0) {
        ArrayXd scaled_sds = t2e_sds;
        std::swap(params->cov_sds, scaled_sds);
        k = getBasis(C, params, basis_mask);
        std::swap(params->cov_sds, scaled_sds);
      } else {
        k = 0;
      }
      pheno_data->covariates = C;
      pheno_data->covariates_copy.resize(0, 0);
      params->n_cov = k;
    }
    print_cov_betas(params, files, sout);
    params->pheno_pass = pass_saved;
  }

  // 13.
  check_cov_blup(pheno_data, params);

  // 14. ADAM draws its mini-batches from the analysed samples of each trait.
  if (params->use_adam) {
    params->adam_indices.assign(params->n_pheno, Eigen::ArrayXi());
    for (int j = 0; j < params->n_pheno; j++)
      if (params->pheno_pass(j)) params->adam_indices[j] = get_true_indices(pheno_data->masks.col(j).array());
  }
}

void check_cov_blup(phenodt* pheno_data, param* params) {
  params->ncov_analyzed = params->n_cov + (params->blup_cov ? 1 : 0);
  if (params->trait_mode == 1 && params->blup_cov) {
    MatrixXd& X = pheno_data->covariates;
    X.conservativeResize(Eigen::NoChange, X.cols() + 1);
    X.col(X.cols() - 1).setZero();
    params->n_cov = static_cast<int32_t>(X.cols());
    params->ncov_analyzed = params->n_cov;
  }
}

// ---------------------------------------------------- residualisation, ranks

void residualize_phenotypes(param* params, phenodt* pheno_data, const std::vector<std::string>& names,
                            mstream& sout) {
  const int64_t t0 = system_clock_ns();
  sout << "   -residualizing and scaling phenotypes..." << std::flush;
  MatrixXd& X = pheno_data->covariates;
  MatrixXd& Y = pheno_data->phenotypes;
  const int np = static_cast<int>(Y.cols());

  if (params->write_cov_betas) {
    // Least squares on the scaled covariates; SE of coefficient c (per unit of
    // residual SD): row c of R^-1.
    const Eigen::HouseholderQR<MatrixXd> qr(X);
    const Eigen::Index kc = X.cols();
    params->cov_betas = qr.solve(Y);
    const MatrixXd R = qr.matrixQR().topLeftCorner(kc, kc).triangularView<Eigen::Upper>();
    const MatrixXd Rinv = R.triangularView<Eigen::Upper>().solve(MatrixXd::Identity(kc, kc));
    const VectorXd s = Rinv.rowwise().norm();
    params->cov_betas_se = s.replicate(1, np);
    if (params->trait_mode == 0) params->n_cov = getBasis(X, params);
  }
  const int k = static_cast<int>(X.cols());

  Y -= (pheno_data->masks.cast<double>().array() * (X * (X.transpose() * Y)).array()).matrix();

  pheno_data->pheno_scale.resize(np);
  for (int j = 0; j < np; j++) {
    if (!params->pheno_pass(j)) {
      pheno_data->pheno_scale(j) = 1;
      continue;
    }
    // No residual degrees of freedom: the scale would be infinite or undefined.
    if (pheno_data->n_analyzed(j) <= k)
      throw "phenotype '" + names[j] + "' has too few analysed samples (=" +
          std::to_string(static_cast<int64_t>(pheno_data->n_analyzed(j))) +
          ") for the number of covariates (=" + std::to_string(k) + ").";
    double norm = Y.col(j).norm();
    // Values near the double range overflow the plain sum of squares; the
    // scaled form gives the same norm without overflowing.
    if (!std::isfinite(norm)) norm = Y.col(j).stableNorm();
    pheno_data->pheno_scale(j) = norm / std::sqrt(pheno_data->n_analyzed(j) - k);
    // A trait whose residuals overflow would leave all-zero or undefined
    // predictions with a run that looks successful.
    if (!std::isfinite(pheno_data->pheno_scale(j)) || !Y.col(j).allFinite())
      throw "phenotype '" + names[j] +
          "' has values too large to analyse (its residuals overflow the double range); rescale it.";
  }
  if (params->write_cov_betas)
    params->cov_betas_se.array().rowwise() *= pheno_data->pheno_scale.transpose();

  // A trait that the covariates explain entirely has nothing left to analyse.
  for (int j = 0; j < np; j++) {
    if (!params->pheno_pass(j) || pheno_data->pheno_scale(j) >= params->numerical_tolerance) continue;
    params->pheno_pass(j) = false;
    pheno_data->pheno_scale(j) = 1;
    sout << "\n     WARNING: phenotype '" << names[j] << "' has sd=0.\n     It has no variation left after "
         << "adjustment for the covariates; it is not analysed.";
  }

  Y.array().rowwise() /= pheno_data->pheno_scale.transpose();
  sout << MeasureTime::done_ms(system_clock_ns() - t0) << " " << std::endl;
}

bool residualize_matrix(MatrixXd& M, ArrayXd& s, const Eigen::Ref<const MatrixXd>& X, uint64_t n, double tol) {
  const uint64_t k = static_cast<uint64_t>(X.cols());
  if (k > 0) M -= X * (X.transpose() * M);
  s = M.colwise().norm().array().transpose() / std::sqrt(static_cast<double>(n - k));
  if (s.size() > 0 && !(s.minCoeff() >= tol)) return false;
  M.array().rowwise() /= s.transpose();
  return true;
}

void QRcheck(MatrixXd& E, bool categorical, std::vector<std::string>& names, int df, double thr, double tol,
             bool check) {
  Eigen::ColPivHouseholderQR<MatrixXd> qr(E);
  qr.setThreshold(thr);
  const Eigen::Index r = qr.rank();
  if (r == 0) throw std::string("rank of matrix is 0.");
  if (r < E.cols()) {
    std::vector<int> cols(static_cast<size_t>(r));
    for (Eigen::Index i = 0; i < r; i++) cols[static_cast<size_t>(i)] = qr.colsPermutation().indices()(i);
    std::sort(cols.begin(), cols.end());
    E = keep_columns(E, cols);
    if (categorical) {
      std::vector<std::string> kept;
      for (int c : cols) kept.push_back(c < static_cast<int>(names.size()) ? names[c] : std::string());
      names = kept;
    }
  }
  if (check) check_sd(E, df, tol);
}

void check_sd(const Eigen::Ref<const MatrixXd>& X, int df, double tol) {
  const Eigen::Index rows = X.rows();
  for (Eigen::Index j = 0; j < X.cols(); j++) {
    const double mean = X.col(j).sum() / static_cast<double>(rows);
    const double sd = std::sqrt((X.col(j).array() - mean).square().sum()) / std::sqrt(static_cast<double>(df));
    if (!(sd >= tol)) throw std::string("one of the columns has sd=0");
  }
}

void apply_QR(MatrixXd& X, const param* params, bool scale) {
  Eigen::ColPivHouseholderQR<MatrixXd> qr(X);
  qr.setThreshold(params->qr_tolerance);
  const Eigen::Index r = qr.rank();
  if (r == 0) throw std::string("rank of matrix is 0.");
  if (r < X.cols()) {
    std::vector<int> cols(static_cast<size_t>(r));
    for (Eigen::Index i = 0; i < r; i++) cols[static_cast<size_t>(i)] = qr.colsPermutation().indices()(i);
    X = keep_columns(X, cols);
  }
  if (scale) rescale_mat(X, params);
}

void rescale_mat(Eigen::Ref<MatrixXd> X, const param* params) {
  const double N = static_cast<double>(params->n_geno_samples);
  X.rowwise() -= X.colwise().sum() / N;
  const Eigen::RowVectorXd sd = X.colwise().norm() / std::sqrt(N - 1);
  if (sd.size() > 0 && !(sd.minCoeff() >= params->numerical_tolerance)) throw std::string("sd = 0 occurred");
  X.array().rowwise() /= sd.array();
}

void get_lm_resid(MatrixXd& R, const Eigen::Ref<const MatrixXd>& X, const Eigen::Ref<const MatrixXd>& Y) {
  R.resize(X.rows(), Y.cols());
  for (Eigen::Index i = 0; i < Y.cols(); i++) {
    const double beta = X.col(i).dot(Y.col(i)) / X.col(i).squaredNorm();
    R.col(i) = Y.col(i) - beta * X.col(i);
  }
}

bool add_square_term(const Eigen::Ref<const MatrixXd>& E) {
  if (E.cols() > 1) return false;
  std::set<double> values;
  for (Eigen::Index i = 0; i < E.rows() && values.size() <= 2; i++) values.insert(E(i, 0));
  if (values.size() > 2) return true;
  return values.count(0.0) == 0;
}
