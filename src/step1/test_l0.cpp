// Level-0 association testing (--test-l0): per block and trait, forward
// conditional selection of variants whose chi-square statistic reaches the
// threshold; the selected variants' predictions are taken out of the working
// traits and kept per chromosome, and variants flagged for every trait are
// left out of the block's ridge.
#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/math/distributions/chi_squared.hpp>

#include "frame/files.h"
#include "step1/level0.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Screens one genotype block against the traits one after another. Each trait goes through forward
// selection, its working copy loses the selected variants' predictions, and G y is recomputed, so
// later blocks test what is left of the trait. Flags are then combined over traits: rows flagged
// for every trait drop out, and the matrices for the ridge are cut down or decomposed. Blocks
// therefore have to pass through in sequence, since y_work and n_selected_total carry over from
// one to the next.
static int64_t elapsed_ms(std::chrono::system_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t0)
             .count() /
         1000000;
}

// Solves gtg_SS x = rhs (S the selected variants) in the cheapest form for its size.
static MatrixXd solve_selected(const MatrixXd& gss, const MatrixXd& rhs, double d) {
  // With one selected variant gss is not read: its only entry is taken to be d, so d must be the
  // shared diagonal of gtg.
  const Eigen::Index s = gss.rows();
  if (s == 1) return rhs / d;
  if (s <= 4) return gss.inverse() * rhs;
  return gss.llt().solve(rhs);
}

// Works from gtg and G y alone, reading genotypes only to build predictions. On entry gty must
// match the current y_work. A block of one variant returns with a count of zero and leaves trait
// and flags as they were.
static void apply_iter_cond(const int& chrom, const int& /*block*/, const int& ph, ridgel0& l0, ridgel1& l1,
                            geno_block* gblock, const snp* first, const param& params) {
  l0.n_selected_block(ph) = 0;
  const MatrixXd& G = gblock->genotypes;
  const Eigen::Index bs = G.rows();
  if (bs == 1) return;

  boost::math::chi_squared_distribution<double> chi1(1);
  // Upper-tail quantile with 1 degree of freedom: a p-value threshold of 0.05 gives about 3.84.
  const double T_thr = boost::math::quantile(boost::math::complement(chi1, params.l0_pval_thr));

  const MatrixXd& gtg = l0.gtg;
  const VectorXd g = l0.gty.col(ph);
  // The rows are standardised, so the first diagonal entry stands for every variant's sum of
  // squares; it also sets the degrees of freedom below.
  const double d = gtg(0, 0);
  const double yy = l0.y_work.col(ph).squaredNorm();

  std::vector<Eigen::Index> S, cand;
  for (Eigen::Index j = 0; j < bs; j++) cand.push_back(j);
  VectorXd q = VectorXd::Zero(G.cols());
  // Current beta, residual variance and variance factor of every variant.
  ArrayXd beta = g.array() / d;
  // Variants selected in earlier blocks each cost a degree of freedom: d = 1000 with 3 selected so
  // far gives 996.
  const double df0 = d - 1 - l0.n_selected_total(ph);
  ArrayXd s2 = (yy - g.array() * beta) / df0;
  ArrayXd v = ArrayXd::Constant(bs, 1 / d);

  double last_max = 0;
  for (int round = 1;; round++) {
    // Stops while one variant is still unflagged. If linkage disequilibrium flagged all of them at
    // once, the count is 0 and the empty candidate list ends the loop instead.
    if (static_cast<int64_t>((!l0.top_snp_flags.col(ph).array()).count()) == 1) break;
    Eigen::Index best = -1;
    double T_best = 0;
    for (Eigen::Index c : cand) {
      const double T = beta(c) * beta(c) / (s2(c) * v(c));
      if (best < 0 || T > T_best) {
        best = c;
        T_best = T;
      }
    }
    last_max = best < 0 ? 0 : T_best;
    if (best < 0 || T_thr > T_best) break;

    const Eigen::Index i = best;
    S.push_back(i);
    l0.top_snp_flags(i, ph) = true;
    if (params.debug)
      std::cout << "round " << round << " - top SNP '" << first[i].id << "'" << ": chisq=" << T_best
                << "/beta=" << beta(i) << "/vy=" << s2(i) << "\n";
    l0.n_selected_block(ph) += 1;
    // Uses the effect conditional on the variants selected before this one; contributions already
    // in q are not refitted.
    q += beta(i) * G.row(i).transpose();
    // Variants in strong linkage disequilibrium with the selected one.
    for (Eigen::Index j = 0; j < bs; j++) {
      // With a diagonal of 100, a cross-product of 95 gives 0.9025 and is flagged, while 94 gives
      // 0.8836 and stays. Variants flagged here do not count as selected.
      const double r2 = gtg(i, j) * gtg(i, j) / (gtg(i, i) * gtg(j, j));
      if (r2 > 0.9) l0.top_snp_flags(j, ph) = true;
    }
    cand.clear();
    for (Eigen::Index j = 0; j < bs; j++)
      if (!l0.top_snp_flags(j, ph)) cand.push_back(j);
    if (cand.empty()) continue;

    // Conditional statistics of the candidates given the selected set.
    const Eigen::Index ns = static_cast<Eigen::Index>(S.size());
    MatrixXd gss(ns, ns);
    VectorXd gS(ns);
    for (Eigen::Index a = 0; a < ns; a++) {
      gS(a) = g(S[a]);
      for (Eigen::Index b = 0; b < ns; b++) gss(a, b) = gtg(S[a], S[b]);
    }
    const VectorXd bS = solve_selected(gss, gS, d);
    const double rss = yy - gS.dot(bS);
    // n_selected_block already includes the variant just chosen, while n_selected_total covers
    // earlier blocks only.
    const double dfS = (d - 1) - (l0.n_selected_total(ph) + l0.n_selected_block(ph));
    MatrixXd gSc(ns, static_cast<Eigen::Index>(cand.size()));
    for (Eigen::Index a = 0; a < ns; a++)
      for (size_t c = 0; c < cand.size(); c++) gSc(a, c) = gtg(S[a], cand[c]);
    const MatrixXd sol = solve_selected(gss, gSc, d);  // gtg_SS^-1 gtg_Sc
    for (size_t c = 0; c < cand.size(); c++) {
      const Eigen::Index j = cand[c];
      // For d = 100, g(j) = 30, one selected variant with bS = 0.4 and cross-product 50, beta is
      // 0.3 - 0.2 = 0.1 and v is (100 - 50 * 0.5) / 10000 = 0.0075.
      beta(j) = g(j) / d - gSc.col(c).dot(bS) / d;
      s2(j) = (rss - beta(j) * g(j)) / dfS;
      v(j) = (d - gSc.col(c).dot(sol.col(c))) / (d * d);
    }
  }
  if (params.debug) std::cout << "max Tchisq in l0 block (removing top SNPs) = " << last_max << "\n";

  // Entry 0 accumulates over all chromosomes, so the prediction is added twice: once under its
  // chromosome and once there.
  l1.top_snp_preds[chrom].col(ph) += q;
  l1.top_snp_preds[0].col(ph) += q;
  l0.y_work.col(ph) -= q;
  l0.n_selected_total(ph) += l0.n_selected_block(ph);

  // Refresh G y for the updated working trait.
  const VectorXd& y = l0.y_work.col(ph);
  if (params.use_loocv) {
    l0.gty.col(ph).noalias() = G * y;
  } else {
    // Folds are consecutive sample ranges: with sizes 300 and 200 the second reads columns 300 to
    // 499. The total is rebuilt as the sum of the folds.
    l0.gty.col(ph).setZero();
    Eigen::Index start = 0;
    for (size_t f = 0; f < params.fold_sizes.size(); f++) {
      const Eigen::Index n_k = params.fold_sizes[f];
      l0.gty_folds[f].col(ph).noalias() = G.middleCols(start, n_k) * y.segment(start, n_k);
      l0.gty.col(ph) += l0.gty_folds[f].col(ph);
      start += n_k;
    }
  }
}

void test_assoc_block(const int& chrom, const int& block, ridgel0& l0, ridgel1& l1, geno_block* gblock,
                      phenodt* pheno_data, const snp* first, const param& params, mstream& sout) {
  // The block screening of level 1 reads one value per block and trait from a
  // file; the tests of this routine produce none.
  if (params.select_l0)
    throw std::string("--select-l0 cannot be used with --test-l0 (the block values must come from a --select-l0 file).");
  (void)pheno_data;
  sout << "   -extracting highly associated SNPs..." << std::flush;
  const auto t0 = std::chrono::system_clock::now();
  const Eigen::Index bs = gblock->genotypes.rows();
  const int P = static_cast<int>(l0.gty.cols());
  l0.top_snp_flags = MatrixXb::Constant(bs, P, false);

  if (params.l0_pval_thr > 0) {
    for (int ph = 0; ph < P; ph++) apply_iter_cond(chrom, block, ph, l0, l1, gblock, first, params);
    std::ostringstream os;
    Eigen::IOFormat row(Eigen::StreamPrecision, 0, " ", " ");
    os << l0.n_selected_block.transpose().format(row);
    sout << "number selected across phenotypes = [ " << os.str() << " ]...";
  }

  // A variant flagged for two of three traits stays in the ridge for all three; only a row flagged
  // in every column is dropped.
  l0.kept_snp_index.clear();
  for (Eigen::Index j = 0; j < bs; j++)
    if (!l0.top_snp_flags.row(j).all()) l0.kept_snp_index.push_back(static_cast<int>(j));
  l0.any_all_selected = static_cast<Eigen::Index>(l0.kept_snp_index.size()) < bs;

  if (l0.any_all_selected) {
    const std::vector<int>& kept = l0.kept_snp_index;
    if (params.use_loocv) {
      // sym_eigen replaces its input with the eigenvectors, hence the copy. gtg and gty keep their
      // full size here, while eig_vectors and vt_gty follow the order of kept_snp_index.
      l0.eig_vectors = l0.gtg(kept, kept);
      sym_eigen(l0.eig_vectors, l0.eig_values, l0.eig_work);
      l0.vt_gty.noalias() = l0.eig_vectors.transpose() * l0.gty(kept, Eigen::all);
    } else {
      const Eigen::Index nk = static_cast<Eigen::Index>(kept.size());
      l0.gtg.setZero(nk, nk);
      l0.gty.setZero(nk, l0.gty.cols());
      for (size_t f = 0; f < l0.gtg_folds.size(); f++) {
        // eval() makes a temporary first, because the source and the resized target are the same
        // matrix.
        l0.gtg_folds[f] = l0.gtg_folds[f](kept, kept).eval();
        l0.gty_folds[f] = l0.gty_folds[f](kept, Eigen::all).eval();
        l0.gtg += l0.gtg_folds[f];
        l0.gty += l0.gty_folds[f];
      }
    }
  } else if (params.use_loocv) {
    // The decomposition is needed even when nothing is dropped, since vt_gty must reflect the
    // refreshed gty. K-fold needs no step here: its fold matrices are already current.
    l0.eig_vectors = l0.gtg;
    sym_eigen(l0.eig_vectors, l0.eig_values, l0.eig_work);
    l0.vt_gty.noalias() = l0.eig_vectors.transpose() * l0.gty;
  }
  sout << "done (" << elapsed_ms(t0) << "ms) " << std::endl;
}
