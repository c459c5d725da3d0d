// The pieces of the gene-based tests checked by hand values: the set's
// minor-allele dosages and weights, the collapsed ultra-rare columns, the
// score and covariance matrices against their dense definitions, and the
// result lines of the three layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "frame/param.h"
#include "genetests/vc_tests.h"

namespace {

constexpr double M = -3;  // missing genotype

param vc_param() {
  param p;
  p.vc_test = 1u << 1;
  p.n_pheno = 2;
  p.pheno_pass = ArrayXb::Constant(2, true);
  p.pheno_counts = Eigen::MatrixXi::Zero(2, 2);
  p.pheno_counts(0, 0) = 100;
  p.pheno_counts(1, 0) = 90;
  return p;
}

double beta25(double f) { return 25 * std::pow(1 - f, 24); }

}  // namespace

// Minor-allele dosages, imputation, the analysed samples and the weights of
// each kind of variant of a chunk.
TEST(GeneBasedMatrices, ChunkColumnsAreMinorAlleleDosagesWithTheirWeights) {
  const int N = 6;
  const param p = vc_param();
  Eigen::MatrixXd G(N, 5);
  G.col(0) << 1, M, 0, 2, 1, 1;  // af 0.5: kept as is, missing -> 1
  G.col(1) << 2, 1, M, 2, 0, 2;  // af 0.7: flipped, missing -> 0.6
  G.col(2) << 1, 0, 0, 0, 0, 1;  // af 0.01
  G.col(3) << 1, 0, 0, 0, 0, 0;  // in no mask
  G.col(4) << 0, 1, 0, 0, 0, 0;  // ultra-rare
  std::vector<variant_block> recs(5);
  const double af[5] = {0.5, 0.7, 0.01, 0.1, 0.1};
  for (int i = 0; i < 5; i++) recs[i].af = af[i];
  ArrayXb ur = ArrayXb::Constant(5, false), analysed = ArrayXb::Constant(N, true);
  ur(4) = true;
  analysed(5) = false;
  MatrixXb J = MatrixXb::Constant(6, 1, true);
  J(3, 0) = false;
  Eigen::SparseMatrix<double> Gs(N, 6);
  Eigen::ArrayXd w = Eigen::ArrayXd::Ones(6), wa = Eigen::ArrayXd::Ones(6);
  update_vc_gmat(Gs, w, wa, ur, 0, 5, p, analysed, G, recs.data(), J);
  const Eigen::MatrixXd D(Gs);
  Eigen::MatrixXd E = Eigen::MatrixXd::Zero(N, 6);
  E.col(0) << 1, 1, 0, 2, 1, 0;
  E.col(1) << 0, 1, 0.6, 0, 2, 0;
  E.col(2) << 1, 0, 0, 0, 0, 0;
  EXPECT_LT((D - E).cwiseAbs().maxCoeff(), 1e-12) << D;
  EXPECT_NEAR(w(0), beta25(0.5), 1e-12);
  EXPECT_NEAR(w(1), beta25(0.3), 1e-12);
  EXPECT_NEAR(w(2), 19.642, 1e-3);  // 25 x 0.99^24
  EXPECT_NEAR(wa(2), 3.819, 1e-3);   // 0.01 x 0.99 x w^2
  EXPECT_NEAR(wa(1), 0.3 * 0.7 * w(1) * w(1), 1e-12);
  // Left out: unchanged weights, empty columns; the ultra-rare row is cleared.
  EXPECT_EQ(w(3), 1);
  EXPECT_EQ(w(4), 1);
  EXPECT_FALSE(J(4, 0));
  EXPECT_TRUE(J(2, 0));
  // User weights alone are kept; with --multiply-weights they are multiplied.
  param q = p;
  q.vc_with_weights = true;
  Eigen::ArrayXd wu = Eigen::ArrayXd::Constant(6, 0.25), wau = wu;
  Eigen::MatrixXd G2 = Eigen::MatrixXd::Zero(N, 1);
  G2(0, 0) = 1;
  recs[0].af = 0.01;
  MatrixXb J2 = MatrixXb::Constant(6, 1, true);
  update_vc_gmat(Gs, wu, wau, ur, 0, 1, q, analysed, G2, recs.data(), J2);
  EXPECT_EQ(wu(0), 0.25);
  EXPECT_EQ(wau(0), 0.25);
  q.vc_multiply_weights = true;
  update_vc_gmat(Gs, wu, wau, ur, 0, 1, q, analysed, G2, recs.data(), J2);
  EXPECT_NEAR(wu(0), 0.25 * beta25(0.01), 1e-12);
  EXPECT_NEAR(wau(0), 0.01 * 0.99 * wu(0) * wu(0), 1e-9);
}

// The columns taken from the mask builder's entries (values above 0,
// missing samples) are those taken from the dense columns, entry for entry
// and bit for bit, with the same weights and membership: over frequencies
// below, at and above 1/2, a monomorphic variant (missing -> 0), dosages,
// samples outside the analysis, a variant in no mask, an ultra-rare one, an
// empty column, and sample counts on either side of the dense reader's runs
// of four.
TEST(GeneBasedMatrices, ColumnsFromEntriesEqualColumnsFromDenseValues) {
  struct Case {
    int n;
    double miss_rate, carrier_rate;
    bool dosages;
  };
  const Case cases[] = {{7, 0.0, 0.3, false}, {13, 0.2, 0.2, false}, {64, 0.05, 0.02, true}, {101, 0.1, 0.5, true}};
  const double af[] = {0.5, 0.7, 0.01, 0.1, 0.1, 0.0, 0.93, 0.3};
  const int V = 8;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  for (const Case& c : cases) {
    const int N = c.n;
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(N, V);
    for (int j = 0; j < V; j++)
      for (int i = 0; i < N; i++) {
        if (j == 7) continue;  // empty column
        const double r = u(rng);
        if (r < c.miss_rate)
          G(i, j) = M;
        else if (r < c.miss_rate + c.carrier_rate)
          G(i, j) = c.dosages ? std::round(200 * u(rng)) / 100 + 0.01 : (u(rng) < 0.5 ? 1 : 2);
      }
    std::vector<variant_block> recs(V);
    for (int j = 0; j < V; j++) recs[j].af = af[j];
    ArrayXb ur = ArrayXb::Constant(V, false), analysed = ArrayXb::Constant(N, true);
    ur(4) = true;
    for (int i = 2; i < N; i += 5) analysed(i) = false;
    MatrixXb J0 = MatrixXb::Constant(V + 1, 2, true);
    J0(3, 0) = J0(3, 1) = false;
    J0(2, 1) = false;
    std::vector<std::vector<int>> idx(V), miss(V);
    std::vector<std::vector<double>> val(V);
    std::vector<vc_variant_entries> entries(V);
    for (int j = 0; j < V; j++) {
      for (int i = 0; i < N; i++) {
        if (G(i, j) < 0) miss[j].push_back(i);
        if (G(i, j) > 0) {
          idx[j].push_back(i);
          val[j].push_back(G(i, j));
        }
      }
      entries[j] = {&idx[j], &val[j], &miss[j]};
    }
    entries[3] = vc_variant_entries();  // in no mask: the builder holds nothing for it
    for (const bool by_weights : {false, true}) {
      param p = vc_param();
      p.vc_with_weights = by_weights;
      p.vc_multiply_weights = by_weights;
      Eigen::SparseMatrix<double> A(N, V + 1), B(N, V + 1);
      Eigen::ArrayXd wA = Eigen::ArrayXd::Constant(V + 1, 0.5), waA = wA, wB = wA, waB = wA;
      MatrixXb JA = J0, JB = J0;
      // in two chunks, as the builds hand them over
      update_vc_gmat(A, wA, waA, ur, 0, 5, p, analysed, G.leftCols(5), recs.data(), JA);
      update_vc_gmat(A, wA, waA, ur, 5, 3, p, analysed, G.middleCols(5, 3), recs.data() + 5, JA);
      update_vc_gmat(B, wB, waB, ur, 0, 5, p, analysed, N, entries.data(), recs.data(), JB);
      update_vc_gmat(B, wB, waB, ur, 5, 3, p, analysed, N, entries.data() + 5, recs.data() + 5, JB);
      A.makeCompressed();
      B.makeCompressed();
      ASSERT_EQ(A.nonZeros(), B.nonZeros()) << "N = " << N;
      for (Eigen::Index k = 0; k <= A.cols(); k++) EXPECT_EQ(A.outerIndexPtr()[k], B.outerIndexPtr()[k]);
      for (Eigen::Index k = 0; k < A.nonZeros(); k++) {
        EXPECT_EQ(A.innerIndexPtr()[k], B.innerIndexPtr()[k]) << "N = " << N << ", entry " << k;
        EXPECT_EQ(std::memcmp(A.valuePtr() + k, B.valuePtr() + k, sizeof(double)), 0) << "N = " << N << ", entry " << k;
      }
      EXPECT_EQ(std::memcmp(wA.data(), wB.data(), sizeof(double) * wA.size()), 0);
      EXPECT_EQ(std::memcmp(waA.data(), waB.data(), sizeof(double) * waA.size()), 0);
      EXPECT_TRUE((JA.array() == JB.array()).all());
      // The flipped columns fill every analysed observed sample; the cleared
      // ultra-rare row and the empty column stay empty.
      EXPECT_EQ(A.col(1).nonZeros(), (analysed && G.col(1).array() != 2).count()) << "N = " << N;
      EXPECT_EQ(A.col(4).nonZeros(), 0);
      EXPECT_EQ(A.col(7).nonZeros(), 0);
      EXPECT_FALSE(JB(4, 0));
    }
  }
}

// An ultra-rare column with collapsed genotype 1 at three of ten observed
// analysed samples: mean 0.3, frequency 0.15, the unobserved analysed
// samples imputed at 0.3, the sample outside the analysis left at 0.
TEST(GeneBasedMatrices, UltraRareColumnIsImputedAndWeightedLikeOneVariant) {
  const int N = 13;
  param p = vc_param();
  Eigen::MatrixXd Gur = Eigen::MatrixXd::Zero(N, 2);
  Gur(0, 0) = Gur(3, 0) = Gur(7, 0) = 1;
  Gur(12, 0) = 2;  // not analysed
  Eigen::SparseMatrix<double> Gsp_ur = Gur.sparseView();
  MatrixXb obs = MatrixXb::Constant(N, 2, false);
  for (int i = 0; i < 10; i++) obs(i, 0) = true;
  obs(12, 0) = true;
  ArrayXb analysed = ArrayXb::Constant(N, true);
  analysed(12) = false;
  Eigen::SparseMatrix<double> G(N, 3 + 2);
  Eigen::ArrayXd w = Eigen::ArrayXd::Zero(5), wa = w;
  MatrixXb J = MatrixXb::Constant(5, 2, false);
  prep_ultra_rare_mask(G, w, wa, Gsp_ur, obs, J, analysed, p);
  const Eigen::VectorXd q = Eigen::MatrixXd(G).col(3);
  Eigen::VectorXd e = Eigen::VectorXd::Zero(N);
  e(0) = e(3) = e(7) = 1;
  e(10) = e(11) = 0.3;
  EXPECT_LT((q - e).cwiseAbs().maxCoeff(), 1e-12) << q.transpose();
  EXPECT_NEAR(w(3), beta25(0.15), 1e-12);
  EXPECT_NEAR(wa(3), 0.15 * 0.85 * w(3) * w(3), 1e-9);
  EXPECT_TRUE(J(3, 0));
  // The second mask column has no carrier: no member, weights untouched.
  EXPECT_FALSE(J(4, 1));
  EXPECT_EQ(w(4), 0);
  EXPECT_EQ(Eigen::MatrixXd(G).col(4).squaredNorm(), 0);
  // User weights alone: weight 1 for the collapsed column.
  p.vc_with_weights = true;
  prep_ultra_rare_mask(G, w, wa, Gsp_ur, obs, J, analysed, p);
  EXPECT_EQ(w(3), 1);
  EXPECT_EQ(wa(3), 1);
}

// Collapsed columns on random samples against their dense definition: the
// analysed samples not observed (carriers among them) take the column's
// mean, every other analysed sample keeps its value, the rest 0; for sample
// counts on both sides of the eight-flag runs, none to all samples missing.
TEST(GeneBasedMatrices, UltraRareColumnsMatchTheirDenseDefinitionOnRandomSamples) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> un;
  struct shape {
    int n;
    double carrier, missing;
  };
  for (const shape& s : {shape{5, 0.4, 0.2}, shape{8, 0.3, 0}, shape{37, 0.2, 0.1}, shape{64, 0.1, 0.5},
                         shape{301, 0.05, 0.02}, shape{40, 0.2, 1}}) {
    const int N = s.n, Mc = 4, V = 2;
    param p = vc_param();
    Eigen::MatrixXd Gur = Eigen::MatrixXd::Zero(N, Mc);
    MatrixXb obs(N, Mc);
    ArrayXb analysed(N);
    for (int i = 0; i < N; i++) analysed(i) = un(rng) > 0.1;
    for (int k = 0; k < Mc; k++)
      for (int i = 0; i < N; i++) {
        if (un(rng) < s.carrier) Gur(i, k) = un(rng) < 0.3 ? 2 : 0.25 + un(rng);
        obs(i, k) = un(rng) >= s.missing;
      }
    obs.col(2).setConstant(true);
    const MatrixXb obs0 = obs;
    Eigen::SparseMatrix<double> Gsp_ur = Gur.sparseView();
    Eigen::SparseMatrix<double> G(N, V + Mc);
    Eigen::ArrayXd w = Eigen::ArrayXd::Zero(V + Mc), wa = w;
    MatrixXb J = MatrixXb::Constant(V + Mc, Mc, false);
    prep_ultra_rare_mask(G, w, wa, Gsp_ur, obs, J, analysed, p);
    const Eigen::MatrixXd Gd(G);
    for (int k = 0; k < Mc; k++) {
      SCOPED_TRACE("N = " + std::to_string(N) + ", column " + std::to_string(k));
      double t = 0, u = 0;
      bool carrier = false;
      for (int i = 0; i < N; i++)
        if (analysed(i)) {
          t += Gur(i, k);
          u += obs0(i, k) ? 1 : 0;
          carrier = carrier || Gur(i, k) > 0;
        }
      if (!carrier || u == 0) {
        EXPECT_FALSE(J(V + k, k));
        EXPECT_EQ(Gd.col(V + k).squaredNorm(), 0);
        continue;
      }
      EXPECT_TRUE(J(V + k, k));
      const double mu = t / u;
      for (int i = 0; i < N; i++) {
        const double e = !analysed(i) ? 0 : obs0(i, k) ? Gur(i, k) : mu;
        EXPECT_NEAR(Gd(i, V + k), e, 1e-12) << "sample " << i;
        EXPECT_EQ(obs(i, k), obs0(i, k) && analysed(i));
      }
      const double f = std::min(mu / 2, 1 - mu / 2);
      EXPECT_NEAR(w(V + k), beta25(f), 1e-9 * beta25(f));
      // Only values other than 0 are stored.
      const Eigen::SparseMatrix<double> col = G.col(V + k);
      for (Eigen::SparseMatrix<double>::InnerIterator it(col, 0); it; ++it) EXPECT_NE(it.value(), 0);
    }
  }
}

// U = r'(I - XX')Gw and K = Gw'(I - XX')Gw from the sparse products, and
// the binary form against (I - BB') on the row-scaled genotypes.
TEST(GeneBasedMatrices, ScoresAndCovariancesAreTheirDenseDefinitions) {
  std::mt19937 rng(7);
  std::normal_distribution<double> nd;
  const int N = 50, V = 6, C = 3, P = 2;
  Eigen::MatrixXd X(N, C), r(N, P), Gd = Eigen::MatrixXd::Zero(N, V);
  for (int i = 0; i < N; i++) {
    for (int c = 0; c < C; c++) X(i, c) = nd(rng);
    for (int k = 0; k < P; k++) r(i, k) = nd(rng);
    for (int j = 0; j < V; j++)
      if (nd(rng) > 1.2) Gd(i, j) = nd(rng) > 0 ? 1 : 2;
  }
  X = Eigen::HouseholderQR<Eigen::MatrixXd>(X).householderQ() * Eigen::MatrixXd::Identity(N, C);
  const Eigen::SparseMatrix<double> Gw = Gd.sparseView();
  const Eigen::MatrixXd Pr = Eigen::MatrixXd::Identity(N, N) - X * X.transpose();
  Eigen::MatrixXd U, K;
  compute_vc_mats_qt(U, K, X, r, Gw);
  EXPECT_LT((U - r.transpose() * Pr * Gd).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_LT((K - Gd.transpose() * Pr * Gd).cwiseAbs().maxCoeff(), 1e-10);

  Eigen::ArrayXd m = Eigen::ArrayXd::Random(N).abs() + 0.1;
  Eigen::MatrixXd B = m.matrix().asDiagonal() * X;
  B = Eigen::HouseholderQR<Eigen::MatrixXd>(B).householderQ() * Eigen::MatrixXd::Identity(N, C);
  Eigen::VectorXd u;
  Eigen::MatrixXd Kb, Pm;
  Eigen::SparseMatrix<double> Gs;
  compute_vc_mats_bt(u, Kb, B, m, r.col(0), Gw, Gs, Pm);
  const Eigen::MatrixXd Gsd = m.matrix().asDiagonal() * Gd;
  const Eigen::MatrixXd PB = Eigen::MatrixXd::Identity(N, N) - B * B.transpose();
  EXPECT_LT((u - Gsd.transpose() * r.col(0)).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_LT((Kb - Gsd.transpose() * PB * Gsd).cwiseAbs().maxCoeff(), 1e-10);

  Eigen::MatrixXd Jk = Eigen::MatrixXd::Zero(V, 2), Qs, Qb;
  Jk.col(0) << 1, 1, 0, 1, 0, 0;
  Jk.col(1).setOnes();
  compute_skat_q(Qs, Qb, U, Jk);
  for (int k = 0; k < P; k++) {
    EXPECT_NEAR(Qs(k, 0), U(k, 0) * U(k, 0) + U(k, 1) * U(k, 1) + U(k, 3) * U(k, 3), 1e-10);
    EXPECT_NEAR(Qb(k, 1), std::pow(U.row(k).sum(), 2), 1e-10);
  }
}

// Lines of a mask with SKAT and ACATV results for two traits, the second of
// which failed SKAT: split (tests in name order, no line for the failure),
// all traits (a failure piece) and QLB.
TEST(GeneBasedLines, EveryLayoutWritesItsLinesInTestOrder) {
  param p = vc_param();
  in_files files;
  files.pheno_names = {"t1", "t2"};
  std::vector<snp> snps(1);
  snps[0].chrom = 1;
  snps[0].physpos = 100;
  snps[0].id = "G.M1.all";
  snps[0].allele1 = "ref";
  snps[0].allele2 = "M1.all";
  variant_block vb;
  vb.cf_burden = Eigen::ArrayXd::Constant(2, -1);
  vb.genocounts = Eigen::MatrixXi::Zero(6, 2);
  vb.vc_results["SKAT"] = (Eigen::MatrixXd(2, 2) << 4, 1.5, -1, -1).finished();
  vb.vc_results["ACATV"] = (Eigen::MatrixXd(2, 2) << 2, 0.8, 3, 1.1).finished();

  vb.sum_stats.assign(2, "");
  print_vc_sumstats(0, "ADD", "-WGR", &vb, snps, files, &p);
  EXPECT_EQ(vb.sum_stats[0].find("ADD-ACATV"), vb.sum_stats[0].find("ADD-"));
  EXPECT_NE(vb.sum_stats[0].find("ADD-SKAT"), std::string::npos);
  EXPECT_NE(vb.sum_stats[1].find("ADD-ACATV"), std::string::npos);
  EXPECT_EQ(vb.sum_stats[1].find("ADD-SKAT"), std::string::npos);
  EXPECT_EQ(vb.sum_stats[0].rfind("1 100 G.M1.all ref M1.all NA 100 ADD-ACATV NA NA 2 0.8", 0), 0u)
      << vb.sum_stats[0];

  p.split_by_pheno = false;
  vb.sum_stats.assign(2, "");
  print_vc_sumstats(0, "ADD", "-WGR", &vb, snps, files, &p);
  EXPECT_TRUE(vb.sum_stats[1].empty());
  // Two lines, one per test, each holding both traits.
  EXPECT_EQ(std::count(vb.sum_stats[0].begin(), vb.sum_stats[0].end(), '\n'), 2) << vb.sum_stats[0];
  EXPECT_NE(vb.sum_stats[0].find("ADD-SKAT"), std::string::npos);

  p.split_by_pheno = true;
  p.qlb_out = true;
  p.use_spa = true;
  vb.vc_results["SKATO"] = (Eigen::MatrixXd(2, 2) << 4, 1.5, 5, 2).finished();
  vb.cf_burden << 1.25, 1;
  vb.sum_stats.assign(2, "");
  print_vc_sumstats(0, "ADD", "-WGR", &vb, snps, files, &p);
  EXPECT_NE(vb.sum_stats[0].find("ADD-WGR-SKATO"), std::string::npos) << vb.sum_stats[0];
  EXPECT_NE(vb.sum_stats[0].find("CF_BURDEN=1.250000"), std::string::npos) << vb.sum_stats[0];
  // Only SKATO carries the factor.
  std::istringstream lines(vb.sum_stats[0]);
  std::string line;
  int with_cf = 0;
  while (std::getline(lines, line)) with_cf += line.find("CF_BURDEN=") != std::string::npos;
  EXPECT_EQ(with_cf, 1) << vb.sum_stats[0];
}
