// The fitter's rules one by one: optimisers at their iteration limits, the
// step cap, start values, held coefficients, the clamps of the exponentials,
// the mask, re-use of one object, and the set-up errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>

#include "ordinal/fit_ordinal.h"
#include "ordinal/ordinal_fixture.h"
#include "support/error_text.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using ordtest::configured;
using ordtest::fixture;
using ordtest::gold;
using qtest::error_text;

namespace {

struct Case {
  const ordtest::Fixture& f = fixture();
  MatrixXd X = f.design({"x1", "x2", "y1", "y2"}, true);
  MatrixXb Y = f.indicators(f.g2, 2);
  FitOrdinal fitter(const std::string& optim, bool firth = false) const {
    FitOrdinal fit = configured("binom", optim, f.n, 270, 4, 5, f.counts(f.g2, 2));
    fit.firth_binom = firth;
    fit.trace = true;
    return fit;
  }
};

}  // namespace

// Iteration limits: maxit 0 and 1 of each optimiser, and a start whose score
// is already below the tolerance.
TEST(FitterTable, IterationLimits) {
  const Case c;
  struct Row {
    std::string optim;
    bool firth;
    uint32_t maxit;
    bool at_optimum;
    bool converged;
    uint32_t it;
    uint32_t updates;
  };
  const Row rows[] = {
      {"FisherScoring", false, 0, false, false, 0, 0},
      {"FisherScoring", false, 1, false, false, 1, 1},
      {"WeightHalving", false, 0, false, false, 1, 1},
      {"WeightHalving", false, 1, false, false, 1, 1},
      {"WeightHalvingPseudo", true, 1, false, false, 1, 0},
      {"FisherScoringPseudo", true, 0, false, false, 0, 0},
      // start at the optimum: Fisher scoring stops before any step, weight halving after one evaluation
      {"FisherScoring", false, 1, true, true, 0, 1},
      {"FisherScoringPseudo", true, 1, true, true, 0, 1},
      {"WeightHalving", false, 2, true, true, 1, 1},
      {"WeightHalvingPseudo", true, 2, true, true, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.optim + " maxit " + std::to_string(r.maxit) + (r.at_optimum ? " at optimum" : ""));
    FitOrdinal fit = c.fitter(r.optim, r.firth);
    fit.maxit = r.maxit;
    fit.tol = 1e-6;
    if (r.at_optimum) fit.setup_restart(gold(r.firth ? "firth_g2_full_coef" : "bin_full_coef").col(0));
    fit.fit_binom(c.f.mask, c.Y, c.X);
    EXPECT_EQ(fit.converged, r.converged);
    EXPECT_EQ(fit.it, r.it);
    EXPECT_EQ(fit.cnt_updates, r.updates);
  }
  // Fisher scoring with one iteration: the (capped) step is taken
  FitOrdinal fit = c.fitter("FisherScoring");
  fit.maxit = 1;
  fit.fit_binom(c.f.mask, c.Y, c.X);
  EXPECT_LT((fit.bhat - fit.b0 - fit.cur_v).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_GT(fit.cur_v.norm(), 0.0);
}

// The step cap scales a step whose largest entry is 2.5 times the cap by 0.4
// and leaves a step at the cap unchanged.
TEST(FitterTable, StepCap) {
  const Case c;
  auto first_step = [&](bool check, double cap) {
    FitOrdinal fit = c.fitter("FisherScoring");
    fit.maxit = 1;
    fit.check_step = check;
    fit.max_step = cap;
    fit.fit_binom(c.f.mask, c.Y, c.X);
    return VectorXd(fit.bhat - fit.b0);
  };
  const VectorXd s = first_step(false, 0);
  const double m = s.cwiseAbs().maxCoeff();
  ASSERT_GT(m, 0);
  EXPECT_LT((first_step(true, m / 2.5) - 0.4 * s).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_EQ(first_step(true, m), s);
}

// Start values: a shorter vector is padded with zeros, a longer or empty one
// refused; given values of the wrong size are refused at the fit.
TEST(FitterTable, StartValues) {
  const Case c;
  FitOrdinal fit = c.fitter("WeightHalving");
  VectorXd two(2);
  two << 0.5, -0.25;
  fit.setup_restart(two);
  EXPECT_TRUE(fit.apply_start);
  VectorXd want = VectorXd::Zero(5);
  want.head(2) = two;
  EXPECT_EQ(fit.b0, want);
  EXPECT_EQ(error_text([&] { fit.setup_restart(VectorXd::Zero(6)); }), "Nb0 > Nb");
  EXPECT_EQ(error_text([&] { fit.setup_restart(VectorXd()); }), "input b0 has size 0");
  fit.Nb = 4;
  EXPECT_EQ(error_text([&] { fit.fit_binom(c.f.mask, c.Y, c.X); }), "b0 is not of size Nb");
  // default starts: the empirical logit (logistic) and cumulative logits (proportional odds)
  FitOrdinal d = c.fitter("WeightHalving");
  d.Nb = 5;
  d.setup_start_binom();
  EXPECT_DOUBLE_EQ(d.b0[0], std::log(static_cast<double>(d.Ncat[1]) / d.Ncat[0]));
  FitOrdinal p = configured("multinom", "WeightHalving", c.f.n, 270, 2, 4, c.f.counts(c.f.g3, 3));
  p.setup_start_multinom();
  const double s0 = p.Ncat[0], s1 = p.Ncat[0] + p.Ncat[1];
  EXPECT_DOUBLE_EQ(p.b0[0], std::log(s0 / (270 - s0)));
  EXPECT_DOUBLE_EQ(p.b0[1], std::log(s1 / (270 - s1)));
  EXPECT_EQ(p.b0.tail(2), VectorXd::Zero(2));
}

// Held coefficients: the first two of five stay zero through Firth and
// pseudo-Firth evaluations; a pseudo evaluation leaves the log-likelihood.
TEST(FitterTable, HeldCoefficientsAndPseudoEvaluations) {
  const Case c;
  MatrixXd X(c.X.rows(), 5);
  X << c.X.rightCols(2), c.X.leftCols(3);  // traits first, then [1 | x1 | x2]
  for (const std::string optim : {"WeightHalvingPseudo", "FisherScoringPseudo"}) {
    SCOPED_TRACE(optim);
    FitOrdinal fit = c.fitter(optim, true);
    fit.setup_ncov0(2, false, false);
    EXPECT_EQ(fit.Ncov1, 3u);
    fit.fit_binom(c.f.mask, c.Y, X);
    ASSERT_TRUE(fit.converged);
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(fit.cur_Score[j], 0.0);
      EXPECT_EQ(fit.cur_v[j], 0.0);
      EXPECT_EQ(fit.cur_b[j], 0.0);
    }
    EXPECT_NEAR(fit.loglik, gold("firth_g2_held_pll")(0, 0), 1e-8);
    const double ll = fit.cur_loglik, dev = fit.cur_dev;
    VectorXd b = fit.cur_b;
    b[2] += 0.1;
    ASSERT_TRUE(fit.update_par(c.f.mask, c.Y, X, b, true));
    EXPECT_EQ(fit.cur_loglik, ll);
    EXPECT_EQ(fit.cur_dev, dev);
  }
  // the same for a proportional-odds pseudo evaluation
  FitOrdinal p = configured("multinom", "WeightHalvingPseudo", c.f.n, 270, 2, 4, c.f.counts(c.f.g3, 3));
  p.firth_multinom = true;
  const MatrixXd Xp = c.f.design({"x1", "x2"}, false);
  const MatrixXb Y3 = c.f.indicators(c.f.g3, 3);
  p.fit_multinom_pom(c.f.mask, Y3, Xp);
  ASSERT_TRUE(p.converged);
  const double ll = p.cur_loglik;
  VectorXd b = p.cur_b;
  b[3] += 0.2;
  ASSERT_TRUE(p.update_par(c.f.mask, Y3, Xp, b, true));
  EXPECT_EQ(p.cur_loglik, ll);
}

// Weight halving without a Firth flag: "WeightHalvingPseudo" is "WeightHalving";
// the pseudo optimisers refuse to run directly. Strict halving with no trial fails.
TEST(FitterTable, OptimiserDispatch) {
  const Case c;
  FitOrdinal a = c.fitter("WeightHalving"), b = c.fitter("WeightHalvingPseudo");
  a.fit_binom(c.f.mask, c.Y, c.X);
  b.fit_binom(c.f.mask, c.Y, c.X);
  EXPECT_TRUE(a.converged);
  EXPECT_EQ(a.bhat, b.bhat);
  EXPECT_EQ(a.it, b.it);
  EXPECT_EQ(a.cnt_updates, b.cnt_updates);
  FitOrdinal d = c.fitter("WeightHalving");
  d.setup_par_binom();
  d.b0 = VectorXd::Zero(5);
  EXPECT_EQ(error_text([&] { d.optimize_WeightHalvingPseudo(c.f.mask, c.Y, c.X); }),
            "optimize_WeightHalvingPseudo is for binomial/multinomial response with Firth correction");
  EXPECT_EQ(error_text([&] { d.optimize_FisherScoringPseudo(c.f.mask, c.Y, c.X); }),
            "optimize_FisherScoringPseudo is for binomial/multinomial response with Firth correction");
  FitOrdinal u = c.fitter("Newton");
  EXPECT_EQ(error_text([&] { u.fit_binom(c.f.mask, c.Y, c.X); }), "unknown optimize");
  // no halving trial: strict fails at once, otherwise the coefficients never move
  FitOrdinal s = c.fitter("WeightHalving");
  s.maxit2 = 0;
  s.strict = true;
  s.fit_binom(c.f.mask, c.Y, c.X);
  EXPECT_FALSE(s.converged);
  EXPECT_EQ(s.it, 1u);
  FitOrdinal n = c.fitter("WeightHalving");
  n.maxit2 = 0;
  n.maxit = 7;
  n.fit_binom(c.f.mask, c.Y, c.X);
  EXPECT_FALSE(n.converged);
  EXPECT_EQ(n.it, 7u);
  EXPECT_EQ(n.bhat, n.b0);
}

// Clamps of the exponentials and the other numeric helpers.
TEST(FitterTable, NumericHelpers) {
  VectorXd v(5);
  v << -30.5, -30, 30, 30.000001, 0;
  exp_vector(v);
  EXPECT_EQ(v[0], 2.221e-16);
  EXPECT_EQ(v[1], std::exp(-30.0));
  EXPECT_EQ(v[2], std::exp(30.0));
  EXPECT_EQ(v[3], 4502476361999099.5);
  EXPECT_EQ(v[4], 1.0);

  MatrixXd M(4, 2);
  M << 31, 32, -31, -32, -31, 0, 29, 31;
  exp_matrix_ord(M);
  EXPECT_EQ(M(0, 0), 225179981368524.8);
  EXPECT_EQ(M(0, 1), 450359962737049.6);
  // all below -30: spread upwards, so the middle category keeps a probability
  EXPECT_EQ(M(1, 0), 2.220446049250313e-15);
  EXPECT_EQ(M(1, 1), 2 * 2.220446049250313e-15);
  EXPECT_EQ(M(2, 0), 2.220446049250313e-15);
  EXPECT_EQ(M(2, 1), 1.0);
  EXPECT_EQ(M(3, 0), std::exp(29.0));
  EXPECT_EQ(M(3, 1), 450359962737049.6);
  MatrixXd one(1, 1);
  one << 31;
  exp_matrix_ord(one);
  EXPECT_EQ(one(0, 0), 450359962737049.6);

  VectorXd x(4);
  x << 0, 31, -31, 1;
  const VectorXd dl = dlog_vector(x);
  EXPECT_EQ(dl[0], 0.0);
  EXPECT_EQ(dl[1], -2.221e-16);
  EXPECT_EQ(dl[2], 2.221e-16);
  const double e = std::exp(1.0);
  EXPECT_DOUBLE_EQ(dl[3], e * (1 - e) / std::pow(1 + e, 3));
  EXPECT_EQ(dlog_matrix(MatrixXd(x)), MatrixXd(dl));

  EXPECT_TRUE(check_nan(0.0));
  EXPECT_TRUE(check_nan(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(check_nan(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(check_nan(DBL_MIN / 4));
  EXPECT_FALSE(check_nan(DBL_MIN));
  EXPECT_FALSE(check_nan(-1.5));
}

// Model evaluations at clamped predictors and the textbook probabilities.
TEST(FitterTable, ClampedEvaluations) {
  const int n = 4;
  ArrayXb mask = ArrayXb::Constant(n, true);
  MatrixXb Y(n, 2);
  Y << true, false, false, true, true, false, false, true;
  MatrixXd X(n, 1);
  X << 40, 40, -40, -40;
  Eigen::VectorXi counts(2);
  counts << 2, 2;
  FitOrdinal b = configured("binom", "FisherScoring", n, n, 0, 1, counts);
  b.setup_par_binom();
  ASSERT_TRUE(b.update_par(mask, Y, X, VectorXd::Ones(1), false));
  const double hi = 4502476361999099.5, lo = 2.221e-16;
  EXPECT_EQ(b.mub[0], hi / (1 + hi));
  EXPECT_EQ(b.mub[2], lo / (1 + lo));
  EXPECT_TRUE(std::isfinite(b.cur_loglik));
  EXPECT_NEAR(b.cur_loglik, std::log(1 - hi / (1 + hi)) + std::log(hi / (1 + hi)) + std::log(1 - lo / (1 + lo)) +
                                std::log(lo / (1 + lo)),
              1e-12);

  // proportional odds, theta = (-1, 1), beta = 0
  Eigen::VectorXi c3(3);
  c3 << 1, 1, 2;
  MatrixXb Y3 = MatrixXb::Constant(n, 3, false);
  Y3(0, 0) = Y3(1, 1) = Y3(2, 2) = Y3(3, 2) = true;
  FitOrdinal p = configured("multinom", "FisherScoring", n, n, 1, 3, c3);
  p.setup_par_multinom();
  VectorXd th(3);
  th << -1, 1, 0;
  ASSERT_TRUE(p.update_par(mask, Y3, X, th, false));
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(p.cut_cdf(i, 0), 0.2689414213699951, 1e-15);
    EXPECT_NEAR(p.cut_cdf(i, 1), 0.7310585786300049, 1e-15);
    EXPECT_NEAR(p.cat_prob(i, 1), 0.46211715726000974, 1e-15);
    EXPECT_NEAR(p.last_prob[i], 0.2689414213699951, 1e-15);
  }
  // both cut-point predictors above 30: the middle category keeps about 2.2e-15
  th << 0, 0, 1;
  p.update_par(mask, Y3, X, th, false);
  EXPECT_EQ(p.cut_exp(0, 0), 225179981368524.8);
  EXPECT_GT(p.cat_prob(0, 1), 0.0);
  EXPECT_LT(p.cat_prob(0, 1), 3e-15);
  EXPECT_GT(p.cat_prob(2, 1), 0.0);  // both below -30
}

// Samples outside the mask count for nothing, whatever their design rows,
// responses and offsets hold.
TEST(FitterTable, MaskedSamplesDoNotCount) {
  const auto& f = fixture();
  const MatrixXd X = f.design({"x1", "x2", "y1", "y2"}, true);
  MatrixXd Xg = X;
  MatrixXb Y = f.indicators(f.g2, 2), Yg = Y;
  VectorXd off = f.design({"off"}, false).col(0), offg = off;
  for (int i = 0; i < f.n; ++i)
    if (!f.mask[i]) {
      Xg.row(i).setConstant(7.5 + i);
      Yg(i, 1) = true;
      offg[i] = 50;
    }
  for (const bool firth : {false, true}) {
    FitOrdinal a = configured("binom", "WeightHalvingPseudo", f.n, 270, 4, 5, f.counts(f.g2, 2));
    FitOrdinal b = a;
    a.firth_binom = b.firth_binom = firth;
    a.setup_offset_binom(off, false);
    b.setup_offset_binom(offg, false);
    a.fit_binom(f.mask, Y, X);
    b.fit_binom(f.mask, Yg, Xg);
    ASSERT_TRUE(a.converged && b.converged);
    EXPECT_LT((a.bhat - b.bhat).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_NEAR(a.loglik, b.loglik, 1e-9);
  }
  const MatrixXd Xp = X.rightCols(4);
  MatrixXd Xpg = Xg.rightCols(4);
  const MatrixXb Y3 = f.indicators(f.g3, 3);
  MatrixXb Y3g = Y3;
  for (int i = 0; i < f.n; ++i)
    if (!f.mask[i]) Y3g(i, 2) = true;
  for (const bool firth : {false, true}) {
    FitOrdinal a = configured("multinom", "WeightHalvingPseudo", f.n, 270, 4, 6, f.counts(f.g3, 3));
    FitOrdinal b = a;
    a.firth_multinom = b.firth_multinom = firth;
    a.fit_multinom_pom(f.mask, Y3, Xp);
    b.fit_multinom_pom(f.mask, Y3g, Xpg);
    ASSERT_TRUE(a.converged && b.converged);
    EXPECT_LT((a.bhat - b.bhat).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_NEAR(a.loglik, b.loglik, 1e-9);
  }
}

// One object fits model after model: after reset_model a refit gives the
// same result and the per-sample work space is not reallocated.
TEST(FitterTable, ReuseWithoutReallocation) {
  const Case c;
  FitOrdinal fit = c.fitter("WeightHalvingPseudo", true);
  fit.setup_ncov0(2, true, false);
  fit.fit_binom(c.f.mask, c.Y, c.X);
  const VectorXd first = fit.bhat;
  const double* mub = fit.mub.data();
  const double* wd = fit.weighted_design.data();
  fit.reset_model();
  EXPECT_EQ(fit.Ncov0, 0u);
  fit.setup_ncov0(2, true, false);
  fit.fit_binom(c.f.mask, c.Y, c.X);
  EXPECT_EQ(fit.bhat, first);
  EXPECT_EQ(fit.mub.data(), mub);
  EXPECT_EQ(fit.weighted_design.data(), wd);
  // the same object then fits a proportional-odds model
  fit.reset_model();
  fit.response = "multinom";
  fit.firth_binom = false;
  fit.ncat = 3;
  fit.n_cuts = 2;
  fit.n_cuts_sq = 4;
  fit.Ncat = c.f.counts(c.f.g3, 3);
  fit.Ncov = 2;
  fit.Nb = 4;
  fit.tol = 1e-8;
  fit.fit_multinom_pom(c.f.mask, c.f.indicators(c.f.g3, 3), c.f.design({"x1", "x2"}, false));
  ASSERT_TRUE(fit.converged);
  EXPECT_NEAR(fit.loglik, gold("pom_null_loglik")(0, 0), 1e-9);
}

// Set-up errors, in the order the fitter checks them.
TEST(FitterTable, SetupErrors) {
  const Case c;
  auto fit_error = [&](auto&& change) {
    FitOrdinal fit = c.fitter("WeightHalving");
    change(fit);
    return error_text([&] { fit.fit_binom(c.f.mask, c.Y, c.X); });
  };
  EXPECT_EQ(fit_error([](FitOrdinal& f) { f.N = 0; }), "check_setup_model: N == 0");
  EXPECT_EQ(fit_error([](FitOrdinal& f) { f.Neff = 0; }), "check_setup_model: Neff == 0");
  EXPECT_EQ(fit_error([](FitOrdinal& f) { f.Nb = 0; }), "check_setup_model: Nb == 0");
  EXPECT_EQ(fit_error([](FitOrdinal& f) { f.ncat = 0; }), "check_setup_model: ncat == 0");
  EXPECT_EQ(fit_error([](FitOrdinal& f) { f.response = "poisson"; }), "unknown response");
  FitOrdinal f = c.fitter("WeightHalving");
  EXPECT_EQ(error_text([&] { f.setup_ncov0(1, true, true); }), "preproc_cov is on when Ncov0 != 0");
  EXPECT_EQ(error_text([&] { f.setup_ncov0(6, true, false); }), "Ncov0 > Nb (binom)");
  f.response = "multinom";
  EXPECT_EQ(error_text([&] { f.setup_ncov0(5, true, false); }), "Ncov0 > Ncov (multinom)");
  f.response = "other";
  EXPECT_EQ(error_text([&] { f.setup_ncov0(1, true, false); }), "unknown response");
  EXPECT_EQ(error_text([&] { f.setup_ncov0(0, true, true); }), "(no error)");
}

// Debug output: one line per evaluation (fit id, length of b, update count,
// log-likelihood, deviance, largest score, b) into the given stream; level 4
// dumps the data under the given prefix and stops with its message.
TEST(FitterTable, DebugOutput) {
  const Case c;
  std::ostringstream lines, traces;
  FitOrdinal fit = c.fitter("WeightHalving");
  fit.fit_id = 7;
  fit.verbose = 3;
  fit.debug_lines = &lines;
  fit.trace_out = &traces;
  fit.fit_binom(c.f.mask, c.Y, c.X);
  ASSERT_TRUE(fit.converged);
  std::istringstream in(lines.str());
  std::string line;
  uint32_t count = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    uint32_t id, nb, upd;
    double ll, dev, crit;
    ASSERT_TRUE(ls >> id >> nb >> upd >> ll >> dev >> crit);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(nb, 5u);
    EXPECT_EQ(upd, ++count);
    EXPECT_NEAR(dev, -2 * ll, 1e-3);
    double v;
    int nv = 0;
    while (ls >> v) ++nv;
    EXPECT_EQ(nv, 5);
  }
  EXPECT_EQ(count, fit.cnt_updates);
  EXPECT_NE(traces.str().find("optimize_WeightHalving"), std::string::npos);
  EXPECT_NE(traces.str().find(" - outer loop it 1"), std::string::npos);

  FitOrdinal stop = c.fitter("WeightHalvingPseudo", true);
  stop.verbose = 4;
  stop.debug_lines = &lines;
  stop.trace_out = &traces;
  stop.debug_prefix = ::testing::TempDir() + "ordinal_debug_";
  EXPECT_EQ(error_text([&] { stop.fit_binom(c.f.mask, c.Y, c.X); }),
            "verbose level 4: exit after dumping data into y.txt, x.txt and m.txt");
  std::ifstream y(stop.debug_prefix + "y.txt"), x(stop.debug_prefix + "x.txt"), m(stop.debug_prefix + "m.txt");
  int ny = 0, nm = 0;
  while (std::getline(y, line)) ++ny;
  std::getline(x, line);
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 4);
  while (std::getline(m, line)) ++nm;
  EXPECT_EQ(ny, c.f.n);
  EXPECT_EQ(nm, c.f.n);
}

// A proportional-odds refit on the same object allocates nothing of length N.
TEST(FitterTable, ProportionalOddsReuse) {
  const auto& f = fixture();
  const MatrixXb Y3 = f.indicators(f.g3, 3);
  const MatrixXd X = f.design({"x1", "x2", "y1", "y2"}, false);
  FitOrdinal fit = configured("multinom", "WeightHalvingPseudo", f.n, 270, 4, 6, f.counts(f.g3, 3));
  fit.firth_multinom = true;
  fit.setup_ncov0(2, true, false);
  fit.fit_multinom_pom(f.mask, Y3, X);
  ASSERT_TRUE(fit.converged);
  const VectorXd first = fit.bhat;
  const double* ptrs[] = {fit.cut_pred.data(), fit.eta_info.data(), fit.scaled_design.data(),
                          fit.pseudo_response_cat.data(), fit.design_A.data()};
  fit.reset_model();
  fit.setup_ncov0(2, true, false);
  fit.fit_multinom_pom(f.mask, Y3, X);
  EXPECT_EQ(fit.bhat, first);
  const double* again[] = {fit.cut_pred.data(), fit.eta_info.data(), fit.scaled_design.data(),
                           fit.pseudo_response_cat.data(), fit.design_A.data()};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ptrs[i], again[i]) << i;
}

// Intercept-only proportional-odds fits, whose rows all share one set of
// probabilities: the cut-points are the logits of the cumulative proportions
// and the log-likelihood is sum n_c log(n_c / n) (closed forms); the fit and
// its per-sample work space equal, bit for bit, the same model fitted
// through zero offsets (the per-sample evaluation); masked samples count
// for nothing. Two, three and four categories.
TEST(FitterTable, InterceptOnlyProportionalOdds) {
  const auto& f = fixture();
  Eigen::VectorXi g4 = f.g3;
  for (int i = 0; i < f.n; ++i)
    if (g4[i] == 2 && i % 3 == 0) g4[i] = 3;
  const MatrixXd none(f.n, 0);
  struct Row {
    const Eigen::VectorXi* g;
    int ncat;
    const char* optim;
  };
  const Row rows[] = {{&f.g2, 2, "WeightHalving"}, {&f.g3, 3, "WeightHalving"},
                      {&f.g3, 3, "WeightHalvingPseudo"}, {&g4, 4, "WeightHalving"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.ncat) + " categories, " + r.optim);
    const Eigen::VectorXi counts = f.counts(*r.g, r.ncat);
    const int K = r.ncat - 1;
    const MatrixXb Y = f.indicators(*r.g, r.ncat);
    MatrixXb Yg = Y;  // masked samples in the last category
    for (int i = 0; i < f.n; ++i)
      if (!f.mask[i]) Yg(i, K) = true;
    FitOrdinal a = configured("multinom", r.optim, f.n, 270, 0, K, counts);
    FitOrdinal b = a, c = a;
    a.fit_multinom_pom(f.mask, Y, none);
    b.fit_multinom_pom(f.mask, Yg, none);
    c.setup_offset_multinom_pom(VectorXd::Zero(f.n), VectorXd::Zero(K));
    c.exclude_intercepts = false;
    c.exclude_intercepts_offset = false;
    c.fit_multinom_pom(f.mask, Y, none);
    ASSERT_TRUE(a.converged && b.converged && c.converged);
    double cum = 0, ll = 0;
    for (int k = 0; k < r.ncat; ++k) {
      const double p = static_cast<double>(counts[k]) / 270;
      ll += counts[k] * std::log(p);
      cum += p;
      if (k < K) EXPECT_NEAR(a.bhat[k], std::log(cum / (1 - cum)), 1e-7) << k;
    }
    EXPECT_NEAR(a.loglik, ll, 1e-9);
    for (const FitOrdinal* other : {&b, &c}) {
      EXPECT_EQ(a.bhat, other->bhat);
      EXPECT_EQ(a.loglik, other->loglik);
    }
    EXPECT_EQ(a.it, c.it);
    EXPECT_EQ(a.eta_info_root, c.eta_info_root);
    for (MatrixXd FitOrdinal::*work : {&FitOrdinal::final_info, &FitOrdinal::eta_info, &FitOrdinal::eta_score,
                                       &FitOrdinal::prob_ratio, &FitOrdinal::cat_prob, &FitOrdinal::cut_dens})
      EXPECT_EQ(a.*work, c.*work);
  }
}
