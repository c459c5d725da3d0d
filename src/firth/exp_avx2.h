// Eigen's packet exponential of doubles (the rational Cephes form without
// fused multiply-adds, as the two-wide SSE2 build evaluates it), four doubles
// at a time for processors with AVX2: the same operations in the same order
// on every lane, so each lane returns the bits of the two-wide form.
#pragma once

#include <immintrin.h>

namespace simd4 {

// True where the processor has AVX2 and the four-wide passes may run.
bool have_avx2();
// For tests: allow (the default) or refuse the four-wide passes.
void allow_avx2(bool allow);

__attribute__((target("avx2"), always_inline)) inline __m256d exp_pd(__m256d x0) {
  const __m256d one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0), half = _mm256_set1_pd(0.5);
  __m256d x = _mm256_max_pd(_mm256_set1_pd(-709.784), _mm256_min_pd(_mm256_set1_pd(709.784), x0));
  const __m256d fx =
      _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(1.4426950408889634073599), x), half));
  x = _mm256_sub_pd(x, _mm256_mul_pd(fx, _mm256_set1_pd(0.693145751953125)));
  x = _mm256_sub_pd(x, _mm256_mul_pd(fx, _mm256_set1_pd(1.42860682030941723212e-6)));
  const __m256d x2 = _mm256_mul_pd(x, x);
  __m256d px = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(1.26177193074810590878e-4), x2),
                             _mm256_set1_pd(3.02994407707441961300e-2));
  px = _mm256_add_pd(_mm256_mul_pd(px, x2), _mm256_set1_pd(9.99999999999999999910e-1));
  px = _mm256_mul_pd(px, x);
  __m256d qx = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(3.00198505138664455042e-6), x2),
                             _mm256_set1_pd(2.52448340349684104192e-3));
  qx = _mm256_add_pd(_mm256_mul_pd(qx, x2), _mm256_set1_pd(2.27265548208155028766e-1));
  qx = _mm256_add_pd(_mm256_mul_pd(qx, x2), _mm256_set1_pd(2.00000000000000000009e0));
  x = _mm256_div_pd(px, _mm256_sub_pd(qx, px));
  x = _mm256_add_pd(_mm256_mul_pd(two, x), one);
  // x 2^fx as two exact powers of two: at most one rounding, as the
  // two-wide form's four factors
  const __m256i bias = _mm256_set1_epi64x(1023);
  const __m128i n32 = _mm256_cvtpd_epi32(fx);
  const __m256i nn = _mm256_cvtepi32_epi64(n32);
  const __m256i n1 = _mm256_cvtepi32_epi64(_mm_srai_epi32(n32, 1));
  const __m256i n2 = _mm256_sub_epi64(nn, n1);
  const __m256d f1 = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(n1, bias), 52));
  const __m256d f2 = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(n2, bias), 52));
  return _mm256_max_pd(x0, _mm256_mul_pd(_mm256_mul_pd(f1, x), f2));
}

// Lanes 0-1 loaded (2-3 zero) or all four.
template <bool Half>
__attribute__((target("avx2"), always_inline)) inline __m256d load(const double* p) {
  if (Half) return _mm256_maskload_pd(p, _mm256_set_epi64x(0, 0, -1, -1));
  return _mm256_loadu_pd(p);
}
template <bool Half>
__attribute__((target("avx2"), always_inline)) inline void store(double* p, __m256d x) {
  if (Half)
    _mm_storeu_pd(p, _mm256_castpd256_pd128(x));
  else
    _mm256_storeu_pd(p, x);
}

// Running sums in the lane order of two-wide packets: sums of K entries of
// four samples i..i+3 (x[k], one entry a vector) added to acc[k / 2], entry
// 2k in lanes 0-1 and 2k + 1 in lanes 2-3, samples i, i + 1 first, then i +
// 2, i + 3 (Half: only i, i + 1). Lane l of an entry then holds what lane l
// of a two-wide running sum holds.
template <int K, bool Half>
__attribute__((target("avx2"), always_inline)) inline void add_pairs(__m256d* acc, const __m256d* x) {
  for (int k = 0; k + 1 < K; k += 2) {
    acc[k / 2] = _mm256_add_pd(acc[k / 2], _mm256_permute2f128_pd(x[k], x[k + 1], 0x20));
    if (!Half) acc[k / 2] = _mm256_add_pd(acc[k / 2], _mm256_permute2f128_pd(x[k], x[k + 1], 0x31));
  }
  if (K % 2) {
    acc[K / 2] = _mm256_add_pd(acc[K / 2], x[K - 1]);
    if (!Half) acc[K / 2] = _mm256_add_pd(acc[K / 2], _mm256_permute2f128_pd(x[K - 1], x[K - 1], 0x11));
  }
}

// Entry k of the sums: lane 0 + lane 1 of its pair, as a two-wide packet's sum.
template <int K>
__attribute__((target("avx2"))) inline void finish_pairs(const __m256d* acc, double* out) {
  for (int k = 0; k < K; k++) {
    alignas(32) double l[4];
    _mm256_store_pd(l, acc[k / 2]);
    out[k] = k % 2 ? l[2] + l[3] : l[0] + l[1];
  }
}

}  // namespace simd4
