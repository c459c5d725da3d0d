#include "frame/pvalues.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace {

constexpr double kHalfLog10E = 0.2171472409516259;   // log10(e) / 2
constexpr double kLog10Two = 0.3010299956639812;     // log10(2)
constexpr double kHalfLog10Two = 0.1505149978319906; // log10(2) / 2
constexpr double kLog10E = 0.43429448190325176;      // log10(e)
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLn10 = 2.302585092994046;
constexpr double kTwoLn10 = 4.605170185988092;
constexpr double kLnHalfPi = 0.4515827052894548;     // ln(pi / 2)
// log10(9.95): a hand-built mantissa at or above this would print as "10.0".
constexpr double kLog10MantissaRoundUp = 0.9978230807457253;

// 1-degree-of-freedom chi-square whose upper tail is q (q in [0, 1]).
double chisq1_upper_quantile(double q) {
  if (q == 0) return std::numeric_limits<double>::infinity();
  if (q == 1) return 0;
  return 2 * boost::math::gamma_q_inv(0.5, q);
}

// Tail probabilities are evaluated in long double and used while a double can
// hold them: the tail underflows when, rounded to a double, it is 0 (below
// about 2.5e-324), and the leading term of the tail expansion takes over. The
// -log10 of a used tail is taken in long double, so the subnormal range of
// doubles (below 2.2e-308, where a double keeps ever fewer digits) stays exact.
bool resolved(long double p) { return static_cast<double>(p) != 0; }

// Shared front of the chi-square forms: true when x alone decides the result.
bool chisq_marker(double x, double& logp) {
  if (std::isnan(x) || std::isinf(x)) {  // undefined statistic
    logp = -1;
    return true;
  }
  if (x < 0) {
    logp = (std::fabs(x) < 1e-6) ? 0 : -1;
    return true;
  }
  return false;
}

}  // namespace

void get_logp(double& logp, double x) {
  if (chisq_marker(x, logp)) return;
  // Most statistics: the 1-df tail is erfc(sqrt(x / 2)), accurate to a few
  // units in the last place in double while the value is far from underflow.
  if (x < 1300) {
    const double p = std::erfc(std::sqrt(0.5 * x));
    if (p >= 1e-280) {
      logp = -std::log10(p);
      return;
    }
  }
  const boost::math::chi_squared_distribution<long double> chisq1(1);
  const long double p = boost::math::cdf(boost::math::complement(chisq1, static_cast<long double>(x)));
  if (resolved(p)) {
    logp = static_cast<double>(-std::log10(p));
    return;
  }
  // Leading term of the tail: sqrt(2 / (pi x)) exp(-x / 2).
  logp = kHalfLog10E * x + 0.5 * std::log10(kTwoPi * x) - kLog10Two;
}

void get_logp(double& logp, double x, double df) {
  const boost::math::chi_squared_distribution<long double> chisq(df);  // rejects df <= 0
  if (chisq_marker(x, logp)) return;
  const long double p = boost::math::cdf(boost::math::complement(chisq, static_cast<long double>(x)));
  if (resolved(p)) {
    logp = static_cast<double>(-std::log10(p));
    return;
  }
  // Leading term of the tail: (x/2)^(df/2 - 1) exp(-x/2) / Gamma(df/2).
  logp = kHalfLog10E * x - (df / 2 - 1) * std::log10(x) + kHalfLog10Two * df - kLog10Two +
         kLog10E * boost::math::lgamma(df / 2);
}

namespace {

// The p-value at its floor thr; false for a p-value outside [0, 1] (NaN too).
bool floored_pvalue(double pv, double thr, double& b) {
  if (!(pv >= 0 && pv <= 1)) return false;
  b = (pv > thr) ? pv : thr;
  if (!(b >= 0 && b <= 1))
    throw std::domain_error("get_logp: p-value floor outside [0,1]");
  return true;
}

}  // namespace

void get_logp(double pv, double& logp, double& chisq, double thr) {
  double b;
  if (!floored_pvalue(pv, thr, b)) {
    logp = -1;
    chisq = 0;
    return;
  }
  chisq = chisq1_upper_quantile(b);
  logp = -std::log10(b);
}

double logp_of_pvalue(double pv, double thr) {
  double b;
  return floored_pvalue(pv, thr, b) ? -std::log10(b) : -1;
}

void get_logp_ttest(double& logp, double tstat, uint32_t df) {
  const boost::math::students_t_distribution<long double> tdist(df);  // rejects df = 0
  if (std::isnan(tstat) || std::isinf(tstat)) {
    logp = -1;
    return;
  }
  if (tstat == 0) {
    logp = 0;
    return;
  }
  const double at = std::fabs(tstat);
  const long double p = 2 * boost::math::cdf(boost::math::complement(tdist, static_cast<long double>(at)));
  if (resolved(p)) {
    logp = static_cast<double>(-std::log10(p));
    return;
  }
  const double d = df;
  if (tstat * tstat > d) {
    // Leading term of the incomplete beta tail, x^(d/2) / ((d/2) B(d/2, 1/2)), x = d / (d + t^2).
    const double log10_x = std::log10(d) - (2 * std::log10(at) + kLog10E * std::log1p(d / (tstat * tstat)));
    logp = -(d / 2) * log10_x + std::log10(d / 2) +
           kLog10E * (boost::math::lgamma(0.5) + boost::math::lgamma(d / 2) - boost::math::lgamma((d + 1) / 2));
  } else {
    // Many degrees of freedom (t^2 <= d, so |t| is at least about 38 here):
    // Laplace form of the tail, 2 f(t) (d + t^2) / ((d + 1) |t|) with f the t
    // density; its relative error is below 2 / t^2. (A fixed value here would
    // give every stronger signal the same p-value.)
    const double log10_beta =
        kLog10E * (boost::math::lgamma(0.5) + boost::math::lgamma(d / 2) - boost::math::lgamma((d + 1) / 2));
    const double t2 = tstat * tstat;
    const double log10_p = kLog10Two - 0.5 * std::log10(d) - log10_beta -
                           ((d + 1) / 2) * kLog10E * std::log1p(t2 / d) + std::log10(d + t2) -
                           std::log10((d + 1) * at);
    logp = -log10_p;
  }
}

void get_chisq_stat_pv(double& pv, double& chisq, double logp, double thr, double logp_limit) {
  if (!(logp >= 0)) {  // negative or NaN: no test
    pv = -1;
    chisq = 0;
    return;
  }
  if (logp > logp_limit) {
    pv = thr;
    // One step of solving x + ln(x) = 2 ln(10) logp - ln(pi / 2).
    const double a = kTwoLn10 * logp - kLnHalfPi;
    chisq = a - std::log(a);
    return;
  }
  pv = std::exp(-kLn10 * logp);
  chisq = chisq1_upper_quantile(pv);
}

std::string convert_logp_raw(double logp, double logp_limit) {
  if (!(logp >= 0) || std::isinf(logp)) return "NA";
  char buf[256];
  if (logp <= 3) {
    std::snprintf(buf, sizeof(buf), "%f", std::exp(-kLn10 * logp));
  } else if (logp > logp_limit) {
    // Below the range of doubles: mantissa and exponent by hand. The exponent
    // is kept as a double so that any finite logp is safe to format.
    double n = std::ceil(logp);
    double mantissa = std::exp(kLn10 * (n - logp));
    if (n - logp >= kLog10MantissaRoundUp) {
      mantissa = 1.0;
      n -= 1;
    }
    std::snprintf(buf, sizeof(buf), "%.1fe-%.0f", mantissa, n);
  } else {
    std::snprintf(buf, sizeof(buf), "%g", std::exp(-kLn10 * logp));
  }
  return buf;
}

std::string convert_double_to_str(double x) {
  char buf[256];
  if (x > 1e-5 && x < 5000)
    std::snprintf(buf, sizeof(buf), "%.6f", x);
  else
    std::snprintf(buf, sizeof(buf), "%g", x);
  return buf;
}
