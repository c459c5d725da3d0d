// The fold fits' loop with tiles that follow each fold: a tile sees only its
// fold's final coefficients (also those of a fold that took the fallback),
// every tile and fold_done run once, fold_done after the fold's tiles, the
// other work runs too, the values do not depend on the team, and an error in
// a tile ends the call with its message instead of leaving threads waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "frame/threads.h"
#include "step1/level0.h"
#include "step1/ridge_records.h"
#include "step1_test_util.h"

using Eigen::MatrixXd;
using s1test::thrown;

namespace {

struct fits_case {
  const char* name;
  Eigen::Index bs;
  std::vector<int32_t> folds;
  Eigen::Index P;
  std::vector<double> lambda;  // on the scale of the Grams
  int indefinite;              // fold whose training matrix is negative definite (-1: none)
  int64_t per_fold;            // tiles of each fold
  int64_t extra;               // other tasks of the loop
};

TEST(Step1FoldFits, TilesFollowEachFoldsFinalCoefficientsAnyTeam) {
  const std::vector<fits_case> cases = {
      {"five folds, tiles and other work", 60, {40, 41, 39, 40, 40}, 2, {0.01, 1, 99}, -1, 3, 7},
      {"a fold by its fallback", 50, {40, 41, 39}, 1, {0.1, 10}, 1, 2, 0},
      {"more tiles than fits", 30, {20, 21}, 3, {0.5}, -1, 9, 4},
      {"no penalty", 20, {15, 16, 14}, 1, {}, -1, 2, 3},
      {"strips and panels", 300, {200, 201}, 1, {0.05, 3}, -1, 4, 0},
  };
  for (const fits_case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Index N = 0;
    for (int32_t n : c.folds) N += n;
    const size_t K = c.folds.size();
    const Eigen::Index L0 = static_cast<Eigen::Index>(c.lambda.size());
    const MatrixXd G = MatrixXd::Random(c.bs, N), Y = MatrixXd::Random(N, c.P);
    ridgel0 base;
    kfold_cross_products(G, Y, c.folds, base);
    Eigen::ArrayXd lambda(L0);
    for (Eigen::Index j = 0; j < L0; j++) lambda(j) = c.lambda[j] * static_cast<double>(N);
    if (c.indefinite >= 0) {
      const MatrixXd B = MatrixXd::Random(c.bs, c.bs / 2);
      base.gtg_folds[c.indefinite] =
          base.gtg + (B * B.transpose() + 20 * MatrixXd::Identity(c.bs, c.bs)) * static_cast<double>(N);
    }
    // Each fold's tiles project a fixed matrix on the fold's coefficients.
    const MatrixXd X = MatrixXd::Random(c.per_fold, c.bs);
    std::vector<std::vector<MatrixXd>> runs;
    for (int team : {1, 3, 8}) {
      SCOPED_TRACE(team);
      set_run_threads(team);
      ridgel0 l0 = base;
      std::vector<MatrixXd> beta;
      std::vector<MatrixXd> seen(K, MatrixXd::Zero(c.per_fold, c.P * L0));
      std::vector<std::atomic<int>> tile_runs(K * c.per_fold), done(K);
      for (auto& t : tile_runs) t.store(0);
      for (auto& d : done) d.store(0);
      std::atomic<int64_t> extra_runs{0};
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
      const int by_tridiagonal = kfold_ridge_fits(
          l0, lambda, beta, team, tiles,
          [&](size_t k) {
            for (int64_t t = 0; t < c.per_fold; t++) EXPECT_EQ(tile_runs[k * c.per_fold + t].load(), 1);
            done[k]++;
          },
          &extra);
      EXPECT_EQ(by_tridiagonal, c.indefinite >= 0 && L0 > 0 ? 1 : 0);
      EXPECT_EQ(extra_runs.load(), c.extra);
      for (size_t k = 0; k < K; k++) {
        EXPECT_EQ(done[k].load(), 1) << "fold " << k;
        // The coefficients the tiles saw are the final ones, and they solve
        // the fold's shifted training system.
        for (int64_t t = 0; t < c.per_fold; t++)
          EXPECT_TRUE(seen[k].row(t) == X.row(t) * beta[k]) << "fold " << k << " tile " << t;
        const MatrixXd T = base.gtg - base.gtg_folds[k], r = base.gty - base.gty_folds[k];
        for (Eigen::Index j = 0; j < L0; j++) {
          const MatrixXd ref = (T + lambda(j) * MatrixXd::Identity(c.bs, c.bs)).lu().solve(r);
          EXPECT_LT((beta[k].middleCols(j * c.P, c.P) - ref).cwiseAbs().maxCoeff() / ref.cwiseAbs().maxCoeff(),
                    1e-10)
              << "fold " << k << " penalty " << j;
        }
      }
      runs.push_back(beta);
    }
    set_run_threads(1);
    for (size_t t = 1; t < runs.size(); t++)
      for (size_t k = 0; k < K; k++) EXPECT_TRUE(runs[t][k] == runs[0][k]) << "run " << t << " fold " << k;
  }
}

TEST(Step1FoldFits, TileErrorEndsTheCall) {
  const MatrixXd G = MatrixXd::Random(40, 90), Y = MatrixXd::Random(90, 1);
  const std::vector<int32_t> folds = {30, 30, 30};
  ridgel0 base;
  kfold_cross_products(G, Y, folds, base);
  Eigen::ArrayXd lambda(2);
  lambda << 1.0, 10.0;
  struct error_case {
    size_t fold;
    int64_t tile;
  };
  for (const error_case e : {error_case{0, 0}, error_case{2, 3}, error_case{1, 1}}) {
    for (int team : {1, 8}) {
      SCOPED_TRACE(team);
      set_run_threads(team);
      ridgel0 l0 = base;
      std::vector<MatrixXd> beta;
      std::atomic<int> done{0};
      l0_fold_tiles tiles;
      tiles.per_fold = 4;
      tiles.run = [&](size_t k, int64_t t) {
        if (k == e.fold && t == e.tile) throw std::runtime_error("bad tile");
      };
      const std::string message =
          thrown([&] { kfold_ridge_fits(l0, lambda, beta, team, tiles, [&](size_t) { done++; }); });
      EXPECT_NE(message.find("bad tile"), std::string::npos) << message;
      EXPECT_LT(done.load(), 3);
    }
  }
  set_run_threads(1);
}

}  // namespace
