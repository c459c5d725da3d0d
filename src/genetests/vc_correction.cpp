// Case-control correction of the binary-trait gene-based tests: per-variant
// Firth or saddle-point refits of significant score tests, the burden factor
// of each mask, and the ratios of a leave-one-out set computed once.
#include "genetests/vc_correction.h"

#include <omp.h>

#include <cmath>
#include <iostream>
#include <string>

#include "frame/pvalues.h"
#include "frame/threads.h"
#include "genetests/vc_parallel.h"
#include "genetests/vc_tests.h"
#include "pheno/pheno.h"
#include "step2/step2.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;

namespace {

constexpr double kCarrier = 1e-4;   // dosages above this count as carriers
constexpr int kCarrierFitLimit = 50;  // allele count below which only carriers are fitted
constexpr int kPerVariantIterations = 250;
constexpr int kMaxStep = 5;

// Ratios of the current leave-one-out set: variants x traits.
MatrixXd stored_ratios;

// A chi-square that counts as a result of a refit.
bool good_chisq(double c) { return std::isfinite(c) && c != 0; }

// The saddle-point chi-square of a score z with variance V of the adjusted
// genotype h (sparse: its carriers' pattern, or null for a dense one); ws:
// the calling thread's scratch.
bool spa_chisq(const cc_inputs& in, double z, double V, const Eigen::SparseVector<double>* sparse,
               const VectorXd& h, double& chisq, spa_workspace& ws) {
  double logp = 0;
  bool fail = false;
  const param& p = in.params;
  run_SPA_test_snp(chisq, logp, z, V, sparse != nullptr, sparse, h, in.p.matrix(), in.s.matrix(), in.mask, fail,
                   p.tol_spa, p.niter_max_spa, p.missing_value_double, p.numerical_zero, ws);
  return !fail;
}

}  // namespace

void bt_trait_data::compute(int k, const ests& m_ests, const Eigen::Ref<const MatrixXd>& res,
                            const Eigen::Ref<const MatrixXd>& Y, const Eigen::Ref<const MatrixXb>& trait_masks,
                            const SpMat& Gw) {
  s = m_ests.weights_sqrt.col(k).array();
  y = Y.col(k).array();
  p = m_ests.fitted_mean.col(k).array();
  mask = trait_masks.col(k).array();
  // Only a pointer is kept, so m_ests must outlive the use of B.
  B = &m_ests.weighted_cov_basis[static_cast<size_t>(k)];
  const ArrayXd m = mask.cast<double>() * s;
  compute_vc_mats_bt(U, K, *B, m, res.col(k), Gw, Gs, P);
}

const MatrixXd& stored_correction_ratios() { return stored_ratios; }
void clear_stored_correction_ratios() { stored_ratios.resize(0, 0); }

void get_single_pvs_bt(ArrayXd& out, const ArrayXd& chisq) {
  out.resize(chisq.size());
  for (Eigen::Index i = 0; i < chisq.size(); i++) get_logp(out(i), chisq(i));
}

// Fits x alone, with the null linear predictor as a fixed offset, and hands back the
// likelihood-ratio statistic in chisq. An empty carriers list means all samples in the mask. The
// caller must check the result, since chisq is assigned on failure too.
bool apply_firth_snp(const cc_inputs& in, double start, const Eigen::Ref<const VectorXd>& x,
                     const std::vector<int>& carriers, double& chisq) {
  const param& params = in.params;
  const auto eta = in.fest.null_eta.col(in.k).array();
  const auto w0 = in.fest.null_w.col(in.k).array();
  double I = 0;
  if (carriers.empty()) {
    for (Eigen::Index i = 0; i < x.size(); i++)
      if (in.mask(i)) I += w0(i) * x(i) * x(i);
  } else {
    for (int i : carriers) I += w0(i) * x(i) * x(i);
  }
  // Penalised null deviance: Firth's penalty takes off the log of the information, here the sum of
  // w0 x^2 at beta 0.
  const double dev0 = in.fest.null_dev(in.k) - std::log(I);
  offset_model null_model;
  // Describes the model at beta 0, so fits that start elsewhere do not receive it; p points into
  // fest without a copy.
  null_model.dev = in.fest.null_dev(in.k);
  null_model.p = in.fest.null_p.col(in.k).data();
  const int niter = kPerVariantIterations / 2;
  double beta = start, se = 0, lrt = 0;
  bool ok = fit_firth_pseudo(dev0, in.y, x, eta, in.mask, carriers, beta, se, lrt, kMaxStep, niter, params.tol,
                             params, start == 0 ? &null_model : nullptr) == 0;
  // Fallback order: fit_firth_pseudo from start, then fit_firth from 0, then, if start was not 0,
  // fit_firth from start. beta is set again before each retry because the failed fit may have
  // moved it.
  if (!ok) {
    beta = 0;
    ok = fit_firth(dev0, in.y, x, eta, in.mask, carriers, beta, se, lrt, kMaxStep, niter, params.tol, params,
                   &null_model);
    if (!ok && start != 0) {
      beta = start;
      ok = fit_firth(dev0, in.y, x, eta, in.mask, carriers, beta, se, lrt, kMaxStep, niter, params.tol, params);
    }
  }
  chisq = lrt;
  return ok;
}

void apply_correction_cc(const cc_inputs& in, const std::vector<int>& columns, const ArrayXd& w, ArrayXd& R,
                         const VectorXd& U, const ArrayXd& V, bool use_stored) {
  const param& params = in.params;
  const int n = static_cast<int>(R.size());
  // R comes in as 1 for a variant to handle and 0 for one to skip, so the sum counts them. Unless
  // a stored ratio is taken, it goes out as 0 for a failed refit, unchanged where the score test
  // is not significant, and otherwise as the ratio.
  const int u = static_cast<int>(R.sum());
  const Eigen::Index N = in.y.size();
  int n_k = 0;
  double cases = 0;
  for (Eigen::Index i = 0; i < N; i++)
    if (in.mask(i)) {
      n_k++;
      cases += in.y(i);
    }
  const int n_cases = static_cast<int>(cases);
  const int team = team_size(static_cast<double>(n) * static_cast<double>(N) * 50, kEntriesPerThread, n);
  std::vector<spa_workspace> spa_ws(params.use_spa ? std::max(1, team) : 0);
  vc_parallel_items(n, team, [&](int j) {
    if (R(j) == 0) return;
      if (use_stored && stored_ratios.size() > 0 && !columns.empty() && columns[j] < stored_ratios.rows()) {
        R(j) = stored_ratios(columns[j], in.k);
        return;
      }
      const double z = U(j) / std::sqrt(V(j));
      // Negated so that a NaN z, as from 0/0, also leaves R(j) as it was.
      if (!(std::fabs(z) > params.z_thr)) return;
      // Set to failed up front, so that each early return below leaves 0.
      R(j) = 0;
      VectorXd h = VectorXd(in.Gs.col(j)) - in.B * in.P.col(j);
      double c = 0;
      bool ok = false;
      if (params.use_spa) {
        const Eigen::SparseVector<double> sv = in.Gw.col(j);
        ok = spa_chisq(in, z, V(j), &sv, h, c, spa_ws[static_cast<size_t>(omp_get_thread_num())]);
      } else if (params.firth) {
        // Gw holds dosage times weight, so dividing by wj gives the dosage back: weight 25 and
        // entry 50 mean dosage 2. A variant of zero weight must come in with R(j) = 0, or these
        // divisions break down.
        const double wj = w(j);
        double S = 0, top = 0;
        for (SpMat::InnerIterator it(in.Gw, j); it; ++it) {
          S += it.value() / wj;
          top = std::max(top, it.value() / wj);
        }
        std::vector<int> carriers;
        const double limit = params.skip_fast_firth ? 0 : kCarrierFitLimit;
        if (S < limit)
          for (SpMat::InnerIterator it(in.Gw, j); it; ++it)
            if (in.mask(it.index()) && it.value() / wj > kCarrier) carriers.push_back(static_cast<int>(it.index()));
        double start = 0;
        if (top < 1.5) {
          double A = 0, B = 0;
          for (SpMat::InnerIterator it(in.Gw, j); it; ++it)
            if (in.mask(it.index()) && it.value() / wj >= 0.5) (in.y(it.index()) > 0.5 ? A : B) += 1;
          const double C = n_cases - A, D = n_k - A - B - C;
          // Adding 0.5 keeps the log odds ratio finite when a cell is empty. With 1000 samples,
          // 100 cases, A = 3 and B = 1: C = 97, D = 899, and the start is log(3.5 * 899.5 / (1.5 *
          // 97.5)) = 3.07.
          start = std::log(((A + 0.5) * (D + 0.5)) / ((B + 0.5) * (C + 0.5)));
        }
        // Divides the variant weight and the sample's square-root weight out of h, so the fit sees
        // it on the dosage scale; samples outside the mask or with s = 0 get 0 instead of a
        // division by zero.
        for (Eigen::Index i = 0; i < N; i++) h(i) = (in.mask(i) && in.s(i) > 0) ? h(i) / (wj * in.s(i)) : 0;
        ok = apply_firth_snp(in, start, h, carriers, c);
      }
      if (!ok || !good_chisq(c)) return;
      if (params.debug) {
#pragma omp critical(vc_correction_trace)
        std::cerr << "uncorrected: " << z * z << " [=(" << U(j) << ")^2/" << V(j) << "] -> " << c << "\n";
      }
      // Scales the variance so that the score test reproduces c: U = 6 and V = 4 give z^2 = 9;
      // with c = 4, R = sqrt(36 / 16) = 1.5, and 36 / (1.5^2 * 4) = 4.
      R(j) = std::sqrt(U(j) * U(j) / (c * V(j)));
  });
  const int L = static_cast<int>((R > 0).count());
  if (L < u) std::cerr << "WARNING: Firth/SPA correction failed for " << (u - L) << "/" << u << " variants.";
}

void correct_vcov(const cc_inputs& in, const std::vector<int>& columns, const ArrayXd& w, ArrayXb& usable,
                  ArrayXd& R, const VectorXd& U, MatrixXd& K) {
  const ArrayXd V = K.diagonal().array();
  apply_correction_cc(in, columns, w, R, U, V, true);
  if (in.params.debug) {
    std::cerr << "Rsqrt:";
    for (Eigen::Index i = 0; i < std::min<Eigen::Index>(R.size(), 150); i++) std::cerr << (i ? " " : "") << R(i);
    std::cerr << "\n";
  }
  // Entry (i, j) is multiplied by R(i) R(j), so variances change by R^2 while correlations between
  // usable variants stay. A variant with ratio 0 has its row and column zeroed and is marked
  // unusable.
  K = R.matrix().asDiagonal() * K * R.matrix().asDiagonal();
  usable = R > 0;
}

bool correct_vcov_burden(const cc_inputs& in, const std::vector<int>& idx, double& cf, double Q_burden, double Vb) {
  const param& params = in.params;
  // Returning true here or below the threshold means no correction is needed, and cf keeps the
  // caller's value.
  if (Q_burden == 0 || std::isnan(Q_burden)) return true;
  const double t = std::sqrt(Q_burden / Vb);
  if (!(t > params.z_thr)) return true;
  const Eigen::Index N = in.y.size();
  VectorXd gs = VectorXd::Zero(N), ps = VectorXd::Zero(in.P.rows());
  for (int j : idx) {
    for (SpMat::InnerIterator it(in.Gs, j); it; ++it) gs(it.index()) += it.value();
    ps += in.P.col(j);
  }
  // The adjustment is linear, so the summed genotypes minus B times the summed columns of P equal
  // the sum of the variants' adjusted genotypes.
  VectorXd gb = gs - in.B * ps;
  double c = 0;
  bool ok = false;
  if (params.use_spa) {
    spa_workspace ws;
    ok = spa_chisq(in, t, Vb, nullptr, gb, c, ws);
  } else if (params.firth) {
    for (Eigen::Index i = 0; i < N; i++) gb(i) = (in.mask(i) && in.s(i) > 0) ? gb(i) / in.s(i) : 0;
    ok = apply_firth_snp(in, 0, gb, {}, c);
  }
  if (!ok || !good_chisq(c)) {
    if (params.debug) std::cerr << "WARNING: failed to correct T_burden.";
    return false;
  }
  // Held at 1 or more, so the correction cannot strengthen the test: t = 4 and c = 10 give 1.6,
  // while c = 20 would give 0.8 and becomes 1.
  cf = std::max(t * t / c, 1.0);
  if (params.debug) std::cerr << "T_burden=" << t << ";R_factor_burden:" << cf << "\n";
  return true;
}

void check_cc_correction(const SpMat& Gsparse, const ArrayXd& w, const Eigen::Ref<const MatrixXd>&, ests& m_ests,
                         f_ests& fest, const Eigen::Ref<const MatrixXd>& res, const Eigen::Ref<const MatrixXd>& Y,
                         const Eigen::Ref<const MatrixXb>& trait_masks, const param& params) {
  if (!params.firth && !params.use_spa) return;
  const Eigen::Index K = Gsparse.cols(), P = params.n_pheno;
  stored_ratios.resize(K, P);
  // Starting flags for apply_correction_cc: 1 for a positive weight, 0 otherwise. A trait that
  // fails pheno_pass keeps them unchanged as its ratios.
  for (Eigen::Index k = 0; k < P; k++) stored_ratios.col(k) = (w > 0).cast<double>().matrix();
  const SpMat Gw = Gsparse * w.matrix().asDiagonal();
  bt_trait_data t;
  for (Eigen::Index k = 0; k < P; k++) {
    if (!params.pheno_pass(k)) continue;
    t.compute(static_cast<int>(k), m_ests, res, Y, trait_masks, Gw);
    ArrayXd R = stored_ratios.col(k).array();
    apply_correction_cc(t.inputs(static_cast<int>(k), Gw, fest, params), {}, w, R, t.U, t.K.diagonal().array(), false);
    stored_ratios.col(k) = R.matrix();
  }
  if (params.debug) {
    std::cerr << "Rsqrt_start:";
    for (Eigen::Index i = 0; i < std::min<Eigen::Index>(K, 150); i++) std::cerr << (i ? " " : "") << stored_ratios(i, 0);
    std::cerr << "\n";
  }
}
