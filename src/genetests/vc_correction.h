// Case-control correction of the binary-trait gene-based tests ("--firth" or
// "--spa"): a variant whose score test passes the correction threshold is
// re-tested by the approximate Firth regression or the saddle-point
// approximation and its score variance rescaled to the corrected chi-square;
// each mask's burden statistic gets its own factor.
#pragma once

#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "frame/param.h"
#include "firth/firth.h"
#include "geno/geno.h"

// What the correction of one binary trait k reads (all of the caller).
struct cc_inputs {
  int k;                                 // trait index
  const Eigen::SparseMatrix<double>& Gw;  // samples x variants: dosages times weights
  const Eigen::MatrixXd& P;              // basis columns x variants: B' Gs
  const Eigen::MatrixXd& B;              // samples x basis columns: the trait's weighted covariate basis
  const Eigen::SparseMatrix<double>& Gs;  // diag(mask * s) Gw
  const Eigen::ArrayXd& s;               // square roots of the null weights
  const Eigen::ArrayXd& p;               // null fitted probabilities
  const Eigen::ArrayXd& y;               // 0/1 trait values
  const ArrayXb& mask;                   // the trait's samples
  const f_ests& fest;                    // null Firth linear predictors and their terms
  const param& params;
};

struct ests;

// One binary trait's null-model vectors and the set's statistics under it
// (compute_vc_mats_bt of the weighted genotypes Gw).
struct bt_trait_data {
  Eigen::ArrayXd s;     // square roots of the null weights
  Eigen::ArrayXd y, p;  // 0/1 values, null fitted probabilities
  ArrayXb mask;         // the trait's samples
  const Eigen::MatrixXd* B = nullptr;  // the trait's weighted covariate basis
  Eigen::VectorXd U;                   // scores
  Eigen::MatrixXd K, P;                // their covariance; B'Gs
  Eigen::SparseMatrix<double> Gs;      // diag(mask * s) Gw

  void compute(int k, const ests& m_ests, const Eigen::Ref<const Eigen::MatrixXd>& res,
               const Eigen::Ref<const Eigen::MatrixXd>& Y, const Eigen::Ref<const MatrixXb>& trait_masks,
               const Eigen::SparseMatrix<double>& Gw);
  cc_inputs inputs(int k, const Eigen::SparseMatrix<double>& Gw, const f_ests& fest, const param& params) const {
    return cc_inputs{k, Gw, P, *B, Gs, s, p, y, mask, fest, params};
  }
};

// Corrects the variances of U: R (1 = consider, 0 = leave out) becomes the
// per-variant ratio (0 where the refit failed), K(i,j) *= R_i R_j, usable =
// R > 0. columns: the variants' columns in the set's genotype matrix (the
// rows of the ratios stored for a leave-one-out set).
void correct_vcov(const cc_inputs& in, const std::vector<int>& columns, const Eigen::ArrayXd& w, ArrayXb& usable,
                  Eigen::ArrayXd& R, const Eigen::VectorXd& U, Eigen::MatrixXd& K);
// Per-variant ratios (the parallel loop of correct_vcov); use_stored: take
// a stored ratio where the set's precomputation has one.
void apply_correction_cc(const cc_inputs& in, const std::vector<int>& columns, const Eigen::ArrayXd& w,
                         Eigen::ArrayXd& R, const Eigen::VectorXd& U, const Eigen::ArrayXd& V, bool use_stored);
// Burden factor of the mask of variants idx (statistic Q_burden, variance
// V_b): true when no correction is needed or it succeeded (cf set, at least
// 1), false when the refit failed.
bool correct_vcov_burden(const cc_inputs& in, const std::vector<int>& idx, double& cf, double Q_burden, double Vb);
// Firth refit of one adjusted genotype x (dosage scale) with the null Firth
// offset; carriers: the samples to fit on (empty: all). Returns false on
// failure, else the likelihood-ratio chi-square in chisq.
bool apply_firth_snp(const cc_inputs& in, double start, const Eigen::Ref<const Eigen::VectorXd>& x,
                     const std::vector<int>& carriers, double& chisq);
// -log10 p of 1-df chi-squares.
void get_single_pvs_bt(Eigen::ArrayXd& out, const Eigen::ArrayXd& chisq);

// The ratios of a leave-one-out set's variants (rows) per trait, or empty.
const Eigen::MatrixXd& stored_correction_ratios();
void clear_stored_correction_ratios();
