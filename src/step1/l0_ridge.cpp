// Level-0 linear algebra of one block: residualisation and scaling, fold
// cross-products, the K-fold ridge fits with their standardised held-out
// predictions, and the --print coefficient files.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>
#include <lapacke.h>
#include <omp.h>

#include "frame/files.h"
#include "frame/threads.h"
#include "geno/block_prep.h"
#include "step1/l0_gram.h"
#include "step1/level0.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

static int64_t elapsed_ms(std::chrono::system_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t0)
             .count() /
         1000000;
}

// Fixed tiles of the block's shared passes: variants in groups of
// kTileRows rows, samples in runs of kSampleRun columns. Every tile is
// computed by one thread (the library on one thread inside the team), and
// sums over samples are added run by run in order, so the values are the
// same whatever the team.
static constexpr Eigen::Index kTileRows = 128;
static constexpr Eigen::Index kSampleRun = 4096;
// Entries of the block per thread of its passes (about a millisecond each).
static constexpr double kPassEntriesPerThread = 1 << 20;

int block_pass_team(Eigen::Index bs, Eigen::Index N) {
  const Eigen::Index tiles = (bs + kTileRows - 1) / kTileRows * ((N + kSampleRun - 1) / kSampleRun);
  return team_size(static_cast<double>(bs) * static_cast<double>(N), kPassEntriesPerThread, std::max<Eigen::Index>(1, tiles));
}

void product_by_row_tiles(const Eigen::Ref<const MatrixXd>& G, const Eigen::Ref<const MatrixXd>& B,
                          Eigen::Ref<MatrixXd> out, int team) {
  const Eigen::Index n = G.rows(), tiles = (n + kTileRows - 1) / kTileRows;
  if (B.cols() == 0 || n == 0) return;
  if (G.cols() == 0) {
    out.setZero();
    return;
  }
  error_carry errors("multiplying a block of variants");
  const thread_team one(1);  // the library on one thread, inside the team or not
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(std::max<Eigen::Index>(1, std::min<Eigen::Index>(team, tiles))))
  for (Eigen::Index t = 0; t < tiles; t++)
    errors.run(t, [&] {
      const Eigen::Index r0 = t * kTileRows, nr = std::min(kTileRows, n - r0);
      out.middleRows(r0, nr).noalias() = G.middleRows(r0, nr) * B;
    });
  errors.rethrow();
}

void residualize_block(MatrixXd& G, const ArrayXb& mask, const MatrixXd& X, double dof, double tol,
                       double alpha, const MatrixXd& freqs, Eigen::RowVectorXd& block_sd,
                       const std::vector<snp>& snps, uint32_t first) {
  const Eigen::Index bs = G.rows(), N = G.cols();
  // The passes over the block run on a team sized by the block, in tiles of
  // variant rows by sample runs. Samples that are not analysed contribute
  // nothing.
  const int team = block_pass_team(bs, N);
  const Eigen::Index row_tiles = (bs + kTileRows - 1) / kTileRows, n_runs = (N + kSampleRun - 1) / kSampleRun;
  const Eigen::Index tiles = row_tiles * n_runs;
  // f(r0, nr, c0, nc) for every tile, rows r0 .. r0 + nr - 1 and samples
  // c0 .. c0 + nc - 1, on the team.
  error_carry errors("scaling the genotypes of a sample");
  const auto over_tiles = [&](const auto& f) {
#pragma omp parallel for schedule(static) num_threads(team)
    for (Eigen::Index t = 0; t < tiles; t++)
      errors.run(t, [&] {
        const Eigen::Index r0 = (t % row_tiles) * kTileRows, c0 = (t / row_tiles) * kSampleRun;
        f(r0, std::min(kTileRows, bs - r0), c0, std::min(kSampleRun, N - c0));
      });
    errors.rethrow();
  };
  // By variant rows: the samples not analysed set to 0, then the rows' G X
  // over all samples (X orthonormal, zero rows where not analysed).
  const Eigen::Index c = X.cols();
  MatrixXd GX(bs, c);
  {
    const thread_team one(1);  // the library on one thread, inside the team or not
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (Eigen::Index t = 0; t < row_tiles; t++)
      errors.run(t, [&] {
        const Eigen::Index r0 = t * kTileRows, nr = std::min(kTileRows, bs - r0);
        for (Eigen::Index j = 0; j < N; j++)
          if (!mask(j)) G.col(j).segment(r0, nr).setZero();
        if (c > 0 && N > 0) GX.middleRows(r0, nr).noalias() = G.middleRows(r0, nr) * X;
      });
    errors.rethrow();
  }
  // By tiles: the residuals G - (G X) X', and the sums of squares per
  // variant over each sample run (added run by run in order below).
  MatrixXd sums(bs, n_runs);
  {
    const thread_team one(1);
    over_tiles([&](Eigen::Index r0, Eigen::Index nr, Eigen::Index c0, Eigen::Index nc) {
      if (c > 0) G.block(r0, c0, nr, nc).noalias() -= GX.middleRows(r0, nr) * X.middleRows(c0, nc).transpose();
      auto acc = sums.col(c0 / kSampleRun).segment(r0, nr);
      acc.setZero();
      for (Eigen::Index j = c0; j < c0 + nc; j++) acc += G.col(j).segment(r0, nr).cwiseAbs2();
    });
  }
  block_sd = (sums.rowwise().sum().cwiseSqrt() / std::sqrt(dof)).transpose();

  check_block_scales(block_sd, tol, &snps, first);
  // Unit scale, then the MAF prior's weight f (1 - f)^((alpha + 1) / 2).
  const Eigen::ArrayXd inverse_sd = block_sd.transpose().cwiseInverse().array();
  Eigen::ArrayXd prior;
  if (alpha != -1) {
    prior.resize(bs);
    for (Eigen::Index v = 0; v < bs; v++) {
      const double f = freqs(v);
      prior(v) = std::pow(f * (1 - f), (alpha + 1) / 2);
    }
  }
  over_tiles([&](Eigen::Index r0, Eigen::Index nr, Eigen::Index c0, Eigen::Index nc) {
    const auto is = inverse_sd.segment(r0, nr);
    for (Eigen::Index j = c0; j < c0 + nc; j++) {
      auto g = G.col(j).segment(r0, nr).array();
      g *= is;
      if (alpha != -1) g *= prior.segment(r0, nr);
    }
  });
}

void gram_matrix(const Eigen::Ref<const MatrixXd>& G, MatrixXd& out) {
  const int n = static_cast<int>(G.rows());
  const int k = static_cast<int>(G.cols());
  out.resize(n, n);
  if (n == 0) return;
  if (k == 0) {
    out.setZero();
    return;
  }
  // The library's rank-k update computes every entry in the same order
  // whatever its thread count (its general products do not): the one
  // product of step 1 that takes the run's threads.
  const thread_team blas(team_size(static_cast<double>(n) * n * k, kFlopsPerThread));
  cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, k, 1.0, G.data(),
              static_cast<int>(G.outerStride()), 0.0, out.data(), n);
  out.triangularView<Eigen::StrictlyUpper>() = out.transpose();
}

// Fold Grams in square tiles of kGramTile variants over runs of kGramRun
// samples of the fold: every (tile, run) of the lower triangle is one call
// of the tile product on one thread (l0_gram.h: the program's own kernel,
// or the library's rank-k update on the diagonal and general product below
// it) that adds the run's products to the tile, runs in sample order, so
// the values are the same whatever the team, and all
// folds' tiles share the team at once. Runs keep each task's panels small
// and give the team more, smaller tasks to end together on.
static constexpr Eigen::Index kGramTile = 256;
static constexpr Eigen::Index kGramRun = 2048;

void fold_product_tasks::begin(const MatrixXd& G, const MatrixXd& Y, const std::vector<int32_t>& fold_sizes,
                               ridgel0& r) {
  G_ = &G;
  Y_ = &Y;
  sizes_ = &fold_sizes;
  r_ = &r;
  errors_ = std::make_unique<error_carry>("computing the products of a fold");
  bs_ = G.rows();
  P_ = Y.cols();
  const size_t K = fold_sizes.size();
  r.gtg.resize(bs_, bs_);
  r.gty.resize(bs_, P_);
  r.gtg_folds.resize(K);
  r.gty_folds.resize(K);
  start_.assign(K, 0);
  for (size_t k = 1; k < K; k++) start_[k] = start_[k - 1] + fold_sizes[k - 1];
  advise_large_pages(r.gtg.data(), r.gtg.size());
  for (size_t k = 0; k < K; k++) {
    r.gtg_folds[k].resize(bs_, bs_);
    advise_large_pages(r.gtg_folds[k].data(), r.gtg_folds[k].size());
    r.gty_folds[k].resize(bs_, P_);
  }
  // Tasks: the (tile, run) pairs of every fold's lower Gram tiles (row tile
  // i, column tile j <= i), run by run (the first run of every tile of every
  // fold, then the second, ...), then each fold's rows of G_k Y_k in tiles
  // of kTileRows rows (as product_by_row_tiles takes them). A run's task
  // waits for the tile's run before it, taken earlier by another thread.
  const Eigen::Index gt = (bs_ + kGramTile - 1) / kGramTile;
  gram_tiles_ = gt * (gt + 1) / 2;
  y_tasks_ = P_ > 0 ? (bs_ + kTileRows - 1) / kTileRows : 0;
  Eigen::Index max_runs = 1;
  for (int32_t n_k : fold_sizes) max_runs = std::max<Eigen::Index>(max_runs, (n_k + kGramRun - 1) / kGramRun);
  const Eigen::Index Ki = static_cast<Eigen::Index>(K);
  tiles_all_ = Ki * gram_tiles_;
  gram_tasks_ = max_runs * tiles_all_;
  n_tasks_ = gram_tasks_ + Ki * y_tasks_;
  tile_of_.resize(static_cast<size_t>(gram_tiles_));
  for (Eigen::Index i = 0, q = 0; i < gt; i++)
    for (Eigen::Index j = 0; j <= i; j++) tile_of_[q++] = {i, j};
  // Runs of each tile done so far; folds of each tile position not yet done.
  runs_done_ = std::vector<std::atomic<Eigen::Index>>(static_cast<size_t>(tiles_all_));
  for (auto& d : runs_done_) d.store(0);
  folds_left_ = std::vector<std::atomic<Eigen::Index>>(static_cast<size_t>(gram_tiles_));
  for (auto& d : folds_left_) d.store(Ki);
  const double flops = static_cast<double>(bs_) * (bs_ + 2.0 * P_) * static_cast<double>(G.cols());
  team_ = team_size(flops, kFlopsPerThread, std::max<Eigen::Index>(1, n_tasks_));
}

void fold_product_tasks::run(int64_t q) {
  const MatrixXd& G = *G_;
  const std::vector<int32_t>& fold_sizes = *sizes_;
  ridgel0& r = *r_;
  const Eigen::Index bs = bs_;
  if (q >= gram_tasks_) {
    errors_->run(q, [&] {
      const size_t k = static_cast<size_t>((q - gram_tasks_) / y_tasks_);
      const Eigen::Index n_k = fold_sizes[k];
      const Eigen::Index r0 = ((q - gram_tasks_) % y_tasks_) * kTileRows, nr = std::min(kTileRows, bs - r0);
      if (prep_ != nullptr) wait_for_rows(r0, nr);
      if (n_k == 0)
        r.gty_folds[k].middleRows(r0, nr).setZero();
      else
        r.gty_folds[k].middleRows(r0, nr).noalias() =
            G.middleCols(start_[k], n_k).middleRows(r0, nr) * Y_->middleRows(start_[k], n_k);
    });
    return;
  }
  const Eigen::Index run = q / tiles_all_, tile = q % tiles_all_;
  const size_t k = static_cast<size_t>(tile / gram_tiles_);
  const Eigen::Index task = tile % gram_tiles_, n_k = fold_sizes[k];
  const Eigen::Index runs = std::max<Eigen::Index>(1, (n_k + kGramRun - 1) / kGramRun);
  if (run >= runs) return;
  std::atomic<Eigen::Index>& done = runs_done_[static_cast<size_t>(tile)];
  while (done.load(std::memory_order_acquire) < run) std::this_thread::yield();
  errors_->run(q, [&] {
    MatrixXd& out = r.gtg_folds[k];
    const Eigen::Index i0 = tile_of_[task].first * kGramTile, j0 = tile_of_[task].second * kGramTile;
    const Eigen::Index ni = std::min(kGramTile, bs - i0), nj = std::min(kGramTile, bs - j0);
    if (prep_ != nullptr && run == 0) {
      wait_for_rows(i0, ni);
      wait_for_rows(j0, nj);
    }
    const Eigen::Index c0 = run * kGramRun, nc = std::min(kGramRun, n_k - c0);
    const double* g = G.data() + (start_[k] + c0) * G.outerStride();
    const Eigen::Index ld = G.outerStride();
    if (n_k == 0)
      out.block(i0, j0, ni, nj).setZero();
    else
      l0gram::gram_tile(g + i0, g + j0, ld, ni, nj, nc, run > 0, i0 == j0, out.data() + i0 + j0 * bs, bs);
    if (run + 1 < runs) return;
    if (i0 == j0) {
      auto d = out.block(i0, i0, ni, ni);
      d.triangularView<Eigen::StrictlyUpper>() = d.transpose();
    } else {
      out.block(j0, i0, nj, ni) = out.block(i0, j0, ni, nj).transpose();
    }
  });
  // Marked done even after a failure, so no later run waits for ever.
  done.store(run + 1, std::memory_order_release);
  if (run + 1 < runs) return;
  // The last fold to complete this tile adds the tile's total, in fold
  // order (with its mirror image above the diagonal).
  if (folds_left_[static_cast<size_t>(task)].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  errors_->run(q, [&] {
    const Eigen::Index i0 = tile_of_[task].first * kGramTile, j0 = tile_of_[task].second * kGramTile;
    const Eigen::Index ni = std::min(kGramTile, bs - i0), nj = std::min(kGramTile, bs - j0);
    auto total = r.gtg.block(i0, j0, ni, nj);
    total.setZero();
    for (const MatrixXd& f : r.gtg_folds) total += f.block(i0, j0, ni, nj);
    if (i0 != j0) r.gtg.block(j0, i0, nj, ni) = total.transpose();
  });
}

void fold_product_tasks::finish() {
  errors_->rethrow();
  ridgel0& r = *r_;
  const size_t K = sizes_->size();
  // The Gram's total is added by the tiles' tasks (none without folds).
  if (K == 0) r.gtg.setZero();
  r.gty.setZero();
  for (size_t k = 0; k < K; k++) r.gty += r.gty_folds[k];
}

void fold_product_tasks::run_all() {
  const thread_team one(1);  // the library on one thread, inside the team or not
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_)
  for (int64_t q = 0; q < n_tasks_; q++) run(q);
}

void fold_product_tasks::wait_for_rows(Eigen::Index r0, Eigen::Index n) const {
  n = std::min(n, bs_ - r0);
  while (!prep_->rows_ready(r0, n)) std::this_thread::yield();
}

int64_t fold_product_tasks::count_with_prep() const { return prep_->count() + n_tasks_; }

void fold_product_tasks::run_with_prep(int64_t q) {
  const int64_t n_prep = prep_->count();
  if (q < n_prep)
    prep_->run(q);
  else
    run(q - n_prep);
}

void fold_product_tasks::run_all_after() {
  const int64_t n = count_with_prep();
  const thread_team one(1);  // the library on one thread, inside the team or not
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(team_, prep_->team()))
  for (int64_t q = 0; q < n; q++) run_with_prep(q);
}

void kfold_cross_products(const MatrixXd& G, const MatrixXd& Y, const std::vector<int32_t>& fold_sizes, ridgel0& r) {
  fold_product_tasks tasks;
  tasks.begin(G, Y, fold_sizes, r);
  tasks.run_all();
  tasks.finish();
}

void block_cv_matrices(const MatrixXd& G, const MatrixXd& Y, const param& params, ridgel0* r, l0_progress log) {
  log << "   -calc working matrices..." << std::flush;
  const auto t0 = std::chrono::system_clock::now();
  if (params.use_loocv) {
    gram_matrix(G, r->gtg);
    r->gty.resize(G.rows(), Y.cols());
    product_by_row_tiles(G, Y, r->gty, block_pass_team(G.rows(), G.cols()));
    if (!params.test_l0) {
      r->eig_vectors = r->gtg;
      sym_eigen(r->eig_vectors, r->eig_values, r->eig_work);
      r->vt_gty.noalias() = r->eig_vectors.transpose() * r->gty;
    }
  } else {
    kfold_cross_products(G, Y, params.fold_sizes, *r);
  }
  log << "done (" << elapsed_ms(t0) << "ms) " << std::endl;
}

static_assert(sizeof(lapack_int) == sizeof(int32_t), "LAPACK integers are 32-bit");

static const char* const kEigenFailed = "eigen decomposition of a level-0 block matrix failed.";

void sym_eigen(MatrixXd& A, VectorXd& d, eigen_workspace& w) {
  const lapack_int n = static_cast<lapack_int>(A.rows());
  d.resize(n);
  if (n == 0) return;
  // Workspace query, then the divide-and-conquer solve.
  double wq = 0;
  lapack_int iwq = 0;
  lapack_int info = LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, A.data(), n, d.data(), &wq,
                                        -1, &iwq, -1);
  if (info != 0) throw std::string(kEigenFailed);
  std::vector<double>& work = w.work;
  std::vector<int32_t>& iwork = w.iwork;
  work.resize(static_cast<size_t>(wq));
  iwork.resize(static_cast<size_t>(iwq));
  info = LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, A.data(), n, d.data(), work.data(),
                             static_cast<lapack_int>(work.size()), iwork.data(),
                             static_cast<lapack_int>(iwork.size()));
  if (info != 0) throw std::string(kEigenFailed);
}

void tridiagonalize(MatrixXd& A, tridiagonal_form& t, eigen_workspace& w) {
  const lapack_int n = static_cast<lapack_int>(A.rows());
  t.sigma = 1;
  t.diag.resize(n);
  t.offdiag.resize(std::max(0, n - 1));
  t.tau.resize(std::max(0, n - 1));
  if (n == 1) t.diag(0) = A(0, 0);
  if (n <= 1) return;
  // Bring the largest entry into range first, as the one-call solver does.
  const double smlnum = LAPACKE_dlamch_work('S') / LAPACKE_dlamch_work('P');
  const double rmin = std::sqrt(smlnum), rmax = std::sqrt(1 / smlnum);
  const double anrm = LAPACKE_dlansy_work(LAPACK_COL_MAJOR, 'M', 'L', n, A.data(), n, nullptr);
  if (anrm > 0 && anrm < rmin) t.sigma = rmin / anrm;
  else if (anrm > rmax) t.sigma = rmax / anrm;
  if (t.sigma != 1) A.triangularView<Eigen::Lower>() *= t.sigma;

  double wq = 0;
  lapack_int info = LAPACKE_dsytrd_work(LAPACK_COL_MAJOR, 'L', n, A.data(), n, t.diag.data(),
                                        t.offdiag.data(), t.tau.data(), &wq, -1);
  if (info != 0) throw std::string(kEigenFailed);
  std::vector<double>& work = w.reduce;
  work.resize(std::max<size_t>(1, static_cast<size_t>(wq)));
  info = LAPACKE_dsytrd_work(LAPACK_COL_MAJOR, 'L', n, A.data(), n, t.diag.data(), t.offdiag.data(),
                             t.tau.data(), work.data(), static_cast<lapack_int>(work.size()));
  if (info != 0) throw std::string(kEigenFailed);
}

size_t eigen_workspace_doubles(Eigen::Index n) {
  const size_t m = static_cast<size_t>(n);
  return m * m + 1 + 4 * m + m * m;
}

// The workspace holds Z (n x n) first and the scratch of the stages after it.
static void size_workspace(Eigen::Index n, eigen_workspace& w) {
  w.work.resize(eigen_workspace_doubles(n));
  w.iwork.resize(3 + 5 * static_cast<size_t>(n));
}

Eigen::Map<MatrixXd> tridiagonal_eigen(tridiagonal_form& t, VectorXd& d, eigen_workspace& w) {
  const lapack_int n = static_cast<lapack_int>(t.diag.size());
  size_workspace(n, w);
  Eigen::Map<MatrixXd> Z(w.work.data(), n, n);
  d = t.diag;
  if (n == 0) return Z;
  const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n);
  const lapack_int info = LAPACKE_dstedc_work(
      LAPACK_COL_MAJOR, 'I', n, d.data(), t.offdiag.data(), Z.data(), n, w.work.data() + nn,
      static_cast<lapack_int>(w.work.size() - nn), w.iwork.data(),
      static_cast<lapack_int>(w.iwork.size()));
  if (info != 0) throw std::string(kEigenFailed);
  if (t.sigma != 1) d /= t.sigma;
  return Z;
}

void apply_reflectors(const MatrixXd& A, const tridiagonal_form& t, bool transpose, MatrixXd& C,
                      eigen_workspace& w) {
  const lapack_int n = static_cast<lapack_int>(A.rows());
  if (n <= 1 || C.cols() == 0) return;  // Q = I
  size_workspace(n, w);
  const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n);
  const lapack_int info = LAPACKE_dormtr_work(
      LAPACK_COL_MAJOR, 'L', 'L', transpose ? 'T' : 'N', n, static_cast<lapack_int>(C.cols()),
      const_cast<double*>(A.data()), n, const_cast<double*>(t.tau.data()), C.data(), n,
      w.work.data() + nn, static_cast<lapack_int>(w.work.size() - nn));
  if (info != 0) throw std::string(kEigenFailed);
}

void ridge_from_tridiagonal(const MatrixXd& A, tridiagonal_form& t, const MatrixXd& r,
                            const Eigen::ArrayXd& lambda, MatrixXd& beta, eigen_workspace& w) {
  const Eigen::Index n = A.rows(), P = r.cols(), L0 = lambda.size();
  beta.resize(n, P * L0);
  if (n == 0) return;
  // sigma A = Q T Q', so (A + lambda I)^-1 r = sigma Q (T + sigma lambda I)^-1 Q' r:
  // one tridiagonal factorisation and solve per penalty on q = Q' r, then Q
  // applied to all coefficients at once.
  MatrixXd q = r;
  apply_reflectors(A, t, true, q, w);
  VectorXd d(n), e(n - 1);
  bool factored = true;
  for (Eigen::Index j = 0; j < L0 && factored; j++) {
    d = t.diag.array() + t.sigma * lambda(j);
    e = t.offdiag.head(n - 1);
    auto b = beta.middleCols(j * P, P);
    b = q;
    if (P == 0) continue;
    // A factorisation that fails (the shifted matrix not positive definite
    // in working precision) leaves it to the eigenvalues below.
    factored = LAPACKE_dpttrf_work(static_cast<lapack_int>(n), d.data(), e.data()) == 0;
    if (factored)
      factored = LAPACKE_dpttrs_work(LAPACK_COL_MAJOR, static_cast<lapack_int>(n), static_cast<lapack_int>(P),
                                     d.data(), e.data(), b.data(), static_cast<lapack_int>(n)) == 0;
    if (t.sigma != 1) b *= t.sigma;
  }
  if (!factored) {
    // beta_j = Q (Z diag(1 / (d + lambda_j)) Z' q), Z the tridiagonal form's
    // eigenvectors and d its eigenvalues.
    VectorXd ev;
    const Eigen::Map<MatrixXd> Z = tridiagonal_eigen(t, ev, w);
    const MatrixXd U = Z.transpose() * q;
    for (Eigen::Index j = 0; j < L0; j++)
      beta.middleCols(j * P, P).noalias() =
          Z * ((ev.array() + lambda(j)).inverse().matrix().asDiagonal() * U);
  }
  apply_reflectors(A, t, false, beta, w);
}

int kfold_ridge_coefficients(ridgel0& l0, const Eigen::ArrayXd& lambda, std::vector<MatrixXd>& fold_beta, int team,
                             const std::function<void(size_t)>& fold_done, const l0_extra_tasks* extra) {
  return kfold_ridge_fits(l0, lambda, fold_beta, team, l0_fold_tiles{}, fold_done, extra);
}

// Scale that turns predictions with these sums over n samples into unit
// sample variance; 0 when they have no spread (the column is then stored 0).
static double standardising_scale(double sum, double sum2, double n) {
  if (n < 2) return 0;
  const double mean = sum / n;
  const double ss = sum2 - n * mean * mean;
  if (!(ss > 1e-12 * sum2) || !std::isfinite(ss)) return 0;
  return std::sqrt((n - 1) / ss);
}

void ridge_level_0(const l0_fit_args& a, in_files* files, param* params, ridgel0* l0, ridgel1* l1,
                   std::vector<MatrixXb>& masked_in_folds, mstream& sout) {
  l0_progress log(sout, a.held_log);
  log << "   -calc level 0 ridge..." << std::flush;
  const auto t0 = std::chrono::system_clock::now();

  const MatrixXd& G = *a.G;
  const MatrixXd& Y = *a.Y;
  const MatrixXb& masks = *a.masks;
  const Eigen::ArrayXd& lambda = *a.lambdas;
  const Eigen::Index N = G.cols(), P = Y.cols(), L0 = lambda.size();
  const std::vector<int32_t>& fold_sizes = params->fold_sizes;
  const size_t K = fold_sizes.size();
  const bool t2e = params->trait_mode == 3;
  const bool non_qt = params->trait_mode == 1 || params->trait_mode == 2;
  const bool first_block = a.block == 0;

  // With variants removed by the block test the fold products hold only the
  // kept rows: the predictions use the same rows of G.
  MatrixXd G_kept;
  if (a.kept_rows != nullptr) G_kept = G(*a.kept_rows, Eigen::all);
  const MatrixXd& Gu = a.kept_rows != nullptr ? G_kept : G;
  const Eigen::Index bs = Gu.rows();

  if (params->print_block_betas) {
    params->l0_print_betas.resize(P);
    for (Eigen::Index i = 0; i < P; i++)
      if (trait_analysed(*params, i)) params->l0_print_betas[i].setZero(L0, bs);
  }

  // The fits of every fold and penalty share the team at once, each on one
  // thread (a Cholesky factorisation of its shifted training matrix, in the
  // thread's scratch of bs^2 doubles, kept from block to block), and a
  // fold's held-out predictions follow on the thread that completes its
  // coefficients. What the folds share (the sums of the standardisation,
  // the --print accumulators) is gathered afterwards in fold order.
  std::vector<MatrixXd> fold_sum(K), fold_sum2(K), fold_beta(K);
  std::vector<Eigen::Index> fold_start(K, 0);
  for (size_t k = 1; k < K; k++) fold_start[k] = fold_start[k - 1] + fold_sizes[k - 1];

  const Eigen::Index n_fold = K > 0 ? N / static_cast<Eigen::Index>(K) : 0;
  const int team = team_size(static_cast<double>(K) * level0_fold_flops(bs, n_fold, P, L0), kFlopsPerThread,
                             static_cast<int64_t>(K) * L0);

  // Held-out predictions of fold k for every trait and penalty, W_k = G_k'
  // beta_k (n_k x P L0), by tiles of kPredictionTile samples that any thread
  // of the fits' team takes once the fold's coefficients are complete; the
  // fold's last tile then masks them, adds up their sums and stores them.
  constexpr Eigen::Index kPredictionTile = 512;
  std::vector<MatrixXd> fold_W(K);
  Eigen::Index max_fold = 0;
  for (size_t k = 0; k < K; k++) {
    fold_W[k].resize(fold_sizes[k], P * L0);
    max_fold = std::max<Eigen::Index>(max_fold, fold_sizes[k]);
  }
  l0_fold_tiles tiles;
  tiles.per_fold = (max_fold + kPredictionTile - 1) / kPredictionTile;
  tiles.run = [&](size_t k, int64_t t) {
    const Eigen::Index r0 = t * kPredictionTile, n_k = fold_sizes[k];
    if (r0 >= n_k) return;
    const Eigen::Index nr = std::min(kPredictionTile, n_k - r0);
    auto W = fold_W[k].middleRows(r0, nr);
    if (bs > 0 && P * L0 > 0)
      W.noalias() = Gu.middleCols(fold_start[k] + r0, nr).transpose() * fold_beta[k];
    else
      W.setZero();
  };
  const auto predict_fold = [&](size_t k) {
    const Eigen::Index start = fold_start[k], n_k = fold_sizes[k];
    if (first_block) masked_in_folds[k] = masks.middleRows(start, n_k);
    if (bs == 0) fold_beta[k].setZero(0, P * L0);
    MatrixXd& W = fold_W[k];

    fold_sum[k].setZero(L0, P);
    fold_sum2[k].setZero(L0, P);
    for (Eigen::Index j = 0; j < L0; j++) {
      for (Eigen::Index i = 0; i < P; i++) {
        auto w = W.col(j * P + i);
        w.array() *= masks.col(i).segment(start, n_k).cast<double>();
        fold_sum[k](j, i) = w.sum();
        fold_sum2[k](j, i) = w.squaredNorm();
        if (!trait_analysed(*params, i)) continue;
        const Eigen::Index c = a.col0 + j;
        if (t2e) {
          l1->l0_preds[i].col(c).segment(start, n_k) = w;
          if (first_block && j == 0) l1->fold_id[i].segment(start, n_k).setConstant(static_cast<int>(k));
        } else {
          l1->l0_preds_folds[i][k].col(c) = w;
          if (first_block && j == 0) {
            l1->y_folds[i][k] = Y.col(i).segment(start, n_k);
            if (non_qt) {
              l1->y_raw_folds[i][k] = a.Y_raw->col(i).segment(start, n_k);
              l1->offset_folds[i][k] = a.offsets->col(i).segment(start, n_k);
            }
          }
        }
      }
    }
    MatrixXd().swap(W);
  };

  kfold_ridge_fits(*l0, lambda, fold_beta, team, tiles, predict_fold, a.extra);
  l0->gtg = MatrixXd();  // the total is not needed after the training matrices

  MatrixXd p_sum = MatrixXd::Zero(L0, P), p_sum2 = MatrixXd::Zero(L0, P);
  for (size_t k = 0; k < K; k++) {
    p_sum += fold_sum[k];
    p_sum2 += fold_sum2[k];
    if (!params->print_block_betas || bs == 0) continue;
    for (Eigen::Index j = 0; j < L0; j++)
      for (Eigen::Index i = 0; i < P; i++)
        if (trait_analysed(*params, i))
          params->l0_print_betas[i].row(j) += fold_beta[k].col(j * P + i).transpose();
  }

  if (params->debug && a.block < 5 && !t2e && !l1->l0_preds_folds.empty() &&
      !l1->l0_preds_folds[0].empty() && trait_analysed(*params, 0)) {
    const MatrixXd& yk = l1->y_folds[0][0];
    MatrixXd yshow = yk.topRows(std::min<Eigen::Index>(5, yk.rows()));
    if (params->test_l0 && !l1->top_snp_preds.empty())
      yshow -= l1->top_snp_preds[0].col(0).head(yshow.rows());
    const MatrixXd& wk = l1->l0_preds_folds[0][0];
    std::cerr << "Ymat (Y1):\n" << yshow << "\n";
    std::cerr << "Wmat (Y1):\n"
              << wk.block(0, a.col0, std::min<Eigen::Index>(5, wk.rows()), L0) << "\n";
  }

  // Standardisation over each trait's analysed samples; masked samples hold 0.
  for (Eigen::Index i = 0; i < P; i++) {
    if (!trait_analysed(*params, i)) continue;
    const double n_i = static_cast<double>(masks.col(i).count());
    for (Eigen::Index j = 0; j < L0; j++) {
      const double mean = n_i > 0 ? p_sum(j, i) / n_i : 0;
      const double s = standardising_scale(p_sum(j, i), p_sum2(j, i), n_i);
      if (params->print_block_betas) params->l0_print_betas[i].row(j) *= s;
      const Eigen::Index c = a.col0 + j;
      if (t2e) {
        auto col = l1->l0_preds[i].col(c).segment(0, N);
        col.array() = (col.array() - mean) * s * masks.col(i).cast<double>();
      } else {
        Eigen::Index st = 0;
        for (size_t k = 0; k < K; k++) {
          const Eigen::Index n_k = fold_sizes[k];
          auto col = l1->l0_preds_folds[i][k].col(c);
          col.array() = (col.array() - mean) * s * masks.col(i).segment(st, n_k).cast<double>();
          st += n_k;
        }
      }
    }
  }
  if (params->write_l0_pred && !a.defer_write) write_block_l0_files(a.col0, files, params, l1, sout);

  log << "done (" << elapsed_ms(t0) << "ms) " << std::endl;
}

void write_block_l0_files(int64_t col0, in_files* files, param* params, ridgel1* l1, mstream& sout) {
  const Eigen::Index L0 = params->n_ridge_l0, N = params->n_geno_samples;
  const std::vector<int32_t>& fold_sizes = params->fold_sizes;
  MatrixXd gathered;
  for (int i = 0; i < params->n_pheno; i++) {
    if (!trait_analysed(*params, i)) continue;
    if (params->use_loocv || params->trait_mode == 3) {
      write_l0_file(files->l0_streams[i].get(), l1->l0_preds[i].middleCols(col0, L0), sout);
      continue;
    }
    gathered.resize(N, L0);
    Eigen::Index st = 0;
    for (size_t k = 0; k < fold_sizes.size(); k++) {
      const Eigen::Index n_k = fold_sizes[k];
      gathered.middleRows(st, n_k) = l1->l0_preds_folds[i][k].middleCols(col0, L0);
      st += n_k;
    }
    write_l0_file(files->l0_streams[i].get(), gathered, sout);
  }
}

void write_block_betas(int32_t block, int32_t bs, const std::vector<snp>& snps, in_files* files,
                       param* params, mstream& sout) {
  const std::string name = files->out_file + "_block" + std::to_string(block + 1) + ".betas";
  std::ofstream ofs;
  openStream(ofs, name, std::ios::out, sout);
  ofs << "TRAIT PARAM ";
  for (int32_t v = 0; v < bs; v++) ofs << snps[params->print_snp_counter++].id << " ";
  ofs << "\n";
  const double K = static_cast<double>(params->fold_sizes.size());
  for (size_t i = 0; i < params->l0_print_betas.size(); i++) {
    if (!trait_analysed(*params, static_cast<int>(i))) continue;
    MatrixXd& acc = params->l0_print_betas[i];
    acc /= K;
    for (Eigen::Index j = 0; j < acc.rows(); j++) {
      ofs << i + 1 << " " << j + 1 << " ";
      for (Eigen::Index v = 0; v < acc.cols(); v++) ofs << acc(j, v) << " ";
      ofs << "\n";
    }
  }
  closeStream(ofs, name);
}
