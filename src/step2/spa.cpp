// Saddle-point test of the score of a binary trait: the cumulant generating
// function K of the standardised score S / sigma under the null logistic
// model, its saddle point by a safeguarded Newton iteration, and the
// Barndorff-Nielsen tail probability, for both tails.
//
// g_i = (weighted adjusted genotype)_i / sqrt(w_i) on the trait's samples;
// c = sum mu_i g_i. The sparse form sums over the variant's non-zero entries
// and replaces all other samples by a normal term of the rest variance.
#include <cmath>
#include <limits>

#include "frame/pvalues.h"
#include "step2/step2.h"

namespace {

// The samples that enter the CGF (the trait's samples, or its non-zero
// genotype entries in the sparse form), side by side: gs = g / sigma,
// b = mu g / sigma and a = (r g / sigma)^2, so that one exponential per
// sample gives K, K' and K'' at a point.
struct spa_data {
  Eigen::ArrayXd gs, mu, a, b;   // per entering sample
  Eigen::ArrayXd e, den, inv;    // scratch: exp(-t gs), mu + (1 - mu) e, 1 / den
  double c = 0;                  // centring term over the entering samples, over sigma
  double rest = 0;               // sparse form: rest variance over V (0 in the dense form)
};

// K'(t) and K''(t) (K'' = 0 when an exponent passes 708).
void K12(double t, spa_data& d, double& k1, double& k2) {
  const Eigen::Index n = d.gs.size();
  if (t == 0) {  // e = 1, den = 1
    k1 = d.b.sum() - d.c;
    k2 = d.a.sum() + d.rest;
    d.e.setOnes(n);
    d.den.setOnes(n);
    return;
  }
  double xmax = -std::numeric_limits<double>::infinity();
  if (n > 0) xmax = t > 0 ? -t * d.gs.minCoeff() : -t * d.gs.maxCoeff();
  d.e = (-t * d.gs).exp();
  d.den = d.mu + (1 - d.mu) * d.e;
  d.inv = d.den.inverse();
  k1 = (d.b * d.inv).sum() + t * d.rest - d.c;
  k2 = xmax > 708 ? 0 : (d.a * d.e * d.inv.square()).sum() + d.rest;
}

// K(t), with d.e and d.den as K12 left them at the same t.
double K0(double t, const spa_data& d) {
  return ((d.den).log() + t * d.gs).sum() + t * t * d.rest / 2 - t * d.c;
}

// Root of s K'(s t) = target (Newton steps kept inside a shrinking bracket),
// or fail_value.
double solve_K1(double target, double sgn, spa_data& d, double tol, int niter, double fail_value) {
  const double big = std::numeric_limits<double>::max();
  double lo = target < 0 ? -big : 0, hi = target < 0 ? 0 : big;
  double t = 0, k1 = 0, k2 = 0;
  K12(0, d, k1, k2);
  double f = sgn * k1 - target;
  for (int it = 0; it < niter; it++) {
    if (k2 == 0 || !std::isfinite(k2)) return fail_value;
    const double tn = t - f / k2;
    K12(sgn * tn, d, k1, k2);
    f = sgn * k1 - target;
    if (std::fabs(f) < tol) return tn;
    if (tn != 0 && tn > lo && tn < hi) {
      t = tn;
      if (f > 0)
        hi = tn;
      else
        lo = tn;
    } else {
      t = (lo + hi) / 2;
      K12(sgn * t, d, k1, k2);
      f = sgn * k1 - target;
      if (f <= 0)
        lo = t;
      else
        hi = t;
    }
  }
  return fail_value;
}

// Barndorff-Nielsen tail probability at the root t.
double tail_p(double t, double target, double sgn, spa_data& d, bool& fail) {
  double k1 = 0, k2 = 0;
  K12(sgn * t, d, k1, k2);
  const double k = K0(sgn * t, d);
  if (k2 == 0 || !std::isfinite(k2)) {
    fail = true;
    return 0;
  }
  const double v = t * std::sqrt(k2);
  if (v == 0) return 0.5;
  const double w = (t > 0 ? 1.0 : -1.0) * std::sqrt(2 * (t * target - k));
  return 0.5 * std::erfc(-(w + std::log(v / w) / w) / std::sqrt(2.0));
}

}  // namespace

void run_SPA_test_snp(double& chisq, double& logp, double z, double V, bool use_sparse,
                      const Eigen::SparseVector<double>* sparse, const Eigen::Ref<const Eigen::VectorXd>& gw,
                      const Eigen::Ref<const Eigen::VectorXd>& mu, const Eigen::Ref<const Eigen::VectorXd>& wsqrt,
                      const Eigen::Ref<const ArrayXb>& mask, bool& fail, double tol, double niter,
                      double fail_value, double pval_floor) {
  const double sigma = std::sqrt(V);
  const double q = z * sigma;
  const bool sp = use_sparse && sparse != nullptr;
  static thread_local spa_data d;
  // g = adjusted genotype / sqrt(w) on the trait's samples, 0 elsewhere
  // (a sample with g = 0 adds nothing to K, K' or K'').
  static thread_local Eigen::ArrayXd gfull;
  gfull = (mask && (wsqrt.array() > 0)).select(gw.array() / wsqrt.array(), 0.0);
  const double c_all = (mu.array() * gfull).sum();
  // The score must be attainable.
  if (q < gfull.min(0.0).sum() - c_all || q > gfull.max(0.0).sum() - c_all) {
    fail = true;
    return;
  }
  if (sp) {
    // The non-zero genotype entries on the trait's samples, side by side.
    Eigen::Index m = 0;
    for (Eigen::SparseVector<double>::InnerIterator it(*sparse); it; ++it) m += gfull(it.index()) != 0;
    d.gs.resize(m);
    d.mu.resize(m);
    d.a.resize(m);
    d.b.resize(m);
    double rest = V, nz_c = 0;
    Eigen::Index k = 0;
    for (Eigen::SparseVector<double>::InnerIterator it(*sparse); it; ++it) {
      const Eigen::Index i = it.index();
      const double gi = gfull(i);
      if (gi == 0) continue;
      d.gs(k) = gi / sigma;
      d.mu(k) = mu(i);
      d.a(k) = (gw(i) / sigma) * (gw(i) / sigma);
      d.b(k) = mu(i) * gi / sigma;
      rest -= gw(i) * gw(i);
      nz_c += mu(i) * gi;
      k++;
    }
    d.rest = rest / V;
    d.c = nz_c / sigma;
  } else {
    d.gs = gfull / sigma;
    d.mu = mu.array();
    d.a = (gfull != 0).select(gw.array() / sigma, 0.0).square();
    d.b = d.mu * d.gs;
    d.rest = 0;
    d.c = c_all / sigma;
  }
  const int nit = static_cast<int>(niter);
  const double target = -std::fabs(z);
  double p = 0;
  for (double sgn : {1.0, -1.0}) {
    const double root = solve_K1(target, sgn, d, tol, nit, fail_value);
    if (root == fail_value) {
      fail = true;
      return;
    }
    bool f = false;
    p += tail_p(root, target, sgn, d, f);
    if (f) {
      fail = true;
      return;
    }
  }
  if (!(p <= 1)) {
    fail = true;
    return;
  }
  get_logp(p, logp, chisq, pval_floor);
}

void run_SPA_test(bool& fail, int ph, data_thread* dt, const variant_geno& g, const Eigen::Ref<const ArrayXb>& mask,
                  const ests& e, const param& params) {
  run_SPA_test_snp(dt->chisq(ph), dt->log10p(ph), dt->test_stat(ph), dt->score_variance(ph),
                   dt->fast_spa && g.is_sparse, g.sparse, dt->work_matrix.col(0), e.fitted_mean.col(ph),
                   e.weights_sqrt.col(ph), mask, fail, params.tol_spa, params.niter_max_spa,
                   params.missing_value_double, params.numerical_zero);
}
