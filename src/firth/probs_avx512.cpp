// Clamped logistic means eight samples at a time for processors with
// AVX-512: each sample's operations as in the four-wide pass (exp8, then
// 1 - 1 / (1 + e) and the clamps), so the same bits.
#pragma GCC optimize("fp-contract=off")
#include <immintrin.h>

#include "firth/exp_avx512.h"
#include "firth/firth_internal.h"

namespace firth_detail {

__attribute__((target("avx512f"))) Eigen::Index clamped_probs_avx512(const double* eta, Eigen::Index n, double* e,
                                                                     double* p, double hi, double lo) {
  const __m512d one = _mm512_set1_pd(1.0), c30 = _mm512_set1_pd(30.0), m30 = _mm512_set1_pd(-30.0);
  const __m512d vhi = _mm512_set1_pd(hi), vlo = _mm512_set1_pd(lo);
  const Eigen::Index n8 = n - n % 8;
  for (Eigen::Index i = 0; i < n8; i += 8) {
    const __m512d x = _mm512_loadu_pd(eta + i);
    const __m512d ex = simd4::exp8(x);
    _mm512_storeu_pd(e + i, ex);
    __m512d pr = _mm512_sub_pd(one, _mm512_div_pd(one, _mm512_add_pd(one, ex)));
    pr = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, c30, _CMP_GT_OQ), pr, vhi);
    pr = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, m30, _CMP_LT_OQ), pr, vlo);
    _mm512_storeu_pd(p + i, pr);
  }
  return n8;
}

}  // namespace firth_detail
