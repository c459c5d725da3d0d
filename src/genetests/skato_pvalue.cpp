// SKAT-O p-value: kernels of the rho grid, moments of the null, quantiles of
// minP and the integral over the 1-df chi-square, by GSL's QAGS.
#include "genetests/skato_pvalue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>

#include <immintrin.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include "firth/exp_avx2.h"
#include "frame/pvalues.h"
#include "genetests/mixture_exact.h"
#include "genetests/mixture_pvalues.h"
#include "genetests/rho_spectra.h"

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;

namespace {

constexpr double kMinPShortcut = 0.9999998807907104;  // 1 - 2^-23: minP this large gives p = 1
constexpr double kEpsAbs = 1e-25;                     // QAGS absolute tolerance
constexpr double kEpsRel = 0.0001220703125;           // QAGS relative tolerance, 2^-13

// Density of the 1-df chi-square at x > 0.
double dchisq1(double x) { return std::exp(-0.5 * x) / std::sqrt(2 * M_PI * x); }

// GSL's default error handler aborts the process; its status codes are read instead.
void gsl_quiet() {
  static std::once_flag once;
  std::call_once(once, [] { gsl_set_error_handler_off(); });
}

void write_debug(const std::string& text) { std::cerr << text << std::flush; }

constexpr int kDeg = 16;          // degree of a piece of the tail table
constexpr int kMaxDepth = 10;     // halvings of the table's range
constexpr int kStartDepth = 2;    // halvings before the first pieces are tried
constexpr long kMaxNodes = 1200;  // exact values a table may take
constexpr long kMaxTerms = 6000;       // terms of the inversion sum a table may use
constexpr long kMaxRubenTerms = 3000;  // terms of Ruben's series a table may use

// cos(pi m / kDeg) for m = 0 .. 2 kDeg - 1.
const double* cheb_cos() {
  static const std::array<double, 2 * kDeg> c = [] {
    std::array<double, 2 * kDeg> a{};
    for (int m = 0; m < 2 * kDeg; m++) a[m] = std::cos(M_PI * m / kDeg);
    return a;
  }();
  return c.data();
}

// Chebyshev coefficients (first and last halved) of the interpolant of
// values f_j at x_j = cos(pi j step / kDeg), j = 0..n (n = kDeg / step).
void cheb_coef(const double* f, int step, double* c) {
  const double* cs = cheb_cos();
  const int n = kDeg / step;
  for (int k = 0; k <= n; k++) {
    double sum = 0;
    for (int j = 0; j <= n; j++) {
      const double wj = (j == 0 || j == n) ? 0.5 : 1.0;
      sum += wj * f[j * step] * cs[(k * j * step) % (2 * kDeg)];
    }
    c[k] = 2.0 / n * sum * ((k == 0 || k == n) ? 0.5 : 1.0);
  }
}

// Clenshaw's sum of sum_k c_k T_k(x), k = 0..n.
double clenshaw(const double* c, int n, double x) {
  double b1 = 0, b2 = 0;
  for (int k = n; k >= 1; k--) {
    const double b0 = 2 * x * b1 - b2 + c[k];
    b2 = b1;
    b1 = b0;
  }
  return x * b1 - b2 + c[0];
}

}  // namespace

// ---------------------------------------------------------- the tail table

void begin_tail_table(MixtureTailTable& t, const Ref<const VectorXd>& lambdas) {
  t.lambdas = lambdas;
  t.built = true;
  t.valid = false;
  t.forms = false;
  t.edges.clear();
  t.coef.clear();
  t.todo.clear();
  t.nodes = 0;
  t.end_at = std::numeric_limits<double>::infinity();
  const Eigen::Index r = lambdas.size();
  if (r == 0) return;
  t.top = lambdas(r - 1);
  if (!(t.top > 0) || !(lambdas(0) > 0)) return;
  t.lam = lambdas / t.top;
  const ChernoffTerms bound(t.lam);
  t.q_hi = bound.point(kChisqMixSwitch);
  if (!std::isfinite(t.q_hi) || !(t.q_hi > 0)) return;
  t.by_inversion = t.inv.build(t.lam, kMaxTerms, bound, kTailNodeEps) && t.q_hi <= t.inv.L;
  if (!t.by_inversion && !t.ruben.build(t.lam, kMaxRubenTerms, kTailNodeEps)) return;
  t.forms = true;
  // The halving starts from the pieces of depth kStartDepth, the bounds the
  // halving from [0, s_hi] gives them: the coarser pieces above them rarely
  // settle, and their nodes would be spent for nothing.
  std::vector<double> bounds = {0.0, std::sqrt(t.q_hi)};
  for (int depth = 0; depth < kStartDepth; depth++) {
    std::vector<double> finer;
    for (size_t i = 0; i + 1 < bounds.size(); i++) {
      finer.push_back(bounds[i]);
      finer.push_back(0.5 * (bounds[i] + bounds[i + 1]));
    }
    finer.push_back(bounds.back());
    bounds.swap(finer);
  }
  for (size_t i = bounds.size() - 1; i >= 1; i--)  // the lowest piece on top
    t.todo.push_back({bounds[i - 1], bounds[i], kStartDepth, MixtureTailTable::Known(), MixtureTailTable::Known()});
}

void extend_tail_table(MixtureTailTable& t, double s_need) {
  using Known = MixtureTailTable::Known;
  if (std::isnan(s_need)) s_need = std::numeric_limits<double>::infinity();  // as far as the table goes
  const double* cs = cheb_cos();
  double f[kDeg + 1], c16[kDeg + 1], c8[kDeg / 2 + 1];
  // A piece is made when its lower end is at most s_need: the pieces made
  // then reach above s_need, and each point up to it finds the piece the
  // whole table gives it.
  while (!t.todo.empty() && t.todo.back().a <= s_need) {
    const MixtureTailTable::Piece pc = t.todo.back();
    t.todo.pop_back();
    const double mid = 0.5 * (pc.a + pc.b), half = 0.5 * (pc.b - pc.a);
    double q2[kDeg + 1];
    for (int j = 0; j <= kDeg; j++) {
      const double s = j == 0 ? pc.b : (j == kDeg ? pc.a : mid + half * cs[j]);
      q2[j] = s * s;
    }
    // A halved piece's ends are nodes of the piece it came from (its ends
    // and, where mid + half cos(pi / 2) rounds to mid, its middle node): their
    // values are taken from it when the points are the same. Nodes first ..
    // last - 1 are computed, the known ends taken.
    const bool known_b = pc.at_b.q2 == q2[0], known_a = pc.at_a.q2 == q2[kDeg];
    const int first = known_b ? 1 : 0, last = known_a ? kDeg : kDeg + 1;
    if (t.by_inversion)
      t.inv.tails(q2 + first, f + first, last - first);
    else
      for (int j = first; j < last; j++) f[j] = t.ruben.tail(q2[j]);
    if (known_b) f[0] = pc.at_b.f;
    if (known_a) f[kDeg] = pc.at_a.f;
    t.nodes += kDeg + 1;
    cheb_coef(f, 2, c8);
    double err = 0;
    for (int j = 1; j < kDeg; j += 2) err = std::max(err, std::fabs(clenshaw(c8, kDeg / 2, cs[j]) - f[j]));
    if (err <= kTailTableTol) {
      cheb_coef(f, 1, c16);
      if (t.edges.empty()) t.edges.push_back(pc.a);
      t.edges.push_back(pc.b);
      t.coef.insert(t.coef.end(), c16, c16 + kDeg + 1);
      continue;
    }
    if (pc.depth >= kMaxDepth || t.nodes > kMaxNodes) {
      // the table ends below this piece: points from its lower end up get the cascade
      t.end_at = pc.a;
      t.todo.clear();
      break;
    }
    const Known at_mid{q2[kDeg / 2], f[kDeg / 2]}, at_b{q2[0], f[0]}, at_a{q2[kDeg], f[kDeg]};
    t.todo.push_back({mid, pc.b, pc.depth + 1, at_b, at_mid});  // the lower half on top: pieces in ascending order
    t.todo.push_back({pc.a, mid, pc.depth + 1, at_mid, at_a});
  }
  t.valid = t.forms && !(std::isfinite(t.end_at) && t.end_at <= s_need);
}

void build_tail_table(MixtureTailTable& t, const Ref<const VectorXd>& lambdas) {
  begin_tail_table(t, lambdas);
  extend_tail_table(t, std::numeric_limits<double>::infinity());
}

namespace {

// The piece of t holding qs = q / top (below the table's end) and the
// point z in [-1, 1] where its Chebyshev sum is taken; false beyond the end.
inline bool table_piece(const MixtureTailTable& t, double qs, const double*& c, double& z) {
  if (qs >= t.q_hi) return false;
  const double s = std::sqrt(qs);
  const auto it = std::upper_bound(t.edges.begin() + 1, t.edges.end() - 1, s);
  const size_t k = static_cast<size_t>(it - t.edges.begin()) - 1;
  const double a = t.edges[k], b = t.edges[k + 1];
  c = t.coef.data() + k * (kDeg + 1);
  z = (2 * s - a - b) / (b - a);
  return true;
}

// The table's value p at qs, the cascade's where it is at most 1e-5.
inline double table_finish(const MixtureTailTable& t, double qs, double p) {
  if (p <= kChisqMixSwitch) p = get_chisq_mix_tail_pv(qs, t.lam);
  return std::isnormal(p) ? p : -1;
}

// The cascade's value beyond the table's end.
inline double table_beyond(const MixtureTailTable& t, double qs) {
  const double p = get_chisq_mix_tail_pv(qs, t.lam);
  return std::isnormal(p) ? p : -1;
}

// Clenshaw's sums of n <= 4 pieces c[i] at z[i] side by side, each by the
// operations of clenshaw() in its order.
void clenshaw_side_by_side(const double* const* c, const double* z, double* out, int n) {
  // four chains in named locals (registers), so they overlap
  const double* c0 = c[0];
  const double* c1 = c[n > 1 ? 1 : 0];
  const double* c2 = c[n > 2 ? 2 : 0];
  const double* c3 = c[n > 3 ? 3 : 0];
  const double x0 = z[0], x1 = z[n > 1 ? 1 : 0], x2 = z[n > 2 ? 2 : 0], x3 = z[n > 3 ? 3 : 0];
  double p0 = 0, p1 = 0, p2 = 0, p3 = 0, q0 = 0, q1 = 0, q2 = 0, q3 = 0;  // b_(k+1), b_(k+2)
  for (int k = kDeg; k >= 1; k--) {
    const double r0 = 2 * x0 * p0 - q0 + c0[k];
    const double r1 = 2 * x1 * p1 - q1 + c1[k];
    const double r2 = 2 * x2 * p2 - q2 + c2[k];
    const double r3 = 2 * x3 * p3 - q3 + c3[k];
    q0 = p0;
    q1 = p1;
    q2 = p2;
    q3 = p3;
    p0 = r0;
    p1 = r1;
    p2 = r2;
    p3 = r3;
  }
  const double r[4] = {x0 * p0 - q0 + c0[0], x1 * p1 - q1 + c1[0], x2 * p2 - q2 + c2[0], x3 * p3 - q3 + c3[0]};
  for (int i = 0; i < n; i++) out[i] = r[i];
}

// Up to eight such sums in the lanes of two AVX2 registers (two chains that
// overlap), lane for lane the operations of clenshaw() (no fused
// multiply-adds); lanes past n repeat the first sum.
__attribute__((target("avx2"))) void clenshaw_lanes(const double* const* c, const double* z, double* out, int n) {
  const double* cs[8];
  double zs[8];
  for (int i = 0; i < 8; i++) {
    cs[i] = c[i < n ? i : 0];
    zs[i] = z[i < n ? i : 0];
  }
  const __m256d X = _mm256_loadu_pd(zs), Y = _mm256_loadu_pd(zs + 4);
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d X2 = _mm256_mul_pd(two, X), Y2 = _mm256_mul_pd(two, Y);
  __m256d P = _mm256_setzero_pd(), Q = _mm256_setzero_pd();  // b_(k+1), b_(k+2) of lanes 0-3
  __m256d U = _mm256_setzero_pd(), V = _mm256_setzero_pd();  // the same of lanes 4-7
  for (int k = kDeg; k >= 1; k--) {
    const __m256d C = _mm256_setr_pd(cs[0][k], cs[1][k], cs[2][k], cs[3][k]);
    const __m256d D = _mm256_setr_pd(cs[4][k], cs[5][k], cs[6][k], cs[7][k]);
    const __m256d R = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(X2, P), Q), C);
    const __m256d S = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(Y2, U), V), D);
    Q = P;
    P = R;
    V = U;
    U = S;
  }
  const __m256d C = _mm256_setr_pd(cs[0][0], cs[1][0], cs[2][0], cs[3][0]);
  const __m256d D = _mm256_setr_pd(cs[4][0], cs[5][0], cs[6][0], cs[7][0]);
  alignas(32) double r[8];
  _mm256_store_pd(r, _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(X, P), Q), C));
  _mm256_store_pd(r + 4, _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(Y, U), V), D));
  for (int i = 0; i < n; i++) out[i] = r[i];
}

// The integrand's mixture argument before its scaling, a_i = min_k
// (Qmin_k - tau_k x_i) / (1 - rho_k), for n points: four side by side in
// AVX2 lanes (lane for lane the operations of the one-point loop, no fused
// multiply-adds), the rest one at a time.
double integrand_arg(const SkatoContext& ctx, double x) {
  double a = std::numeric_limits<double>::infinity();
  for (Eigen::Index k = 0; k < ctx.Qmin_rho.size(); k++)
    a = std::min(a, (ctx.Qmin_rho(k) - ctx.tau(k) * x) / ctx.flipped_rho(k));
  return a;
}

__attribute__((target("avx2"))) int integrand_args_lanes(const SkatoContext& ctx, const double* xs, int n, double* a) {
  const Eigen::Index R = ctx.Qmin_rho.size();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d X = _mm256_loadu_pd(xs + i);
    __m256d A = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    for (Eigen::Index k = 0; k < R; k++) {
      const __m256d V = _mm256_div_pd(
          _mm256_sub_pd(_mm256_set1_pd(ctx.Qmin_rho(k)), _mm256_mul_pd(_mm256_set1_pd(ctx.tau(k)), X)),
          _mm256_set1_pd(ctx.flipped_rho(k)));
      A = _mm256_min_pd(V, A);  // std::min(A, V): V where V < A, else A (NaN included)
    }
    _mm256_storeu_pd(a + i, A);
  }
  return i;
}

void integrand_args(const SkatoContext& ctx, const double* xs, int n, double* a) {
  int i = simd4::have_avx2() ? integrand_args_lanes(ctx, xs, n, a) : 0;
  for (; i < n; i++) a[i] = integrand_arg(ctx, xs[i]);
}

}  // namespace

double table_mix_pv(const MixtureTailTable& t, double q, const Ref<const VectorXd>& lambdas, DaviesTermCache* cache) {
  if (!t.valid) return get_chisq_mix_pv(q, lambdas, cache);
  const double qs = q / t.top;
  const double* c;
  double z;
  if (!table_piece(t, qs, c, z)) return table_beyond(t, qs);
  return table_finish(t, qs, clenshaw(c, kDeg, z));
}

// -------------------------------------------------------------- the context

void QagsWorkspace::Deleter::operator()(void* w) const {
  gsl_integration_workspace_free(static_cast<gsl_integration_workspace*>(w));
}

void* QagsWorkspace::get(size_t limit) {
  if (!ws_ || size_ < limit) {
    ws_.reset(gsl_integration_workspace_alloc(limit));
    if (!ws_) throw std::bad_alloc();
    size_ = limit;
  }
  return ws_.get();
}

void SkatoContext::set_rho_grid(const Ref<const VectorXd>& rho) {
  flipped_rho = 1.0 - rho.array();
  Qmin_rho = VectorXd::Zero(rho.size());
}

// ------------------------------------------------------------------ kernels

MatrixXd get_RsKRs(const Ref<const MatrixXd>& K, const Ref<const MatrixXd>& M, double const& S, double const& rho,
                   double const& c) {
  const double m = K.rows();
  const double h = std::sqrt(1 + (m - 1) * rho);
  const double t = (h - c) / m;
  return (((1 - rho) * K + (c * t) * M).array() + t * t * S).matrix();
}

MatrixXd get_RsKRs(const Ref<const MatrixXd>& K, double const& rho, double const& c) {
  const VectorXd r = K.rowwise().sum();
  const MatrixXd M = r.replicate(1, K.cols()) + r.transpose().replicate(K.rows(), 1);
  return get_RsKRs(K, M, r.sum(), rho, c);
}

bool get_ztz_evals(SkatoContext& ctx, const Ref<const MatrixXd>& K, MatrixXd& M, double& S, double& R2, double& rKr,
                   double const& tol, bool const& debug, const RhoSpectra* spectra) {
  const VectorXd r = K.rowwise().sum();
  S = r.sum();
  R2 = r.squaredNorm();
  rKr = r.dot(K * r);
  M = r.replicate(1, K.cols()) + r.transpose().replicate(K.rows(), 1);
  // With S = 1'K1 = 0 the projection is undefined (the burden direction
  // carries no variance): no SKAT-O for the mask.
  if (!(S > 0) || !std::isfinite(S)) {
    ctx.lambdas.resize(0);
    return false;
  }
  VectorXd all;
  if (spectra && spectra->projected_eigenvalues(all)) {
    keep_top_eigenvalues(all, tol, ctx.lambdas);
  } else {
    const MatrixXd Z = K - r * r.transpose() / S;
    get_lambdas(ctx.lambdas, Z, tol);
  }
  if (debug && ctx.lambdas.size() > 0) {
    std::ostringstream os;
    os << "L:\n";
    const int n = std::min<int>(ctx.lambdas.size(), 150);
    for (int i = 0; i < n; i++) os << ctx.lambdas(i) << (i + 1 < n ? " " : "");
    os << "\n";
    write_debug(os.str());
  }
  return ctx.lambdas.size() > 0;
}

// ------------------------------------------------------------------ moments

void get_skato_mom(double& mu, double& fdavies, double& sd, double& df, VectorXd& tau,
                   const Ref<const VectorXd>& lambdas, double const& S, double const& R2, double const& rKr,
                   const Ref<const VectorXd>& rho, bool const& debug) {
  const double s2 = lambdas.squaredNorm();
  const double muQ = lambdas.sum();
  const double v0 = 2 * s2;
  const double vq = v0 + 4 * (rKr / S - (R2 / S) * (R2 / S));
  if (vq < 0) {
    sd = -1;
    return;
  }
  mu = muQ;
  sd = std::sqrt(vq);
  fdavies = std::sqrt(v0 / vq);
  df = s2 * s2 / lambdas.array().square().square().sum();
  std::ostringstream os;
  if (debug)
    os << "[muQ, scFac, sd, df, v0, vq]= [" << mu << " " << fdavies << " " << sd << " " << df << " " << v0 << " "
       << vq << " ]\n";
  tau = rho.array() * S + (1 - rho.array()) * R2 / S;
  if (debug) {
    os << "tau=";
    for (int i = 0; i < tau.size(); i++) os << tau(i) << (i + 1 < tau.size() ? " " : "");
    os << "\n";
    write_debug(os.str());
  }
}

void get_skato_mom(SkatoContext& ctx, double const& S, double const& R2, double const& rKr,
                   const Ref<const VectorXd>& rho, bool const& debug) {
  get_skato_mom(ctx.muQ, ctx.fdavies, ctx.sdQ, ctx.dfQ, ctx.tau, ctx.lambdas, S, R2, rKr, rho, debug);
}

void get_cvals(int const& k, Ref<MatrixXd> C, const Ref<const VectorXd>& lambdas) {
  LiuParams cv;
  get_cvals(cv, lambdas);
  const Eigen::ArrayXd l = lambdas.array();
  C(k, 0) = l.sum();
  C(k, 1) = l.square().sum();
  C(k, 2) = (l * l * l).sum();
  C(k, 3) = l.square().square().sum();
  C(k, 4) = cv[4];
}

// ------------------------------------------------------- quantiles, integral

void get_Qmin(SkatoContext& ctx, int const& R, double const& minP, const Ref<const MatrixXd>& C) {
  // the quantiles in double precision throughout (the library's default
  // takes them in long double, several times slower, for the last bits)
  using InDouble = boost::math::policies::policy<boost::math::policies::promote_double<false>>;
  ctx.Qmin_rho.resize(R);
  for (int k = 0; k < R; k++) {
    const double df = C(k, 4);
    const boost::math::chi_squared_distribution<double, InDouble> chisq(df);  // rejects df <= 0
    double q;
    if (minP == 0 && df > 0)
      q = std::numeric_limits<double>::infinity();
    else if (minP == 1 && df > 0)
      q = 0;
    else
      q = boost::math::quantile(boost::math::complement(chisq, minP));  // rejects minP outside [0, 1]
    ctx.Qmin_rho(k) = C(k, 0) + std::sqrt(C(k, 1) / df) * (q - df);
  }
  const double w = ctx.muQ * (1 - ctx.fdavies) / ctx.fdavies;
  double upper = std::numeric_limits<double>::infinity();
  for (int k = 0; k < R; k++) upper = std::min(upper, (ctx.Qmin_rho(k) + ctx.flipped_rho(k) * w) / ctx.tau(k));
  ctx.upper = upper;
}

namespace {

// Nodes of the 21-point Kronrod rule as the quadrature holds them; on an
// interval of centre c and half-length h it asks for c, then c -+ h xgk[j]
// for j = 1, 3, 5, 7, 9 and then for j = 0, 2, 4, 6, 8.
constexpr double kXgk21[10] = {0.995657163025808080735527280689003, 0.973906528517171720077964012084452,
                               0.930157491355708226001207180059508, 0.865063366688984510732096688423493,
                               0.780817726586416897063717578345042, 0.679409568299024406234327365114874,
                               0.562757134668604683339000099272694, 0.433395394129247190799265943165784,
                               0.294392862701460198131126603103866, 0.148874338981631210884826001129720};
constexpr int kRuleOrder[10] = {1, 3, 5, 7, 9, 0, 2, 4, 6, 8};

// The integrand at n points without its side effects: v[i] its value,
// fail[i] whether the integration fails there. With a valid tail table the
// Chebyshev sums run eight (without AVX2 four) side by side; each point has
// the bytes of the integrand alone.
void integrand_values(SkatoContext& ctx, const double* xs, int n, double* v, bool* fail) {
  const MixtureTailTable& t = ctx.tail_table;
  double args[IntegrandAhead::kPoints];
  if (n > IntegrandAhead::kPoints) {
    for (int i0 = 0; i0 < n; i0 += IntegrandAhead::kPoints)
      integrand_values(ctx, xs + i0, std::min(n - i0, IntegrandAhead::kPoints), v + i0, fail + i0);
    return;
  }
  integrand_args(ctx, xs, n, args);
  constexpr int kSide = 8;  // Chebyshev sums made side by side
  int pend[kSide], n_pend = 0;
  const double* pc[kSide];
  double pz[kSide], pqs[kSide], pp[kSide];
  auto finish = [&](int i, double b) {
    if (b <= 0) {
      fail[i] = true;
      v[i] = 0;
      return;
    }
    b = std::min(b, 1.0);
    v[i] = b * dchisq1(xs[i]);
  };
  auto flush = [&] {
    if (simd4::have_avx2()) {
      clenshaw_lanes(pc, pz, pp, n_pend);
    } else {
      clenshaw_side_by_side(pc, pz, pp, std::min(n_pend, 4));
      if (n_pend > 4) clenshaw_side_by_side(pc + 4, pz + 4, pp + 4, n_pend - 4);
    }
    for (int j = 0; j < n_pend; j++) finish(pend[j], table_finish(t, pqs[j], pp[j]));
    n_pend = 0;
  };
  for (int i = 0; i < n; i++) {
    const double x = xs[i];
    fail[i] = false;
    const double a = args[i];
    if (x == 0) {
      fail[i] = true;
      v[i] = 0;
      continue;
    }
    if (a > 10000 * ctx.muQ) {
      v[i] = 0;
      continue;
    }
    const double o = (a - ctx.muQ) * ctx.fdavies + ctx.muQ;
    if (!(o > 0)) {
      finish(i, 1);
      continue;
    }
    if (!t.valid) {
      finish(i, table_mix_pv(t, o, ctx.lambdas, &ctx.davies));
      continue;
    }
    const double qs = o / t.top;
    if (!table_piece(t, qs, pc[n_pend], pz[n_pend])) {
      finish(i, table_beyond(t, qs));
      continue;
    }
    pqs[n_pend] = qs;
    pend[n_pend++] = i;
    if (n_pend == kSide) flush();
  }
  if (n_pend > 0) flush();
}

// Where x is the centre of [0, upper] or of a half of an interval seen,
// that interval's other twenty values made ahead.
void make_rule_ahead(SkatoContext& ctx, double x) {
  IntegrandAhead& ah = ctx.ahead;
  double a = 0, b = ctx.upper;
  bool found = ah.seen.empty() && 0.5 * (a + b) == x;
  for (size_t i = ah.seen.size(); !found && i >= 2; i -= 2) {
    const double pa = ah.seen[i - 2], pb = ah.seen[i - 1], m = 0.5 * (pa + pb);
    if (0.5 * (pa + m) == x) {
      a = pa;
      b = m;
      found = true;
    } else if (0.5 * (m + pb) == x) {
      a = m;
      b = pb;
      found = true;
    }
  }
  if (!found) return;
  ah.seen.push_back(a);
  ah.seen.push_back(b);
  const double h = 0.5 * (b - a);
  for (int i = 0; i < 10; i++) {
    const double A = h * kXgk21[kRuleOrder[i]];
    ah.x[2 * i] = x - A;
    ah.x[2 * i + 1] = x + A;
  }
  integrand_values(ctx, ah.x, IntegrandAhead::kPoints, ah.v, ah.fail);
  ah.n = IntegrandAhead::kPoints;
  ah.next = 0;
}

}  // namespace

double SKATO_integral_fn(double x, void* params) {
  SkatoContext& ctx = *static_cast<SkatoContext*>(params);
  ctx.n_eval++;
  if (ctx.state == 1) return 0;
  IntegrandAhead& ah = ctx.ahead;
  int held = -1;
  if (ah.next < ah.n && ah.x[ah.next] == x) {
    held = ah.next;
  } else {
    for (int i = 0; i < ah.n; i++)
      if (ah.x[i] == x) {
        held = i;
        break;
      }
  }
  double v;
  bool fail;
  if (held >= 0) {
    v = ah.v[held];
    fail = ah.fail[held];
    ah.next = held + 1;
  } else {
    integrand_values(ctx, &x, 1, &v, &fail);
    if (!fail && ctx.tail_table.valid) make_rule_ahead(ctx, x);
  }
  if (fail) {
    ctx.state = 1;
    return 0;
  }
  return v;
}

namespace {

// The largest s = sqrt(q / largest weight) at which SKATO_integral_fn can
// ask the tail table for a value (infinity when that is not clear): its
// mixture argument falls as x grows, since every tau_k >= 0 and each step
// rounds monotonically, so its value at x = 0, with the cut-off above which
// it returns 0, bounds it over (0, upper].
double integrand_reach(const SkatoContext& ctx) {
  const double inf = std::numeric_limits<double>::infinity();
  const MixtureTailTable& t = ctx.tail_table;
  if (!t.forms) return inf;
  double a = inf;
  for (Eigen::Index k = 0; k < ctx.Qmin_rho.size(); k++) {
    if (!(ctx.tau(k) >= 0) || !(ctx.flipped_rho(k) >= 0)) return inf;
    a = std::min(a, ctx.Qmin_rho(k) / ctx.flipped_rho(k));
  }
  a = std::min(a, 10000 * ctx.muQ);
  if (!(ctx.fdavies >= 0)) return inf;
  const double o = (a - ctx.muQ) * ctx.fdavies + ctx.muQ;
  const double qs = o / t.top;
  if (!(qs < t.q_hi)) return inf;
  return qs > 0 ? std::sqrt(qs) : 0.0;
}

}  // namespace

void integrate(SkatoContext& ctx, double (*f)(double, void*), double& result, int const& limit, bool const& debug) {
  gsl_quiet();
  MixtureTailTable& t = ctx.tail_table;
  if (!t.built || t.lambdas.size() != ctx.lambdas.size() ||
      std::memcmp(t.lambdas.data(), ctx.lambdas.data(), sizeof(double) * ctx.lambdas.size()) != 0)
    begin_tail_table(t, ctx.lambdas);
  extend_tail_table(t, integrand_reach(ctx));
  ctx.state = 0;
  ctx.n_eval = 0;
  ctx.ahead.n = 0;
  ctx.ahead.seen.clear();
  gsl_function F;
  F.function = f;
  F.params = &ctx;
  double value = 0, abserr = 0;
  const int status = gsl_integration_qags(&F, 0, ctx.upper, kEpsAbs, kEpsRel, limit, static_cast<gsl_integration_workspace*>(ctx.qags.get(limit)), &value, &abserr);
  if (status != 0) ctx.state = 1;
  if (!std::isnormal(value)) ctx.state = 1;
  // The result is fixed before the probes of the debug line, whose
  // evaluations must not change it.
  result = (ctx.state == 1) ? -1 : value;
  if (debug) {
    std::ostringstream os;
    os << "Niter=" << ctx.n_eval << ";integral=" << value << "Abs.error=" << abserr << ";rel.error=" << kEpsRel
       << ";fail=" << ctx.state << "/" << status << "\n";
    if (ctx.state == 0) {
      const int state = ctx.state;
      const long n_eval = ctx.n_eval;
      for (int i = 1; i <= 5; i++) {
        const double xi = 0.2 * i * ctx.upper;
        os << "g(" << xi << ")=" << f(xi, &ctx) << " ";
      }
      ctx.state = state;
      ctx.n_eval = n_eval;
    }
    write_debug(os.str());
  }
}

void get_skato_pv(SkatoContext& ctx, double& logp, double& chisq, double const& minP, int const& R,
                  double const& floor, bool const& debug) {
  // minP near 1 first: the upper limit may then be negative, and every rho
  // gives p = 1 anyway.
  if (minP >= kMinPShortcut) {
    logp = 0;
    chisq = 0;
    return;
  }
  const double bonf = R * minP;
  double p;
  bool failed = false;
  if (ctx.upper <= 0) {
    // The integrand's argument is below 0 over the whole axis: p = 1.
    p = 1;
  } else {
    const boost::math::chi_squared_distribution<double> chisq1(1);
    const double tail = boost::math::cdf(boost::math::complement(chisq1, ctx.upper));  // domain error for NaN
    double I = 0;
    integrate(ctx, SKATO_integral_fn, I, 1000, debug);
    if (debug) {
      std::ostringstream os;
      os << "SKATO p=" << (ctx.state == 1 ? -1.0 : tail + I) << "=" << I << "+" << tail << " (minP=" << minP
         << "; Bonf=" << bonf << ")\n";
      write_debug(os.str());
    }
    p = (ctx.state == 0) ? I + tail : I;
  }
  if (p > bonf) {
    p = bonf;
  } else if (p <= 0) {
    if (bonf <= 1)
      p = bonf;
    else
      failed = true;
  }
  if (failed || p <= 0) {
    logp = -1;
    return;
  }
  get_logp(p, logp, chisq, floor);
}
