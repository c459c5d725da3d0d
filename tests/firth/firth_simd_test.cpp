// The Firth fitter's four-wide (AVX2) passes against the array expressions
// they replace, bit for bit: the clamped probabilities (also with their
// eight-wide AVX-512 part), the weighted
// cross-products (whose sums must follow Eigen's order over an array) and
// the leverages, over design widths, sample counts ending on every
// remainder, and columns of a wider matrix (an outer stride).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "firth/exp_avx512.h"
#include "firth/firth_internal.h"

namespace {

using Eigen::ArrayXd;
using Eigen::MatrixXd;

bool same_bits(const double* a, const double* b, Eigen::Index n) {
  return n == 0 || std::memcmp(a, b, static_cast<size_t>(n) * sizeof(double)) == 0;
}

const int kSizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 101, 1002};

// The Firth fitter's clamped probabilities and exponentials: the four-wide
// form against the array expressions, with linear predictors beyond the
// clamps, beyond the exponential's range, infinite and not a number.
TEST(FirthSimd, ClampedProbsEqualArrays) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 gen(5);
  std::normal_distribution<double> z(0, 1);
  const double specials[] = {30.0, -30.0, 30.5, -31, 710, -746, 1e300, -1e300, 0.0, -0.0,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::nan("")};
  for (int n : kSizes) {
    for (double scale : {1.0, 12.0, 35.0}) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", scale " << scale);
      Eigen::ArrayXd eta(n);
      for (int i = 0; i < n; i++) eta(i) = scale * z(gen);
      for (int i = 0; i < n && scale > 30; i++)
        if (i % 3 == 0) eta(i) = specials[(i / 3) % (sizeof specials / sizeof specials[0])];
      Eigen::ArrayXd e1, p1, e2, p2;
      simd4::allow_avx2(false);
      firth_detail::clamped_probs(eta, e1, p1, 1e-10);
      simd4::allow_avx2(true);
      // Four-wide alone, then with the eight-wide samples first.
      for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "eight-wide" : "four-wide");
        simd4::allow_avx512(wide);
        firth_detail::clamped_probs(eta, e2, p2, 1e-10);
        simd4::allow_avx512(true);
        ASSERT_EQ(e1.size(), e2.size());
        EXPECT_TRUE(same_bits(e1.data(), e2.data(), n));
        EXPECT_TRUE(same_bits(p1.data(), p2.data(), n));
      }
    }
  }
}


// The array forms of the fitter before its four-wide passes.
MatrixXd gram_arrays(const Eigen::Ref<const MatrixXd>& X, const ArrayXd& w) {
  const Eigen::Index p = X.cols();
  MatrixXd G(p, p);
  for (Eigen::Index a = 0; a < p; a++) {
    const ArrayXd t = X.col(a).array() * w;
    for (Eigen::Index b = a; b < p; b++) G(b, a) = G(a, b) = (t * X.col(b).array()).sum();
  }
  return G;
}

ArrayXd leverages_arrays(const Eigen::Ref<const MatrixXd>& X, const MatrixXd& M, bool lower, const ArrayXd& wm) {
  const Eigen::Index p = X.cols();
  ArrayXd acc, z;
  for (Eigen::Index a = 0; a < p; a++) {
    z = M(a, 0) * X.col(0).array();
    for (Eigen::Index b = 1; b <= (lower ? a : p - 1); b++) z += M(a, b) * X.col(b).array();
    const ArrayXd s = lower ? ArrayXd(z.square()) : ArrayXd(z * X.col(a).array());
    if (a == 0)
      acc = s;
    else
      acc += s;
  }
  acc *= wm;
  return acc;
}

TEST(FirthSimd, GramAndLeveragesEqualArrays) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 gen(3);
  std::normal_distribution<double> z(0, 1);
  for (int p = 1; p <= 8; p++)
    for (int n : kSizes) {
      SCOPED_TRACE(testing::Message() << "p " << p << ", n " << n);
      MatrixXd big(n, p + 2);
      for (Eigen::Index i = 0; i < big.size(); i++) big.data()[i] = z(gen);
      const Eigen::Ref<const MatrixXd> X = big.middleCols(1, p);
      ArrayXd w(n), wm(n);
      for (int i = 0; i < n; i++) {
        w(i) = 0.25 * std::abs(z(gen));
        wm(i) = i % 4 == 1 ? 0.0 : w(i);
      }
      MatrixXd G(p, p);
      ASSERT_TRUE(firth_detail::weighted_gram_avx2(X.data(), X.outerStride(), n, p, wm.data(), G.data()));
      const MatrixXd G0 = gram_arrays(X, wm);
      EXPECT_TRUE(same_bits(G.data(), G0.data(), p * p));
      MatrixXd M(p, p);
      for (Eigen::Index i = 0; i < M.size(); i++) M.data()[i] = z(gen);
      for (bool lower : {true, false}) {
        const ArrayXd h0 = leverages_arrays(X, M, lower, wm);
        ArrayXd h(n);
        ASSERT_TRUE(firth_detail::leverages_avx2(X.data(), X.outerStride(), n, p, M.data(), lower, wm.data(),
                                                 h.data()));
        EXPECT_TRUE(same_bits(h.data(), h0.data(), n)) << "lower " << lower;
      }
    }
}

// The IRLS weights: p (1 - p) on the mask and 1 off it, and the same with 0
// off the mask, with probabilities 0, 1 and not a number among them.
TEST(FirthSimd, WeightsEqualLoop) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 gen(8);
  std::uniform_real_distribution<double> u(0, 1);
  for (int n : kSizes) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    ArrayXd p(n), w(n), wm(n), w0(n), wm0(n);
    std::vector<char> m(n);
    for (int i = 0; i < n; i++) {
      p(i) = i % 7 == 2 ? 0.0 : i % 7 == 4 ? 1.0 : i % 11 == 5 ? std::nan("") : u(gen);
      m[i] = i % 3 != 1;
    }
    const bool* mask = reinterpret_cast<const bool*>(m.data());
    for (int i = 0; i < n; i++) {
      w0(i) = mask[i] ? p(i) * (1 - p(i)) : 1.0;
      wm0(i) = mask[i] ? w0(i) : 0.0;
    }
    firth_detail::logistic_weights_avx2(p.data(), mask, n, w.data(), wm.data());
    EXPECT_TRUE(same_bits(w.data(), w0.data(), n));
    EXPECT_TRUE(same_bits(wm.data(), wm0.data(), n));
  }
}

}  // namespace
