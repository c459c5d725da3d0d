// Working records of the two-level ridge regression of step 1: `ridgel1`, the
// level-0 to level-1 hand-over owned by Data for the whole run, and `ridgel0`,
// the working set of one genotype block inside level 0; and the level-1
// routines, one per trait type and cross-validation scheme.
//
// Shapes use: P traits, K folds (N under leave-one-out), n_k samples of fold k
// (consecutive sample positions in genotype order), N samples, bs variants of
// the current block, B blocks, L0/L1 grid sizes. Predictor b*L0 + j is the
// prediction of block b (processing order) at level-0 penalty j; with
// --lowmem only the current block's L0 columns are held in memory.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "geno/geno.h"
#include "pheno/pheno.h"

// Level-0 predictions, fold data and level-1 fits.
struct ridgel1 {
  std::vector<Eigen::MatrixXd> l1_xty_folds;  // per fold: X_k'y_k
  std::vector<std::vector<Eigen::MatrixXd>> l0_preds_folds;  // [trait][fold] n_k x (B L0) (or L0): held-out level-0 predictions
  std::vector<Eigen::MatrixXd> l0_preds;      // per trait N x (B L0) (or L0): LOOCV / time-to-event level-0 predictions
  std::vector<std::vector<Eigen::MatrixXd>> y_folds;      // [trait][fold] n_k x 1: prepared trait column over the fold
  std::vector<std::vector<Eigen::MatrixXd>> y_raw_folds;  // [trait][fold] n_k x 1: raw values (non-QT)
  std::vector<std::vector<Eigen::MatrixXd>> offset_folds; // [trait][fold] n_k x 1: null-model linear predictor (BT/CT, K-fold)
  std::vector<Eigen::ArrayXi> fold_id;        // per trait N: fold (0-based) of every sample position (time-to-event)
  std::vector<Eigen::MatrixXd> cv_sums;       // 6 matrices P x L1: S_p, S_y, S_pp, S_yy, S_py, S_nll
  std::vector<Eigen::MatrixXd> cv_sums_test;  // with --test-l0: 6 further sums P x L1
  std::vector<std::vector<Eigen::MatrixXd>> l1_beta_folds;  // [trait][fold] (B L0) x L1: level-1 coefficients without fold k
  ArrayXb l1_failed;                          // per trait: the level-1 fit failed
  MatrixXb l0_usable;                         // (B L0) x P: predictor enters level 1
  Eigen::MatrixXd select_l0_values;           // B x P: values of the --select-l0 file (-log10 p)
  Eigen::ArrayXi select_l0_ids;               // B: chromosome code of each --select-l0 line
  Eigen::ArrayXi chr_removed_counts;          // per chromosome code (1..C at 0..C-1): predictors removed before level 1
  Eigen::ArrayXd l1_penalty_factors;          // per predictor: level-1 penalty multiplier (1, or 0 unpenalised)
  Eigen::MatrixXd l0_snp_betas;               // M x L0: level-0 coefficients with --print under LOOCV
  std::vector<Eigen::MatrixXd> top_snp_preds; // with --test-l0: C + 1 matrices N x P (entry 0: all chromosomes)
  std::vector<uint64_t> l0_sample_keys;       // with --run-l1, per trait: l0_sample_key of the run (job files must match)
};

// Scratch of the staged eigen-solver of a level-0 training matrix (see
// tridiagonalize in level0.h), and of its Cholesky fits.
struct eigen_workspace {
  std::vector<double> work;    // the tridiagonal eigenvectors, then the solver's scratch (or a fit's shifted matrix)
  std::vector<int32_t> iwork;  // the solver's integer scratch
  std::vector<double> reduce;  // scratch of the reduction to tridiagonal form
};

// Working set of one block in level 0 (G = standardised block, bs x N).
struct ridgel0 {
  Eigen::MatrixXd gtg;                        // bs x bs: G G' over all samples (K-fold: sum of gtg_folds, released by the fit)
  Eigen::MatrixXd gty;                        // bs x P: G Y over all samples
  std::vector<Eigen::MatrixXd> gtg_folds;     // per fold: G_k G_k' (K-fold); a fold fitted from its tridiagonal form leaves its reflectors there
  std::vector<Eigen::MatrixXd> gty_folds;     // per fold: G_k Y_k (K-fold)
  std::vector<eigen_workspace> fold_workspaces;  // K-fold: one per thread of the fits' team, kept
                                                // from block to block
  Eigen::MatrixXd eig_vectors;                // LOOCV: eigenvectors of gtg
  Eigen::VectorXd eig_values;                 // LOOCV: eigenvalues of gtg (ascending)
  Eigen::MatrixXd vt_gty;                     // LOOCV: V' gty
  eigen_workspace eig_work;                   // LOOCV: scratch of the decomposition, kept from block to block
  Eigen::MatrixXd y_work;                     // with --test-l0: working copy of the prepared traits (N x P)
  MatrixXb top_snp_flags;                     // with --test-l0: bs x P, variant flagged by the block test
  bool any_all_selected = false;              // with --test-l0: some variant is flagged for every trait
  Eigen::ArrayXi n_selected_block;            // with --test-l0: per trait, variants selected in this block
  Eigen::ArrayXi n_selected_total;            // with --test-l0: per trait, variants selected so far
  std::vector<int> kept_snp_index;            // with --test-l0: block rows not flagged for every trait
};

// Level-1 models, one routine per trait type and cross-validation scheme.
void ridge_level_1(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1, mstream& sout);
void ridge_level_1_loocv(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1,
                         mstream& sout);
void ridge_logistic_level_1(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1,
                            std::vector<MatrixXb>& masked_in_folds, mstream& sout);
void ridge_logistic_level_1_loocv(in_files* files, param* params, phenodt* pheno_data,
                                  ests* m_ests, ridgel1* l1, mstream& sout);
void ridge_poisson_level_1(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1,
                           std::vector<MatrixXb>& masked_in_folds, mstream& sout);
void ridge_poisson_level_1_loocv(in_files* files, param* params, phenodt* pheno_data,
                                 ests* m_ests, ridgel1* l1, mstream& sout);
void ridge_cox_level_1(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1,
                       ests* m_ests, mstream& sout);
