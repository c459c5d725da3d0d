// SKAT-O p-value: its pieces and the integral against an independent R
// quadrature, the shortcut, the Bonferroni bound and the failure paths, and
// contexts used side by side in threads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "firth/exp_avx2.h"
#include "frame/threads.h"
#include "genetests/mixture_pvalues.h"
#include "genetests/rho_spectra.h"
#include "genetests/skato_pvalue.h"
#include "support/error_text.h"
#include "support/numeric_table.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double kFloor = 2.2250738585072014e-307;

// The per-set and per-mask steps of SKAT-O on kernel K: ctx ready for
// get_Qmin, C the cumulant table.
bool prepare(SkatoContext& ctx, MatrixXd& C, const MatrixXd& K, const VectorXd& rho) {
  ctx.set_rho_grid(rho);
  MatrixXd M;
  double S, R2, rKr;
  if (!get_ztz_evals(ctx, K, M, S, R2, rKr, 1e-5, false)) return false;
  get_skato_mom(ctx, S, R2, rKr, rho, false);
  if (ctx.sdQ < 0) return false;
  C.resize(rho.size(), 5);
  for (int k = 0; k < rho.size(); k++) {
    VectorXd lk;
    get_lambdas(lk, get_RsKRs(K, M, S, rho(k), std::sqrt(1 - rho(k))), 1e-5);
    get_cvals(k, C, lk);
  }
  return true;
}

// The kernel and grid of make_skato.R, prepared for get_Qmin.
struct GoldenMask {
  std::map<std::string, MatrixXd> g = qtest::read_golden_blocks("mixture/skato.txt");
  MatrixXd K = g.at("K");
  VectorXd rho = g.at("rho").row(0).transpose();
  int R = rho.size();
  SkatoContext ctx;
  MatrixXd C;
  bool ready = prepare(ctx, C, K, rho);
};

}  // namespace

// Every kernel of a rho grid, and the projected kernel, from the one
// reduction of K: their eigenvalues against Eigen's dense solver on the
// kernels written out (R^(1/2) K R^(1/2) by the matrix square root of R,
// K - r r'/S), within a few units in the last place of the largest one, for
// kernels of full rank, of low rank, with equal variants, far-apart scales,
// two variants and a negative entry; the projected kernel's 0 in its place.
TEST(SkatoKernels, GridSpectraFromOneReductionMatchDenseSolves) {
  struct Case {
    const char* name;
    MatrixXd K;
  };
  std::vector<Case> cases;
  {
    MatrixXd A = MatrixXd::Zero(40, 12);
    for (int i = 0; i < 40; i++)
      for (int j = 0; j < 12; j++) A(i, j) = ((i * 7 + j * 13) % 11 == 0) ? 1.0 + 0.1 * j : 0.0;
    cases.push_back({"sparse carriers, full rank", A.transpose() * A});
    MatrixXd L = MatrixXd::Zero(9, 2);
    for (int i = 0; i < 9; i++) {
      L(i, 0) = 1 + i;
      L(i, 1) = (i % 3) - 1.0;
    }
    cases.push_back({"rank two", L * L.transpose()});
    MatrixXd E = MatrixXd::Identity(6, 6) * 2.0;
    E.block(0, 0, 3, 3).setConstant(2.0);  // three equal variants
    cases.push_back({"equal variants", E});
    VectorXd s(5);
    s << 1e-4, 1e-2, 1, 30, 400;
    MatrixXd B = MatrixXd::Identity(5, 5) + 0.3 * MatrixXd::Ones(5, 5);
    cases.push_back({"far-apart scales", s.asDiagonal() * B * s.asDiagonal()});
    MatrixXd T(2, 2);
    T << 2, 0.7, 0.7, 1;
    cases.push_back({"two variants", T});
    MatrixXd N(3, 3);
    N << 2, 0.5, 0.1, 0.5, 1.5, -0.2, 0.1, -0.2, 1;
    cases.push_back({"negative entry", N});
  }
  for (const Case& c : cases) {
    const Eigen::Index m = c.K.rows();
    RhoSpectra sp;
    sp.build(c.K);
    ASSERT_TRUE(sp.ok) << c.name;
    for (double rho : {0.0, 0.01, 0.25, 0.5, 0.999, 1.0}) {
      const MatrixXd Rr = (1 - rho) * MatrixXd::Identity(m, m) + rho * MatrixXd::Ones(m, m);
      // the square root by R's eigenvectors (its zero eigenvalues at rho = 1 clamped at 0)
      const Eigen::SelfAdjointEigenSolver<MatrixXd> er(Rr);
      const MatrixXd Rh =
          er.eigenvectors() * er.eigenvalues().cwiseMax(0.0).cwiseSqrt().asDiagonal() * er.eigenvectors().transpose();
      const VectorXd want = Eigen::SelfAdjointEigenSolver<MatrixXd>(Rh * c.K * Rh, Eigen::EigenvaluesOnly).eigenvalues();
      VectorXd got;
      ASSERT_TRUE(sp.rho_eigenvalues(rho, std::sqrt(1 - rho), got)) << c.name;
      ASSERT_EQ(got.size(), m);
      const double scale = want.cwiseAbs().maxCoeff();
      EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 64 * 2.2e-16 * scale) << c.name << " rho=" << rho;
    }
    const VectorXd r = c.K.rowwise().sum();
    const MatrixXd Z = c.K - r * r.transpose() / r.sum();
    const VectorXd want = Eigen::SelfAdjointEigenSolver<MatrixXd>(Z, Eigen::EigenvaluesOnly).eigenvalues();
    VectorXd got;
    ASSERT_TRUE(sp.projected_eigenvalues(got)) << c.name;
    ASSERT_EQ(got.size(), m);
    EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 64 * 2.2e-16 * c.K.cwiseAbs().maxCoeff() * m) << c.name;
    EXPECT_EQ((got.array() == 0).count(), 1) << c.name;
    for (Eigen::Index i = 1; i < m; i++) EXPECT_LE(got(i - 1), got(i)) << c.name;
  }
  // one variant: no reduction (its kernel is its own eigenvalue)
  RhoSpectra one;
  one.build(MatrixXd::Constant(1, 1, 3.0));
  EXPECT_FALSE(one.ok);
  // the filter of get_lambdas
  VectorXd kept;
  keep_top_eigenvalues((VectorXd(4) << -1e-9, 1e-9, 0.5, 1.5).finished(), 1e-5, kept);
  EXPECT_EQ(kept, (VectorXd(2) << 0.5, 1.5).finished());
}

TEST(SkatoKernels, RhoKernelIsTheSquareRootForm) {
  MatrixXd K(3, 3);
  K << 2, 0.5, 0.1, 0.5, 1.5, -0.2, 0.1, -0.2, 1;
  for (double rho : {0.0, 0.3, 0.999}) {
    MatrixXd Rr = (1 - rho) * MatrixXd::Identity(3, 3) + rho * MatrixXd::Ones(3, 3);
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(Rr);
    MatrixXd Rh = es.operatorSqrt();
    EXPECT_LT((get_RsKRs(K, rho, std::sqrt(1 - rho)) - Rh * K * Rh).cwiseAbs().maxCoeff(), 1e-12) << rho;
  }
  // the 2x2 kernel of ones projects to zero: no eigenvalue, no SKAT-O
  SkatoContext ctx;
  MatrixXd M;
  double S, R2, rKr;
  EXPECT_FALSE(get_ztz_evals(ctx, MatrixXd::Ones(2, 2), M, S, R2, rKr, 1e-5, false));
  EXPECT_EQ(S, 4);
  EXPECT_EQ(M, MatrixXd::Constant(2, 2, 4));
  // a kernel whose entries sum to 0 has no burden direction: no SKAT-O
  MatrixXd Z(2, 2);
  Z << 1, -1, -1, 1;
  EXPECT_FALSE(get_ztz_evals(ctx, Z, M, S, R2, rKr, 1e-5, false));
  // tau for the grid {0, 0.5}
  VectorXd tau;
  double mu, f, sd, df;
  get_skato_mom(mu, f, sd, df, tau, VectorXd::Ones(2), 4.0, 10.0, 30.0, (VectorXd(2) << 0, 0.5).finished(), false);
  EXPECT_DOUBLE_EQ(tau(0), 10.0 / 4);
  EXPECT_DOUBLE_EQ(tau(1), 0.5 * 4 + 0.5 * 10.0 / 4);
  // a negative variance stops the moments: sd = -1, the rest untouched
  mu = f = df = 123;
  get_skato_mom(mu, f, sd, df, tau, VectorXd::Ones(2), 4.0, 10.0, 0.0, (VectorXd(2) << 0, 0.5).finished(), false);
  EXPECT_EQ(sd, -1);
  EXPECT_EQ(mu, 123);
}

// Pieces and p-values against make_skato.R (an independent quadrature).
TEST(SkatoPvalue, MatchesIndependentQuadrature) {
  GoldenMask m;
  ASSERT_TRUE(m.ready);
  auto& g = m.g;
  auto& ctx = m.ctx;
  const MatrixXd& C = m.C;
  const int R = m.R;
  const VectorXd lam = g.at("lambdas").row(0).transpose();
  ASSERT_EQ(ctx.lambdas.size(), lam.size());
  EXPECT_LT((ctx.lambdas - lam).cwiseAbs().maxCoeff(), 1e-9 * lam.maxCoeff());
  EXPECT_NEAR(ctx.muQ, g.at("muQ_f")(0, 0), 1e-9 * ctx.muQ);
  EXPECT_NEAR(ctx.fdavies, g.at("muQ_f")(0, 1), 1e-10);
  EXPECT_LT((ctx.tau - g.at("tau").row(0).transpose()).cwiseAbs().maxCoeff(), 1e-9 * ctx.tau.maxCoeff());
  EXPECT_LT((C - g.at("C")).cwiseAbs().maxCoeff(), 1e-8 * g.at("C").cwiseAbs().maxCoeff());
  const VectorXd minP = g.at("minP").row(0).transpose();
  for (int i = 0; i < minP.size(); i++) {
    SCOPED_TRACE("minP=" + std::to_string(minP(i)));
    get_Qmin(ctx, R, minP(i), C);
    EXPECT_NEAR(ctx.upper, g.at("upper")(0, i), 1e-8 * std::fabs(ctx.upper));
    for (int k = 0; k < R; k++) EXPECT_NEAR(ctx.Qmin_rho(k), g.at("Qmin")(i, k), 1e-8 * std::fabs(ctx.Qmin_rho(k)));
    double logp = -2, chisq = -2;
    get_skato_pv(ctx, logp, chisq, minP(i), R, kFloor, false);
    ASSERT_GE(logp, 0);
    const double p = std::pow(10, -logp), ref = g.at("pvalue")(0, i);
    EXPECT_LT(std::fabs(p - ref) / ref, 2e-3) << p << " vs " << ref;
    // never above the Bonferroni bound, never below minP
    EXPECT_LE(p, R * minP(i) * (1 + 1e-12));
    EXPECT_GE(p, minP(i) * (1 - 1e-3));
  }
}

TEST(SkatoPvalue, ShortcutBoundAndFailures) {
  GoldenMask m;
  ASSERT_TRUE(m.ready);
  SkatoContext& ctx = m.ctx;
  const MatrixXd& C = m.C;
  const int R = m.R;

  // minP = 1 and just below: p = 1 without integration, even where the upper
  // limit is negative (it is never computed into a tail)
  for (double minP : {1.0, 0.9999999}) {
    get_Qmin(ctx, R, minP, C);
    ctx.n_eval = 0;
    double logp = -2, chisq = -2;
    get_skato_pv(ctx, logp, chisq, minP, R, kFloor, false);
    EXPECT_EQ(logp, 0);
    EXPECT_EQ(chisq, 0);
    EXPECT_EQ(ctx.n_eval, 0);
  }
  // a negative upper limit below the shortcut: p = 1, capped by nothing (R minP > 1)
  get_Qmin(ctx, R, 0.9, C);
  ctx.upper = -0.5;
  double logp = -2, chisq = -2;
  get_skato_pv(ctx, logp, chisq, 0.9, R, kFloor, false);
  EXPECT_NEAR(logp, 0, 1e-12);

  // a failed integration falls back on R minP when at most 1, else fails
  SkatoContext bad = ctx;
  bad.set_rho_grid(m.rho);
  bad.lambdas = VectorXd::Constant(2, std::nan(""));  // every mixture tail fails
  bad.Qmin_rho = VectorXd::Constant(R, 50);
  bad.tau = VectorXd::Ones(R);
  bad.muQ = 1;
  bad.fdavies = 1;
  bad.upper = 10;
  get_skato_pv(bad, logp, chisq, 0.01, R, kFloor, false);
  EXPECT_EQ(bad.state, 1);
  EXPECT_NEAR(logp, -std::log10(R * 0.01), 1e-12);
  bad.upper = 10;
  get_skato_pv(bad, logp, chisq, 0.3, R, kFloor, false);
  EXPECT_EQ(logp, -1);

  // a large minP whose integral exceeds R minP is reported as R minP
  get_Qmin(ctx, R, 0.2, C);
  get_skato_pv(ctx, logp, chisq, 0.2, R, kFloor, false);
  EXPECT_LE(std::pow(10, -logp), R * 0.2 * (1 + 1e-12));

  // domain errors: minP outside [0, 1], df <= 0
  EXPECT_NE(qtest::error_text([&] { get_Qmin(ctx, R, 1.5, C); }), "(no error)");
  MatrixXd C0 = C;
  C0(1, 4) = 0;
  EXPECT_NE(qtest::error_text([&] { get_Qmin(ctx, R, 0.01, C0); }), "(no error)");
}

// The debug line's probe evaluations of the integrand never change the result.
TEST(SkatoPvalue, DebugProbesLeaveTheResult) {
  GoldenMask m;
  ASSERT_TRUE(m.ready);
  const MatrixXd& C = m.C;
  const VectorXd& rho = m.rho;
  SkatoContext a = m.ctx, b = m.ctx;
  get_Qmin(a, rho.size(), 0.003, C);
  get_Qmin(b, rho.size(), 0.003, C);
  double la, ca, lb, cb;
  get_skato_pv(a, la, ca, 0.003, rho.size(), kFloor, false);
  testing::internal::CaptureStderr();
  get_skato_pv(b, lb, cb, 0.003, rho.size(), kFloor, true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(la, lb);
  EXPECT_EQ(ca, cb);
  EXPECT_NE(err.find("Niter="), std::string::npos);
  EXPECT_NE(err.find("g("), std::string::npos);
  EXPECT_NE(err.find("SKATO p="), std::string::npos);
}

// One context per thread: the same bytes as one after the other.
TEST(SkatoPvalue, ContextsInThreadsGiveTheSerialBytes) {
  GoldenMask m;
  const MatrixXd& K = m.K;
  const VectorXd& rho = m.rho;
  const std::vector<double> minPs = {0.05, 0.003, 1e-5, 0.5};
  const int n = minPs.size();
  auto run = [&](SkatoContext& ctx, int i, double* out) {
    MatrixXd C;
    prepare(ctx, C, K, rho);
    get_Qmin(ctx, rho.size(), minPs[i], C);
    get_skato_pv(ctx, out[0], out[1], minPs[i], rho.size(), kFloor, false);
  };
  std::vector<double> serial(2 * n), parallel(2 * 3 * n);
  {
    // as the run does outside its parallel loops: the linear-algebra library on one thread
    // (on several, its partial sums, and so the last bits, would differ)
    thread_team one_thread(1);
    SkatoContext one;
    for (int i = 0; i < n; i++) run(one, i, &serial[2 * i]);
  }
  std::vector<SkatoContext> ctxs(4);
#pragma omp parallel for num_threads(4) schedule(dynamic, 1)
  for (int t = 0; t < 3 * n; t++) run(ctxs[omp_get_thread_num()], t % n, &parallel[2 * t]);
  for (int t = 0; t < 3 * n; t++)
    EXPECT_EQ(std::memcmp(&parallel[2 * t], &serial[2 * (t % n)], 2 * sizeof(double)), 0) << t;
}

// The integrand's tail table against exact Imhof values (make_exact.py):
// kernels of one weight (closed form), of few weights (Ruben's series) and
// of many (the inversion sum), and of weights too spread for both. Where the
// table's value serves (above 1e-5) it is within 1e-9 of the exact tail;
// below, and beyond the table, the cascade's saddle-point steps give the
// bytes of the cascade.
TEST(SkatoTailTable, MatchesExactTailsAndKeepsTheCascadeBelowItsSwitch) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/genetests/tail_table/exact.txt");
  ASSERT_TRUE(in.good());
  std::string lam_text;
  double q, exact;
  int checked = 0;
  while (in >> lam_text >> q >> exact) {
    std::vector<double> v;
    std::stringstream ss(lam_text);
    for (std::string x; std::getline(ss, x, ',');) v.push_back(std::stod(x));
    const VectorXd lam = Eigen::Map<VectorXd>(v.data(), v.size());
    MixtureTailTable t;
    build_tail_table(t, lam);
    const double p = table_mix_pv(t, q, lam, nullptr);
    SCOPED_TRACE(lam_text + " q=" + std::to_string(q));
    // five weights spread over three orders of magnitude need more terms than
    // either form may take: no table, the cascade at every point
    const bool spread = lam(0) < 2e-3 * lam(lam.size() - 1);
    EXPECT_EQ(t.valid, !spread);
    if (!t.valid) {
      const double c = get_chisq_mix_pv(q, lam);
      EXPECT_EQ(std::memcmp(&p, &c, sizeof p), 0);
    } else if (exact > 2e-5) {
      EXPECT_NEAR(p, exact, 1e-9 + 1e-7 * exact);
      checked++;
    } else {
      const double c = get_chisq_mix_pv(q, lam);
      EXPECT_EQ(std::memcmp(&p, &c, sizeof p), 0) << p << " vs " << c;
    }
  }
  EXPECT_GT(checked, 10);
  // a negative weight has no table: the cascade itself
  const VectorXd neg = (VectorXd(3) << -0.2, 0.5, 1).finished();
  MixtureTailTable t;
  build_tail_table(t, neg);
  EXPECT_FALSE(t.valid);
  const double p = table_mix_pv(t, 1.3, neg, nullptr), c = get_chisq_mix_pv(1.3, neg);
  EXPECT_EQ(std::memcmp(&p, &c, sizeof p), 0);
}

// A table made only as far up as asked, in any order of the points asked:
// every point up to the reach gets the bytes of the whole table (at the
// piece bounds too, where a point at the reach itself must not fall on the
// last piece made), the validity is the whole table's (these tables all
// settle), and low reaches make fewer nodes. Kernels served by Ruben's
// series (few weights) and by the inversion sum (many).
TEST(SkatoTailTable, TableMadeAsFarAsAskedGivesTheWholeTablesBytes) {
  std::vector<VectorXd> kernels = {(VectorXd(1) << 0.7).finished(), (VectorXd(3) << 0.2, 0.5, 1.0).finished(),
                                   (VectorXd(10) << 0.02, 0.03, 0.05, 0.1, 0.2, 0.2, 0.4, 0.8, 1.5, 3.0).finished(),
                                   VectorXd::LinSpaced(20, 0.05, 1.0), VectorXd::LinSpaced(60, 0.01, 2.0)};
  for (const VectorXd& lam : kernels) {
    SCOPED_TRACE(lam.size());
    MixtureTailTable whole;
    build_tail_table(whole, lam);
    ASSERT_TRUE(whole.valid);
    ASSERT_GE(whole.edges.size(), 2u);
    const double s_hi = whole.edges.back();
    const std::vector<double> fractions = {0.3, 0.05, 0.0, 0.6, 0.45, 1.0, 2.0};
    MixtureTailTable t;
    begin_tail_table(t, lam);
    EXPECT_FALSE(t.valid);
    long low_nodes = -1;
    for (double fr : fractions) {
      // the reach: a fraction of the range, or the piece bound nearest to it
      double need = fr * s_hi;
      for (double e : whole.edges)
        if (std::fabs(e - need) < 0.02 * s_hi) need = e;
      extend_tail_table(t, need);
      SCOPED_TRACE("reach " + std::to_string(need));
      EXPECT_TRUE(t.valid);
      if (fr == 0.05) low_nodes = t.nodes;
      std::vector<double> s_points;
      for (int i = 0; i <= 40; i++) s_points.push_back(std::min(need, s_hi) * i / 40.0);
      for (double e : whole.edges)
        if (e <= need) s_points.push_back(e);
      for (double s : s_points) {
        const double q = s * s * whole.top;
        const double p = table_mix_pv(t, q, lam, nullptr), w = table_mix_pv(whole, q, lam, nullptr);
        EXPECT_EQ(std::memcmp(&p, &w, sizeof p), 0) << "s=" << s << " " << p << " vs " << w;
      }
    }
    EXPECT_EQ(t.nodes, whole.nodes);
    EXPECT_EQ(t.edges, whole.edges);
    if (whole.edges.size() > 3) {
      EXPECT_LT(low_nodes, whole.nodes);
    }
  }
}

// The integral asks the table only up to the point its integrand can reach:
// fresh contexts give the bytes of contexts whose table was made whole
// first, for small and large minP and either order.
TEST(SkatoTailTable, IntegralOverAPartTableGivesTheWholeTablesBytes) {
  GoldenMask m;
  ASSERT_TRUE(m.ready);
  const VectorXd& rho = m.rho;
  const std::vector<double> minPs = {0.5, 0.05, 0.003, 1e-5, 1e-9};
  SkatoContext whole = m.ctx;
  build_tail_table(whole.tail_table, whole.lambdas);
  for (bool descending : {false, true}) {
    SkatoContext part = m.ctx;
    for (size_t i = 0; i < minPs.size(); i++) {
      const double minP = minPs[descending ? minPs.size() - 1 - i : i];
      SCOPED_TRACE(minP);
      SkatoContext fresh = m.ctx;
      double out[3][2];
      SkatoContext* ctxs[3] = {&fresh, &part, &whole};
      for (int c = 0; c < 3; c++) {
        get_Qmin(*ctxs[c], rho.size(), minP, m.C);
        get_skato_pv(*ctxs[c], out[c][0], out[c][1], minP, rho.size(), kFloor, false);
      }
      EXPECT_GT(out[2][0], 0);
      EXPECT_EQ(std::memcmp(out[0], out[2], sizeof out[0]), 0);
      EXPECT_EQ(std::memcmp(out[1], out[2], sizeof out[1]), 0);
      if (minP == 0.5) {
        EXPECT_LT(fresh.tail_table.nodes, whole.tail_table.nodes);
      }
    }
  }
}

namespace {

// The integrand with nothing held from earlier points: every value computed
// when asked, one at a time.
double integrand_alone(double x, void* params) {
  SkatoContext& ctx = *static_cast<SkatoContext*>(params);
  ctx.ahead.n = 0;
  ctx.ahead.seen.clear();
  return SKATO_integral_fn(x, params);
}

}  // namespace

// Values made ahead for the quadrature rule's points, eight Chebyshev sums
// and four mixture arguments side by side (in AVX2 lanes or not), give the
// integral and the count of evaluations of values computed one at a time
// when asked without the lanes, for small and large minP, with the tail
// table and with the cascade (no table).
TEST(SkatoPvalue, ValuesMadeAheadGiveTheOneAtATimeIntegral) {
  GoldenMask m;
  ASSERT_TRUE(m.ready);
  const VectorXd& rho = m.rho;
  struct RestoreLanes {
    ~RestoreLanes() { simd4::allow_avx2(true); }
  } restore;
  for (bool lanes : {true, false})
  for (bool with_table : {true, false}) {
    for (double minP : {0.5, 0.05, 0.003, 1e-5, 1e-9}) {
      if (!with_table && (minP == 0.5 || minP == 0.003 || minP == 1e-9)) continue;  // the cascade is slow
      SCOPED_TRACE(std::to_string(minP) + (with_table ? " table" : " cascade") + (lanes ? " lanes" : ""));
      SkatoContext ahead = m.ctx, alone = m.ctx;
      double I[2];
      SkatoContext* ctxs[2] = {&ahead, &alone};
      for (int c = 0; c < 2; c++) {
        get_Qmin(*ctxs[c], rho.size(), minP, m.C);
        if (!with_table) {
          // a table that serves no point: the cascade at every point
          begin_tail_table(ctxs[c]->tail_table, VectorXd::Constant(1, -1.0));
          ctxs[c]->tail_table.lambdas = ctxs[c]->lambdas;
        }
        simd4::allow_avx2(c == 0 && lanes);
        integrate(*ctxs[c], c == 0 ? SKATO_integral_fn : integrand_alone, I[c], 1000, false);
      }
      EXPECT_EQ(ahead.tail_table.valid, with_table);
      EXPECT_GT(I[1], 0);
      EXPECT_EQ(std::memcmp(&I[0], &I[1], sizeof I[0]), 0) << I[0] << " vs " << I[1];
      EXPECT_EQ(ahead.n_eval, alone.n_eval);
      EXPECT_EQ(ahead.state, alone.state);
    }
  }
}

// The table's value at a point is the Chebyshev sum of the piece that
// std::upper_bound finds for s = sqrt(q / top) among the inner edges, at
// every edge and one step of a double on either side, inside the pieces and
// at both ends of the range, for tables of few and of many pieces.
TEST(SkatoTailTable, EachPointTakesThePieceOfItsEdges) {
  const std::vector<VectorXd> kernels = {(VectorXd(3) << 0.2, 0.5, 1.0).finished(),
                                         (VectorXd(10) << 0.02, 0.03, 0.05, 0.1, 0.2, 0.2, 0.4, 0.8, 1.5, 3.0).finished(),
                                         VectorXd::LinSpaced(20, 0.05, 1.0), VectorXd::LinSpaced(60, 0.01, 2.0)};
  size_t most_pieces = 0;
  for (const VectorXd& lam : kernels) {
    SCOPED_TRACE(lam.size());
    MixtureTailTable t;
    build_tail_table(t, lam);
    ASSERT_TRUE(t.valid);
    const std::vector<double>& e = t.edges;
    most_pieces = std::max(most_pieces, e.size() - 1);
    std::vector<double> s_points;
    for (size_t j = 0; j < e.size(); j++) {
      s_points.push_back(e[j]);
      s_points.push_back(std::nextafter(e[j], 0.0));
      s_points.push_back(std::nextafter(e[j], 1e300));
      if (j + 1 < e.size()) s_points.push_back(0.5 * (e[j] + e[j + 1]));
    }
    for (double s : s_points) {
      for (double qs : {s * s, std::nextafter(s * s, 0.0), std::nextafter(s * s, 1e300)}) {
        if (!(qs < t.q_hi)) continue;
        const double r = std::sqrt(qs);
        const size_t k = static_cast<size_t>(std::upper_bound(e.begin() + 1, e.end() - 1, r) - e.begin()) - 1;
        const double a = e[k], b = e[k + 1];
        const double z = (2 * r - a - b) / (b - a);
        const double* c = t.coef.data() + k * 17;
        double b1 = 0, b2 = 0;
        for (int m = 16; m >= 1; m--) {
          const double b0 = 2 * z * b1 - b2 + c[m];
          b2 = b1;
          b1 = b0;
        }
        const double want = z * b1 - b2 + c[0];
        if (!(want > kChisqMixSwitch)) continue;  // the cascade's value there
        const double got = table_mix_pv(t, qs * t.top, lam, nullptr);
        // q = qs * top may round: the reference is taken at the point the table sees
        const double seen = (qs * t.top) / t.top;
        if (seen != qs) continue;
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "s=" << r << " piece " << k << " of " << e.size() - 1;
      }
    }
  }
  EXPECT_GE(most_pieces, 4u);
}
