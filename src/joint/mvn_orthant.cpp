// Multivariate-normal rectangle probabilities by Genz and Bretz's method:
// variables reordered while the Cholesky factor is formed (the most
// restrictive conditional interval first), the last variable integrated
// analytically, one or two remaining dimensions computed exactly, and more
// by randomised lattice rules with antithetic (tent-transformed) points.
//
// The lattice here is a Richtmyer point set: the generating vector is the
// fractional parts of the square roots of the first primes, point j of a set
// of size N is frac(j * alpha + shift). The sizes grow by half from 31, the
// first set is chosen by dimension, every set is used with at least 8 random
// shifts (and a random order of the first 99 coordinates per shift), and
// the error estimate is 3.5 standard errors of the shift means, combined over
// the sets by their inverse variances, exactly as with the published Korobov
// tables; the estimates agree with those of the published tables within
// the error target, not to the last digit.
// Products and sums stay separate roundings in every vector version below
// (no fused multiply-add), so results do not depend on the processor. The
// normal distribution function of the integrand is Schonfelder's Chebyshev
// series for erfc (as in Genz's MVPHI, about 15 digits) and the quantile
// Wichura's AS 241, each with an exponential or logarithm of this file made
// of arithmetic and bit operations only: a loop of them is vectorised and
// gives the bits of one value at a time on every vector unit.
// Floating-point exceptions are not trapped: the choices between computed
// values below are then vectorised on every unit (the values are the same).
#pragma GCC optimize("fp-contract=off", "no-trapping-math")

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "joint/nnls.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr int kSizes = 28;    // number of point-set sizes
constexpr int kMinShifts = 8;  // random shifts per point set at least
constexpr int kPermuted = 100; // coordinates 1..99 are randomly permuted per shift

// The central range of AS 241 (|q| <= 0.425 for q = p - 0.5): arithmetic
// only, so a loop of it over many points is vectorised.
__attribute__((always_inline)) inline double quantile_central(double q) {
  const double r = 0.180625 - q * q;
  return q *
         (((((((2509.0809287301226727 * r + 33430.575583588128105) * r + 67265.770927008700853) * r +
              45921.953931549871457) * r + 13731.693765509461125) * r + 1971.5909503065514427) * r +
           133.14166789178437745) * r + 3.387132872796366608) /
         (((((((5226.495278852545925 * r + 28729.085735721942674) * r + 39307.89580009271061) * r +
              21213.794301586595867) * r + 5394.1960214247511077) * r + 687.1870074920579083) * r +
           42.313330701600911252) * r + 1.0);
}

__attribute__((always_inline)) inline std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
__attribute__((always_inline)) inline double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// exp(x) for x <= 0 (0 below -708, NaN for NaN): x = k ln 2 + r with
// |r| <= ln 2 / 2 (ln 2 in two parts, k ln 2 exact), e^r by its Taylor
// polynomial to r^13 (truncation below 1e-17), 2^k from the exponent bits.
__attribute__((always_inline)) inline double exp_nonpositive(double x) {
  const double xc = x < -708.0 ? -708.0 : x;
  const double shifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
  const double kd = xc * 1.4426950408889634074 + shifter;
  const double k = kd - shifter;
  const double r = (xc - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
  double p = 1.0 / 6227020800.0;
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const double scale = from_bits((bits_of(kd) - 0x4338000000000000ULL + 1023) << 52);
  const double v = p * scale;
  return x < -708.0 ? 0.0 : v;
}

// log(x) for x > 0 finite (subnormals included): x = 2^e m with
// m in [sqrt(1/2), sqrt(2)), log m = 2 atanh(s), s = (m - 1) / (m + 1),
// by its series to s^21 (truncation below 3e-17 relative).
__attribute__((always_inline)) inline double log_positive(double x) {
  const bool sub = x < std::numeric_limits<double>::min();
  const double xs = sub ? x * 18014398509481984.0 : x;  // 2^54
  const std::uint64_t b = bits_of(xs);
  double m = from_bits((b & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
  double e = from_bits((b >> 52) | 0x4330000000000000ULL) - 4503599627371519.0;  // 2^52 + 1023
  e = sub ? e - 54 : e;
  const bool big = m > 1.4142135623730950488;
  m = big ? 0.5 * m : m;
  e = big ? e + 1 : e;
  const double f = m - 1;
  const double t = f / (2 + f);
  const double z = t * t;
  double p = 1.0 / 21;
  p = p * z + 1.0 / 19;
  p = p * z + 1.0 / 17;
  p = p * z + 1.0 / 15;
  p = p * z + 1.0 / 13;
  p = p * z + 1.0 / 11;
  p = p * z + 1.0 / 9;
  p = p * z + 1.0 / 7;
  p = p * z + 1.0 / 5;
  p = p * z + 1.0 / 3;
  const double t2 = 2 * t;
  const double lm = t2 + t2 * (z * p);
  return e * 6.93147180369123816490e-01 + (lm + e * 1.90821492927058770002e-10);
}

// sqrt(y) for y in [0.5, 1000]: the inverse square root from the exponent
// bits (within 4%), four Newton steps (below 1e-20 before rounding), times y.
// std::sqrt may set errno, which keeps a loop of it from being vectorised.
__attribute__((always_inline)) inline double sqrt_moderate(double y) {
  const double hy = 0.5 * y;
  double g = from_bits(0x5fe6eb50c7b537a9ULL - (bits_of(y) >> 1));
  g = g * (1.5 - hy * g * g);
  g = g * (1.5 - hy * g * g);
  g = g * (1.5 - hy * g * g);
  g = g * (1.5 - hy * g * g);
  return y * g;
}

// The two tail ranges of AS 241 (|q| > 0.425), as r = sqrt(-log(min(p, 1 - p)))
// is at most 5 or above.
__attribute__((always_inline)) inline double quantile_tail_near(double r) {
  r -= 1.6;
  return (((((((7.7454501427834140764e-4 * r + 0.0227238449892691845833) * r + 0.24178072517745061177) * r +
              1.27045825245236838258) * r + 3.64784832476320460504) * r + 5.7694972214606914055) * r +
           4.6303378461565452959) * r + 1.42343711074968357734) /
         (((((((1.05075007164441684324e-9 * r + 5.475938084995344946e-4) * r + 0.0151986665636164571966) * r +
              0.14810397642748007459) * r + 0.68976733498510000455) * r + 1.6763848301838038494) * r +
           2.05319162663775882187) * r + 1.0);
}
__attribute__((always_inline)) inline double quantile_tail_far(double r) {
  r -= 5;
  return (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r + 0.0012426609473880784386) * r +
              0.026532189526576123093) * r + 0.29656057182850489123) * r + 1.7848265399172913358) * r +
           5.4637849111641143699) * r + 6.6579046435011037772) /
         (((((((2.04426310338993978564e-15 * r + 1.4215117583164458887e-7) * r + 1.8463183175100546818e-5) * r +
              7.868691311456132591e-4) * r + 0.0148753612908506148525) * r + 0.13692988092273580531) * r +
           0.59983220655588793769) * r + 1.0);
}

// AS 241 outside the central range (|q| > 0.425 for q = p - 0.5), both tail
// ranges computed and the right one chosen: no branch, so a loop of it is
// vectorised.
__attribute__((always_inline)) inline double quantile_tail(double p) {
  const double q = p - 0.5;
  const double r = sqrt_moderate(-log_positive(q < 0 ? p : 1 - p));
  const double near = quantile_tail_near(r), far = quantile_tail_far(r);
  const double tail = r <= 5 ? near : far;
  return q < 0 ? -tail : tail;
}

// Schonfelder's Chebyshev series for erfc, the 25 terms of Genz's MVPHI, in
// powers of its variable t: sum_k a_k T_k(t / 2) - a_0 / 2 = sum_j c_j t^j,
// even then odd powers (computed exactly from the published coefficients
// and rounded once, by tests/data/joint/erfc_series_powers.py; summed this
// way the series is as accurate as by Clenshaw's recurrence, with two
// operations a term instead of three).
constexpr double kErfcEven[13] = {0.14558972127503855,    0.056502016729155356,   0.0064127695020123896,
                                  0.00037723787456944653, 7.0428219403749215e-06, -1.4888932096274937e-07,
                                  8.7493041500035484e-10, 4.5687358748783219e-11, -2.7981674119347272e-12,
                                  1.1993801828210093e-13, -4.6211909183951022e-15, 1.5015512631374351e-16,
                                  -2.9502634347045e-18};
constexpr double kErfcOdd[12] = {-0.13671096574771324,    -0.020446486940490803,  -0.0017125727092156934,
                                 -6.422360277513624e-05,  -4.987367680286672e-08, 2.3388056939731431e-08,
                                 -7.5479816402516859e-10, 2.01168577963966e-11,   -5.5111431776682509e-13,
                                 1.6770653814833466e-14,  -5.1303412414993653e-16, 1.0449918922167e-17};

// The standard normal distribution function by the series at K values side
// by side (their chains of dependent operations interleaved): with
// x = |z| / sqrt(2) and t = (8x - 30) / (4x + 15), erfc(x) / 2 =
// exp(-x^2) (sum_j c_j t^j) / 2, the even and odd powers summed apart in
// s = t^2 by Horner's rule; 0 for x > 100.
template <int K>
__attribute__((always_inline)) inline void phi_series_k(const double* z, double* out) {
  double xa[K], t[K], s[K], ev[K], od[K];
#pragma GCC unroll 4
  for (int c = 0; c < K; ++c) {
    xa[c] = std::fabs(z[c]) / 1.414213562373095048801688724209;
    t[c] = (8 * xa[c] - 30) / (4 * xa[c] + 15);
    s[c] = t[c] * t[c];
    ev[c] = kErfcEven[12];
    od[c] = kErfcOdd[11];
  }
#pragma GCC unroll 11
  for (int i = 10; i >= 0; --i) {
#pragma GCC unroll 4
    for (int c = 0; c < K; ++c) {
      ev[c] = ev[c] * s[c] + kErfcEven[i + 1];
      od[c] = od[c] * s[c] + kErfcOdd[i];
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < K; ++c) {
    const double q = ev[c] * s[c] + kErfcEven[0] + t[c] * od[c];
    double p = exp_nonpositive(-xa[c] * xa[c]) * q / 2;
    p = xa[c] > 100 ? 0.0 : p;
    out[c] = z[c] > 0 ? 1 - p : p;
  }
}

__attribute__((always_inline)) inline double phi_series(double z) {
  double p;
  phi_series_k<1>(&z, &p);
  return p;
}

double Phi(double x) { return 0.5 * std::erfc(-x * 0.70710678118654752440); }

// Gauss-Legendre rule on [-1, 1]: the nodes of the negative half and their weights.
struct GaussHalf {
  std::vector<double> x, w;
};

GaussHalf gauss_legendre_half(int n) {
  GaussHalf g;
  for (int i = 0; i < n / 2; ++i) {
    double z = std::cos(M_PI * (i + 0.75) / (n + 0.5));
    double dp = 0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = 0;
      for (int j = 1; j <= n; ++j) {
        double p2 = p1;
        p1 = p0;
        p0 = ((2.0 * j - 1) * z * p1 - (j - 1.0) * p2) / j;
      }
      dp = n * (z * p0 - p1) / (z * z - 1);
      double dz = p0 / dp;
      z -= dz;
      if (std::fabs(dz) < 1e-16) break;
    }
    g.x.push_back(-z);
    g.w.push_back(2 / ((1 - z * z) * dp * dp));
  }
  return g;
}

const GaussHalf& gauss_rule(double abs_r) {
  static const GaussHalf g6 = gauss_legendre_half(6), g12 = gauss_legendre_half(12), g20 = gauss_legendre_half(20);
  if (abs_r < 0.3) return g6;
  if (abs_r < 0.75) return g12;
  return g20;
}

// Bivariate probability of the rectangle given by the limits and codes.
double bvn_rect(const double* a, const double* b, const int* inf, double r) {
  const int i1 = inf[0], i2 = inf[1];
  if (i1 == 2 && i2 == 2)
    return bvn_upper(a[0], a[1], r) - bvn_upper(b[0], a[1], r) - bvn_upper(a[0], b[1], r) + bvn_upper(b[0], b[1], r);
  if (i1 == 2 && i2 == 1) return bvn_upper(a[0], a[1], r) - bvn_upper(b[0], a[1], r);
  if (i1 == 1 && i2 == 2) return bvn_upper(a[0], a[1], r) - bvn_upper(a[0], b[1], r);
  if (i1 == 2 && i2 == 0) return bvn_upper(-b[0], -b[1], r) - bvn_upper(-a[0], -b[1], r);
  if (i1 == 0 && i2 == 2) return bvn_upper(-b[0], -b[1], r) - bvn_upper(-b[0], -a[1], r);
  if (i1 == 1 && i2 == 0) return bvn_upper(a[0], -b[1], -r);
  if (i1 == 0 && i2 == 1) return bvn_upper(-b[0], a[1], -r);
  if (i1 == 1 && i2 == 1) return bvn_upper(a[0], a[1], r);
  return bvn_upper(-b[0], -b[1], r);  // both 0
}

// Conditional interval probability and its ends (d, e) in Phi units.
void interval(double a, double b, int inf, double& d, double& e) {
  d = 0;
  e = 1;
  if (inf == 0) {
    e = Phi(b);
  } else if (inf == 1) {
    d = Phi(a);
  } else if (inf == 2) {
    d = Phi(a);
    e = Phi(b);
  }
}

// Mean of a standard normal truncated to the interval (for the reordering).
double truncated_mean(double a, double b, int inf, double prob) {
  double pa = (inf == 1 || inf == 2) ? std::exp(-0.5 * a * a) : 0;
  double pb = (inf == 0 || inf == 2) ? std::exp(-0.5 * b * b) : 0;
  if (prob > 1e-300) return (pa - pb) / std::sqrt(kTwoPi) / prob;
  if (inf == 0) return b;
  if (inf == 1) return a;
  return 0.5 * (a + b);
}

// The reordered problem: Cholesky rows scaled by their diagonal, limits scaled
// alike (`a`, `b`), codes `inf`; a zero diagonal marks a variable without
// conditional variance (its row constrains the earlier ones only).
struct Sorted {
  int nd = 0;
  std::vector<double> L;  // nd x nd, row-major, strict lower part (scaled)
  std::vector<double> a, b, diag;
  std::vector<int> inf;
  // The first variable's interval does not depend on the point: its ends
  // (in Phi units) and probability, when it has conditional variance.
  double d0 = 0, pr0 = 0;
};

// Reordering and Cholesky factorisation; false when the matrix is not positive semidefinite.
bool sort_and_factor(const std::vector<double>& C, std::vector<double> a, std::vector<double> b, std::vector<int> inf,
                     Sorted& s) {
  const int nd = static_cast<int>(a.size());
  std::vector<double> c = C;  // nd x nd row-major, permuted along with the variables
  std::vector<double> L(static_cast<size_t>(nd) * nd, 0.0), y(nd, 0.0);
  auto at = [nd](std::vector<double>& m, int i, int j) -> double& { return m[static_cast<size_t>(i) * nd + j]; };
  for (int i = 0; i < nd; ++i) {
    const double eps = (i + 1) * 1e-10;
    int best = i;
    double best_prob = kInf, best_a = 0, best_b = 0;
    bool found = false;
    for (int j = i; j < nd; ++j) {
      double sum = 0, ss = 0;
      for (int k = 0; k < i; ++k) {
        sum += at(L, j, k) * y[k];
        ss += at(L, j, k) * at(L, j, k);
      }
      double cv = at(c, j, j) - ss;
      if (!(cv > eps)) continue;
      double sd = std::sqrt(cv);
      double aj = (a[j] - sum) / sd, bj = (b[j] - sum) / sd;
      double d, e;
      interval(aj, bj, inf[j], d, e);
      double prob = e - d;
      if (!found || prob < best_prob) {
        found = true;
        best = j;
        best_prob = prob;
        best_a = aj;
        best_b = bj;
      }
    }
    if (best != i) {
      std::swap(a[i], a[best]);
      std::swap(b[i], b[best]);
      std::swap(inf[i], inf[best]);
      for (int k = 0; k < nd; ++k) std::swap(at(c, i, k), at(c, best, k));
      for (int k = 0; k < nd; ++k) std::swap(at(c, k, i), at(c, k, best));
      for (int k = 0; k < i; ++k) std::swap(at(L, i, k), at(L, best, k));
    }
    double ss = 0;
    for (int k = 0; k < i; ++k) ss += at(L, i, k) * at(L, i, k);
    double cv = at(c, i, i) - ss;
    if (!(cv >= -eps)) return false;  // negative (or not a number)
    if (cv > eps) {
      double lii = std::sqrt(cv);
      at(L, i, i) = lii;
      for (int l = i + 1; l < nd; ++l) {
        double t = at(c, l, i);
        for (int k = 0; k < i; ++k) t -= at(L, l, k) * at(L, i, k);
        at(L, l, i) = t / lii;
      }
      y[i] = truncated_mean(best_a, best_b, inf[i], best_prob);
    } else {
      at(L, i, i) = 0;
      for (int l = i + 1; l < nd; ++l) at(L, l, i) = 0;
      y[i] = 0;
    }
  }
  // Scale rows by their diagonal.
  s.nd = nd;
  s.L.assign(static_cast<size_t>(nd) * nd, 0.0);
  s.diag.assign(nd, 0.0);
  s.a = a;
  s.b = b;
  s.inf = inf;
  for (int i = 0; i < nd; ++i) {
    double lii = at(L, i, i);
    s.diag[i] = lii;
    double scale = lii > 0 ? lii : 1.0;
    for (int k = 0; k < i; ++k) s.L[static_cast<size_t>(i) * nd + k] = at(L, i, k) / scale;
    if (lii > 0) {
      s.a[i] = a[i] / lii;
      s.b[i] = b[i] / lii;
    }
  }
  if (nd > 0 && s.diag[0] > 0) {
    double d, e;
    interval(s.a[0], s.b[0], s.inf[0], d, e);
    s.d0 = d;
    s.pr0 = e - d;
  }
  return true;
}

// Lattice points evaluated together (each with its antithetic twin): the
// integrand's steps run over all of them at once, so the points' independent
// chains overlap and the arithmetic of a step is vectorised; every point
// gets exactly the operations it would get alone. The batch loops are also
// compiled for wider vector units, chosen when the program starts: without
// fused multiply-adds, so every version computes the same bits.
#define QUORVEL_BATCH_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
constexpr int kPointBatch = 64;
constexpr int kBatchStride = 2 * kPointBatch;
constexpr int kShiftGroup = 4;  // randomised point sets evaluated side by side

// Work space of the integrand over a batch: coordinate j of point m at
// w[j * kBatchStride + m], variable i's value at y[i * kBatchStride + m].
struct BatchScratch {
  std::vector<double> w, y, f, sum, d, pr, u, fg;  // fg: the integrand of each set of a group
  explicit BatchScratch(int nd)
      : w(static_cast<size_t>(std::max(nd - 1, 1)) * kBatchStride),
        y(static_cast<size_t>(std::max(nd, 1)) * kBatchStride),
        f(kBatchStride), sum(kBatchStride), d(kBatchStride), pr(kBatchStride), u(kBatchStride),
        fg(static_cast<size_t>(kShiftGroup) * kBatchStride) {}
};

// body(m) for m = 0 .. M - 1 (M >= 1) where each body is a long chain of
// dependent operations (the series, the exponential, the quantile): every
// iteration takes one point from each quarter of the range, so four chains
// are in flight in each vector lane. The quarters start at min(q h, M - h)
// with h = ceil(M / 4): they cover the range, and where the last ones
// overlap a point is computed twice with the same bits (body must give the
// same result when run again on its own output).
template <class Body>
__attribute__((always_inline)) inline void by_quarters(int M, Body body) {
  const int h = (M + 3) / 4;
  const int s1 = std::min(h, M - h), s2 = std::min(2 * h, M - h), s3 = M - h;
#pragma omp simd
  for (int m = 0; m < h; ++m) body(m, s1 + m, s2 + m, s3 + m);
}

// The series at arg(m) for m = 0 .. M - 1, four points at a time, each value
// handed to store(m, value).
template <class Arg, class Store>
__attribute__((always_inline)) inline void phi_by_quarters(int M, Arg arg, Store store) {
  by_quarters(M, [=](int m0, int m1, int m2, int m3) __attribute__((always_inline)) {
    const double z[4] = {arg(m0), arg(m1), arg(m2), arg(m3)};
    double p[4];
    phi_series_k<4>(z, p);
    store(m0, p[0]);
    store(m1, p[1]);
    store(m2, p[2]);
    store(m3, p[3]);
  });
}

// y[m] = the inverse of Phi at u[m] for m < M <= kBatchStride, finite at the
// ends: u is first clamped (in place) into [smallest normal double,
// 1 - epsilon / 2]. The central range is computed at every point; the
// points in the tails (about 15% of uniform ones) are gathered and their
// tail values computed together.
__attribute__((always_inline)) inline void Phi_inv_batch(int M, double* u, double* y) {
  const double lo = std::numeric_limits<double>::min(), hi = 1 - std::numeric_limits<double>::epsilon() / 2;
#pragma omp simd
  for (int m = 0; m < M; ++m) {
    double v = u[m];
    v = !(v > 0) ? lo : v;
    v = !(v < 1) ? hi : v;
    u[m] = v;
    y[m] = quantile_central(v - 0.5);
  }
  int idx[kBatchStride];
  double tp[kBatchStride], ty[kBatchStride];
  int nt = 0;
  for (int m = 0; m < M; ++m) {
    idx[nt] = m;
    nt += std::fabs(u[m] - 0.5) > 0.425;
  }
  if (nt == 0) return;
  // Padded to whole vectors of the widest unit with a tail value.
  const int padded = std::min(kBatchStride, (nt + 7) / 8 * 8);
  for (int j = 0; j < nt; ++j) tp[j] = u[idx[j]];
  for (int j = nt; j < padded; ++j) tp[j] = 0.01;
#pragma omp simd
  for (int j = 0; j < padded; ++j) ty[j] = quantile_tail(tp[j]);
  for (int j = 0; j < nt; ++j) y[idx[j]] = ty[j];
}

// p[m] = v for m < M (vectorised in every version, unlike std::fill here).
__attribute__((always_inline)) inline void fill_batch(double* p, int M, double v) {
#pragma omp simd
  for (int m = 0; m < M; ++m) p[m] = v;
}

// Integrand on the unit cube of dimension nd - 1 at M points: the product of
// the conditional interval probabilities, to sc.f. A point whose interval
// is empty gets 0 (its later steps are computed and not used).
QUORVEL_BATCH_CLONES void integrand_batch(const Sorted& s, int M, BatchScratch& sc) {
  const int nd = s.nd;
  double* f = sc.f.data();
  double* sum = sc.sum.data();
  double* d = sc.d.data();
  double* pr = sc.pr.data();
  double* u = sc.u.data();
  fill_batch(f, M, 1.0);
  int first = 0;
  if (nd > 0 && s.diag[0] > 0) {
    if (!(s.pr0 > 0)) {
      fill_batch(f, M, 0.0);
      return;
    }
    fill_batch(f, M, s.pr0);
    if (nd > 1) {
      const double* w0 = sc.w.data();
      const double d0 = s.d0, pr0 = s.pr0;
#pragma omp simd
      for (int m = 0; m < M; ++m) u[m] = d0 + w0[m] * pr0;
      Phi_inv_batch(M, u, sc.y.data());
    }
    first = 1;
  }
  for (int i = first; i < nd; ++i) {
    const double* Li = &s.L[static_cast<size_t>(i) * nd];
    fill_batch(sum, M, 0.0);
    for (int k = 0; k < i; ++k) {
      const double l = Li[k];
      const double* yk = &sc.y[static_cast<size_t>(k) * kBatchStride];
#pragma omp simd
      for (int m = 0; m < M; ++m) sum[m] += l * yk[m];
    }
    double* yi = &sc.y[static_cast<size_t>(i) * kBatchStride];
    if (s.diag[i] > 0) {
      const double ai = s.a[i], bi = s.b[i];
      if (s.inf[i] == 1) {  // [a, inf), every variable of an orthant
        phi_by_quarters(
            M, [=](int m) __attribute__((always_inline)) { return ai - sum[m]; },
            [=](int m, double lo) __attribute__((always_inline)) {
              d[m] = lo;
              pr[m] = 1 - lo;
            });
      } else if (s.inf[i] == 0) {  // (-inf, b]
        phi_by_quarters(
            M, [=](int m) __attribute__((always_inline)) { return bi - sum[m]; },
            [=](int m, double hi) __attribute__((always_inline)) {
              d[m] = 0;
              pr[m] = hi;
            });
      } else if (s.inf[i] == 2) {  // [a, b]
        phi_by_quarters(
            M, [=](int m) __attribute__((always_inline)) { return ai - sum[m]; },
            [=](int m, double lo) __attribute__((always_inline)) { d[m] = lo; });
        phi_by_quarters(
            M, [=](int m) __attribute__((always_inline)) { return bi - sum[m]; },
            [=](int m, double hi) __attribute__((always_inline)) { pr[m] = hi - d[m]; });
      } else {
        fill_batch(d, M, 0.0);
        fill_batch(pr, M, 1.0);
      }
#pragma omp simd
      for (int m = 0; m < M; ++m) f[m] *= pr[m] > 0 ? pr[m] : 0.0;  // f >= 0 is finite
      if (i + 1 < nd) {
        const double* wi = &sc.w[static_cast<size_t>(i) * kBatchStride];
#pragma omp simd
        for (int m = 0; m < M; ++m) u[m] = d[m] + wi[m] * pr[m];
        Phi_inv_batch(M, u, yi);
      }
    } else {
      for (int m = 0; m < M; ++m) {
        bool ok = (s.inf[i] != 0 && s.inf[i] != 2) || sum[m] <= s.b[i];
        ok = ok && ((s.inf[i] != 1 && s.inf[i] != 2) || sum[m] >= s.a[i]);
        if (!ok) f[m] = 0;
        yi[m] = 0;
      }
    }
  }
}

// Phi_inv_batch over any number of values, batch after batch.
QUORVEL_BATCH_CLONES void quantile_batch(int n, double* u, double* y) {
  for (int i = 0; i < n; i += kBatchStride) Phi_inv_batch(std::min(kBatchStride, n - i), u + i, y + i);
}

// phi_series over any number of values.
QUORVEL_BATCH_CLONES void cdf_series_batch(int n, const double* z, double* p) {
  for (int i = 0; i < n; i += kBatchStride) {
    const double* zi = z + i;
    double* pi = p + i;
    phi_by_quarters(
        std::min(kBatchStride, n - i), [=](int m) __attribute__((always_inline)) { return zi[m]; },
        [=](int m, double v) __attribute__((always_inline)) { pi[m] = v; });
  }
}

const std::vector<double>& prime_roots() {
  static const std::vector<double> roots = [] {
    std::vector<double> r;
    for (int n = 2; r.size() < 1000; ++n) {
      bool prime = true;
      for (int d = 2; d * d <= n; ++d)
        if (n % d == 0) {
          prime = false;
          break;
        }
      if (prime) {
        double q = std::sqrt(static_cast<double>(n));
        r.push_back(q - std::floor(q));
      }
    }
    return r;
  }();
  return roots;
}

const std::vector<long>& set_sizes() {
  static const std::vector<long> sizes = [] {
    std::vector<long> v;
    double x = 31;
    for (int i = 0; i < kSizes; ++i) {
      v.push_back(static_cast<long>(std::lround(x)));
      x *= 1.5;
    }
    return v;
  }();
  return sizes;
}

// G <= kShiftGroup randomised point sets: the means of the integrand over N
// points and their antithetic twins, each added up point by point in the
// order k = 1..N (point, then twin). The sets' random shifts and
// coordinate orders are drawn set after set, as one set at a time would
// draw them; the sets' points are evaluated batch by batch, and their
// running means (chains of dependent divisions) advance side by side.
QUORVEL_BATCH_CLONES void shifted_set_means(const Sorted& s, int ndim, long N, int G, const UniformSource& unif,
                                            std::vector<double>& shift, std::vector<int>& perm, BatchScratch& sc,
                                            double* means) {
  const std::vector<double>& alpha = prime_roots();
  for (int g = 0; g < G; ++g) {
    double* sh = &shift[static_cast<size_t>(g) * ndim];
    int* pm = &perm[static_cast<size_t>(g) * ndim];
    for (int j = 1; j <= ndim; ++j) {
      double r = unif();
      sh[j - 1] = r;
      if (j < kPermuted) {
        int jp = static_cast<int>(j * r) + 1;
        if (jp > j) jp = j;  // r == 1 exactly
        if (jp < j) pm[j - 1] = pm[jp - 1];
        pm[jp - 1] = j - 1;
      } else {
        pm[j - 1] = j - 1;
      }
    }
  }
  double mean[kShiftGroup] = {0, 0, 0, 0};
  for (long k0 = 1; k0 <= N; k0 += kPointBatch) {
    const int nb = static_cast<int>(std::min<long>(kPointBatch, N - k0 + 1));
    for (int g = 0; g < G; ++g) {
      const double* sh = &shift[static_cast<size_t>(g) * ndim];
      const int* pm = &perm[static_cast<size_t>(g) * ndim];
      for (int j = 0; j < ndim; ++j) {
        const double a = alpha[pm[j]], shj = sh[j];
        double* wj = &sc.w[static_cast<size_t>(j) * kBatchStride];
#pragma omp simd
        for (int b = 0; b < nb; ++b) {
          double t = static_cast<double>(k0 + b) * a + shj;
          t -= std::floor(t);
          const double x = std::fabs(2 * t - 1);
          wj[2 * b] = x;
          wj[2 * b + 1] = 1 - x;
        }
      }
      integrand_batch(s, 2 * nb, sc);
      std::copy(sc.f.begin(), sc.f.begin() + 2 * nb, sc.fg.begin() + static_cast<size_t>(g) * kBatchStride);
    }
    const double* fg = sc.fg.data();
    for (int b = 0; b < nb; ++b) {
      const long k = k0 + b;
      const double n1 = static_cast<double>(2 * k - 1), n2 = static_cast<double>(2 * k);
#pragma GCC unroll 4
      for (int g = 0; g < kShiftGroup; ++g) {
        if (g < G) {
          const double* f = fg + static_cast<size_t>(g) * kBatchStride;
          mean[g] += (f[2 * b] - mean[g]) / n1;
          mean[g] += (f[2 * b + 1] - mean[g]) / n2;
        }
      }
    }
  }
  for (int g = 0; g < G; ++g) means[g] = mean[g];
}

MvnResult lattice_integral(const Sorted& s, int maxpts, double abseps, double releps, const UniformSource& unif) {
  const int ndim = s.nd - 1;
  const std::vector<long>& P = set_sizes();
  std::vector<double> shift(static_cast<size_t>(kShiftGroup) * ndim);
  std::vector<int> perm(static_cast<size_t>(kShiftGroup) * ndim);
  BatchScratch sc(s.nd);
  MvnResult res;
  res.inform = 1;
  long used = 0;
  int np = std::min(ndim, 10) - 1;
  long shifts = kMinShifts;
  double finest = 0, varest = 0, abserr = 1;
  while (true) {
    double finval = 0, varsqr = 0;
    for (long i0 = 1; i0 <= shifts; i0 += kShiftGroup) {
      const int G = static_cast<int>(std::min<long>(kShiftGroup, shifts - i0 + 1));
      double v[kShiftGroup];
      shifted_set_means(s, ndim, P[np], G, unif, shift, perm, sc, v);
      for (int g = 0; g < G; ++g) {
        const long i = i0 + g;
        double dif = (v[g] - finval) / static_cast<double>(i);
        finval += dif;
        varsqr = static_cast<double>(i - 2) * varsqr / static_cast<double>(i) + dif * dif;
      }
    }
    used += 2 * shifts * P[np];
    double varprd = varest * varsqr;
    finest += (finval - finest) / (1 + varprd);
    if (varsqr > 0) varest = (1 + varprd) / varsqr;
    abserr = 3.5 * std::sqrt(varsqr / (1 + varprd));
    if (!(abserr > std::max(abseps, std::fabs(finest) * releps))) {
      res.inform = 0;
      break;
    }
    if (np < kSizes - 1) {
      ++np;
    } else {
      shifts = std::min(3 * shifts / 2, (maxpts - used) / (2 * P[np]));
      shifts = std::max<long>(kMinShifts, shifts);
    }
    if (used + 2 * shifts * P[np] > maxpts) break;
  }
  res.value = finest;
  res.error = abserr;
  return res;
}

}  // namespace

double c_rand_uniform() { return std::rand() / 2147483647.0; }

// Wichura's algorithm AS 241 (PPND16): rational approximations in three
// ranges, about 16 digits.
double normal_quantile(double p) {
  if (!(p > 0 && p < 1)) return p == 0 ? -kInf : (p == 1 ? kInf : std::numeric_limits<double>::quiet_NaN());
  const double q = p - 0.5;
  return std::fabs(q) <= 0.425 ? quantile_central(q) : quantile_tail(p);
}

void normal_quantile_batch(int n, double* u, double* y) { quantile_batch(n, u, y); }

double normal_cdf_series(double z) { return phi_series(z); }

void normal_cdf_series_batch(int n, const double* z, double* p) { cdf_series_batch(n, z, p); }

double bvn_upper(double h, double k, double r) {
  if (std::isnan(h) || std::isnan(k) || std::isnan(r)) return std::numeric_limits<double>::quiet_NaN();
  if (h == kInf || k == kInf) return 0;
  if (h == -kInf) return k == -kInf ? 1.0 : Phi(-k);
  if (k == -kInf) return Phi(-h);
  const GaussHalf& g = gauss_rule(std::fabs(r));
  const int lg = static_cast<int>(g.x.size());
  double hk = h * k, bvn = 0;
  if (std::fabs(r) < 0.925) {
    double hs = (h * h + k * k) / 2, asr = std::asin(r);
    for (int i = 0; i < lg; ++i) {
      for (int is = -1; is <= 1; is += 2) {
        double sn = std::sin(asr * (is * g.x[i] + 1) / 2);
        bvn += g.w[i] * std::exp((sn * hk - hs) / (1 - sn * sn));
      }
    }
    bvn = bvn * asr / (2 * kTwoPi) + Phi(-h) * Phi(-k);
  } else {
    if (r < 0) {
      k = -k;
      hk = -hk;
    }
    if (std::fabs(r) < 1) {
      double as = (1 - r) * (1 + r), a = std::sqrt(as), bs = (h - k) * (h - k);
      double c = (4 - hk) / 8, d = (12 - hk) / 16;
      bvn = a * std::exp(-(bs / as + hk) / 2) * (1 - c * (bs - as) * (1 - d * bs / 5) / 3 + c * d * as * as / 5);
      if (hk > -160) {
        double b = std::sqrt(bs);
        bvn -= std::exp(-hk / 2) * std::sqrt(kTwoPi) * Phi(-b / a) * b * (1 - c * bs * (1 - d * bs / 5) / 3);
      }
      a /= 2;
      for (int i = 0; i < lg; ++i) {
        for (int is = -1; is <= 1; is += 2) {
          double xs = a * (is * g.x[i] + 1);
          xs *= xs;
          double rs = std::sqrt(1 - xs);
          double asr = -(bs / xs + hk) / 2;
          if (asr > -100)
            bvn += a * g.w[i] * std::exp(asr) *
                   (std::exp(-hk * xs / (2 * (1 + rs) * (1 + rs))) / rs - (1 + c * xs * (1 + d * xs)));
        }
      }
      bvn = -bvn / kTwoPi;
    }
    if (r > 0) {
      bvn += Phi(-std::max(h, k));
    } else {
      bvn = -bvn;
      if (k > h) bvn += h < 0 ? Phi(k) - Phi(h) : Phi(-h) - Phi(-k);
    }
  }
  return std::max(0.0, std::min(1.0, bvn));
}

MvnResult mvn_probability(int n, const double* lower, const double* upper, const int* infin, const double* correl,
                          int maxpts, double abseps, double releps, const UniformSource& unif_in) {
  MvnResult res;
  if (n < 1 || n > 1000) {
    res.value = 0;
    res.error = 1;
    res.inform = 2;
    return res;
  }
  const UniformSource unif = unif_in ? unif_in : UniformSource(c_rand_uniform);
  std::vector<int> keep;
  for (int i = 0; i < n; ++i)
    if (infin[i] >= 0) keep.push_back(i);
  const int nd = static_cast<int>(keep.size());
  res.error = 0;
  if (nd == 0) {
    res.value = 1;
    return res;
  }
  std::vector<double> C(static_cast<size_t>(nd) * nd, 0.0), a(nd), b(nd);
  std::vector<int> inf(nd);
  for (int i = 0; i < nd; ++i) {
    const int oi = keep[i];
    a[i] = lower[oi];
    b[i] = upper[oi];
    inf[i] = infin[oi];
    C[static_cast<size_t>(i) * nd + i] = 1;
    for (int j = 0; j < i; ++j) {
      const int oj = keep[j];
      double r = correl[static_cast<size_t>(oi) * (oi - 1) / 2 + oj];
      C[static_cast<size_t>(i) * nd + j] = r;
      C[static_cast<size_t>(j) * nd + i] = r;
    }
  }
  Sorted s;
  if (!sort_and_factor(C, a, b, inf, s)) {
    res.value = 0;
    res.error = 1;
    res.inform = 3;
    return res;
  }
  if (nd == 1) {
    if (inf[0] == 1)
      res.value = Phi(-a[0]);
    else if (inf[0] == 0)
      res.value = Phi(b[0]);
    else
      res.value = std::max(0.0, Phi(b[0]) - Phi(a[0]));
    return res;
  }
  if (nd == 2) {
    res.value = bvn_rect(a.data(), b.data(), inf.data(), C[1 * nd + 0]);
    return res;
  }
  return lattice_integral(s, maxpts, abseps, releps, unif);
}

double pmvnorm(int n, const double* lower, const double* upper, const int* infin, const double* correl, int maxpts,
               double abseps, double releps, double* error, const UniformSource& unif) {
  MvnResult r = mvn_probability(n, lower, upper, infin, correl, maxpts, abseps, releps, unif);
  if (error) *error = r.error;
  if (r.inform != 0) return -static_cast<double>(r.inform);
  return r.value;
}

double pmvnorm_complement(int n, int maxpts, const double* lower, const double* correl, double* error, double abseps,
                          const UniformSource& unif) {
  if (n < 1 || n > 1000) return pmvnorm(n, lower, lower, nullptr, correl, maxpts, abseps, 0, error, unif);
  std::vector<double> upper(n, 0.0);
  std::vector<int> infin(n, 1);
  return pmvnorm(n, lower, upper.data(), infin.data(), correl, maxpts, abseps, 0, error, unif);
}

double jburden_pnorm(const Eigen::Ref<const Eigen::MatrixXd>& V, int maxpts, double abseps, const UniformSource& unif) {
  const int p = static_cast<int>(V.cols());
  std::vector<double> lower(std::max(p, 0), 0.0), R;
  R.reserve(static_cast<size_t>(std::max(p, 1)) * std::max(p - 1, 0) / 2);
  for (int i = 1; i < p; ++i)
    for (int j = 0; j < i; ++j) R.push_back(V(i, j) / (std::sqrt(V(i, i)) * std::sqrt(V(j, j))));
  double err = 0;
  return pmvnorm_complement(p, maxpts, lower.data(), R.data(), &err, abseps, unif);
}
