// The joint F-test of a set's kept masks and GATES, the extended Simes
// combination of their p-values by effective numbers of tests.
#include <cmath>

#include <boost/math/distributions/fisher_f.hpp>

#include "joint/joint_tests.h"

// Both tests work on the df and mask_matrix that compute_qr_G leaves, so that step must run first
// for the same trait; both put their result in pval, plog and chisq, or -9 when there is none. The
// F-test regresses the masked trait on the kept columns, while GATES combines the masks' own
// p-values and counts correlated masks as fewer tests through get_me.
void JTests::compute_ftest(const Eigen::Ref<const ArrayXb>& mask, const Eigen::Ref<const Eigen::VectorXd>& y) {
  const int k = df;
  if (k == 0) {
    reset_vals();
    return;
  }
  const double m = static_cast<double>(mask.count());
  const double a = m - ncovariates;
  if (a - k <= 0) {
    reset_vals();
    return;
  }
  const Eigen::VectorXd v = y.cwiseProduct(mask.cast<double>().matrix());
  const Eigen::MatrixXd& X = mask_matrix;
  Eigen::MatrixXd XtX = Eigen::MatrixXd::Zero(k, k);
  XtX.selfadjointView<Eigen::Lower>().rankUpdate(X.transpose());
  Eigen::LLT<Eigen::MatrixXd> llt(XtX.selfadjointView<Eigen::Lower>());
  if (llt.info() != Eigen::Success) {
    reset_vals();
    return;
  }
  const Eigen::VectorXd b = llt.solve(X.transpose() * v);
  const double ss = (X * b).squaredNorm();
  // The residual sum of squares is a - ss, so y must be scaled to a squared norm of a. With ss =
  // 6, a = 100 and k = 2, F = 6 / (94 / 98 * 2) = 3.13.
  const double F = ss / (((a - ss) / (a - k)) * k);
  chisq = F;
  if (!(F >= 0) || !std::isfinite(F)) {
    reset_vals();
    return;
  }
  boost::math::fisher_f dist(k, a - k);
  get_pv(boost::math::cdf(boost::math::complement(dist, F)));
}

double JTests::get_me(const Eigen::Ref<const Eigen::MatrixXd>& M) {
  const Eigen::Index n = M.cols();
  if (n == 1) return 1;
  if (n == 0) return 0;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(Eigen::MatrixXd(M), Eigen::EigenvaluesOnly);
  double s = 0;
  // Eigenvalues 2 and 0 (two perfectly correlated masks) give 2 - 1 = 1 effective test; 1 and 1
  // (uncorrelated) give 2.
  for (Eigen::Index i = 0; i < n; ++i)
    if (es.eigenvalues()(i) > 1) s += es.eigenvalues()(i) - 1;
  return static_cast<double>(n) - s;
}

void JTests::compute_gates() {
  const int k = df;
  if (k == 0) {
    reset_vals();
    return;
  }
  if (k == 1) {
    get_pv(std::pow(10.0, -mask_log10p(kept_mask_positions[0])));
    return;
  }
  std::vector<double> p(k);
  for (int j = 0; j < k; ++j) p[j] = std::pow(10.0, -mask_log10p(kept_mask_positions[j]));
  const std::vector<int> order = sort_indexes(p);
  Eigen::MatrixXd Xs(mask_matrix.rows(), k);
  std::vector<double> ps(k);
  for (int j = 0; j < k; ++j) {
    Xs.col(j) = mask_matrix.col(order[j]);
    ps[j] = p[order[j]];
  }
  Eigen::MatrixXd R = (Xs.transpose() * Xs) / resid_df;
  R = R.unaryExpr([](double r) {
    return ((((((0.7723 * r - 1.5659) * r + 1.201) * r - 0.2355) * r + 0.2184) * r + 0.6086) * r);
  });
  const double me = get_me(R);
  double pg = 1;
  // Ascending order makes the leading j x j block cover the j smallest p-values.
  for (int j = 1; j <= k; ++j) {
    const double mj = get_me(R.topLeftCorner(j, j));
    const double c = me * ps[j - 1] / mj;
    if (c < pg) pg = c;
  }
  if (pg >= 0 && !std::isnan(pg))
    get_pv(pg);
  else
    reset_vals();
}
