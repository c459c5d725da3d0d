// Score test of quantitative traits.
//
// Notation: Y the residual traits (samples x P, zero outside each trait's
// mask, each column with sum of squares N_j - K), X the orthonormal covariate
// basis (samples x K), g a genotype column in allele counts. The score of
// trait j is U_j = Y_j' (g - X X'g) and its variance V_j the sum of squares of
// the adjusted genotype over the trait's samples (over all analysed samples
// with --strict), in the dense and the sparse form alike. All traits of a
// block share one product [X Y]' G.
#include <cmath>

#include <boost/math/distributions/chi_squared.hpp>

#include "frame/pvalues.h"
#include "step2/mcc.h"
#include "step2/step2.h"

namespace {

// MCC p-value of trait j for the genotype g; false when its moments are not
// finite or its gamma distribution is undefined (the score test's p-value
// then stands).
bool mcc_pvalue(const Eigen::VectorXd& g, const qt_test_inputs& in, int j, double& p) {
  if (static_cast<size_t>(j) >= in.mcc_ready.size() || !in.mcc_ready[j]) return false;
  try {
    const MCCResults r = in.mcc[j].run(g);
    if (r.fail(0, 0)) return false;
    p = r.pval(0, 0);
    return p >= 0 && p <= 1;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void prep_mcc_inputs(qt_test_inputs& in) {
  const int P = static_cast<int>(in.Y->cols());
  in.mcc.assign(P, MCC());
  in.mcc_ready.assign(P, 0);
  for (int j = 0; j < P; j++) {
    try {
      in.mcc[j].setup_y(in.masks->col(j), in.Y->col(j), static_cast<unsigned>(in.n_cov_null));
      in.mcc_ready[j] = 1;
    } catch (const std::exception&) {
    }
  }
}

void prep_qt_test_inputs(qt_test_inputs& in, const Eigen::MatrixXd& Y, const Eigen::MatrixXd& X,
                         const Eigen::Ref<const Eigen::ArrayXd>& effect_scale, const MatrixXb& masks,
                         const ArrayXb& analysis_mask) {
  const Eigen::Index K = X.cols(), P = Y.cols();
  in.Y = &Y;
  in.X = &X;
  in.masks = &masks;
  in.M.noalias() = Y.transpose() * X;
  in.XYt.resize(K + P, X.rows());
  in.XYt.topRows(K) = X.transpose();
  in.XYt.bottomRows(P) = Y.transpose();
  in.effect_scale = effect_scale;
  in.outside_mask.assign(P, {});
  in.XtX_trait.assign(P, Eigen::MatrixXd());
  for (Eigen::Index j = 0; j < P; j++) {
    for (Eigen::Index i = 0; i < masks.rows(); i++)
      if (analysis_mask(i) && !masks(i, j)) in.outside_mask[j].push_back(static_cast<int32_t>(i));
    if (in.outside_mask[j].empty()) continue;
    // X'X over the trait's own samples: the identity less the rows outside its mask.
    Eigen::MatrixXd& A = in.XtX_trait[j];
    A = X.transpose() * (X.array().colwise() * masks.col(j).cast<double>()).matrix();
  }
}

void qt_scores_sparse(const Eigen::SparseVector<double>& x, const qt_test_inputs& in, const param& params,
                      qt_variant_scores& out, Eigen::VectorXd& w, Eigen::VectorXd& c, Eigen::VectorXd& cj) {
  const Eigen::MatrixXd& X = *in.X;
  const Eigen::Index K = X.cols(), P = in.Y->cols(), KP = in.XYt.rows();
  // [X Y]' x over the non-zero entries, a sample's K + P values read side by side.
  w.setZero(KP);
  const double* xyt = in.XYt.data();
  for (Eigen::SparseVector<double>::InnerIterator it(x); it; ++it)
    w += it.value() * Eigen::Map<const Eigen::VectorXd>(xyt + it.index() * KP, KP);
  // The sum of squares apart, so that it does not hold the loop above back.
  const double sx2 = Eigen::Map<const Eigen::ArrayXd>(x.valuePtr(), x.nonZeros()).square().sum();
  c = w.head(K);
  out.U = w.segment(K, P).array();
  out.U -= (in.M * c).array();
  if (in.n_extra > 0) {
    out.extra = w.tail(in.n_extra);
    out.extra.noalias() -= in.M_extra * c;
  }
  const double cc = c.squaredNorm();
  out.V_all = sx2 - cc;
  if (params.strict_mode) {
    out.V.setConstant(P, sx2 - cc);
    return;
  }
  out.V.resize(P);
  const MatrixXb& masks = *in.masks;
  for (Eigen::Index j = 0; j < P; j++) {
    if (in.outside_mask[j].empty()) {
      out.V(j) = sx2 - cc;
      continue;
    }
    cj.setZero(K);
    double sx2j = 0;
    for (Eigen::SparseVector<double>::InnerIterator it(x); it; ++it) {
      if (!masks(it.index(), j)) continue;
      cj += it.value() * Eigen::Map<const Eigen::VectorXd>(xyt + it.index() * KP, K);
      sx2j += it.value() * it.value();
    }
    // Sum over the trait's samples of (x - X c)^2, c = X'x over all analysed samples.
    const Eigen::MatrixXd& A = in.XtX_trait[j];
    double cAc = 0;
    for (Eigen::Index b = 0; b < K; b++) cAc += c(b) * A.col(b).dot(c);
    out.V(j) = sx2j - 2 * cj.dot(c) + cAc;
  }
}

void qt_scores_dense(const Eigen::Ref<const Eigen::MatrixXd>& G, const qt_test_inputs& in,
                     const param& params, Eigen::MatrixXd& W, std::vector<qt_variant_scores*>& out,
                     std::vector<variant_block*>& blocks) {
  const Eigen::MatrixXd& X = *in.X;
  const Eigen::Index K = X.cols(), P = in.Y->cols(), nc = G.cols();
  if (nc == 0) return;
  auto Wc = W.leftCols(nc);
  Wc.noalias() = in.XYt * G;
  const double dof = static_cast<double>(params.n_analyzed) - static_cast<double>(K);

  for (Eigen::Index c = 0; c < nc; c++) {
    qt_variant_scores& sc = *out[c];
    variant_block& vb = *blocks[c];
    const auto g = G.col(c);
    const auto b = Wc.col(c).head(K);
    const double ss = g.squaredNorm();
    sc.U = Wc.col(c).segment(K, P).array();
    if (params.nocov_approx) {
      vb.scale_fac = 1;
      if (in.n_extra > 0) sc.extra = Wc.col(c).tail(in.n_extra);
      for (Eigen::Index j = 0; j < P; j++) {
        double v = ss;
        for (int32_t i : in.outside_mask[j]) v -= g(i) * g(i);
        sc.V(j) = v;
      }
      continue;
    }
    const double ssr = ss - b.squaredNorm();
    const double s = std::sqrt(ssr) / std::sqrt(dof);
    vb.scale_fac = s;
    if (!(s >= params.numerical_tolerance)) {  // also NaN
      vb.ignored = true;
      continue;
    }
    sc.U -= (in.M * b).array();
    if (in.n_extra > 0) {
      sc.extra = Wc.col(c).tail(in.n_extra);
      sc.extra.noalias() -= in.M_extra * b;
    }
    for (Eigen::Index j = 0; j < P; j++) {
      double v = ssr;
      if (!params.strict_mode)
        for (int32_t i : in.outside_mask[j]) {
          const double r = g(i) - X.row(i).dot(b);
          v -= r * r;
        }
      sc.V(j) = v;
    }
  }
}

void get_sumstats(bool skip, int ph, data_thread* dt_thr) {
  dt_thr->beta_se(ph) = 1 / std::sqrt(dt_thr->score_variance(ph));
  dt_thr->beta(ph) = dt_thr->test_stat(ph) * dt_thr->beta_se(ph);
  if (skip) return;
  dt_thr->chisq(ph) = dt_thr->test_stat(ph) * dt_thr->test_stat(ph);
  get_logp(dt_thr->log10p(ph), dt_thr->chisq(ph));
}

void compute_score_qt(int snp_index, int thread, const std::string& test_string,
                      const std::string& model_type, const qt_variant_scores& sc,
                      const qt_test_inputs& in, const param& params, geno_block* gblock,
                      variant_block* block_info, const std::vector<snp>& snpinfo,
                      const in_files& files, const Eigen::VectorXd* mcc_geno) {
  data_thread& dt = gblock->thread_scratch[thread];
  const int P = params.n_pheno;
  const std::string prefix = params.qlb_out ? std::string() : print_sum_stats_head(snp_index, snpinfo);
  // Residual degrees of freedom of the null model.
  const double nk = static_cast<double>(params.n_analyzed) - in.n_cov_null;

  for (int j = 0; j < P; j++) {
    if (!params.pheno_pass(j) || block_info->ignored_trait(j)) {
      untested_text(j, prefix, test_string, block_info, params);
      continue;
    }
    const double U = sc.U(j), V = sc.V(j);
    if (!(V > 0) || !std::isfinite(V) || !std::isfinite(U)) {
      // The adjusted genotype is nil over the trait's samples: no test, and
      // no text in the trait's own file (as for the other trait types).
      block_info->ignored_trait(j) = true;
      dt.beta(j) = dt.beta_se(j) = dt.chisq(j) = dt.log10p(j) = -1;
      untested_text(j, prefix, test_string, block_info, params);
      continue;
    }
    const double sqV = std::sqrt(V);
    double z = U / sqV;
    if (params.qlb_out) {
      dt.score(j) = U;
      dt.score_variance_out(j) = V;
    }
    const double sd = in.effect_scale(j);
    dt.beta(j) = sd * z / sqV;
    double r = 1;
    if (params.mse_full) {
      r = (nk - z * z) / (nk - 1);
      if (params.qlb_out) dt.score_variance_out(j) *= r;
      z /= std::sqrt(r);
    }
    dt.test_stat(j) = z;
    // SE = BETA / z, written so that it stays defined at z = 0.
    dt.beta_se(j) = sd * std::sqrt(r) / sqV;
    dt.chisq(j) = z * z;
    if (params.t_test)
      get_logp_ttest(dt.log10p(j), z, static_cast<uint32_t>(nk - 1));
    else
      get_logp(dt.log10p(j), dt.chisq(j));
    // MCC: every trait with --mcc-thr 1, else flagged traits whose score-test
    // p-value is below the threshold.
    if (mcc_geno && (!params.mcc_apply_thr || (dt.log10p(j) > params.mcc_thr_nlog10 && in.use_mcc &&
                                               j < in.use_mcc->size() && (*in.use_mcc)(j)))) {
      double p = 0;
      if (mcc_pvalue(*mcc_geno, in, j, p)) {
        p = std::max(p, params.numerical_zero);
        dt.log10p(j) = -std::log10(p);
        const double q =
            boost::math::quantile(boost::math::complement(boost::math::chi_squared_distribution<double>(1), p));
        dt.beta_se(j) *= std::sqrt(dt.chisq(j) / q);
      }
    }
    if (!params.p_joint_only)
      block_info->sum_stats[j] += print_sum_stats_line(snp_index, j, prefix, test_string, model_type,
                                                       block_info, &dt, snpinfo, files, params);
  }
}
