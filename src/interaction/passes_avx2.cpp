// The interaction passes four samples at a time (AVX2, no fused
// multiply-adds): each sample's arithmetic as in the two-wide form, the
// running sums kept in its lane order (see firth/exp_avx2.h).
#include <immintrin.h>

#include <cmath>

#include "firth/exp_avx512.h"
#include "interaction/passes.h"

namespace interaction {
namespace passes {

namespace {

// The attribute enables AVX2 for the marked functions alone, so the rest of the file needs no
// special flag; these functions may run only on a processor that has AVX2.
#define Q_AVX2 __attribute__((target("avx2")))
#define Q_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Entries in the upper triangle of a p x p matrix, diagonal included: 3, 6 and 10 for p = 2, 3 and
// 4.
constexpr int tri(int p) { return p * (p + 1) / 2; }

// Upper-triangle entries (j, k), k >= j, in row order, into out[j * PP + k].
template <int PP>
void unpack_tri(const double* t, double* out) {
  int n = 0;
  // For PP = 3 the six values land in out[0], 1, 2, 4, 5 and 8; entries below the diagonal are
  // left as they were. Values are assigned, not added, so the tail samples have to come after this
  // call.
  for (int j = 0; j < PP; j++)
    for (int k = j; k < PP; k++) out[j * PP + k] = t[n++];
}

// Adds the products h_j * h_k of the samples from i on to acc. Half takes the two samples i and i
// + 1 instead of four; column j of H starts at H + j * N.
template <int PP, bool Half>
Q_AVX2_INLINE void cross_step(const double* H, Eigen::Index N, Eigen::Index i, __m256d* acc) {
  __m256d h[PP], x[tri(PP)];
  for (int j = 0; j < PP; j++) h[j] = simd4::load<Half>(H + j * N + i);
  int n = 0;
  // The order of x must match the order in which unpack_tri reads the finished sums.
  for (int j = 0; j < PP; j++)
    for (int k = j; k < PP; k++) x[n++] = _mm256_mul_pd(h[j], h[k]);
  simd4::add_pairs<tri(PP), Half>(acc, x);
}

template <int PP, bool Half>
Q_AVX2_INLINE void cross_r_step(const double* H, Eigen::Index N, const double* Rd, Eigen::Index i, __m256d* acc) {
  __m256d x[PP];
  const __m256d r = simd4::load<Half>(Rd + i);
  for (int j = 0; j < PP; j++) x[j] = _mm256_mul_pd(simd4::load<Half>(H + j * N + i), r);
  simd4::add_pairs<PP, Half>(acc, x);
}

// Coefficients already repeated across the lanes; the arrays belong to hc3_sums_avx2 and live only
// for its call.
struct hc3_consts {
  const __m256d* ai;
  const __m256d* bt;
};

// Each sample adds d * (ai h)(ai h)', with d = r^2 / (1 - h' ai h)^2 and r = R - h' b. For ai the
// identity, h = (0.5, 0.5) and r = 1, the leverage is 0.5, d = 1 / 0.25 = 4 and each entry gains 4
// * 0.25 = 1.
template <int PP, bool Half>
Q_AVX2_INLINE void hc3_step(const double* H, Eigen::Index N, const hc3_consts& c, const double* R, const double* m,
                            Eigen::Index i, __m256d* acc) {
  const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  __m256d h[PP], ha[PP], x[tri(PP)];
  for (int j = 0; j < PP; j++) h[j] = simd4::load<Half>(H + j * N + i);
  for (int j = 0; j < PP; j++) {
    // Adding zero alters only a product of -0.0, which becomes +0.0, just as in a sum that starts
    // from 0.0.
    ha[j] = _mm256_add_pd(_mm256_mul_pd(h[0], c.ai[j * PP]), zero);
    for (int k = 1; k < PP; k++) ha[j] = _mm256_add_pd(ha[j], _mm256_mul_pd(h[k], c.ai[j * PP + k]));
  }
  __m256d lev = _mm256_add_pd(_mm256_mul_pd(ha[0], h[0]), zero);
  for (int j = 1; j < PP; j++) lev = _mm256_add_pd(lev, _mm256_mul_pd(ha[j], h[j]));
  const __m256d om = _mm256_sub_pd(one, lev);
  __m256d r = simd4::load<Half>(R + i);
  for (int j = 0; j < PP; j++) r = _mm256_sub_pd(r, _mm256_mul_pd(h[j], c.bt[j]));
  const __m256d mi = _mm256_cmp_pd(simd4::load<Half>(m + i), one, _CMP_EQ_OQ);
  // The comparison yields all-one or all-zero bits, so the AND turns the weight of a sample whose
  // m is not 1 into +0.0 even if the quotient is NaN or infinite, which multiplying by m would not
  // do.
  const __m256d di = _mm256_and_pd(_mm256_div_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(om, om)), mi);
  int n = 0;
  for (int j = 0; j < PP; j++) {
    const __m256d xj = _mm256_mul_pd(di, ha[j]);
    for (int k = j; k < PP; k++) x[n++] = _mm256_mul_pd(xj, ha[k]);
  }
  simd4::add_pairs<tri(PP), Half>(acc, x);
}

struct newton_io {
  // pr0 may be null, and the probabilities are then computed from the linear predictor.
  const double *off, *y, *m, *pr0;
  double *eta, *pr;
};

// The linear predictor and the probabilities of four samples (eta, pr).
template <int PP, bool Half>
Q_AVX2_INLINE void newton_probs(const double* H, Eigen::Index N, const __m256d* bj, const newton_io& io,
                                Eigen::Index i, __m256d& bad) {
  const __m256d one = _mm256_set1_pd(1.0), lim = _mm256_set1_pd(30.0);
  // Only the sign bit is set in -0.0: and-not with it gives the absolute value, xor the negation.
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d e = simd4::load<Half>(io.off + i);
  for (int j = 0; j < PP; j++) e = _mm256_add_pd(e, _mm256_mul_pd(simd4::load<Half>(H + j * N + i), bj[j]));
  const __m256d mi = _mm256_cmp_pd(simd4::load<Half>(io.m + i), one, _CMP_EQ_OQ);
  const __m256d inside = _mm256_cmp_pd(_mm256_andnot_pd(sign, e), lim, _CMP_LE_OQ);
  // Marks lanes with m = 1 whose predictor is beyond 30 in size or NaN, since the ordered
  // comparison is false for NaN. 30 passes and 30.5 is marked; a sample with another m never is.
  // Marks accumulate over the calls.
  bad = _mm256_or_pd(bad, _mm256_andnot_pd(inside, mi));
  simd4::store<Half>(io.eta + i, e);
  const __m256d p = io.pr0 ? simd4::load<Half>(io.pr0 + i)
                           : _mm256_div_pd(one, _mm256_add_pd(one, simd4::exp_pd(_mm256_xor_pd(e, sign))));
  simd4::store<Half>(io.pr + i, p);
}

// The score and information terms of four samples from their probabilities
// (entries: the score, then the information's upper triangle).
template <int PP, bool Half>
Q_AVX2_INLINE void newton_accumulate(const double* H, Eigen::Index N, const newton_io& io, Eigen::Index i,
                                     __m256d* acc) {
  const __m256d one = _mm256_set1_pd(1.0);
  __m256d h[PP], x[PP + tri(PP)];
  for (int j = 0; j < PP; j++) h[j] = simd4::load<Half>(H + j * N + i);
  const __m256d mi = _mm256_cmp_pd(simd4::load<Half>(io.m + i), one, _CMP_EQ_OQ);
  // Reads back what the probability pass stored, so that pass must already have covered these
  // samples.
  const __m256d p = simd4::load<Half>(io.pr + i);
  // Residual and weight are zeroed where m is not 1. With y = 1, p = 0.8 and h_j = 2, the score
  // term is 2 * 0.2 = 0.4 and the diagonal information term 4 * 0.16 = 0.64.
  const __m256d r = _mm256_and_pd(_mm256_sub_pd(simd4::load<Half>(io.y + i), p), mi);
  const __m256d w = _mm256_and_pd(_mm256_mul_pd(p, _mm256_sub_pd(one, p)), mi);
  int n = PP;
  for (int j = 0; j < PP; j++) {
    x[j] = _mm256_mul_pd(h[j], r);
    const __m256d hw = _mm256_mul_pd(h[j], w);
    for (int k = j; k < PP; k++) x[n++] = _mm256_mul_pd(hw, h[k]);
  }
  simd4::add_pairs<PP + tri(PP), Half>(acc, x);
}

}  // namespace

template <int PP>
Q_AVX2 void cross_sums_avx2(const double* H, Eigen::Index N, const double* R, Eigen::Index P, double* A,
                            double* HtR) {
  constexpr int K = tri(PP);
  // N = 11 gives N4 = 8 and NV = 10: two full steps, a half step for samples 8 and 9, and the tail
  // for sample 10. With N = 9 both are 8 and the half step is skipped.
  const Eigen::Index N4 = N - N % 4, NV = N - N % 2;
  // Two entries share one register, so an odd K rounds up: 3 entries take 2 registers.
  __m256d acc[(K + 1) / 2];
  for (auto& a : acc) a = _mm256_setzero_pd();
  for (Eigen::Index i = 0; i < N4; i += 4) cross_step<PP, false>(H, N, i, acc);
  if (NV > N4) cross_step<PP, true>(H, N, N4, acc);
  double t[K];
  simd4::finish_pairs<K>(acc, t);
  unpack_tri<PP>(t, A);
  cross_tail<PP>(H, N, NV, A);
  for (Eigen::Index c = 0; c < P; c++) {
    const double* Rd = R + c * N;
    __m256d racc[(PP + 1) / 2];
    // Each column of R has its own sums, so the registers restart from zero here; the result fills
    // column c of HtR, PP values long.
    for (auto& a : racc) a = _mm256_setzero_pd();
    for (Eigen::Index i = 0; i < N4; i += 4) cross_r_step<PP, false>(H, N, Rd, i, racc);
    if (NV > N4) cross_r_step<PP, true>(H, N, Rd, N4, racc);
    double* out = HtR + c * PP;
    simd4::finish_pairs<PP>(racc, out);
    cross_r_tail<PP>(H, N, NV, Rd, out);
  }
}

template <int PP>
Q_AVX2 void hc3_sums_avx2(const double* H, Eigen::Index N, const double* ai_, const double* b, const double* R,
                          const double* m, double* V) {
  constexpr int K = tri(PP);
  const Eigen::Index N4 = N - N % 4, NV = N - N % 2;
  __m256d ai[PP * PP], bt[PP], acc[(K + 1) / 2];
  // ai_ is read as PP rows of PP values; hc3_step picks entry (j, k) at j * PP + k.
  for (int j = 0; j < PP * PP; j++) ai[j] = _mm256_set1_pd(ai_[j]);
  for (int j = 0; j < PP; j++) bt[j] = _mm256_set1_pd(b[j]);
  for (auto& a : acc) a = _mm256_setzero_pd();
  const hc3_consts c{ai, bt};
  for (Eigen::Index i = 0; i < N4; i += 4) hc3_step<PP, false>(H, N, c, R, m, i, acc);
  if (NV > N4) hc3_step<PP, true>(H, N, c, R, m, N4, acc);
  double t[K];
  simd4::finish_pairs<K>(acc, t);
  unpack_tri<PP>(t, V);
  hc3_tail<PP>(H, N, NV, ai_, b, R, m, V);
}

template <int PP>
Q_AVX2 bool newton_sums_avx2(const double* H, Eigen::Index N, const double* b, const double* off, const double* y,
                             const double* m, const double* pr0, double* eta, double* pr, double* score,
                             double* info) {
  constexpr int K = PP + tri(PP);
  const Eigen::Index N4 = N - N % 4, NV = N - N % 2;
  __m256d bj[PP], acc[(K + 1) / 2];
  for (int j = 0; j < PP; j++) bj[j] = _mm256_set1_pd(b[j]);
  for (auto& a : acc) a = _mm256_setzero_pd();
  __m256d bad = _mm256_setzero_pd();
  const newton_io io{off, y, m, pr0, eta, pr};
  // The probabilities first (each sample on its own: long chains that
  // overlap across samples; eight at a time where the processor can), then
  // the sums from them.
  Eigen::Index i0 = 0;
  bool bad8 = false;
  // The eight-wide pass fills eta and pr for the samples before i0, a multiple of 8, and the
  // four-wide loop goes on from there. For N = 23 it covers 0-15, the loop 16-19, the half step
  // 20-21 and the tail 22. When pr0 is given there is no exponential to compute, and i0 stays 0.
  if (!pr0 && simd4::have_avx512()) i0 = newton_probs_avx512<PP>(H, N, b, off, m, eta, pr, bad8);
  for (Eigen::Index i = i0; i < N4; i += 4) newton_probs<PP, false>(H, N, bj, io, i, bad);
  if (NV > N4) newton_probs<PP, true>(H, N, bj, io, N4, bad);
  // Starts at 0, not i0, because the eight-wide pass stores probabilities but adds nothing to acc.
  for (Eigen::Index i = 0; i < N4; i += 4) newton_accumulate<PP, false>(H, N, io, i, acc);
  if (NV > N4) newton_accumulate<PP, true>(H, N, io, N4, acc);
  // One marked lane is enough to make the result false; the sums are still completed.
  bool ok = _mm256_movemask_pd(bad) == 0 && !bad8;
  double t[K];
  simd4::finish_pairs<K>(acc, t);
  for (int j = 0; j < PP; j++) score[j] = t[j];
  unpack_tri<PP>(t + PP, info);
  // The tail call stands left of && so that it runs even when ok is already false; swapped, the
  // last sample could be left out of eta, pr and the sums.
  return newton_tail<PP>(H, N, NV, b, off, y, m, pr0, eta, pr, score, info) && ok;
}

// The templates are defined in this source file, so each size used elsewhere has to be
// instantiated here; another PP needs a line below.
#define Q_INSTANTIATE(PP)                                                                                      \
  template void cross_sums_avx2<PP>(const double*, Eigen::Index, const double*, Eigen::Index, double*, double*); \
  template void hc3_sums_avx2<PP>(const double*, Eigen::Index, const double*, const double*, const double*,    \
                                  const double*, double*);                                                      \
  template bool newton_sums_avx2<PP>(const double*, Eigen::Index, const double*, const double*, const double*, \
                                     const double*, const double*, double*, double*, double*, double*);
Q_INSTANTIATE(2)
Q_INSTANTIATE(3)
Q_INSTANTIATE(4)

}  // namespace passes
}  // namespace interaction
