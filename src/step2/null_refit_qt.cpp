// Per-chromosome null model of quantitative traits: the residual traits of
// the chromosome (trait minus its leave-one-chromosome-out prediction, or
// with --prs-cov the residual of the regression on it), masked and scaled so
// that column j has sum of squares N_j - K.
#include <cmath>

#include "run/data.h"
#include "frame/text_utils.h"

namespace {

// Covariate columns of the null model (the prediction counts with --prs-cov).
int64_t null_cov_count(const param& p, const phenodt& ph) {
  return p.ncov_analyzed > 0 ? p.ncov_analyzed : static_cast<int64_t>(ph.covariates.cols());
}

}  // namespace

void Data::compute_res() {
  const int P = params.n_pheno;
  const Eigen::MatrixXd& Y = pheno_data.phenotypes;
  const bool with_pred = !params.skip_blups && m_ests.blups.rows() == Y.rows() && m_ests.blups.cols() == P;

  if (!with_pred) {
    res = Y;
  } else if (params.blup_cov) {
    // Least squares of each trait on its prediction, without intercept.
    res.resize(Y.rows(), P);
    for (int j = 0; j < P; j++) {
      const auto b = m_ests.blups.col(j);
      const double bb = b.squaredNorm();
      const double coef = bb > 0 ? Y.col(j).dot(b) / bb : 0;
      res.col(j) = Y.col(j) - coef * b;
    }
  } else {
    res = Y - m_ests.blups;
  }
  res.array() *= pheno_data.masks.cast<double>();

  if (params.rerint || params.rerint_cov) residualize_res();

  const int64_t K = null_cov_count(params, pheno_data);
  scale_res.resize(P);
  for (int j = 0; j < P; j++) {
    const double nj = pheno_data.n_analyzed.size() == P ? pheno_data.n_analyzed(j) : params.n_analyzed;
    double s = std::sqrt(res.col(j).squaredNorm()) / std::sqrt(nj - static_cast<double>(K));
    if (!params.pheno_pass(j)) s = 1;
    if (!(s > 0) || !std::isfinite(s)) throw "the residuals of phenotype '" + files.pheno_names[j] +
          "' have no variation after adjustment for the covariates and the step-1 predictions";
    scale_res(j) = s;
    res.col(j) /= s;
  }

  if (!params.trait_set && !params.multiphen)
    pheno_data.cov_times_resid.noalias() = pheno_data.covariates.transpose() * res;
}

void Data::residualize_res() {
  const int P = params.n_pheno;
  const int64_t K = null_cov_count(params, pheno_data);
  for (int j = 0; j < P; j++) rint_pheno(res.col(j), pheno_data.masks.col(j));
  if (params.rerint_cov) {
    const Eigen::MatrixXd QtR = pheno_data.covariates.transpose() * res;
    res -= ((pheno_data.covariates * QtR).array() * pheno_data.masks.cast<double>()).matrix();
  }
  res.array() *= pheno_data.masks.cast<double>();

  pheno_data.pheno_scale.resize(P);
  double min_sd = 1;
  int j_min = -1;
  for (int j = 0; j < P; j++) {
    const double nj = pheno_data.n_analyzed.size() == P ? pheno_data.n_analyzed(j) : params.n_analyzed;
    pheno_data.pheno_scale(j) = std::sqrt(res.col(j).squaredNorm()) / std::sqrt(nj - static_cast<double>(K));
    const double s = params.pheno_pass(j) ? pheno_data.pheno_scale(j) : 1;
    if (!(s >= min_sd)) min_sd = s, j_min = j;  // NaN included
  }
  if (!(min_sd >= 1e-6))
    throw "some phenotype residuals has sd=0.\nPhenotype '" + files.pheno_names[j_min] +
        "' has no variation left after the rank-inverse-normal transformation" +
        (params.rerint_cov ? " and the adjustment for the covariates." : ".");
  for (int j = 0; j < P; j++)
    if (pheno_data.pheno_scale(j) > 0) res.col(j) /= pheno_data.pheno_scale(j);
}
