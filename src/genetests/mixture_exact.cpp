// Exact mixture tails: the inversion sum and Ruben's series.
#include "genetests/mixture_exact.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include <boost/math/special_functions/gamma.hpp>

#include "firth/exp_avx2.h"

using Eigen::Ref;
using Eigen::VectorXd;

namespace {

// t_i = (1 - 2^(-i/2)) / 2, i = 1..40.
const double* chernoff_t() {
  static const std::array<double, ChernoffTerms::kT> t = [] {
    std::array<double, ChernoffTerms::kT> a{};
    for (int i = 1; i <= ChernoffTerms::kT; i++) a[i - 1] = 0.5 * (1 - std::pow(2.0, -0.5 * i));
    return a;
  }();
  return t.data();
}

}  // namespace

// Chernoff's bound P(Q > q) <= exp(K(t) - t q), K(t) = -1/2 sum log(1 - 2 t lambda_j).
ChernoffTerms::ChernoffTerms(const Ref<const VectorXd>& lam) {
  const double* t = chernoff_t();
  for (int i = 0; i < kT; i++) K[i] = -0.5 * (1 - 2 * t[i] * lam.array()).log().sum();
}

double ChernoffTerms::point(double eps) const {
  const double* t = chernoff_t();
  const double log_eps = std::log(eps);
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < kT; i++) best = std::min(best, (K[i] - log_eps) / t[i]);
  return best;
}

namespace {

// For the points u_k (n of them) the product (re_k + i im_k) times the
// factors (1 - 2 i lambda_j u_k) of m weights, and the count wind_k of its
// passes through the negative real axis: four points side by side in AVX2
// lanes, each by the operations of the one-point loop in its order (no fused
// multiply-adds), the rest one at a time.
void factors_one(const double* lam, Eigen::Index m, double u, double& re, double& im, double& wind) {
  for (Eigen::Index j = 0; j < m; j++) {
    const double x = (2 * lam[j]) * u;
    const double nre = re + im * x, nim = im - re * x;
    if (im < 0 && nim >= 0) wind += 1.0;
    re = nre;
    im = nim;
  }
}

__attribute__((target("avx2"))) Eigen::Index factors_avx2(const double* lam, Eigen::Index m, const double* u,
                                                           Eigen::Index n, double* re, double* im, double* wind) {
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  Eigen::Index k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d U = _mm256_loadu_pd(u + k);
    __m256d RE = _mm256_loadu_pd(re + k), IM = _mm256_loadu_pd(im + k), W = _mm256_loadu_pd(wind + k);
    for (Eigen::Index j = 0; j < m; j++) {
      const __m256d X = _mm256_mul_pd(_mm256_set1_pd(2 * lam[j]), U);
      const __m256d NRE = _mm256_add_pd(RE, _mm256_mul_pd(IM, X)), NIM = _mm256_sub_pd(IM, _mm256_mul_pd(RE, X));
      const __m256d pass = _mm256_and_pd(_mm256_cmp_pd(IM, zero, _CMP_LT_OQ), _mm256_cmp_pd(NIM, zero, _CMP_GE_OQ));
      W = _mm256_add_pd(W, _mm256_and_pd(pass, one));
      RE = NRE;
      IM = NIM;
    }
    _mm256_storeu_pd(re + k, RE);
    _mm256_storeu_pd(im + k, IM);
    _mm256_storeu_pd(wind + k, W);
  }
  return k;
}

void inversion_factors(const double* lam, Eigen::Index m, const double* u, Eigen::Index n, double* re, double* im,
                       double* wind) {
  Eigen::Index k = simd4::have_avx2() ? factors_avx2(lam, m, u, n, re, im, wind) : 0;
  for (; k < n; k++) factors_one(lam, m, u[k], re[k], im[k], wind[k]);
}

}  // namespace

// P(Q > q) = 1/2 + sum_k A_k sin(theta_k - u_k q), u_k = (k + 1/2) h: the
// midpoint sum of the inversion formula, with A_k = h |phi(u_k)| / (pi u_k),
// theta_k = arg phi(u_k) = 1/2 sum_j atan(2 lambda_j u_k). Its step h = 2 pi / L
// adds at most P(Q > q + L) <= P(Q > L) for 0 <= q <= L; stopping at u = K h
// adds at most the integral of |phi(u)| / (pi u) beyond, bounded through
// |phi(u)| <= prod_(j <= m) (2 lambda_j u)^(-1/2) over the m largest weights.
bool InversionSum::build(const Ref<const VectorXd>& lam, long max_terms) {
  return build(lam, max_terms, ChernoffTerms(lam));
}

bool InversionSum::build(const Ref<const VectorXd>& lam, long max_terms, const ChernoffTerms& bound, double eps) {
  const Eigen::Index r = lam.size();
  L = bound.point(eps);
  if (!std::isfinite(L) || !(L > 0)) return false;
  h = 2 * M_PI / L;
  double logU = std::numeric_limits<double>::infinity(), s = 0;
  for (Eigen::Index m = 1; m <= r; m++) {
    s += std::log(2 * lam(r - m));
    logU = std::min(logU, (2.0 / m) * (std::log(2.0 / (m * M_PI)) - 0.5 * s - std::log(eps)));
  }
  const double U = std::exp(logU) + h;
  if (!(U / h < max_terms)) return false;
  const Eigen::Index K = static_cast<Eigen::Index>(std::ceil(U / h));
  const Eigen::ArrayXd u = (Eigen::ArrayXd::LinSpaced(K, 0, K - 1) + 0.5) * h;
  // prod_j (1 - 2 i lambda_j u) by complex products, its winding count
  // through the negative real axis and the factors taken out of it.
  Eigen::ArrayXd re = Eigen::ArrayXd::Ones(K), im = Eigen::ArrayXd::Zero(K), wind = Eigen::ArrayXd::Zero(K),
                 logscale = Eigen::ArrayXd::Zero(K);
  for (Eigen::Index j0 = 0; j0 < r; j0 += 16) {
    const Eigen::Index j1 = std::min<Eigen::Index>(r, j0 + 16);
    inversion_factors(lam.data() + j0, j1 - j0, u.data(), K, re.data(), im.data(), wind.data());
    const Eigen::ArrayXd mag = re.abs().max(im.abs());
    re /= mag;
    im /= mag;
    logscale += mag.log();
  }
  a.resize(K);
  b.resize(K);
  for (Eigen::Index k = 0; k < K; k++) {
    // With z = re + i im = m e^(i phi), phi in (-pi, pi], the phase of phi(u)
    // is theta = -phi / 2 + pi wind and its modulus e^(-logscale / 2) / sqrt(m):
    // cos(phi / 2) and sin(phi / 2) come from the principal square root of
    // z / m (no angle taken; m is in [1, sqrt 2] after the scaling above).
    const double x = re(k), y = im(k);
    const double m = std::sqrt(x * x + y * y);
    double c, s;  // cos(phi / 2) >= 0, sin(phi / 2)
    if (x >= 0) {
      c = std::sqrt((m + x) / (2 * m));
      s = y / (2 * m * c);
    } else {
      const double t = std::sqrt((m - x) / (2 * m));
      s = std::copysign(t, y);
      c = std::fabs(y) / (2 * m * t);
    }
    const double sign = (static_cast<long long>(wind(k)) & 1) ? -1.0 : 1.0;  // cos(pi wind)
    const double A = h / (M_PI * u(k)) * std::exp(-0.5 * logscale(k)) / std::sqrt(m);
    a(k) = A * (-sign * s);  // A sin(theta)
    b(k) = A * (sign * c);   // A cos(theta)
  }
  return true;
}

namespace {

// Seventeen points of InversionSum::tails (a table piece's nodes) side by
// side: sixteen in four four-wide AVX2 registers, each lane by the
// operations of tail() in its order (no fused multiply-adds), and the last by
// tail()'s own arithmetic in the same pass, where its chain of dependent
// operations runs beside theirs; every point has the bytes of tail(). The
// restarts of the rotation take the library's cos and sin per point.
// Without the seventeenth (kLast false: the nodes of a piece whose ends are
// known), sixteen points.
template <bool kLast>
__attribute__((target("avx2"))) void inversion_tails17(const double* a, const double* b, Eigen::Index K, double h,
                                                        const double* q, double* p) {
  alignas(32) double wr[16], wi[16], cr[16], ci[16];
  for (int j = 0; j < 16; j++) {
    wr[j] = std::cos(h * q[j]);
    wi[j] = std::sin(h * q[j]);
  }
  const double wr1 = kLast ? std::cos(h * q[16]) : 0, wi1 = kLast ? std::sin(h * q[16]) : 0;
  __m256d W[4], V[4], S[4], C[4], D[4];
  for (int g = 0; g < 4; g++) {
    W[g] = _mm256_load_pd(wr + 4 * g);
    V[g] = _mm256_load_pd(wi + 4 * g);
    S[g] = _mm256_setzero_pd();
  }
  double sum1 = 0, cr1 = 0, ci1 = 0;
  for (Eigen::Index k0 = 0; k0 < K; k0 += 128) {
    for (int j = 0; j < 16; j++) {
      const double x = (k0 + 0.5) * h * q[j];
      cr[j] = std::cos(x);
      ci[j] = std::sin(x);
    }
    for (int g = 0; g < 4; g++) {
      C[g] = _mm256_load_pd(cr + 4 * g);
      D[g] = _mm256_load_pd(ci + 4 * g);
    }
    if (kLast) {
      const double x1 = (k0 + 0.5) * h * q[16];
      cr1 = std::cos(x1);
      ci1 = std::sin(x1);
    }
    const Eigen::Index k1 = std::min<Eigen::Index>(K, k0 + 128);
    for (Eigen::Index k = k0; k < k1; k++) {
      const __m256d ak = _mm256_set1_pd(a[k]), bk = _mm256_set1_pd(b[k]);
      for (int g = 0; g < 4; g++) {
        S[g] = _mm256_add_pd(S[g], _mm256_sub_pd(_mm256_mul_pd(ak, C[g]), _mm256_mul_pd(bk, D[g])));
        const __m256d t = _mm256_sub_pd(_mm256_mul_pd(C[g], W[g]), _mm256_mul_pd(D[g], V[g]));
        D[g] = _mm256_add_pd(_mm256_mul_pd(C[g], V[g]), _mm256_mul_pd(D[g], W[g]));
        C[g] = t;
      }
      if (kLast) {
        sum1 += a[k] * cr1 - b[k] * ci1;
        const double t1 = cr1 * wr1 - ci1 * wi1;
        ci1 = cr1 * wi1 + ci1 * wr1;
        cr1 = t1;
      }
    }
  }
  const __m256d half = _mm256_set1_pd(0.5);
  for (int g = 0; g < 4; g++) _mm256_storeu_pd(p + 4 * g, _mm256_add_pd(half, S[g]));
  if (kLast) p[16] = 0.5 + sum1;
}

}  // namespace

void InversionSum::tails(const double* q, double* p, int n) const {
  constexpr int W = 4;  // points side by side, each by the arithmetic of tail()
  int i = 0;
  if (simd4::have_avx2()) {
    for (; i + 17 <= n; i += 17) inversion_tails17<true>(a.data(), b.data(), a.size(), h, q + i, p + i);
    // 13 to 16 points left: in the sixteen lanes (the last point repeated)
    if (n - i >= 13) {
      double q16[16], p16[16];
      for (int j = 0; j < 16; j++) q16[j] = q[std::min(i + j, n - 1)];
      inversion_tails17<false>(a.data(), b.data(), a.size(), h, q16, p16);
      for (int j = 0; i + j < n; j++) p[i + j] = p16[j];
      i = n;
    }
  }
  for (; i + W <= n; i += W) {
    const Eigen::Index K = a.size();
    double sum[W] = {0, 0, 0, 0}, cr[W] = {0, 0, 0, 0}, ci[W] = {0, 0, 0, 0}, wr[W], wi[W];
    for (int j = 0; j < W; j++) {
      wr[j] = std::cos(h * q[i + j]);
      wi[j] = std::sin(h * q[i + j]);
    }
    for (Eigen::Index k = 0; k < K; k++) {
      if (k % 128 == 0) {
        for (int j = 0; j < W; j++) {
          const double x = (k + 0.5) * h * q[i + j];
          cr[j] = std::cos(x);
          ci[j] = std::sin(x);
        }
      }
      const double ak = a(k), bk = b(k);
      for (int j = 0; j < W; j++) {
        sum[j] += ak * cr[j] - bk * ci[j];
        const double t = cr[j] * wr[j] - ci[j] * wi[j];
        ci[j] = cr[j] * wi[j] + ci[j] * wr[j];
        cr[j] = t;
      }
    }
    for (int j = 0; j < W; j++) p[i + j] = 0.5 + sum[j];
  }
  for (; i < n; i++) p[i] = tail(q[i]);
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

namespace {

constexpr int kRubenLanes = 8;  // coefficients whose sums run side by side

// s[j] = sum_(i < k) G[k + j - i] c[i] for j = 0..7, each in the order of
// ascending i from 0 (the one-coefficient loop's order and operations, no
// fused multiply-adds): in the lanes of two AVX2 registers, else eight
// scalar chains. G needs entries up to k + 7.
__attribute__((target("avx2"))) void ruben_sums_avx2(const double* G, const double* c, long k, double* s) {
  __m256d A = _mm256_setzero_pd(), B = _mm256_setzero_pd();
  for (long i = 0; i < k; i++) {
    const __m256d ci = _mm256_set1_pd(c[i]);
    A = _mm256_add_pd(A, _mm256_mul_pd(_mm256_loadu_pd(G + (k - i)), ci));
    B = _mm256_add_pd(B, _mm256_mul_pd(_mm256_loadu_pd(G + (k - i) + 4), ci));
  }
  _mm256_storeu_pd(s, A);
  _mm256_storeu_pd(s + 4, B);
}

void ruben_sums(const double* G, const double* c, long k, double* s) {
  if (simd4::have_avx2()) {
    ruben_sums_avx2(G, c, k, s);
    return;
  }
  double t[kRubenLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (long i = 0; i < k; i++)
    for (int j = 0; j < kRubenLanes; j++) t[j] += G[k + j - i] * c[i];
  for (int j = 0; j < kRubenLanes; j++) s[j] = t[j];
}

}  // namespace

// P(Q > q) by Ruben's series of chi-square tails:
// P(Q > q) = sum_k c_k P(chi2_(r+2k) > q / beta), beta the smallest weight,
// c_k >= 0 the coefficients of prod_j (beta / lambda_j)^(1/2) (1 - g_j z)^(-1/2),
// g_j = 1 - beta / lambda_j, from c_k = 1/(2k) sum_(i<k) G_(k-i) c_i with the
// power sums G_m = sum_j g_j^m (every term positive: no cancellation).
// Terms stop when the coefficients left sum to less than eps, which
// bounds the error.
bool RubenSeries::build(const Ref<const VectorXd>& lam, long max_terms, double eps) {
  r = static_cast<int>(lam.size());
  beta = lam(0);
  if (!(beta > 0)) return false;
  const Eigen::ArrayXd g = 1 - beta / lam.array();
  // The coefficients are those of a product of series with non-negative
  // coefficients, each summing to 1, so the mass beyond max_terms is at least
  // that of the factor of the largest weight alone, sqrt(1 - g) binom(2k, k)
  // (g / 4)^k: when that exceeds the tolerance (twice, against rounding)
  // the series cannot fit, and the quadratic build is skipped.
  {
    const double gm = g(r - 1);
    double a = std::sqrt(1 - gm), head = a;
    for (long k = 1; k < max_terms && 1 - head > 2 * eps; k++) {
      a *= gm * (2 * k - 1) / (2.0 * k);
      head += a;
    }
    if (1 - head > 2 * eps) return false;
  }
  double c0 = 1;
  for (int j = 0; j < r; j++) c0 *= std::sqrt(beta / lam(j));
  c.assign(1, c0);
  // c_k = v_k / (2k), v_k = sum_(i < k) G_(k-i) c_i summed from i = 0 up:
  // for eight k at a time the sums over the coefficients known before them
  // run side by side, and each is then completed by its terms of the
  // coefficients made in the block, in the same order (the same bytes as
  // one coefficient after the other).
  std::vector<double> G(1, 0.0);
  Eigen::ArrayXd gp = Eigen::ArrayXd::Ones(r);
  double mass = c0;
  double s[kRubenLanes];
  for (long k0 = 1;; k0 += kRubenLanes) {
    if (!(1 - mass > eps)) return true;
    if (k0 >= max_terms) return false;
    while (static_cast<long>(G.size()) < k0 + kRubenLanes) {
      gp *= g;
      G.push_back(gp.sum());
    }
    ruben_sums(G.data(), c.data(), k0, s);
    for (int j = 0; j < kRubenLanes; j++) {
      const long k = k0 + j;
      if (j > 0) {
        if (!(1 - mass > eps)) return true;
        if (k >= max_terms) return false;
      }
      double v = s[j];
      for (long i = k0; i < k; i++) v += G[k - i] * c[i];
      const double next = v / (2.0 * k);
      if (!std::isfinite(next)) return false;
      c.push_back(next);
      mass += next;
    }
  }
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
      return contour_tail(q, lam, p);
  }
}

namespace {

// phi(t) = K(t) - t q - log|t| and its first three derivatives.
struct SaddleTerms {
  double d1, d2, d3;
};

SaddleTerms saddle_terms(double t, double q, const Ref<const VectorXd>& lam) {
  SaddleTerms s{-q - 1 / t, 1 / (t * t), -2 / (t * t * t)};
  for (Eigen::Index j = 0; j < lam.size(); j++) {
    const double v = lam(j) / (1 - 2 * t * lam(j));
    s.d1 += v;
    s.d2 += 2 * v * v;
    s.d3 += 8 * v * v * v;
  }
  return s;
}

// Smallest |Im y| over the roots of alpha y^2 + i y = s: how close to the
// real axis the singularity of the integrand at t = c + s comes.
double strip_width(double alpha, double s) {
  const double disc = 4 * alpha * s - 1;
  if (disc >= 0) return 1 / (2 * alpha);
  const double root = std::sqrt(-disc);
  return std::min(std::fabs(-1 + root), std::fabs(-1 - root)) / (2 * alpha);
}

constexpr int kContourLanes = 4;

// For t_l = tr[l] + i ti[l] (four points): prod_j (1 - 2 lambda_j t_l) as
// pr[l] + i pi[l] times e^logscale[l], and its count of passes through the
// negative real axis: each factor lies in the lower half-plane (ti >= 0)
// and turns the product clockwise by less than pi, so each pass is one more
// turn; the modulus is taken out every eight factors against overflow. The
// points side by side in AVX2 lanes, each by the operations of the one-point
// loop in its order (no fused multiply-adds), else one after the other.
void contour_products_one(const Ref<const VectorXd>& lam, double tr, double ti, double& pr_out, double& pi_out,
                          double& turns_out, double& logscale_out) {
  double pr = 1, pi = 0, turns = 0, logscale = 0;
  for (Eigen::Index j = 0; j < lam.size(); j++) {
    const double fr = 1 - 2 * lam(j) * tr, fi = -2 * lam(j) * ti;
    const double nr = pr * fr - pi * fi, ni = pr * fi + pi * fr;
    if (pi < 0 && ni >= 0) turns++;
    pr = nr;
    pi = ni;
    if (j % 8 == 7) {
      const double m = std::max(std::fabs(pr), std::fabs(pi));
      pr /= m;
      pi /= m;
      logscale += std::log(m);
    }
  }
  pr_out = pr;
  pi_out = pi;
  turns_out = turns;
  logscale_out = logscale;
}

__attribute__((target("avx2"))) void contour_products_avx2(const Ref<const VectorXd>& lam, const double* tr,
                                                            const double* ti, double* pr_out, double* pi_out,
                                                            double* turns_out, double* logscale_out) {
  const __m256d TR = _mm256_loadu_pd(tr), TI = _mm256_loadu_pd(ti), one = _mm256_set1_pd(1.0),
                zero = _mm256_setzero_pd(), sign = _mm256_set1_pd(-0.0);
  __m256d PR = one, PI = zero, T = zero;
  double logscale[kContourLanes] = {0, 0, 0, 0};
  for (Eigen::Index j = 0; j < lam.size(); j++) {
    const __m256d FR = _mm256_sub_pd(one, _mm256_mul_pd(_mm256_set1_pd(2 * lam(j)), TR));
    const __m256d FI = _mm256_mul_pd(_mm256_set1_pd(-2 * lam(j)), TI);
    const __m256d NR = _mm256_sub_pd(_mm256_mul_pd(PR, FR), _mm256_mul_pd(PI, FI));
    const __m256d NI = _mm256_add_pd(_mm256_mul_pd(PR, FI), _mm256_mul_pd(PI, FR));
    const __m256d pass = _mm256_and_pd(_mm256_cmp_pd(PI, zero, _CMP_LT_OQ), _mm256_cmp_pd(NI, zero, _CMP_GE_OQ));
    T = _mm256_add_pd(T, _mm256_and_pd(pass, one));
    PR = NR;
    PI = NI;
    if (j % 8 == 7) {
      const __m256d A = _mm256_andnot_pd(sign, PR), B = _mm256_andnot_pd(sign, PI);
      const __m256d M = _mm256_blendv_pd(A, B, _mm256_cmp_pd(A, B, _CMP_LT_OQ));  // std::max(A, B)
      PR = _mm256_div_pd(PR, M);
      PI = _mm256_div_pd(PI, M);
      alignas(32) double m[kContourLanes];
      _mm256_store_pd(m, M);
      for (int l = 0; l < kContourLanes; l++) logscale[l] += std::log(m[l]);
    }
  }
  _mm256_storeu_pd(pr_out, PR);
  _mm256_storeu_pd(pi_out, PI);
  _mm256_storeu_pd(turns_out, T);
  for (int l = 0; l < kContourLanes; l++) logscale_out[l] = logscale[l];
}

void contour_products(const Ref<const VectorXd>& lam, const double* tr, const double* ti, double* pr, double* pi,
                      double* turns, double* logscale) {
  if (simd4::have_avx2()) {
    contour_products_avx2(lam, tr, ti, pr, pi, turns, logscale);
    return;
  }
  for (int l = 0; l < kContourLanes; l++) contour_products_one(lam, tr[l], ti[l], pr[l], pi[l], turns[l], logscale[l]);
}

}  // namespace

// P(Q > q) = (1 / 2 pi i) int M(t) e^(-tq) / t dt along any path from
// c - i inf to c + i inf with 0 < c < 1/2 (the largest weight 1), and
// P(Q > q) - 1 for c < 0. The path t(y) = c + alpha y^2 + i y is the
// parabola through the saddle point c of phi(t) = K(t) - t q - log|t| with
// the curvature of the steepest-descent path there (at least 0.1 / |c|); it
// sweeps neither the pole at 0 nor the branch points 1 / (2 lambda_j). By
// symmetry the integral is (1/pi) int_0^inf Re[M(t) e^(-tq) t'(y) / (i t)] dy;
// the trapezoidal rule with step delta errs by about e^(-2 pi d / delta)
// times the integrand's size near the singularities, d their distance from
// the real axis in y: size 1 for the pole (hence the -log p of the step), the
// result's own for the branch points.
bool contour_tail(double q, const Ref<const VectorXd>& lam, double& p, long max_terms) {
  constexpr double kAlias = 26;    // -log of the aliasing allowed, relative to the result
  constexpr double kStop = 1e-11;  // the sum ends after four terms below this much of it
  if (!(q > 0)) {
    p = 1;
    return true;
  }
  const Eigen::Index r = lam.size();
  const bool upper = q >= lam.sum();  // the lower tail below the mean
  double lo = upper ? 0 : -std::numeric_limits<double>::infinity(), hi = upper ? 0.5 : 0;
  double c = upper ? 0.25 : -1 / q;
  SaddleTerms s{};
  for (int it = 0; it < 200; it++) {
    s = saddle_terms(c, q, lam);
    if (s.d1 > 0)
      hi = c;
    else
      lo = c;
    double next = c - s.d1 / s.d2;
    if (!(next > lo && next < hi)) next = std::isfinite(lo) ? 0.5 * (lo + hi) : 2 * hi;
    const bool done = std::fabs(next - c) <= 1e-14 * std::fabs(c);
    c = next;
    if (done) break;
  }
  if (!(c != 0) || !std::isfinite(c)) return false;
  s = saddle_terms(c, q, lam);
  const double alpha = std::max(s.d3 / (6 * s.d2), 0.1 / std::fabs(c));
  double dbranch = std::numeric_limits<double>::infinity();
  for (Eigen::Index j = 0; j < r; j++) dbranch = std::min(dbranch, strip_width(alpha, 1 / (2 * lam(j)) - c));
  const double dpole = strip_width(alpha, -c);
  double K0 = -c * q - std::log(std::fabs(c));
  for (Eigen::Index j = 0; j < r; j++) K0 -= 0.5 * std::log1p(-2 * c * lam(j));
  const double logp = K0 - 0.5 * std::log(2 * M_PI * s.d2);
  const double delta =
      std::min(2 * M_PI * dbranch / kAlias, 2 * M_PI * dpole / (kAlias + std::max(0.0, upper ? -logp : 0.0)));
  if (!(delta > 0)) return false;
  double total = 0;
  int small = 0;
  // four points y_k at a time: the products of the factors side by side
  for (long k0 = 0;; k0 += kContourLanes) {
    double tr4[kContourLanes], ti4[kContourLanes], pr4[kContourLanes], pi4[kContourLanes], turns4[kContourLanes],
        logscale4[kContourLanes];
    for (int l = 0; l < kContourLanes; l++) {
      const double y = static_cast<double>(k0 + l) * delta;
      tr4[l] = c + alpha * y * y;
      ti4[l] = y;
    }
    contour_products(lam, tr4, ti4, pr4, pi4, turns4, logscale4);
    for (int l = 0; l < kContourLanes; l++) {
      const long k = k0 + l;
      if (k >= max_terms) return false;
      const double y = ti4[l];
      const double tr = tr4[l], ti = ti4[l];
      const double pr = pr4[l], pi = pi4[l], turns = turns4[l], logscale = logscale4[l];
      const double lre = -tr * q - K0 - 0.25 * std::log(pr * pr + pi * pi) - 0.5 * logscale;
      const double lim = -ti * q - 0.5 * (std::atan2(pi, pr) - 2 * M_PI * turns);
      // times t'(y) / (i t) = (2 alpha y + i) / (i t)
      const double mag = std::exp(lre);
      const double er = mag * std::cos(lim), ei = mag * std::sin(lim);
      const double nr = 1, ni = -2 * alpha * y;  // (2 alpha y + i) / i
      const double den = tr * tr + ti * ti;
      const double wr = (nr * tr + ni * ti) / den, wi = (ni * tr - nr * ti) / den;
      const double g = er * wr - ei * wi;
      total += k == 0 ? 0.5 * g : g;
      const double bound = mag * std::sqrt((wr * wr + wi * wi));
      if (bound < kStop * std::fabs(total)) {
        if (++small >= 4) goto summed;
      } else {
        small = 0;
      }
    }
  }
summed:
  const double v = total * delta / M_PI * std::exp(K0);
  p = upper ? v : 1 + v;
  return p >= 0 && p <= 1 && std::isfinite(p);
}
