// The Firth fitter's weighted cross-products and leverages four samples at a
// time for processors with AVX2 (no fused multiply-adds), for designs of up
// to kMaxCols columns. Every product is rounded as in the array
// expressions; the sums follow Eigen's order for a vectorised sum over an
// array (two packets of two side by side from the first samples, then their
// halves, a pair and an odd last sample on their own), so the results are
// the same bits.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "firth/exp_avx2.h"
#include "firth/firth_internal.h"

namespace firth_detail {

namespace {

#define Q_AVX2 __attribute__((target("avx2")))

// The running sum of one entry in Eigen's order, from the four-lane
// accumulator acc of samples [0, n4) and the products c of the samples
// from n4 on (n - n4 of them).
Q_AVX2 inline double eigen_order_total(__m256d acc, Eigen::Index n, Eigen::Index n4, const double* c) {
  if (n == 0) return 0;
  if (n < 4) {  // one packet of two, or a single sample
    if (n == 1) return c[0];
    double r = c[0] + c[1];
    if (n == 3) r += c[2];
    return r;
  }
  __m128d lo = _mm_add_pd(_mm256_castpd256_pd128(acc), _mm256_extractf128_pd(acc, 1));
  Eigen::Index i = 0;
  if (n - n4 >= 2) {
    lo = _mm_add_pd(lo, _mm_loadu_pd(c));
    i = 2;
  }
  alignas(16) double l[2];
  _mm_store_pd(l, lo);
  double r = l[0] + l[1];
  if (n4 + i < n) r += c[i];
  return r;
}

template <int P, int A0, int A1, bool First>
__attribute__((target("avx2"), always_inline)) inline void gram_step(const double* X, Eigen::Index ld,
                                                                      const double* w, Eigen::Index i, __m256d* acc) {
  const __m256d wi = _mm256_loadu_pd(w + i);
  int k = 0;
  for (int a = A0; a < A1; a++) {
    const __m256d t = _mm256_mul_pd(_mm256_loadu_pd(X + a * ld + i), wi);
    for (int b = a; b < P; b++, k++) {
      const __m256d c = _mm256_mul_pd(t, _mm256_loadu_pd(X + b * ld + i));
      acc[k] = First ? c : _mm256_add_pd(acc[k], c);
    }
  }
}

// The entries (a, b), b >= a, of rows A0 <= a < A1 in one pass (few enough
// running sums to stay in registers).
template <int P, int A0, int A1>
Q_AVX2 void gram_rows(const double* X, Eigen::Index ld, Eigen::Index n, const double* w, double* G) {
  constexpr int K = (A1 - A0) * (2 * P - A0 - A1 + 1) / 2;
  const Eigen::Index n4 = n >= 4 ? n - n % 4 : 0;
  __m256d acc[K];
  for (auto& a : acc) a = _mm256_setzero_pd();
  // the first four samples start the sums (as Eigen's first two packets)
  if (n4 > 0) gram_step<P, A0, A1, true>(X, ld, w, 0, acc);
  for (Eigen::Index i = 4; i < n4; i += 4) gram_step<P, A0, A1, false>(X, ld, w, i, acc);
  int k = 0;
  for (int a = A0; a < A1; a++)
    for (int b = a; b < P; b++, k++) {
      double c[4] = {0, 0, 0, 0};
      for (Eigen::Index i = n4; i < n; i++) c[i - n4] = (X[a * ld + i] * w[i]) * X[b * ld + i];
      G[a * P + b] = G[b * P + a] = eigen_order_total(acc[k], n, n4, c);
    }
}

// Rows grouped so that a pass keeps at most 13 running sums.
template <int P>
Q_AVX2 void gram_p(const double* X, Eigen::Index ld, Eigen::Index n, const double* w, double* G) {
  if constexpr (P <= 4) {
    gram_rows<P, 0, P>(X, ld, n, w, G);
  } else if constexpr (P <= 6) {
    gram_rows<P, 0, 2>(X, ld, n, w, G);
    gram_rows<P, 2, P>(X, ld, n, w, G);
  } else if constexpr (P == 7) {
    gram_rows<P, 0, 1>(X, ld, n, w, G);
    gram_rows<P, 1, 3>(X, ld, n, w, G);
    gram_rows<P, 3, P>(X, ld, n, w, G);
  } else {
    gram_rows<P, 0, 1>(X, ld, n, w, G);
    gram_rows<P, 1, 2>(X, ld, n, w, G);
    gram_rows<P, 2, 4>(X, ld, n, w, G);
    gram_rows<P, 4, P>(X, ld, n, w, G);
  }
}

template <int P>
Q_AVX2 void leverages_p(const double* X, Eigen::Index ld, Eigen::Index n, const double* M, bool lower,
                        const double* wm, double* h) {
  double m[P * P];
  __m256d mv[P * P];
  for (int j = 0; j < P * P; j++) {
    m[j] = M[j];
    mv[j] = _mm256_set1_pd(M[j]);
  }
  // row a of M: m[a + b * P]
  const Eigen::Index n4 = n - n % 4;
  for (Eigen::Index i = 0; i < n4; i += 4) {
    __m256d x[P];
    for (int b = 0; b < P; b++) x[b] = _mm256_loadu_pd(X + b * ld + i);
    __m256d acc = _mm256_setzero_pd();
    for (int a = 0; a < P; a++) {
      const int last = lower ? a : P - 1;
      __m256d z = _mm256_mul_pd(mv[a], x[0]);
      for (int b = 1; b <= last; b++) z = _mm256_add_pd(z, _mm256_mul_pd(mv[a + b * P], x[b]));
      const __m256d s = _mm256_mul_pd(z, lower ? z : x[a]);
      acc = a == 0 ? s : _mm256_add_pd(acc, s);
    }
    _mm256_storeu_pd(h + i, _mm256_mul_pd(acc, _mm256_loadu_pd(wm + i)));
  }
  for (Eigen::Index i = n4; i < n; i++) {
    double acc = 0;
    for (int a = 0; a < P; a++) {
      const int last = lower ? a : P - 1;
      double z = m[a] * X[i];
      for (int b = 1; b <= last; b++) z = z + m[a + b * P] * X[b * ld + i];
      const double s = z * (lower ? z : X[a * ld + i]);
      acc = a == 0 ? s : acc + s;
    }
    h[i] = acc * wm[i];
  }
}

}  // namespace

void logistic_weights_avx2(const double* p, const bool* mask, Eigen::Index n, double* w, double* wm) {
  const __m256d one = _mm256_set1_pd(1.0);
  const Eigen::Index n4 = n - n % 4;
  for (Eigen::Index i = 0; i < n4; i += 4) {
    int32_t m4 = 0;
    std::memcpy(&m4, mask + i, 4);
    const __m256i mb = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(m4));
    const __m256d in = _mm256_castsi256_pd(_mm256_cmpgt_epi64(mb, _mm256_setzero_si256()));
    const __m256d pi = _mm256_loadu_pd(p + i);
    const __m256d pw = _mm256_mul_pd(pi, _mm256_sub_pd(one, pi));
    _mm256_storeu_pd(w + i, _mm256_blendv_pd(one, pw, in));
    _mm256_storeu_pd(wm + i, _mm256_and_pd(pw, in));
  }
  for (Eigen::Index i = n4; i < n; i++) {
    w[i] = mask[i] ? p[i] * (1 - p[i]) : 1.0;
    wm[i] = mask[i] ? w[i] : 0.0;
  }
}

bool weighted_gram_avx2(const double* X, Eigen::Index ld, Eigen::Index n, Eigen::Index p, const double* w,
                        double* G) {
  switch (p) {
    case 1: gram_p<1>(X, ld, n, w, G); return true;
    case 2: gram_p<2>(X, ld, n, w, G); return true;
    case 3: gram_p<3>(X, ld, n, w, G); return true;
    case 4: gram_p<4>(X, ld, n, w, G); return true;
    case 5: gram_p<5>(X, ld, n, w, G); return true;
    case 6: gram_p<6>(X, ld, n, w, G); return true;
    case 7: gram_p<7>(X, ld, n, w, G); return true;
    case 8: gram_p<8>(X, ld, n, w, G); return true;
    default: return false;
  }
}

bool leverages_avx2(const double* X, Eigen::Index ld, Eigen::Index n, Eigen::Index p, const double* M, bool lower,
                    const double* wm, double* h) {
  switch (p) {
    case 1: leverages_p<1>(X, ld, n, M, lower, wm, h); return true;
    case 2: leverages_p<2>(X, ld, n, M, lower, wm, h); return true;
    case 3: leverages_p<3>(X, ld, n, M, lower, wm, h); return true;
    case 4: leverages_p<4>(X, ld, n, M, lower, wm, h); return true;
    case 5: leverages_p<5>(X, ld, n, M, lower, wm, h); return true;
    case 6: leverages_p<6>(X, ld, n, M, lower, wm, h); return true;
    case 7: leverages_p<7>(X, ld, n, M, lower, wm, h); return true;
    case 8: leverages_p<8>(X, ld, n, M, lower, wm, h); return true;
    default: return false;
  }
}

}  // namespace firth_detail
