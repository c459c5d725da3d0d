// Run preparation after the traits and covariates are read: covariate basis,
// residualised traits, null models, interaction columns, the step-1
// prediction files of step 2, the covariate-effects file and the per-trait
// sample-ID files. prep_run itself is declared in pheno/pheno.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "pheno/pheno.h"

// ------------------------------------------------------------ run preparation
// Counts the step-1 prediction as a covariate with "--prs-cov" (binary traits:
// appends the column the per-chromosome null fits fill).
void check_cov_blup(phenodt* pheno_data, param* params);
// Switches off, with a warning naming the trait and the cause, a count trait
// that is 0 for every analysed sample and a time-to-event trait without an
// event among its analysed samples.
void drop_untestable_traits(param* params, const in_files* files, const phenodt* pheno_data, mstream& sout);
// Throws when no trait is left to analyse.
void check_traits_left(const param* params);

// ---------------------------------------------------- residualisation, ranks
// Residualises the traits on the covariates and divides each by its residual
// SD (pheno_scale); with "--print-cov-betas" first the least-squares
// coefficients of the scaled covariates (then replaced by their basis).
// A passing trait without spread after adjustment for the covariates is
// switched off with a warning; throws when a passing trait has no more
// samples than covariates.
void residualize_phenotypes(param* params, phenodt* pheno_data, const std::vector<std::string>& names,
                            mstream& sout);
// M := M - X (X' M) for orthonormal X; s_j = |M_j| / sqrt(n - k). False (M left
// unscaled) when some s_j < tol, else every column is divided by s_j.
bool residualize_matrix(Eigen::MatrixXd& M, Eigen::ArrayXd& s, const Eigen::Ref<const Eigen::MatrixXd>& X,
                        uint64_t n, double tol);
// Keeps the linearly independent columns of E (pivoted QR with threshold thr),
// in their order, with their names when categorical; with check, check_sd.
void QRcheck(Eigen::MatrixXd& E, bool categorical, std::vector<std::string>& names, int df, double thr,
             double tol, bool check);
// Throws "one of the columns has sd=0" when a column's SD (over df) is below tol.
void check_sd(const Eigen::Ref<const Eigen::MatrixXd>& X, int df, double tol);
// Keeps the independent columns of X in pivot order (QR threshold
// params->qr_tolerance); with scale, rescale_mat.
void apply_QR(Eigen::MatrixXd& X, const param* params, bool scale);
// Centres (mean over params->n_geno_samples) and standardises every column.
void rescale_mat(Eigen::Ref<Eigen::MatrixXd> X, const param* params);
// R_i = Y_i - (X_i.Y_i / X_i.X_i) X_i for every column i of Y.
void get_lm_resid(Eigen::MatrixXd& R, const Eigen::Ref<const Eigen::MatrixXd>& X,
                  const Eigen::Ref<const Eigen::MatrixXd>& Y);
// Whether a squared term of the single interaction column can be formed.
bool add_square_term(const Eigen::Ref<const Eigen::MatrixXd>& E);

// ------------------------------------------------------ covariate effects file
// Writes "<out>_cov_betas.txt" from param::cov_betas / cov_betas_se on the
// covariates' own scale, then releases them and the covariate names.
void print_cov_betas(param* params, const in_files* files, mstream& sout);

// --------------------------------------------------- step-1 predictions (step 2)
// Checks every passing trait's prediction file, drops samples whose prediction
// is missing from the trait's mask; "--use-prs": loads the whole-genome score;
// "--force-ltco": the leave-two-chromosomes-out correction.
void blup_read(in_files* files, param* params, phenodt* pheno_data, ests* m_ests, filter* filters,
               mstream& sout);
// Stops the run (names written to out_name) when some trait lost every sample.
void check_phenos(const Eigen::Ref<const ArrayXb>& all_missing, const std::vector<std::string>& names,
                  const std::string& out_name, mstream& sout);
// Loads chromosome chrom's prediction of every passing trait into m_ests.blups.
void blup_read_chr(bool quiet, int chrom, ests& m_ests, in_files& files, const filter& filters,
                   const phenodt& pheno_data, param& params, mstream& sout);

// ------------------------------------------------------------ sample-ID files
// "<out>_<trait>.quorvel.ids" for every passing trait ("--write-samples").
void write_ids(const in_files* files, param* params, const phenodt* pheno_data, mstream& sout);
