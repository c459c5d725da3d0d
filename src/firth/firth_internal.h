// Helpers shared by the Firth fitters.
#pragma once

#include <Eigen/Dense>

namespace firth_detail {

// Clamped logistic means of eta, the rule of get_pvec (1/(1+eps) above 30,
// eps/(1+eps) below -30), with the exponential taken over the whole array at
// once; e receives exp(eta).
inline void clamped_probs(const Eigen::ArrayXd& eta, Eigen::ArrayXd& e, Eigen::ArrayXd& p, double eps) {
  e = eta.exp();
  const double hi = 1 / (1 + eps), lo = eps / (1 + eps);
  p = (eta > 30).select(hi, (eta < -30).select(lo, 1 - 1 / (1 + e)));
}

// Logistic deviance 2 sum over the mask of -log p (y != 0) or -log(1 - p)
// (y = 0), the value of get_logist_dev, with the logarithm taken over the
// whole array at once.
inline double logistic_dev(const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::ArrayXd& p,
                           const Eigen::Ref<const Eigen::Array<bool, Eigen::Dynamic, 1>>& mask) {
  return -2 * mask.select((y != 0).select(p, 1 - p).log(), 0.0).sum();
}

}  // namespace firth_detail
