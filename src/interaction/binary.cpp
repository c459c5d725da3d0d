// The interaction test of binary traits: logistic regression on the design
// with the trait's null linear predictor as offset (covariates enter only
// through it), model-based or HC3 covariance, and the Firth fallback with
// penalised likelihood-ratio tests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "firth/firth.h"
#include "frame/pvalues.h"
#include "interaction/interaction_internal.h"
#include "interaction/passes.h"
#include "models/glm.h"
#include "run/data.h"
#include "step2/step2.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace interaction {

namespace {

constexpr double kProbClamp = 2.220446049250313e-15;
// -log10(0.05): a model-based p below 0.05 switches a common variant to the sandwich.
constexpr double kSandwichGate = 1.3010299956639813;
// A design term that moves a sample's log-odds by more than this (odds by a
// factor of 1e13) only arises under (quasi-)separation.
constexpr double kSeparated = 30;

// Newton's method for the logistic model of y on H with the offset, from
// b = 0 with full steps: the fit of the general fitter wherever the model is
// well behaved, at a fraction of its cost (one pass over the samples per
// step, no deviance). Converged when the largest score entry is below tol,
// with info = H' W H at the estimates; false when it is not within niter
// steps or a linear predictor leaves [-30, 30] (where the probabilities are
// clamped: the general fitter with its step halving then starts afresh),
// and for designs of more than 64 columns.
template <int PP>
bool newton_logistic_p(const Eigen::Ref<const ArrayXd>& y, const MatrixXd& H, const Eigen::Ref<const ArrayXd>& offset,
                     const Eigen::Ref<const ArrayXb>& mask, const Eigen::Ref<const ArrayXd>& mw,
                     const Eigen::Ref<const ArrayXd>& pr0, scratch& sc, VectorXd& b, MatrixXd& info, int niter,
                     double tol) {
  const Eigen::Index N = H.rows(), p = PP > 0 ? PP : H.cols();
  b.setZero();
  info.resize(p, p);
  VectorXd score(p);
  double hi_row[64];
  if (p > 64) return false;
  const double* Hd = H.data();
  const double* yd = y.data();
  const bool* md = mask.data();
  double* prd = sc.pr.data();
  double* sd = score.data();
  double* id = info.data();
  const auto Ha = H.array();
  auto eta = sc.eta.head(N);
  for (int it = 0; PP > 0 && it <= niter; it++) {
    if (!passes::newton_sums<(PP > 0 ? PP : 1)>(Hd, N, b.data(), offset.data(), yd, mw.data(), it == 0 ? pr0.data() : nullptr,
                                      sc.eta.data(), prd, sd, id))
      return false;
    info.triangularView<Eigen::StrictlyUpper>() = info.transpose();
    if (score.cwiseAbs().maxCoeff() < tol) return true;
    if (it == niter) return false;
    b += info.ldlt().solve(score);
    if (!b.allFinite()) return false;
  }
  for (int it = 0; PP == 0 && it <= niter; it++) {
    // Linear predictor column by column over the samples, then the
    // probabilities in one vectorised pass, then the score and information
    // summed sample by sample in locals.
    eta = offset;
    for (Eigen::Index j = 0; j < p; j++) eta += Ha.col(j) * b(j);
    if ((mask && !(eta.abs() <= 30)).any()) return false;
    // From b = 0 the linear predictor is the offset: its probabilities are
    // the null fit's, computed once per trait (pr0).
    if (it == 0)
      sc.pr = pr0;
    else
      sc.pr = 1 / (1 + (-sc.eta).exp());
    double sacc[64], iacc[PP > 0 ? PP * PP : 64 * 64];
    for (Eigen::Index j = 0; j < p; j++) sacc[j] = 0;
    for (Eigen::Index j = 0; j < p * p; j++) iacc[j] = 0;
    for (Eigen::Index i = 0; i < N; i++) {
      if (!md[i]) continue;
      const double pi = prd[i];
      const double r = yd[i] - pi, w = pi * (1 - pi);
      for (Eigen::Index j = 0; j < p; j++) hi_row[j] = Hd[j * N + i];
      for (Eigen::Index j = 0; j < p; j++) {
        sacc[j] += hi_row[j] * r;
        const double hw = hi_row[j] * w;
        for (Eigen::Index k = j; k < p; k++) iacc[j * p + k] += hw * hi_row[k];
      }
    }
    for (Eigen::Index j = 0; j < p; j++) sd[j] = sacc[j];
    for (Eigen::Index j = 0; j < p * p; j++) id[j] = iacc[j];
    info.triangularView<Eigen::StrictlyUpper>() = info.transpose();
    if (score.cwiseAbs().maxCoeff() < tol) return true;
    if (it == niter) return false;
    b += info.ldlt().solve(score);
    if (!b.allFinite()) return false;
  }
  return false;
}

bool newton_logistic(const Eigen::Ref<const ArrayXd>& y, const MatrixXd& H, const Eigen::Ref<const ArrayXd>& offset,
                     const Eigen::Ref<const ArrayXb>& mask, const Eigen::Ref<const ArrayXd>& mw,
                     const Eigen::Ref<const ArrayXd>& pr0, scratch& sc, VectorXd& b, MatrixXd& info, int niter,
                     double tol) {
  switch (H.cols()) {
    case 2: return newton_logistic_p<2>(y, H, offset, mask, mw, pr0, sc, b, info, niter, tol);
    case 3: return newton_logistic_p<3>(y, H, offset, mask, mw, pr0, sc, b, info, niter, tol);
    case 4: return newton_logistic_p<4>(y, H, offset, mask, mw, pr0, sc, b, info, niter, tol);
    default: return newton_logistic_p<0>(y, H, offset, mask, mw, pr0, sc, b, info, niter, tol);
  }
}

// A new item for the variant's Firth fits on the thread's list, holding the
// design as it stands; nullptr when the list is full (the fits run now).
firth_later* put_off(run_inputs& in, int thread, int k, int v, double sG) {
  scratch& sc = in.threads[thread];
  if (sc.n_later >= in.later_cap) return nullptr;
  if (sc.n_later == static_cast<int>(sc.later.size())) sc.later.emplace_back();
  firth_later& f = sc.later[sc.n_later++];
  f.k = k;
  f.v = v;
  f.sG = sG;
  f.traits.clear();
  f.H = in.d->pheno_data.thread_design[thread];
  f.gscale = in.d->pheno_data.thread_scale[thread];
  return &f;
}

}  // namespace

const std::vector<int>& gather_later(run_inputs& in) {
  in.later_at.clear();
  for (int t = 0; t < static_cast<int>(in.threads.size()); t++) {
    for (int j = 0; j < in.threads[t].n_later; j++) in.later_at.emplace_back(t, j);
    in.threads[t].n_later = 0;
  }
  std::sort(in.later_at.begin(), in.later_at.end(), [&](const std::pair<int, int>& a, const std::pair<int, int>& b) {
    return in.threads[a.first].later[a.second].k < in.threads[b.first].later[b.second].k;
  });
  in.later_k.clear();
  for (const auto& a : in.later_at) in.later_k.push_back(in.threads[a.first].later[a.second].k);
  return in.later_k;
}

void run_later(run_inputs& in, int thread, int i, variant_block& vb) {
  const firth_later& f = in.threads[in.later_at[i].first].later[in.later_at[i].second];
  in.d->pheno_data.thread_design[thread] = f.H;
  in.d->pheno_data.thread_scale[thread] = f.gscale;
  for (int t : f.traits) vb.sum_stats[t] += test_bt_firth(in, thread, f.v, t, vb, f.sG);
}

void test_bt(run_inputs& in, int thread, int v, int k, variant_block& vb, double sG) {
  Data& d = *in.d;
  const param& params = d.params;
  scratch& sc = in.threads[thread];
  const MatrixXd& H = d.pheno_data.thread_design[thread];
  const int p = in.p, m = in.m, q = in.q;
  const double tF = -std::log10(params.alpha_pvalue);
  if (params.debug) {
    // The design of the variant, all digits; the file is replaced by each
    // variant in turn (written by the writer thread, in variant order).
    std::ostringstream os;
    os << std::setprecision(17);
    for (Eigen::Index i = 0; i < H.rows(); i++) {
      for (Eigen::Index j = 0; j < H.cols(); j++) os << (j ? " " : "") << H(i, j);
      os << "\n";
    }
    os << "\n";
    vb.side_files.emplace_back(d.files.out_file + "_H.txt", os.str());
  }
  VectorXd b(p);
  const VectorXd c = column_factors(in, thread, 1, sG);
  MatrixXd V, A;
  firth_later* later = nullptr;
  bool tried_later = false;
  for (int t = 0; t < in.P; t++) {
    if (!params.pheno_pass(t) || vb.ignored_trait(t)) continue;
    const Eigen::Ref<const ArrayXd> y = in.ybin.col(t).array();
    const Eigen::Ref<const ArrayXb> mask = d.pheno_data.masks.col(t).array();
    const Eigen::Ref<const ArrayXd> offset = d.m_ests.null_linear_pred.col(t).array();
    // The probabilities of the offset alone, kept while the offset (the
    // trait's null fit on this chromosome) stays the same bit for bit.
    const Eigen::Index N = H.rows();
    if (!sc.have_null_pr[t] ||
        std::memcmp(sc.null_offset.col(t).data(), offset.data(), static_cast<size_t>(N) * sizeof(double)) != 0) {
      sc.null_offset.col(t) = offset.matrix();
      sc.null_pr.col(t) = (1 / (1 + (-offset).exp())).matrix();
      sc.have_null_pr[t] = 1;
    }
    b.setZero();
    if (!newton_logistic(y, H, offset, mask, in.mw.col(t).array(), sc.null_pr.col(t).array(), sc, b, A,
                         params.niter_max, 1e-8)) {
      sc.eta = mask.select(offset, 0.0);
      get_pvec(sc.pr, sc.eta, kProbClamp);
      b.setZero();
      if (!fit_logistic(y, H, offset, mask, sc.pr, sc.eta, b, &params, d.sout, true, 1e-8) &&
          !fit_logistic(y, H, offset, mask, sc.pr, sc.eta, b, &params, d.sout, false, 1e-8))
        continue;
      // Perfect separation: the fit converges only by moving some sample's
      // log-odds without bound; its Wald statistics mean nothing.
      if (mask.select((sc.eta - offset).abs(), 0.0).maxCoeff() > kSeparated) continue;
      sc.d = mask.select((sc.pr * (1 - sc.pr)).sqrt(), 0.0);
      sc.HA = H.array().colwise() * sc.d;
      A.noalias() = sc.HA.transpose() * sc.HA;
    }
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(A);
    if (es.info() != Eigen::Success || !(es.eigenvalues()(0) >= params.numerical_tolerance)) continue;
    V.noalias() = es.eigenvectors() * es.eigenvalues().cwiseInverse().asDiagonal() * es.eigenvectors().transpose();

    bool robust = params.rare_mac_robust;
    if (!params.no_robust && vb.mac_trait(t) > params.rare_mac)
      for (int j = m; j <= m + q && !robust; j++) {
        double lp = -1;
        get_logp(lp, b(j) * b(j) / V(j, j));
        robust = lp > kSandwichGate;
      }
    if (robust) {
      sc.d = mask.select((sc.pr * (1 - sc.pr)).sqrt(), 0.0);
      sc.HA = H.array().colwise() * sc.d;
      sc.Hs.noalias() = sc.HA * V;
      sc.h = (sc.Hs.array() * sc.HA.array()).rowwise().sum();
      const double h_min = mask.select(sc.h, 2.0).minCoeff(), h_max = mask.select(sc.h, -1.0).maxCoeff();
      // A leverage of 1 leaves the sandwich undefined: the lines print NA.
      sc.h = mask.select((y - sc.pr) / (1 - sc.h), 0.0).square();
      sc.Hs = H.array().colwise() * sc.h;
      const MatrixXd M = H.transpose() * sc.Hs;
      if (params.debug) {
        // One write, so that lines of threads do not interleave.
        std::ostringstream os;
        os << "h:\n" << h_min << " - " << h_max << "\n\nb:\n" << b << "\n\nV:\n" << V * M * V << "\n\nXWXinv:\n"
           << V << "\n\nVh:\n" << M << "\n\n";
        std::cerr << os.str();
      }
      V = V * M * V;
    }
    if (V.diagonal().minCoeff() < 0) continue;

    // The Firth switch: a G x E term at or below --pThresh.
    bool firth = false;
    for (int j = 0; j < q && params.firth && !firth; j++) {
      double lp = -1;
      get_logp(lp, b(m + 1 + j) * b(m + 1 + j) / V(m + 1 + j, m + 1 + j));
      firth = lp >= tF;
    }
    if (firth) {
      if (!tried_later) later = put_off(in, thread, k, v, sG);
      tried_later = true;
      if (later)
        later->traits.push_back(t);
      else
        vb.sum_stats[t] += test_bt_firth(in, thread, v, t, vb, sG);
      continue;
    }
    add_vcov(in, v, t, V, c, vb);
    trait_lines out(in, v, t, vb);
    wald_lines(out, b, V, c);
    vb.sum_stats[t] += out.text;
  }
}

std::string test_bt_firth(run_inputs& in, int thread, int v, int t, variant_block& vb, double sG) {
  Data& d = *in.d;
  const param& params = d.params;
  scratch& sc = in.threads[thread];
  MatrixXd& H = d.pheno_data.thread_design[thread];
  const int p = in.p, m = in.m, q = in.q, k = q + 1;
  vb.firth_int(t) = true;
  const Eigen::Ref<const ArrayXd> y = in.ybin.col(t).array();
  const Eigen::Ref<const ArrayXb> mask = d.pheno_data.masks.col(t).array();
  const Eigen::Ref<const ArrayXd> offset = d.firth_est.null_eta.col(t).array();
  constexpr double tol = 2.5e-4;
  constexpr int max_step = 5, max_iter = 250;
  VectorXd b = VectorXd::Zero(p), se = VectorXd::Zero(p), br(p), ser(p);
  double D_E = 0, D_full = 0, D_r = 0, lrt = 0;
  sc.eta = mask.select(offset, 0.0);
  get_pvec(sc.pr, sc.eta, kProbClamp);
  if (m > 0 && !fit_firth(t, y, H, offset, mask, sc.pr, sc.eta, b, se, m, D_E, false, lrt, params.maxstep_null,
                          params.niter_max_firth_null, tol, params, true))
    return "";
  double lrt_full = 0;
  if (!fit_firth(t, y, H, offset, mask, sc.pr, sc.eta, b, se, p, D_full, true, lrt_full, max_step, max_iter, tol,
                 params, true))
    return "";
  // One restricted fit of the leading n_cols columns from start; its deviance.
  auto restricted = [&](int n_cols, double& dev) {
    sc.eta2 = sc.eta;
    sc.pr2 = sc.pr;
    double unused = 0;
    return fit_firth(t, y, H, offset, mask, sc.pr2, sc.eta2, br, ser, n_cols, dev, false, unused, max_step,
                     max_iter, tol, params, true);
  };

  const VectorXd c = column_factors(in, thread, 1, sG);
  if (d.params.print_vcov && !d.params.gwas_condtl) {
    sc.d = mask.select(sc.pr * (1 - sc.pr), 0.0);
    sc.HA = H.array().colwise() * sc.d;
    const MatrixXd A = H.transpose() * sc.HA;
    add_vcov(in, v, t, A.inverse(), c, vb);
  }

  trait_lines out(in, v, t, vb);
  for (int j = 0; j < m; j++) out.add(main_suffix(in, j), b(j) * c(j), se(j) * c(j), -1, -1, 1);

  const double joint = m > 0 ? D_E - D_full : lrt_full;
  if (joint < 0) return "";

  // G: its column moves last so that the leading p - 1 columns are fitted.
  H.col(m).swap(H.col(p - 1));
  br = b;
  br(m) = b(p - 1);
  br(p - 1) = 0;
  const bool ok = restricted(p - 1, D_r);
  H.col(m).swap(H.col(p - 1));
  double x = D_r - D_full;
  if (!ok || x < 0) return "";
  double lp = -1;
  get_logp(lp, x);
  const double seG = params.back_correct_se && x > 0 ? std::fabs(b(m)) / std::sqrt(x) : se(m);
  out.add("-INT_SNP", b(m) * c(m), seG * c(m), x, lp, 1);

  if (q == 1) {
    br = b;
    br(p - 1) = 0;
    if (!restricted(p - 1, D_r)) return "";
    x = D_r - D_full;
    if (x < 0) return "";
    get_logp(lp, x);
    out.add(gxe_suffix(in, 0), b(m + 1) * c(m + 1), se(m + 1) * c(m + 1), x, lp, 1);
  } else {
    for (int j = 0; j < q; j++) out.add(gxe_suffix(in, j), b(m + 1 + j) * c(m + 1 + j), se(m + 1 + j) * c(m + 1 + j), -1, -1, 1);
    br = b;
    br.tail(q).setZero();
    if (!restricted(m + 1, D_r)) return "";
    x = D_r - D_full;
    if (x < 0) return "";
    out.add(gxe_all_suffix(in), -1, -1, x, floored_logp(x, q), q);
  }
  out.add(joint_suffix(in), -1, -1, joint, floored_logp(joint, k), k);
  vb.firth_int_ok(t) = false;
  return out.text;
}

}  // namespace interaction
