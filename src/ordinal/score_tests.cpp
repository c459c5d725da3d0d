/*
 * Computes p-values for adding columns G to an already fitted model without refitting it. Each of
 * the two score functions builds the score U, the information of G and its cross information C
 * with the null parameters from quantities stored in the fit, then passes them to
 * efficient_score_pvalue, which ends in chisq_pvalue. Rows of C must follow the parameter order of
 * final_info, intercept or cut-points before covariates. The scratch object is overwritten by each
 * call, so concurrent calls need separate ones.
 */
#include "ordinal/score_tests.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/math/distributions/chi_squared.hpp>

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// T = U' V^-1 U with V = I_GG - C' Info^-1 C; NaN when a factor fails.
double efficient_score_pvalue(const MatrixXd& info, const MatrixXd& C, const MatrixXd& IGG, const VectorXd& U) {
  // A size mismatch is a caller's error and throws, while a numerical failure below returns NaN so
  // that a scan over many G can go on.
  if (C.rows() != info.rows())
    throw std::runtime_error("score test: the null model's information does not match its design");
  const Eigen::LLT<MatrixXd> li(info);
  if (li.info() != Eigen::Success) return kNaN;
  // Removes the part of G's information that the null parameters already account for. If a column
  // of G is a combination of the null design, V is singular up to rounding and its factorisation
  // can fail, giving NaN.
  const MatrixXd V = IGG - C.transpose() * li.solve(C);
  const Eigen::LLT<MatrixXd> lv(V);
  if (lv.info() != Eigen::Success) return kNaN;
  // With V = L L', z = L^-1 U gives z'z = U' V^-1 U without forming an inverse. For one column
  // with V = 4 and U = 6, L = 2, z = 3 and T = 9 = 36 / 4.
  const VectorXd z = lv.matrixL().solve(U);
  return chisq_pvalue(z.squaredNorm(), static_cast<uint32_t>(U.size()));
}

// G' W G (one triangle by a rank update, then mirrored) from the scaled rows.
MatrixXd gram(const MatrixXd& WG) {
  MatrixXd out = MatrixXd::Zero(WG.cols(), WG.cols());
  out.selfadjointView<Eigen::Lower>().rankUpdate(WG.transpose());
  // The full matrix is needed because V is formed by an ordinary subtraction from it.
  out.triangularView<Eigen::StrictlyUpper>() = out.transpose();
  return out;
}

}  // namespace

double chisq_pvalue(double T, uint32_t df) {
  if (df == 0) throw std::runtime_error("chi-square test with 0 degrees of freedom");
  if (!std::isfinite(T) || T < 0) return kNaN;
  const boost::math::chi_squared_distribution<double> chisq(df);
  // The complement evaluates the upper tail directly; 1 - cdf would round to 0 for large T.
  return boost::math::cdf(boost::math::complement(chisq, T));
}

double lrt_pvalue(double T, uint32_t df) {
  if (df == 0) throw std::runtime_error("chi-square test with 0 degrees of freedom");
  // Tested before the sign, so minus infinity gives -1 and not 1.
  if (!std::isfinite(T)) return -1.0;
  if (T < 0) return 1.0;
  return chisq_pvalue(T, df);
}

double score_pvalue_binom(const FitOrdinal& null, const ArrayXb& Mask, const Ref<const VectorXd>& yb,
                          const Ref<const MatrixXd>& X, const Ref<const MatrixXd>& G, score_test_scratch& work) {
  const Eigen::Index n = G.rows(), q = G.cols(), p = X.cols();
  work.residual.resize(n);
  work.weighted_G.resize(n, q);
  work.weighted_X.resize(n, p);
  work.root_weight.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const bool in = Mask[i];
    // A zero weight and zero residual remove a masked-out sample from U, C and the information of
    // G, while row positions stay aligned with G.
    const double s = in ? std::sqrt(null.wb[i]) : 0.0;
    work.root_weight[i] = s;
    work.residual[i] = in ? yb[i] - null.mub[i] : 0.0;
    work.weighted_G.row(i) = s * G.row(i);
    if (p > 0) work.weighted_X.row(i) = s * X.row(i);
  }
  // The residual is not divided by the weight, so it multiplies the unscaled G; only the
  // information terms use the scaled rows.
  const VectorXd U = G.transpose() * work.residual;
  MatrixXd C(1 + p, q);
  // intercept row: w' G = sum_i sqrt(w_i) (sqrt(w_i) G_i)
  C.row(0) = work.root_weight.transpose() * work.weighted_G;
  if (p > 0) C.bottomRows(p) = work.weighted_X.transpose() * work.weighted_G;
  return efficient_score_pvalue(null.final_info, C, gram(work.weighted_G), U);
}

double score_pvalue_multinom_pom(const FitOrdinal& null, const ArrayXb& Mask, const Ref<const MatrixXd>& X,
                                 const Ref<const MatrixXd>& G, score_test_scratch& work) {
  const Eigen::Index n = G.rows(), q = G.cols(), p = X.cols();
  const Eigen::Index K = null.n_cuts;
  if (null.eta_score.rows() != n || null.eta_score.cols() != K || null.eta_info.cols() != K * K)
    throw std::runtime_error("score test: the null model's work space does not match G");
  work.residual.resize(n);
  work.row_sums.resize(n, K);
  work.weighted_G.resize(n, q);
  work.weighted_X.resize(n, p);
  work.root_weight.resize(n);
  // Column by column: per sample the same sums in the same order (score
  // entries over k; information entries k + m K over m), outside the mask 0.
  const bool* in = Mask.data();
  double* v = work.root_weight.data();
  for (Eigen::Index i = 0; i < n; ++i) v[i] = in[i] ? null.eta_info_root[i] : 0.0;
  double* res = work.residual.data();
  for (Eigen::Index i = 0; i < n; ++i) res[i] = 0.0;
  for (Eigen::Index k = 0; k < K; ++k) {
    const double* e = null.eta_score.col(k).data();
    // A column of G has one coefficient shared by the K cut-points, so its score needs the sum of
    // a sample's score entries over k.
    for (Eigen::Index i = 0; i < n; ++i) res[i] += in[i] ? e[i] : 0.0;
    double* r = work.row_sums.col(k).data();
    for (Eigen::Index i = 0; i < n; ++i) r[i] = 0.0;
    for (Eigen::Index m = 0; m < K; ++m) {
      // With K = 2 the row sum for k = 1 adds columns 1 and 3 of eta_info.
      const double* f = null.eta_info.col(k + m * K).data();
      for (Eigen::Index i = 0; i < n; ++i) r[i] += in[i] ? f[i] : 0.0;
    }
  }
  auto scale_rows = [&](const Ref<const MatrixXd>& A, MatrixXd& out) {
    for (Eigen::Index j = 0; j < A.cols(); ++j) {
      const double* a = A.col(j).data();
      double* o = out.col(j).data();
      for (Eigen::Index i = 0; i < n; ++i) o[i] = v[i] * a[i];
    }
  };
  scale_rows(G, work.weighted_G);
  if (p > 0) scale_rows(X, work.weighted_X);
  const VectorXd U = G.transpose() * work.residual;
  // When the intercepts are excluded, final_info is taken to cover the covariates alone, so C must
  // leave out the cut-point rows or the row check in efficient_score_pvalue throws.
  const Eigen::Index ncut = null.exclude_intercepts ? 0 : K;
  MatrixXd C(ncut + p, q);
  // The row sums already carry the full weight and the mask, hence plain G here and not
  // weighted_G.
  if (ncut > 0) C.topRows(K) = work.row_sums.transpose() * G;
  if (p > 0) C.bottomRows(p) = work.weighted_X.transpose() * work.weighted_G;
  return efficient_score_pvalue(null.final_info, C, gram(work.weighted_G), U);
}
