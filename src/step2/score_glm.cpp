// Score tests of binary and count traits, and the correction gate of binary
// and time-to-event traits.
//
// Notation (trait j): w the masked square-root null weight, B the orthonormal
// basis of the weighted covariates, r the standardised null residual, g a raw
// genotype column. h = w g, c = B'h; the adjusted genotype is h - B c, its
// score U = h'r - c'(B'r) and variance V = |h|^2 - |c|^2. All traits of a
// task's dense columns come from two products (the stacked bases and the
// squared weights with the genotypes); sparse variants sum over their
// non-zero entries.
#include <cmath>
#include <iostream>
#include <sstream>

#include "frame/pvalues.h"
#include "step2/step2.h"

// Dense storage is mapped in place and buf stays untouched; otherwise buf is resized, zeroed and
// filled from the non-zero entries. In that case the returned map points into buf, so it holds
// only until buf is next written or resized. With neither form set the column is all zeros.
Eigen::Map<const Eigen::VectorXd> variant_geno::column(Eigen::VectorXd& buf) const {
  if (dense) return Eigen::Map<const Eigen::VectorXd>(dense, n);
  buf.setZero(n);
  if (sparse)
    for (Eigen::SparseVector<double>::InnerIterator it(*sparse); it; ++it) buf(it.index()) = it.value();
  return Eigen::Map<const Eigen::VectorXd>(buf.data(), n);
}

// Two passes: the first lays out each trait's rows so that the stack can be sized once, the second
// fills them. Only the addresses of res, e and masks are kept, so they must outlive in, and a
// change of their values needs a new call because stack, w2t and Br are computed from them here.
void prep_glm_test_inputs(glm_test_inputs& in, const Eigen::MatrixXd& res, const ests& e, const MatrixXb& masks,
                          const param& params) {
  const int P = params.n_pheno;
  const Eigen::Index N = res.rows();
  in.P = P;
  in.res = &res;
  in.e = &e;
  in.masks = &masks;
  in.kj.assign(P, 0);
  in.row0.assign(P, 0);
  in.Br.assign(P, Eigen::VectorXd());
  int rows = 0;
  for (int j = 0; j < P; j++) {
    // First stack row of the trait. With bases of 3 and 2 columns, row0 is 0 and 4 and the stack
    // has 7 rows, each basis being followed by its residual row.
    in.row0[j] = rows;
    if (!params.pheno_pass(j)) continue;
    in.kj[j] = static_cast<int>(e.weighted_cov_basis[j].cols());
    rows += in.kj[j] + 1;
  }
  in.stack.setZero(rows, N);
  in.w2t.setZero(P, N);
  for (int j = 0; j < P; j++) {
    if (!params.pheno_pass(j)) continue;
    const Eigen::MatrixXd& B = e.weighted_cov_basis[j];
    // The mask goes into the weight, so products with a raw genotype column drop the samples
    // outside the trait without masking the genotypes themselves.
    const Eigen::ArrayXd w = e.weights_sqrt.col(j).array() * masks.col(j).cast<double>();
    const int k = in.kj[j];
    in.stack.middleRows(in.row0[j], k) = (B.array().colwise() * w).matrix().transpose();
    in.stack.row(in.row0[j] + k) = (w * res.col(j).array()).matrix().transpose();
    in.w2t.row(j) = w.square().matrix().transpose();
    in.Br[j] = B.transpose() * res.col(j);
  }
}

namespace {

// Score and variance of trait j from the stacked products a (rows of the
// trait's basis then the residual row) and the weighted sum of squares s2.
template <class A>
void glm_finish(const A& a, double s2, const glm_test_inputs& in, int j, double& U, double& V) {
  const int k = in.kj[j];
  const auto c = a.segment(in.row0[j], k);
  // The residual row sits just after the k basis rows. Example: s2 = 10 and c = (1, 2) give V = 10
  // - 5 = 5; for a genotype nearly explained by the covariates V falls to about 0, where rounding
  // can make it negative.
  U = a(in.row0[j] + k) - c.dot(in.Br[j]);
  V = s2 - c.squaredNorm();
}

}  // namespace

// W, G2 and S are written through blocks, which cannot grow: W needs at least the stack's rows, S
// one row per trait, G2 one per sample, and all three at least as many columns as G. Each out[c]
// must already have U and V sized to P.
void glm_scores_dense(const Eigen::Ref<const Eigen::MatrixXd>& G, const glm_test_inputs& in, Eigen::MatrixXd& W,
                      Eigen::MatrixXd& G2, Eigen::MatrixXd& S, std::vector<qt_variant_scores*>& out) {
  const Eigen::Index nc = G.cols();
  if (nc == 0) return;
  const Eigen::Index rows = in.stack.rows();
  auto Wc = W.topLeftCorner(rows, nc);
  Wc.noalias() = in.stack * G;
  auto G2c = G2.leftCols(nc);
  G2c = G.array().square().matrix();
  auto Sc = S.leftCols(nc);
  Sc.noalias() = in.w2t * G2c;
  for (Eigen::Index c = 0; c < nc; c++) {
    qt_variant_scores& sc = *out[c];
    for (int j = 0; j < in.P; j++) {
      // A trait skipped by prep_glm_test_inputs owns no stack rows: its row0 points at the next
      // trait's rows or past the end, so it must not reach glm_finish.
      if (in.kj[j] == 0 && in.Br[j].size() == 0) {
        sc.U(j) = sc.V(j) = 0;
        continue;
      }
      glm_finish(Wc.col(c), Sc(j, c), in, j, sc.U(j), sc.V(j));
    }
  }
}

// Gives the dense form's U and V up to rounding, at a cost that grows with the non-zero entries
// instead of the samples. w is used through its head and needs at least the stack's rows; s2 is
// resized here.
void glm_scores_sparse(const Eigen::SparseVector<double>& x, const glm_test_inputs& in, qt_variant_scores& out,
                       Eigen::VectorXd& w, Eigen::VectorXd& s2) {
  const Eigen::Index rows = in.stack.rows();
  auto a = w.head(rows);
  a.setZero();
  s2.setZero(in.P);
  for (Eigen::SparseVector<double>::InnerIterator it(x); it; ++it) {
    const double v = it.value();
    a.noalias() += v * in.stack.col(it.index());
    // The variance needs h squared, so the entry is squared too: a genotype of 2 adds 4 times the
    // squared weight.
    s2.noalias() += (v * v) * in.w2t.col(it.index());
  }
  for (int j = 0; j < in.P; j++) {
    if (in.kj[j] == 0 && in.Br[j].size() == 0) {
      out.U(j) = out.V(j) = 0;
      continue;
    }
    glm_finish(a, s2(j), in, j, out.U(j), out.V(j));
  }
}

namespace {

// adj_geno of trait j: the weighted, covariate-adjusted genotype h - B (B'h).
void build_adj_geno(data_thread& dt, const variant_geno& g, const glm_test_inputs& in, int j, Eigen::VectorXd& c) {
  const auto col = g.column(dt.work_vector);
  const Eigen::MatrixXd& B = in.e->weighted_cov_basis[j];
  auto adj = dt.work_matrix.col(0);
  adj = (col.array() * in.e->weights_sqrt.col(j).array() * in.masks->col(j).cast<double>()).matrix();
  // c has to be complete before the next line overwrites the weighted genotype it is computed
  // from. The result stays in column 0 of work_matrix, where run_SPA_test reads it.
  c.noalias() = B.transpose() * adj;
  adj.noalias() -= B * c;
}

}  // namespace

void untested_text(int j, const std::string& prefix, const std::string& test_string, variant_block* vb,
                   const param& params) {
  if (!params.split_by_pheno && !params.p_joint_only)
    vb->sum_stats[j] += print_na_sumstats(j, 1, prefix, test_string, vb, params);
}

// V must be positive and dt.score_variance(j) already set, since get_sumstats and the saddle-point
// branch take the variance from there and not from this argument.
void gated_trait_result(int snp_index, int chrom, int j, double U, double V, const std::string& prefix,
                        const std::string& test_string, const std::string& model_type, const variant_geno& g,
                        data_thread& dt, variant_block* block_info, const phenodt& pheno, const ests& e,
                        f_ests& fe, const std::vector<snp>& snpinfo, const in_files& files, const param& params,
                        mstream& sout, score_scratch& ws) {
  const double z = U / std::sqrt(V);
  dt.test_stat(j) = z;
  if (params.qlb_out) {
    dt.score(j) = U;
    dt.score_variance_out(j) = V;
  }
  check_pval_snp(block_info, &dt, chrom, j, g, pheno, e, fe, params, sout, ws);
  // Only the outputs that carry a sign are turned, and only after the gate, which takes the sign
  // of beta from the unturned z. The standard error, chi-square and p-value do not depend on it.
  if (block_info->flipped) {
    dt.beta(j) = -dt.beta(j);
    if (params.qlb_out) dt.score(j) = -dt.score(j);
  }
  if (!params.p_joint_only)
    block_info->sum_stats[j] += print_sum_stats_line(snp_index, j, prefix, test_string, model_type, block_info,
                                                     &dt, snpinfo, files, params);
}

namespace {

// The frame's checks of trait j with score variance V: false, after the
// untested text, when the trait is not tested for this variant or V fails
// the floor (binary traits: sqrt(V) < 1e-6; count traits: V < 1e-6).
bool glm_trait_tested(int j, double V, bool floor_on_sd, const std::string& prefix,
                      const std::string& test_string, data_thread& dt, variant_block* block_info,
                      const param& params) {
  if (!params.pheno_pass(j) || block_info->ignored_trait(j)) {
    untested_text(j, prefix, test_string, block_info, params);
    return false;
  }
  // Stored before the floor check because get_sumstats later derives beta and its standard error
  // from it.
  dt.score_variance(j) = V;
  // The two floors differ in scale: V = 1e-8 passes for a binary trait (square root 1e-4) but
  // fails for a count trait. A negative V fails both ways, its square root being NaN.
  if (!((floor_on_sd ? std::sqrt(V) : V) >= 1e-6)) {  // also NaN
    block_info->ignored_trait(j) = true;
    untested_text(j, prefix, test_string, block_info, params);
    return false;
  }
  return true;
}

}  // namespace

void compute_score_bt(int snp_index, int chrom, int thread, const std::string& test_string,
                      const std::string& model_type, const qt_variant_scores& sc, const variant_geno& g,
                      const glm_test_inputs& in, const param& params, const phenodt& pheno, geno_block* gblock,
                      variant_block* block_info, const std::vector<snp>& snpinfo, const ests& e, f_ests& fe,
                      const in_files& files, mstream& sout, score_scratch& ws) {
  data_thread& dt = gblock->thread_scratch[thread];
  const std::string prefix = params.qlb_out ? std::string() : print_sum_stats_head(snp_index, snpinfo);
  for (int j = 0; j < params.n_pheno; j++) {
    const double V = sc.V(j);
    if (!glm_trait_tested(j, V, true, prefix, test_string, dt, block_info, params)) continue;
    // The corrections read the dense adjusted genotype.
    if (block_info->is_corrected(j) && std::fabs(sc.U(j) / std::sqrt(V)) > params.z_thr)
      build_adj_geno(dt, g, in, j, ws.basis);
    // The condition above must stay the same as the gate in check_pval_snp; if the gate opened
    // without it, the correction would read an adjusted genotype left by another trait or variant.
    gated_trait_result(snp_index, chrom, j, sc.U(j), V, prefix, test_string, model_type, g, dt, block_info, pheno,
                       e, fe, snpinfo, files, params, sout, ws);
  }
}

void compute_score_ct(int snp_index, int thread, const std::string& test_string, const std::string& model_type,
                      const qt_variant_scores& sc, const variant_geno& g, const glm_test_inputs& in,
                      const param& params, geno_block* gblock, variant_block* block_info,
                      const std::vector<snp>& snpinfo, const in_files& files, score_scratch& ws) {
  data_thread& dt = gblock->thread_scratch[thread];
  const std::string prefix = params.qlb_out ? std::string() : print_sum_stats_head(snp_index, snpinfo);
  for (int j = 0; j < params.n_pheno; j++) {
    const double V = sc.V(j);
    if (!glm_trait_tested(j, V, false, prefix, test_string, dt, block_info, params)) continue;
    dt.test_stat(j) = sc.U(j) / std::sqrt(V);
    // Recomputes the score and variance from the explicit adjusted genotype, so the printed values
    // can be compared with sc.U(j) and sc.V(j). Nothing else in this function needs that column.
    if (params.debug) {
      build_adj_geno(dt, g, in, j, ws.basis);
      const auto adj = dt.work_matrix.col(0);
      const auto r = in.res->col(j);
      std::ostringstream os;
      os << "\ny:\n" << r.head(std::min<Eigen::Index>(2, r.size())) << "\nGresid:\n"
         << adj.head(std::min<Eigen::Index>(2, adj.size()));
      if (g.is_sparse) {
        double sum_gw = 0;
        for (Eigen::SparseVector<double>::InnerIterator it(*g.sparse); it; ++it)
          if ((*in.masks)(it.index(), j)) sum_gw += it.value() * in.e->weights_sqrt(it.index(), j);
        os << "\nsum(GW)=" << sum_gw;
      }
      os << "\nscore=" << adj.dot(r) << " var(score)=" << adj.squaredNorm() << "\n";
      std::cerr << os.str();
    }
    // Example: U = 6 and V = 4 give z = 3, standard error 0.5, beta 1.5 (that is U / V) and
    // chi-square 9.
    get_sumstats(false, j, &dt);
    if (block_info->flipped) dt.beta(j) = -dt.beta(j);
    if (!params.p_joint_only)
      block_info->sum_stats[j] += print_sum_stats_line(snp_index, j, prefix, test_string, model_type, block_info,
                                                       &dt, snpinfo, files, params);
  }
}

// On entry is_corrected says whether the trait may be corrected; it is cleared whenever the plain
// score test is reported. On a failed correction it stays set and test_fail is raised.
void check_pval_snp(variant_block* block_info, data_thread* dt, int chrom, int ph, const variant_geno& g,
                    const phenodt& pheno, const ests& e, f_ests& fe, const param& params, mstream& sout,
                    score_scratch& ws) {
  const double z = dt->test_stat(ph);
  // Written as a negated comparison so that a NaN z also takes the uncorrected path.
  if (!block_info->is_corrected(ph) || !(std::fabs(z) > params.z_thr)) {
    get_sumstats(false, ph, dt);
    dt->correction_factor(ph) = 1;
    block_info->is_corrected(ph) = false;
    return;
  }
  if (params.firth) {
    run_firth_correction_snp(chrom, ph, g, block_info, dt, pheno, e, fe, params, sout);
    if (block_info->test_fail(ph)) {
      // With skip true only beta and its standard error are reset to the score-test values;
      // chi-square, log10p and the correction factor are not written on this path.
      get_sumstats(true, ph, dt);
      return;
    }
    dt->chisq(ph) = dt->work_scalars[4];
    get_logp(dt->log10p(ph), dt->chisq(ph));
    // Makes (beta / SE)^2 equal the corrected chi-square: beta 0.6 with chi-square 9 gives 0.2. A
    // zero chi-square would divide by zero, so the standard error is then kept.
    if (params.back_correct_se && dt->chisq(ph) > 0) dt->beta_se(ph) = std::fabs(dt->beta(ph)) / std::sqrt(dt->chisq(ph));
  } else if (params.use_spa) {
    bool fail = false;
    run_SPA_test(fail, ph, dt, g, pheno.masks.col(ph), e, params, ws.spa);
    if (fail) {
      block_info->test_fail(ph) = true;
      get_sumstats(true, ph, dt);
      return;
    }
    // The saddle-point test yields only a chi-square and p-value, so beta is rebuilt from them
    // with the sign of z. Example: V = 4, z = -3 and a corrected chi-square of 4 give SE 0.5 and
    // beta -1.
    const double se = 1 / std::sqrt(dt->score_variance(ph));
    dt->beta_se(ph) = se;
    const double sgn = z > 0 ? 1.0 : (z < 0 ? -1.0 : 0.0);
    dt->beta(ph) = sgn * std::sqrt(dt->chisq(ph)) * se;
  } else {
    get_sumstats(false, ph, dt);
    dt->correction_factor(ph) = 1;
    block_info->is_corrected(ph) = false;
    return;
  }
  const double chi = dt->chisq(ph);
  // Ratio of the score-test to the corrected chi-square: z = 3 and chi = 4.5 give 2. A zero,
  // infinite or NaN chi is passed on as the factor itself.
  dt->correction_factor(ph) = (chi != 0 && std::isfinite(chi)) ? z * z / chi : chi;
}
