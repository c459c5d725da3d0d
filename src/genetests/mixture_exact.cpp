// Exact mixture tails: the inversion sum and Ruben's series.
#include "genetests/mixture_exact.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/math/special_functions/gamma.hpp>

using Eigen::Ref;
using Eigen::VectorXd;

// A point beyond which P(Q > q) < eps for weights in (0, 1], by Chernoff's
// bound P(Q > q) <= exp(K(t) - t q), K(t) = -1/2 sum log(1 - 2 t lambda_j),
// at a few t in (0, 1/2).
double chernoff_point(const Ref<const VectorXd>& lam, double eps) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 1; i <= 40; i++) {
    const double t = 0.5 * (1 - std::pow(2.0, -0.5 * i));
    const double K = -0.5 * (1 - 2 * t * lam.array()).log().sum();
    best = std::min(best, (K - std::log(eps)) / t);
  }
  return best;
}

// P(Q > q) = 1/2 + sum_k A_k sin(theta_k - u_k q), u_k = (k + 1/2) h: the
// midpoint sum of the inversion formula, with A_k = h |phi(u_k)| / (pi u_k),
// theta_k = arg phi(u_k) = 1/2 sum_j atan(2 lambda_j u_k). Its step h = 2 pi / L
// adds at most P(Q > q + L) <= P(Q > L) for 0 <= q <= L; stopping at u = K h
// adds at most the integral of |phi(u)| / (pi u) beyond, bounded through
// |phi(u)| <= prod_(j <= m) (2 lambda_j u)^(-1/2) over the m largest weights.
bool InversionSum::build(const Ref<const VectorXd>& lam, long max_terms) {
  const Eigen::Index r = lam.size();
  L = chernoff_point(lam, kExactTailEps);
  if (!std::isfinite(L) || !(L > 0)) return false;
  h = 2 * M_PI / L;
  double logU = std::numeric_limits<double>::infinity(), s = 0;
  for (Eigen::Index m = 1; m <= r; m++) {
    s += std::log(2 * lam(r - m));
    logU = std::min(logU, (2.0 / m) * (std::log(2.0 / (m * M_PI)) - 0.5 * s - std::log(kExactTailEps)));
  }
  const double U = std::exp(logU) + h;
  if (!(U / h < max_terms)) return false;
  const Eigen::Index K = static_cast<Eigen::Index>(std::ceil(U / h));
  const Eigen::ArrayXd u = (Eigen::ArrayXd::LinSpaced(K, 0, K - 1) + 0.5) * h;
  // prod_j (1 - 2 i lambda_j u) by complex products, its winding count
  // through the negative real axis and the factors taken out of it.
  Eigen::ArrayXd re = Eigen::ArrayXd::Ones(K), im = Eigen::ArrayXd::Zero(K), wind = Eigen::ArrayXd::Zero(K),
                 logscale = Eigen::ArrayXd::Zero(K);
  for (Eigen::Index j = 0; j < r; j++) {
    const Eigen::ArrayXd x = (2 * lam(j)) * u;
    const Eigen::ArrayXd nre = re + im * x, nim = im - re * x;
    wind += ((im < 0) && (nim >= 0)).cast<double>();
    re = nre;
    im = nim;
    if (j % 16 == 15 || j + 1 == r) {
      const Eigen::ArrayXd mag = re.abs().max(im.abs());
      re /= mag;
      im /= mag;
      logscale += mag.log();
    }
  }
  a.resize(K);
  b.resize(K);
  for (Eigen::Index k = 0; k < K; k++) {
    const double arg = std::atan2(im(k), re(k)) - 2 * M_PI * wind(k);
    const double theta = -0.5 * arg;
    const double logmod = -0.5 * (0.5 * std::log(re(k) * re(k) + im(k) * im(k)) + logscale(k));
    const double A = h / (M_PI * u(k)) * std::exp(logmod);
    a(k) = A * std::sin(theta);
    b(k) = A * std::cos(theta);
  }
  return true;
}

double InversionSum::tail(double q) const {
  const Eigen::Index K = a.size();
  double sum = 0;
  double cr = 0, ci = 0;
  const double wr = std::cos(h * q), wi = std::sin(h * q);
  for (Eigen::Index k = 0; k < K; k++) {
    if (k % 128 == 0) {  // fresh start of the rotation now and then
      const double x = (k + 0.5) * h * q;
      cr = std::cos(x);
      ci = std::sin(x);
    }
    sum += a(k) * cr - b(k) * ci;
    const double t = cr * wr - ci * wi;
    ci = cr * wi + ci * wr;
    cr = t;
  }
  return 0.5 + sum;
}

// P(Q > q) by Ruben's series of chi-square tails:
// P(Q > q) = sum_k c_k P(chi2_(r+2k) > q / beta), beta the smallest weight,
// c_k >= 0 the coefficients of prod_j (beta / lambda_j)^(1/2) (1 - g_j z)^(-1/2),
// g_j = 1 - beta / lambda_j, from c_k = 1/(2k) sum_(i<k) G_(k-i) c_i with the
// power sums G_m = sum_j g_j^m (every term positive: no cancellation).
// Terms stop when the coefficients left sum to less than kExactTailEps,
// which bounds the error.
bool RubenSeries::build(const Ref<const VectorXd>& lam, long max_terms) {
  r = static_cast<int>(lam.size());
  beta = lam(0);
  if (!(beta > 0)) return false;
  const Eigen::ArrayXd g = 1 - beta / lam.array();
  double c0 = 1;
  for (int j = 0; j < r; j++) c0 *= std::sqrt(beta / lam(j));
  c.assign(1, c0);
  std::vector<double> G(1, 0.0);
  Eigen::ArrayXd gp = Eigen::ArrayXd::Ones(r);
  double mass = c0;
  for (long k = 1; 1 - mass > kExactTailEps; k++) {
    if (k >= max_terms) return false;
    gp *= g;
    G.push_back(gp.sum());
    double v = 0;
    for (long i = 0; i < k; i++) v += G[k - i] * c[i];
    const double next = v / (2.0 * k);
    if (!std::isfinite(next)) return false;
    c.push_back(next);
    mass += next;
  }
  return true;
}

double RubenSeries::tail(double q) const {
  const double x = q / beta;
  if (!(x > 0)) return 1;
  double nu = r;
  double up = boost::math::gamma_q(0.5 * nu, 0.5 * x);  // P(chi2_nu > x)
  // the added term (x/2)^(nu/2) e^(-x/2) / Gamma(nu/2 + 1), in logs while it
  // would underflow
  double logterm = 0.5 * nu * std::log(0.5 * x) - 0.5 * x - std::lgamma(0.5 * nu + 1);
  double term = logterm > -700 ? std::exp(logterm) : 0;
  double sum = 0;
  for (size_t k = 0; k < c.size(); k++) {
    sum += c[k] * std::min(up, 1.0);
    up += term;  // P(chi2_(nu+2) > x) = P(chi2_nu > x) + the term
    nu += 2;
    if (term > 0) {
      term *= 0.5 * x / (0.5 * nu);
    } else {
      logterm += std::log(0.5 * x / (0.5 * nu));
      if (logterm > -700) term = std::exp(logterm);
    }
  }
  return sum;
}

int build_single_value_form(const Ref<const VectorXd>& lam, RubenSeries& ruben, InversionSum& inv) {
  // A single value: the series only when few terms serve.
  if (!(lam.size() > 0) || !(lam(0) > 0)) return 0;
  if (ruben.build(lam, 400)) return 1;
  if (inv.build(lam, 1500)) return 2;
  return 0;
}

bool exact_mix_tail(double q, const Ref<const VectorXd>& lam, double& p) {
  RubenSeries ruben;
  InversionSum inv;
  switch (build_single_value_form(lam, ruben, inv)) {
    case 1:
      p = ruben.tail(q);
      return true;
    case 2:
      p = q <= inv.L ? inv.tail(q) : 0;
      return true;
    default:
      return false;
  }
}
