// The adjusted columns of the interaction design (dosage and its products
// with the interacting columns, less their projection on an orthonormal
// basis): against the projection computed in long double, and the same bits
// with and without the four-wide (AVX2) passes, over basis sizes 0-4, one or
// two interacting columns, flipped dosages, the dosage left out, and sample
// counts ending on each remainder of four.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "firth/exp_avx2.h"
#include "interaction/projection.h"

namespace {

using interaction::passes::project_design;
using interaction::passes::projection_args;

struct result {
  std::vector<double> Hg, He, ss;
};

struct fixture {
  Eigen::MatrixXd X, E;
  Eigen::VectorXd g;
};

// Orthonormal basis (thin Q of a random matrix whose first column is 1),
// dosages 0-2 with some imputed values, interacting columns of mixed scale.
fixture make(int n, int k, int q, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::uniform_int_distribution<int> c(0, 2);
  fixture f;
  Eigen::MatrixXd A(n, k);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < k; j++) A(i, j) = j == 0 ? 1.0 : z(gen);
  if (k > 0) {
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(A);
    f.X = qr.householderQ() * Eigen::MatrixXd::Identity(n, k);
  } else {
    f.X.resize(n, 0);
  }
  f.E.resize(n, q);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < q; j++) f.E(i, j) = (j == 0 ? 3.0 : 0.2) * z(gen) + j;
  f.g.resize(n);
  for (int i = 0; i < n; i++) f.g(i) = i % 7 == 5 ? 0.37 + 0.01 * i : c(gen);
  return f;
}

result run(const fixture& f, bool flip, bool with_g) {
  const Eigen::Index n = f.g.size();
  const int q = static_cast<int>(f.E.cols());
  result r;
  r.Hg.assign(n, -7);
  r.He.assign(n * q, -7);
  r.ss.assign(1 + q, -7);
  projection_args a;
  a.g = f.g.data();
  a.flip = flip;
  a.E = f.E.data();
  a.q = q;
  a.X = f.X.data();
  a.k = static_cast<int>(f.X.cols());
  a.N = n;
  a.Hg = with_g ? r.Hg.data() : nullptr;
  a.He = r.He.data();
  a.ss = r.ss.data();
  project_design(a);
  return r;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// v less X X' v, in long double.
std::vector<long double> residual(const Eigen::MatrixXd& X, const std::vector<long double>& v) {
  const Eigen::Index n = X.rows();
  std::vector<long double> r = v;
  for (Eigen::Index k = 0; k < X.cols(); k++) {
    long double p = 0;
    for (Eigen::Index i = 0; i < n; i++) p += static_cast<long double>(X(i, k)) * v[i];
    for (Eigen::Index i = 0; i < n; i++) r[i] -= static_cast<long double>(X(i, k)) * p;
  }
  return r;
}

void check_against_long_double(const fixture& f, bool flip, bool with_g, const result& r) {
  const Eigen::Index n = f.g.size();
  const int q = static_cast<int>(f.E.cols());
  std::vector<long double> v(n);
  for (Eigen::Index i = 0; i < n; i++) v[i] = flip ? 2.0L - f.g(i) : f.g(i);
  auto check_column = [&](const std::vector<long double>& want, const double* got, double ss, const char* what) {
    long double sw = 0, size = 1;
    for (Eigen::Index i = 0; i < n; i++) {
      sw += want[i] * want[i];
      size = std::max<long double>(size, std::fabs(static_cast<double>(want[i])));
    }
    for (Eigen::Index i = 0; i < n; i++)
      ASSERT_NEAR(got[i], static_cast<double>(want[i]), 1e-13 * static_cast<double>(size) * (1 + f.X.cols()))
          << what << " sample " << i;
    EXPECT_NEAR(ss, static_cast<double>(sw), 1e-12 * static_cast<double>(sw) + 1e-13) << what;
  };
  if (with_g)
    check_column(residual(f.X, v), r.Hg.data(), r.ss[0], "dosage");
  else
    EXPECT_EQ(r.ss[0], 0.0);
  for (int j = 0; j < q; j++) {
    std::vector<long double> e(n);
    for (Eigen::Index i = 0; i < n; i++) e[i] = static_cast<long double>(f.E(i, j)) * v[i];
    check_column(residual(f.X, e), r.He.data() + j * n, r.ss[1 + j], "product");
  }
}

struct avx2_restore {
  ~avx2_restore() { simd4::allow_avx2(true); }
};

TEST(InteractionProjection, MatchesLongDoubleAndEveryPacketWidth) {
  avx2_restore restore;
  for (int n : {1, 2, 3, 4, 5, 6, 7, 9, 64, 1003})
    for (int k = 0; k <= 4; k++) {
      if (k > n) continue;
      for (int q : {1, 2})
        for (bool flip : {false, true})
          for (bool with_g : {true, false}) {
            SCOPED_TRACE(testing::Message() << "n " << n << ", k " << k << ", q " << q << ", flip " << flip
                                            << ", dosage " << with_g);
            const fixture f = make(n, k, q, 101u * n + 7u * k + q);
            simd4::allow_avx2(false);
            const result narrow = run(f, flip, with_g);
            simd4::allow_avx2(true);
            const result wide = run(f, flip, with_g);
            EXPECT_TRUE(same_bits(narrow.Hg, wide.Hg));
            EXPECT_TRUE(same_bits(narrow.He, wide.He));
            EXPECT_TRUE(same_bits(narrow.ss, wide.ss));
            check_against_long_double(f, flip, with_g, narrow);
            if (!with_g) {
              EXPECT_EQ(narrow.Hg, std::vector<double>(n, -7)) << "the dosage column was written";
            }
          }
    }
}

}  // namespace
