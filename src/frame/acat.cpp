#include "frame/acat.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/math/distributions/cauchy.hpp>

namespace {

constexpr double kLargeLogp = 15;        // log10 p from which an entry enters in log space
constexpr double kLargeLogStat = 16;     // ln T above which the Cauchy tail asymptote is used
constexpr double kLargeStat = 8886111.0; // e^16 rounded up
constexpr double kMaxP = 0.999;          // cap on p-values of the plain part
constexpr double kLnPi = 1.1447298858494002;
constexpr double kPi = 3.141592653589793;
constexpr double kLn10 = 2.302585092994046;
constexpr double kMinusLog10E = -0.43429448190325176;

// -log10 P(C > t) for a standard Cauchy variable C.
double cauchy_upper_logp(double t) {
  const boost::math::cauchy_distribution<double> cauchy(0, 1);
  return std::log(boost::math::cdf(boost::math::complement(cauchy, t))) * kMinusLog10E;
}

// -log10 P(C > e^lambda) for a positive statistic given by its natural log.
double positive_stat_logp(double lambda) {
  if (lambda >= kLargeLogStat) return (lambda + kLnPi) * -kMinusLog10E;  // -log10(1 / (pi T))
  return cauchy_upper_logp(std::exp(lambda));
}

}  // namespace

double get_acat_robust(const Eigen::Ref<const Eigen::ArrayXd>& logp, const Eigen::Ref<const Eigen::ArrayXd>& weights) {
  const Eigen::Index n = logp.size();
  if (n == 0) return -1;
  if (weights.size() != n) throw std::runtime_error("get_acat_robust: logp.size() == weights.size()");

  // Valid entries: a test result (log10 p >= 0) with a non-zero weight.
  Eigen::Index k = 0, n_large = 0, last_valid = -1;
  double wsum = 0;
  for (Eigen::Index i = 0; i < n; i++) {
    if (!(logp(i) >= 0)) continue;
    wsum += weights(i);
    if (weights(i) == 0) continue;
    k++;
    last_valid = i;
    if (logp(i) >= kLargeLogp) n_large++;
  }
  if (k == 0) return -1;
  if (k == 1) return logp(last_valid);  // a single test is its own combination

  // Index lists of the two parts.
  Eigen::ArrayXi large(n_large), small(k - n_large);
  for (Eigen::Index i = 0, il = 0, is = 0; i < n; i++) {
    if (!(logp(i) >= 0) || weights(i) == 0) continue;
    if (logp(i) >= kLargeLogp)
      large(il++) = static_cast<int>(i);
    else
      small(is++) = static_cast<int>(i);
  }

  // Large part in log space: ln(v_i / (pi p_i)), summed by log-sum-exp.
  double lambda = 0;
  if (n_large > 0) {
    Eigen::ArrayXd l(n_large);
    for (Eigen::Index j = 0; j < n_large; j++) l(j) = logp(large(j));
    Eigen::ArrayXd w(n_large);
    for (Eigen::Index j = 0; j < n_large; j++) w(j) = weights(large(j));
    l = (w / wsum).log() - kLnPi + kLn10 * l;
    const double m = l.maxCoeff();
    lambda = m + std::log((l - m).exp().sum());
  }

  // Plain part: sum of v_i tan((1/2 - p_i) pi), p_i capped at 0.999.
  double S = 0;
  if (small.size() > 0) {
    Eigen::ArrayXd p(small.size()), w(small.size());
    for (Eigen::Index j = 0; j < small.size(); j++) {
      p(j) = logp(small(j));
      w(j) = weights(small(j));
    }
    p = (-kLn10 * p).exp().min(kMaxP);
    // tan((1/2 - p) pi), written as cot(pi p) for p < 1/4: forming 1/2 - p
    // would drop the digits of a small p.
    const Eigen::Array<bool, Eigen::Dynamic, 1> tiny = p < 0.25;
    const Eigen::ArrayXd transform = tiny.select((kPi * p).tan().inverse(), ((0.5 - p) * kPi).tan());
    S = ((w / wsum) * transform).sum();
  }

  if (n_large == 0) {
    if (S >= kLargeStat) return (std::log(S) + kLnPi) * -kMinusLog10E;
    return cauchy_upper_logp(S);
  }
  if (S == 0) return positive_stat_logp(lambda);
  if (S > 0) {
    const double s = std::log(S);
    return positive_stat_logp(std::max(s, lambda) + std::log1p(std::exp(-std::fabs(s - lambda))));
  }
  // S < 0: T = e^lambda - |S|.
  const double s = std::log(-S);
  if (lambda > s) return positive_stat_logp(lambda + std::log1p(-std::exp(s - lambda)));
  const double N = s + std::log1p(-std::exp(lambda - s));  // ln|T|, T <= 0
  if (N >= kLargeLogStat) return std::log1p(-std::exp(-(N + kLnPi))) * kMinusLog10E;
  return cauchy_upper_logp(-std::exp(N));
}

double get_acat_robust(const Eigen::Ref<const Eigen::ArrayXd>& logp) {
  return get_acat_robust(logp, Eigen::ArrayXd::Ones(logp.size()));
}

double get_acat(const Eigen::Ref<const Eigen::ArrayXd>& logp) { return get_acat_robust(logp); }

double get_acat(const Eigen::Ref<const Eigen::ArrayXd>& logp, const Eigen::Ref<const Eigen::ArrayXd>& weights) {
  return get_acat_robust(logp, weights);
}
