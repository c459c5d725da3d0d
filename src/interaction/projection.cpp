// The adjusted columns of an interaction design, for up to four basis
// columns and one or two interacting columns, in packets of two samples
// (SSE2, which every x86-64 processor has), two packets per group of four,
// or four samples to a packet where the processor has AVX2 (the same bits).
#include "interaction/projection.h"

#include <immintrin.h>

#include "firth/exp_avx2.h"

namespace interaction {
namespace passes {

namespace {

constexpr int kMaxBasis = 4;
constexpr int kMaxProducts = 2;

#define Q_INLINE __attribute__((always_inline)) inline

struct kernel_io {
  const double *X, *E, *G;
  double *He, *Hg;
  Eigen::Index N;
  bool flip, adj_g;
};

// Pass 1 over two samples ii, ii + 1 into one lane pair acc[.].
template <int K, int Q>
Q_INLINE void pass1_step(const kernel_io io, Eigen::Index ii, __m128d* acc) {
  const Eigen::Index N = io.N;
  __m128d g = _mm_loadu_pd(io.G + ii);
  if (io.flip) g = _mm_sub_pd(_mm_set1_pd(2.0), g);
  __m128d x[K > 0 ? K : 1];
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) x[k] = _mm_loadu_pd(io.X + k * N + ii);
  if (io.adj_g) {
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) acc[k] = _mm_add_pd(acc[k], _mm_mul_pd(x[k], g));
  }
#pragma GCC unroll 8
  for (int j = 0; j < Q; j++) {
    const __m128d xe = _mm_mul_pd(_mm_loadu_pd(io.E + j * N + ii), g);
    _mm_storeu_pd(io.He + j * N + ii, xe);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) acc[(1 + j) * K + k] = _mm_add_pd(acc[(1 + j) * K + k], _mm_mul_pd(x[k], xe));
  }
}

// Pass 2 over two samples into one lane pair of the sums of squares.
template <int K, int Q>
Q_INLINE void pass2_step(const kernel_io io, Eigen::Index ii, const __m128d* pj, __m128d* acc) {
  const Eigen::Index N = io.N;
  __m128d x[K > 0 ? K : 1];
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) x[k] = _mm_loadu_pd(io.X + k * N + ii);
  if (io.adj_g) {
    __m128d r = _mm_loadu_pd(io.G + ii);
    if (io.flip) r = _mm_sub_pd(_mm_set1_pd(2.0), r);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) r = _mm_sub_pd(r, _mm_mul_pd(x[k], pj[k]));
    _mm_storeu_pd(io.Hg + ii, r);
    acc[0] = _mm_add_pd(acc[0], _mm_mul_pd(r, r));
  }
#pragma GCC unroll 8
  for (int j = 0; j < Q; j++) {
    __m128d r = _mm_loadu_pd(io.He + j * N + ii);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) r = _mm_sub_pd(r, _mm_mul_pd(x[k], pj[(1 + j) * K + k]));
    _mm_storeu_pd(io.He + j * N + ii, r);
    acc[1 + j] = _mm_add_pd(acc[1 + j], _mm_mul_pd(r, r));
  }
}

// The sum of four lanes held in two packets: (0 + 1) + (2 + 3).
inline double lanes_sum(__m128d lo, __m128d hi) {
  alignas(16) double l[4];
  _mm_store_pd(l, lo);
  _mm_store_pd(l + 2, hi);
  return (l[0] + l[1]) + (l[2] + l[3]);
}

#define Q_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The same passes four samples to a packet (AVX2): lanes 0-3 of one packet
// hold what lo and hi hold above, so the sums are the same bits.
template <int K, int Q>
Q_AVX2_INLINE void pass1_step4(const kernel_io io, Eigen::Index i, __m256d* acc) {
  const Eigen::Index N = io.N;
  __m256d g = _mm256_loadu_pd(io.G + i);
  if (io.flip) g = _mm256_sub_pd(_mm256_set1_pd(2.0), g);
  __m256d x[K > 0 ? K : 1];
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) x[k] = _mm256_loadu_pd(io.X + k * N + i);
  if (io.adj_g) {
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) acc[k] = _mm256_add_pd(acc[k], _mm256_mul_pd(x[k], g));
  }
#pragma GCC unroll 8
  for (int j = 0; j < Q; j++) {
    const __m256d xe = _mm256_mul_pd(_mm256_loadu_pd(io.E + j * N + i), g);
    _mm256_storeu_pd(io.He + j * N + i, xe);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++)
      acc[(1 + j) * K + k] = _mm256_add_pd(acc[(1 + j) * K + k], _mm256_mul_pd(x[k], xe));
  }
}

template <int K, int Q>
Q_AVX2_INLINE void pass2_step4(const kernel_io io, Eigen::Index i, const __m256d* pj, __m256d* acc) {
  const Eigen::Index N = io.N;
  __m256d x[K > 0 ? K : 1];
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) x[k] = _mm256_loadu_pd(io.X + k * N + i);
  if (io.adj_g) {
    __m256d r = _mm256_loadu_pd(io.G + i);
    if (io.flip) r = _mm256_sub_pd(_mm256_set1_pd(2.0), r);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) r = _mm256_sub_pd(r, _mm256_mul_pd(x[k], pj[k]));
    _mm256_storeu_pd(io.Hg + i, r);
    acc[0] = _mm256_add_pd(acc[0], _mm256_mul_pd(r, r));
  }
#pragma GCC unroll 8
  for (int j = 0; j < Q; j++) {
    __m256d r = _mm256_loadu_pd(io.He + j * N + i);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) r = _mm256_sub_pd(r, _mm256_mul_pd(x[k], pj[(1 + j) * K + k]));
    _mm256_storeu_pd(io.He + j * N + i, r);
    acc[1 + j] = _mm256_add_pd(acc[1 + j], _mm256_mul_pd(r, r));
  }
}

__attribute__((target("avx2"))) inline double lanes_sum4(__m256d a) {
  alignas(32) double l[4];
  _mm256_store_pd(l, a);
  return (l[0] + l[1]) + (l[2] + l[3]);
}

// The four-lane sums of both passes; the remainders as the two-wide form.
template <int K, int Q>
__attribute__((target("avx2"))) void project_sums_avx2(const kernel_io io, Eigen::Index N4, double* proj,
                                                      double* ss, bool second) {
  constexpr int C = Q + 1;
  constexpr int S = C * K > 0 ? C * K : 1;
  if (!second) {
    __m256d acc[S];
    for (int s = 0; s < S; s++) acc[s] = _mm256_setzero_pd();
    for (Eigen::Index i = 0; i < N4; i += 4) pass1_step4<K, Q>(io, i, acc);
    for (int s = 0; s < S; s++) proj[s] = lanes_sum4(acc[s]);
    return;
  }
  __m256d pj[S], acc[C];
  for (int s = 0; s < S; s++) pj[s] = _mm256_set1_pd(proj[s]);
  for (int c = 0; c < C; c++) acc[c] = _mm256_setzero_pd();
  for (Eigen::Index i = 0; i < N4; i += 4) pass2_step4<K, Q>(io, i, pj, acc);
  for (int c = 0; c < C; c++) ss[c] = lanes_sum4(acc[c]);
}

template <int K, int Q>
void project_kernel(const projection_args& a) {
  constexpr int C = Q + 1;
  constexpr int S = C * K > 0 ? C * K : 1;
  const kernel_io io{a.X, a.E, a.g, a.He, a.Hg, a.N, a.flip, a.Hg != nullptr};
  const Eigen::Index N = a.N, N4 = N - N % 4;
  const double *X = a.X, *E = a.E, *G = a.g;
  double* He = a.He;
  const __m128d zero = _mm_setzero_pd();

  // Pass 1: the products and the projections X' g, X' E_j g (entry c * K + k:
  // column c, the dosage first, on basis column k); lanes 0-1 in lo, 2-3 in hi.
  const bool wide = simd4::have_avx2();
  double proj[S];
  if (wide) {
    project_sums_avx2<K, Q>(io, N4, proj, nullptr, false);
  } else {
    __m128d lo[S], hi[S];
    for (int s = 0; s < S; s++) lo[s] = hi[s] = zero;
    for (Eigen::Index i = 0; i < N4; i += 4) {
      pass1_step<K, Q>(io, i, lo);
      pass1_step<K, Q>(io, i + 2, hi);
    }
    for (int s = 0; s < S; s++) proj[s] = lanes_sum(lo[s], hi[s]);
  }
  for (Eigen::Index i = N4; i < N; i++) {
    const double g = io.flip ? 2 - G[i] : G[i];
    if (io.adj_g)
      for (int k = 0; k < K; k++) proj[k] += X[k * N + i] * g;
    for (int j = 0; j < Q; j++) {
      const double xe = E[j * N + i] * g;
      He[j * N + i] = xe;
      for (int k = 0; k < K; k++) proj[(1 + j) * K + k] += X[k * N + i] * xe;
    }
  }

  // Pass 2: each column less X times its projection (basis columns in
  // order), and the sums of squares.
  double ss[C];
  if (wide) {
    project_sums_avx2<K, Q>(io, N4, proj, ss, true);
  } else {
    __m128d pj[S], slo[C], shi[C];
    for (int s = 0; s < S; s++) pj[s] = _mm_set1_pd(proj[s]);
    for (int c = 0; c < C; c++) slo[c] = shi[c] = zero;
    for (Eigen::Index i = 0; i < N4; i += 4) {
      pass2_step<K, Q>(io, i, pj, slo);
      pass2_step<K, Q>(io, i + 2, pj, shi);
    }
    for (int c = 0; c < C; c++) ss[c] = lanes_sum(slo[c], shi[c]);
  }
  for (Eigen::Index i = N4; i < N; i++) {
    if (io.adj_g) {
      double r = io.flip ? 2 - G[i] : G[i];
      for (int k = 0; k < K; k++) r -= X[k * N + i] * proj[k];
      a.Hg[i] = r;
      ss[0] += r * r;
    }
    for (int j = 0; j < Q; j++) {
      double r = He[j * N + i];
      for (int k = 0; k < K; k++) r -= X[k * N + i] * proj[(1 + j) * K + k];
      He[j * N + i] = r;
      ss[1 + j] += r * r;
    }
  }
  for (int c = 0; c < C; c++) a.ss[c] = c == 0 && !io.adj_g ? 0.0 : ss[c];
}

template <int Q>
void project_q(const projection_args& a) {
  switch (a.k) {
    case 0: project_kernel<0, Q>(a); break;
    case 1: project_kernel<1, Q>(a); break;
    case 2: project_kernel<2, Q>(a); break;
    case 3: project_kernel<3, Q>(a); break;
    default: project_kernel<4, Q>(a);
  }
}

}  // namespace

bool projection_fits(int k, int q) { return k >= 0 && k <= kMaxBasis && q >= 1 && q <= kMaxProducts; }

void project_design(const projection_args& a) {
  if (a.q == 1)
    project_q<1>(a);
  else
    project_q<2>(a);
}

void scale_column(double* x, Eigen::Index N, double s) {
  const __m128d r = _mm_set1_pd(1 / s);
  const Eigen::Index N2 = N - N % 2;
  for (Eigen::Index i = 0; i < N2; i += 2) _mm_storeu_pd(x + i, _mm_mul_pd(_mm_loadu_pd(x + i), r));
  if (N2 < N) x[N2] *= 1 / s;
}

}  // namespace passes
}  // namespace interaction
