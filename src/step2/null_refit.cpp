// Per-chromosome null models of binary, count and time-to-event traits: the
// fits with the chromosome's step-1 predictions as offsets, and the Pearson
// residuals (y - mu) / sqrt(w) of binary and count traits, 0 outside each
// trait's mask.
#include "firth/firth.h"
#include "pheno/prep.h"
#include "run/data.h"
#include "models/null_models.h"

namespace {

void pearson_residuals(Eigen::MatrixXd& res, const phenodt& ph, const ests& e, const param& p) {
  const Eigen::Index n = ph.phenotypes_raw.rows();
  res.setZero(n, p.n_pheno);
  for (int j = 0; j < p.n_pheno; j++) {
    if (!p.pheno_pass(j)) continue;
    for (Eigen::Index i = 0; i < n; i++)
      if (ph.masks(i, j) && e.weights_sqrt(i, j) > 0)
        res(i, j) = (ph.phenotypes_raw(i, j) - e.fitted_mean(i, j)) / e.weights_sqrt(i, j);
  }
}

}  // namespace

void Data::compute_res_bin(int chrom) {
  // A trait with only cases or only controls among its samples has no null
  // model to test against.
  for (int j = 0; j < params.n_pheno; j++) {
    if (!params.pheno_pass(j) || params.pheno_counts.rows() <= j) continue;
    if (params.pheno_counts(j, 0) > 0 && params.pheno_counts(j, 1) > 0) continue;
    params.pheno_pass(j) = false;
    sout << "   -WARNING: phenotype '" << files.pheno_names[j]
         << "' has only cases or only controls among its analysed samples; it is not tested.\n";
  }
  fit_null_logistic(false, chrom, &params, &pheno_data, &m_ests, &files, sout, false);
  pearson_residuals(res, pheno_data, m_ests, params);
  if (params.firth_approx)
    fit_null_firth(false, chrom, &firth_est, &pheno_data, &m_ests, &files, &params, sout);
  else if (params.firth)
    fit_null_firth_full(chrom, &firth_est, &pheno_data, &m_ests, &files, &params, sout);
  check_traits_left(&params);
}

void Data::compute_res_count(int chrom) {
  fit_null_poisson(chrom, &params, &pheno_data, &m_ests, &files, sout, false);
  pearson_residuals(res, pheno_data, m_ests, params);
  check_traits_left(&params);
}

void Data::compute_res_cox(int chrom) {
  fit_null_cox(false, chrom, &params, &pheno_data, &m_ests, &files, sout, false);
  if (params.firth_approx) fit_null_firth_cox(false, chrom, &firth_est, &pheno_data, &m_ests, &files, &params, sout);
  check_traits_left(&params);
}
