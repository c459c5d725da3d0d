// Level-0 ridge against the closed-form reference of tests/data/step1_l0
// (direct solves per fold and penalty, numpy), the divide-and-conquer
// eigensolver, the low-variance stop, kept rows and zero-spread columns.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>

#include "firth/exp_avx512.h"
#include "frame/threads.h"
#include "step1/l0_gram.h"
#include "step1/level0.h"
#include "step1_test_util.h"
#include "support/run_binary.h"

using Eigen::MatrixXd;
using s1test::thrown;

// Gathers the fold matrices of trait i back into sample order.
static MatrixXd gather(const Data& d, int i) {
  const auto& folds = d.l1_ests.l0_preds_folds[i];
  MatrixXd out(d.params.n_geno_samples, folds[0].cols());
  Eigen::Index st = 0;
  for (const auto& f : folds) {
    out.middleRows(st, f.rows()) = f;
    st += f.rows();
  }
  return out;
}

static MatrixXd read_l0_raw(const std::string& name, Eigen::Index rows) {
  const uint64_t bytes = std::filesystem::file_size(name);
  MatrixXd m(rows, static_cast<Eigen::Index>(bytes / 8 / rows));
  std::FILE* f = std::fopen(name.c_str(), "rb");
  EXPECT_EQ(std::fread(m.data(), 8, m.size(), f), static_cast<size_t>(m.size()));
  std::fclose(f);
  return m;
}

TEST(Step1Ridge, KfoldMatchesClosedForm) {
  const std::string dir = qtest::scratch_dir("l0_closed_form");
  const MatrixXd ref1 = s1test::read_matrix(s1test::fixture_dir() + "/l0_Y1.txt");
  const MatrixXd ref2 = s1test::read_matrix(s1test::fixture_dir() + "/l0_Y2.txt");
  ASSERT_EQ(ref1.rows(), 40);
  ASSERT_EQ(ref1.cols(), 4 * 5);

  // Predictions in memory, the folds fitted one after another (one thread)
  // and side by side (a team of four).
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Data d;
    s1test::load_fixture(d, dir + "/mem");
    d.params.neff_threads = threads;
    d.set_blocks();
    d.setmem();
    // 35 analysed, q = 7; samples 4, 12, 13, 26, 39 (1-based) are not analysed.
    EXPECT_EQ(d.params.fold_sizes, (std::vector<int32_t>{8, 9, 7, 8, 8}));
    d.level_0_calculations();
    EXPECT_LT((gather(d, 0) - ref1).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LT((gather(d, 1) - ref2).cwiseAbs().maxCoeff(), 1e-10);
    // Penalties M (1 - h) / h with M = 30.
    EXPECT_NEAR(d.params.lambda_l0(0), 2970, 1e-9);
    EXPECT_NEAR(d.params.lambda_l0(4), 30 * 0.01 / 0.99, 1e-12);
    // Fold traits and masks left for level 1.
    EXPECT_EQ(d.l1_ests.y_folds[1][2], d.pheno_data.phenotypes.col(1).segment(17, 7));
    EXPECT_TRUE((d.masked_in_folds[2] == d.pheno_data.masks.middleRows(17, 7)).all());
    EXPECT_EQ(d.predictions.size(), 1u);
    EXPECT_EQ(d.predictions[0].cols(), 2);
  }
  // Predictions on disk (--lowmem): one N x L0 block per block, in order.
  {
    Data d;
    s1test::load_fixture(d, dir + "/disk");
    d.params.write_l0_pred = true;
    d.files.loco_tmp_prefix = dir + "/disk";
    d.set_blocks();
    d.setmem();
    d.level_0_calculations();
    EXPECT_LT((read_l0_raw(dir + "/disk_l0_Y1", 40) - ref1).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LT((read_l0_raw(dir + "/disk_l0_Y2", 40) - ref2).cwiseAbs().maxCoeff(), 1e-10);
    // Masked samples hold 0 (trait 2 masks sample 21, which is analysed for trait 1).
    const MatrixXd f2 = read_l0_raw(dir + "/disk_l0_Y2", 40);
    EXPECT_TRUE((f2.row(20).array() == 0).all());
    EXPECT_TRUE((f2.row(3).array() == 0).all());

    // Read back into slot 0 for level 1: the fold split of the same values.
    read_l0(1, 0, &d.files, &d.params, &d.l1_ests, d.sout);
    EXPECT_LT((gather(d, 0) - ref2).cwiseAbs().maxCoeff(), 1e-10);
  }
}

TEST(Step1Ridge, DivideAndConquerEigen) {
  MatrixXd B = MatrixXd::Random(6, 9);
  MatrixXd A = B * B.transpose();
  MatrixXd V = A;
  Eigen::VectorXd d;
  eigen_workspace w;
  sym_eigen(V, d, w);
  EXPECT_LT((V * d.asDiagonal() * V.transpose() - A).cwiseAbs().maxCoeff(), 1e-10);
  for (int i = 1; i < 6; i++) EXPECT_LE(d(i - 1), d(i));
  // The rank update gives the same Gram matrix.
  MatrixXd g;
  gram_matrix(B, g);
  EXPECT_LT((g - A).cwiseAbs().maxCoeff(), 1e-12);
  // Scratch kept from a larger decomposition (and then a smaller one) gives
  // the values of fresh scratch, to the bit.
  MatrixXd C = MatrixXd::Random(40, 60);
  MatrixXd big = C * C.transpose(), V2 = A;
  Eigen::VectorXd d2;
  sym_eigen(big, d2, w);
  MatrixXd small = A.topLeftCorner(3, 3);
  sym_eigen(small, d2, w);
  sym_eigen(V2, d2, w);
  EXPECT_TRUE(V2 == V && d2 == d);
}

// The solver taken in its stages gives the one-call solver's decomposition,
// and the ridge coefficients from the stages equal a direct solve: sizes on
// both sides of the divide-and-conquer threshold, a rank-deficient Gram,
// matrices whose scale must first be brought into range, 1 x 1 and 0.
TEST(Step1Ridge, StagedEigenEqualsOneCallSolver) {
  struct Case {
    const char* name;
    MatrixXd A;
  };
  auto gram = [](int n, int m, double scale) {
    const MatrixXd B = MatrixXd::Random(n, m);
    return MatrixXd(scale * B * B.transpose());
  };
  MatrixXd one(1, 1);
  one << 3.5;
  const std::vector<Case> cases = {
      {"n=6", gram(6, 9, 1)},          {"n=60 rank 20", gram(60, 20, 1)},
      {"n=120", gram(120, 300, 1)},    {"tiny scale", gram(40, 50, 1e-160)},
      {"huge scale", gram(40, 50, 1e160)}, {"zero", MatrixXd::Zero(30, 30)},
      {"1 x 1", one},                  {"empty", MatrixXd(0, 0)},
      // Shifted by the smallest penalty it is not positive definite: the
      // coefficients come from the eigenvalues instead.
      {"negative definite", -gram(30, 40, 1) - 3 * MatrixXd::Identity(30, 30)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Index n = c.A.rows();
    MatrixXd V1 = c.A, R = c.A;
    Eigen::VectorXd d1, d2;
    eigen_workspace w;
    sym_eigen(V1, d1, w);
    tridiagonal_form t;
    tridiagonalize(R, t, w);
    tridiagonal_form t2 = t;
    MatrixXd V2 = tridiagonal_eigen(t2, d2, w);
    apply_reflectors(R, t, false, V2, w);
    ASSERT_EQ(d2.size(), n);
    if (n > 0) {
      const double top = std::max(d1.cwiseAbs().maxCoeff(), 1e-300);
      EXPECT_LT((d1 - d2).cwiseAbs().maxCoeff() / top, 1e-13);
      EXPECT_LT((V2 * d2.asDiagonal() * V2.transpose() - c.A).cwiseAbs().maxCoeff() / top, 1e-12);
      EXPECT_LT((V2.transpose() * V2 - MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-12);
      for (Eigen::Index i = 1; i < n; i++) EXPECT_LE(d2(i - 1), d2(i));
    }

    // Coefficients for two right-hand sides and three penalties on the
    // matrix's own scale.
    const double s = n > 0 ? std::max(c.A.cwiseAbs().maxCoeff(), 1e-300) : 1;
    Eigen::ArrayXd lambda(3);
    lambda << 0.5 * s, 2 * s, 40 * s;
    const MatrixXd r = MatrixXd::Random(n, 2) * s;
    MatrixXd beta;
    tridiagonal_form t3 = t;
    ridge_from_tridiagonal(R, t3, r, lambda, beta, w);
    ASSERT_EQ(beta.rows(), n);
    ASSERT_EQ(beta.cols(), 6);
    for (int j = 0; j < 3; j++) {
      const MatrixXd direct =
          (c.A + lambda(j) * MatrixXd::Identity(n, n)).ldlt().solve(r);
      if (n > 0) {
        EXPECT_LT((beta.middleCols(2 * j, 2) - direct).cwiseAbs().maxCoeff(),
                  1e-12 * direct.cwiseAbs().maxCoeff());
      }
    }
  }
}

// The fold cross-products equal plain products over each fold's samples,
// with blocks smaller and larger than a tile, edge tiles, an empty fold, no
// trait and folds of one or more runs of samples (and a part run), and are
// the same to the bit on teams of 1, 3 and 8 threads, by the program's own
// tile kernel and by the library.
TEST(Step1Ridge, FoldProductsByTilesAnyTeam) {
  struct Case {
    const char* name;
    Eigen::Index bs;
    std::vector<int32_t> folds;
    Eigen::Index P;
  };
  const std::vector<Case> cases = {{"one variant", 1, {7, 5}, 2},
                                   {"one tile", 100, {40, 41, 39}, 1},
                                   {"edge tiles", 600, {50, 47, 53, 50, 49}, 3},
                                   {"empty fold", 300, {60, 0, 61}, 2},
                                   {"no trait", 270, {30, 31}, 0},
                                   {"runs of samples", 260, {2049, 4097, 2048, 1}, 1}};
  for (bool kernel : {true, false})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (kernel ? ", own kernel" : ", library"));
    simd4::allow_avx512(kernel);
    Eigen::Index N = 0;
    for (int32_t n : c.folds) N += n;
    const MatrixXd G = MatrixXd::Random(c.bs, N), Y = MatrixXd::Random(N, c.P);
    std::vector<ridgel0> runs(3);
    const int teams[] = {1, 3, 8};
    for (int t = 0; t < 3; t++) {
      set_run_threads(teams[t]);
      kfold_cross_products(G, Y, c.folds, runs[t]);
    }
    set_run_threads(1);
    Eigen::Index st = 0;
    MatrixXd total = MatrixXd::Zero(c.bs, c.bs);
    for (size_t k = 0; k < c.folds.size(); k++) {
      const MatrixXd Gk = G.middleCols(st, c.folds[k]);
      MatrixXd plain = MatrixXd::Zero(c.bs, c.bs);
      for (Eigen::Index s = 0; s < Gk.cols(); s++) plain += Gk.col(s) * Gk.col(s).transpose();
      const MatrixXd plain_y = Gk * Y.middleRows(st, c.folds[k]);
      const double scale = std::max(1.0, plain.cwiseAbs().maxCoeff());
      EXPECT_LT((runs[0].gtg_folds[k] - plain).cwiseAbs().maxCoeff(), 1e-12 * scale);
      if (c.P > 0) {
        EXPECT_LT((runs[0].gty_folds[k] - plain_y).cwiseAbs().maxCoeff(), 1e-12 * scale);
      }
      total += plain;
      st += c.folds[k];
    }
    EXPECT_LT((runs[0].gtg - total).cwiseAbs().maxCoeff(), 1e-12 * std::max(1.0, total.cwiseAbs().maxCoeff()));
    for (int t = 1; t < 3; t++) {
      EXPECT_TRUE(runs[t].gtg == runs[0].gtg) << teams[t];
      EXPECT_TRUE(runs[t].gty == runs[0].gty) << teams[t];
      for (size_t k = 0; k < c.folds.size(); k++) {
        EXPECT_TRUE(runs[t].gtg_folds[k] == runs[0].gtg_folds[k]) << teams[t] << " fold " << k;
        EXPECT_TRUE(runs[t].gty_folds[k] == runs[0].gty_folds[k]) << teams[t] << " fold " << k;
      }
    }
    simd4::allow_avx512(true);
  }
}

// The fold products as tasks that start on the rows a block's preparation
// (tasks of the same loop) has finished give, on teams of 1, 3 and 8 threads,
// the bits of the preparation and then the products, one after the other; a
// variant of no variance past the first Gram tile stops the block with its
// name once every task has run (none waits for ever on the failed rows).
TEST(Step1Ridge, FoldProductsStartOnPreparedRows) {
  struct Case {
    const char* name;
    int bs;
    std::vector<int32_t> folds;
    int constant_row;  // a variant of one code everywhere (-1: none)
  };
  // 512 variants: the products of the second row tile are handed out while
  // its last rows are still being prepared.
  const std::vector<Case> cases = {{"runs of samples, edge tiles", 300, {2100, 2049, 900}, -1},
                                   {"rows still being prepared", 512, {9000, 9000}, -1},
                                   {"one partial tile", 5, {40, 33}, -1},
                                   {"constant variant past the first tile", 300, {600, 650}, 290}};
  std::vector<std::array<double, 4>> table(256);
  const double value[4] = {2, -3, 1, 0};
  for (int b = 0; b < 256; b++)
    for (int j = 0; j < 4; j++) table[b][j] = value[(b >> (2 * j)) & 3];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Index N = 0;
    for (int32_t n : c.folds) N += n;
    std::mt19937 rng(5);
    std::discrete_distribution<int> code({30, 2, 34, 34});
    std::vector<std::vector<unsigned char>> rows(c.bs, std::vector<unsigned char>((N + 3) / 4, 0));
    for (int v = 0; v < c.bs; v++)
      for (Eigen::Index i = 0; i < N && v != c.constant_row; i++)
        rows[v][i >> 2] |= static_cast<unsigned char>(code(rng) << (2 * (i & 3)));
    const ArrayXb mask = ArrayXb::Constant(N, true), excluded = ArrayXb::Constant(N, false);
    const MatrixXd X = MatrixXd::Constant(N, 1, 1 / std::sqrt(static_cast<double>(N)));
    const MatrixXd Y = MatrixXd::Random(N, 1), no_traits(N, 0);
    std::vector<snp> snps(c.bs);
    for (int v = 0; v < c.bs; v++) snps[v].id = "v" + std::to_string(v + 1);
    block_prep_args a;
    a.mask = &mask;
    a.X = &X;
    a.dof = static_cast<double>(N - 1);
    a.tol = 1e-6;
    a.Y = &Y;
    a.fold_sizes = &c.folds;
    a.snps = &snps;
    // One after the other, one thread.
    set_run_threads(1);
    MatrixXd G0;
    block_prep_out out0;
    ridgel0 r0;
    const std::string stop = thrown([&] {
      prepare_bed_block(rows, c.bs, table, excluded, false, a, G0, nullptr, out0);
      kfold_cross_products(G0, no_traits, c.folds, r0);
    });
    if (c.constant_row >= 0)
      EXPECT_NE(stop.find("SNP v" + std::to_string(c.constant_row + 1) + " has low variance"), std::string::npos)
          << stop;
    else
      EXPECT_EQ(stop, "");
    for (int team : {1, 3, 8}) {
      SCOPED_TRACE(team);
      set_run_threads(team);
      MatrixXd G;
      block_prep_out out;
      ridgel0 r;
      bed_prep_tasks prep;
      fold_product_tasks products;
      prep.begin(rows, c.bs, table, excluded, false, a, G, nullptr, out, run_threads());
      products.begin(G, no_traits, c.folds, r);
      products.after(&prep);
      products.run_all_after();
      EXPECT_EQ(thrown([&] {
                  prep.finish();
                  products.finish();
                }),
                stop);
      if (!stop.empty()) continue;
      EXPECT_TRUE(G == G0);
      EXPECT_TRUE(out.sd == out0.sd);
      EXPECT_TRUE(r.gtg == r0.gtg);
      for (size_t k = 0; k < c.folds.size(); k++) {
        EXPECT_TRUE(r.gtg_folds[k] == r0.gtg_folds[k]) << "fold " << k;
        EXPECT_TRUE(out.gty_folds[k] == out0.gty_folds[k]) << "fold " << k;
      }
    }
  }
  set_run_threads(1);
}

// The fold fits, every fold and penalty a task of the team, equal direct
// solves of (total - fold Gram + lambda I) b = total G Y - fold G Y and are
// the same to the bit on teams of 1, 3 and 8 threads; each fold is handed on
// once. A fold whose training matrix is negative definite (its shifted
// matrices are not positive definite) takes all its penalties from the
// tridiagonal form; the others keep their factorisations. Scales far from 1
// need no rescaling; a block without variants, without traits, and a single
// penalty.
TEST(Step1Ridge, FoldFitsByFactorisationAnyTeam) {
  struct Case {
    const char* name;
    Eigen::Index bs;
    std::vector<int32_t> folds;
    Eigen::Index P;
    std::vector<double> lambda;  // on the scale of the Grams
    double scale;                // of the genotypes
    int indefinite;              // fold whose training matrix is made negative definite (-1: none)
    int64_t per_fold = 0;        // tiles that follow each fold (0: none)
    int64_t extra = 0;           // other tasks of the fits' loop
  };
  const std::vector<Case> cases = {
      {"five folds", 120, {40, 41, 39, 40, 40}, 2, {0.01, 0.3, 1, 3, 99}, 1, -1},
      {"bs above n", 90, {20, 21, 19}, 1, {0.02, 5}, 1, -1},
      {"one penalty", 50, {30, 30}, 3, {0.7}, 1, -1},
      {"tiny scale", 40, {30, 31, 29}, 2, {0.1, 2}, 1e-80, -1},
      {"huge scale", 40, {30, 31, 29}, 2, {0.1, 2}, 1e80, -1},
      {"indefinite fold", 60, {50, 51, 49, 50}, 2, {0.1, 1, 10}, 1, 2},
      {"no variant", 0, {10, 11}, 2, {0.5, 1}, 1, -1},
      {"no trait", 30, {20, 20}, 0, {0.5, 1}, 1, -1},
      {"one strip and a column", 129, {100, 101}, 1, {0.05, 4}, 1, -1},
      {"strips, panels by inverse", 700, {300, 301, 299}, 2, {0.05, 3}, 1e-3, -1},
      {"tiles and other work", 60, {40, 41, 39, 40, 40}, 2, {0.01, 1, 99}, 1, -1, 3, 7},
      {"tiles after a fallback", 50, {40, 41, 39}, 1, {0.1, 10}, 1, 1, 2, 0},
      {"more tiles than fits", 30, {20, 21}, 3, {0.5}, 1, -1, 9, 4},
      {"tiles, no penalty", 20, {15, 16, 14}, 1, {}, 1, -1, 2, 3},
      {"tiles over strips", 300, {200, 201}, 1, {0.05, 3}, 1, -1, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Index N = 0;
    for (int32_t n : c.folds) N += n;
    const size_t K = c.folds.size();
    const MatrixXd G = c.scale * MatrixXd::Random(c.bs, N), Y = MatrixXd::Random(N, c.P);
    ridgel0 base;
    kfold_cross_products(G, Y, c.folds, base);
    const Eigen::Index L0 = static_cast<Eigen::Index>(c.lambda.size());
    Eigen::ArrayXd lambda(L0);
    const double g2 = c.scale * c.scale * static_cast<double>(N);
    for (Eigen::Index j = 0; j < L0; j++) lambda(j) = c.lambda[j] * g2;
    if (c.indefinite >= 0) {
      // total - fold = -(B B' + 20 I) g2: every shifted matrix is negative
      // definite.
      const MatrixXd B = MatrixXd::Random(c.bs, c.bs / 2);
      base.gtg_folds[c.indefinite] = base.gtg + (B * B.transpose() + 20 * MatrixXd::Identity(c.bs, c.bs)) * g2;
    }
    // The reference: direct solves of each training matrix.
    std::vector<std::vector<MatrixXd>> direct(K);
    for (size_t k = 0; k < K && c.bs > 0 && c.P > 0; k++) {
      const MatrixXd T = base.gtg - base.gtg_folds[k];
      const MatrixXd r = base.gty - base.gty_folds[k];
      for (Eigen::Index j = 0; j < L0; j++)
        direct[k].push_back((T + lambda(j) * MatrixXd::Identity(c.bs, c.bs)).lu().solve(r));
    }
    // Tiles, where the case has them, project a fixed matrix on their
    // fold's coefficients: they must see the final ones (after a fallback
    // too), each tile once, and fold_done must follow the fold's tiles.
    const MatrixXd X = MatrixXd::Random(c.per_fold, c.bs);
    std::vector<std::vector<MatrixXd>> betas;
    for (int team : {1, 2, 3, 8}) {
      SCOPED_TRACE(team);
      set_run_threads(team);
      ridgel0 l0 = base;
      std::vector<MatrixXd> beta;
      std::vector<std::atomic<int>> done(K), tile_runs(K * c.per_fold);
      for (auto& d : done) d.store(0);
      for (auto& t : tile_runs) t.store(0);
      std::vector<MatrixXd> seen(K, MatrixXd::Zero(c.per_fold, c.P * L0));
      std::atomic<int64_t> extra_runs{0};
      const auto fold_done = [&](size_t k) {
        ASSERT_EQ(beta[k].rows(), c.bs);
        ASSERT_EQ(beta[k].cols(), c.P * L0);
        for (int64_t t = 0; t < c.per_fold; t++) EXPECT_EQ(tile_runs[k * c.per_fold + t].load(), 1);
        done[k]++;
      };
      int by_tridiagonal = 0;
      if (c.per_fold == 0 && c.extra == 0) {
        by_tridiagonal = kfold_ridge_coefficients(l0, lambda, beta, team, fold_done);
      } else {
        l0_extra_tasks extra;
        extra.count = c.extra;
        extra.team = team;
        extra.run = [&](int64_t) { extra_runs++; };
        l0_fold_tiles tiles;
        tiles.per_fold = c.per_fold;
        tiles.run = [&](size_t k, int64_t t) {
          tile_runs[k * c.per_fold + t]++;
          seen[k].row(t) = X.row(t) * beta[k];
        };
        by_tridiagonal = kfold_ridge_fits(l0, lambda, beta, team, tiles, fold_done, &extra);
      }
      EXPECT_EQ(extra_runs.load(), c.extra);
      for (size_t k = 0; k < K; k++)
        for (int64_t t = 0; t < c.per_fold; t++)
          EXPECT_TRUE(seen[k].row(t) == X.row(t) * beta[k]) << "fold " << k << " tile " << t;
      EXPECT_EQ(by_tridiagonal, c.indefinite >= 0 && c.bs > 0 && c.P > 0 ? 1 : 0);
      for (size_t k = 0; k < K; k++) {
        EXPECT_EQ(done[k].load(), 1) << "fold " << k;
        for (Eigen::Index j = 0; j < L0 && c.bs > 0 && c.P > 0; j++) {
          const MatrixXd& ref = direct[k][j];
          const double top = std::max(ref.cwiseAbs().maxCoeff(), 1e-300);
          EXPECT_LT((beta[k].middleCols(j * c.P, c.P) - ref).cwiseAbs().maxCoeff() / top, 1e-11)
              << "fold " << k << " penalty " << j;
        }
      }
      betas.push_back(beta);
    }
    set_run_threads(1);
    for (size_t t = 1; t < betas.size(); t++)
      for (size_t k = 0; k < K; k++) EXPECT_TRUE(betas[t][k] == betas[0][k]) << "run " << t << " fold " << k;
  }
  // A shifted matrix that is not positive definite is refused, not solved.
  MatrixXd total = MatrixXd::Identity(3, 3), fold = 2 * MatrixXd::Identity(3, 3);
  MatrixXd b = MatrixXd::Ones(3, 1);
  std::vector<double> scratch;
  EXPECT_FALSE(ridge_by_cholesky(total, fold, 0.5, b, scratch));
  b.setOnes();
  EXPECT_TRUE(ridge_by_cholesky(total, fold, 1.5, b, scratch));
  EXPECT_LT((b - MatrixXd::Constant(3, 1, 2.0)).cwiseAbs().maxCoeff(), 1e-15);
  // Over several strips, for one and for three right-hand sides, the shifted
  // matrix is formed from the lower triangles only (the upper ones hold NaN
  // here), and a NaN in a column formed late, or in the last row, is refused.
  const Eigen::Index n = 400;
  const MatrixXd M = MatrixXd::Random(n, n);
  MatrixXd big = M * M.transpose() / static_cast<double>(n), part = 0.25 * big;
  big.triangularView<Eigen::StrictlyUpper>().setConstant(std::numeric_limits<double>::quiet_NaN());
  part.triangularView<Eigen::StrictlyUpper>().setConstant(std::numeric_limits<double>::quiet_NaN());
  for (const Eigen::Index P : {1, 3}) {
    const MatrixXd r = MatrixXd::Random(n, P);
    MatrixXd T = big.triangularView<Eigen::Lower>();
    T = (T + MatrixXd(T.transpose())) - MatrixXd(T.diagonal().asDiagonal());
    MatrixXd F = part.triangularView<Eigen::Lower>();
    F = (F + MatrixXd(F.transpose())) - MatrixXd(F.diagonal().asDiagonal());
    const MatrixXd ref = (T - F + 0.1 * MatrixXd::Identity(n, n)).lu().solve(r);
    b = r;
    ASSERT_TRUE(ridge_by_cholesky(big, part, 0.1, b, scratch));
    EXPECT_LT((b - ref).cwiseAbs().maxCoeff() / ref.cwiseAbs().maxCoeff(), 1e-11);
    for (const std::pair<Eigen::Index, Eigen::Index> at : {std::make_pair(350, 300), std::make_pair(399, 0)}) {
      MatrixXd bad = big;
      bad(at.first, at.second) = std::numeric_limits<double>::quiet_NaN();
      b = r;
      EXPECT_FALSE(ridge_by_cholesky(bad, part, 0.1, b, scratch)) << at.first << "," << at.second;
    }
  }
}

// The Cholesky factor by strips and panels against an unblocked
// factorisation in long double, over sizes on both sides of the panel and
// strip widths and scales far from 1, the same with the call's own
// workspace; the upper triangle is never read; a pivot that is not positive
// (in the first panel, in a later one or strip, or not a number) is refused.
TEST(Step1Ridge, PanelCholeskyMatchesUnblocked) {
  struct size_case {
    Eigen::Index n;
    double scale;
  };
  const std::vector<size_case> sizes = {{0, 1},   {1, 1},     {2, 1e-150}, {47, 1},  {48, 1},
                                        {49, 1e150}, {96, 1}, {97, 1e-80},  {250, 1}};
  // Sizes on both sides of the strip width (128) and of the rows below a
  // panel from which it is solved by its block's inverse (256).
  const std::vector<size_case> strip_sizes = {{127, 1},     {128, 1e-150}, {129, 1},    {256, 1e150},
                                              {303, 1},     {304, 1e-80},  {305, 1},    {433, 1e150},
                                              {600, 1e-150}};
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  std::vector<size_case> all = sizes;
  all.insert(all.end(), strip_sizes.begin(), strip_sizes.end());
  std::vector<double> work;
  for (const size_case& c : all) {
    const Eigen::Index n = c.n;
    MatrixXd M(n, n + 3);
    for (Eigen::Index i = 0; i < M.size(); i++) M.data()[i] = normal(rng);
    const MatrixXd A = c.scale * (M * M.transpose() / static_cast<double>(n + 3) + 0.01 * MatrixXd::Identity(n, n));
    // Unblocked, column by column, in long double.
    Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic> L = A.cast<long double>();
    for (Eigen::Index j = 0; j < n; j++) {
      for (Eigen::Index k = 0; k < j; k++) L(j, j) -= L(j, k) * L(j, k);
      L(j, j) = std::sqrt(L(j, j));
      for (Eigen::Index i = j + 1; i < n; i++) {
        for (Eigen::Index k = 0; k < j; k++) L(i, j) -= L(i, k) * L(j, k);
        L(i, j) /= L(j, j);
      }
    }
    MatrixXd F = A;
    F.triangularView<Eigen::StrictlyUpper>().setConstant(std::numeric_limits<double>::quiet_NaN());
    // With a workspace of the caller's and with one of the call's own.
    MatrixXd F2 = F;
    work.assign(cholesky_work_size(n), std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(cholesky_lower(F.data(), n, work.data())) << "n " << n;
    ASSERT_TRUE(cholesky_lower(F2.data(), n)) << "n " << n;
    EXPECT_TRUE(F2.triangularView<Eigen::Lower>().toDenseMatrix() == F.triangularView<Eigen::Lower>().toDenseMatrix());
    for (Eigen::Index j = 0; j < n; j++)
      for (Eigen::Index i = j; i < n; i++) {
        const double ref = static_cast<double>(L(i, j));
        EXPECT_LE(std::fabs(F(i, j) - ref), 1e-12 * std::sqrt(A(i, i)))
            << "n " << n << " entry " << i << "," << j;
        if (i > j) {
          EXPECT_TRUE(std::isnan(F(j, i))) << "upper entry written, n " << n;
        }
      }
  }
  // Not positive definite: a negative pivot at position p, or a NaN entry.
  struct bad_case {
    Eigen::Index n, p;
    bool nan;
  };
  // The last four beyond the first strip or below a panel solved by its
  // block's inverse (a NaN in row 48 of column 47, the first panel's).
  for (const bad_case& c : std::vector<bad_case>{{5, 0, false},
                                                 {100, 3, false},
                                                 {100, 60, false},
                                                 {100, 99, false},
                                                 {100, 70, true},
                                                 {600, 48, true},
                                                 {600, 129, true},
                                                 {600, 400, false},
                                                 {600, 599, false}}) {
    MatrixXd A = MatrixXd::Identity(c.n, c.n);
    A.col(0).tail(c.n - 1).setConstant(0.01);
    A.row(0).tail(c.n - 1).setConstant(0.01);
    if (c.nan) A(c.p, c.p - 1) = std::numeric_limits<double>::quiet_NaN();
    else A(c.p, c.p) = -1;
    EXPECT_FALSE(cholesky_lower(A.data(), c.n)) << "n " << c.n << " pivot " << c.p;
  }
}

TEST(Step1Ridge, LowVarianceStopsNamingFirstVariant) {
  std::vector<snp> snps(5);
  for (int i = 0; i < 5; i++) snps[i].id = "rs" + std::to_string(i + 1);
  MatrixXd G(3, 6);
  G << 0, 1, 2, 1, 0, 2,  //
      1, 1, 1, 1, 1, 1,   // monomorphic
      2, 2, 2, 2, 2, 2;   // monomorphic too: the first is named
  ArrayXb mask = ArrayXb::Constant(6, true);
  MatrixXd X = MatrixXd::Constant(6, 1, 1 / std::sqrt(6.0));
  Eigen::RowVectorXd sd;
  EXPECT_EQ(thrown([&] { residualize_block(G, mask, X, 5, 1e-6, -1, MatrixXd(), sd, snps, 2); }),
            "!! Uh-oh, SNP rs4 has low variance (=0.000000).");
  // Monomorphic among the analysed samples only.
  MatrixXd H(1, 4);
  H << 1, 1, 2, 1;
  ArrayXb m2 = ArrayXb::Constant(4, true);
  m2(2) = false;
  MatrixXd X2 = MatrixXd::Zero(4, 1);
  X2.col(0) << 1, 1, 0, 1;
  X2 /= std::sqrt(3.0);
  EXPECT_EQ(thrown([&] { residualize_block(H, m2, X2, 2, 1e-6, -1, MatrixXd(), sd, snps, 0); }),
            "!! Uh-oh, SNP rs1 has low variance (=0.000000).");
  // The MAF prior: alpha 0 and frequency 0.5 halve the standardised row.
  MatrixXd A(1, 4), B;
  A << 0, 1, 2, 1;
  B = A;
  MatrixXd f(1, 1);
  f << 0.5;
  residualize_block(A, ArrayXb::Constant(4, true), MatrixXd(4, 0), 4, 1e-6, -1, f, sd, snps, 0);
  residualize_block(B, ArrayXb::Constant(4, true), MatrixXd(4, 0), 4, 1e-6, 0, f, sd, snps, 0);
  EXPECT_LT((B - 0.5 * A).cwiseAbs().maxCoeff(), 1e-15);
}

// A block fitted on a subset of its rows (variants removed by the block
// test) equals the fit of the smaller block; with no row left every
// prediction is 0, not NaN.
TEST(Step1Ridge, KeptRowsAndZeroSpread) {
  const int N = 30, P = 1;
  MatrixXd G = MatrixXd::Random(4, N);
  MatrixXd Y = MatrixXd::Random(N, P);
  MatrixXb masks = MatrixXb::Constant(N, P, true);
  Eigen::ArrayXd lambdas(2);
  lambdas << 5, 0.5;
  mstream sout;

  auto run = [&](const MatrixXd& Gfit, const std::vector<int>* kept, const MatrixXd& Gprod) {
    param p;
    p.fold_sizes = {10, 10, 10};
    p.n_pheno = P;
    p.n_ridge_l0 = 2;
    in_files files;
    ridgel0 l0;
    kfold_cross_products(Gprod, Y, p.fold_sizes, l0);
    ridgel1 l1;
    l1.l0_preds_folds.assign(1, std::vector<MatrixXd>(3, MatrixXd::Zero(10, 2)));
    l1.y_folds.assign(1, std::vector<MatrixXd>(3, MatrixXd::Zero(10, 1)));
    std::vector<MatrixXb> mif(3);
    l0_fit_args a;
    a.G = &Gfit;
    a.Y = &Y;
    a.masks = &masks;
    a.lambdas = &lambdas;
    a.kept_rows = kept;
    ridge_level_0(a, &files, &p, &l0, &l1, mif, sout);
    MatrixXd out(N, 2);
    for (int k = 0; k < 3; k++) out.middleRows(10 * k, 10) = l1.l0_preds_folds[0][k];
    return out;
  };
  const std::vector<int> kept = {0, 2};
  const MatrixXd Gsub = G(kept, Eigen::all);
  const MatrixXd with_kept = run(G, &kept, Gsub);
  const MatrixXd small = run(Gsub, nullptr, Gsub);
  EXPECT_LT((with_kept - small).cwiseAbs().maxCoeff(), 1e-12);
  // Standardised: mean 0, sample variance 1.
  EXPECT_NEAR(small.col(1).mean(), 0, 1e-12);
  EXPECT_NEAR(small.col(1).squaredNorm() / (N - 1), 1, 1e-12);

  const std::vector<int> none;
  const MatrixXd empty = run(G, &none, MatrixXd(0, N));
  EXPECT_TRUE((empty.array() == 0).all());
}

TEST(Step1Ridge, PrintNeedsOneTraitAndPrefixMustBeWritable) {
  const std::string dir = qtest::scratch_dir("l0_bad_input");
  {
    Data d;
    s1test::load_fixture(d, dir + "/p");
    d.params.print_block_betas = true;
    d.set_blocks();
    EXPECT_EQ(thrown([&] { d.setmem(); }), "cannot have run --print in multi-trait mode!");
  }
  {
    Data d;
    s1test::load_fixture(d, dir + "/p");
    d.params.write_l0_pred = true;
    d.files.loco_tmp_prefix = dir + "/no/such/dir/x";
    d.set_blocks();
    d.setmem();
    EXPECT_EQ(thrown([&] { d.level_0_calculations(); }),
              "cannot write file : " + dir + "/no/such/dir/x_l0_Y1");
  }
}

// --print with one trait: per block the fold-averaged coefficients times the
// standardising scale, so that G' beta reproduces the scaled prediction.
TEST(Step1Ridge, PrintBlockCoefficients) {
  const std::string dir = qtest::scratch_dir("l0_print");
  Data d;
  s1test::load_fixture(d, dir + "/o");
  d.params.n_pheno = 1;
  d.pheno_data.phenotypes.conservativeResize(Eigen::NoChange, 1);
  d.pheno_data.masks.conservativeResize(Eigen::NoChange, 1);
  d.params.pheno_pass = ArrayXb::Constant(1, true);
  d.params.print_block_betas = true;
  d.set_blocks();
  d.setmem();
  d.level_0_calculations();
  const std::string text = qtest::read_file(dir + "/o_block4.betas");
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "TRAIT PARAM rs29 rs30 \n");
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 1 + 5);
  EXPECT_EQ(qtest::read_file(dir + "/o_block1.betas").substr(0, 22), "TRAIT PARAM rs1 rs2 rs");
}

// Count and time-to-event traits enter level 0 through the same prepared
// columns: the same predictions, plus the fold data level 1 needs.
TEST(Step1Ridge, CountAndTimeToEventFoldData) {
  const std::string dir = qtest::scratch_dir("l0_other_traits");
  const MatrixXd ref2 = s1test::read_matrix(s1test::fixture_dir() + "/l0_Y2.txt");
  {
    Data d;
    s1test::load_fixture(d, dir + "/ct");
    d.params.trait_mode = 2;
    d.pheno_data.phenotypes_raw = d.pheno_data.masks.cast<double>() * 2.0;
    d.m_ests.null_linear_pred = MatrixXd::Random(40, 2);
    d.set_blocks();
    d.setmem();
    d.level_0_calculations();
    EXPECT_LT((gather(d, 1) - ref2).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_EQ(d.l1_ests.y_raw_folds[1][4], d.pheno_data.phenotypes_raw.col(1).tail(8));
    EXPECT_EQ(d.l1_ests.offset_folds[0][1], d.m_ests.null_linear_pred.col(0).segment(8, 9));
  }
  {
    Data d;
    s1test::load_fixture(d, dir + "/t2e");
    d.params.trait_mode = 3;
    d.set_blocks();
    d.setmem();
    d.level_0_calculations();
    EXPECT_LT((d.l1_ests.l0_preds[1] - ref2).cwiseAbs().maxCoeff(), 1e-10);
    Eigen::ArrayXi want(40);
    want << Eigen::ArrayXi::Constant(8, 0), Eigen::ArrayXi::Constant(9, 1), Eigen::ArrayXi::Constant(7, 2),
        Eigen::ArrayXi::Constant(8, 3), Eigen::ArrayXi::Constant(8, 4);
    EXPECT_TRUE((d.l1_ests.fold_id[0] == want).all());
  }
  // A fold whose counts are all 0 stops the run.
  Data z;
  s1test::load_fixture(z, dir + "/zero");
  z.params.trait_mode = 2;
  z.pheno_data.phenotypes_raw = z.pheno_data.masks.cast<double>();
  z.pheno_data.phenotypes_raw.col(1).segment(17, 7).setZero();
  z.set_blocks();
  EXPECT_EQ(thrown([&] { z.setmem(); }),
            "one of the folds has only zero counts for phenotype 'Y2'. Either use smaller #folds "
            "(option --cv) or use LOOCV (option --loocv).");
}
