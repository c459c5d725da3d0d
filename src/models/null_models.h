// Covariate-only (null) models of binary, count and time-to-event traits, and
// the dispatcher that starts them during run preparation.
//
// A trait whose null model cannot be fitted is switched off (its pass flag in
// param cleared, with a warning naming it); the run goes on with the others.
#pragma once

#include "frame/log.h"
#include "frame/param.h"
#include "pheno/pheno.h"

// Null logistic model of every passing binary trait. Step 1: the null linear
// predictor (no offset). Step 2: with the current chromosome's predictions in
// ests->blups as offset, the fitted probabilities, square-root weights and
// weighted covariate bases of the score tests; with store_cov_betas and
// "--print-cov-betas" only the coefficients and standard errors
// (param::cov_betas, param::cov_betas_se). quiet: no messages at all.
void fit_null_logistic(bool quiet, int chrom, param* params, phenodt* pheno_data, ests* m_ests,
                       in_files* files, mstream& sout, bool store_cov_betas);
// Step 2, before any result file is opened: switches off (with a warning
// naming it) every passing binary trait that the covariates separate
// completely, whatever the step-1 predictions (a fit without offset decides).
void drop_traits_separated_by_covariates(param* params, const phenodt* pheno_data, const in_files* files,
                                         mstream& sout);
// Null Poisson model of every passing count trait (same stores; always prints).
void fit_null_poisson(int chrom, param* params, phenodt* pheno_data, ests* m_ests, in_files* files,
                      mstream& sout, bool store_cov_betas);
// Null Cox model of every time-to-event trait (time/event pairs in ascending
// order of the time-column name). Step 1: the null linear predictor. Step 2: the
// trait's survival_data and prepared cox_mle in ests (sized here when needed).
void fit_null_cox(bool quiet, int chrom, param* params, phenodt* pheno_data, ests* m_ests,
                  in_files* files, mstream& sout, bool store_cov_betas);

// Run preparation's single entry to the null models: the "--print-cov-betas"
// coefficient fits (step 2), then in step 1 the null models themselves.
void fit_null_models_nonQT(param* params, phenodt* pheno_data, ests* m_ests, in_files* files,
                           mstream& sout);
