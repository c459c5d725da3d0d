// Leave-one-out level-1 ridge of quantitative traits: cross-validation sums
// from the hat-matrix identity, LOCO predictions from the leave-one-out
// coefficients (rank-one downdates of the whole-sample fit), and the step-1
// variant coefficients of --print.
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "run/data.h"
#include "frame/files.h"
#include "frame/threads.h"
#include "step1/level0.h"
#include "step1/level1.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;


// Trait i's level-1 response: its prepared column (0 outside its mask), less
// the genome-wide top-variant prediction with --test-l0.
static VectorXd level1_response(int i, const param* params, const phenodt* pheno_data, const ridgel1* l1) {
  VectorXd y = pheno_data->phenotypes.col(i).array() * pheno_data->masks.col(i).cast<double>();
  if (params->test_l0) y.array() -= l1->top_snp_preds[0].col(i).array() * pheno_data->masks.col(i).cast<double>();
  return y;
}

// NaN factors are passed over and an empty array counts as all ones. In the uniform path of
// ridge_level_1_loocv the factors are never multiplied in, so such entries do not reach the
// matrix.
static bool all_ones(const ArrayXd& f) {
  for (Eigen::Index l = 0; l < f.size(); l++)
    if (f(l) != 1 && !std::isnan(f(l))) return false;
  return true;
}

// Fills the sums that print_cv_table turns into MSE and Rsq, one row per trait and one column per
// penalty: slot 0 holds the sum of predictions p, 1 of the response y, 2 of p squared, 3 of y
// squared, 4 of p times y. Slot 1 stays at 0 here, and slot 5 is sized but not filled.
void ridge_level_1_loocv(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1, mstream& sout) {
  sout << "\n Level 1 ridge..." << std::flush;
  const int P = params->n_pheno;
  const int64_t J = params->n_ridge_l1;
  const int64_t N = params->n_geno_samples;
  const double C = static_cast<double>(pheno_data->covariates.cols());
  if (l1->cv_sums.size() < 6) l1->cv_sums.resize(6);
  for (int s = 0; s < 5; s++) l1->cv_sums[s] = MatrixXd::Zero(P, J);
  if (params->test_l0) {
    if (l1->cv_sums_test.size() < 6) l1->cv_sums_test.resize(6);
    for (int s = 0; s < 5; s++) l1->cv_sums_test[s] = MatrixXd::Zero(P, J);
  }
  // The sum of squares of the phenotype is not accumulated but set to samples minus covariates,
  // e.g. 1000 - 5 = 995. With --test-l0 the level-1 response is no longer the phenotype, so this
  // constant belongs to the test sums and chunk_sums adds up the other one.
  std::vector<MatrixXd>& syy_owner = params->test_l0 ? l1->cv_sums_test : l1->cv_sums;
  for (int i = 0; i < P; i++) syy_owner[3].row(i).array() += pheno_data->n_analyzed(i) - C;

  const int64_t BL = static_cast<int64_t>(params->total_n_block) * params->n_ridge_l0;
  // Holds boundaries, not sizes: chunk c covers the samples from chunks[c] up to but excluding
  // chunks[c + 1], hence one chunk fewer than entries.
  const std::vector<int64_t> chunks = sample_chunks(N, BL, kChunkBudgetBytes);
  if (params->verbose) sout << chunks.size() - 1 << " chunks...";
  sout << std::endl;

  for (int i = 0; i < P; i++) {
    if (!trait_analysed(*params, i)) continue;
    sout << "   -on phenotype " << i + 1 << " (" << files->pheno_names[i] << ")..." << std::flush;
    const auto t0 = std::chrono::system_clock::now();
    const int slot = l1_load_trait(i, files, params, l1, pheno_data, sout, false);

    MatrixXd& X = l1->l0_preds[slot];
    const auto mask = pheno_data->masks.col(i);
    // A zero row adds nothing to X'X or X'y and gives leverage 0 and prediction 0, so samples
    // outside the mask drop out of all sums below without further tests.
    for (Eigen::Index r = 0; r < X.rows(); r++)
      if (!mask(r)) X.row(r).setZero();
    const VectorXd y = level1_response(i, params, pheno_data, l1);
    // The phenotype before the top-variant prediction is taken off, which the test sums compare
    // against.
    const VectorXd y0 = pheno_data->phenotypes.col(i).array() * mask.cast<double>();
    const ArrayXd& lambdas = params->tau_l1[i];
    const ArrayXd& f = l1->l1_penalty_factors;
    const bool uniform = all_ones(f);
    const Eigen::Index Pc = X.cols();

    MatrixXd XtX;
    gram_matrix(X.transpose(), XtX);
    const VectorXd z = X.transpose() * y;

    // One decomposition for every penalty when the factors are all 1; else one per penalty.
    MatrixXd V;
    VectorXd d;
    eigen_workspace solver;  // the decomposition's scratch, one for every penalty
    // V goes in as the matrix and comes out as its eigenvectors, with the eigenvalues in d. With
    // uniform factors the penalty is left out, since it only shifts the eigenvalues; otherwise it
    // changes the eigenvectors too and must be on the diagonal beforehand.
    const auto decompose = [&](Eigen::Index j) {
      V = XtX;
      if (!uniform) V.diagonal().array() += lambdas(j) * f;
      sym_eigen(V, d, solver);
    };
    if (uniform) decompose(0);

    // Sums of penalty j over the samples of one chunk, from U = X_R V.
    MatrixXd U;
    // Relies on U having been formed from this same chunk and the current V; a stale U would mix
    // two bases.
    const auto chunk_sums = [&](Eigen::Index j, int64_t r0, int64_t nr) {
      // Inverse eigenvalues of the penalised matrix. For an eigenvalue 3 and a penalty 2 the
      // uniform case gives 1 / 5 = 0.2; in the other case d already contains the penalty.
      const ArrayXd e = uniform ? ArrayXd((d.array() + lambdas(j)).inverse()) : ArrayXd(d.array().inverse());
      const ArrayXd we = (V.transpose() * z).array() * e;
      // Leverage of each sample, the diagonal of the hat matrix, got from squared entries of U
      // without forming the matrix itself.
      const ArrayXd h = (U.array().square().matrix() * e.matrix()).array();
      const ArrayXd fit = (U * we.matrix()).array();
      const ArrayXd yc = y.segment(r0, nr).array();
      // Prediction of each sample by the fit that leaves it out, without refitting. With fit 0.5,
      // leverage 0.2 and response 1 it is (0.5 - 0.2) / 0.8 = 0.375.
      const ArrayXd p = (fit - h * yc) / (1 - h);
      l1->cv_sums[0](i, j) += p.sum();
      l1->cv_sums[2](i, j) += p.square().sum();
      l1->cv_sums[4](i, j) += (p * yc).sum();
      if (params->test_l0) {
        // This sum does not depend on the penalty, so it is added to the whole row once per chunk,
        // at the first penalty. Adding it at each j would count it J times.
        if (j == 0) l1->cv_sums[3].row(i).array() += yc.square().sum();
        // Puts the top-variant prediction back, so that pt is on the scale of the full phenotype
        // y0.
        const ArrayXd pt = p + l1->top_snp_preds[0].col(i).segment(r0, nr).array() * mask.segment(r0, nr).cast<double>();
        const ArrayXd y0c = y0.segment(r0, nr).array();
        l1->cv_sums_test[0](i, j) += pt.sum();
        l1->cv_sums_test[2](i, j) += pt.square().sum();
        l1->cv_sums_test[4](i, j) += (pt * y0c).sum();
      }
    };
    const auto form_u = [&](int64_t r0, int64_t nr) {
      if (Pc > 0) {
        // By fixed tiles of samples on a team sized by the product.
        U.resize(nr, Pc);
        // The work estimate is 2 * nr * Pc * Pc operations, e.g. 2e7 for 1000 samples and 100
        // predictors.
        product_by_row_tiles(X.middleRows(r0, nr), V, U,
                             team_size(2.0 * static_cast<double>(nr) * static_cast<double>(Pc) * static_cast<double>(Pc),
                                       kFlopsPerThread));
      } else
        U.setZero(nr, 0);
    };
    if (uniform) {
      // One U per chunk serves every penalty.
      for (size_t c = 0; c + 1 < chunks.size(); c++) {
        const int64_t r0 = chunks[c], nr = chunks[c + 1] - chunks[c];
        form_u(r0, nr);
        for (Eigen::Index j = 0; j < J; j++) chunk_sums(j, r0, nr);
      }
    } else {
      // The eigenvectors change with the penalty here, so decompose must come first and U is
      // formed anew for each pair of penalty and chunk.
      for (Eigen::Index j = 0; j < J; j++) {
        decompose(j);
        for (size_t c = 0; c + 1 < chunks.size(); c++) {
          const int64_t r0 = chunks[c], nr = chunks[c + 1] - chunks[c];
          form_u(r0, nr);
          chunk_sums(j, r0, nr);
        }
      }
    }
    sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl;
  }
  sout << std::endl;
}

// Fits all samples once at penalty index best, then derives each sample's own leave-one-out
// coefficients from that fit. Their products with the predictors, split by chromosome, go to
// predictions[0], which write_predictions then reads.
void Data::make_predictions_loocv(const int& ph, const int& best) {
  sout << "  * making predictions..." << std::flush;
  const auto t0 = std::chrono::system_clock::now();
  const int slot = l1_load_trait(ph, &files, &params, &l1_ests, &pheno_data, sout, true);

  MatrixXd& X = l1_ests.l0_preds[slot];
  const auto mask = pheno_data.masks.col(ph);
  for (Eigen::Index r = 0; r < X.rows(); r++)
    if (!mask(r)) X.row(r).setZero();
  const int64_t N = X.rows(), Pc = X.cols();
  const std::vector<int64_t> chunks = sample_chunks(N, Pc, kChunkBudgetBytes);
  if (params.verbose) sout << chunks.size() - 1 << " chunks..." << std::flush;
  const VectorXd y = level1_response(ph, &params, &pheno_data, &l1_ests);

  // Whole-sample fit at the chosen penalty.
  MatrixXd V;
  gram_matrix(X.transpose(), V);
  V.diagonal().array() += params.tau_l1[ph](best) * l1_ests.l1_penalty_factors;
  VectorXd e;
  {
    eigen_workspace solver;
    sym_eigen(V, e, solver);
  }
  // Formed explicitly because each chunk multiplies it with its samples to get both leverages and
  // coefficient changes.
  const MatrixXd Ainv = V * e.cwiseInverse().asDiagonal() * V.transpose();
  const VectorXd beta = Ainv * (X.transpose() * y);
  const VectorXd u = y - X * beta;

  MatrixXd& chrom_preds = predictions[0];
  chrom_preds.setZero(N, n_chrom_blocks);
  const std::vector<l1_chrom_span> spans = l1_chrom_spans(chr_map, params.n_ridge_l0, l1_ests.chr_removed_counts);
  MatrixXd M, Bm;
  for (size_t c = 0; c + 1 < chunks.size(); c++) {
    const int64_t r0 = chunks[c], nr = chunks[c + 1] - chunks[c];
    const auto XR = X.middleRows(r0, nr);
    M.noalias() = Ainv * XR.transpose();  // P x nr
    // Row sums of the elementwise product give only the diagonal of XR * Ainv * XR', avoiding an
    // nr x nr matrix.
    const ArrayXd h = (XR.array() * M.transpose().array()).rowwise().sum();
    // Leave-one-out coefficients, one column per sample of the chunk.
    const ArrayXd shift = u.segment(r0, nr).array() / (1 - h);
    // Sample i's coefficients are beta - Ainv * x_i * u_i / (1 - h_i). A residual of 0.4 with
    // leverage 0.2 gives a shift of 0.5.
    Bm = (-M) * shift.matrix().asDiagonal();
    Bm.colwise() += beta;
    for (size_t g = 0; g < spans.size(); g++) {
      const l1_chrom_span& s = spans[g];
      // A chromosome whose predictors were all removed keeps the 0 set by setZero, but still
      // receives its top-variant part below.
      if (s.n_cols > 0)
        chrom_preds.col(g).segment(r0, nr) =
            (XR.middleCols(s.first, s.n_cols).array() * Bm.middleRows(s.first, s.n_cols).transpose().array())
                .rowwise()
                .sum()
                .matrix();
      // Level 1 was fitted without the top-variant prediction, so each chromosome gets its own
      // share back. No mask is needed, as loco_row writes NA for excluded samples.
      if (params.test_l0) chrom_preds.col(g).segment(r0, nr) += l1_ests.top_snp_preds[s.chrom].col(ph).segment(r0, nr);
    }
  }

  if (params.print_block_betas) print_snp_betas(beta);
  write_predictions(ph);
  sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl << std::endl;
}

// Carries the level-1 coefficients back to single variants: BETA sums, over the level-0 penalties,
// a variant's level-0 effect times the coefficient of its block's predictor. BETA_level_0 is the
// same sum without those weights.
void Data::print_snp_betas(const Eigen::Ref<const VectorXd>& a) {
  const std::string name = files.out_file + "_step1_betas.txt";
  std::ofstream ofs;
  openStream(ofs, name, std::ios::out | std::ios::trunc, sout);

  // Coefficients in the full predictor layout: a predictor removed by the
  // screening counts as 0.
  const int64_t L0 = params.n_ridge_l0, BL = static_cast<int64_t>(params.total_n_block) * L0;
  VectorXd full = VectorXd::Zero(BL);
  const int ph = 0;  // --print runs have one trait
  // Spreads the compact coefficients over the kept positions. With usable flags 1, 0, 1 and a =
  // (0.3, 0.5), full becomes (0.3, 0, 0.5). An empty l0_usable means nothing was removed.
  for (int64_t q = 0, k = 0; q < BL && k < a.size(); q++)
    if (l1_ests.l0_usable.size() == 0 || l1_ests.l0_usable(q, ph)) full(q) = a(k++);

  std::ostringstream os;
  os << "SNP\tCHROM\tGENPOS\tALLELE0\tALLELE1\tBETA_level_0\tBETA\n";
  // Variants in the order level 0 read them: a chromosome's blocks start at
  // its first variant (variants past a block cap are not in any block).
  int64_t t = 0, chr_first = 0;
  for (const auto& kv : chr_map) {
    int64_t q = chr_first;
    // Advanced before the skip below, so a chromosome without blocks still moves the start of the
    // next one. Chromosomes of 100 and 80 variants start at 0 and 100.
    chr_first += kv.second.empty() ? 0 : kv.second[0];
    if (kv.second.size() < 2 || kv.second[1] <= 0) continue;
    const int n_v = kv.second[0], n_b = kv.second[1];
    for (int b = 0; b < n_b; b++) {
      int32_t s_b = 0;
      get_block_size(params.block_size, n_v, b, s_b);
      for (int32_t v = 0; v < s_b; v++, q++) {
        const snp& sn = snpinfo[q];
        double b0 = 0, b1 = 0;
        for (int64_t k = 0; k < L0; k++) {
          b0 += l1_ests.l0_snp_betas(q, k);
          b1 += full(t * L0 + k) * l1_ests.l0_snp_betas(q, k);
        }
        os << sn.id << "\t" << sn.chrom << "\t" << sn.physpos << "\t" << sn.allele1 << "\t" << sn.allele2
           << "\t" << b0 << "\t" << b1 << "\n";
      }
      // Counts blocks across chromosomes, since block t owns the predictors from t * L0 on; with 5
      // level-0 penalties, block 3 starts at 15.
      t++;
    }
  }
  ofs << os.str();
  closeStream(ofs, name);
}
