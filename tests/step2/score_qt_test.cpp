// Quantitative score test on matrices: the block form (one product for all
// traits), the sparse form and the per-trait statistics, against ordinary
// least squares computed directly (closed form, Eigen's QR solver).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <boost/math/distributions/students_t.hpp>

#include "step2/step2.h"

namespace {

struct Fixture {
  int N = 300, K = 3, P = 3;
  Eigen::MatrixXd C;     // N x K: intercept and two covariates
  Eigen::MatrixXd X;     // N x K: orthonormal basis
  Eigen::MatrixXd Yraw;  // N x P: traits
  Eigen::MatrixXd Y;     // N x P: residual traits, scaled, 0 outside masks
  MatrixXb masks;
  ArrayXb analysed;
  Eigen::ArrayXd sd;     // effect scale
  Eigen::MatrixXd G;     // N x M genotypes
  param p;
  qt_test_inputs in;

  explicit Fixture(unsigned seed = 7) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    C.resize(N, K);
    for (int i = 0; i < N; i++) {
      C(i, 0) = 1;
      C(i, 1) = nd(rng);
      C(i, 2) = (i % 3 == 0);
    }
    X = Eigen::HouseholderQR<Eigen::MatrixXd>(C).householderQ() * Eigen::MatrixXd::Identity(N, K);
    const int M = 40;
    G.resize(N, M);
    std::uniform_real_distribution<double> ud;
    for (int v = 0; v < M; v++) {
      const double f = v < 20 ? 0.05 + 0.02 * v : 0.3 + 0.01 * v;
      for (int i = 0; i < N; i++) G(i, v) = (ud(rng) < f) + (ud(rng) < f);
    }
    Yraw.resize(N, P);
    for (int i = 0; i < N; i++) {
      Yraw(i, 0) = 0.5 * G(i, 3) + C(i, 1) + nd(rng);
      Yraw(i, 1) = 0.3 * G(i, 25) + 2 * nd(rng);
      Yraw(i, 2) = nd(rng);
    }
    masks = MatrixXb::Constant(N, P, true);
    for (int i = 0; i < 25; i++) masks(7 * i + 3, 2) = false;  // trait 3 has missing values
    analysed = ArrayXb::Constant(N, true);
    Y = Yraw;
    sd.resize(P);
    for (int j = 0; j < P; j++) {
      for (int i = 0; i < N; i++)
        if (!masks(i, j)) Y(i, j) = 0;
      Y.col(j) -= X * (X.transpose() * Y.col(j));
      for (int i = 0; i < N; i++)
        if (!masks(i, j)) Y(i, j) = 0;
      const double nj = masks.col(j).count();
      sd(j) = Y.col(j).norm() / std::sqrt(nj - K);
      Y.col(j) /= sd(j);
    }
    p.n_pheno = P;
    p.n_analyzed = N;
    p.pheno_pass = ArrayXb::Constant(P, true);
    prep_qt_test_inputs(in, Y, X, sd, masks, analysed);
    in.n_cov_null = K;
  }

  // Further columns E stacked under [X Y]', whose products with the
  // adjusted genotype come with the scores.
  void stack_columns(const Eigen::MatrixXd& E) {
    in.n_extra = E.cols();
    in.XYt.conservativeResize(K + P + E.cols(), Eigen::NoChange);
    in.XYt.bottomRows(E.cols()) = E.transpose();
    in.M_extra.noalias() = E.transpose() * X;
  }

  // Covariate-adjusted genotype over all analysed samples.
  Eigen::VectorXd adjusted(int v) const { return G.col(v) - X * (X.transpose() * G.col(v)); }

  std::vector<qt_variant_scores> dense(bool strict) {
    p.strict_mode = strict;
    const int M = G.cols();
    std::vector<qt_variant_scores> sc(M);
    std::vector<variant_block> vb(M);
    std::vector<qt_variant_scores*> out;
    std::vector<variant_block*> blocks;
    for (int v = 0; v < M; v++) {
      sc[v].U.resize(P);
      sc[v].V.resize(P);
      out.push_back(&sc[v]);
      blocks.push_back(&vb[v]);
    }
    Eigen::MatrixXd W(in.XYt.rows(), M);
    qt_scores_dense(G, in, p, W, out, blocks);
    for (int v = 0; v < M; v++) EXPECT_FALSE(vb[v].ignored);
    return sc;
  }

  qt_variant_scores sparse(int v, bool strict) {
    p.strict_mode = strict;
    Eigen::SparseVector<double> x(N);
    for (int i = 0; i < N; i++)
      if (G(i, v) != 0) x.insertBack(i) = G(i, v);
    qt_variant_scores sc;
    Eigen::VectorXd w, c, cj;
    qt_scores_sparse(x, in, p, sc, w, c, cj);
    return sc;
  }
};

}  // namespace

TEST(ScoreQt, BlockFormMatchesAdjustedGenotypeScores) {
  Fixture f;
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "per-trait samples");
    std::vector<qt_variant_scores> sc = f.dense(strict);
    for (int v = 0; v < f.G.cols(); v++) {
      const Eigen::VectorXd ga = f.adjusted(v);
      for (int j = 0; j < f.P; j++) {
        double V = 0;
        for (int i = 0; i < f.N; i++)
          if (strict || f.masks(i, j)) V += ga(i) * ga(i);
        EXPECT_NEAR(sc[v].U(j), f.Y.col(j).dot(ga), 1e-9 * (1 + std::fabs(sc[v].U(j))));
        EXPECT_NEAR(sc[v].V(j), V, 1e-9 * V);
      }
    }
  }
}

// The products E'(g - XX'g) of stacked columns, in the dense and the
// sparse form, against the adjusted genotype computed directly; one
// workspace kept over every variant of the sparse form.
TEST(ScoreQt, StackedColumnsGetTheAdjustedProductsInBothForms) {
  Fixture f;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> nd;
  Eigen::MatrixXd E(f.N, 2);
  for (int i = 0; i < f.N; i++) E.row(i) << nd(rng), (i % 5 == 0) - 0.2;
  f.stack_columns(E);
  Eigen::VectorXd w, c, cj;
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "per-trait samples");
    f.p.strict_mode = strict;
    std::vector<qt_variant_scores> d = f.dense(strict);
    for (int v = 0; v < f.G.cols(); v++) {
      SCOPED_TRACE(v);
      const Eigen::VectorXd ref = E.transpose() * f.adjusted(v);
      Eigen::SparseVector<double> x(f.N);
      for (int i = 0; i < f.N; i++)
        if (f.G(i, v) != 0) x.insertBack(i) = f.G(i, v);
      qt_variant_scores s;
      qt_scores_sparse(x, f.in, f.p, s, w, c, cj);
      ASSERT_EQ(d[v].extra.size(), 2);
      ASSERT_EQ(s.extra.size(), 2);
      for (int e = 0; e < 2; e++) {
        EXPECT_NEAR(d[v].extra(e), ref(e), 1e-9 * (1 + std::fabs(ref(e))));
        EXPECT_NEAR(s.extra(e), ref(e), 1e-9 * (1 + std::fabs(ref(e))));
      }
      // The scores themselves are those without stacked columns.
      const qt_variant_scores plain = Fixture().sparse(v, strict);
      for (int j = 0; j < f.P; j++) {
        EXPECT_EQ(s.U(j), plain.U(j));
        EXPECT_EQ(s.V(j), plain.V(j));
      }
    }
  }
}

TEST(ScoreQt, SparseFormAgreesWithDenseWithAndWithoutStrict) {
  Fixture f;
  // Not strict, the variance is the sum of squares of the adjusted genotype
  // over the trait's own samples in both forms, whatever the trait's mask.
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "per-trait samples");
    std::vector<qt_variant_scores> d = f.dense(strict);
    for (int v = 0; v < f.G.cols(); v++) {
      qt_variant_scores s = f.sparse(v, strict);
      for (int j = 0; j < f.P; j++) {
        EXPECT_NEAR(s.U(j), d[v].U(j), 1e-9 * (1 + std::fabs(d[v].U(j))));
        EXPECT_NEAR(s.V(j), d[v].V(j), 1e-9 * d[v].V(j));
      }
    }
  }
}

TEST(ScoreQt, NilResidualGenotypeIsIgnored) {
  Fixture f;
  f.G.col(0).setConstant(1.0);             // explained by the intercept
  f.G.col(1) = 2 * f.C.col(2);             // explained by a covariate
  std::vector<qt_variant_scores> sc(2);
  std::vector<variant_block> vb(2);
  std::vector<qt_variant_scores*> out{&sc[0], &sc[1]};
  std::vector<variant_block*> blocks{&vb[0], &vb[1]};
  for (auto& s : sc) {
    s.U.resize(f.P);
    s.V.resize(f.P);
  }
  Eigen::MatrixXd W(f.K + f.P, 2);
  qt_scores_dense(f.G.leftCols(2), f.in, f.p, W, out, blocks);
  EXPECT_TRUE(vb[0].ignored);
  EXPECT_TRUE(vb[1].ignored);
}

// With --mse-full --t-test the statistic is the least-squares t of the trait
// on covariates and genotype, BETA its coefficient in trait units.
TEST(ScoreQt, MseFullTTestIsLeastSquaresT) {
  Fixture f;
  std::vector<qt_variant_scores> sc = f.dense(true);
  f.p.mse_full = true;
  f.p.t_test = true;
  geno_block gb;
  gb.thread_scratch.resize(1);
  initialize_thread_data(gb.thread_scratch, f.p);
  data_thread& dt = gb.thread_scratch[0];
  dt.test_stat.setZero(f.P);
  std::vector<snp> snps(f.G.cols());
  in_files files;
  files.pheno_names = {"a", "b", "c"};
  for (int v : {3, 10, 25}) {
    variant_block vb;
    vb.ignored_trait.setConstant(f.P, false);
    vb.af_trait.setConstant(f.P, 0.1);
    vb.info_trait.setConstant(f.P, 1);
    vb.ns_trait.setConstant(f.P, f.N);
    reset_thread(&dt, f.p);
    reset_stats(&vb, f.p);
    compute_score_qt(v, 0, "ADD", "", sc[v], f.in, f.p, &gb, &vb, snps, files);
    for (int j = 0; j < 2; j++) {  // complete traits
      Eigen::MatrixXd D(f.N, f.K + 1);
      D << f.C, f.G.col(v);
      const Eigen::VectorXd y = f.Yraw.col(j);
      const Eigen::VectorXd b = D.colPivHouseholderQr().solve(y);
      const Eigen::VectorXd e = y - D * b;
      const double s2 = e.squaredNorm() / (f.N - f.K - 1);
      const Eigen::MatrixXd inv = (D.transpose() * D).inverse();
      const double se = std::sqrt(s2 * inv(f.K, f.K));
      const double t = b(f.K) / se;
      boost::math::students_t dist(f.N - f.K - 1);
      const double logp = -std::log10(2 * boost::math::cdf(boost::math::complement(dist, std::fabs(t))));
      EXPECT_NEAR(dt.beta(j), b(f.K), 1e-9 * std::fabs(b(f.K)));
      EXPECT_NEAR(dt.beta_se(j), se, 1e-9 * se);
      EXPECT_NEAR(dt.test_stat(j), t, 1e-9 * std::fabs(t));
      EXPECT_NEAR(dt.log10p(j), logp, 1e-8 * (1 + logp));
    }
  }
}

// Without options: CHISQ = (n - K) r^2, r the correlation of residual trait
// and adjusted genotype. A zero score prints CHISQ 0 and LOG10P 0; a zero
// variance skips the trait: nothing in its own file, its NA piece in the
// line of all traits (as for the other trait types).
TEST(ScoreQt, ChisqIsScaledSquaredCorrelationZeroScoreAndZeroVariance) {
  Fixture f;
  f.p.split_by_pheno = true;
  std::vector<qt_variant_scores> sc = f.dense(false);
  geno_block gb;
  gb.thread_scratch.resize(1);
  initialize_thread_data(gb.thread_scratch, f.p);
  data_thread& dt = gb.thread_scratch[0];
  dt.test_stat.setZero(f.P);
  std::vector<snp> snps(f.G.cols());
  for (size_t v = 0; v < snps.size(); v++) snps[v].id = "v" + std::to_string(v);
  in_files files;
  files.pheno_names = {"a", "b", "c"};
  auto run = [&](int v, const qt_variant_scores& s, variant_block& vb) {
    vb.ignored_trait.setConstant(f.P, false);
    vb.af_trait.setConstant(f.P, 0.1);
    vb.info_trait.setConstant(f.P, 1);
    vb.ns_trait.setConstant(f.P, f.N);
    reset_thread(&dt, f.p);
    reset_stats(&vb, f.p);
    compute_score_qt(v, 0, "ADD", "", s, f.in, f.p, &gb, &vb, snps, files);
  };
  variant_block vb;
  run(4, sc[4], vb);
  for (int j = 0; j < 2; j++) {
    const Eigen::VectorXd ga = f.adjusted(4);
    const double r = f.Y.col(j).dot(ga) / (f.Y.col(j).norm() * ga.norm());
    EXPECT_NEAR(dt.chisq(j), (f.N - f.K) * r * r, 1e-9 * (1 + dt.chisq(j)));
    EXPECT_FALSE(vb.test_fail(j));
  }

  qt_variant_scores s = sc[4];
  s.U(0) = 0;
  s.V(1) = 0;
  variant_block vb2;
  run(4, s, vb2);
  const std::string& t0 = vb2.sum_stats[0];  // BETA 0, SE valid, CHISQ 0, LOG10P 0
  EXPECT_NE(t0.find(" ADD 0 "), std::string::npos) << t0;
  EXPECT_EQ(t0.substr(t0.size() - 8), " 0 0 NA\n") << t0;
  EXPECT_TRUE(vb2.ignored_trait(1));
  EXPECT_FALSE(vb2.test_fail(1));
  EXPECT_EQ(vb2.sum_stats[1], "");
  EXPECT_FALSE(vb2.ignored_trait(2));

  f.p.split_by_pheno = false;
  variant_block vb3;
  run(4, s, vb3);
  EXPECT_TRUE(vb3.ignored_trait(1));
  EXPECT_EQ(vb3.sum_stats[1], print_na_sumstats(1, 1, "", "ADD", &vb3, f.p));
  EXPECT_NE(vb3.sum_stats[1].find("NA NA NA NA"), std::string::npos) << vb3.sum_stats[1];
}
