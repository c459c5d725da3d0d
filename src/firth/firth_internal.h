// Helpers shared by the Firth fitters.
#pragma once

#include <cmath>

#include <Eigen/Dense>

#include "firth/exp_avx2.h"

namespace firth_detail {

// The four-wide forms of the weighted cross-products and the leverages
// below for designs of up to 8 columns (X column-major with leading
// dimension ld; G and M p x p column-major); false for wider designs.
__attribute__((target("avx2"))) bool weighted_gram_avx2(const double* X, Eigen::Index ld, Eigen::Index n,
                                                        Eigen::Index p, const double* w, double* G);
// w = p (1 - p) on the mask (1 elsewhere) and wm the same with 0 off the mask.
__attribute__((target("avx2"))) void logistic_weights_avx2(const double* p, const bool* mask, Eigen::Index n,
                                                           double* w, double* wm);
// h_i = wm_i sum_a z_a(x_i)^2 with z = M x_i over the lower triangle of M
// (lower), else wm_i sum_a (M x_i)_a x_ia.
__attribute__((target("avx2"))) bool leverages_avx2(const double* X, Eigen::Index ld, Eigen::Index n,
                                                    Eigen::Index p, const double* M, bool lower, const double* wm,
                                                    double* h);

// Clamped logistic means of eta four at a time on processors with AVX2
// (eight at a time where the processor has AVX-512).
__attribute__((target("avx2"))) void clamped_probs_avx2(const double* eta, Eigen::Index n, double* e, double* p,
                                                        double eps);
// The first n - n % 8 of them, eight at a time (AVX-512), with the clamps hi
// above 30 and lo below -30; returns the samples done.
__attribute__((target("avx512f"))) Eigen::Index clamped_probs_avx512(const double* eta, Eigen::Index n, double* e,
                                                                     double* p, double hi, double lo);

// Clamped logistic means of eta, the rule of get_pvec (1/(1+eps) above 30,
// eps/(1+eps) below -30), with the exponential taken over the whole array at
// once; e receives exp(eta).
inline void clamped_probs(const Eigen::ArrayXd& eta, Eigen::ArrayXd& e, Eigen::ArrayXd& p, double eps) {
  if (simd4::have_avx2()) {
    e.resize(eta.size());
    p.resize(eta.size());
    clamped_probs_avx2(eta.data(), eta.size(), e.data(), p.data(), eps);
    return;
  }
  e = eta.exp();
  p = 1 - 1 / (1 + e);
  const double hi = 1 / (1 + eps), lo = eps / (1 + eps);
  const Eigen::Index n = eta.size();
  const double* et = eta.data();
  double* pr = p.data();
  for (Eigen::Index i = 0; i < n; i++) {
    if (et[i] > 30)
      pr[i] = hi;
    else if (et[i] < -30)
      pr[i] = lo;
  }
}

// Logistic deviance 2 sum over the mask of -log p (y != 0) or -log(1 - p)
// (y = 0), the value of get_logist_dev.
inline double logistic_dev(const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::ArrayXd& p,
                           const Eigen::Ref<const Eigen::Array<bool, Eigen::Dynamic, 1>>& mask) {
  return -2 * mask.select((y != 0).select(p, 1 - p).log(), 0.0).sum();
}

// G = X' diag(w) X of a design with few columns, as one weighted dot product
// per pair of columns (both triangles filled); t is scratch.
inline void weighted_gram(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::ArrayXd& w, Eigen::ArrayXd& t,
                          Eigen::MatrixXd& G) {
  const Eigen::Index p = X.cols();
  G.resize(p, p);
  if (simd4::have_avx2() && weighted_gram_avx2(X.data(), X.outerStride(), X.rows(), p, w.data(), G.data())) return;
  for (Eigen::Index a = 0; a < p; a++) {
    t = X.col(a).array() * w;
    for (Eigen::Index b = a; b < p; b++) G(b, a) = G(a, b) = (t * X.col(b).array()).sum();
  }
}

// Solver of a small symmetric information matrix: Cholesky, or a pivoted QR
// where the matrix is not numerically positive definite.
struct info_solver {
  Eigen::LLT<Eigen::MatrixXd> llt;
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;
  bool chol = false;
  Eigen::Index size = 0;

  void compute(const Eigen::MatrixXd& M) {
    size = M.rows();
    chol = false;
    if (size == 0) return;
    llt.compute(M);
    if (llt.info() == Eigen::Success) {
      const auto d = llt.matrixLLT().diagonal().array();
      chol = (d > 0).all() && d.isFinite().all() && d.minCoeff() > 1e-10 * d.maxCoeff();
    }
    if (!chol) qr.compute(M);
  }
  double log_det() const {
    if (size == 0) return 0;
    if (chol) return 2 * llt.matrixLLT().diagonal().array().log().sum();
    return qr.logAbsDeterminant();
  }
  template <typename R>
  Eigen::MatrixXd solve(const R& rhs) const {
    if (chol) return llt.solve(rhs);
    return qr.solve(rhs);
  }
  Eigen::MatrixXd inverse() const { return solve(Eigen::MatrixXd::Identity(size, size)); }
};

}  // namespace firth_detail
