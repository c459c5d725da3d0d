// Covariate residualisation of a genotype column against an independent
// least-squares fit (column-pivoting QR of the raw covariates), the nil-variance
// tolerance, the sparsity rule at its boundaries and the per-thread resets.
#include <gtest/gtest.h>

#include <random>

#include "geno/geno.h"

namespace {

// Covariates with an intercept, rows of non-analysed samples zero; their
// orthonormal basis Q (thin QR).
struct Design {
  Eigen::MatrixXd X, Q;
  ArrayXb mask;
};

Design make_design(int N, int K, int n_out, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z;
  Design d;
  d.mask = ArrayXb::Constant(N, true);
  for (int i = 0; i < n_out; i++) d.mask(3 * i + 1) = false;
  d.X.resize(N, K);
  for (int i = 0; i < N; i++) {
    d.X(i, 0) = 1;
    for (int j = 1; j < K; j++) d.X(i, j) = z(rng);
    if (!d.mask(i)) d.X.row(i).setZero();
  }
  Eigen::HouseholderQR<Eigen::MatrixXd> qr(d.X);
  d.Q = qr.householderQ() * Eigen::MatrixXd::Identity(N, K);
  return d;
}

}  // namespace

TEST(Residualize, MatchesLeastSquaresResidualAndScalesToNMinusK) {
  const int N = 60, K = 4, n_out = 7;
  Design d = make_design(N, K, n_out, 11);
  param p;
  p.n_analyzed = N - n_out;
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> g012(0, 2);
  for (int rep = 0; rep < 3; rep++) {
    Eigen::VectorXd g(N);
    for (int i = 0; i < N; i++) g(i) = d.mask(i) ? g012(rng) : 0;
    Eigen::VectorXd beta = d.X.colPivHouseholderQr().solve(g);
    Eigen::VectorXd r = g - d.X * beta;

    variant_block b;
    Eigen::VectorXd col = g;
    residualize_geno(d.Q, col, &b, p);
    ASSERT_FALSE(b.ignored);
    const double s = r.norm() / std::sqrt(double(N - n_out - K));
    EXPECT_NEAR(b.scale_fac, s, 1e-10);
    EXPECT_NEAR(col.squaredNorm(), N - n_out - K, 1e-9);
    EXPECT_LT((col * b.scale_fac - r).cwiseAbs().maxCoeff(), 1e-10);
  }
}

TEST(Residualize, NilVarianceIsIgnoredAndFormsFollowTraitType) {
  const int N = 40, K = 3;
  Design d = make_design(N, K, 0, 3);
  param p;
  p.n_analyzed = N;
  // A constant genotype is in the span of the intercept: residual scale ~ 0.
  variant_block b;
  Eigen::VectorXd g = Eigen::VectorXd::Constant(N, 2);
  residualize_geno(d.Q, g, &b, p);
  EXPECT_TRUE(b.ignored);
  EXPECT_LT(b.scale_fac, 1e-6);
  // A variant already ignored is left alone.
  variant_block done;
  done.ignored = true;
  done.scale_fac = 7;
  Eigen::VectorXd h = Eigen::VectorXd::LinSpaced(N, 0, 2), h0 = h;
  residualize_geno(d.Q, h, &done, p);
  EXPECT_EQ(done.scale_fac, 7);
  EXPECT_TRUE(h.cwiseEqual(h0).all());

  // Per-variant form: a binary trait keeps the column unless forced.
  geno_block gb;
  gb.genotypes.resize(N, 2);
  gb.genotypes.col(0) = h0;
  gb.genotypes.col(1) = h0;
  p.trait_mode = 1;
  variant_block b0, b1;
  residualize_geno(0, 0, &b0, false, d.Q, &gb, p);
  residualize_geno(1, 0, &b1, true, d.Q, &gb, p);
  EXPECT_EQ(b0.scale_fac, 1);
  EXPECT_TRUE(gb.genotypes.col(0).cwiseEqual(h0).all());
  EXPECT_NEAR(gb.genotypes.col(1).squaredNorm(), N - K, 1e-9);
}

TEST(Residualize, SparsityRuleAtItsBoundaries) {
  const uint32_t N = 1000;
  geno_block gb;
  gb.thread_scratch.resize(1);
  gb.genotypes.setZero(N, 1);
  ArrayXb mask = ArrayXb::Constant(N, true);
  data_thread& dt = gb.thread_scratch[0];

  // Zero count given by the reader: 500 of 1000 zeros is sparse, 499 is not.
  dt.fast_spa = true;
  check_sparse_G(0, 0, &gb, N, mask, 500, 0.5);
  EXPECT_TRUE(dt.is_sparse);
  EXPECT_TRUE(dt.fast_spa);
  check_sparse_G(0, 0, &gb, N, mask, 499, 0.5);
  EXPECT_FALSE(dt.is_sparse);
  EXPECT_FALSE(dt.fast_spa);  // a dense variant turns the fast SPA form off

  // Counted here: 500 non-zero analysed entries are sparse, 501 are not.
  auto g = gb.genotypes.col(0);
  for (int i = 0; i < 500; i++) g(2 * i) = 1 + (i % 2);
  check_sparse_G(0, 0, &gb, N, mask, -1, 0.5);
  EXPECT_TRUE(dt.is_sparse);
  ASSERT_EQ(dt.sparse_genotypes.nonZeros(), 500);
  EXPECT_EQ(dt.sparse_genotypes.size(), N);
  EXPECT_EQ(dt.sparse_genotypes.coeff(2), 2);
  g(1) = 1;
  check_sparse_G(0, 0, &gb, N, mask, -1, 0.5);
  EXPECT_FALSE(dt.is_sparse);
  // Non-zero values of non-analysed samples do not count.
  g.setZero();
  for (int i = 0; i < 300; i++) g(i) = 1;
  for (int i = 300; i < 700; i++) {
    g(i) = 2;
    mask(i) = false;
  }
  check_sparse_G(0, 0, &gb, N, mask, -1, 0.5);
  EXPECT_TRUE(dt.is_sparse);
  EXPECT_EQ(dt.sparse_genotypes.nonZeros(), 300);
}

TEST(ThreadScratch, ResetsSizeOnceAndRefillEveryVariant) {
  param p;
  p.n_pheno = 3;
  std::vector<data_thread> ts(2);
  initialize_thread_data(ts, p);
  EXPECT_EQ(ts[0].chisq.size(), 3);
  EXPECT_EQ(ts[0].test_stat.size(), 0);  // quantitative traits: sized by the test itself
  p.use_spa = true;
  p.build_masks = true;
  p.mask_rule_max = false;  // rule "sum"
  ts[1].beta.setConstant(4);
  reset_thread(&ts[1], p);
  EXPECT_TRUE((ts[1].score == -999).all());
  EXPECT_TRUE((ts[1].score_variance_out == -999).all());
  EXPECT_TRUE((ts[1].correction_factor == -1).all());
  EXPECT_TRUE((ts[1].beta == 0).all());
  EXPECT_FALSE(ts[1].fast_spa);

  variant_block b;
  p.firth = false;
  p.trait_set = true;
  b.sum_stats_mt = {"old", "older"};
  reset_stats(&b, p);
  EXPECT_TRUE(b.is_corrected.all());  // --spa alone
  EXPECT_EQ(b.sum_stats.size(), 3u);
  ASSERT_EQ(b.sum_stats_mt.size(), 1u);
  EXPECT_TRUE(b.sum_stats_mt[0].empty());
  p.use_spa = false;
  reset_stats(&b, p);
  EXPECT_FALSE(b.is_corrected.any());
}
