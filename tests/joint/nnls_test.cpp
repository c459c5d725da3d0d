// The NNLS burden test and its pieces against references: the active-set fit
// against R nnls::nnls, orthant probabilities against closed forms and R
// mvtnorm::pmvnorm, chi-bar-square weights against closed forms and Monte
// Carlo, the Floyd sampler by hand, and the whole test against a closed-form
// computation in R (tests/data/nnls/make_nnls.R).
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/math/special_functions/erf.hpp>
#include <gtest/gtest.h>

#include "frame/threads.h"
#include "joint/nnls.h"
#include "support/numeric_table.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

const std::map<std::string, MatrixXd>& golden() {
  static const auto g = qtest::read_golden_blocks("nnls/nnls.txt");
  return g;
}
MatrixXd G(const std::string& name) { return golden().at(name); }
VectorXd Gv(const std::string& name) {
  MatrixXd m = G(name);
  return Eigen::Map<VectorXd>(m.data(), m.size());
}

// A reproducible uniform source of its own (not the C library stream).
UniformSource seeded_uniform(unsigned seed) {
  auto eng = std::make_shared<std::mt19937>(seed);
  return [eng]() { return static_cast<double>((*eng)()) / 4294967295.0; };
}

double orthant(const MatrixXd& V, unsigned seed = 7) { return jburden_pnorm(V, 25000, 0.001, seeded_uniform(seed)); }

VectorXd weights(const MatrixXd& V, int napprox, unsigned seed = 11) {
  std::mt19937_64 engine(seed);
  VectorXd w;
  EXPECT_EQ(jburden_wts_adapt(V, w, engine, napprox, true, 0, seeded_uniform(seed)), 0);
  return w;
}

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(NnlsFit, MatchesRnnlsForBothSignsAndBothForms) {
  for (int i = 1; i <= 4; ++i) {
    const std::string id = std::to_string(i);
    MatrixXd X = G("fitX_" + id);
    VectorXd y = Gv("fity_" + id);
    for (bool neg : {false, true}) {
      VectorXd ref = Gv((neg ? "fitneg_" : "fitpos_") + id);
      VectorXd b, bc;
      std::vector<bool> sel, selc;
      ASSERT_EQ(jburden_fit_nnls(y, X, b, sel, 1e-10, neg, 1000, 500, 0), 0) << id;
      ASSERT_EQ(jburden_fit_nnls_cprod(X.transpose() * y, X.transpose() * X, bc, selc, 1e-10, neg, 1000, 500, 0), 0);
      ASSERT_EQ(b.size(), ref.size());
      for (int k = 0; k < b.size(); ++k) {
        EXPECT_NEAR(b[k], ref[k], 1e-9) << "case " << id << " neg " << neg << " coef " << k;
        EXPECT_EQ(sel[k], ref[k] != 0) << "case " << id << " coef " << k;
        if (neg) {
          EXPECT_LE(b[k], 0);
        }
      }
      EXPECT_LT((b - bc).cwiseAbs().maxCoeff(), 1e-12);
      EXPECT_EQ(sel, selc);
    }
  }
}

TEST(NnlsFit, EdgeCases) {
  VectorXd b0(2), b;
  b0 << 9, 9;
  std::vector<bool> sel;
  // Orthogonal design, X'y = (3, -2).
  MatrixXd XtX(2, 2);
  XtX << 2, 0, 0, 4;
  VectorXd Xty(2);
  Xty << 3, -2;
  ASSERT_EQ(jburden_fit_nnls_cprod(Xty, XtX, b, sel, 1e-6, false, 1000, 500, 0), 0);
  EXPECT_DOUBLE_EQ(b[0], 1.5);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(sel, (std::vector<bool>{true, false}));
  ASSERT_EQ(jburden_fit_nnls_cprod(Xty, XtX, b, sel, 1e-6, true, 1000, 500, 0), 0);
  EXPECT_EQ(b[0], 0);
  EXPECT_DOUBLE_EQ(b[1], -0.5);
  EXPECT_EQ(sel, (std::vector<bool>{false, true}));
  // Every cross-product at most tol: no iteration, b = 0, nothing selected.
  VectorXd small(2);
  small << 1e-7, -4;
  ASSERT_EQ(jburden_fit_nnls_cprod(small, XtX, b, sel, 1e-6, false, 1000, 500, 0), 0);
  EXPECT_EQ(b, VectorXd::Zero(2));
  EXPECT_EQ(sel, (std::vector<bool>{false, false}));
  // maxit 0 fails and leaves the outputs as they were; p = 0 succeeds.
  b = b0;
  EXPECT_EQ(jburden_fit_nnls_cprod(Xty, XtX, b, sel, 1e-6, false, 0, 500, 0), -1);
  EXPECT_EQ(b, b0);
  EXPECT_EQ(jburden_fit_nnls_cprod(VectorXd(0), MatrixXd(0, 0), b, sel, 1e-6, false, 1000, 500, 0), 0);
  EXPECT_EQ(b.size(), 0);
  // Equal largest gradients: the lower index enters first, and the fit then needs both.
  MatrixXd I2 = MatrixXd::Identity(2, 2);
  VectorXd tie(2);
  tie << 1, 1;
  ASSERT_EQ(jburden_fit_nnls_cprod(tie, I2, b, sel, 1e-6, false, 1000, 500, 0), 0);
  EXPECT_EQ(b, tie);
  // One main iteration allowed, two needed: the fit fails.
  EXPECT_EQ(jburden_fit_nnls_cprod(tie, I2, b, sel, 1e-6, false, 1, 500, 0), -1);
}

TEST(OrthantProbabilities, ExactLowDimensionsAndTheFailureCodes) {
  // One dimension: 1/2; two: 1/4 + asin(r)/(2 pi) without random numbers.
  MatrixXd one(1, 1);
  one << 3.7;
  EXPECT_EQ(orthant(one), 0.5);
  for (double r : {-0.99, -0.93, -0.5, 0.0, 0.2, 0.8, 0.926, 0.999}) {
    MatrixXd V(2, 2);
    V << 1, r, r, 1;
    EXPECT_NEAR(orthant(V), 0.25 + std::asin(r) / (2 * M_PI), 2e-15) << r;
  }
  // Bivariate upper tail with non-zero limits against the defining sums:
  // P(X>h, Y>k) = 1 - Phi(h) - Phi(k) + P(X<h, Y<k) with r = 0 gives products.
  for (double h : {-1.3, 0.4, 2.1})
    for (double k : {-0.2, 1.7}) {
      double ph = 0.5 * std::erfc(h / std::sqrt(2.0)), pk = 0.5 * std::erfc(k / std::sqrt(2.0));
      EXPECT_NEAR(bvn_upper(h, k, 0.0), ph * pk, 1e-15);
      // Symmetry of the bivariate normal in its two arguments.
      EXPECT_NEAR(bvn_upper(h, k, 0.6), bvn_upper(k, h, 0.6), 1e-15);
      EXPECT_NEAR(bvn_upper(h, k, -0.95), bvn_upper(k, h, -0.95), 1e-15);
    }
  // Three independent components: 1/8 within the error target.
  EXPECT_NEAR(orthant(MatrixXd::Identity(3, 3)), 0.125, 1e-3);
  // Not positive semidefinite: -3; more than 1000 components: -2.
  MatrixXd bad = MatrixXd::Constant(3, 3, -0.9);
  bad.diagonal().setOnes();
  EXPECT_EQ(orthant(bad), -3);
  EXPECT_EQ(orthant(MatrixXd::Identity(1001, 1001)), -2);
  MatrixXd nan3 = MatrixXd::Identity(3, 3);
  nan3(1, 0) = nan3(0, 1) = std::nan("");
  EXPECT_LT(orthant(nan3), 0);
}

TEST(OrthantProbabilities, NormalQuantileToSixteenDigits) {
  double worst = 0;
  for (int e = -300; e <= -1; ++e)
    for (double m : {1.0, 2.5, 5.0, 7.3})
      for (double p : {m * std::pow(10.0, e), 1 - m * std::pow(10.0, e)}) {
        if (!(p > 0 && p < 1)) continue;
        const double ref = -std::sqrt(2.0) * boost::math::erfc_inv(2 * p);
        worst = std::max(worst, std::fabs(normal_quantile(p) - ref) / std::fabs(ref));
      }
  for (int i = 1; i < 1000; ++i) {
    const double p = i / 1000.0;
    const double ref = -std::sqrt(2.0) * boost::math::erfc_inv(2 * p);
    worst = std::max(worst, std::fabs(normal_quantile(p) - ref) / std::max(1e-300, std::fabs(ref)));
  }
  EXPECT_LT(worst, 4e-15);
  EXPECT_EQ(normal_quantile(0.5), 0);
}

// The lattice rules take their quantiles many at a time: the batch must give
// the bits of the one-at-a-time function, at every range boundary, out in
// the tails, and for the out-of-range values it clamps first.
TEST(OrthantProbabilities, BatchQuantilesHaveTheBitsOfOneAtATime) {
  const double lo = std::numeric_limits<double>::min(), hi = 1 - std::numeric_limits<double>::epsilon() / 2;
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0, 1), expo(-700, 0);
  struct Case {
    const char* name;
    std::function<double()> draw;
  };
  auto near = [&gen](double x) {  // within a few hundred ulps of x
    const int steps = static_cast<int>(gen() % 401) - 200;
    for (int k = 0; k < std::abs(steps); ++k) x = std::nextafter(x, steps < 0 ? 0.0 : 1.0);
    return x;
  };
  const double r5 = std::exp(-25.0);  // where the two tail ranges meet (r = 5)
  const std::vector<Case> cases = {
      {"uniform", [&] { return unit(gen); }},
      {"lower tail", [&] { return std::exp(expo(gen)); }},
      {"upper tail", [&] { return 1 - std::exp(expo(gen) / 20); }},
      {"central edges", [&] { return near(gen() % 2 ? 0.075 : 0.925); }},
      {"tail ranges' edge", [&] { return near(gen() % 2 ? r5 : 1 - r5); }},
      {"clamped", [&] {
         const double v[] = {0.0, -0.0, -1.0, 1.0, 1.5, std::nan(""), lo / 4, hi, std::nextafter(1.0, 0.0)};
         return v[gen() % 9];
       }},
  };
  for (const Case& c : cases) {
    for (int n : {1, 127, 128, 129, 1000003}) {
      std::vector<double> u(n), clamped(n), y(n);
      for (int i = 0; i < n; ++i) {
        u[i] = c.draw();
        clamped[i] = !(u[i] > 0) ? lo : (!(u[i] < 1) ? hi : u[i]);
      }
      normal_quantile_batch(n, u.data(), y.data());
      int wrong = 0, first = -1;
      for (int i = 0; i < n; ++i) {
        const double ref = normal_quantile(clamped[i]);
        if (std::memcmp(&ref, &y[i], sizeof ref) != 0 || std::memcmp(&u[i], &clamped[i], sizeof ref) != 0) {
          if (first < 0) first = i;
          ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << c.name << " n=" << n << " first at p=" << (first < 0 ? 0 : clamped[first]);
    }
  }
}

// The lattice rules' distribution function: the series against erfc (the
// smaller of the two tails within (1 + z^2) 8e-16 relative, out to where it
// underflows), the limits, and the bits of one value at a time in the batch
// for values drawn over the whole range, the cut where the exponential
// reaches zero (|z| near 37.6) and the non-finite values.
TEST(OrthantProbabilities, SeriesNormalCdfAgainstErfcAndBatchBits) {
  // The reference in extended precision, so that its argument z / sqrt(2) is
  // not rounded to a double as the series' is. The exponent -z^2 / 2 is
  // rounded before the exponential, so the relative error of the smaller
  // tail grows as z^2 times the rounding unit; the larger one (1 - tail) is
  // exact only to its own rounding.
  const long double rt2 = std::sqrt(2.0L);
  double worst = 0, worst_at = 0;
  for (int i = -75000; i <= 75000; ++i) {
    const double z = i * 0.0005;
    const double ref = static_cast<double>(0.5L * boost::math::erfc(std::fabs(static_cast<long double>(z)) / rt2));
    const double got = z > 0 ? 1 - normal_cdf_series(z) : normal_cdf_series(z);
    const double tol = z > 0 ? 1.2e-16 : 0.0;
    const double scaled = std::max(0.0, std::fabs(got - ref) - tol) / ref / (1 + z * z);
    if (scaled > worst) {
      worst = scaled;
      worst_at = z;
    }
  }
  EXPECT_LT(worst, 8e-16) << "at z = " << worst_at;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(normal_cdf_series(0.0), 0.5);
  EXPECT_EQ(normal_cdf_series(-inf), 0.0);
  EXPECT_EQ(normal_cdf_series(inf), 1.0);
  EXPECT_EQ(normal_cdf_series(-200.0), 0.0);
  EXPECT_EQ(normal_cdf_series(40.0), 1.0);
  EXPECT_TRUE(std::isnan(normal_cdf_series(std::nan(""))));

  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> wide(-45, 45), cut(37.4, 37.8);
  const std::vector<std::function<double()>> draws = {
      [&] { return wide(gen); },
      [&] { return gen() % 2 ? cut(gen) : -cut(gen); },
      [&] {
        const double v[] = {0.0, -0.0, inf, -inf, std::nan(""), 1e-300, -1e-300, 141.5, -141.5, 8.0};
        return v[gen() % 10];
      },
  };
  for (size_t c = 0; c < draws.size(); ++c)
    for (int n : {1, 7, 128, 100003}) {
      std::vector<double> z(n), p(n);
      for (double& v : z) v = draws[c]();
      normal_cdf_series_batch(n, z.data(), p.data());
      int wrong = 0;
      for (int i = 0; i < n; ++i) {
        const double ref = normal_cdf_series(z[i]);
        if (std::memcmp(&ref, &p[i], sizeof ref) != 0) ++wrong;
      }
      EXPECT_EQ(wrong, 0) << "draw " << c << " n=" << n;
    }
}

TEST(OrthantProbabilities, AgreeWithRWithinTheErrorTarget) {
  for (int i = 1; i <= 7; ++i) {
    const std::string id = std::to_string(i);
    MatrixXd R = G("orthR_" + id);
    double ref = G("orthP_" + id)(0, 0);
    for (unsigned seed : {1u, 2u, 3u}) {
      double v = orthant(R, seed);
      EXPECT_NEAR(v, ref, 1e-3) << "dimension " << R.rows() << " seed " << seed;
    }
    // The scale of V does not matter.
    EXPECT_EQ(orthant(R, 5), orthant(4.0 * R, 5));
  }
}

TEST(OrthantProbabilities, SameStreamSameValuesAndTheCLibraryDefault) {
  MatrixXd R = G("orthR_5");
  EXPECT_EQ(orthant(R, 42), orthant(R, 42));
  std::srand(99);
  double a = jburden_pnorm(R, 25000, 0.001, UniformSource());
  double a2 = jburden_pnorm(R, 25000, 0.001, UniformSource());
  std::srand(99);
  double b = jburden_pnorm(R, 25000, 0.001, c_rand_uniform);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, a2);  // the stream advances
}

TEST(ChiBarWeights, ClosedFormsForOneTwoAndThreeComponents) {
  MatrixXd one(1, 1);
  one << 2.5;
  VectorXd w1 = weights(one, 10);
  ASSERT_EQ(w1.size(), 2);
  EXPECT_EQ(w1[0], 0.5);
  EXPECT_EQ(w1[1], 0.5);
  for (double r : {-0.7, 0.0, 0.45}) {
    MatrixXd V(2, 2);
    V << 2, r * std::sqrt(6.0), r * std::sqrt(6.0), 3;
    VectorXd w = weights(V, 10);
    ASSERT_EQ(w.size(), 3);
    EXPECT_NEAR(w[0], 0.25 + std::asin(r) / (2 * M_PI), 1e-14);
    EXPECT_NEAR(w[1], 0.5, 1e-14);
    EXPECT_NEAR(w[2], 0.25 - std::asin(r) / (2 * M_PI), 1e-14);
  }
  for (int i = 1; i <= 3; ++i) {
    const std::string id = std::to_string(i);
    VectorXd w = weights(G("w3V_" + id), 10), ref = Gv("w3_" + id);
    EXPECT_NEAR(w.sum(), 1.0, 1e-14);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(w[k], ref[k], 2e-3) << id << " " << k;
  }
}

TEST(ChiBarWeights, IdentityGivesTheBinomialAndMonteCarloAgrees) {
  const int p = 5;
  VectorXd w = weights(MatrixXd::Identity(p, p), 0);
  for (int k = 0; k <= p; ++k) EXPECT_NEAR(w[k], jburden_choose(p, p - k) / 32.0, 2e-3) << k;
  EXPECT_NEAR(w.sum(), 1.0, 1e-14);
  for (int q : {4, 5}) {
    const std::string id = std::to_string(q);
    VectorXd wv = weights(G("wmcV_" + id), 0), ref = Gv("wmc_" + id);
    for (int k = 0; k <= q; ++k) EXPECT_NEAR(wv[k], ref[k], 6e-3) << q << " " << k;
  }
  // The chi-bar-square tail: at 0 it is 1 - w[p]; with p = 1 it is w0 P(chi2_1 > s).
  EXPECT_NEAR(jburden_pchisq_bar(0, w), 1 - w[p], 1e-15);
  VectorXd w2(2);
  w2 << 0.3, 0.7;
  EXPECT_NEAR(jburden_pchisq_bar(3.84, w2), 0.3 * std::erfc(std::sqrt(3.84 / 2)), 1e-15);
  EXPECT_NEAR(jburden_pchisq(3.84, 1, true) + jburden_pchisq(3.84, 1, false), 1, 1e-15);
}

TEST(ChiBarWeights, SampledSubsetSizesAndFailure) {
  // p = 6, napprox 10: sizes 2, 3, 4 (15, 20, 15 subsets) are sampled, 1 and 5 exact.
  MatrixXd V = G("orthR_5");
  VectorXd exact = weights(V, 0), approx = weights(V, 10);
  EXPECT_NEAR(approx.sum(), 1.0, 1e-14);
  EXPECT_NEAR(approx[0], exact[0], 2e-3);  // six components: exact in both
  EXPECT_NEAR(approx[6], exact[6], 2e-3);
  for (int k = 0; k <= 6; ++k) EXPECT_NEAR(approx[k], exact[k], 0.05) << k;
  // Sampling draws 10 subsets of each of the three sizes: 30 Floyd samples.
  std::mt19937_64 e1(5), e2(5);
  VectorXd w;
  ASSERT_EQ(jburden_wts_adapt(V, w, e1, 10, true, 0, seeded_uniform(3)), 0);
  std::vector<std::vector<int>> list;
  for (int k : {2, 3, 4}) jburden_nchoosek_sample(6, k, 10, list, e2);
  EXPECT_EQ(e1(), e2());
  // A failing orthant probability: -1 and the weights left as they were.
  MatrixXd bad = MatrixXd::Constant(3, 3, -0.9);
  bad.diagonal().setOnes();
  VectorXd keep = VectorXd::Constant(2, 7.0);
  std::mt19937_64 e3(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(jburden_wts_adapt(bad, keep, e3, 10, true, 0, seeded_uniform(1)), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: computing NNLS weight(n = 3) failed; pnorm(V) returned negative value (-3)"),
            std::string::npos);
  EXPECT_EQ(keep, VectorXd::Constant(2, 7.0));
}

TEST(ChiBarWeights, PlansComputedTogetherGiveTheWeightsOfOneAtATime) {
  // Weight computations planned one after another on one engine and one
  // uniform stream, then computed in one loop on three threads, give the
  // bits, return codes and messages of jburden_wts_adapt called in the same
  // order; a failing computation among them fails alone.
  MatrixXd bad = MatrixXd::Constant(3, 3, -0.9);
  bad.diagonal().setOnes();
  const std::vector<MatrixXd> Vs = {G("orthR_4"), bad, G("orthR_5"), G("wmcV_5"), G("w3V_2"), MatrixXd::Identity(1, 1)};
  for (int napprox : {0, 3, 10}) {
    std::mt19937_64 e1(9), e2(9);
    const UniformSource u1 = seeded_uniform(21), u2 = seeded_uniform(21);
    std::vector<VectorXd> one(Vs.size()), together(Vs.size());
    std::vector<int> rc1(Vs.size()), rc2(Vs.size());
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < Vs.size(); ++i) rc1[i] = jburden_wts_adapt(Vs[i], one[i], e1, napprox, true, 0, u1);
    const std::string out1 = testing::internal::GetCapturedStdout();
    std::vector<WeightPlan> plans(Vs.size());
    std::vector<WeightPlan*> ptrs;
    for (size_t i = 0; i < Vs.size(); ++i) {
      jburden_wts_plan(Vs[i], e2, napprox, u2, plans[i]);
      ptrs.push_back(&plans[i]);
    }
    set_run_threads(3);
    jburden_wts_compute(ptrs);
    set_run_threads(1);
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < Vs.size(); ++i) rc2[i] = jburden_wts_finish(plans[i], together[i], true, 0);
    const std::string out2 = testing::internal::GetCapturedStdout();
    EXPECT_EQ(e1(), e2()) << napprox;
    EXPECT_EQ(u1(), u2()) << napprox;
    EXPECT_EQ(out1, out2) << napprox;
    EXPECT_NE(out2.find("pnorm(V) returned negative value (-3)"), std::string::npos);
    for (size_t i = 0; i < Vs.size(); ++i) {
      EXPECT_EQ(rc1[i], rc2[i]) << napprox << " " << i;
      EXPECT_EQ(rc2[i], i == 1 ? -1 : 0) << napprox << " " << i;
      EXPECT_EQ(one[i], together[i]) << napprox << " " << i;
    }
  }
}

TEST(FloydSampler, ByHandFromTheEngineOutputs) {
  // n = 5, k = 3: r = 2, 3, 4 take v = floor(x / d) with d = floor((2^64 - 1) / (r + 1)).
  std::mt19937_64 raw(2026);
  std::vector<uint64_t> xs;
  for (int i = 0; i < 3; ++i) xs.push_back(raw());
  std::vector<int> chosen;
  for (int i = 0; i < 3; ++i) {
    const uint64_t r = 2 + i, d = UINT64_MAX / (r + 1);
    ASSERT_LT(xs[i], (r + 1) * d);  // no rejection for this seed
    int v = static_cast<int>(xs[i] / d);
    bool seen = false;
    for (int c : chosen) seen = seen || c == v;
    chosen.push_back(seen ? static_cast<int>(r) : v);
  }
  std::sort(chosen.begin(), chosen.end());
  std::mt19937_64 engine(2026);
  std::vector<int> out;
  floyd_sample(5, 3, out, engine);
  EXPECT_EQ(out, chosen);
  // Every 2-subset of 4 equally often.
  std::map<std::vector<int>, int> counts;
  for (int i = 0; i < 60000; ++i) {
    floyd_sample(4, 2, out, engine);
    ++counts[out];
  }
  ASSERT_EQ(counts.size(), 6u);
  for (const auto& kv : counts) EXPECT_NEAR(kv.second, 10000, 450);
  // Lexicographic enumeration.
  std::vector<std::vector<int>> list;
  jburden_nchoosek(4, 2, list);
  EXPECT_EQ(list, (std::vector<std::vector<int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  EXPECT_EQ(jburden_choose(20, 10), 184756.0);
  // Rejection bound: r + 1 = 3 leaves 2^64 mod 3 outputs to reject.
  EXPECT_LT(uniform_upto(2, engine), 3u);
}

TEST(NnlsTest, WholeTestAgainstRAndItsThreeForms) {
  MatrixXd X = G("testX"), Vref = G("testV");
  VectorXd y = Gv("testy"), stat = Gv("teststat"), pval = Gv("testpval");
  std::mt19937_64 engine(1);
  NNLS t(10, true, 1e-10, false, 0);
  t.gen = &engine;
  t.unif = seeded_uniform(4);
  t.run(y, X, 0);
  EXPECT_LT((t.V - Vref).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((t.wts - Gv("testw")).cwiseAbs().maxCoeff(), 2e-3);
  ASSERT_TRUE(t.fit_pos.converged && t.fit_neg.converged);
  EXPECT_LT((t.fit_pos.bhat - Gv("testbpos")).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((t.fit_neg.bhat - Gv("testbneg")).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_NEAR(t.fit_pos.stat, stat[0], 1e-8);
  EXPECT_NEAR(t.fit_neg.stat, stat[1], 1e-8);
  EXPECT_NEAR(t.fit_pos.pval, pval[0], 1e-3);
  EXPECT_NEAR(t.fit_neg.pval, pval[1], 1e-3);
  EXPECT_TRUE(t.best_pos);
  EXPECT_EQ(t.pval_min2, t.fit_pos.pval);
  // A fit with b = 0: p-value = sum of all weights but the last.
  EXPECT_NEAR(t.fit_neg.pval, 1 - t.wts[3], 1e-15);

  // Weights computed once from (X'X)^-1 (scale-free) and reused.
  NNLS pw(10, true, 1e-10, false, 0);
  std::mt19937_64 engine2(1);
  pw.gen = &engine2;
  pw.unif = seeded_uniform(4);
  EXPECT_EQ(thrown([&] { pw.pw_run(y, X, 0); }), "pw_run: nw == 0");
  pw.pw_weights(MatrixXd((X.transpose() * X).inverse()));
  pw.pw_run(y, X, 0);
  EXPECT_NEAR(pw.pval_min2, t.pval_min2, 1e-12);
  pw.pw_weights(20);
  pw.pw_calc_pvals();
  EXPECT_EQ(pw.napprox, 20);
  EXPECT_NEAR(pw.pval_min2, pval[0], 1e-3);

  // Summary form: the estimate and its covariance give the same fits.
  NNLS ss;
  std::mt19937_64 engine3(1);
  ss.gen = &engine3;
  ss.unif = seeded_uniform(4);
  ss.tol = 1e-10;
  ss.ss_weights(t.V);
  NNLS copy = ss;  // copies carry V, its inverse and the weights
  copy.ss_run(t.bhat);
  EXPECT_LT((copy.fit_pos.bhat - t.fit_pos.bhat).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_NEAR(copy.fit_pos.stat, t.fit_pos.stat, 1e-8);
  EXPECT_NEAR(copy.pval_min2, t.pval_min2, 1e-12);
  EXPECT_EQ(ss.pval_min2, -1);
}

TEST(NnlsTest, PlannedWeightsGiveTheResultsOfRun) {
  // run against run_planned + finish_planned: the same draws, weights, fits
  // and p-values, also when the weights fail (a repeated column: no fit is
  // made and the weight error is the one reported).
  MatrixXd X = G("testX");
  VectorXd y = Gv("testy");
  MatrixXd Xdup(X.rows(), X.cols() + 1);
  Xdup << X, X.col(0);
  for (const MatrixXd* M : {&X, &Xdup}) {
    std::mt19937_64 e1(1), e2(1);
    NNLS a(2, true, 1e-10, false, 0), b(2, true, 1e-10, false, 0);
    a.gen = &e1;
    b.gen = &e2;
    a.unif = seeded_uniform(4);
    b.unif = seeded_uniform(4);
    testing::internal::CaptureStdout();
    a.run(y, *M, 0);
    const std::string out1 = testing::internal::GetCapturedStdout();
    WeightPlan plan;
    b.run_planned(y, *M, 0, plan);
    jburden_wts_compute({&plan});
    testing::internal::CaptureStdout();
    b.finish_planned(plan);
    const std::string out2 = testing::internal::GetCapturedStdout();
    const bool fails = M == &Xdup;
    EXPECT_EQ(out1, out2);
    EXPECT_EQ(e1(), e2());
    EXPECT_EQ(a.err_msg, b.err_msg);
    EXPECT_EQ(b.err_msg, fails ? "error in computing NNLS weights" : "");
    EXPECT_EQ(a.nw, b.nw);
    EXPECT_EQ(a.wts, b.wts);
    EXPECT_EQ(a.pval_min2, b.pval_min2);
    EXPECT_EQ(a.best_pos, b.best_pos);
    for (auto f : {&NNLS::fit_pos, &NNLS::fit_neg}) {
      EXPECT_EQ((a.*f).executed, (b.*f).executed);
      EXPECT_EQ((b.*f).executed, !fails);
      EXPECT_EQ((a.*f).converged, (b.*f).converged);
      EXPECT_EQ((a.*f).pval, (b.*f).pval);
      if (!fails) {
        EXPECT_EQ((a.*f).stat, (b.*f).stat);
        EXPECT_EQ((a.*f).bhat, (b.*f).bhat);
        EXPECT_EQ((a.*f).selected, (b.*f).selected);
      }
    }
    if (!fails) EXPECT_GT(b.pval_min2, 0);
  }
}

TEST(NnlsTest, DimensionErrorsFailuresAndResets) {
  NNLS t;
  std::mt19937_64 engine(3);
  t.gen = &engine;
  t.unif = seeded_uniform(2);
  VectorXd z3 = VectorXd::Constant(3, 2.0);
  EXPECT_EQ(thrown([&] { t.ss_run(z3); }), "ss_run: dimensions (V.rows() = 0)");
  EXPECT_EQ(thrown([&] { t.ss_run(VectorXd(0)); }), "ss_run: dimensions (p = 0)");
  EXPECT_EQ(thrown([&] { t.ss_weights(MatrixXd(0, 0)); }), "ss_set_V: dimensions (p = 0)");
  EXPECT_EQ(thrown([&] { t.ss_weights(MatrixXd::Identity(3, 2)); }), "ss_set_V: dimensions");
  EXPECT_EQ(thrown([&] { t.pw_weights(MatrixXd(0, 3)); }), "pw_weights: dimensions (nrows = 0)");
  EXPECT_EQ(thrown([&] { t.pw_weights(MatrixXd(3, 0)); }), "pw_weights: dimensions (ncols = 0)");
  EXPECT_EQ(thrown([&] { t.pw_weights(MatrixXd(MatrixXd::Identity(3, 2))); }), "pw_weights: dimensions");
  EXPECT_EQ(thrown([&] { t.pw_weights(VectorXd(0)); }), "pw_weights: dimensions (input weights size = 0)");
  MatrixXd V = MatrixXd::Identity(3, 3);
  V(0, 1) = V(1, 0) = 0.3;
  t.ss_weights(V);
  EXPECT_EQ(t.nw, 4);
  EXPECT_EQ(thrown([&] { t.ss_run(VectorXd::Constant(2, 1.0)); }), "ss_run: dimensions");
  // All positive and large: the non-negative fit wins.
  t.ss_run(z3);
  EXPECT_TRUE(t.best_pos);
  EXPECT_GT(-std::log10(t.pval_min2), 2);
  // A failed fit on a reused object never reports the earlier p-value.
  t.maxit = 0;
  t.ss_run(z3);
  EXPECT_EQ(t.pval_min2, -1);
  EXPECT_FALSE(t.fit_pos.converged);
  EXPECT_EQ(t.err_msg, "error in computing NNLS model fit");
  // Equal one-sided p-values: best_pos false.
  t.maxit = 1000;
  t.ss_run(VectorXd::Zero(3));
  EXPECT_FALSE(t.best_pos);
  EXPECT_EQ(t.fit_pos.pval, t.fit_neg.pval);
  // Weights that cannot be computed: no fit runs, pval_min2 stays -1.
  NNLS bad;
  bad.gen = &engine;
  bad.unif = seeded_uniform(2);
  MatrixXd nanV = MatrixXd::Identity(3, 3);
  nanV(2, 1) = nanV(1, 2) = std::nan("");
  testing::internal::CaptureStdout();
  bad.ss_weights(nanV);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bad.err_msg, "error in computing NNLS weights");
  EXPECT_EQ(bad.nw, 0);
  EXPECT_EQ(thrown([&] { bad.ss_run(z3); }), "ss_run: weights (nw == 0)");
  // Individual-level run with a given df replaces n - p.
  MatrixXd X = G("testX");
  VectorXd y = Gv("testy");
  NNLS a, b;
  a.gen = b.gen = &engine;
  a.fit_ols(y, X, 0);
  b.fit_ols(y, X, 10);
  EXPECT_NEAR(a.sigma2 * (X.rows() - 3), b.sigma2 * 10, 1e-12);
}

TEST(NnlsTest, ThreadsWithTheirOwnSourcesGiveTheSerialResults) {
  std::vector<MatrixXd> Vs = {G("orthR_4"), G("orthR_5"), G("wmcV_5"), G("w3V_2")};
  std::vector<VectorXd> serial(Vs.size()), parallel(Vs.size());
  for (size_t i = 0; i < Vs.size(); ++i) serial[i] = weights(Vs[i], 3, 100 + i);
  std::vector<std::thread> th;
  for (size_t i = 0; i < Vs.size(); ++i) th.emplace_back([&, i] { parallel[i] = weights(Vs[i], 3, 100 + i); });
  for (auto& t : th) t.join();
  for (size_t i = 0; i < Vs.size(); ++i) EXPECT_EQ(serial[i], parallel[i]);
}
