// Clamped logistic means four samples at a time for processors with AVX2:
// the exponential of Eigen's two-wide packet form (std::exp on an odd last
// sample, as Eigen's array loop ends), then 1 - 1 / (1 + e) and the clamps,
// the same bits as the array expressions.
#include <immintrin.h>

#include <cmath>

#include "firth/exp_avx2.h"
#include "firth/exp_avx512.h"
#include "firth/firth_internal.h"

namespace firth_detail {

namespace {

template <bool Half>
__attribute__((target("avx2"), always_inline)) inline void probs_step(const double* eta, double* e, double* p,
                                                                       __m256d hi, __m256d lo) {
  const __m256d one = _mm256_set1_pd(1.0), c30 = _mm256_set1_pd(30.0), m30 = _mm256_set1_pd(-30.0);
  const __m256d x = simd4::load<Half>(eta);
  const __m256d ex = simd4::exp_pd(x);
  simd4::store<Half>(e, ex);
  __m256d pr = _mm256_sub_pd(one, _mm256_div_pd(one, _mm256_add_pd(one, ex)));
  pr = _mm256_blendv_pd(pr, hi, _mm256_cmp_pd(x, c30, _CMP_GT_OQ));
  pr = _mm256_blendv_pd(pr, lo, _mm256_cmp_pd(x, m30, _CMP_LT_OQ));
  simd4::store<Half>(p, pr);
}

}  // namespace

__attribute__((target("avx2"))) void clamped_probs_avx2(const double* eta, Eigen::Index n, double* e, double* p,
                                                        double eps) {
  const double hi = 1 / (1 + eps), lo = eps / (1 + eps);
  const __m256d vhi = _mm256_set1_pd(hi), vlo = _mm256_set1_pd(lo);
  const Eigen::Index n4 = n - n % 4, n2 = n - n % 2;
  const Eigen::Index i0 = simd4::have_avx512() ? clamped_probs_avx512(eta, n, e, p, hi, lo) : 0;
  for (Eigen::Index i = i0; i < n4; i += 4) probs_step<false>(eta + i, e + i, p + i, vhi, vlo);
  if (n2 > n4) probs_step<true>(eta + n4, e + n4, p + n4, vhi, vlo);
  for (Eigen::Index i = n2; i < n; i++) {
    e[i] = std::exp(eta[i]);
    p[i] = eta[i] > 30 ? hi : eta[i] < -30 ? lo : 1 - 1 / (1 + e[i]);
  }
}

}  // namespace firth_detail
