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

}  // namespace firth_detail
