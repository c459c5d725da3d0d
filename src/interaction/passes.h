// The per-sample passes of the interaction tests for designs of PP = 2-4
// columns (column-major, N rows), in SIMD packets of two doubles, and the
// same passes four samples at a time for processors with AVX2. Both forms
// do the same operations on each sample and keep the running sums in the
// lanes of two-wide packets (sample i in lane i mod 2), so they return the
// same bits; the wrappers at the end choose the form at run time.
#pragma once

#include <Eigen/Dense>

#include "firth/exp_avx2.h"

namespace interaction {
namespace passes {

// The samples from NV on (at most one) added one at a time after the packet
// sums, as a two-wide pass ends.
template <int PP>
inline void cross_tail(const double* H, Eigen::Index N, Eigen::Index NV, double* A) {
  for (int j = 0; j < PP; j++)
    for (int k = j; k < PP; k++)
      for (Eigen::Index i = NV; i < N; i++) A[j * PP + k] += H[j * N + i] * H[k * N + i];
}
template <int PP>
inline void cross_r_tail(const double* H, Eigen::Index N, Eigen::Index NV, const double* Rd, double* out) {
  for (int j = 0; j < PP; j++)
    for (Eigen::Index i = NV; i < N; i++) out[j] += H[j * N + i] * Rd[i];
}
template <int PP>
inline void hc3_tail(const double* H, Eigen::Index N, Eigen::Index NV, const double* ai_, const double* b,
                     const double* R, const double* m, double* V) {
  for (Eigen::Index i = NV; i < N; i++) {
    if (m[i] != 1) continue;
    double ha[PP];
    for (int j = 0; j < PP; j++) {
      ha[j] = H[i] * ai_[j * PP] + 0.0;
      for (int k = 1; k < PP; k++) ha[j] += H[k * N + i] * ai_[j * PP + k];
    }
    double lev = ha[0] * H[i] + 0.0;
    for (int j = 1; j < PP; j++) lev += ha[j] * H[j * N + i];
    double r = R[i];
    for (int j = 0; j < PP; j++) r -= H[j * N + i] * b[j];
    const double di = r * r / ((1 - lev) * (1 - lev));
    for (int j = 0; j < PP; j++) {
      const double x = di * ha[j];
      for (int k = j; k < PP; k++) V[j * PP + k] += x * ha[k];
    }
  }
}
template <int PP>
inline bool newton_tail(const double* H, Eigen::Index N, Eigen::Index NV, const double* b, const double* off,
                        const double* y, const double* m, const double* pr0, double* eta, double* pr, double* score,
                        double* info) {
  bool ok = true;
  for (Eigen::Index i = NV; i < N; i++) {
    double e = off[i];
    for (int j = 0; j < PP; j++) e += H[j * N + i] * b[j];
    eta[i] = e;
    const double p = pr0 ? pr0[i] : 1 / (1 + std::exp(-e));
    pr[i] = p;
    if (m[i] != 1) continue;
    if (!(std::fabs(e) <= 30)) ok = false;
    const double r = y[i] - p, w = p * (1 - p);
    for (int j = 0; j < PP; j++) {
      score[j] += H[j * N + i] * r;
      for (int k = j; k < PP; k++) info[j * PP + k] += H[j * N + i] * w * H[k * N + i];
    }
  }
  return ok;
}

// H'H (upper triangle: A[j * PP + k], k >= j) and H'R (HtR[t * PP + j], P
// columns of R).
template <int PP>
void cross_sums_sse2(const double* H, Eigen::Index N, const double* R, Eigen::Index P, double* A, double* HtR) {
  using namespace Eigen::internal;
  using Packet = packet_traits<double>::type;
  constexpr int W = packet_traits<double>::size;
  Packet acc[PP * PP];
  for (int j = 0; j < PP * PP; j++) acc[j] = pset1<Packet>(0.0);
  const Eigen::Index NV = N - N % W;
  for (Eigen::Index i = 0; i < NV; i += W) {
    Packet h[PP];
    for (int j = 0; j < PP; j++) h[j] = ploadu<Packet>(H + j * N + i);
    for (int j = 0; j < PP; j++)
      for (int k = j; k < PP; k++) acc[j * PP + k] = padd(acc[j * PP + k], pmul(h[j], h[k]));
  }
  for (int j = 0; j < PP; j++)
    for (int k = j; k < PP; k++) {
      A[j * PP + k] = predux(acc[j * PP + k]);
    }
  cross_tail<PP>(H, N, NV, A);
  for (Eigen::Index t = 0; t < P; t++) {
    const double* Rd = R + t * N;
    Packet racc[PP];
    for (int j = 0; j < PP; j++) racc[j] = pset1<Packet>(0.0);
    for (Eigen::Index i = 0; i < NV; i += W) {
      const Packet r = ploadu<Packet>(Rd + i);
      for (int j = 0; j < PP; j++) racc[j] = padd(racc[j], pmul(ploadu<Packet>(H + j * N + i), r));
    }
    for (int j = 0; j < PP; j++) HtR[t * PP + j] = predux(racc[j]);
    cross_r_tail<PP>(H, N, NV, Rd, HtR + t * PP);
  }
}

// The HC3 sandwich sums of one trait: with ai = A^-1 (ai[j * PP + k]) and
// the coefficients b, per sample H A^-1, the leverage h, the residual r of
// the trait's column R, and on the analysed samples (m = 1) r^2 / (1 - h)^2
// times the products of H A^-1; V[j * PP + k], k >= j.
template <int PP>
void hc3_sums_sse2(const double* H, Eigen::Index N, const double* ai_, const double* b, const double* R,
                   const double* m, double* V) {
  using namespace Eigen::internal;
  using Packet = packet_traits<double>::type;
  constexpr int W = packet_traits<double>::size;
  const Packet one = pset1<Packet>(1.0), zero = pset1<Packet>(0.0);
  Packet ai[PP * PP], bt[PP], acc[PP * PP];
  for (int j = 0; j < PP * PP; j++) ai[j] = pset1<Packet>(ai_[j]);
  for (int j = 0; j < PP; j++) bt[j] = pset1<Packet>(b[j]);
  for (int j = 0; j < PP * PP; j++) acc[j] = zero;
  const Eigen::Index NV = N - N % W;
  for (Eigen::Index i = 0; i < NV; i += W) {
    Packet h[PP], ha[PP];
    for (int j = 0; j < PP; j++) h[j] = ploadu<Packet>(H + j * N + i);
    for (int j = 0; j < PP; j++) {
      ha[j] = padd(pmul(h[0], ai[j * PP]), zero);
      for (int k = 1; k < PP; k++) ha[j] = padd(ha[j], pmul(h[k], ai[j * PP + k]));
    }
    Packet lev = padd(pmul(ha[0], h[0]), zero);
    for (int j = 1; j < PP; j++) lev = padd(lev, pmul(ha[j], h[j]));
    const Packet om = psub(one, lev);
    Packet r = ploadu<Packet>(R + i);
    for (int j = 0; j < PP; j++) r = psub(r, pmul(h[j], bt[j]));
    const Packet di = pand(pdiv(pmul(r, r), pmul(om, om)), pcmp_eq(ploadu<Packet>(m + i), one));
    for (int j = 0; j < PP; j++) {
      const Packet x = pmul(di, ha[j]);
      for (int k = j; k < PP; k++) acc[j * PP + k] = padd(acc[j * PP + k], pmul(x, ha[k]));
    }
  }
  for (int j = 0; j < PP; j++)
    for (int k = j; k < PP; k++) V[j * PP + k] = predux(acc[j * PP + k]);
  hc3_tail<PP>(H, N, NV, ai_, b, R, m, V);
}

// One pass of the Newton fit of the logistic model: the linear predictor
// (offset, then each column's term in column order), the probabilities (pr0
// when given), their residuals and weights on the analysed samples (m: 1
// analysed, 0 not), the score and the information (info[j * PP + k], k >=
// j). False when an analysed linear predictor is outside [-30, 30] or not a
// number.
template <int PP>
bool newton_sums_sse2(const double* H, Eigen::Index N, const double* b, const double* off, const double* y,
                      const double* m, const double* pr0, double* eta, double* pr, double* score, double* info) {
  using namespace Eigen::internal;
  using Packet = packet_traits<double>::type;
  constexpr int W = packet_traits<double>::size;
  const Packet one = pset1<Packet>(1.0), lim = pset1<Packet>(30.0);
  Packet bj[PP], sacc[PP], iacc[PP * PP];
  for (int j = 0; j < PP; j++) {
    bj[j] = pset1<Packet>(b[j]);
    sacc[j] = pset1<Packet>(0.0);
  }
  for (int j = 0; j < PP * PP; j++) iacc[j] = pset1<Packet>(0.0);
  Packet bad = pset1<Packet>(0.0);
  const Eigen::Index NV = N - N % W;
  for (Eigen::Index i = 0; i < NV; i += W) {
    Packet e = ploadu<Packet>(off + i);
    Packet h[PP];
    for (int j = 0; j < PP; j++) {
      h[j] = ploadu<Packet>(H + j * N + i);
      e = padd(e, pmul(h[j], bj[j]));
    }
    const Packet mi = pcmp_eq(ploadu<Packet>(m + i), one);
    bad = por(bad, pandnot(mi, pcmp_le(pabs(e), lim)));
    pstoreu(eta + i, e);
    const Packet p = pr0 ? ploadu<Packet>(pr0 + i) : pdiv(one, padd(one, pexp(pnegate(e))));
    pstoreu(pr + i, p);
    const Packet r = pand(psub(ploadu<Packet>(y + i), p), mi);
    const Packet w = pand(pmul(p, psub(one, p)), mi);
    for (int j = 0; j < PP; j++) {
      sacc[j] = padd(sacc[j], pmul(h[j], r));
      const Packet hw = pmul(h[j], w);
      for (int k = j; k < PP; k++) iacc[j * PP + k] = padd(iacc[j * PP + k], pmul(hw, h[k]));
    }
  }
  double lanes[W];
  pstoreu(lanes, bad);
  bool ok = true;
  for (int l = 0; l < W; l++) ok = ok && lanes[l] == 0;
  for (int j = 0; j < PP; j++) score[j] = predux(sacc[j]);
  for (int j = 0; j < PP; j++)
    for (int k = j; k < PP; k++) info[j * PP + k] = predux(iacc[j * PP + k]);
  return newton_tail<PP>(H, N, NV, b, off, y, m, pr0, eta, pr, score, info) && ok;
}

// The four-wide forms (PP = 2, 3, 4), for processors with AVX2 only.
template <int PP>
__attribute__((target("avx2"))) void cross_sums_avx2(const double* H, Eigen::Index N, const double* R, Eigen::Index P, double* A, double* HtR);
template <int PP>
__attribute__((target("avx2"))) void hc3_sums_avx2(const double* H, Eigen::Index N, const double* ai, const double* b, const double* R,
                   const double* m, double* V);
template <int PP>
__attribute__((target("avx2"))) bool newton_sums_avx2(const double* H, Eigen::Index N, const double* b, const double* off, const double* y,
                      const double* m, const double* pr0, double* eta, double* pr, double* score, double* info);

// The linear predictors and probabilities of the Newton pass (no pr0) for
// the first N - N % 8 samples, eight at a time, for processors with
// AVX-512: the same bits as the four-wide pass. Returns the samples done;
// bad: an analysed linear predictor among them is outside [-30, 30] or not
// a number.
template <int PP>
__attribute__((target("avx512f"))) Eigen::Index newton_probs_avx512(const double* H, Eigen::Index N, const double* b,
                                                                   const double* off, const double* m, double* eta,
                                                                   double* pr, bool& bad);

template <int PP>
void cross_sums(const double* H, Eigen::Index N, const double* R, Eigen::Index P, double* A, double* HtR) {
  if (simd4::have_avx2())
    cross_sums_avx2<PP>(H, N, R, P, A, HtR);
  else
    cross_sums_sse2<PP>(H, N, R, P, A, HtR);
}
template <int PP>
void hc3_sums(const double* H, Eigen::Index N, const double* ai, const double* b, const double* R, const double* m,
              double* V) {
  if (simd4::have_avx2())
    hc3_sums_avx2<PP>(H, N, ai, b, R, m, V);
  else
    hc3_sums_sse2<PP>(H, N, ai, b, R, m, V);
}
template <int PP>
bool newton_sums(const double* H, Eigen::Index N, const double* b, const double* off, const double* y,
                 const double* m, const double* pr0, double* eta, double* pr, double* score, double* info) {
  if (simd4::have_avx2()) return newton_sums_avx2<PP>(H, N, b, off, y, m, pr0, eta, pr, score, info);
  return newton_sums_sse2<PP>(H, N, b, off, y, m, pr0, eta, pr, score, info);
}

}  // namespace passes
}  // namespace interaction
