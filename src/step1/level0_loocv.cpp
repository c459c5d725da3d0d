// Leave-one-out level-0 ridge of one block: every sample's held-out
// prediction at every level-0 penalty from one eigen-decomposition of the
// block's Gram matrix and the hat-matrix identity, in sample tiles; then the
// block's columns are centred and scaled over each trait's analysed samples.
#include <chrono>
#include <cmath>
#include <iostream>
#include <vector>

#include <omp.h>

#include "frame/files.h"
#include "frame/threads.h"
#include "step1/level0.h"
#include "step1/level1.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

static int64_t elapsed_ms(std::chrono::system_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t0)
             .count() /
         1000000;
}

// Samples per task of the leave-one-out products: fixed, so that every
// value is the same whatever the team.
static constexpr int64_t kLooTile = 512;

void ridge_level_0_loocv(int32_t block, int64_t col0, const MatrixXd& G, bool write_files, in_files* files,
                         param* params, phenodt* pheno_data, ridgel0* l0, ridgel1* l1, mstream& sout,
                         std::ostringstream* held_log) {
  l0_progress log(sout, held_log);
  log << "   -calc level 0 ridge..." << std::flush;
  const auto t0 = std::chrono::system_clock::now();

  const MatrixXd& Y = params->test_l0 ? l0->y_work : pheno_data->phenotypes;
  const MatrixXb& masks = pheno_data->masks;
  const ArrayXd& lambda = params->lambda_l0;
  const int64_t N = G.cols(), P = Y.cols(), L0 = lambda.size();

  // Variants removed by the block test are left out of the ridge.
  const bool use_kept = params->test_l0 && l0->any_all_selected;
  const MatrixXd& V = l0->eig_vectors;
  const Eigen::Index bs = V.rows();

  // Shrinkage factors D(k, j) = 1 / (s_k + lambda_j).
  MatrixXd D(bs, L0);
  for (int64_t j = 0; j < L0; j++) D.col(j) = (l0->eig_values.array() + lambda(j)).inverse().matrix();

  // With --print: the block's coefficients of the first trait on the standardised genotypes.
  if (params->print_block_betas && bs > 0) {
    for (int64_t j = 0; j < L0; j++)
      l1->l0_snp_betas.col(j).segment(params->l0_snp_index, bs) =
          V * (D.col(j).array() * l0->vt_gty.col(0).array()).matrix();
  }

  // Per trait, the D-weighted projections of V'GY (bs x L0).
  std::vector<MatrixXd> DZ(P);
  for (int64_t p = 0; p < P; p++) DZ[p] = D.array().colwise() * l0->vt_gty.col(p).array();

  // Fixed tiles of samples on a team sized by the products (V' G alone is
  // 2 bs^2 N); each thread has its scratch, sized once.
  const int64_t n_tiles = (N + kLooTile - 1) / kLooTile;
  const double flops = 2.0 * static_cast<double>(bs) * static_cast<double>(N) *
                       (static_cast<double>(bs) + 2.0 * static_cast<double>(L0 * (P + 1)));
  const int team = team_size(flops, kFlopsPerThread, n_tiles);
  struct scratch {
    MatrixXd W, H, F;
  };
  std::vector<scratch> work(static_cast<size_t>(std::max(1, team)));
  const thread_team one(1);  // the library on one thread, inside the team or not
  error_carry errors("computing leave-one-out predictions of a block");
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (int64_t t = 0; t < n_tiles; t++)
    errors.run(t, [&] {
      scratch& w = work[team > 1 ? static_cast<size_t>(omp_get_thread_num()) : 0];
      const int64_t r0 = t * kLooTile, nr = std::min(kLooTile, N - r0);
      if (bs > 0) {
        if (use_kept)
          w.W.noalias() = V.transpose() * G(l0->kept_snp_index, Eigen::seqN(r0, nr));
        else
          w.W.noalias() = V.transpose() * G.middleCols(r0, nr);
        w.H.noalias() = w.W.array().square().matrix().transpose() * D;  // nr x L0 leverages
      } else {
        w.H.setZero(nr, L0);
      }
      for (int64_t p = 0; p < P; p++) {
        if (!trait_analysed(*params, static_cast<int>(p))) continue;
        if (bs > 0)
          w.F.noalias() = w.W.transpose() * DZ[p];
        else
          w.F.setZero(nr, L0);
        const ArrayXd y = Y.col(p).segment(r0, nr).array();
        l1->l0_preds[p].block(r0, col0, nr, L0) =
            ((w.F.array() - w.H.array().colwise() * y) / (1 - w.H.array())).matrix();
      }
    });
  errors.rethrow();

  if (params->debug && block < 5) {
    const int64_t np = std::min<int64_t>(P, 5), nrow = std::min<int64_t>(N, 5);
    std::cerr << "Ymat (Y1-Y5):\n" << Y.topLeftCorner(nrow, np) << "\n";
    if (!l1->l0_preds.empty() && l1->l0_preds[0].size() > 0)
      std::cerr << "Wmat (Y1):\n" << l1->l0_preds[0].block(0, col0, nrow, std::min<int64_t>(5, L0)) << "\n";
  }

  for (int64_t p = 0; p < P; p++) {
    if (!trait_analysed(*params, static_cast<int>(p))) continue;
    auto X = l1->l0_preds[p].middleCols(col0, L0);
    const ArrayXd m = masks.col(p).cast<double>();
    const double n_p = m.sum();
    X.array().colwise() *= m;
    for (int64_t j = 0; j < L0; j++) {
      const double mean = n_p > 0 ? X.col(j).sum() / n_p : 0;
      X.col(j).array() = (X.col(j).array() - mean) * m;
      const double ss = X.col(j).squaredNorm();
      // A column without spread (for example a block whose variants were all
      // removed) is stored as 0.
      const double sd = n_p > 1 ? std::sqrt(ss) / std::sqrt(n_p - 1) : 0;
      if (sd > 0 && std::isfinite(sd))
        X.col(j) /= sd;
      else
        X.col(j).setZero();
      if (params->print_block_betas && p == 0 && bs > 0) {
        auto bcol = l1->l0_snp_betas.col(j).segment(params->l0_snp_index, bs);
        if (sd > 0 && std::isfinite(sd))
          bcol /= sd;
        else
          bcol.setZero();
      }
    }
  }
  if (params->write_l0_pred && write_files) write_block_l0_files(col0, files, params, l1, sout);

  log << "done (" << elapsed_ms(t0) << "ms) " << std::endl;
}
