// Phenotype and covariate preparation: the records of traits and covariates
// (phenodt) and of the null-model estimates (ests), and the readers that fill
// them from the phenotype, transposed-phenotype, covariate and step-1
// prediction files.
//
// Notation: n = samples of the genotype data (rows of every sample-indexed
// member, genotype-sample order; samples that are not analysed keep their row
// with a false mask and zero values), p = traits (a time-to-event trait counts
// its time and its event column), k = covariate columns with the intercept.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "geno/geno.h"
#include "models/cox_score.h"
#include "models/survival_data.h"

// Traits and covariates of the run.
struct phenodt {
  Eigen::MatrixXd covariates;         // n x k: intercept, covariate-file columns, conditioning variants (later its orthonormal basis)
  Eigen::MatrixXd covariates_copy;    // n x k: copy before the basis ("--print-cov-betas", non-QT only)
  Eigen::MatrixXd cov_times_resid;    // k' x p: basis' times residualised QTs (step 2, per chromosome)
  Eigen::MatrixXd interaction_cov;    // n x m: columns of the interaction variable (0 outside the analysis)
  Eigen::MatrixXd interaction_resid;  // n x m (or 2m): interaction columns residualised and scaled
  Eigen::MatrixXd interaction_hom;    // n x m: 1 where the interacting dosage is >= 1.5
  Eigen::ArrayXd interaction_scale;   // per column of interaction_resid: its scale factor
  Eigen::ArrayXd resid_scale;         // p: step-2 scale of each residualised QT
  std::vector<Eigen::MatrixXd> thread_design;  // per thread: design of the interaction test
  std::vector<Eigen::ArrayXd> thread_scale;    // per thread: column scales of that design
  Eigen::MatrixXd phenotypes;         // n x p: trait values (QTs later residualised and scaled)
  Eigen::MatrixXd phenotypes_raw;     // n x p: non-QT values as read (-999 missing); QT copy in interaction tests
  MatrixXb masks;                     // n x p: sample analysed for the trait
  Eigen::ArrayXd n_analyzed;          // p: true entries of each masks column
  Eigen::ArrayXd pheno_scale;         // p: residual SD by which a residualised QT was divided
  Eigen::ArrayXd skewness;            // p: moment skewness of each trait ("--mcc")
  ArrayXb use_mcc;                    // p: trait is tested with the MCC test
  Eigen::MatrixXd multiphen_design;   // n x (k' + 2p + 1): design of the "--multiphen" mode
  Eigen::ArrayXd cox_lambda_max;      // p: largest useful ridge penalty of the level-1 Cox path (time-to-event)
};

// Null-model estimates and the current chromosome's step-1 predictions.
struct ests {
  Eigen::MatrixXd null_linear_pred;     // n x p: null linear predictor with offset (non-QT)
  Eigen::MatrixXd blups;                // n x p: step-1 LOCO predictions of the tested chromosome
  Eigen::MatrixXd ltco_offset;          // n x p: part of the prediction carried by the extra left-out chromosome
  Eigen::MatrixXd weights_sqrt;         // n x p: square roots of the null IRLS weights
  Eigen::MatrixXd weights_sqrt_masked;  // n x p: weights_sqrt times the trait mask (binary)
  Eigen::MatrixXd fitted_mean;          // n x p: fitted probabilities (binary) or rates (count)
  std::vector<Eigen::MatrixXd> weighted_cov_basis;  // per trait: n x k'' basis of the weighted, masked covariates
  Eigen::MatrixXd cov_coef;             // k x p: null-model covariate coefficients
  ArrayXb fitted_01;                    // p: fitted probabilities numerically 0 or 1 in the last fit
  std::vector<cox_mle> cox_null;        // p: null Cox fit prepared for the score test (time-to-event, step 2)
  std::vector<survival_data> survival;  // p: survival data of each trait (time-to-event, step 2)
};

// One observed value and its row (rank-inverse-normal transform).
struct rank_pair {
  double value;   // observed value
  int64_t index;  // its row in the column
};
bool cmp_rank_pair(const rank_pair& a, const rank_pair& b);

// ------------------------------------------------------------------ entry points
// Reads traits, covariates and the conditioning / interaction variables for
// the samples of the genotype data, fixes the analysis mask and the per-trait
// masks, and writes the sample and trait summaries.
void read_pheno_and_cov(in_files* files, param* params, filter* filters, phenodt* pheno_data,
                        ests* m_ests, geno_block* gblock, mstream& sout);
// Prepares traits and covariates for the models (basis, residuals, null models).
void prep_run(in_files* files, filter* filters, param* params, phenodt* pheno_data, ests* m_ests,
              mstream& sout);

// --------------------------------------------------------------- phenotype file
void pheno_read(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                Eigen::Ref<ArrayXb> ind_in_pheno, mstream& sout);
void tpheno_read(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                 Eigen::Ref<ArrayXb> ind_in_pheno, mstream& sout);
void rm_phenoCols(Eigen::Ref<ArrayXb> ind_in_pheno, in_files* files, param* params,
                  phenodt* pheno_data, mstream& sout);
void set_pheno_pass(const in_files* files, param* params);
void check_blup(in_files* files, param* params, mstream& sout);
bool has_blup(const std::string& name, const std::map<std::string, std::string>& blup_files,
              const param* params, mstream& sout);

// ------------------------------------------------------- masks and summaries
void setMasks(param* params, filter* filters, phenodt* pheno_data, mstream& sout);
void pheno_impute_miss(phenodt* pheno_data, const Eigen::Ref<const ArrayXb>& analysis_mask,
                       const in_files* files, const param* params);
void check_nvals(int trait, const std::string& name, const param* params, const phenodt* pheno_data);
void print_cc_info(param* params, in_files* files, phenodt* pheno_data,
                   std::vector<std::array<std::vector<uint32_t>, 2>>& indices, mstream& sout);
void print_info(param* params, in_files* files, phenodt* pheno_data,
                std::vector<std::array<std::vector<uint32_t>, 2>>& indices, mstream& sout);
void print_cox_info(param* params, in_files* files, phenodt* pheno_data,
                    std::vector<std::array<std::vector<uint32_t>, 2>>& indices, mstream& sout);

// ---------------------------------------------- rank-inverse-normal, skewness
// Masked entries replaced by their Blom normal scores (ties: mean rank).
void rint_pheno(Eigen::Ref<Eigen::VectorXd> column, const Eigen::Ref<const ArrayXb>& mask);
// Moment skewness (S3/m) / (S2/m)^1.5 of the masked entries.
double skew_pheno(const Eigen::Ref<const Eigen::ArrayXd>& column, const Eigen::Ref<const ArrayXb>& mask);
void apply_rint(phenodt* pheno_data, const param* params);
void compute_skew(phenodt* pheno_data, const param* params);

// -------------------------------------------------------------- covariate file
void covariate_read(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                    Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout);
// Number of indicator columns of the categorical covariates (level tables in header order).
int check_categories(const std::vector<std::string>& names,
                     const std::vector<std::map<std::string, int32_t>>& levels, param* params,
                     filter* filters, mstream& sout);
// n x K indicator matrix of level codes (K = largest code; code 0 has no column).
Eigen::MatrixXd get_dummies(const Eigen::Ref<const Eigen::ArrayXd>& x);
// Names of the non-reference levels in code order 1..L-1.
void extract_names(std::vector<std::string>& out, const std::map<std::string, int32_t>& levels);

// The message of covariates whose values overflow the double range once
// centred, scaled or multiplied ("... rescale them.").
extern const char* const kCovariatesOverflow;

// ------------------------------------------------ covariate basis and scaling
// X := orthonormal basis of its column space (eigen-decomposition of X'X);
// returns its rank. Time-to-event runs centre and scale the columns first
// (mean over the rows of `mask` when given, else over all rows; SDs from
// params->cov_sds).
int getBasis(Eigen::MatrixXd& X, const param* params, const ArrayXb* mask = nullptr);
// Drops linearly dependent columns (pivoted QR over the masked rows) and
// divides each column by its SD; returns the number of columns kept.
int scale_mat(Eigen::MatrixXd& X, const Eigen::Ref<const ArrayXb>& mask, param* params);

// ----------------------- conditioning variants, interaction variable, whole-genome score
void extract_condition_snps(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                            geno_block* gblock, Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout);
void extract_interaction_snp(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                             geno_block* gblock, Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout);
void extract_interaction_prs(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                             Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout);
void read_prs(Eigen::Ref<Eigen::VectorXd> score, in_files* files, param* params,
              Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout);
