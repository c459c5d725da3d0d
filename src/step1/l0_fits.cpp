// The level-0 fold fits' loop: every (fold, penalty) fit, the fallback of a
// fold whose factorisation fails, the per-fold tiles that follow a fold's
// coefficients (its held-out predictions) and the other work the loop takes,
// all as tasks of one team.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <Eigen/Dense>

#include "frame/parallel_errors.h"
#include "frame/threads.h"
#include "step1/level0.h"
#include "step1/ridge_records.h"

using Eigen::MatrixXd;

namespace {

// A fold's state in the loop: fits still running, then ready for its tiles.
enum fold_state : int { kFitting = 0, kReady = 1 };

}  // namespace

int kfold_ridge_fits(ridgel0& l0, const Eigen::ArrayXd& lambda, std::vector<MatrixXd>& fold_beta, int team,
                     const l0_fold_tiles& tiles, const std::function<void(size_t)>& fold_done,
                     const l0_extra_tasks* extra) {
  const size_t K = l0.gtg_folds.size();
  const Eigen::Index n = l0.gtg.rows(), P = l0.gty.cols(), L0 = lambda.size();
  const int64_t per_fold = tiles.run ? std::max<int64_t>(0, tiles.per_fold) : 0;
  const int64_t n_fits = static_cast<int64_t>(K) * L0, n_tiles = static_cast<int64_t>(K) * per_fold;
  const int64_t n_extra = extra != nullptr ? extra->count : 0;
  if (n_extra > 0) team = std::max(team, extra->team);
  team = std::max(1, std::min<int>(team, static_cast<int>(std::max<int64_t>(1, n_fits + n_tiles + n_extra))));
  fold_beta.resize(K);
  for (size_t k = 0; k < K; k++) fold_beta[k].resize(n, P * L0);
  // Each thread of the team has its scratch, kept from block to block:
  // threads of a team come and go as team sizes change, and large buffers
  // that each new thread allocated anew would pile up in the allocator.
  if (l0.fold_workspaces.size() < static_cast<size_t>(team)) l0.fold_workspaces.resize(team);

  // Tasks: fit q = k L0 + j fits fold k with penalty j, taken in order of q,
  // half the team at most at once while there is other work; the other
  // work, taken in its order; then tile t of fold k, k per_fold + t. The
  // last fit of a fold to finish runs the fold's fallback if one of its
  // factorisations failed, then hands the fold on: to fold_done(k) at once
  // when there are no tiles, else to its tiles, the last of which calls
  // fold_done(k). Every fit is taken before any tile, so a tile waits only
  // for fits that are running. A fold is handed on after an error too, so
  // that no tile waits for ever; the error ends the call.
  std::vector<char> factored(static_cast<size_t>(n_fits), 0);
  std::vector<std::atomic<Eigen::Index>> fits_left(K);
  std::vector<std::atomic<int64_t>> tiles_left(K);
  std::vector<std::atomic<int>> state(K);
  for (size_t k = 0; k < K; k++) {
    fits_left[k].store(L0);
    tiles_left[k].store(per_fold);
    state[k].store(kFitting);
  }
  std::atomic<int> by_tridiagonal{0};
  error_carry errors("fitting the ridge of a fold");
  error_carry tile_errors("predicting the held-out samples of a fold");

  // A fold where a factorisation failed takes all its penalties from the
  // tridiagonal form of its training matrix, formed in place of its Gram, on
  // the thread that completes the fold.
  const auto fallback = [&](size_t k, eigen_workspace& w) {
    by_tridiagonal++;
    tridiagonal_form tri;
    l0.gtg_folds[k] = l0.gtg - l0.gtg_folds[k];
    tridiagonalize(l0.gtg_folds[k], tri, w);
    ridge_from_tridiagonal(l0.gtg_folds[k], tri, l0.gty - l0.gty_folds[k], lambda, fold_beta[k], w);
  };
  const auto complete_fold = [&](size_t k, int64_t q, eigen_workspace& w) {
    errors.run(q, [&] {
      if (errors.failed()) return;
      bool all = true;
      for (Eigen::Index j = 0; j < L0; j++) all = all && factored[k * L0 + j];
      if (!all) fallback(k, w);
      if (per_fold == 0) fold_done(k);
    });
    state[k].store(kReady, std::memory_order_release);
  };
  const auto run_tile = [&](int64_t q) {
    const size_t k = static_cast<size_t>(q / per_fold);
    const int64_t t = q % per_fold;
    while (state[k].load(std::memory_order_acquire) != kReady) std::this_thread::yield();
    tile_errors.run(q, [&] {
      if (errors.failed() || tile_errors.failed()) return;
      tiles.run(k, t);
    });
    if (tiles_left[k].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    tile_errors.run(q, [&] {
      if (errors.failed() || tile_errors.failed()) return;
      fold_done(k);
    });
  };

  if (L0 == 0) {
    // No fits: every fold is ready at once.
    for (size_t k = 0; k < K; k++) {
      state[k].store(kReady);
      if (per_fold == 0) errors.run(0, [&] { fold_done(k); });
    }
  }
  // Fits that run at once beside the other work: a fit sweeps its 8 MB
  // matrix through the shared cache, and eight of them at once spill it,
  // where the other work's tasks (products of tiles that stay in each
  // core's own cache, or streaming preparation) share it well.
  const int cap = n_extra > 0 ? std::max(1, team / 2) : team;
  std::atomic<int64_t> next_fit{0}, next_extra{0}, next_tile{0};
  std::atomic<int> fitting{0};
  const auto run_fit = [&](int64_t q) {
    const size_t k = static_cast<size_t>(q / L0);
    const Eigen::Index j = q % L0;
    eigen_workspace& w = l0.fold_workspaces[team > 1 ? omp_get_thread_num() : 0];
    errors.run(q, [&] {
      auto b = fold_beta[k].middleCols(j * P, P);
      b = l0.gty - l0.gty_folds[k];
      factored[q] = ridge_by_cholesky(l0.gtg, l0.gtg_folds[k], lambda(j), b, w.work);
    });
    if (fits_left[k].fetch_sub(1, std::memory_order_acq_rel) == 1) complete_fold(k, q, w);
  };
  {
    const thread_team one(1);  // the library on one thread, inside the team or not
#pragma omp parallel num_threads(team) if (team > 1)
    for (;;) {
      // A fit while fewer than `cap` run, else the other work in its order,
      // then the fits left; the tiles once every fit is taken.
      if (fitting.fetch_add(1) < cap) {
        const int64_t q = next_fit.fetch_add(1);
        if (q < n_fits) {
          run_fit(q);
          fitting.fetch_sub(1);
          continue;
        }
      }
      fitting.fetch_sub(1);
      if (const int64_t e = next_extra.fetch_add(1); e < n_extra) {
        extra->run(e);  // the other work's errors are its own
        continue;
      }
      if (const int64_t q = next_fit.fetch_add(1); q < n_fits) {
        run_fit(q);
        continue;
      }
      const int64_t t = next_tile.fetch_add(1);
      if (t >= n_tiles) break;
      run_tile(t);
    }
  }
  errors.rethrow();
  tile_errors.rethrow();
  return by_tridiagonal.load();
}
