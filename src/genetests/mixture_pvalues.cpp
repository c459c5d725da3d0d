// Chi-square mixture p-values: eigenvalues of a kernel, Davies, Kuonen's
// saddle point, Liu's moment match and the cascades over them.
#include "genetests/mixture_pvalues.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <vector>

#include <boost/math/distributions/non_central_chi_squared.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <lapacke.h>

#include "frame/pvalues.h"
#include "genetests/davies_qf.h"
#include "genetests/mixture_exact.h"

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;

namespace {

constexpr int kCheapRubenTerms = 64;  // Ruben's series beats the contour integral for one point up to about here
constexpr double kPvalFloor = 2.2250738585072014e-307;  // smallest reported p-value
constexpr double kMaxLogp = 306.6526555685888;          // -log10 of the floor

// A value in the normal range of doubles: not zero, subnormal, infinite or NaN.
bool normal_range(double x) { return std::isnormal(x); }

}  // namespace

// ------------------------------------------------------------------ eigenvalues

void keep_top_eigenvalues(const Eigen::Ref<const VectorXd>& e, double tol, VectorXd& lambdas) {
  const Eigen::Index n = e.size();
  int m0 = 0;
  double S = 0;
  // Zeros count towards the mean but negative values do not. With e = (-1e-12, 1, 3) and tol =
  // 1e-5, m0 = 2 and S = 4, so the threshold is 2e-5 and (1, 3) is kept.
  for (Eigen::Index i = 0; i < n; i++)
    if (e(i) >= 0) {
      m0++;
      S += e(i);
    }
  if (m0 == 0) {
    lambdas.resize(0);
    return;
  }
  const double thr = (S / m0) * tol;
  // The scan stops at the first value not above the threshold, so it depends on ascending order.
  // The comparison is strict: an all-zero spectrum has threshold 0 and yields an empty result.
  Eigen::Index first = n;  // ascending: keep the top ones
  while (first > 0 && e(first - 1) > thr) first--;
  lambdas = e.tail(n - first);
}

void get_lambdas(VectorXd& lambdas, const Ref<const MatrixXd>& K, double const& tol) {
  const int n = K.rows();
  // A 1x1 kernel is its own eigenvalue and skips the tolerance filter, so a zero or negative entry
  // is returned as it stands.
  if (n == 1) {
    lambdas.resize(1);
    lambdas(0) = K(0, 0);
    return;
  }
  if (n == 0) {
    lambdas.resize(0);
    return;
  }
  MatrixXd A = K;  // dsyevd overwrites its input
  VectorXd e(n);
  // 'N' asks for eigenvalues without vectors and 'L' reads just the lower triangle. The values
  // come out ascending, which keep_top_eigenvalues relies on.
  LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'N', 'L', n, A.data(), n, e.data());
  keep_top_eigenvalues(e, tol, lambdas);
}

// ------------------------------------------------------------------ Davies

double get_davies_pv(double const& q, const Ref<const VectorXd>& lambdas, bool const& strict, DaviesTermCache* cache) {
  const int r = lambdas.size();
  const std::vector<double> nc(r, 0.0);  // central terms
  const std::vector<int> n(r, 1);        // of one degree of freedom
  double trace[7];
  int ifault = 0;
  const int lim = strict ? 1000000 : 10000;
  const double acc = strict ? 1e-9 : 1e-6;
  const double v = qf_cached(lambdas.data(), nc.data(), n.data(), r, 0.0, q, lim, acc, trace, &ifault, cache);
  // -1 means "no value" to the cascades. v = 1 is refused too, because 1 - v would give a p-value
  // of 0; v = 0 passes and gives p = 1.
  if (ifault != DAVIES_OK || v < 0 || v >= 1) return -1;
  return 1 - v;
}

// --------------------------------------------------------------- saddle point

double K_lambda(double t, const Ref<const VectorXd>& lambdas) {
  // Cumulant generating function of the mixture. Each factor 1 - 2 t lambda must stay positive, so
  // for a largest weight of 1 t must lie below 1/2.
  return -0.5 * (1 - 2 * t * lambdas.array()).log().sum();
}

double Kp_lambda(double t, const Ref<const VectorXd>& lambdas) {
  return (lambdas.array() / (1 - 2 * t * lambdas.array())).sum();
}

double Kpp_lambda(double t, const Ref<const VectorXd>& lambdas) {
  return (2 * lambdas.array().square() / (1 - 2 * t * lambdas.array()).square()).sum();
}

double get_tmin_lambda(double q, const Ref<const VectorXd>& lambdas) {
  // A negative smallest weight puts a pole at this t, the left end of the range where the
  // generating function exists.
  if (lambdas(0) < 0) return 0.5 / lambdas(0);
  // K' at 0 is the mean, the sum of the weights, so for q above it the root is positive and 0
  // serves as the lower end.
  if (q > lambdas.sum()) return 0;
  // For positive weights and q, at t = -n / (2q) each term of K' is lambda / (1 + n lambda / q),
  // which is below q / n. The n terms together stay below q, so the root lies to the right.
  return -0.5 * lambdas.size() / q;
}

// Just left of the pole at 1/2, which assumes weights scaled to a largest value of 1. For the
// single weight 1, K' reaches about 5e7 here, so a larger q has no bracket and the solver reports
// failure.
double get_tmax_lambda(const Ref<const VectorXd>&) { return 0.49999999; }

// K' rises with t, so opposite signs at the two ends enclose one root. fmin is handed back because
// solve_kp starts its iteration from tmin with that value.
bool valid_bounds(double& fmin, double tmin, double tmax, double q, const Ref<const VectorXd>& lambdas) {
  const double fmax = Kp_lambda(tmax, lambdas) - q;
  fmin = Kp_lambda(tmin, lambdas) - q;
  return fmax >= 0 && fmin <= 0;
}

double solve_kp(bool& success, double q, double tmin, double tmax, const Ref<const VectorXd>& lambdas) {
  success = false;
  double f = 0;
  if (!valid_bounds(f, tmin, tmax, q, lambdas)) return 0;
  double t = tmin, lower = tmin, upper = tmax;
  for (int it = 0; it < 1000; it++) {
    double t1 = t - f / Kpp_lambda(t, lambdas);
    double f1 = Kp_lambda(t1, lambdas) - q;
    // The tolerance is absolute, in the units of q, and is tested before the bracket is consulted.
    if (std::fabs(f1) < 1e-8) {
      success = true;
      return t1;
    }
    if (t1 > lower && t1 < upper) {  // Newton step inside the bracket narrows it
      if (f1 > 0)
        upper = t1;
      else
        lower = t1;
    } else {  // otherwise bisect
      // For the single weight 1 and q = 4, the first Newton step from t = 0 lands on 1.5, outside
      // (0, 0.5). The midpoint 0.25 gives K' = 2, below 4, so it becomes the lower end; the root
      // is 0.375. A NaN step fails both comparisons and also ends up here.
      t1 = (lower + upper) / 2;
      f1 = Kp_lambda(t1, lambdas) - q;
      if (f1 <= 0)
        lower = t1;
      else
        upper = t1;
    }
    t = t1;
    f = f1;
  }
  // Reached after 1000 steps with success still false, so callers must test the flag before using
  // t.
  return t;
}

double get_spa_pv(double t, double q, const Ref<const VectorXd>& lambdas) {
  const double w2 = 2 * (t * q - K_lambda(t, lambdas));
  // Written as a negated comparison so that NaN is refused as well.
  if (!(w2 > 0)) return -1;
  const double kpp = Kpp_lambda(t, lambdas);
  if (!(kpp > 0)) return -1;
  const double v = t * std::sqrt(kpp);
  // Near the mean t, v and w all approach 0 and log(v / w) / w becomes 0 / 0, so such points are
  // left to the other methods.
  if (!(std::fabs(v) >= 1e-4)) return -1;
  // w takes the sign of t, as v does, which keeps v / w positive for the logarithm.
  const double w = (t > 0 ? 1 : (t < 0 ? -1 : 0)) * std::sqrt(w2);
  const double z = w + std::log(v / w) / w;
  if (!normal_range(z)) return -1;
  // erfc keeps the relative precision of a small upper tail, which 1 minus a lower tail would
  // lose. For the single weight 1, q = 4 and t = 0.375, w is about 1.270, v 2.121 and z 1.674,
  // giving p of about 0.047.
  return 0.5 * std::erfc(z / std::sqrt(2.0));
}

double get_kuonen_pv(double const& q, const Ref<const VectorXd>& lambdas) {
  const double tmin = get_tmin_lambda(q, lambdas);
  const double tmax = get_tmax_lambda(lambdas);
  if (!(tmax >= tmin)) return -1;
  bool found = false;
  const double t = solve_kp(found, q, tmin, tmax, lambdas);
  if (!found) return -1;
  const double p = get_spa_pv(t, q, lambdas);
  if (!(p > 0 && p <= 1)) return -1;
  return p;
}

// ------------------------------------------------------------- moment match

void get_cvals(LiuParams& cvals, const Ref<const VectorXd>& lambdas) {
  const Eigen::ArrayXd l = lambdas.array();
  const double c1 = l.sum(), c2 = l.square().sum(), c3 = (l * l * l).sum(), c4 = l.square().square().sum();
  const double s1 = c3 / std::pow(c2, 1.5), s2 = c4 / (c2 * c2);
  double a, d, df;
  if (s2 < s1 * s1) {
    a = 1 / (s1 - std::sqrt(s1 * s1 - s2));
    d = s1 * a * a * a - a * a;
    df = a * a - 2 * d;
  } else {
    // The mixture's excess kurtosis is 12 s2 and that of a central chi-square is 12 / df, so df =
    // 1 / s2 matches them. Four weights of 1 give s2 = 0.25 and df = 4, and the matched statistic
    // is then q itself.
    df = 1 / s2;
    a = std::sqrt(df);
    d = 0;
  }
  // In order: the mixture's mean, the inverse of its standard deviation, the matched
  // distribution's mean and standard deviation, its degrees of freedom and its non-centrality.
  // liu_statistic standardises q with the first two and rescales it with the next two.
  cvals[0] = c1;
  cvals[1] = 1 / std::sqrt(2 * c2);
  cvals[2] = df + d;
  cvals[3] = std::sqrt(2.0) * a;
  cvals[4] = df;
  cvals[5] = d;
}

namespace {

// Liu's matched statistic x for q.
double liu_statistic(double q, const LiuParams& cv) { return (q - cv[0]) * cv[1] * cv[3] + cv[2]; }

// Upper tail of the non-central chi-square (l, d) at x.
double noncentral_tail(double l, double d, double x) {
  const boost::math::non_central_chi_squared_distribution<double> dist(l, d);
  return boost::math::cdf(boost::math::complement(dist, x));
}

}  // namespace

double get_liu_pv(double const& q, const Ref<const VectorXd>& lambdas, bool const& allow_zero) {
  LiuParams cv;
  get_cvals(cv, lambdas);
  const double x = liu_statistic(q, cv);
  // The matched distribution has no mass below 0, so a q this far to the left gets no value.
  if (x < 0) return -1;
  const double l = cv[4], d = cv[5];
  if (!normal_range(l)) return -1;
  double p;
  if (d != 0)
    p = noncentral_tail(l, d, x);
  else
    p = boost::math::gamma_q(l / 2, x / 2);
  // allow_zero decides whether a tail that underflows to 0 counts as a result or as a failure.
  if ((allow_zero ? p < 0 : p <= 0) || p > 1) return -1;
  return p;
}

double get_liu_pv(double const& q, const Ref<const VectorXd>& lambdas, double& x) {
  LiuParams cv;
  get_cvals(cv, lambdas);
  const double xs = liu_statistic(q, cv);
  if (xs < 0) {
    x = -1;
    return -1;
  }
  const double l = cv[4], d = cv[5];
  if (!normal_range(l)) return -1;
  x = xs;
  // Unlike the overload above, this one returns -log10 of the p-value and hands the matched
  // statistic back in x.
  if (d != 0) {
    const double p = noncentral_tail(l, d, xs);
    return (p > 0 && p <= 1) ? -std::log10(p) : -1;
  }
  double logp;
  get_logp(logp, xs, l);
  return logp;
}

// ------------------------------------------------------------------ cascades

double get_chisq_mix_pv(double const& q, const Ref<const VectorXd>& lambdas, DaviesTermCache* cache) {
  const double top = lambdas(lambdas.size() - 1);
  // Dividing q and the weights by the same positive number leaves P(Q > q) unchanged and gives the
  // largest weight 1 that get_tmax_lambda assumes. A cache passed in therefore serves the scaled
  // weights.
  const VectorXd lam = lambdas / top;
  const double qs = q / top;
  double p = get_davies_pv(qs, lam, false, cache);
  // A failed Davies call returns -1, which also falls through to the tail methods.
  if (p <= kChisqMixSwitch) p = get_chisq_mix_tail_pv(qs, lam);
  return normal_range(p) ? p : -1;
}

double get_chisq_mix_tail_pv(double const& q, const Ref<const VectorXd>& lambdas) {
  // Expects scaled weights. Strict Davies runs if the saddle point fails, and Liu's match, the
  // coarsest of the three, comes last.
  double p = get_kuonen_pv(q, lambdas);
  if (p <= 0) p = get_davies_pv(q, lambdas, true);
  if (p <= 0) p = get_liu_pv(q, lambdas, false);
  return p;
}

MixtureTail::MixtureTail(const Ref<const VectorXd>& lambdas, Eigen::Index points) {
  keep_terms = points > 1;
  top = lambdas(lambdas.size() - 1);
  lam = lambdas / top;
}

double get_chisq_mix_logp(double const& q, MixtureTail& t, double& chisq, bool want_chisq) {
  const VectorXd& lam = t.lam;
  const double qs = q / t.top;
  double logp = -1;
  // An exact tail where one form fits its budget for a single value (the
  // series when few terms serve), else the contour integral (coarse Davies
  // should it fail). A tail made for one point takes the series only when
  // a few terms serve and otherwise the contour integral at once (building
  // the inversion sum or a long series for one point costs several times
  // more); should the integral fail, the forms above follow.
  if (t.form == 0) {
    if (!t.keep_terms)
      t.form = t.ruben.build(lam, kCheapRubenTerms) ? 1 : 4;
    else
      t.form = build_single_value_form(lam, t.ruben, t.inv);
    if (t.form == 0) t.form = 3;
  }
  double p = -1;
  bool have = false, contour_failed = false;
  if (t.form == 4) {
    have = contour_tail(qs, lam, p);
    contour_failed = !have;
  }
  if (!have) {
    // The fallback form stays local and t.form remains 4, so another call on the same t tries the
    // contour integral first again.
    const int form = contour_failed ? build_single_value_form(lam, t.ruben, t.inv) : t.form;
    if (form == 1)
      p = t.ruben.tail(qs);
    else if (form == 2)
      p = qs <= t.inv.L ? t.inv.tail(qs) : 0;
    else if (contour_failed || !contour_tail(qs, lam, p))
      p = get_davies_pv(qs, lam, false, t.keep_terms ? &t.davies : nullptr);
  }
  // The negation also catches -1 and NaN, so failures and small tails take the same route.
  if (!(p > kChisqMixSwitch)) {
    p = get_kuonen_pv(qs, lam);
    if (!(p > 0)) p = get_davies_pv(qs, lam, true);
  }
  if (p > 0) {
    if (want_chisq)
      get_logp(p, logp, chisq, kPvalFloor);
    else
      logp = logp_of_pvalue(p, kPvalFloor);
  } else {
    // Liu's overload works in -log10 directly and uses chisq for its matched statistic, so chisq
    // is written even when the caller does not want it; the reset below clears it.
    logp = get_liu_pv(qs, lam, chisq);
    double pv;
    if (want_chisq) get_chisq_stat_pv(pv, chisq, logp, kPvalFloor, kMaxLogp);
  }
  if (logp < 0 || !want_chisq) chisq = -1;
  return logp;
}

double get_chisq_mix_logp(double const& q, const Ref<const VectorXd>& lambdas, double& chisq) {
  // The tail is built afresh on each call; evaluating several q for one set of weights is cheaper
  // through a shared MixtureTail.
  MixtureTail t(lambdas);
  return get_chisq_mix_logp(q, t, chisq);
}

// --------------------------------------------------------- SKAT and fixed rho

void compute_skat_pv(double& logp, double& chisq, double const& Q, const Ref<const VectorXd>& lambdas,
                     double const& /*floor*/) {
  logp = get_chisq_mix_logp(Q, lambdas, chisq);
}

void compute_fixed_skato_p(double& logp, double& chisq, double const& Q, double const& rho,
                           const Ref<const VectorXd>& lambdas, double const& /*floor*/) {
  MixtureTail tail(lambdas);
  compute_fixed_skato_p(logp, chisq, Q, rho, lambdas, tail);
}

void compute_fixed_skato_p(double& logp, double& chisq, double const& Q, double const& rho,
                           const Ref<const VectorXd>& lambdas, MixtureTail& tail, bool want_chisq) {
  // With one weight, Q / lambda is a chi-square with one degree of freedom, so no mixture method
  // is needed: Q = 8 and lambda = 2 give 4. This branch reads lambdas and the general one reads
  // tail, so both must describe the same weights. It sets chisq whatever want_chisq says.
  if (rho == 1 || lambdas.size() == 1) {
    chisq = Q / lambdas(lambdas.size() - 1);
    get_logp(logp, chisq);
    return;
  }
  logp = get_chisq_mix_logp(Q, tail, chisq, want_chisq);
}

void compute_fixed_skato_p(double& logp, double& chisq, double const& Q_skat, double const& Q_burden, double const& rho,
                           const Ref<const VectorXd>& lambdas, double const& floor, bool const& debug) {
  // rho = 0 gives Q_skat and rho = 1 gives Q_burden; rho = 0.25 with 10 and 2 gives 7.5 + 0.5 = 8.
  // The weights must belong to the kernel mixed with the same rho.
  const double Q = (1 - rho) * Q_skat + rho * Q_burden;
  if (debug) {
    std::ostringstream os;
    os << "Q:" << Q << "\n";
    std::cerr << os.str();
  }
  compute_fixed_skato_p(logp, chisq, Q, rho, lambdas, floor);
}
