// The exponential of exp_avx2.h eight doubles at a time for processors with
// AVX-512, lane for lane the same bits. A file that calls exp8 must be
// compiled without fused multiply-adds (with AVX-512 the compiler may fuse a
// product and a sum): it begins with #pragma GCC optimize("fp-contract=off").
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace simd4 {

// True where the processor has AVX-512 and the eight-wide passes may run.
bool have_avx512();
// For tests: allow (the default) or refuse the eight-wide passes.
void allow_avx512(bool allow);

__attribute__((target("avx512f"), always_inline)) inline __m512d neg8(__m512d x) {
  return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(x), _mm512_set1_epi64(INT64_MIN)));
}

// exp_pd of exp_avx2.h on eight lanes: the same operations in the same order.
__attribute__((target("avx512f"), always_inline)) inline __m512d exp8(__m512d x0) {
  const __m512d one = _mm512_set1_pd(1.0), two = _mm512_set1_pd(2.0), half = _mm512_set1_pd(0.5);
  __m512d x = _mm512_max_pd(_mm512_set1_pd(-709.784), _mm512_min_pd(_mm512_set1_pd(709.784), x0));
  const __m512d fx = _mm512_roundscale_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(1.4426950408889634073599), x), half),
                                          _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  x = _mm512_sub_pd(x, _mm512_mul_pd(fx, _mm512_set1_pd(0.693145751953125)));
  x = _mm512_sub_pd(x, _mm512_mul_pd(fx, _mm512_set1_pd(1.42860682030941723212e-6)));
  const __m512d x2 = _mm512_mul_pd(x, x);
  __m512d px = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(1.26177193074810590878e-4), x2),
                             _mm512_set1_pd(3.02994407707441961300e-2));
  px = _mm512_add_pd(_mm512_mul_pd(px, x2), _mm512_set1_pd(9.99999999999999999910e-1));
  px = _mm512_mul_pd(px, x);
  __m512d qx = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(3.00198505138664455042e-6), x2),
                             _mm512_set1_pd(2.52448340349684104192e-3));
  qx = _mm512_add_pd(_mm512_mul_pd(qx, x2), _mm512_set1_pd(2.27265548208155028766e-1));
  qx = _mm512_add_pd(_mm512_mul_pd(qx, x2), _mm512_set1_pd(2.00000000000000000009e0));
  x = _mm512_div_pd(px, _mm512_sub_pd(qx, px));
  x = _mm512_add_pd(_mm512_mul_pd(two, x), one);
  const __m512i bias = _mm512_set1_epi64(1023);
  const __m256i n32 = _mm512_cvtpd_epi32(fx);
  const __m512i nn = _mm512_cvtepi32_epi64(n32);
  const __m512i n1 = _mm512_cvtepi32_epi64(_mm256_srai_epi32(n32, 1));
  const __m512i n2 = _mm512_sub_epi64(nn, n1);
  const __m512d f1 = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(n1, bias), 52));
  const __m512d f2 = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(n2, bias), 52));
  return _mm512_max_pd(x0, _mm512_mul_pd(_mm512_mul_pd(f1, x), f2));
}

}  // namespace simd4
