// SKAT-O p-value: kernels of the rho grid, moments of the null, quantiles of
// minP and the integral over the 1-df chi-square, by GSL's QAGS.
#include "genetests/skato_pvalue.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>

#include <boost/math/distributions/chi_squared.hpp>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include "frame/pvalues.h"
#include "genetests/mixture_pvalues.h"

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

}  // namespace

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
                   double const& tol, bool const& debug) {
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
  const MatrixXd Z = K - r * r.transpose() / S;
  get_lambdas(ctx.lambdas, Z, tol);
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
  ctx.Qmin_rho.resize(R);
  for (int k = 0; k < R; k++) {
    const double df = C(k, 4);
    const boost::math::chi_squared_distribution<double> chisq(df);  // rejects df <= 0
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

double SKATO_integral_fn(double x, void* params) {
  SkatoContext& ctx = *static_cast<SkatoContext*>(params);
  ctx.n_eval++;
  if (ctx.state == 1) return 0;
  const int R = ctx.Qmin_rho.size();
  double a = std::numeric_limits<double>::infinity();
  for (int k = 0; k < R; k++) a = std::min(a, (ctx.Qmin_rho(k) - ctx.tau(k) * x) / ctx.flipped_rho(k));
  if (x == 0) {
    ctx.state = 1;
    return 0;
  }
  if (a > 10000 * ctx.muQ) return 0;
  const double o = (a - ctx.muQ) * ctx.fdavies + ctx.muQ;
  double b = 1;
  if (o > 0) {
    b = get_chisq_mix_pv(o, ctx.lambdas, &ctx.davies);
    if (b <= 0) {
      ctx.state = 1;
      return 0;
    }
    b = std::min(b, 1.0);
  }
  return b * dchisq1(x);
}

void integrate(SkatoContext& ctx, double (*f)(double, void*), double& result, int const& limit, bool const& debug) {
  gsl_quiet();
  ctx.state = 0;
  ctx.n_eval = 0;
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
