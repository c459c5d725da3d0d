// LD-matrix mode ("--compute-corr"): the list of entries of the matrix, the
// covariate-adjusted cross-products of their genotype columns, and the
// writers of "<out>.corr" and its entry lists. The drivers are members of
// Data (ld_comp and the helpers declared with it); what they share and what
// can be checked on its own is declared here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "frame/log.h"
#include "frame/param.h"
#include "frame/variant_block.h"

// Variances (diagonal of the cross-product matrix) below this value are
// raised to it before the correlations are formed.
constexpr double ld_diagonal_floor = 1e-6;

// An adjusted column whose sum of squares is at most this share of the sum
// of squares of its raw values is taken as constant after the covariates
// (a monomorphic variant, or one the covariates explain): its adjusted
// values are rounding noise, and correlations with it are 0.
constexpr double ld_flat_tolerance = 1e-12;

// Reads the "--ld-extract" list (or, without one, takes the variants
// recorded from "--extract" with "--forcein-vars", else every variant) into
// params->ld_order and params->ld_sv_offsets. index maps every variant ID to
// its position in the variant list; it is left as it was.
void check_ld_list(const variant_id_index& index, in_files* files, param* params,
                   mstream& sout);

// The stored value of a correlation r in the binary layout:
// floor(65535 r^2 + 0.5), |r| taken at most 1.
uint16_t ld_r2_code(double r);

// Replaces the columns of A by their residuals on the orthonormal columns of
// X (A - X X'A). Cross-products of residuals give G'(I - X X')G without the
// cancellation of G'G - (X'G)'(X'G).
void ld_residualise(Eigen::MatrixXd& A, const Eigen::MatrixXd& X);

// The Gram matrix A'A of the columns of A into C (full, symmetric).
void ld_gram(const Eigen::MatrixXd& A, Eigen::Ref<Eigen::MatrixXd> C);

// Mean-imputes one decoded column: samples outside the analysis become 0 and
// missing values (-3) of analysed samples the mean of the others.
void ld_impute_column(Eigen::Ref<Eigen::VectorXd> g, const ArrayXb& analysed);

// Every column of a sparse genotype matrix against every other, adjusted for
// the covariates: the full symmetric M x M matrix G'(I - X X')G, by dense
// panels of at most panel_cols columns. Columns found flat (see
// ld_flat_tolerance) get zero rows and columns.
Eigen::MatrixXd ld_sparse_crossprod(const Eigen::SparseMatrix<double>& G, const Eigen::MatrixXd& X,
                                    Eigen::Index panel_cols);

// Zeroes row and column i of C (upper triangle and diagonal are read) where
// the adjusted sum of squares C(i, i) is at most ld_flat_tolerance x raw(i).
void ld_zero_flat(Eigen::MatrixXd& C, const Eigen::VectorXd& raw);

// Turns the cross-products (upper triangle and diagonal valid) into what is
// written: with skip_scale, diagonal entries below the floor are raised to
// it; otherwise the variances are floored (non-positive ones become the
// floor) and the matrix is scaled to correlations.
void ld_normalise(Eigen::MatrixXd& C, bool skip_scale);
// Its two steps: the floor of the variances, then the scaling (of a matrix
// whose diagonal is positive).
void ld_floor_variances(Eigen::MatrixXd& C, bool skip_scale);
void ld_scale_to_correlations(Eigen::MatrixXd& C);

// Copies the upper triangle of a square matrix into its lower triangle.
void ld_mirror_upper(Eigen::Ref<Eigen::MatrixXd> C);

// The value of entries a and b of the LD list (columns index[a], index[b])
// of a full symmetric C, read down column index[a] (the entries of one row
// of the output lie in one column of C).
inline double ld_entry(const Eigen::MatrixXd& C, const Eigen::ArrayXi& index, Eigen::Index a, Eigen::Index b) {
  return C(index(b), index(a));
}

// Appends v in the six-significant-digit general notation of a default
// output stream.
void ld_append_number(std::string& out, double v);
// Text row i of the matrix (full symmetric C; entries in LD order, single
// spaces, no line end).
void ld_text_row(std::string& out, const Eigen::MatrixXd& C, const Eigen::ArrayXi& index, Eigen::Index i);

// Scratch of the block reads, reused by every block.
struct ld_state {
  std::vector<std::vector<unsigned char>> raw;  // raw records of the block (PLINK 1, fast BGEN)
  std::vector<uint32_t> size1, size2;           // their two sizes (BGEN)
  std::vector<variant_block> info;              // per variant of the block: summaries after decoding
};

// Columns per dense panel of the hard-call cross-products for N samples.
Eigen::Index ld_panel_columns(Eigen::Index N);
