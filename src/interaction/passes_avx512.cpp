// The probabilities of the Newton passes eight samples at a time for
// processors with AVX-512: each sample's operations as in the four-wide pass
// and its exponential (firth/exp_avx512.h), in the same order and without
// fused multiply-adds, so each sample gets the same bits.
#pragma GCC optimize("fp-contract=off")
#include <immintrin.h>

#include "firth/exp_avx512.h"
#include "interaction/passes.h"

namespace interaction {
namespace passes {

#define Q_AVX512 __attribute__((target("avx512f")))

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
    _mm512_storeu_pd(pr + i, _mm512_div_pd(one, _mm512_add_pd(one, simd4::exp8(simd4::neg8(e)))));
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
