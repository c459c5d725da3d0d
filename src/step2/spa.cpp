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

struct spa_data {
  const Eigen::VectorXd* g = nullptr;          // genotype on the scale of the score
  const Eigen::Ref<const Eigen::VectorXd>* mu = nullptr;
  const Eigen::Ref<const Eigen::VectorXd>* r = nullptr;  // square-root weights
  const Eigen::Ref<const ArrayXb>* mask = nullptr;
  const Eigen::SparseVector<double>* sp = nullptr;  // non-zero entries (sparse form)
  double c = 0;             // centring term
  double rest = 0;          // sparse form: rest variance
  double nz_c = 0;          // sparse form: centring over the non-zero entries
  double sigma = 0;         // sqrt(V)
  double V = 0;
  bool sparse = false;
};

template <class F>
void for_entries(const spa_data& d, F&& f) {
  if (d.sparse) {
    for (Eigen::SparseVector<double>::InnerIterator it(*d.sp); it; ++it)
      if ((*d.mask)(it.index())) f(it.index());
  } else {
    const Eigen::Index n = d.g->size();
    for (Eigen::Index i = 0; i < n; i++)
      if ((*d.mask)(i)) f(i);
  }
}

double K0(double t, const spa_data& d) {
  double s = 0;
  for_entries(d, [&](Eigen::Index i) {
    const double m = (*d.mu)(i), gi = (*d.g)(i);
    s += std::log(1 - m + m * std::exp(t * gi / d.sigma));
  });
  if (d.sparse) return s + t * t * d.rest / (2 * d.V) - t * d.nz_c / d.sigma;
  return s - t * d.c / d.sigma;
}

double K1(double t, const spa_data& d) {
  double s = 0;
  for_entries(d, [&](Eigen::Index i) {
    const double m = (*d.mu)(i), gi = (*d.g)(i);
    s += m * gi / (d.sigma * (m + (1 - m) * std::exp(-t * gi / d.sigma)));
  });
  if (d.sparse) return s + t * d.rest / d.V - d.nz_c / d.sigma;
  return s - d.c / d.sigma;
}

double K2(double t, const spa_data& d) {
  double s = 0;
  bool over = false;
  for_entries(d, [&](Eigen::Index i) {
    const double m = (*d.mu)(i), gi = (*d.g)(i), ri = (*d.r)(i);
    const double x = -t * gi / d.sigma;
    if (x > 708) over = true;
    const double den = d.sigma * (m + (1 - m) * std::exp(x));
    s += (ri * gi) * (ri * gi) * std::exp(x) / (den * den);
  });
  if (over) return 0;
  return d.sparse ? s + d.rest / d.V : s;
}

// Root of s K'(s t) = target, or fail_value.
double solve_K1(double target, double sgn, const spa_data& d, double tol, int niter, double fail_value) {
  const double big = std::numeric_limits<double>::max();
  double lo = target < 0 ? -big : 0, hi = target < 0 ? 0 : big;
  double t = 0;
  double f = sgn * K1(sgn * t, d) - target;
  for (int it = 0; it < niter; it++) {
    const double k2 = K2(sgn * t, d);
    if (k2 == 0 || !std::isfinite(k2)) return fail_value;
    const double tn = t - f / k2;
    f = sgn * K1(sgn * tn, d) - target;
    if (std::fabs(f) < tol) return tn;
    if (tn != 0 && tn > lo && tn < hi) {
      t = tn;
      if (f > 0)
        hi = tn;
      else
        lo = tn;
    } else {
      t = (lo + hi) / 2;
      f = sgn * K1(sgn * t, d) - target;
      if (f <= 0)
        lo = t;
      else
        hi = t;
    }
  }
  return fail_value;
}

double tail_p(double t, double target, double sgn, const spa_data& d, bool& fail) {
  const double k = K0(sgn * t, d), k2 = K2(sgn * t, d);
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
  const Eigen::Index n = gw.size();
  static thread_local Eigen::VectorXd g;
  g.resize(n);
  spa_data d;
  d.g = &g;
  d.mu = &mu;
  d.r = &wsqrt;
  d.mask = &mask;
  d.sp = sparse;
  d.sparse = use_sparse && sparse != nullptr;
  d.V = V;
  d.sigma = std::sqrt(V);
  const double q = z * d.sigma;
  double neg = 0, pos = 0;
  for (Eigen::Index i = 0; i < n; i++) {
    g(i) = mask(i) && wsqrt(i) > 0 ? gw(i) / wsqrt(i) : 0;
    d.c += mu(i) * g(i);
    if (g(i) < 0)
      neg += g(i);
    else
      pos += g(i);
  }
  if (d.sparse) {
    d.rest = V;
    for (Eigen::SparseVector<double>::InnerIterator it(*sparse); it; ++it) {
      const Eigen::Index i = it.index();
      if (!mask(i)) continue;
      d.rest -= gw(i) * gw(i);
      d.nz_c += mu(i) * g(i);
    }
  }
  // The score must be attainable.
  if (q < neg - d.c || q > pos - d.c) {
    fail = true;
    return;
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
