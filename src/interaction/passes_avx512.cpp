// The probabilities of the Newton passes eight samples at a time for
// processors with AVX-512: each sample's operations as in the four-wide pass
// and its exponential (firth/exp_avx2.h), in the same order and without
// fused multiply-adds, so each sample gets the same bits.
#pragma GCC optimize("fp-contract=off")
#include <immintrin.h>

#include <atomic>
#include <cstdint>

#include "interaction/passes.h"

namespace interaction {
namespace passes {

namespace {

#define Q_AVX512 __attribute__((target("avx512f")))
#define Q_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

std::atomic<bool> allowed{true};

Q_AVX512_INLINE __m512d neg(__m512d x) {
  return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(x), _mm512_set1_epi64(INT64_MIN)));
}

// simd4::exp_pd, eight lanes.
Q_AVX512_INLINE __m512d exp8(__m512d x0) {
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

}  // namespace

bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes && allowed.load(std::memory_order_relaxed);
}

void allow_avx512(bool allow) { allowed.store(allow, std::memory_order_relaxed); }

template <int PP>
Q_AVX512 Eigen::Index newton_probs_avx512(const double* H, Eigen::Index N, const double* b, const double* off,
                                          const double* m, double* eta, double* pr, bool& bad) {
  const Eigen::Index N8 = N - N % 8;
  const __m512d one = _mm512_set1_pd(1.0), lim = _mm512_set1_pd(30.0);
  __m512d bj[PP];
  for (int j = 0; j < PP; j++) bj[j] = _mm512_set1_pd(b[j]);
  __mmask8 out = 0;
  for (Eigen::Index i = 0; i < N8; i += 8) {
    __m512d e = _mm512_loadu_pd(off + i);
    for (int j = 0; j < PP; j++) e = _mm512_add_pd(e, _mm512_mul_pd(_mm512_loadu_pd(H + j * N + i), bj[j]));
    const __mmask8 mi = _mm512_cmp_pd_mask(_mm512_loadu_pd(m + i), one, _CMP_EQ_OQ);
    const __mmask8 inside = _mm512_cmp_pd_mask(_mm512_abs_pd(e), lim, _CMP_LE_OQ);
    out = static_cast<__mmask8>(out | (mi & static_cast<__mmask8>(~inside)));
    _mm512_storeu_pd(eta + i, e);
    _mm512_storeu_pd(pr + i, _mm512_div_pd(one, _mm512_add_pd(one, exp8(neg(e)))));
  }
  bad = out != 0;
  return N8;
}

template Eigen::Index newton_probs_avx512<2>(const double*, Eigen::Index, const double*, const double*, const double*,
                                             double*, double*, bool&);
template Eigen::Index newton_probs_avx512<3>(const double*, Eigen::Index, const double*, const double*, const double*,
                                             double*, double*, bool&);
template Eigen::Index newton_probs_avx512<4>(const double*, Eigen::Index, const double*, const double*, const double*,
                                             double*, double*, bool&);

}  // namespace passes
}  // namespace interaction
