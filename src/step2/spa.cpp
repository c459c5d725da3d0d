// Saddle-point test of the score of a binary trait: the cumulant generating
// function K of the standardised score S / sigma under the null logistic
// model, its saddle point by a safeguarded Newton iteration, and the
// Barndorff-Nielsen tail probability, for both tails.
//
// g_i = (weighted adjusted genotype)_i / sqrt(w_i) on the trait's samples;
// c = sum mu_i g_i. The sparse form sums over the variant's non-zero entries
// and replaces all other samples by a normal term of the rest variance.
// Where this plain form fails (far out in the tail an exponential overflows,
// or one tail lies beyond the score's reach), the same quantities are taken
// in a log-scale form that cannot overflow; every result of the plain form
// stays as it is.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "firth/exp_avx2.h"
#include "frame/pvalues.h"
#include "step2/step2.h"

namespace {

// The samples that enter the CGF (the trait's samples, or its non-zero
// genotype entries in the sparse form), side by side: gs = g / sigma,
// b = mu g / sigma and a = (r g / sigma)^2, so that one exponential per
// sample gives K, K' and K'' at a point.
// The entering samples' arrays and terms live in the caller's workspace.
using spa_data = spa_workspace;

// Eigen's packet exponential of doubles (the rational Cephes form, two
// doubles at a time without fused multiply-adds), one value at a time: the
// same operations in the same order, so it returns the same bits.
inline double exp_packet_form(double x0) {
  double x = std::max(std::min(x0, 709.784), -709.784);
  double fx = std::floor(1.4426950408889634073599 * x + 0.5);
  const double tmp = fx * 0.693145751953125;
  const double z = fx * 1.42860682030941723212e-6;
  x = x - tmp;
  x = x - z;
  const double x2 = x * x;
  double px = 1.26177193074810590878e-4;
  px = px * x2 + 3.02994407707441961300e-2;
  px = px * x2 + 9.99999999999999999910e-1;
  px = px * x;
  double qx = 3.00198505138664455042e-6;
  qx = qx * x2 + 2.52448340349684104192e-3;
  qx = qx * x2 + 2.27265548208155028766e-1;
  qx = qx * x2 + 2.00000000000000000009e0;
  x = px / (qx - px);
  x = 2.0 * x + 1.0;
  // x 2^fx as two exact powers of two (one rounding at most, as Eigen's four factors)
  const int n = static_cast<int>(fx);
  const int n1 = n >= 0 ? n / 2 : -((-n + 1) / 2);
  const double r = std::ldexp(1.0, n1) * x * std::ldexp(1.0, n - n1);
  return std::max(r, x0);
}

// One pass of K12 at t != 0 over samples [from, to): e = exp(-t gs) as Eigen
// evaluates it over a whole array (pairs in the packet form, an odd last
// sample by std::exp), den = mu + (1 - mu) e kept, and the terms b / den and
// a e / den^2 handed to add(i, v1, v2).
struct cgf_view {
  Eigen::Index n;
  const double *gs, *mu, *a, *b;
  double* den;
};

template <class Add>
inline void k12_scalar(double t, const cgf_view& d, Eigen::Index from, Eigen::Index to, Add&& add) {
  const Eigen::Index paired = d.n & ~Eigen::Index(1);
  for (Eigen::Index i = from; i < to; i++) {
    const double x = -t * d.gs[i];
    const double e = i < paired ? exp_packet_form(x) : std::exp(x);
    const double mu = d.mu[i];
    d.den[i] = mu + (1 - mu) * e;
    const double inv = 1 / d.den[i];
    add(i, d.b[i] * inv, d.a[i] * e * (inv * inv));
  }
}

// Sums of the two terms in the order of Eigen's vectorised sum over an
// array (two packets of two side by side, then their halves, an odd
// last sample on its own): lanes l[0..3] hold the running sums of samples
// i = 4m + lane.
struct eigen_order_sums {
  double l1[4] = {0, 0, 0, 0}, l2[4] = {0, 0, 0, 0};
  double k1 = 0, k2 = 0;
  // The sums from the four lanes (n >= 4) and the samples past the last
  // multiple of four, given as v1[i - n4], v2[i - n4] for i in [n4, n).
  void finish(Eigen::Index n, Eigen::Index n4, const double* v1, const double* v2) {
    if (n < 4) {
      k1 = n == 0 ? 0 : v1[0];  // n4 = 0 here
      k2 = n == 0 ? 0 : v2[0];
      for (Eigen::Index i = 1; i < n; i++) {
        k1 += v1[i];
        k2 += v2[i];
      }
      return;
    }
    double a0 = l1[0] + l1[2], a1 = l1[1] + l1[3];
    double b0 = l2[0] + l2[2], b1 = l2[1] + l2[3];
    Eigen::Index i = 0;
    if (n - n4 >= 2) {
      a0 += v1[0];
      a1 += v1[1];
      b0 += v2[0];
      b1 += v2[1];
      i = 2;
    }
    k1 = a0 + a1;
    k2 = b0 + b1;
    if (n4 + i < n) {
      k1 += v1[i];
      k2 += v2[i];
    }
  }
};

// The same pass four samples at a time with AVX2 (no fused multiply-adds,
// so every operation rounds as the two-wide form does).
__attribute__((target("avx2"))) void k12_avx2(double t, const cgf_view& d, eigen_order_sums& s) {
  const Eigen::Index n = d.n, n4 = n & ~Eigen::Index(3);
  const __m256d mt = _mm256_set1_pd(-t), one = _mm256_set1_pd(1.0);
  __m256d acc1 = _mm256_setzero_pd(), acc2 = _mm256_setzero_pd();
  double* den = d.den;
  for (Eigen::Index i = 0; i < n4; i += 4) {
    const __m256d x0 = _mm256_mul_pd(mt, _mm256_loadu_pd(d.gs + i));
    const __m256d e = simd4::exp_pd(x0);
    const __m256d mu = _mm256_loadu_pd(d.mu + i);
    const __m256d dn = _mm256_add_pd(mu, _mm256_mul_pd(_mm256_sub_pd(one, mu), e));
    _mm256_storeu_pd(den + i, dn);
    const __m256d inv = _mm256_div_pd(one, dn);
    const __m256d v1 = _mm256_mul_pd(_mm256_loadu_pd(d.b + i), inv);
    const __m256d v2 = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(d.a + i), e), _mm256_mul_pd(inv, inv));
    if (i == 0) {
      acc1 = v1;
      acc2 = v2;
    } else {
      acc1 = _mm256_add_pd(acc1, v1);
      acc2 = _mm256_add_pd(acc2, v2);
    }
  }
  _mm256_storeu_pd(s.l1, acc1);
  _mm256_storeu_pd(s.l2, acc2);
}

// The dense form's entering samples in one pass, four at a time: g = gw /
// wsqrt on the trait's samples (0 elsewhere), gs = g / sigma, mu, a = (gw /
// sigma)^2 where g != 0 (0 elsewhere) and b = mu gs; the same divisions and
// products as the array expressions, so the same bits.
__attribute__((target("avx2"))) void dense_setup_avx2(Eigen::Index n, const double* gw, const double* ws,
                                                      const bool* mask, const double* mu, double sigma,
                                                      double* g, double* gs, double* mu_out, double* a,
                                                      double* b) {
  const Eigen::Index n4 = n & ~Eigen::Index(3);
  const __m256d sg = _mm256_set1_pd(sigma), zero = _mm256_setzero_pd();
  for (Eigen::Index i = 0; i < n4; i += 4) {
    int32_t m4 = 0;
    std::memcpy(&m4, mask + i, 4);
    const __m256i mb = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(m4));
    const __m256d in_trait = _mm256_castsi256_pd(_mm256_cmpgt_epi64(mb, _mm256_setzero_si256()));
    const __m256d w = _mm256_loadu_pd(ws + i), x = _mm256_loadu_pd(gw + i);
    const __m256d keep = _mm256_and_pd(in_trait, _mm256_cmp_pd(w, zero, _CMP_GT_OQ));
    const __m256d gi = _mm256_and_pd(keep, _mm256_div_pd(x, w));
    _mm256_storeu_pd(g + i, gi);
    const __m256d gsi = _mm256_div_pd(gi, sg);
    _mm256_storeu_pd(gs + i, gsi);
    const __m256d m = _mm256_loadu_pd(mu + i);
    _mm256_storeu_pd(mu_out + i, m);
    const __m256d xs = _mm256_div_pd(x, sg);
    const __m256d nz = _mm256_cmp_pd(gi, zero, _CMP_NEQ_UQ);
    _mm256_storeu_pd(a + i, _mm256_and_pd(nz, _mm256_mul_pd(xs, xs)));
    _mm256_storeu_pd(b + i, _mm256_mul_pd(m, gsi));
  }
  for (Eigen::Index i = n4; i < n; i++) {
    g[i] = (mask[i] && ws[i] > 0) ? gw[i] / ws[i] : 0.0;
    gs[i] = g[i] / sigma;
    mu_out[i] = mu[i];
    const double xs = gw[i] / sigma;
    a[i] = g[i] != 0 ? xs * xs : 0.0;
    b[i] = mu[i] * gs[i];
  }
}

}  // namespace

void spa_cgf_sums(double t, const Eigen::ArrayXd& gs, const Eigen::ArrayXd& mu, const Eigen::ArrayXd& a,
                  const Eigen::ArrayXd& b, Eigen::ArrayXd& den, bool vector_path, double& s1, double& s2) {
  const Eigen::Index n = gs.size();
  den.resize(n);
  const cgf_view v{n, gs.data(), mu.data(), a.data(), b.data(), den.data()};
  eigen_order_sums s;
  const Eigen::Index n4 = n >= 4 ? (n & ~Eigen::Index(3)) : 0;
  double v1[4], v2[4];
  if (n >= 4) {
    if (vector_path && simd4::have_avx2()) {
      k12_avx2(t, v, s);
    } else {
      k12_scalar(t, v, 0, n4, [&](Eigen::Index i, double x1, double x2) {
        if (i < 4) {
          s.l1[i] = x1;
          s.l2[i] = x2;
        } else {
          s.l1[i & 3] += x1;
          s.l2[i & 3] += x2;
        }
      });
    }
  }
  k12_scalar(t, v, n4, n, [&](Eigen::Index i, double x1, double x2) {
    v1[i - n4] = x1;
    v2[i - n4] = x2;
  });
  s.finish(n, n4, v1, v2);
  s1 = s.k1;
  s2 = s.k2;
}

namespace {

// K'(t) and K''(t) (K'' = 0 when an exponent passes 708); gmin, gmax: the
// extreme entries of gs.
void K12(double t, spa_data& d, double gmin, double gmax, double& k1, double& k2) {
  const Eigen::Index n = d.gs.size();
  if (t == 0) {  // e = 1, den = 1
    k1 = d.b.sum() - d.c;
    k2 = d.a.sum() + d.rest;
    d.den.setOnes(n);
    return;
  }
  double xmax = -std::numeric_limits<double>::infinity();
  if (n > 0) xmax = t > 0 ? -t * gmin : -t * gmax;
  double s1 = 0, s2 = 0;
  spa_cgf_sums(t, d.gs, d.mu, d.a, d.b, d.den, simd4::have_avx2(), s1, s2);
  k1 = s1 + t * d.rest - d.c;
  k2 = xmax > 708 ? 0 : s2 + d.rest;
}

// Sum of the logarithms of positive x, as the logarithm of their product
// (kept between 2^-500 and 2^500 by moving powers of two into an exponent);
// two arrays of one length side by side (two independent products in one
// loop), each as if on its own.
struct log_product {
  double prod = 1;
  long exponent = 0;
  bool plain = false;  // a 0, inf or NaN entry: the plain sum of logarithms instead
  void mul(double x) {
    prod *= x;
    if (!(prod < 0x1p500 && prod > 0x1p-500)) {
      if (!(prod > 0) || !std::isfinite(prod)) {
        plain = true;
        return;
      }
      int e = 0;
      prod = std::frexp(prod, &e);
      exponent += e;
    }
  }
  double value(const Eigen::ArrayXd& x) const {
    if (plain) return (x.log()).sum();
    return std::log(prod) + static_cast<double>(exponent) * 0.6931471805599453;
  }
};

void sum_log2(const Eigen::ArrayXd& x, const Eigen::ArrayXd& y, double& lx, double& ly) {
  log_product px, py;
  const Eigen::Index n = x.size();
  Eigen::Index i = 0;
  for (; i < n && !px.plain && !py.plain; i++) {
    px.mul(x(i));
    py.mul(y(i));
  }
  for (Eigen::Index j = i; j < n && !px.plain; j++) px.mul(x(j));
  for (Eigen::Index j = i; j < n && !py.plain; j++) py.mul(y(j));
  lx = px.value(x);
  ly = py.value(y);
}

// K(t) from the sum of the logarithms of den at t (as K12 left it) and the
// sum of gs.
double K0(double t, double log_den, double gs_sum, const spa_data& d) {
  return log_den + t * gs_sum + t * t * d.rest / 2 - t * d.c;
}

// Root of s K'(s t) = target (Newton steps kept inside a shrinking bracket),
// or fail_value. On success d.den holds den at the root and k2_root
// K'' there.
double solve_K1(double target, double sgn, spa_data& d, double gmin, double gmax, double tol, int niter,
                double fail_value, double& k2_root) {
  const double big = std::numeric_limits<double>::max();
  double lo = target < 0 ? -big : 0, hi = target < 0 ? 0 : big;
  double t = 0, k1 = 0, k2 = 0;
  K12(0, d, gmin, gmax, k1, k2);
  double f = sgn * k1 - target;
  for (int it = 0; it < niter; it++) {
    if (k2 == 0 || !std::isfinite(k2)) return fail_value;
    const double tn = t - f / k2;
    K12(sgn * tn, d, gmin, gmax, k1, k2);
    f = sgn * k1 - target;
    if (std::fabs(f) < tol) {
      k2_root = k2;
      return tn;
    }
    if (tn != 0 && tn > lo && tn < hi) {
      t = tn;
      if (f > 0)
        hi = tn;
      else
        lo = tn;
    } else {
      t = (lo + hi) / 2;
      K12(sgn * t, d, gmin, gmax, k1, k2);
      f = sgn * k1 - target;
      if (f <= 0)
        lo = t;
      else
        hi = t;
    }
  }
  return fail_value;
}

// Barndorff-Nielsen tail probability at the root t, with k = K and k2 = K''
// there.
double tail_p(double t, double target, double k, double k2, bool& fail) {
  if (k2 == 0 || !std::isfinite(k2)) {
    fail = true;
    return 0;
  }
  const double v = t * std::sqrt(k2);
  if (v == 0) return 0.5;
  const double w = (t > 0 ? 1.0 : -1.0) * std::sqrt(2 * (t * target - k));
  return 0.5 * std::erfc(-(w + std::log(v / w) / w) / std::sqrt(2.0));
}

// ------------------------------------------------- the log-scale evaluation
//
// For the strongest signals the saddle point lies far out, where exp(-t gs)
// overflows and the plain form's K'' guard fails the test. There every
// sample's terms are taken in the form that holds only exp(-|t gs|) <= 1:
// for x = -t gs > 0, den = e^x (mu e^-x + 1 - mu), so
//   b / den = b e^-x / (mu e^-x + 1 - mu), a e^x / den^2 = a e^-x / (mu e^-x + 1 - mu)^2,
//   ln(1 - mu + mu e^(t gs)) = ln(mu e^-x + 1 - mu);
// and for x <= 0 the plain terms, with ln(1 - mu + mu e^(t gs)) = t gs + ln den.
// A tail whose target lies beyond what the score can reach has probability 0.

// K, K' and K'' at the CGF argument u.
void cgf_logscale(double u, const spa_data& d, double& k0, double& k1, double& k2) {
  double s0 = 0, s1 = 0, s2 = 0;
  for (Eigen::Index i = 0; i < d.gs.size(); i++) {
    const double ug = u * d.gs(i), mu = d.mu(i);
    if (ug >= 0) {  // x = -u gs <= 0
      const double e = std::exp(-ug);
      const double den = mu + (1 - mu) * e, inv = 1 / den;
      s0 += ug + std::log(den);
      s1 += d.b(i) * inv;
      s2 += d.a(i) * e * (inv * inv);
    } else {
      const double e = std::exp(ug);  // e^-x
      const double den = mu * e + (1 - mu), inv = 1 / den;
      s0 += std::log(den);
      s1 += d.b(i) * e * inv;
      s2 += d.a(i) * e * (inv * inv);
    }
  }
  k0 = s0 + u * u * d.rest / 2 - u * d.c;
  k1 = s1 + u * d.rest - d.c;
  k2 = s2 + d.rest;
}

// One tail in the log-scale form: the natural logarithm of its probability
// (-inf: the target cannot be reached), or false when no saddle point is
// found within the iteration limit.
bool tail_logscale(double target, double sgn, const spa_data& d, double tol, int niter, double& log_p) {
  // h(t) = s K'(s t) - target increases with t; its limit where t runs away
  // from 0 towards the target is the score's bound on this side.
  const double dir = target < 0 ? -1.0 : 1.0;
  if (d.rest <= 0) {
    double bound = -d.c * sgn;  // s K'(s t) as s t runs to -inf (s = 1) or +inf (s = -1), without the rest term
    for (Eigen::Index i = 0; i < d.gs.size(); i++)
      if (sgn * d.gs(i) * dir > 0) bound += sgn * d.gs(i);
    if (dir * (target - bound) >= 0) {
      if (target != bound) {
        log_p = -std::numeric_limits<double>::infinity();
        return true;
      }
      return false;  // an atom at the bound: no saddle point
    }
  }
  double k0 = 0, k1 = 0, k2 = 0;
  const auto h = [&](double t) {
    cgf_logscale(sgn * t, d, k0, k1, k2);
    return sgn * k1 - target;
  };
  // A finite bracket [lo, hi] with h(lo) <= 0 <= h(hi), one end at 0.
  double lo = 0, hi = 0, f = h(0);
  if (f == 0) {
    log_p = std::log(0.5);
    return true;
  }
  double far = dir;
  int it = 0;
  for (; it < niter && dir * h(far) < 0; it++) far *= 2;
  if (it == niter || !std::isfinite(far)) return false;
  (dir < 0 ? lo : hi) = far;
  // Newton steps that stay inside the bracket, bisection otherwise.
  double t = 0;
  for (; it < niter; it++) {
    f = h(t);
    if (std::fabs(f) < tol) break;
    if (f > 0)
      hi = t;
    else
      lo = t;
    const double tn = k2 > 0 ? t - f / k2 : lo;  // a flat K'' bisects
    t = tn > lo && tn < hi ? tn : (lo + hi) / 2;
  }
  if (it == niter) return false;
  cgf_logscale(sgn * t, d, k0, k1, k2);
  if (!(k2 > 0) || !std::isfinite(k0)) return false;
  const double v = t * std::sqrt(k2);
  if (v == 0) {
    log_p = std::log(0.5);
    return true;
  }
  const double w2 = 2 * (t * target - k0);
  if (!(w2 > 0)) return false;
  const double w = (t > 0 ? 1.0 : -1.0) * std::sqrt(w2);
  const double x = w + std::log(v / w) / w;  // p = Phi(x)
  if (!std::isfinite(x)) return false;
  if (x > -37) {
    log_p = std::log(0.5 * std::erfc(-x / std::sqrt(2.0)));
  } else {  // the normal lower tail's asymptotic series
    const double x2 = x * x;
    log_p = -x2 / 2 - std::log(-x) - 0.9189385332046728 + std::log1p(-1 / x2 + 3 / (x2 * x2) - 15 / (x2 * x2 * x2));
  }
  return true;
}

}  // namespace

void run_SPA_test_snp(double& chisq, double& logp, double z, double V, bool use_sparse,
                      const Eigen::SparseVector<double>* sparse, const Eigen::Ref<const Eigen::VectorXd>& gw,
                      const Eigen::Ref<const Eigen::VectorXd>& mu, const Eigen::Ref<const Eigen::VectorXd>& wsqrt,
                      const Eigen::Ref<const ArrayXb>& mask, bool& fail, double tol, double niter,
                      double fail_value, double pval_floor, spa_workspace& d) {
  const double sigma = std::sqrt(V);
  const double q = z * sigma;
  const bool sp = use_sparse && sparse != nullptr;
  // g = adjusted genotype / sqrt(w) on the trait's samples, 0 elsewhere
  // (a sample with g = 0 adds nothing to K, K' or K'').
  Eigen::ArrayXd& gfull = d.gfull;
  const Eigen::Index n = gw.size();
  // The dense form's arrays come with g where the processor has AVX2.
  const bool fused = !sp && simd4::have_avx2() && mask.innerStride() == 1;
  if (fused) {
    gfull.resize(n);
    d.gs.resize(n);
    d.mu.resize(n);
    d.a.resize(n);
    d.b.resize(n);
    dense_setup_avx2(n, gw.data(), wsqrt.data(), mask.data(), mu.data(), sigma, gfull.data(), d.gs.data(),
                     d.mu.data(), d.a.data(), d.b.data());
  } else {
    gfull = gw.array() / wsqrt.array();
    for (Eigen::Index i = 0; i < gfull.size(); i++)
      if (!(mask(i) && wsqrt(i) > 0)) gfull(i) = 0;
  }
  const double c_all = (mu.array() * gfull).sum();
  // The score must be attainable.
  if (q < gfull.min(0.0).sum() - c_all || q > gfull.max(0.0).sum() - c_all) {
    fail = true;
    return;
  }
  if (sp) {
    // The non-zero genotype entries on the trait's samples, side by side.
    Eigen::Index m = 0;
    for (Eigen::SparseVector<double>::InnerIterator it(*sparse); it; ++it) m += gfull(it.index()) != 0;
    d.gs.resize(m);
    d.mu.resize(m);
    d.a.resize(m);
    d.b.resize(m);
    double rest = V, nz_c = 0;
    Eigen::Index k = 0;
    for (Eigen::SparseVector<double>::InnerIterator it(*sparse); it; ++it) {
      const Eigen::Index i = it.index();
      const double gi = gfull(i);
      if (gi == 0) continue;
      d.gs(k) = gi / sigma;
      d.mu(k) = mu(i);
      d.a(k) = (gw(i) / sigma) * (gw(i) / sigma);
      d.b(k) = mu(i) * gi / sigma;
      rest -= gw(i) * gw(i);
      nz_c += mu(i) * gi;
      k++;
    }
    d.rest = rest / V;
    d.c = nz_c / sigma;
  } else {
    if (!fused) {
      d.gs = gfull / sigma;
      d.mu = mu.array();
      d.a = (gw.array() / sigma).square();
      for (Eigen::Index i = 0; i < d.a.size(); i++)
        if (gfull(i) == 0) d.a(i) = 0;
      d.b = d.mu * d.gs;
    }
    d.rest = 0;
    d.c = c_all / sigma;
  }
  const int nit = static_cast<int>(niter);
  const double target = -std::fabs(z);
  double p = 0;
  const double gmin = d.gs.size() > 0 ? d.gs.minCoeff() : 0, gmax = d.gs.size() > 0 ? d.gs.maxCoeff() : 0;
  // Both roots first (den of the first kept aside), then the logarithms of
  // both products side by side.
  Eigen::ArrayXd& den_first = d.den_first;
  const double sgns[2] = {1.0, -1.0};
  // The plain form; where it fails (an exponent past the guard, a root out
  // of reach), the log-scale form.
  const auto plain = [&]() {
    double roots[2], k2s[2];
    for (int s = 0; s < 2; s++) {
      roots[s] = solve_K1(target, sgns[s], d, gmin, gmax, tol, nit, fail_value, k2s[s]);
      if (roots[s] == fail_value) return false;
      if (s == 0) den_first.swap(d.den);
    }
    double logs[2];
    sum_log2(den_first, d.den, logs[0], logs[1]);
    const double gs_sum = d.gs.sum();
    for (int s = 0; s < 2; s++) {
      bool f = false;
      const double st = sgns[s] * roots[s];
      p += tail_p(roots[s], target, K0(st, logs[s], gs_sum, d), k2s[s], f);
      if (f) return false;
    }
    return p <= 1;
  };
  if (plain()) {
    get_logp(p, logp, chisq, pval_floor);
    return;
  }
  double lp[2];
  for (int s = 0; s < 2; s++) {
    if (!tail_logscale(target, sgns[s], d, tol, nit, lp[s])) {
      fail = true;
      return;
    }
  }
  const double top = std::max(lp[0], lp[1]);
  const double log_p = top + std::log(std::exp(lp[0] - top) + std::exp(lp[1] - top));
  if (!(log_p <= 0)) {
    fail = true;
    return;
  }
  get_logp(std::exp(log_p), logp, chisq, pval_floor);
}

void run_SPA_test_snp(double& chisq, double& logp, double z, double V, bool use_sparse,
                      const Eigen::SparseVector<double>* sparse, const Eigen::Ref<const Eigen::VectorXd>& gw,
                      const Eigen::Ref<const Eigen::VectorXd>& mu, const Eigen::Ref<const Eigen::VectorXd>& wsqrt,
                      const Eigen::Ref<const ArrayXb>& mask, bool& fail, double tol, double niter,
                      double fail_value, double pval_floor) {
  spa_workspace ws;
  run_SPA_test_snp(chisq, logp, z, V, use_sparse, sparse, gw, mu, wsqrt, mask, fail, tol, niter, fail_value,
                   pval_floor, ws);
}

void run_SPA_test(bool& fail, int ph, data_thread* dt, const variant_geno& g, const Eigen::Ref<const ArrayXb>& mask,
                  const ests& e, const param& params, spa_workspace& ws) {
  run_SPA_test_snp(dt->chisq(ph), dt->log10p(ph), dt->test_stat(ph), dt->score_variance(ph),
                   dt->fast_spa && g.is_sparse, g.sparse, dt->work_matrix.col(0), e.fitted_mean.col(ph),
                   e.weights_sqrt.col(ph), mask, fail, params.tol_spa, params.niter_max_spa,
                   params.missing_value_double, params.numerical_zero, ws);
}
