// NNLS0 of the multi-trait battery: the sign-constrained fits of the
// per-trait z-scores with the trait covariance as their covariance, and the
// smaller of their two one-sided chi-bar-square p-values.
#include <algorithm>
#include <cmath>

#include "frame/pvalues.h"
#include "multitrait/mtests.h"

namespace {

// -log10 of the chi-bar-square tail sum_i w_i P(chi2_{p-i} > x) from the
// -log10 tails of its terms, for a tail below the range of doubles.
double chibar_logp(double x, const Eigen::VectorXd& w, int p) {
  double top = -1;
  Eigen::VectorXd lp = Eigen::VectorXd::Constant(p, -1);
  for (int i = 0; i < p; i++) {
    if (!(w(i) > 0)) continue;
    get_logp(lp(i), x, static_cast<double>(p - i));
    lp(i) -= std::log10(w(i));
    top = top < 0 ? lp(i) : std::min(top, lp(i));
  }
  if (top < 0) return -1;
  double sum = 0;
  for (int i = 0; i < p; i++)
    if (w(i) > 0) sum += std::pow(10.0, top - lp(i));
  return top - std::log10(sum);
}

}  // namespace

double mt_nnls0_logp(NNLS& work, const Eigen::VectorXd& z) {
  work.ss_run(z);
  const double p = work.pval_min2;
  if (p > 0 && p <= 1) return -std::log10(p);
  if (p != 0) return -1;
  // Both fits converged and the smaller p-value underflowed: that of the
  // larger statistic, by its terms.
  const double stat = std::max(work.fit_pos.stat, work.fit_neg.stat);
  return chibar_logp(stat, work.wts, work.p);
}
