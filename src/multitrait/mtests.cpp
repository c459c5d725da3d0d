// The multi-trait battery: the chromosome's set-up of the tests and the
// fourteen tests of one variant.
//
// Notation: Y the residual traits (N x q, 0 outside Mask0), n = Neff0, g the
// variant's genotype with the covariates projected out (N values), Yg = Y'g,
// gg = g'g. The per-trait regression of y_i on g has b_i = Yg_i / gg and
// residual sum of squares yy_i - Yg_i^2 / gg, so the z-scores, the hypothesis
// matrix H = Yg Yg' / gg and the rank-one updates of the determinants all
// follow from the products without a pass over the samples.
#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include <boost/math/distributions/chi_squared.hpp>
#include <lapacke.h>

#include "frame/acat.h"
#include "frame/pvalues.h"
#include "genetests/mixture_pvalues.h"
#include "multitrait/mtests.h"
#include "pheno/pheno.h"

namespace {

constexpr double kLn10 = 2.302585092994046;
constexpr double kInvLn10 = 0.4342944819032518;
constexpr double kTwoLn10 = 4.605170185988092;
// A trait covariance whose smallest eigenvalue is below this fraction of its
// largest is singular (collinear traits, or a trait without variance).
constexpr double kSingularRatio = 1e-10;

// log det of a symmetric positive definite matrix, and its inverse.
bool spd_inverse(const Eigen::MatrixXd& A, Eigen::MatrixXd& inv, double& logdet) {
  Eigen::LLT<Eigen::MatrixXd> llt(A);
  if (llt.info() != Eigen::Success) return false;
  inv = llt.solve(Eigen::MatrixXd::Identity(A.rows(), A.cols()));
  logdet = 2 * llt.matrixLLT().diagonal().array().log().sum();
  return std::isfinite(logdet);
}

// z-score of the regression of a column with sum of squares ss on g, from
// their product xg: b sqrt(gg / s^2), s^2 the residual variance over n - 1.
double zscore(double xg, double ss, double gg, double n) {
  const double rss = std::max(0.0, ss - xg * xg / gg);
  return xg / std::sqrt(gg) / std::sqrt(rss / (n - 1));
}

// -log10 p of a chi-square statistic with df degrees of freedom, or -1 when
// the statistic is not a number.
double chisq_logp(double x, double df) {
  if (!std::isfinite(x)) return -1;
  double lp = -1;
  if (df == 1)
    get_logp(lp, x);
  else
    get_logp(lp, x, df);
  return lp;
}

void set_logp(MTestsResults& r, int test, double stat, double logp) {
  r.stats_mt(test) = stat;
  r.logp_mt(test) = logp;
  r.valid(test) = logp >= 0 && std::isfinite(logp);
}

}  // namespace

void MTestsResults::setup(uint32_t tests, uint32_t traits) {
  n_tests = tests;
  n_traits = traits;
  stats_mt.setZero(tests);
  logp_mt.setZero(tests);
  valid.setConstant(tests, false);
  logp_univar.setZero(traits);
  bhat.setZero(traits);
  bhat_pc.setZero(traits);
  bhat_apc.setZero(traits);
  bhat_rpc.setZero(traits);
  defined = false;
}

void MTests::setup() {
  verbose = 0;
  precomp = false;
  pc_skew_thr = 1.0;
  pc_z2_thr = 4.0;
  n_tests = MULTITRAIT_N_TESTS;
  n_traits = 0;
  Neff0 = 0;
  bayes_nu0 = 6.0;
  bayes_s0 = 4.0;
  bayes_m0 = 0.0;
  bayes_sa2 = 0.02;
  nnls = NNLS();
  nnls_ready = false;
}

void MTests::setup_masks(const MatrixXb& masked_indivs) {
  if (masked_indivs.rows() == 0) throw std::runtime_error("setup_masks: masked_indivs.rows() == 0");
  if (masked_indivs.cols() == 0) throw std::runtime_error("setup_masks: masked_indivs.cols() == 0");
  Mask = masked_indivs;
  Neff = Mask.cast<double>().colwise().sum().transpose();
  Mask0 = Mask.rowwise().any();
  Neff0 = static_cast<double>(Mask0.count());
}

void MTests::setup_yres(const Eigen::MatrixXd& res) {
  if (res.rows() == 0) throw std::runtime_error("setup_yres: res.rows() == 0");
  if (res.cols() == 0) throw std::runtime_error("setup_yres: res.cols() == 0");
  if (Neff0 == 0) throw std::runtime_error("setup_yres: Neff0 == 0");
  const Eigen::Index q = res.cols();
  n_traits = static_cast<uint32_t>(q);
  const double n = Neff0;
  const Eigen::ArrayXd m0 = Mask0.cast<double>();
  Y0res = (res.array().colwise() * m0).matrix();
  YtY = Eigen::MatrixXd::Zero(q, q);
  YtY.selfadjointView<Eigen::Lower>().rankUpdate(Y0res.transpose());
  YtY.triangularView<Eigen::StrictlyUpper>() = YtY.transpose();
  Sy = YtY / (n - 1);
  yy = YtY.diagonal();
  mcc_pc.clear();
  mcc_pc_ready.assign(q, 0);
  nnls_ready = false;

  // Eigen-decomposition of Sy (LAPACK, lower triangle): ascending
  // eigenvalues and unit eigenvectors.
  pc_vectors = Sy;
  Eigen::VectorXd evals(q);
  const lapack_int info =
      LAPACKE_dsyev(LAPACK_COL_MAJOR, 'V', 'L', static_cast<lapack_int>(q), pc_vectors.data(),
                    static_cast<lapack_int>(q), evals.data());
  singular = info != 0 || !evals.allFinite() || !(evals(q - 1) > 0) || !(evals(0) > kSingularRatio * evals(q - 1));
  if (!singular) singular = !spd_inverse(Sy, Sy_inv, logdet_YtY);
  if (singular) {
    // Nothing below is read: every variant's tests are NA.
    any_skew_pc = 0;
    return;
  }
  logdet_YtY += static_cast<double>(q) * std::log(n - 1);

  // Bayes factor: the prior scale added to the cross-product, and the prior
  // mean's rank-one term.
  const Eigen::MatrixXd S0E0 = bayes_s0 * Eigen::MatrixXd::Identity(q, q) + YtY;
  Eigen::MatrixXd unused;
  spd_inverse(S0E0, unused, bayes_ld0);
  const Eigen::VectorXd m = Eigen::VectorXd::Constant(q, bayes_m0);
  spd_inverse(S0E0 + m * m.transpose() / bayes_sa2, bayes_A_inv, bayes_ld_A);
  bayes_const = 0.5 * (static_cast<double>(q) * std::log(bayes_sa2) +
                       (1 - static_cast<double>(q) - (n + bayes_nu0)) * bayes_ld0);

  get_lambdas(lambdas, Sy, 1e-5);
  lambdas_norm = lambdas / lambdas.sum();

  PC_Y0res = ((Y0res * pc_vectors).array().colwise() * m0).matrix();
  pcpc = PC_Y0res.colwise().squaredNorm().transpose();
  compute_skew_pc();
  RPC_Y0res = PC_Y0res;
  for (Eigen::Index j = 0; j < q; j++) rint_pheno(RPC_Y0res.col(j), Mask0);
  rr = RPC_Y0res.colwise().squaredNorm().transpose();

  // The trait side of the moment-matching test of each skewed component.
  if (any_skew_pc) {
    mcc_pc.assign(q, MCC());
    const MatrixXb mask0 = Mask0.matrix();
    for (Eigen::Index j = 0; j < q; j++) {
      if (!(skew_pc(j) > pc_skew_thr)) continue;
      mcc_pc[j].setup_y(mask0, PC_Y0res.col(j), 1);
      mcc_pc_ready[j] = 1;
    }
  }
  nnls = NNLS();
  nnls.gen = rng;
  nnls.ss_weights(Sy);
  nnls_ready = true;
  for (mt_scratch& t : thread_scratch) t.nnls = nnls;
}

void MTests::compute_skew_pc() {
  if (static_cast<Eigen::Index>(n_traits) != PC_Y0res.cols())
    throw std::runtime_error("MTests::compute_skew_rcpc: PC_Y0res");
  skew_pc.setZero(n_traits);
  any_skew_pc = 0;
  for (uint32_t j = 0; j < n_traits; j++) {
    skew_pc(j) = std::fabs(skew_pheno(PC_Y0res.col(j).array(), Mask0));
    if (pc_skew_thr < skew_pc(j) || std::isnan(skew_pc(j))) any_skew_pc = 1;
  }
}

void MTests::check_setup_data() const {
  if (n_traits == 0) throw std::runtime_error("check_setup_data: n_traits == 0");
  if (Mask.cols() == 0) throw std::runtime_error("check_setup_data: Mask.cols() == 0");
  if (Mask.cols() != static_cast<Eigen::Index>(n_traits))
    throw std::runtime_error("check_setup_data: Mask.cols() != n_traits");
  if (Neff.size() == 0) throw std::runtime_error("check_setup_data: Neff.size() == 0");
  if (Neff.size() != static_cast<Eigen::Index>(n_traits))
    throw std::runtime_error("check_setup_data: Neff.size() != n_traits");
}

void MTests::size_scratch(mt_scratch& s, Eigen::Index N) const {
  const Eigen::Index q = n_traits;
  s.prod.Yg.setZero(q);
  s.prod.RPCg.setZero(q);
  s.res.setup(n_tests, n_traits);
  s.u.setZero(q);
  s.w.setZero(q);
  s.mix_w.setZero(q);
  s.pv.setZero(q);
  s.gcol.resize(N, 1);
  s.raw_buf.resize(N);
  s.adj_buf.resize(N);
  s.line.reserve(64 + 16 * (n_tests + 4 * q));
  s.nnls = nnls;
}

void MTests::products_of(const Eigen::Ref<const Eigen::VectorXd>& g, mt_products& p) const {
  p.Yg.noalias() = Y0res.transpose() * g;
  p.RPCg.noalias() = RPC_Y0res.transpose() * g;
  p.gg = g.squaredNorm();
}

void MTests::run_tests_snp_precomp(const Eigen::Ref<const Eigen::VectorXd>& g, mt_scratch& s) const {
  check_setup_data();
  if (!singular) products_of(g, s.prod);
  run_tests(s.prod, [&]() -> const Eigen::MatrixXd* {
    s.gcol.col(0) = g;
    return &s.gcol;
  }, s);
}

// MANOVA: Wilks' lambda of the regression of all traits on g, det E1 / det E0
// with E1 = E0 - H; by the determinant lemma ln det E1 - ln det E0 =
// ln(1 - Yg' E0^-1 Yg / gg). Bartlett's T = (1 - n + q/2) of that, chi-square
// with q df. NPMANOVA: (n - 1) tr H / tr E1 against the mixture of the
// normalised eigenvalues of Sy.
void MTests::assoc_manova(const mt_products& p, mt_scratch& s) const {
  MTestsResults& r = s.res;
  const double q = n_traits, n = Neff0;
  s.u.noalias() = Sy_inv * p.Yg;
  const double x = p.Yg.dot(s.u) / ((n - 1) * p.gg);
  const double T = (1 - n + q / 2) * std::log1p(-x);
  set_logp(r, MT_MANOVA, T, x < 1 ? chisq_logp(std::max(0.0, T), q) : -1);

  const double trH = p.Yg.squaredNorm() / p.gg;
  const double trE1 = YtY.trace() - trH;
  const double S = (n - 1) * trH / trE1;
  double lp = -1;
  if (lambdas_norm.size() > 0 && std::isfinite(S)) lp = mt_mixture_logp(S, lambdas_norm, s.mix_w);
  set_logp(r, MT_NPMANOVA, S, lp);
}

// Per-trait z-scores and their combinations: OMNIBUS0 z' Sy^-1 z (q df),
// SUMZ0 (sum z)^2 / sum(Sy) (1 df), HOMNIBUS0 z'z against the mixture of the
// eigenvalues of Sy.
void MTests::assoc_omnibus0(const mt_products& p, mt_scratch& s) const {
  MTestsResults& r = s.res;
  const double n = Neff0, q = n_traits;
  for (uint32_t i = 0; i < n_traits; i++) {
    r.bhat(i) = zscore(p.Yg(i), yy(i), p.gg, n);
    r.logp_univar(i) = chisq_logp(r.bhat(i) * r.bhat(i), 1);
  }
  const Eigen::VectorXd& z = r.bhat;
  s.u.noalias() = Sy_inv * z;
  const double T1 = z.dot(s.u);
  set_logp(r, MT_OMNIBUS0, T1, chisq_logp(T1, q));
  const double T4 = z.sum() * z.sum() / Sy.sum();
  set_logp(r, MT_SUMZ0, T4, chisq_logp(T4, 1));
  const double T6 = z.squaredNorm();
  double lp = -1;
  if (lambdas.size() > 0 && std::isfinite(T6)) lp = mt_mixture_logp(T6, lambdas, s.mix_w);
  set_logp(r, MT_HOMNIBUS0, T6, lp);
}

// CPC0: the principal components are uncorrelated, so the sum of their
// squared z-scores is a chi-square with q df.
void MTests::assoc_cpc0(const mt_products& p, MTestsResults& r) const {
  const double n = Neff0;
  for (uint32_t i = 0; i < n_traits; i++) {
    const double pcg = pc_vectors.col(i).dot(p.Yg);
    r.bhat_pc(i) = zscore(pcg, pcpc(i), p.gg, n);
  }
  r.bhat_apc = r.bhat_pc;
  const double T = r.bhat_pc.squaredNorm();
  set_logp(r, MT_CPC0, T, chisq_logp(T, n_traits));
}

bool MTests::mcc_needed(const MTestsResults& r) const {
  if (!any_skew_pc || !r.defined) return false;
  for (uint32_t i = 0; i < n_traits; i++)
    if (skew_pc(i) > pc_skew_thr && r.bhat_pc(i) * r.bhat_pc(i) > pc_z2_thr) return true;
  return false;
}

// ACPC0: a skewed component with a large z-score takes the p-value of the
// moment-matching test and the z-score of the same p-value (sign kept); the
// components are then combined by the sum of their squared z-scores, by
// Fisher's method and by ACAT. A moment-matching test that cannot be done
// leaves the three NA.
void MTests::assoc_acpc0(const Eigen::MatrixXd* g, mt_scratch& s) const {
  MTestsResults& r = s.res;
  Eigen::ArrayXd& pv = s.pv;
  for (uint32_t i = 0; i < n_traits; i++) pv(i) = chisq_logp(r.bhat_pc(i) * r.bhat_pc(i), 1);
  bool skipped = false;
  if (g) {
    for (uint32_t i = 0; i < n_traits && !skipped; i++) {
      const double z2 = r.bhat_pc(i) * r.bhat_pc(i);
      if (!(skew_pc(i) > pc_skew_thr && z2 > pc_z2_thr)) continue;
      double pm = -1;
      if (mcc_pc_ready[i]) {
        const MCCResults m = mcc_pc[i].run(*g);
        if (!m.fail(0, 0)) pm = m.pval(0, 0);
      }
      if (!(pm >= 0 && pm <= 1)) {
        skipped = true;
        break;
      }
      pm = std::max(pm, 2.2250738585072014e-307);
      pv(i) = -std::log10(pm);
      const double c =
          boost::math::quantile(boost::math::complement(boost::math::chi_squared_distribution<double>(1), pm));
      r.bhat_apc(i) *= std::sqrt(c / z2);
    }
  }
  if (skipped) {
    for (int t : {MT_ACPC0SUMCHI2, MT_ACPC0FISHER, MT_ACPC0ACAT}) set_logp(r, t, 0, -1);
    return;
  }
  const double T = r.bhat_apc.squaredNorm();
  set_logp(r, MT_ACPC0SUMCHI2, T, chisq_logp(T, n_traits));
  set_logp(r, MT_ACPC0FISHER, 0, get_fisher_robust(pv));
  set_logp(r, MT_ACPC0ACAT, 0, get_acat(pv));
}

// RCPC0: the same combinations over the rank-normal components, unadjusted.
void MTests::assoc_rcpc0(const mt_products& p, mt_scratch& s) const {
  MTestsResults& r = s.res;
  const double n = Neff0;
  Eigen::ArrayXd& pv = s.pv;
  for (uint32_t i = 0; i < n_traits; i++) {
    r.bhat_rpc(i) = zscore(p.RPCg(i), rr(i), p.gg, n);
    pv(i) = chisq_logp(r.bhat_rpc(i) * r.bhat_rpc(i), 1);
  }
  const double T = r.bhat_rpc.squaredNorm();
  set_logp(r, MT_RCPC0SUMCHI2, T, chisq_logp(T, n_traits));
  set_logp(r, MT_RCPC0FISHER, 0, get_fisher_robust(pv));
  set_logp(r, MT_RCPC0ACAT, 0, get_acat(pv));
}

// BAYES: log10 Bayes factor of a joint effect, in closed form. With v =
// 1/(gg + 1/tau^2) and the posterior mean B = v (Yg + m/tau^2), the
// posterior scale is P = S0 + E0 + m m'/tau^2 - B B'/v, positive definite;
// ln det P = ln det A + ln(1 - B' A^-1 B / v) with A = S0 + E0 + m m'/tau^2.
void MTests::assoc_bayes(const mt_products& p, mt_scratch& s) const {
  MTestsResults& r = s.res;
  const double q = n_traits, n = Neff0, tau2 = bayes_sa2;
  const double v = 1 / (p.gg + 1 / tau2);
  Eigen::VectorXd& B = s.u;
  B = v * (p.Yg.array() + bayes_m0 / tau2).matrix();
  s.w.noalias() = bayes_A_inv * B;
  const double ld = bayes_ld_A + std::log1p(-B.dot(s.w) / v);
  const double bf = (-0.5 * (n + bayes_nu0 + q - 1) * ld + 0.5 * q * std::log(v) - bayes_const) * kInvLn10;
  r.stats_mt(MT_BAYES) = 0;
  r.logp_mt(MT_BAYES) = bf;
  r.valid(MT_BAYES) = std::isfinite(bf);
}

// NNLS0: the smaller of the two one-sided p-values of the sign-constrained
// fits of the z-scores.
void MTests::assoc_nnls0(MTestsResults& r, NNLS& work) const {
  set_logp(r, MT_NNLS0, 0, nnls_ready ? mt_nnls0_logp(work, r.bhat) : -1);
}

double get_fisher_robust(const Eigen::Ref<const Eigen::ArrayXd>& logp) {
  if (!logp.allFinite() || (logp < 0).any()) return -1;
  double lp = -1;
  get_logp(lp, kTwoLn10 * logp.sum(), 2.0 * static_cast<double>(logp.size()));
  return lp;
}

double mt_mixture_logp(double x, const Eigen::VectorXd& lambdas, Eigen::VectorXd& w) {
  if (lambdas.size() == 0 || !(x >= 0)) return -1;
  const double lmax = lambdas(lambdas.size() - 1);
  if (!(lmax > 0)) return -1;
  w = lambdas / lmax;
  const double xs = x / lmax;
  try {
    double p = get_kuonen_pv(xs, w);
    if (!(p > 0)) p = get_liu_pv(xs, w, false);
    if (p > 0 && p <= 1) return -std::log10(p);
    // Beyond the range of doubles: Liu's match by its asymptotic tail.
    double chisq = 0;
    const double lp = get_liu_pv(xs, w, chisq);
    return chisq < 0 || !std::isfinite(lp) ? -1 : lp;
  } catch (const std::exception&) {
    // A match the chi-square distribution refuses: no p-value.
    return -1;
  }
}

double mt_mixture_logp(double x, const Eigen::VectorXd& lambdas) {
  Eigen::VectorXd w;
  return mt_mixture_logp(x, lambdas, w);
}
