// Score test of time-to-event traits against each trait's null Cox model.
//
// Notation (trait j): A, B the covariate adjustment of the null fit (the
// adjusted genotype is g - A B'g), r the null residual (0 outside the
// trait's mask). U = r'g - (A'r)'(B'g); the default variance is
// var(r) |g - A B'g|^2 = var(r) (|g|^2 - 2 (B'g)'(A'g) + (B'g)' A'A (B'g)),
// so that all traits of a task's dense columns come from one product of the
// stacked [B A r]' with the genotypes. The exact variance (Breslow
// information of the genotype given the covariates) is computed per variant.
#include <cmath>

#include "frame/pvalues.h"
#include "step2/step2.h"

void prep_cox_test_inputs(cox_test_inputs& in, const ests& e, const MatrixXb& masks, const param& params) {
  const int P = params.n_pheno;
  in.P = P;
  in.e = &e;
  in.masks = &masks;
  in.qj.assign(P, 0);
  in.row0.assign(P, 0);
  in.Ar.assign(P, Eigen::VectorXd());
  in.AtA.assign(P, Eigen::MatrixXd());
  in.var_r.assign(P, 0);
  const Eigen::Index N = masks.rows();
  int rows = 0;
  for (int j = 0; j < P; j++) {
    in.row0[j] = rows;
    if (!params.pheno_pass(j) || j >= static_cast<int>(e.cox_null.size())) continue;
    in.qj[j] = static_cast<int>(e.cox_null[j].proj_z.cols());
    rows += 2 * in.qj[j] + 1;
  }
  in.stack.setZero(rows, N);
  for (int j = 0; j < P; j++) {
    const int q = in.qj[j];
    if (q == 0) continue;
    const cox_mle& m = e.cox_null[j];
    const Eigen::VectorXd r = (m.resid.array() * masks.col(j).cast<double>()).matrix();
    in.stack.middleRows(in.row0[j], q) = m.w_z.transpose();
    in.stack.middleRows(in.row0[j] + q, q) = m.proj_z.transpose();
    in.stack.row(in.row0[j] + 2 * q) = r.transpose();
    in.Ar[j] = m.proj_z.transpose() * r;
    in.AtA[j] = m.proj_z.transpose() * m.proj_z;
    in.var_r[j] = m.resid_var;
  }
}

namespace {

template <class A>
void cox_finish(const A& a, double ss, const cox_test_inputs& in, int j, double& U, double& V) {
  const int q = in.qj[j];
  const auto Bg = a.segment(in.row0[j], q);
  const auto Ag = a.segment(in.row0[j] + q, q);
  U = a(in.row0[j] + 2 * q) - in.Ar[j].dot(Bg);
  V = in.var_r[j] * (ss - 2 * Bg.dot(Ag) + Bg.dot(in.AtA[j] * Bg));
}

}  // namespace

void cox_scores_dense(const Eigen::Ref<const Eigen::MatrixXd>& G, const cox_test_inputs& in, Eigen::MatrixXd& W,
                      std::vector<qt_variant_scores*>& out) {
  const Eigen::Index nc = G.cols();
  if (nc == 0) return;
  auto Wc = W.topLeftCorner(in.stack.rows(), nc);
  Wc.noalias() = in.stack * G;
  for (Eigen::Index c = 0; c < nc; c++) {
    qt_variant_scores& sc = *out[c];
    const double ss = G.col(c).squaredNorm();
    for (int j = 0; j < in.P; j++) {
      if (in.qj[j] == 0) {
        sc.U(j) = sc.V(j) = 0;
        continue;
      }
      cox_finish(Wc.col(c), ss, in, j, sc.U(j), sc.V(j));
    }
  }
}

void cox_scores_sparse(const Eigen::SparseVector<double>& x, const cox_test_inputs& in, qt_variant_scores& out,
                       Eigen::VectorXd& w) {
  auto a = w.head(in.stack.rows());
  a.setZero();
  double ss = 0;
  for (Eigen::SparseVector<double>::InnerIterator it(x); it; ++it) {
    a.noalias() += it.value() * in.stack.col(it.index());
    ss += it.value() * it.value();
  }
  for (int j = 0; j < in.P; j++) {
    if (in.qj[j] == 0) {
      out.U(j) = out.V(j) = 0;
      continue;
    }
    cox_finish(a, ss, in, j, out.U(j), out.V(j));
  }
}

namespace {

// adj_geno of trait j: g - A (B'g).
void build_cox_adj(data_thread& dt, const variant_geno& g, const cox_mle& m, Eigen::VectorXd& Bg) {
  const auto col = g.column(dt.work_vector);
  auto adj = dt.work_matrix.col(0);
  Bg.noalias() = m.w_z.transpose() * col;
  adj = col;
  adj.noalias() -= m.proj_z * Bg;
}

// Exact score variance of the adjusted genotype adj (sample order).
double cox_exact_variance(const Eigen::Ref<const Eigen::VectorXd>& adj, const cox_mle& m, const survival_data& d,
                          const Eigen::Ref<const ArrayXb>& mask, score_scratch& ws) {
  Eigen::VectorXd &a = ws.a, &ordered = ws.ordered, &S = ws.S, &D = ws.D, &c = ws.c;
  a = (m.mu.array().max(0).sqrt() * adj.array() * mask.cast<double>()).matrix();
  ordered.noalias() = d.perm * adj;
  ordered.array() *= m.risk_order.array();
  S.noalias() = d.risk_interval.transpose() * ordered;
  // Reverse cumulative sums over the event times (this group and all later ones).
  D.resize(S.size());
  double run = 0;
  for (Eigen::Index k = S.size() - 1; k >= 0; k--) D(k) = (run += S(k)) * m.event_scale(k);
  double V = a.squaredNorm() - D.squaredNorm();
  if (m.info_inv.size() > 0) {
    c.noalias() = m.x_w.transpose() * a;
    c.noalias() -= m.xbar_event.transpose() * D;
    for (Eigen::Index k = 0; k < c.size(); k++) V -= c(k) * m.info_inv.col(k).dot(c);
  }
  return V;
}

}  // namespace

void compute_score_cox(int snp_index, int chrom, int thread, const std::string& test_string,
                       const std::string& model_type, const qt_variant_scores& sc, const variant_geno& g,
                       const cox_test_inputs& in, const param& params, const phenodt& pheno, geno_block* gblock,
                       variant_block* block_info, const std::vector<snp>& snpinfo, const ests& e, f_ests& fe,
                       const in_files& files, mstream& sout, score_scratch& ws) {
  data_thread& dt = gblock->thread_scratch[thread];
  const std::string prefix = params.qlb_out ? std::string() : print_sum_stats_head(snp_index, snpinfo);
  for (int j = 0; j < params.n_pheno; j++) {
    if (!params.pheno_pass(j) || block_info->ignored_trait(j) || in.qj[j] == 0) {
      untested_text(j, prefix, test_string, block_info, params);
      continue;
    }
    const cox_mle& m = e.cox_null[j];
    const bool gated = block_info->is_corrected(j);
    double V = sc.V(j);
    if (params.cox_score_exact || gated) build_cox_adj(dt, g, m, ws.basis);
    if (params.cox_score_exact) V = cox_exact_variance(dt.work_matrix.col(0), m, e.survival[j], pheno.masks.col(j), ws);
    dt.score_variance(j) = V;
    // A nil score variance (a genotype the covariates explain among the
    // trait's samples) is no test.
    if (!(V > 0) || !std::isfinite(V)) {
      block_info->ignored_trait(j) = true;
      untested_text(j, prefix, test_string, block_info, params);
      continue;
    }
    gated_trait_result(snp_index, chrom, j, sc.U(j), V, prefix, test_string, model_type, g, dt, block_info, pheno,
                       e, fe, snpinfo, files, params, sout, ws);
  }
}
