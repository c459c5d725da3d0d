// Chi-square mixture tails against exact values (Imhof's inversion in
// mpmath), Kuonen's saddle point against R survey's, Liu's match against its
// closed form, the fault codes of Davies' algorithm, and calls from parallel
// threads against serial ones.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/math/distributions/non_central_chi_squared.hpp>
#include <gtest/gtest.h>
#include <omp.h>

#include "frame/pvalues.h"
#include "genetests/davies_qf.h"
#include "frame/threads.h"
#include "firth/exp_avx2.h"
#include "genetests/mixture_exact.h"
#include "genetests/mixture_pvalues.h"
#include "support/error_text.h"
#include "support/numeric_table.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

struct TailCase {
  std::string name;
  VectorXd lambdas;  // ascending
  VectorXd q, exact, liu, spa;
};

std::vector<TailCase> tail_cases() {
  auto mp = qtest::read_golden_blocks("mixture/tails_mp.txt");
  auto spa = qtest::read_golden_blocks("mixture/tails_spa.txt");
  std::vector<TailCase> out;
  for (const auto& kv : mp) {
    if (kv.first.rfind("lam_", 0) != 0) continue;
    const std::string id = kv.first.substr(4);
    TailCase c;
    c.name = id;
    c.lambdas = kv.second.row(0).transpose();
    std::sort(c.lambdas.data(), c.lambdas.data() + c.lambdas.size());
    c.q = mp.at("q_" + id).row(0).transpose();
    c.exact = mp.at("exact_" + id).row(0).transpose();
    c.liu = mp.at("liu_" + id).row(0).transpose();
    c.spa = spa.at("spa_" + id).row(0).transpose();
    out.push_back(c);
  }
  return out;
}

double rel_err(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

}  // namespace

TEST(MixtureEigen, KeepsEigenvaluesAboveTolTimesMeanOfNonNegative) {
  VectorXd l;
  MatrixXd K = VectorXd((VectorXd(4) << 2, 1, 1e-7, 0).finished()).asDiagonal();
  get_lambdas(l, K, 1e-5);
  ASSERT_EQ(l.size(), 2);
  EXPECT_NEAR(l(0), 1, 1e-12);
  EXPECT_NEAR(l(1), 2, 1e-12);

  // a 1x1 kernel is its own weight, unfiltered (even a negative one)
  get_lambdas(l, MatrixXd::Constant(1, 1, -3.5), 1e-5);
  ASSERT_EQ(l.size(), 1);
  EXPECT_EQ(l(0), -3.5);

  get_lambdas(l, MatrixXd::Zero(3, 3), 1e-5);
  EXPECT_EQ(l.size(), 0);

  // a full symmetric kernel: its eigenvalues ascending, from the lower triangle
  MatrixXd A(3, 3);
  A << 4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 1;
  MatrixXd U = A;
  U.triangularView<Eigen::StrictlyUpper>().setConstant(99);  // never read
  get_lambdas(l, U, 1e-5);
  Eigen::SelfAdjointEigenSolver<MatrixXd> es(A);
  ASSERT_EQ(l.size(), 3);
  for (int i = 0; i < 3; i++) EXPECT_NEAR(l(i), es.eigenvalues()(i), 1e-12);
}

// Davies' coarse and strict settings and the cascades reach the exact tails
// (the log form's first value is exact);
// Kuonen matches survey's saddle point; Liu its closed form.
TEST(MixtureTails, AgreeWithExactImhofAndReferenceApproximations) {
  const auto cases = tail_cases();
  ASSERT_GE(cases.size(), 7u);
  for (const TailCase& c : cases) {
    const VectorXd lam = c.lambdas / c.lambdas(c.lambdas.size() - 1);
    for (int i = 0; i < c.q.size(); i++) {
      SCOPED_TRACE("case " + c.name + " q=" + std::to_string(c.q(i)));
      const double q = c.q(i), ex = c.exact(i);
      const double qs = q / c.lambdas(c.lambdas.size() - 1);
      // Davies: its requested absolute accuracy, wherever it gives a value
      // (always in the cascade's range above 1e-5; the strict setting down to 1e-8)
      const double dv = get_davies_pv(qs, lam, false);
      if (ex > 1e-5) EXPECT_GE(dv, 0);
      if (dv >= 0) EXPECT_NEAR(dv, ex, 1e-6);
      const double ds = get_davies_pv(qs, lam, true);
      if (ex > 1e-8) EXPECT_GE(ds, 0);
      if (ds >= 0) EXPECT_NEAR(ds, ex, 1e-9);
      // cascade: Davies above 1e-5, the saddle point below
      const double pc = get_chisq_mix_pv(q, c.lambdas);
      double chisq = 0;
      const double lc = get_chisq_mix_logp(q, c.lambdas, chisq);
      if (ex > 1e-5) {
        EXPECT_NEAR(pc, ex, 1e-6);
      } else {
        EXPECT_LT(rel_err(pc, ex), 0.15);  // the saddle point's own error
      }
      // the log form starts from an exact tail (a form that fits its budget,
      // else the contour integral), then takes the same saddle point below 1e-5
      double pe = -1;
      if (exact_mix_tail(qs, lam, pe)) EXPECT_NEAR(pe, ex, 1e-9);
      if (ex > 1e-5)
        EXPECT_NEAR(std::pow(10.0, -lc), ex, 1e-6);
      else
        EXPECT_NEAR(lc, -std::log10(pc), 1e-9 + 1e-12 * lc);
      double lchi;
      get_logp(lchi, chisq);
      EXPECT_NEAR(lchi, lc, 1e-6 * std::max(1.0, lc));
      // Kuonen against survey's saddle point (where survey gives one)
      // (survey finds the root to 1e-8 only)
      if (c.spa(i) > 0) EXPECT_LT(rel_err(get_kuonen_pv(qs, lam), c.spa(i)), 1e-5);
      // Liu against its closed form (-1: a negative matched statistic)
      double x;
      const double ll = get_liu_pv(q, c.lambdas, x);
      if (c.liu(i) < 0) {
        EXPECT_EQ(get_liu_pv(q, c.lambdas, false), -1);
        EXPECT_EQ(ll, -1);
        EXPECT_EQ(x, -1);
        continue;
      }
      EXPECT_LT(rel_err(get_liu_pv(q, c.lambdas, false), c.liu(i)), 1e-8);
      EXPECT_NEAR(ll, -std::log10(c.liu(i)), 1e-8 * std::max(1.0, ll));
    }
  }
}

// Equal weights: the mixture is a scaled chi-square with k degrees of freedom.
TEST(MixtureTails, EqualWeightsGiveTheChiSquareTail) {
  auto mp = qtest::read_golden_blocks("mixture/tails_mp.txt");
  int n = 0;
  for (const auto& kv : mp) {
    if (kv.first.rfind("chisq_", 0) != 0) continue;
    const std::string id = kv.first.substr(6);
    const VectorXd lam = mp.at("lam_" + id).row(0).transpose();
    const VectorXd q = mp.at("q_" + id).row(0).transpose();
    for (int i = 0; i < q.size(); i++) {
      const double ex = kv.second(0, i);
      double lg;
      get_logp(lg, q(i) / lam(0), (double)lam.size());
      EXPECT_NEAR(lg, -std::log10(ex), 1e-9 * std::max(1.0, lg)) << id;
      double chisq;
      const double lc = get_chisq_mix_logp(q(i), lam, chisq);
      if (ex > 1e-5)
        EXPECT_NEAR(std::pow(10, -lc), ex, 1e-6) << id;
      else
        EXPECT_NEAR(lc, -std::log10(ex), 0.05 * lc) << id;
      n++;
    }
  }
  EXPECT_GE(n, 10);
}

TEST(MixtureTails, EdgeCasesOfTheMethods) {
  const VectorXd lam = (VectorXd(3) << 0.2, 0.5, 1).finished();
  // q = 0: Davies gives 1, the cascade keeps it
  EXPECT_EQ(get_chisq_mix_pv(0, lam), 1);
  double chisq = -5;
  EXPECT_EQ(get_chisq_mix_logp(0, lam, chisq), 0);
  EXPECT_EQ(chisq, 0);

  // Kuonen's search starts at 0 above the mean, at -n/(2q) at or below it
  EXPECT_EQ(get_tmin_lambda(2.0, lam), 0);
  EXPECT_DOUBLE_EQ(get_tmin_lambda(1.0, lam), -1.5);
  EXPECT_DOUBLE_EQ(get_tmin_lambda(1.0, (VectorXd(2) << -0.5, 1).finished()), -1);
  EXPECT_EQ(get_tmax_lambda(lam), 0.49999999);

  // Liu with weights {1, 1}: a chi-square with 2 degrees of freedom at x = q
  LiuParams cv;
  const VectorXd two = VectorXd::Ones(2);
  get_cvals(cv, two);
  EXPECT_NEAR(cv[4], 2, 1e-12);
  EXPECT_NEAR(cv[5], 0, 1e-12);
  double x;
  get_liu_pv(5.0, two, x);
  EXPECT_NEAR(x, 5.0, 1e-12);
  EXPECT_NEAR(get_liu_pv(5.0, two, false), std::exp(-2.5), 1e-12);
  // a negative matched statistic fails, and its log form writes x = -1
  EXPECT_EQ(get_liu_pv(-100.0, two, false), -1);
  EXPECT_EQ(get_liu_pv(-100.0, two, x), -1);
  EXPECT_EQ(x, -1);

  // far tail: a subnormal saddle-point value is floored in the log form and
  // fails the p-value form; a tail that underflows to 0 goes on to Liu's log
  // form, which is not capped
  const VectorXd one = VectorXd::Ones(1);
  EXPECT_NEAR(get_chisq_mix_logp(1420, one, chisq), 306.6526555685888, 1e-9);
  EXPECT_EQ(get_chisq_mix_pv(1420, one), -1);
  double ref3000;
  get_logp(ref3000, 3000.0);
  EXPECT_NEAR(get_chisq_mix_logp(3000, one, chisq), ref3000, 1e-9 * ref3000);
  EXPECT_GT(chisq, 1000);

  // fixed rho: rho = 1 or one weight is the chi-square Q / lambda_max
  double logp, c2;
  compute_fixed_skato_p(logp, c2, 7.5, 1.0, lam, 2.2250738585072014e-307);
  EXPECT_DOUBLE_EQ(c2, 7.5);
  double ref;
  get_logp(ref, 7.5);
  EXPECT_DOUBLE_EQ(logp, ref);
  compute_fixed_skato_p(logp, c2, 2.0, 6.0, 0.25, one * 2, 2.2250738585072014e-307, false);
  EXPECT_DOUBLE_EQ(c2, (0.75 * 2 + 0.25 * 6) / 2);
  // otherwise the cascade
  compute_fixed_skato_p(logp, c2, 3.0, 0.5, lam, 2.2250738585072014e-307);
  double c3;
  EXPECT_DOUBLE_EQ(logp, get_chisq_mix_logp(3.0, lam, c3));
  EXPECT_DOUBLE_EQ(c2, c3);
  compute_skat_pv(logp, c2, 3.0, lam, 0);
  EXPECT_DOUBLE_EQ(logp, get_chisq_mix_logp(3.0, lam, c3));
}

TEST(DaviesQf, FaultCodesTraceAndCountLimit) {
  double trace[7];
  int ifault = -1;
  // no terms, no normal part: a point mass at 0
  EXPECT_EQ(qf(nullptr, nullptr, nullptr, 0, 0.0, 1.0, 100, 1e-6, trace, &ifault), 1);
  EXPECT_EQ(ifault, 0);
  EXPECT_EQ(qf(nullptr, nullptr, nullptr, 0, 0.0, 0.0, 100, 1e-6, trace, &ifault), 0);
  EXPECT_EQ(trace[TRACE_COUNT], 0);

  const double lb[3] = {1.0, 0.5, 0.2}, nc0[3] = {0, 0, 0};
  const int n1[3] = {1, 1, 1};
  const int nneg[3] = {1, -1, 1};
  const double ncneg[3] = {0, -0.1, 0};
  EXPECT_EQ(qf(lb, nc0, nneg, 3, 0.0, 2.0, 10000, 1e-6, trace, &ifault), -1);
  EXPECT_EQ(ifault, DAVIES_BAD_INPUT);
  EXPECT_EQ(trace[TRACE_COUNT], 0);
  EXPECT_EQ(qf(lb, ncneg, n1, 3, 0.0, 2.0, 10000, 1e-6, trace, &ifault), -1);
  EXPECT_EQ(ifault, DAVIES_BAD_INPUT);
  // weights that are not finite (one among finite ones included), or a point
  // that is not, are refused instead of searched for ever
  for (double bad : {std::nan(""), (double)INFINITY}) {
    const double lw[3] = {1.0, bad, 0.2};
    EXPECT_EQ(qf(lw, nc0, n1, 3, 0.0, 2.0, 10000, 1e-6, trace, &ifault), -1);
    EXPECT_EQ(ifault, DAVIES_BAD_INPUT);
    const double la[3] = {bad, bad, bad};
    EXPECT_EQ(qf(la, nc0, n1, 3, 0.0, 2.0, 10000, 1e-6, trace, &ifault), -1);
    EXPECT_EQ(ifault, DAVIES_BAD_INPUT);
    EXPECT_EQ(qf(lb, nc0, n1, 3, 0.0, bad, 10000, 1e-6, trace, &ifault), -1);
    EXPECT_EQ(ifault, DAVIES_BAD_INPUT);
  }

  // the count limit: lim = 1 stops every search
  EXPECT_EQ(qf(lb, nc0, n1, 3, 0.0, 2.0, 1, 1e-6, trace, &ifault), -1);
  EXPECT_EQ(ifault, DAVIES_COUNT_LIMIT);
  EXPECT_GT(trace[TRACE_COUNT], 1);

  // a regular call: the distribution function, its trace filled in
  const double v = qf(lb, nc0, n1, 3, 0.0, 2.0, 10000, 1e-6, trace, &ifault);
  EXPECT_EQ(ifault, 0);
  EXPECT_GT(v, 0);
  EXPECT_LT(v, 1);
  EXPECT_GE(trace[TRACE_INTEGRATIONS], 1);
  EXPECT_GT(trace[TRACE_TERMS], 0);
  EXPECT_GT(trace[TRACE_COUNT], 0);
  EXPECT_GT(trace[TRACE_TRUNCATION], 0);

  // too few terms for the accuracy asked
  EXPECT_EQ(qf(lb, nc0, n1, 3, 0.0, 2.0, 20, 1e-12, trace, &ifault), -1);
  EXPECT_TRUE(ifault == DAVIES_ACCURACY || ifault == DAVIES_COUNT_LIMIT);

  // non-central terms: chi2_1(2) + chi2_1 + chi2_1 is a chi2_3(2)
  const double l3[3] = {1.0, 1.0, 1.0}, d3[3] = {2.0, 0, 0};
  const boost::math::non_central_chi_squared_distribution<double> nc3(3, 2);
  EXPECT_NEAR(qf(l3, d3, n1, 3, 0.0, 4.0, 100000, 1e-8, trace, &ifault), boost::math::cdf(nc3, 4.0), 1e-7);
  EXPECT_EQ(ifault, 0);
  const int k1[1] = {1};
  // a normal term alone (chi-square weight 0): P(Z < 1)
  const double l0[1] = {0.0};
  EXPECT_NEAR(qf(l0, nc0, k1, 1, 1.0, 1.0, 100000, 1e-9, trace, &ifault), 0.5 * std::erfc(-1 / std::sqrt(2.0)), 1e-8);
}

// Kept terms of the auxiliary integrations: the same bytes as without them,
// over many points of one mixture (where they are reused), weights that change
// in the last bit, non-central terms, and the strict setting.
TEST(DaviesQf, KeptTermsGiveTheSameBytes) {
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; };
  std::vector<std::vector<double>> weights = {
      {1.0, 0.61, 0.35, 0.2, 0.11, 0.05, 0.02, 0.004},
      {1.0, 0.61, 0.35, 0.2, 0.11, 0.05, 0.02, std::nextafter(0.004, 1.0)},
      {1.0, 0.999, 0.998, 0.5, 1e-3},
      {1.0}};
  DaviesTermCache cache;
  int reused_points = 0;
  for (int pass = 0; pass < 2; pass++)
    for (const auto& lb : weights) {
      const int r = lb.size();
      const std::vector<int> n(r, pass == 0 ? 1 : 2);
      std::vector<double> nc(r, 0.0);
      if (pass == 1) nc[0] = 0.7;
      for (double acc : {1e-6, 1e-9})
        for (int i = 0; i < (acc < 1e-6 ? 3 : 60); i++) {
          const double c = 0.02 + 0.37 * i * i / 60.0;
          double t1[7], t2[7];
          int f1 = -1, f2 = -1;
          const double v1 = qf(lb.data(), nc.data(), n.data(), r, 0.0, c, 1000000, acc, t1, &f1);
          const double v2 = qf_cached(lb.data(), nc.data(), n.data(), r, 0.0, c, 1000000, acc, t2, &f2, &cache);
          ASSERT_TRUE(same(v1, v2)) << "r=" << r << " c=" << c << " acc=" << acc << ": " << v1 << " vs " << v2;
          EXPECT_EQ(f1, f2);
          for (int t = 0; t < 7; t++) EXPECT_TRUE(same(t1[t], t2[t])) << t;
          if (t1[TRACE_INTEGRATIONS] > 1) reused_points++;
        }
    }
  EXPECT_GT(reused_points, 0);  // auxiliary integrations did take place
  // through the cascade, as the SKAT-O integrand calls it
  VectorXd l(5);
  l << 0.3, 0.9, 2.0, 4.5, 11.0;
  DaviesTermCache c2;
  for (int i = 0; i < 100; i++) {
    const double q = 0.5 + i * 0.7;
    ASSERT_TRUE(same(get_chisq_mix_pv(q, l), get_chisq_mix_pv(q, l, &c2))) << q;
  }
}

// Masks, traits and threads call these side by side: the same bytes as serial calls.
TEST(MixtureTails, ParallelCallsGiveTheSerialBytes) {
  const auto cases = tail_cases();
  std::vector<std::pair<VectorXd, double>> jobs;
  for (const TailCase& c : cases)
    for (int i = 0; i < c.q.size(); i++) jobs.push_back({c.lambdas, c.q(i)});
  const int n = jobs.size();
  auto run = [&](int i, double* out) {
    const VectorXd& l = jobs[i].first;
    const double q = jobs[i].second;
    const VectorXd ls = l / l(l.size() - 1);
    out[0] = get_chisq_mix_pv(q, l);
    out[1] = get_chisq_mix_logp(q, l, out[2]);
    out[3] = get_kuonen_pv(q / l(l.size() - 1), ls);
    out[4] = get_liu_pv(q, l, false);
    out[5] = get_davies_pv(q / l(l.size() - 1), ls, true);
    VectorXd ev;
    MatrixXd K = l.asDiagonal();
    K.array() += 0.01;
    get_lambdas(ev, K, 1e-5);
    out[6] = ev.sum();
  };
  std::vector<double> serial(n * 7), parallel(n * 7 * 3);
  {
    // as the run does outside its parallel loops: the linear-algebra library on one thread
    // (on several, its partial sums, and so the last bits, would differ)
    thread_team one_thread(1);
    for (int i = 0; i < n; i++) run(i, &serial[i * 7]);
  }
#pragma omp parallel for num_threads(4) schedule(dynamic, 1)
  for (int t = 0; t < 3 * n; t++) run(t % n, &parallel[t * 7]);
  for (int t = 0; t < 3 * n; t++)
    for (int k = 0; k < 7; k++)
      EXPECT_EQ(std::memcmp(&parallel[t * 7 + k], &serial[(t % n) * 7 + k], sizeof(double)), 0) << t << " " << k;
}

// One tail made ready for many points (the traits of a mask) gives, point by
// point, the bytes of a tail made ready for several points that serves only
// that point, whichever form it holds (no value depends on the other
// points). A tail made for one point (the stand-alone log form) takes the
// contour integral unless Ruben's series fits in a few terms; its values
// agree with the other forms' to their error bound (1e-11 each).
TEST(MixtureTails, TailReadyForManyPointsGivesTheBytesOfSingleCalls) {
  struct Case {
    const char* name;
    std::vector<double> w;
    int form;         // 1 Ruben's series, 2 the inversion sum, 3 the contour integral
    int single_form;  // 1 Ruben's series, 4 the contour integral first
  };
  std::vector<double> many(60);
  for (int j = 0; j < 60; j++) many[j] = 0.05 + 0.9 * j / 59.0;
  const std::vector<Case> cases = {
      {"close weights", {0.6, 0.8, 1.0}, 1, 1},
      {"many weights", many, 2, 4},
      {"two weights far apart", {2e-4, 1.0}, 3, 4},
  };
  for (const Case& c : cases) {
    const VectorXd lambdas = Eigen::Map<const VectorXd>(c.w.data(), static_cast<Eigen::Index>(c.w.size())) * 3.5;
    const double mean = lambdas.sum();
    MixtureTail tail(lambdas, 8);
    int single_form = 0;
    for (double f : {1.0, 0.2, 3.0, 0.0, 9.0, 40.0, 1.0, 2.5}) {
      const double q = f * mean;
      double chisq_alone = 0, chisq_many = 0, chisq_one = 0;
      MixtureTail alone(lambdas, 2);
      const double one_of_many = get_chisq_mix_logp(q, alone, chisq_alone);
      const double many_pts = get_chisq_mix_logp(q, tail, chisq_many);
      EXPECT_EQ(std::memcmp(&one_of_many, &many_pts, sizeof(double)), 0)
          << c.name << " q=" << q << ": " << one_of_many << " vs " << many_pts;
      EXPECT_EQ(std::memcmp(&chisq_alone, &chisq_many, sizeof(double)), 0) << c.name << " q=" << q;
      MixtureTail single(lambdas);
      const double one = get_chisq_mix_logp(q, single, chisq_one);
      double chisq_stand_alone = 0;
      const double stand_alone = get_chisq_mix_logp(q, lambdas, chisq_stand_alone);
      EXPECT_EQ(std::memcmp(&one, &stand_alone, sizeof(double)), 0) << c.name << " q=" << q;
      EXPECT_NEAR(std::pow(10.0, -one), std::pow(10.0, -many_pts), 2.5e-11) << c.name << " q=" << q;
      single_form = single.form;
    }
    EXPECT_EQ(tail.form, c.form) << c.name;
    EXPECT_EQ(single_form, c.single_form) << c.name;
  }
}

// The contour integral against exact tails of weights far apart (make_exact.py
// in contour_table: Imhof's formula in mpmath, closed forms for equal pairs
// and equal weights down to 1e-294): relative error at most 1e-9 at every
// point, below the mean (the lower tail) as above it. Where neither Ruben's
// series nor the inversion sum fits, the log cascade takes it as its first
// value: exact above the saddle-point switch, the saddle point below.
TEST(MixtureTails, ContourIntegralMatchesExactTailsOfSpreadWeights) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/genetests/contour_table/exact.txt");
  ASSERT_TRUE(in.good());
  std::string lam_text, source;
  double q, exact;
  std::map<std::string, int> seen;
  while (in >> lam_text >> q >> exact >> source) {
    std::vector<double> v;
    std::stringstream ss(lam_text);
    for (std::string x; std::getline(ss, x, ',');) v.push_back(std::stod(x));
    const VectorXd lam = Eigen::Map<VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
    SCOPED_TRACE(source + " " + lam_text + " q=" + std::to_string(q));
    double p = -1;
    ASSERT_TRUE(contour_tail(q, lam, p));
    EXPECT_LT(rel_err(p, exact), 1e-9) << p << " vs " << exact;
    // the same through the cascade, with the weights scaled
    MixtureTail tail(lam * 7.0, 3);
    double chisq = 0;
    const double logp = get_chisq_mix_logp(q * 7.0, tail, chisq);
    if (tail.form != 3) continue;
    seen[source]++;
    if (exact > kChisqMixSwitch)
      EXPECT_LT(rel_err(std::pow(10.0, -logp), exact), 1e-9);
    else
      EXPECT_EQ(logp, -std::log10(get_kuonen_pv(q, lam)));
  }
  EXPECT_GT(seen["imhof"], 0);
  // a point at or below zero has the whole mass above it
  const VectorXd w = (VectorXd(2) << 1e-4, 1.0).finished();
  for (double q0 : {0.0, -3.0}) {
    double p = -1;
    EXPECT_TRUE(contour_tail(q0, w, p));
    EXPECT_EQ(p, 1.0);
  }
  // a budget too small for the point gives no value
  double p = -1;
  EXPECT_FALSE(contour_tail(1.0, w, p, 5));
}

// Points evaluated side by side give the bytes of one at a time, for any
// count (full groups and the rest), and Ruben's series, which now turns away
// weights whose largest factor alone leaves too much mass beyond the budget,
// still builds wherever the full recursion fits and fails where it does not.
TEST(MixtureTails, SideBySidePointsAndRubenBudgetGiveTheOldResults) {
  std::vector<double> many(40);
  for (int j = 0; j < 40; j++) many[j] = 0.1 + 0.9 * j / 39.0;
  const VectorXd lam = Eigen::Map<const VectorXd>(many.data(), 40);
  InversionSum inv;
  ASSERT_TRUE(inv.build(lam, 6000));
  // weights spread far enough that the sum restarts its rotation
  VectorXd spread(10);
  for (int j = 0; j < 10; j++) spread(j) = 0.05 + 0.95 * j / 9.0;
  InversionSum inv_long;
  ASSERT_TRUE(inv_long.build(spread, 6000));
  ASSERT_GT(inv_long.a.size(), 300);
  std::vector<double> q, p, one;
  struct restore_avx2 {
    ~restore_avx2() { simd4::allow_avx2(true); }
  } restore;
  // the AVX2 pass of seventeen points where the processor has it, and the two-wide one
  for (bool wide : {true, false}) {
    simd4::allow_avx2(wide);
    for (const InversionSum* s : {&inv, &inv_long})
      for (int n : {1, 3, 4, 5, 8, 11, 12, 13, 15, 16, 17, 19, 29, 30, 32, 33, 34}) {
        q.assign(n, 0);
        for (int i = 0; i < n; i++) q[i] = s->L * (0.9 * i + 0.05) / n;
        p.assign(n, -1);
        s->tails(q.data(), p.data(), n);
        for (int i = 0; i < n; i++) {
          const double t = s->tail(q[i]);
          EXPECT_EQ(std::memcmp(&t, &p[i], sizeof t), 0)
              << "wide=" << wide << " terms=" << s->a.size() << " n=" << n << " i=" << i;
        }
      }
  }
  // budget: the smallest budget that fits, found by the recursion alone
  struct Case {
    std::vector<double> w;
  };
  const std::vector<Case> cases = {{{0.6, 0.8, 1.0}}, {{0.2, 0.5, 1.0}}, {{0.05, 1.0}}, {{0.01, 0.02, 1.0}},
                                   {{0.3, 0.3, 0.3, 1.0}}, {{0.002, 0.9, 1.0}},
                                   // needing a little below 400, below and above 3000
                                   {{0.06, 1.0}}, {{0.008, 1.0}}, {{0.0075, 1.0}}};
  for (const Case& c : cases) {
    const VectorXd w = Eigen::Map<const VectorXd>(c.w.data(), static_cast<Eigen::Index>(c.w.size()));
    RubenSeries full;
    ASSERT_TRUE(full.build(w, 1000000));
    const long need = static_cast<long>(full.c.size());
    for (long budget : {need - 1, need, need + 1, 400L, 3000L}) {
      RubenSeries r;
      const bool ok = r.build(w, budget);
      EXPECT_EQ(ok, budget >= need) << "weights " << c.w.front() << " budget " << budget << " need " << need;
      if (ok) {
        EXPECT_EQ(r.c, full.c);
      }
    }
  }
}

// Ruben's coefficients made eight at a time (their sums side by side, then
// completed in order) are those of the plain recursion, bit for bit, with
// and without AVX2, for counts that are and are not multiples of eight, and
// the budget refuses exactly where the recursion runs past it.
TEST(MixtureTails, RubenCoefficientsInBlocksAreThoseOfThePlainRecursion) {
  // the recursion one coefficient at a time, as the series defines it
  auto plain = [](const VectorXd& lam, long max_terms, double eps, std::vector<double>& c) {
    const Eigen::Index r = lam.size();
    const double beta = lam(0);
    const Eigen::ArrayXd g = 1 - beta / lam.array();
    double c0 = 1;
    for (Eigen::Index j = 0; j < r; j++) c0 *= std::sqrt(beta / lam(j));
    c.assign(1, c0);
    std::vector<double> G(1, 0.0);
    Eigen::ArrayXd gp = Eigen::ArrayXd::Ones(r);
    double mass = c0;
    for (long k = 1; 1 - mass > eps; k++) {
      if (k >= max_terms) return false;
      gp *= g;
      G.push_back(gp.sum());
      double v = 0;
      for (long i = 0; i < k; i++) v += G[k - i] * c[i];
      const double next = v / (2.0 * k);
      if (!std::isfinite(next)) return false;
      c.push_back(next);
      mass += next;
    }
    return true;
  };
  std::vector<double> many(30);
  for (int j = 0; j < 30; j++) many[j] = 0.2 + 0.8 * j / 29.0;
  const std::vector<std::vector<double>> cases = {
      {1.0}, {0.9, 1.0}, {0.6, 0.8, 1.0}, {0.2, 0.5, 1.0}, {0.05, 1.0}, {0.01, 0.02, 1.0}, {0.002, 0.9, 1.0},
      {0.3, 0.3, 0.3, 1.0}, {0.06, 1.0}, {0.008, 1.0}, many};
  struct restore_avx2 {
    ~restore_avx2() { simd4::allow_avx2(true); }
  } restore;
  std::vector<long> sizes;
  for (bool wide : {true, false}) {
    simd4::allow_avx2(wide);
    for (const std::vector<double>& w : cases) {
      const VectorXd lam = Eigen::Map<const VectorXd>(w.data(), static_cast<Eigen::Index>(w.size()));
      for (double eps : {kExactTailEps, 1e-10, 1e-6}) {
        std::vector<double> want;
        ASSERT_TRUE(plain(lam, 1000000, eps, want));
        const long need = static_cast<long>(want.size());
        if (wide) sizes.push_back(need % 8);
        for (long budget : {need - 8, need - 1, need, need + 1, need + 7, 64L, 400L, 3000L}) {
          if (budget < 1) continue;
          RubenSeries r;
          std::vector<double> ref;
          const bool ok_ref = plain(lam, budget, eps, ref);
          const bool ok = r.build(lam, budget, eps);
          SCOPED_TRACE("wide=" + std::to_string(wide) + " weights=" + std::to_string(w.size()) +
                       " lightest=" + std::to_string(w.front()) + " eps=" + std::to_string(eps) +
                       " budget=" + std::to_string(budget) + " need=" + std::to_string(need));
          EXPECT_EQ(ok, ok_ref);
          if (!ok) continue;
          ASSERT_EQ(r.c.size(), ref.size());
          EXPECT_EQ(std::memcmp(r.c.data(), ref.data(), sizeof(double) * ref.size()), 0);
        }
      }
    }
  }
  // the cases end in several places of a block of eight
  std::sort(sizes.begin(), sizes.end());
  EXPECT_GE(std::unique(sizes.begin(), sizes.end()) - sizes.begin(), 4);
}

// The -log10 p of a fixed rho made without its chi-square has the bytes of
// the one made with it, for tails made for one point and for several, at
// points from below zero to far beyond the saddle-point switch (the exact
// forms, the contour integral, the saddle point); rho = 1 keeps its
// chi-square.
TEST(MixtureTails, LogpWithoutTheChiSquareHasTheSameBytes) {
  std::vector<double> many(60);
  for (int j = 0; j < 60; j++) many[j] = 0.05 + 0.9 * j / 59.0;
  const std::vector<std::vector<double>> cases = {{0.6, 0.8, 1.0}, many, {2e-4, 1.0}, {1e-3, 0.5, 1.0}};
  for (const std::vector<double>& w : cases) {
    const VectorXd lambdas = Eigen::Map<const VectorXd>(w.data(), static_cast<Eigen::Index>(w.size())) * 2.5;
    const double mean = lambdas.sum();
    MixtureTail with(lambdas, 4), without(lambdas, 4), with1(lambdas), without1(lambdas);
    for (double f : {-1.0, 0.0, 0.3, 1.0, 4.0, 20.0, 60.0, 200.0, 1e4, 1e6}) {
      const double q = f * mean;
      SCOPED_TRACE("weights=" + std::to_string(w.size()) + " q=" + std::to_string(q));
      double c_with = 0, c_without = 0;
      const double a = get_chisq_mix_logp(q, with, c_with);
      const double b = get_chisq_mix_logp(q, without, c_without, false);
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " vs " << b;
      EXPECT_EQ(c_without, -1);
      const double a1 = get_chisq_mix_logp(q, with1, c_with);
      const double b1 = get_chisq_mix_logp(q, without1, c_without, false);
      EXPECT_EQ(std::memcmp(&a1, &b1, sizeof a1), 0) << a1 << " vs " << b1;
      for (double rho : {0.25, 1.0}) {
        double l_with = 0, l_without = 0, h_with = 0, h_without = 0;
        MixtureTail t1(lambdas, 2), t2(lambdas, 2);
        compute_fixed_skato_p(l_with, h_with, q, rho, lambdas, t1);
        compute_fixed_skato_p(l_without, h_without, q, rho, lambdas, t2, false);
        EXPECT_EQ(std::memcmp(&l_with, &l_without, sizeof l_with), 0) << "rho=" << rho;
        if (rho == 1) EXPECT_EQ(std::memcmp(&h_with, &h_without, sizeof h_with), 0);
      }
    }
  }
}
