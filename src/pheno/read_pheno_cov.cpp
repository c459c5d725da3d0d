// The single entry point that loads the traits and covariates of a run.
#include "pheno/pheno.h"

// Loads the traits, then the covariates and any interaction columns, and sets up the matrices and
// masks the run works on. The readers fill ind_in_pheno and ind_in_cov, which are joined into
// filters->analysis_mask before setMasks is called. Rank transform, skewness and imputation follow
// the masks because they depend on which samples count. LD-matrix runs pass through the same
// covariate and mask steps with a placeholder trait and return before the trait-only steps.
void read_pheno_and_cov(in_files* files, param* params, filter* filters, phenodt* pheno_data,
                        ests* m_ests, geno_block* gblock, mstream& sout) {
  const uint32_t n = params->n_geno_samples;
  ArrayXb ind_in_pheno = ArrayXb::Constant(n, false);
  // Without a covariate file the flags start true, so the join with ind_in_pheno excludes nobody
  // for lacking covariates.
  ArrayXb ind_in_cov = ArrayXb::Constant(n, files->cov_file.empty());

  if (params->compute_corr) {
    // LD-matrix mode: one placeholder trait, every sample in it.
    params->n_pheno = 1;
    ind_in_pheno.setConstant(true);
    pheno_data->phenotypes = Eigen::MatrixXd::Ones(n, 1);
    pheno_data->masks = MatrixXb::Constant(n, 1, true);
    pheno_data->n_analyzed = Eigen::ArrayXd::Constant(1, n);
  } else {
    if (params->transposed_pheno)
      tpheno_read(params, files, filters, pheno_data, ind_in_pheno, sout);
    else
      pheno_read(params, files, filters, pheno_data, ind_in_pheno, sout);
    if (!params->test_mode && params->trait_mode != 0)
      m_ests->null_linear_pred = Eigen::MatrixXd::Zero(n, params->n_pheno);
  }
  if (params->compute_corr) files->pheno_names.assign(1, "");
  set_pheno_pass(files, params);

  // The column of ones must be in place before the readers below get the matrix; the n_cov
  // computed for gwas_condtl subtracts one column on that basis.
  pheno_data->covariates = Eigen::MatrixXd::Ones(n, 1);
  if (params->write_cov_betas) params->covar_names.assign(1, "Intercept");
  if (!files->cov_file.empty()) covariate_read(params, files, filters, pheno_data, ind_in_cov, sout);
  if (params->condition_on_snps)
    extract_condition_snps(params, files, filters, pheno_data, gblock, ind_in_cov, sout);

  if (params->interaction_test) {
    if (params->interaction_snp)
      extract_interaction_snp(params, files, filters, pheno_data, gblock, ind_in_cov, sout);
    else if (params->interaction_prs)
      extract_interaction_prs(params, files, filters, pheno_data, ind_in_cov, sout);
    params->ncov_interaction = static_cast<int32_t>(pheno_data->interaction_cov.cols());
    if (params->gwas_condtl) {
      Eigen::MatrixXd& X = pheno_data->covariates;
      const Eigen::Index k = X.cols();
      // conservativeResize keeps the existing columns, which a plain resize would lose; the new
      // ones hold undefined values until the next statement fills them.
      X.conservativeResize(Eigen::NoChange, k + pheno_data->interaction_cov.cols());
      X.rightCols(pheno_data->interaction_cov.cols()) = pheno_data->interaction_cov;
      params->n_cov = static_cast<int32_t>(X.cols()) - 1;
    }
  }

  filters->analysis_mask = ind_in_pheno && ind_in_cov;
  setMasks(params, filters, pheno_data, sout);
  sout << " * number of individuals used in analysis = " << params->n_analyzed << "\n";
  // Compares with all genotype samples, not n_analyzed, and equality is refused too.
  if (pheno_data->covariates.cols() >= static_cast<Eigen::Index>(n))
    throw std::string("Number of covariates is greater than sample size!");
  if (params->compute_corr) return;

  // Comes before the skewness step, so with both options on the MCC choice is made on the
  // transformed values.
  if (params->rint) {
    sout << "   -applying RINT to all phenotypes\n";
    apply_rint(pheno_data, params);
  }
  pheno_data->use_mcc = ArrayXb::Constant(params->n_pheno, false);
  if (params->mcc_test) {
    sout << "   -computing phenotypic skewness: ";
    compute_skew(pheno_data, params);
    if (params->mcc_skew != 0) {
      pheno_data->use_mcc = pheno_data->skewness.abs() > params->mcc_skew;
      // With a threshold of 2 and skewness 0.5 and -1.2, no trait qualifies and the test is turned
      // off for the whole run.
      if (!pheno_data->use_mcc.any()) params->mcc_test = false;
    } else {
      pheno_data->use_mcc.setConstant(true);
    }
    sout << pheno_data->use_mcc.count() << " phenotypes will use the MCC test\n";
  }

  // Must stay after the two steps above: they recognise missing entries by the missing code, which
  // imputed values would no longer carry.
  pheno_impute_miss(pheno_data, filters->analysis_mask, files, params);

  if (params->trait_mode == 1)
    print_cc_info(params, files, pheno_data, filters->case_control_indices, sout);
  else if (params->trait_mode == 3)
    print_cox_info(params, files, pheno_data, filters->case_control_indices, sout);
  else
    print_info(params, files, pheno_data, filters->case_control_indices, sout);
}
