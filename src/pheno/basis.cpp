// Orthonormal basis of the covariates, and covariate scaling on their own
// scale (for the covariate effects of "--print-cov-betas").
#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "frame/text_utils.h"
#include "pheno/pheno.h"

// Thrown by scale_mat when a covariate's SD comes out infinite or NaN.
const char* const kCovariatesOverflow =
    "covariates have values too large to analyse (their sums of squares overflow the double range); rescale them.";

// Replaces X by an orthonormal basis of its column space and returns the rank, which may be below
// the column count. The new columns are mixtures of the old ones, so covariate names no longer
// apply to them. In trait mode 3 cov_sds must hold one SD per column, as scale_mat leaves it.
int getBasis(Eigen::MatrixXd& X, const param* params, const ArrayXb* mask) {
  if (X.cols() == 0) return 0;
  if (params->trait_mode == 3) {
    // Centre and scale: the mean over the analysed rows (all rows without a
    // mask); rows outside the mask keep their 0.
    if (params->cov_sds.size() != X.cols())
      throw std::runtime_error("getBasis: covariate SDs do not match the covariate columns");
    for (Eigen::Index j = 0; j < X.cols(); j++) {
      if (mask != nullptr) {
        const double m = mask->count();
        // Rows outside the mask are zeroed before summing, so they do not shift the mean. For 2,
        // 4, 9 with the last row masked out and an SD of 1, the mean is 6 / 2 = 3 and the column
        // becomes -1, 1, 0.
        const double mean = mask->select(X.col(j).array(), 0.0).sum() / m;
        X.col(j).array() = mask->select((X.col(j).array() - mean) / params->cov_sds(j), 0.0);
      } else {
        const double mean = X.col(j).mean();
        X.col(j).array() = (X.col(j).array() - mean) / params->cov_sds(j);
      }
    }
  }

  const Eigen::MatrixXd A = X.transpose() * X;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(A);
  const Eigen::VectorXd& lambda = es.eigenvalues();  // ascending
  const Eigen::Index k = lambda.size();
  // Eigenvalues 0, 2, 8 with a tolerance of 0.01 give t = 0.08 and r = 2. As they ascend, the
  // directions kept are the rightmost ones.
  const double t = lambda(k - 1) * params->eigen_tolerance;
  int r = 0;
  for (Eigen::Index i = 0; i < k; i++)
    if (lambda(i) > t) r++;

  // The r largest directions, in ascending order, scaled to unit length.
  const Eigen::MatrixXd Vr = es.eigenvectors().rightCols(r);
  // X v has squared length lambda, so an eigenvalue of 4 needs the factor 0.5. Directions at or
  // below t are already gone, which avoids dividing by zero.
  const Eigen::ArrayXd scale = lambda.tail(r).array().sqrt().inverse();
  Eigen::MatrixXd Q = X * Vr;
  Q.array().rowwise() *= scale.transpose();
  X = Q;
  return r;
}

// Drops linearly dependent covariates together with their names, stores the SDs of the rest in
// params and divides X by them without centring. Inconsistent arguments throw runtime_error;
// problems in the data throw a std::string.
int scale_mat(Eigen::MatrixXd& X, const Eigen::Ref<const ArrayXb>& mask, param* params) {
  const Eigen::ArrayXi idx = get_true_indices(mask);
  const Eigen::Index k = X.cols();
  const Eigen::Index rows = idx.size();
  if (static_cast<Eigen::Index>(params->covar_names.size()) != k)
    throw std::runtime_error("scale_mat: covariate names do not match the covariate columns");

  Eigen::MatrixXd Xa(rows, k);
  // Rank is judged on the masked-in rows alone, so columns that differ only in other rows count as
  // dependent.
  for (Eigen::Index i = 0; i < rows; i++) Xa.row(i) = X.row(idx(i));
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(Xa);
  const Eigen::VectorXd diag = qr.matrixQR().diagonal().cwiseAbs();
  const double max_diag = diag.size() > 0 ? diag.maxCoeff() : 0.0;
  // With a largest diagonal of 10, 100 rows and 3 columns, the threshold is 10 * 3 * 2.2e-16,
  // about 6.7e-15.
  const double thr = max_diag * static_cast<double>(std::min(rows, k)) * 2.220446049250313e-16;
  int r = 0;
  for (Eigen::Index i = 0; i < diag.size(); i++)
    if (diag(i) > thr) r++;
  if (r == 0) throw std::string("rank of matrix is 0.");

  if (r < k) {
    std::vector<int> kept(r);
    // Column pivoting puts the independent columns first, in pivot order. Sorting restores input
    // order: pivots 3, 0, 2 become 0, 2, 3.
    for (int i = 0; i < r; i++) kept[i] = qr.colsPermutation().indices()(i);
    std::sort(kept.begin(), kept.end());
    Eigen::MatrixXd Xk(X.rows(), r);
    std::vector<std::string> names(r);
    for (int i = 0; i < r; i++) {
      Xk.col(i) = X.col(kept[i]);
      names[i] = params->covar_names[kept[i]];
    }
    X = Xk;
    params->covar_names = names;
    std::cout << "WARNING: " << (k - r) << " variables removed due to multi-colinearity\n";
  }

  const double m = static_cast<double>(params->n_analyzed);
  const double n_mask = static_cast<double>(mask.count());
  params->cov_sds.resize(X.cols());
  for (Eigen::Index j = 0; j < X.cols(); j++) {
    const double mean = mask.select(X.col(j).array(), 0.0).sum() / n_mask;
    const double ss = mask.select(X.col(j).array() - mean, 0.0).square().sum();
    // The mean divides by the mask count but the SD by n_analyzed - 1. With both counts 3, values
    // 1, 2, 3 give ss = 2 and an SD of 1.
    params->cov_sds(j) = std::sqrt(ss) / std::sqrt(m - 1);
  }
  for (Eigen::Index j = 0; j < X.cols(); j++) {
    // An infinite SD would silently turn the covariate into zeros.
    if (!std::isfinite(params->cov_sds(j))) throw std::string(kCovariatesOverflow);
    if (params->cov_sds(j) >= params->eigen_tolerance) continue;
    // A constant column has no spread; an SD of 1 lets the division below leave the intercept
    // unchanged.
    if (params->covar_names[j] == "Intercept") {
      params->cov_sds(j) = 1;
      continue;
    }
    if (params->debug) {
      std::cerr << "cov_names: ";
      for (const auto& nm : params->covar_names) std::cerr << nm << "\t";
      std::cerr << "\nX top 2 rows:\n" << X.topRows(std::min<Eigen::Index>(2, X.rows())) << "\n";
      std::cerr << "SDs:\n" << params->cov_sds.transpose() << "\n";
      std::cerr << "eig. tol: " << params->eigen_tolerance << "\n";
    }
    throw "SD=0 found for covariate '" + params->covar_names[j] + "'; please remove this covariate and re-run.";
  }
  X.array().rowwise() /= params->cov_sds.transpose();
  return static_cast<int>(X.cols());
}
