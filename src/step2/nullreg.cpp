// Storage of the per-chromosome null-model refits of step 2.
#include "run/data.h"

void Data::set_nullreg_mat() {
  const Eigen::Index n = params.n_geno_samples;
  const int np = params.n_pheno;

  if (params.trait_mode == 3) {
    // One survival record and one null Cox fit per trait (surplus ones released).
    m_ests.cox_null.resize(np);
    m_ests.survival.resize(np);
    setup_null_firth(files, in_filters, m_ests, firth_est, pheno_data, params, sout);
    return;
  }
  m_ests.fitted_mean = Eigen::MatrixXd::Zero(n, np);
  m_ests.weights_sqrt = Eigen::MatrixXd::Zero(n, np);
  m_ests.weights_sqrt_masked = Eigen::MatrixXd::Zero(n, np);
  m_ests.weighted_cov_basis.assign(np, Eigen::MatrixXd());
  if (params.trait_mode == 1) setup_null_firth(files, in_filters, m_ests, firth_est, pheno_data, params, sout);
}
