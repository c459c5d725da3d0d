// The fold fits' loop with tiles that follow each fold (their values and
// order are checked with the fold fits in l0_ridge_test.cpp): an error in a
// tile ends the call with its message instead of leaving threads waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/threads.h"
#include "step1/level0.h"
#include "step1/ridge_records.h"
#include "step1_test_util.h"

using Eigen::MatrixXd;
using s1test::thrown;

namespace {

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
