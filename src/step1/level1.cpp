// Level-1 predictor screening and penalty grids, and the K-fold level-1 ridge
// of quantitative traits with its LOCO predictions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <boost/math/distributions/beta.hpp>
#include <omp.h>

#include "run/data.h"
#include "frame/files.h"
#include "frame/threads.h"
#include "step1/level0.h"
#include "step1/level1.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;


// Splits n rows into chunks of about budget_bytes each, at 8 bytes per value, and returns the
// chunk starts followed by n, so chunk c spans starts[c] to starts[c + 1]. The number of chunks is
// held between 1 and n; with n = 0 the result is 0, 0, a single empty chunk.
std::vector<int64_t> sample_chunks(int64_t n, int64_t cols, int64_t budget_bytes) {
  const double bytes = 8.0 * static_cast<double>(n) * static_cast<double>(cols);
  int64_t nc = static_cast<int64_t>(std::ceil(bytes / static_cast<double>(budget_bytes)));
  nc = std::max<int64_t>(1, std::min<int64_t>(nc, std::max<int64_t>(n, 1)));
  // The division rounds down and the last chunk takes the remainder: 10 rows in 3 chunks give m =
  // 3 and starts 0, 3, 6, 10.
  const int64_t m = n / nc;
  std::vector<int64_t> starts;
  for (int64_t c = 0; c < nc; c++) starts.push_back(c * m);
  starts.push_back(n);
  return starts;
}

// Lays the chromosomes' level-1 columns end to end in ascending chromosome order. The offsets hold
// for matrices already narrowed by check_l0, and removed_counts must come from the same trait's
// screening, or the spans point at the wrong columns.
std::vector<l1_chrom_span> l1_chrom_spans(const std::map<int, std::vector<int>>& chr_map, int L0,
                                          const Eigen::ArrayXi& removed_counts) {
  std::vector<l1_chrom_span> spans;
  int64_t o = 0;
  for (const auto& kv : chr_map) {
    // A chromosome without blocks gets no span, so a span's position in the result is not its
    // chromosome number.
    if (kv.second.size() < 2 || kv.second[1] <= 0) continue;
    l1_chrom_span s;
    s.chrom = kv.first;
    s.first = o;
    const int64_t removed = (kv.first >= 1 && kv.first <= removed_counts.size()) ? removed_counts(kv.first - 1) : 0;
    // With 3 blocks, L0 = 5 and 4 columns removed, the span is 3 * 5 - 4 = 11 columns wide.
    s.n_cols = static_cast<int64_t>(kv.second[1]) * L0 - removed;
    spans.push_back(s);
    o += s.n_cols;
  }
  return spans;
}

// Mean raw phenotype over the trait's analysed samples; check_l0 uses it to turn the grid into
// penalties for trait mode 2.
double l1_mean_count(const phenodt& pheno_data, int ph) {
  // Samples not analysed for the trait may hold the missing-value code.
  const double total =
      pheno_data.masks.col(ph).select(pheno_data.phenotypes_raw.col(ph), 0.0).sum();
  return total / pheno_data.n_analyzed(ph);
}

// ------------------------------------------------------------------ screening

// Blocks whose values lie at or below the k-th smallest are dropped.
static void removal_rule(const ArrayXd& v, const ArrayXd& s, int ph, param* params, ridgel1* l1,
                         mstream& sout, bool silent) {
  const int64_t n = v.size(), L0 = params->n_ridge_l0;
  if (!silent) sout << "removing the least " << params->rm_l0_pct << "% significant block level 0 predictors...";
  // Rounded down: 200 blocks at 10 percent give k = 20, and the threshold is then s(19), the 20th
  // smallest value.
  const int64_t k = static_cast<int64_t>(static_cast<double>(n) * 0.01 * params->rm_l0_pct);
  if (k >= n) throw std::string("invalid proportion specified for --rm-l0-pct");
  // A proportion too small to reach one block removes nothing.
  if (k <= 0) return;
  const double t = s(k - 1);
  for (int64_t b = 0; b < n; b++) {
    // Blocks tied with the threshold go too, so more than k can be dropped. Written as a negation,
    // the test keeps a block whose value is NaN.
    if (!(v(b) <= t)) continue;
    l1->l0_usable.col(ph).segment(b * L0, L0).setConstant(false);
    // Chromosome codes start at 1 and the counts at 0. l1_chrom_spans subtracts these counts, so
    // they must change together with l0_usable.
    l1->chr_removed_counts(l1->select_l0_ids(b) - 1) += static_cast<int>(L0);
  }
}

// Blocks above an upper bound keep only their last predictor, unpenalised.
static void upper_bound_rule(const ArrayXd& v, const ArrayXd& s, int ph, param* params, ridgel1* l1,
                             mstream& sout, bool silent) {
  const int64_t n = v.size(), L0 = params->n_ridge_l0;
  const int64_t q1 = n / 4, q2 = n / 2, q3 = q1 + q2;
  // Just above the largest value, so no block is selected unless the steps below lower the bound.
  double U = s(n - 1) + 1e-6;
  if (n >= 2) {
    // The values are compared on the -log10 scale with the 0.025 / n quantile of a uniform order
    // statistic. For n = 100 the largest value is set against Beta(1, 99), whose quantile at
    // 0.00025 is about 2.5e-6, so it must reach about 5.6.
    const double p = 0.025 / static_cast<double>(n);
    int64_t counted = 0, l_stop = n - 1;
    for (int64_t t = 0;; t++) {
      const int64_t l = n - 1 - t;
      boost::math::beta_distribution<double> dist(static_cast<double>(t + 1), static_cast<double>(n - 1 - t));
      const double e = -std::log10(boost::math::quantile(dist, p));
      l_stop = l;
      // Walks down from the largest value and stops at the first one below its own limit; later
      // values are not examined.
      if (e > s(l)) break;
      if (l >= 2) counted++;
      // The second Beta parameter equals l and must stay positive, so the walk ends before l = 0.
      if (l <= 1) break;
    }
    // The bound becomes the smallest value of the run that passed. A positive count means at least
    // one step was completed, so l_stop + 1 is a valid index.
    if (counted > 0) U = s(l_stop + 1);
  }
  // Size at which the selection is cut back: for 100 blocks m = 5. If 5 or more reach U, it is
  // raised to the upper quartile plus three interquartile ranges when that is larger; if 5 or more
  // still remain, U becomes s(95), which leaves the top 5 and ties with the last of them.
  const int64_t m = static_cast<int64_t>(std::ceil(0.05 * static_cast<double>(n)));
  const auto n_above = [&]() { return static_cast<int64_t>((v >= U).count()); };
  if (n_above() >= m) U = std::max(s(q3) + 3 * (s(q3) - s(q1)), U);
  if (n_above() >= m) U = s(n - m);
  if (!silent) sout << n_above() << "/" << n << " blocks selected (Upper bound = " << U << ")...";
  for (int64_t b = 0; b < n; b++) {
    if (!(v(b) >= U)) continue;
    l1->l0_usable.col(ph).segment(b * L0, L0 - 1).setConstant(false);
    // Indexed by the full block layout, since check_l0 compacts the factors only after screening.
    // A factor of 0 takes the penalty off this column in ridge_solutions.
    l1->l1_penalty_factors(b * L0 + L0 - 1) = 0;
    l1->chr_removed_counts(l1->select_l0_ids(b) - 1) += static_cast<int>(L0 - 1);
  }
}

// Checks the screening input, then applies one of two rules to the trait's block values: removal
// of the weakest when rm_l0_pct is set, otherwise the upper bound. Both expect v in block order
// and s as its ascending copy.
static void screen_blocks(int ph, param* params, ridgel1* l1, mstream& sout, bool silent) {
  const int64_t n = params->total_n_block;
  if (l1->select_l0_values.rows() != n || l1->select_l0_values.cols() <= ph || l1->select_l0_ids.size() != n)
    throw std::string(
        "--select-l0 needs one value per block and phenotype from a file; "
        "it cannot be used together with --test-l0.");
  // The codes index chr_removed_counts in both rules, so they are checked before either runs.
  for (int64_t b = 0; b < n; b++)
    if (l1->select_l0_ids(b) < 1 || l1->select_l0_ids(b) > l1->chr_removed_counts.size())
      throw "invalid chromosome code in --select-l0 file at line " + std::to_string(b + 1) + ".";
  const ArrayXd v = l1->select_l0_values.col(ph).array();
  ArrayXd s = v;
  std::sort(s.data(), s.data() + s.size());
  if (!silent) sout << "checking level 0 predictors for strength of associations with phenotype...";
  if (!silent && params->debug)
    std::cout << "[ Q1=" << s(n / 4) << ", Q2=" << s(n / 2) << ", Q3=" << s(n / 4 + n / 2) << " ]...";
  if (params->rm_l0_pct != 0)
    removal_rule(v, s, ph, params, l1, sout, silent);
  else
    upper_bound_rule(v, s, ph, params, l1, sout, silent);
}

// Keeps columns idx of M (n x cols) in place, in row chunks.
static void keep_columns_chunked(MatrixXd& M, const std::vector<int>& idx) {
  const int64_t n = M.rows(), K = static_cast<int64_t>(idx.size());
  const std::vector<int64_t> starts = sample_chunks(n, M.cols(), kChunkBudgetBytes);
  MatrixXd tmp;
  for (size_t c = 0; c + 1 < starts.size(); c++) {
    const int64_t r0 = starts[c], nr = starts[c + 1] - starts[c];
    // The copy is needed because source and destination columns overlap within M; chunking keeps
    // it small compared with a second full matrix.
    tmp = M(Eigen::seqN(r0, nr), idx);
    M.block(r0, 0, nr, K) = tmp;
  }
  // The kept columns now lie at the front, and the resize preserves those while dropping the rest.
  M.conservativeResize(n, K);
}

// Screens one trait's level-0 predictors, narrows its stored matrices to the kept columns and,
// unless silent, turns the trait's grid into penalties. Removed counts and penalty factors are
// shared between traits and describe the last trait checked, so a later step for another trait
// must call this again first.
void check_l0(const int& ph, const int& slot, param* params, ridgel1* l1, const phenodt* pheno_data,
              mstream& sout, const bool& silent) {
  const int64_t B = params->total_n_block, L0 = params->n_ridge_l0, BL = B * L0;
  if (l1->l0_usable.rows() != BL || l1->l0_usable.cols() <= ph)
    l1->l0_usable = MatrixXb::Constant(BL, std::max<int64_t>(params->n_pheno, ph + 1), true);
  // Starting again from all columns makes a repeated call for the same trait reach the same
  // selection.
  l1->l0_usable.col(ph).setConstant(true);
  l1->chr_removed_counts = Eigen::ArrayXi::Zero(params->n_chrom);
  l1->l1_penalty_factors = ArrayXd::Ones(BL);

  if (params->select_l0) screen_blocks(ph, params, l1, sout, silent);

  const int64_t K = l1->l0_usable.col(ph).count();
  if (K < BL) {
    std::vector<int> idx;
    idx.reserve(K);
    for (int64_t q = 0; q < BL; q++)
      if (l1->l0_usable(q, ph)) idx.push_back(static_cast<int>(q));
    // Leave-one-out runs and trait mode 3 hold one matrix per trait; the others hold one per fold.
    if (params->use_loocv || params->trait_mode == 3) {
      MatrixXd& M = l1->l0_preds[slot];
      // A matrix kept in memory was already narrowed by an earlier call. The width test stops idx,
      // which refers to the full layout, from being applied to it twice.
      if (M.cols() == BL) keep_columns_chunked(M, idx);
    } else {
      for (MatrixXd& M : l1->l0_preds_folds[slot])
        if (M.cols() == BL) M = M(Eigen::all, idx).eval();
    }
    // The factors were rebuilt at full length above, so they are compacted on each call, unlike
    // the matrices. The eval avoids reading the array while it is being overwritten.
    l1->l1_penalty_factors = l1->l1_penalty_factors(idx).eval();
  }

  // The conversion below overwrites the grid in place. A second pass would treat penalties as
  // proportions, so repeat calls for a trait must be silent.
  if (silent) return;
  ArrayXd& grid = params->tau_l1[ph];
  const double Kd = static_cast<double>(K);
  switch (params->trait_mode) {
    case 0:
      // A proportion h of the grid becomes K(1 - h) / h: with K = 100, h = 0.5 gives 100 and h =
      // 0.01 gives 9900.
      grid = Kd * (1 - grid) / grid;
      break;
    case 1:
      grid = Kd * (1 - grid) / grid * 0.3039635509270133;
      break;
    case 2: {
      const double mean = l1_mean_count(*pheno_data, ph);
      // With K = 100, h = 0.5 and a mean count of 1 this is 100 / log(2), about 144.3.
      grid = Kd / (1 + grid / ((1 - grid) * mean)).log();
      break;
    }
    default: {
      if (params->t2e_l1_pi6) {
        grid = Kd * (1 - grid) / grid * 0.6079271018540267;
        break;
      }
      const int64_t J = params->n_ridge_l1;
      const double lmax = pheno_data->cox_lambda_max(ph);
      // This path replaces the grid's earlier values and falls geometrically from lmax to 1e-6
      // lmax: J = 4 gives factors 1, 1e-2, 1e-4 and 1e-6.
      grid.resize(J);
      // A path of one value is the largest penalty alone.
      for (int64_t k = 0; k < J; k++)
        grid(k) = J > 1 ? lmax * std::exp(static_cast<double>(k) * std::log(1e-6) / static_cast<double>(J - 1)) : lmax;
      break;
    }
  }
}

// Makes a trait's predictors ready and returns the slot holding them. With predictions on file the
// traits share slot 0, so loading one trait replaces the previous one; otherwise each has its own
// slot. Reading comes before check_l0, which narrows what was read.
int l1_load_trait(int ph, in_files* files, param* params, ridgel1* l1, const phenodt* pheno_data, mstream& sout,
                  bool silent) {
  const int slot = params->write_l0_pred ? 0 : ph;
  if (params->write_l0_pred) read_l0(ph, slot, files, params, l1, sout);
  check_l0(ph, slot, params, l1, pheno_data, sout, silent);
  return slot;
}

// ------------------------------------------------------ K-fold level 1 (QT)

// Zeroes the rows of samples masked for the trait: they take no part in the
// level-1 fit nor in its cross-validation sums.
static void mask_rows(MatrixXd& M, const Eigen::Ref<const ArrayXb>& mask) {
  // A zero row adds nothing to X'X or X'y and gets a fitted value of 0.
  for (Eigen::Index r = 0; r < M.rows(); r++)
    if (!mask(r)) M.row(r).setZero();
}

// Ridge solutions of (A + lambda_j diag(f)) beta = b for every penalty. With
// uniform factors A is replaced by its eigenvectors (no copy of a matrix that
// may take most of the memory); otherwise A is kept. work: the solver's scratch.
static void ridge_solutions(MatrixXd& A, const VectorXd& b, const ArrayXd& lambdas, const ArrayXd& f,
                            bool uniform, MatrixXd& Beta, eigen_workspace& work) {
  const Eigen::Index P = A.rows(), J = lambdas.size();
  Beta.resize(P, J);
  if (P == 0) return;
  VectorXd d;
  if (uniform) {
    // A now holds the eigenvectors, so the caller's Gram is lost. One decomposition serves all
    // penalties: each coordinate of V'b is divided by d + lambda, for example 10 / (4 + 1) = 2,
    // and rotated back.
    sym_eigen(A, d, work);
    const VectorXd w = A.transpose() * b;
    MatrixXd Wl(P, J);
    for (Eigen::Index j = 0; j < J; j++) Wl.col(j) = w.array() / (d.array() + lambdas(j));
    Beta.noalias() = A * Wl;
    return;
  }
  MatrixXd V;
  for (Eigen::Index j = 0; j < J; j++) {
    // Unequal factors change the eigenvectors with each penalty, so a fresh copy of A is
    // decomposed per lambda.
    V = A;
    V.diagonal().array() += lambdas(j) * f;
    sym_eigen(V, d, work);
    Beta.col(j).noalias() = V * ((V.transpose() * b).array() / d.array()).matrix();
  }
}

// Tells whether the single-decomposition route of ridge_solutions applies. NaN entries are passed
// over, and that route does not read the factors.
static bool all_ones(const ArrayXd& f) {
  for (Eigen::Index l = 0; l < f.size(); l++)
    if (f(l) != 1 && !std::isnan(f(l))) return false;
  return true;
}

// Fits each analysed trait's ridge with one fold left out at a time, keeps the coefficients per
// fold for make_predictions, and accumulates over the held-out samples the sums for each penalty.
void ridge_level_1(in_files* files, param* params, phenodt* pheno_data, ridgel1* l1, mstream& sout) {
  sout << "\n Level 1 ridge..." << std::endl << std::flush;
  const int P = params->n_pheno;
  const int64_t J = params->n_ridge_l1;
  const std::vector<int32_t>& sizes = params->fold_sizes;
  const size_t K = sizes.size();
  if (l1->cv_sums.size() < 6) l1->cv_sums.resize(6);
  // The five sums are, in order, predictions, phenotype, squared predictions, squared phenotype
  // and their cross-product.
  for (int s = 0; s < 5; s++) l1->cv_sums[s] = MatrixXd::Zero(P, J);
  if (params->test_l0) {
    if (l1->cv_sums_test.size() < 6) l1->cv_sums_test.resize(6);
    for (int s = 0; s < 5; s++) l1->cv_sums_test[s] = MatrixXd::Zero(P, J);
  }
  l1->l1_xty_folds.resize(K);
  if (static_cast<int>(l1->l1_beta_folds.size()) < P) l1->l1_beta_folds.resize(P);

  for (int i = 0; i < P; i++) {
    if (!trait_analysed(*params, i)) continue;
    sout << "   -on phenotype " << i + 1 << " (" << files->pheno_names[i] << ")..." << std::flush;
    const auto t0 = std::chrono::system_clock::now();
    // The non-silent load converts this trait's grid, so it must precede any use of tau_l1 here.
    const int slot = l1_load_trait(i, files, params, l1, pheno_data, sout, false);

    std::vector<MatrixXd>& X = l1->l0_preds_folds[slot];
    const ArrayXd& lambdas = params->tau_l1[i];
    const ArrayXd& f = l1->l1_penalty_factors;
    const bool uniform = all_ones(f);
    const Eigen::Index Pc = X.empty() ? 0 : X[0].cols();

    // Fold cross-products over the trait's analysed samples only. With many
    // small blocks a Q x Q Gram is the largest thing the run holds, so the
    // fold Grams are not kept: their total is summed one at a time, and each
    // fold's Gram is formed again (the same rank-k update, the same bits) when
    // the fold is left out.
    MatrixXd A = MatrixXd::Zero(Pc, Pc), G;
    VectorXd b = VectorXd::Zero(Pc);
    std::vector<VectorXd> y(K);
    int64_t start = 0;
    for (size_t k = 0; k < K; k++) {
      // Folds are consecutive runs of samples; start is the fold's offset into the mask over all
      // samples.
      const auto mk = pheno_data->masks.col(i).segment(start, sizes[k]);
      mask_rows(X[k], mk);
      y[k] = l1->y_folds[i][k].col(0);
      for (Eigen::Index r = 0; r < y[k].size(); r++)
        if (!mk(r)) y[k](r) = 0;
      gram_matrix(X[k].transpose(), G);
      l1->l1_xty_folds[k].noalias() = X[k].transpose() * y[k];
      A += G;
      b += l1->l1_xty_folds[k];
      start += sizes[k];
    }

    l1->l1_beta_folds[i].resize(K);
    // The fold solves, side by side on one thread each where that pays
    // and their matrices fit (level1_fold_team); their sums are added in
    // fold order afterwards.
    const int team = level1_fold_team(*params, Pc, uniform, run_threads());
    std::vector<MatrixXd> fold_gram(std::max(1, team)), Yhats(K);
    std::vector<eigen_workspace> fold_work(std::max(1, team));  // the solver's scratch, one per thread
    // The loop's Gram is released before the threads allocate their own.
    G.resize(0, 0);
    // An exception must not leave an OpenMP region, so it is held here and rethrown after the
    // loop.
    error_carry errors("solving a level-1 fold");
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (size_t k = 0; k < K; k++)
      errors.run(static_cast<int64_t>(k), [&] {
        // Index of the thread's scratch; it hides the outer slot, which selects the trait's
        // predictors.
        const int slot = team > 1 ? omp_get_thread_num() : 0;
        MatrixXd& Gk = fold_gram[slot];
        gram_matrix(X[k].transpose(), Gk);
        // Subtracting the held-out fold from the total spares summing the other K - 1 folds.
        // ridge_solutions may overwrite Gk, which is formed afresh for each fold.
        Gk = A - Gk;  // the training folds' Gram
        const VectorXd b_k = b - l1->l1_xty_folds[k];
        MatrixXd& Beta = l1->l1_beta_folds[i][k];
        ridge_solutions(Gk, b_k, lambdas, f, uniform, Beta, fold_work[slot]);
        Yhats[k].noalias() = X[k] * Beta;
      });
    errors.rethrow();
    fold_gram.clear();
    fold_work.clear();
    start = 0;
    for (size_t k = 0; k < K; k++) {
      MatrixXd& Yhat = Yhats[k];
      const VectorXd& yk = y[k];
      l1->cv_sums[0].row(i) += Yhat.colwise().sum();
      l1->cv_sums[1].row(i).array() += yk.sum();
      l1->cv_sums[2].row(i) += Yhat.colwise().squaredNorm();
      l1->cv_sums[3].row(i).array() += yk.squaredNorm();
      l1->cv_sums[4].row(i) += yk.transpose() * Yhat;
      if (params->test_l0) {
        const auto mk = pheno_data->masks.col(i).segment(start, sizes[k]);
        const VectorXd t = l1->top_snp_preds[0].col(i).segment(start, sizes[k]).array() * mk.cast<double>();
        const VectorXd y0 = pheno_data->phenotypes.col(i).segment(start, sizes[k]).array() * mk.cast<double>();
        // Changes the predictions in place, so the sums in cv_sums must be taken first. The added
        // term is zero for masked samples, which therefore still contribute nothing.
        Yhat.colwise() += t;
        l1->cv_sums_test[0].row(i) += Yhat.colwise().sum();
        l1->cv_sums_test[1].row(i).array() += y0.sum();
        l1->cv_sums_test[2].row(i) += Yhat.colwise().squaredNorm();
        l1->cv_sums_test[3].row(i).array() += y0.squaredNorm();
        l1->cv_sums_test[4].row(i) += y0.transpose() * Yhat;
      }
      start += sizes[k];
    }
    sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl;
  }
  sout << std::endl;
}

// Builds one trait's per-chromosome predictions from the fold coefficients at penalty column best,
// so ridge_level_1 must have run for the trait.
void Data::make_predictions(const int& ph, const int& best) {
  sout << "  * making predictions..." << std::flush;
  const auto t0 = std::chrono::system_clock::now();
  // Silent, so the converted penalties stay as they are, while the removed counts are rebuilt for
  // this trait.
  const int slot = l1_load_trait(ph, &files, &params, &l1_ests, &pheno_data, sout, true);

  const std::vector<MatrixXd>& X = l1_ests.l0_preds_folds[slot];
  const std::vector<int32_t>& sizes = params.fold_sizes;
  const size_t K = sizes.size();
  const std::vector<MatrixXd>& betas = l1_ests.l1_beta_folds[ph];

  if (params.print_block_betas) {
    VectorXd a = VectorXd::Zero(X.empty() ? 0 : X[0].cols());
    // The printed coefficients are the plain average over the K folds, appended as one line per
    // trait.
    for (size_t k = 0; k < K; k++) a += betas[k].col(best);
    a *= 1.0 / static_cast<double>(K);
    const std::string name = files.out_file + "_level1.betas";
    std::ofstream ofs;
    openStream(ofs, name, std::ios::out | std::ios::app, sout);
    ofs << ph + 1 << " " << a.transpose() << "\n";
    closeStream(ofs, name);
  }

  MatrixXd& chrom_preds = predictions[0];
  chrom_preds.setZero(params.n_geno_samples, n_chrom_blocks);
  const std::vector<l1_chrom_span> spans = l1_chrom_spans(chr_map, params.n_ridge_l0, l1_ests.chr_removed_counts);
  // The explicit reference return type keeps the lambda from copying a fold's matrix on each call.
  kfold_chrom_preds([&](size_t k) -> const MatrixXd& { return X[k]; }, betas, best, spans, sizes, chrom_preds);
  if (params.test_l0)
    for (size_t g = 0; g < spans.size(); g++) chrom_preds.col(g) += l1_ests.top_snp_preds[spans[g].chrom].col(ph);

  write_predictions(ph);
  sout << "done (" << l1_elapsed_ms(t0) << "ms) " << std::endl << std::endl;
}
