// The four-wide (AVX2) passes of the interaction tests, the Newton pass also
// with its eight-wide (AVX-512) probabilities, against their two-wide forms:
// every output bit for bit, over designs of 2-4 columns and sample counts that end the passes
// on each remainder (none, a pair, a single sample, both), with samples
// off the mask, far-out linear predictors and a non-finite one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "firth/exp_avx512.h"
#include "interaction/passes.h"

namespace {

using interaction::passes::cross_sums_avx2;
using interaction::passes::cross_sums_sse2;
using interaction::passes::hc3_sums_avx2;
using interaction::passes::hc3_sums_sse2;
using interaction::passes::newton_sums_avx2;
using interaction::passes::newton_sums_sse2;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct inputs {
  std::vector<double> H, R, m, y, off, pr0, ai, b;
};

// Random design and traits; scale widens the linear predictors so that some
// leave [-30, 30]; every fifth sample is off the mask.
inputs make_inputs(int pp, int n, int P, double scale, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0.02, 0.98);
  inputs in;
  for (int i = 0; i < pp * n; i++) in.H.push_back(z(gen));
  for (int i = 0; i < P * n; i++) in.R.push_back(z(gen));
  for (int i = 0; i < n; i++) {
    in.m.push_back(i % 5 == 3 ? 0.0 : 1.0);
    in.y.push_back(z(gen) > 0.8 ? 1.0 : 0.0);
    in.off.push_back(scale * z(gen));
    in.pr0.push_back(u(gen));
  }
  for (int i = 0; i < pp * pp; i++) in.ai.push_back(0.1 * z(gen) + (i % (pp + 1) == 0 ? 1.0 : 0.0));
  for (int j = 0; j < pp; j++) in.b.push_back(0.3 * z(gen));
  return in;
}

template <int PP>
void check_passes(int n, double scale, bool with_pr0, bool nan_eta) {
  SCOPED_TRACE(testing::Message() << "p " << PP << ", n " << n << ", scale " << scale << ", pr0 " << with_pr0
                                  << ", nan " << nan_eta);
  const int P = 2;
  inputs in = make_inputs(PP, n, P, scale, 17u * n + PP);
  if (nan_eta) in.off[n / 2] = std::nan("");
  std::vector<double> A1(PP * PP, -7), A2(PP * PP, -7), T1(PP * P, -7), T2(PP * P, -7);
  cross_sums_sse2<PP>(in.H.data(), n, in.R.data(), P, A1.data(), T1.data());
  cross_sums_avx2<PP>(in.H.data(), n, in.R.data(), P, A2.data(), T2.data());
  EXPECT_TRUE(same_bits(A1, A2));
  EXPECT_TRUE(same_bits(T1, T2));

  std::vector<double> V1(PP * PP, -7), V2(PP * PP, -7);
  hc3_sums_sse2<PP>(in.H.data(), n, in.ai.data(), in.b.data(), in.R.data(), in.m.data(), V1.data());
  hc3_sums_avx2<PP>(in.H.data(), n, in.ai.data(), in.b.data(), in.R.data(), in.m.data(), V2.data());
  EXPECT_TRUE(same_bits(V1, V2));

  std::vector<double> e1(n, -7), e2(n, -7), p1(n, -7), p2(n, -7), s1(PP, -7), s2(PP, -7), i1(PP * PP, -7),
      i2(PP * PP, -7);
  const double* pr0 = with_pr0 ? in.pr0.data() : nullptr;
  const bool ok1 = newton_sums_sse2<PP>(in.H.data(), n, in.b.data(), in.off.data(), in.y.data(), in.m.data(), pr0,
                                        e1.data(), p1.data(), s1.data(), i1.data());
  // The four-wide pass with and without its eight-wide probabilities.
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "eight-wide probabilities" : "four-wide only");
    simd4::allow_avx512(wide);
    std::fill(e2.begin(), e2.end(), -7);
    std::fill(p2.begin(), p2.end(), -7);
    const bool ok2 = newton_sums_avx2<PP>(in.H.data(), n, in.b.data(), in.off.data(), in.y.data(), in.m.data(),
                                          pr0, e2.data(), p2.data(), s2.data(), i2.data());
    simd4::allow_avx512(true);
    EXPECT_EQ(ok1, ok2);
    EXPECT_TRUE(same_bits(e1, e2));
    EXPECT_TRUE(same_bits(p1, p2));
    EXPECT_TRUE(same_bits(s1, s2));
    EXPECT_TRUE(same_bits(i1, i2));
  }
}

TEST(InteractionPasses, FourWideEqualsTwoWide) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  struct shape {
    double scale;
    bool pr0, nan;
  };
  const shape shapes[] = {{1, false, false}, {1, true, false}, {40, false, false}, {2, false, true}};
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 37, 38, 39, 40, 1001})
    for (const shape& s : shapes) {
      check_passes<2>(n, s.scale, s.pr0, s.nan);
      check_passes<3>(n, s.scale, s.pr0, s.nan);
      check_passes<4>(n, s.scale, s.pr0, s.nan);
    }
}

}  // namespace
