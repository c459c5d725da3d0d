// Davies' algorithm AS 155 for the distribution function of a linear
// combination of chi-square variables. The working values of one call live in
// a DaviesState on the caller's stack, so calls from several threads never
// meet. The count of evaluations of the convergence factor and error bounds
// does not jump out of the computation when it passes lim: it raises a flag
// that qf tests at fixed points (fault code 4).
#include "genetests/davies_qf.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979;
constexpr double kLog28 = .0866;  // log(2) / 8

struct DaviesState {
  // inputs
  const double* lb = nullptr;
  const double* nc = nullptr;
  const int* n = nullptr;
  int r = 0;
  int lim = 0;
  double c = 0;
  // working values
  std::vector<int> th;  // terms by decreasing |lb|
  double sigsq = 0, lmax = 0, lmin = 0, mean = 0;
  double intl = 0, ersm = 0;
  int count = 0;
  bool ndtsrt = true;   // th not sorted yet
  bool fail = false;    // convergence factor failed
  bool over = false;    // count passed lim
  DaviesTermCache* cache = nullptr;  // terms of auxiliary integrations kept across calls

  void counter() {
    count++;
    if (count > lim) over = true;
  }
  // Past the count limit the published form leaves at once; here the loops
  // of a search run on to their end, unless they go on far beyond the limit
  // (inputs for which a search never stops), which ends them as well.
  bool runaway() const { return over && count - lim > 1000000; }
};

double exp1(double x) { return x < -50.0 ? 0.0 : std::exp(x); }
double square(double x) { return x * x; }
double cube(double x) { return x * x * x; }

// log(1 + x) when first is set, else log(1 + x) - x.
double log1(double x, bool first) {
  // (a NaN takes the closed form: the series would never settle)
  if (!(std::fabs(x) <= 0.1)) return first ? std::log(1.0 + x) : (std::log(1.0 + x) - x);
  double y = x / (2.0 + x);
  double term = 2.0 * cube(y);
  double k = 3.0;
  double s = (first ? 2.0 : -x) * y;
  y = square(y);
  for (double s1 = s + term / k; s1 != s; s1 = s + term / k) {
    k = k + 2.0;
    term = term * y;
    s = s1;
  }
  return s;
}

// Orders the terms by decreasing absolute weight.
void order(DaviesState& st) {
  for (int j = 0; j < st.r; j++) {
    double lj = std::fabs(st.lb[j]);
    int k = j - 1;
    for (; k >= 0; k--) {
      if (lj > std::fabs(st.lb[st.th[k]]))
        st.th[k + 1] = st.th[k];
      else
        break;
    }
    st.th[k + 1] = j;
  }
  st.ndtsrt = false;
}

// Bound on the tail probability from the moment generating function at u;
// the cut-off point goes to cx.
double errbd(DaviesState& st, double u, double* cx) {
  st.counter();
  double xconst = u * st.sigsq;
  double sum1 = u * xconst;
  u = 2.0 * u;
  for (int j = st.r - 1; j >= 0; j--) {
    int nj = st.n[j];
    double lj = st.lb[j], ncj = st.nc[j];
    double x = u * lj, y = 1.0 - x;
    xconst = xconst + lj * (ncj / y + nj) / y;
    sum1 = sum1 + ncj * square(x / y) + nj * (square(x) / y + log1(-x, false));
  }
  *cx = xconst;
  return exp1(-0.5 * sum1);
}

// A point ctff with P(Q > ctff) < accx when *upn > 0, P(Q < ctff) < accx otherwise.
double ctff(DaviesState& st, double accx, double* upn) {
  double u2 = *upn, u1 = 0.0, c1 = st.mean, c2 = 0, xconst = 0;
  double rb = 2.0 * ((u2 > 0.0) ? st.lmax : st.lmin);
  for (double u = u2 / (1.0 + u2 * rb); errbd(st, u, &c2) > accx && !st.runaway(); u = u2 / (1.0 + u2 * rb)) {
    u1 = u2;
    c1 = c2;
    u2 = 2.0 * u2;
  }
  for (double u = (c1 - st.mean) / (c2 - st.mean); u < 0.9 && !st.runaway(); u = (c1 - st.mean) / (c2 - st.mean)) {
    u = (u1 + u2) / 2.0;
    if (errbd(st, u / (1.0 + u * rb), &xconst) > accx) {
      u1 = u;
      c1 = xconst;
    } else {
      u2 = u;
      c2 = xconst;
    }
  }
  *upn = u2;
  return c2;
}

// Bound on the integration error from truncating at u.
double truncation(DaviesState& st, double u, double tausq) {
  st.counter();
  double sum1 = 0.0, prod2 = 0.0, prod3 = 0.0;
  int s = 0;
  double sum2 = (st.sigsq + tausq) * square(u);
  double prod1 = 2.0 * sum2;
  u = 2.0 * u;
  for (int j = 0; j < st.r; j++) {
    double lj = st.lb[j], ncj = st.nc[j];
    int nj = st.n[j];
    double x = square(u * lj);
    sum1 = sum1 + ncj * x / (1.0 + x);
    if (x > 1.0) {
      prod2 = prod2 + nj * std::log(x);
      prod3 = prod3 + nj * log1(x, true);
      s = s + nj;
    } else {
      prod1 = prod1 + nj * log1(x, true);
    }
  }
  sum1 = 0.5 * sum1;
  prod2 = prod1 + prod2;
  prod3 = prod1 + prod3;
  double x = exp1(-sum1 - 0.25 * prod2) / kPi;
  double y = exp1(-sum1 - 0.25 * prod3) / kPi;
  double err1 = (s == 0) ? 1.0 : x * 2.0 / s;
  double err2 = (prod3 > 1.0) ? 2.5 * y : 1.0;
  if (err2 < err1) err1 = err2;
  x = 0.5 * sum2;
  err2 = (x <= y) ? 1.0 : y / x;
  return (err1 < err2) ? err1 : err2;
}

// A truncation point u with truncation(u) <= accx and truncation(u / 1.2) > accx.
void findu(DaviesState& st, double* utx, double accx) {
  static const double divis[] = {2.0, 1.4, 1.2, 1.1};
  double ut = *utx;
  double u = ut / 4.0;
  if (truncation(st, u, 0.0) > accx) {
    for (u = ut; truncation(st, u, 0.0) > accx && !st.runaway(); u = ut) ut = ut * 4.0;
  } else {
    ut = u;
    for (u = u / 4.0; truncation(st, u, 0.0) <= accx && !st.runaway(); u = u / 4.0) ut = u;
  }
  for (int i = 0; i < 4; i++) {
    u = ut / divis[i];
    if (truncation(st, u, 0.0) <= accx) ut = u;
  }
  *utx = ut;
}

// Contribution z = n_j atan(x) + nc_j x / (1 + x^2), x = 2 lb_j u, of weight j
// to the phase at u; its share of the exponent is taken from sum3.
inline double term_z(const DaviesState& st, int j, double u, double& sum3) {
  int nj = st.n[j];
  double x = 2.0 * st.lb[j] * u;
  double y = square(x);
  sum3 = sum3 - 0.25 * nj * log1(y, true);
  y = st.nc[j] * x / (1.0 + y);
  double z = nj * std::atan(x) + y;
  sum3 = sum3 - 0.5 * x * y;
  return z;
}

// Whether the kept terms come from exactly these inputs.
bool cache_matches(const DaviesState& st, const DaviesTermCache::Entry& cache, int nterm, double interv) {
  const size_t r = st.r;
  return cache.nterm == nterm && cache.lb.size() == r &&
         std::memcmp(&cache.interv, &interv, sizeof(double)) == 0 &&
         std::memcmp(&cache.sigsq, &st.sigsq, sizeof(double)) == 0 &&
         std::memcmp(cache.lb.data(), st.lb, r * sizeof(double)) == 0 &&
         std::memcmp(cache.nc.data(), st.nc, r * sizeof(double)) == 0 &&
         std::memcmp(cache.n.data(), st.n, r * sizeof(int)) == 0;
}

// Computes and keeps the terms of a pass of nterm terms at step interv.
void fill_cache(const DaviesState& st, DaviesTermCache::Entry& cache, int nterm, double interv) {
  const int r = st.r;
  cache.nterm = -1;
  cache.z.resize(size_t(nterm + 1) * r);
  cache.scale.resize(nterm + 1);
  double inpi = interv / kPi;
  for (int k = nterm; k >= 0; k--) {
    double u = (k + 0.5) * interv;
    double sum3 = -0.5 * st.sigsq * square(u);
    double* zk = cache.z.data() + size_t(k) * r;
    for (int j = r - 1; j >= 0; j--) zk[j] = term_z(st, j, u, sum3);
    cache.scale[k] = inpi * exp1(sum3) / u;
  }
  cache.lb.assign(st.lb, st.lb + r);
  cache.nc.assign(st.nc, st.nc + r);
  cache.n.assign(st.n, st.n + r);
  cache.sigsq = st.sigsq;
  cache.interv = interv;
  cache.nterm = nterm;
}

// One integration pass of nterm terms at step interv; the auxiliary pass
// (mainx unset) multiplies the integrand by 1 - exp(-tausq u^2 / 2).
void integrate(DaviesState& st, int nterm, double interv, double tausq, bool mainx) {
  DaviesTermCache::Entry* cache = nullptr;
  if (!mainx && st.cache && size_t(nterm + 1) * st.r <= DaviesTermCache::kMaxValues) {
    for (DaviesTermCache::Entry& e : st.cache->entries)
      if (cache_matches(st, e, nterm, interv)) {
        cache = &e;
        e.uses++;
        break;
      }
    if (!cache) {
      cache = &st.cache->entries[0];
      for (DaviesTermCache::Entry& e : st.cache->entries)
        if (e.uses < cache->uses) cache = &e;
      cache->uses = 0;
      try {
        fill_cache(st, *cache, nterm, interv);
      } catch (const std::bad_alloc&) {
        cache->nterm = -1;
        cache = nullptr;
      }
    }
  }
  double inpi = interv / kPi;
  for (int k = nterm; k >= 0; k--) {
    double u = (k + 0.5) * interv;
    double sum1 = -2.0 * u * st.c;
    double sum2 = std::fabs(sum1);
    double x;
    if (cache) {
      const double* zk = cache->z.data() + size_t(k) * st.r;
      for (int j = st.r - 1; j >= 0; j--) {
        sum1 = sum1 + zk[j];
        sum2 = sum2 + std::fabs(zk[j]);
      }
      x = cache->scale[k];
    } else {
      double sum3 = -0.5 * st.sigsq * square(u);
      for (int j = st.r - 1; j >= 0; j--) {
        double z = term_z(st, j, u, sum3);
        sum1 = sum1 + z;
        sum2 = sum2 + std::fabs(z);
      }
      x = inpi * exp1(sum3) / u;
    }
    if (!mainx) x = x * (1.0 - exp1(-0.5 * tausq * square(u)));
    sum1 = std::sin(0.5 * sum1) * x;
    sum2 = 0.5 * sum2 * x;
    st.intl = st.intl + sum1;
    st.ersm = st.ersm + sum2;
  }
}

// Coefficient of tausq in the error when the convergence factor
// exp(-tausq u^2 / 2) is used and the distribution is evaluated at x.
double cfe(DaviesState& st, double x) {
  st.counter();
  if (st.ndtsrt) order(st);
  double axl = std::fabs(x);
  double sxl = (x > 0.0) ? 1.0 : -1.0;
  double sum1 = 0.0;
  for (int j = st.r - 1; j >= 0; j--) {
    int t = st.th[j];
    if (st.lb[t] * sxl > 0.0) {
      double lj = std::fabs(st.lb[t]);
      double axl1 = axl - lj * (st.n[t] + st.nc[t]);
      double axl2 = lj / kLog28;
      if (axl1 > axl2) {
        axl = axl1;
      } else {
        if (axl > axl2) axl = axl2;
        sum1 = (axl - axl1) / lj;
        for (int k = j - 1; k >= 0; k--) sum1 = sum1 + (st.n[st.th[k]] + st.nc[st.th[k]]);
        break;
      }
    }
  }
  if (sum1 > 100.0) {
    st.fail = true;
    return 1.0;
  }
  return std::pow(2.0, (sum1 / 4.0)) / (kPi * square(axl));
}

double qf_run(DaviesState& st, double sigma, double acc, double* trace, int* ifault) {
  static const int rats[] = {1, 2, 4, 8};
  double acc1 = acc;
  double xlim = (double)st.lim;
  try {
    st.th.assign(st.r, 0);
  } catch (const std::bad_alloc&) {
    *ifault = DAVIES_NO_MEMORY;
    return -1.0;
  }

  // mean, sd, largest and smallest weight; checks of the parameters
  st.sigsq = square(sigma);
  double sd = st.sigsq;
  st.lmax = 0.0;
  st.lmin = 0.0;
  st.mean = 0.0;
  for (int j = 0; j < st.r; j++) {
    int nj = st.n[j];
    double lj = st.lb[j], ncj = st.nc[j];
    // A weight, non-centrality or point that is not finite would keep the
    // searches below from ending: invalid as well.
    if (nj < 0 || ncj < 0.0 || !std::isfinite(lj) || !std::isfinite(ncj) || !std::isfinite(st.c) ||
        !std::isfinite(sigma)) {
      *ifault = DAVIES_BAD_INPUT;
      return -1.0;
    }
    sd = sd + square(lj) * (2 * nj + 4.0 * ncj);
    st.mean = st.mean + lj * (nj + ncj);
    if (st.lmax < lj)
      st.lmax = lj;
    else if (st.lmin > lj)
      st.lmin = lj;
  }
  if (sd == 0.0) return (st.c > 0.0) ? 1.0 : 0.0;
  if ((st.lmin == 0.0) && (st.lmax == 0.0) && (sigma == 0.0)) {
    *ifault = DAVIES_BAD_INPUT;
    return -1.0;
  }
  sd = std::sqrt(sd);
  double almx = (st.lmax < -st.lmin) ? -st.lmin : st.lmax;

  // starting values of findu and ctff
  double utx = 16.0 / sd, up = 4.5 / sd, un = -up;
  // truncation point without convergence factor
  findu(st, &utx, .5 * acc1);
  if (st.over) { *ifault = DAVIES_COUNT_LIMIT; return -1.0; }
  // does a convergence factor help?
  if (st.c != 0.0 && (almx > 0.07 * sd)) {
    double tausq = .25 * acc1 / cfe(st, st.c);
    if (st.fail) {
      st.fail = false;
    } else if (truncation(st, utx, tausq) < .2 * acc1) {
      st.sigsq = st.sigsq + tausq;
      findu(st, &utx, .25 * acc1);
      trace[TRACE_CF_SD] = std::sqrt(tausq);
    }
    if (st.over) { *ifault = DAVIES_COUNT_LIMIT; return -1.0; }
  }
  trace[TRACE_TRUNCATION] = utx;
  acc1 = 0.5 * acc1;

  double intv = 0, xnt = 0;
  for (;;) {
    // range of the distribution: nothing to integrate when c lies outside it
    double d1 = ctff(st, acc1, &up) - st.c;
    if (d1 < 0.0) return 1.0;
    if (st.over) { *ifault = DAVIES_COUNT_LIMIT; return -1.0; }
    double d2 = st.c - ctff(st, acc1, &un);
    if (d2 < 0.0) return 0.0;
    if (st.over) { *ifault = DAVIES_COUNT_LIMIT; return -1.0; }
    // integration interval
    intv = 2.0 * kPi / ((d1 > d2) ? d1 : d2);
    // terms of the main and auxiliary integrations
    xnt = utx / intv;
    double xntm = 3.0 / std::sqrt(acc1);
    if (!(xnt > xntm * 1.5)) break;
    // auxiliary integration
    if (xntm > xlim) { *ifault = DAVIES_ACCURACY; return -1.0; }
    int ntm = (int)std::floor(xntm + 0.5);
    double intv1 = utx / ntm;
    double x = 2.0 * kPi / intv1;
    if (x <= std::fabs(st.c)) break;
    // convergence factor
    double tausq = .33 * acc1 / (1.1 * (cfe(st, st.c - x) + cfe(st, st.c + x)));
    if (st.over) { *ifault = DAVIES_COUNT_LIMIT; return -1.0; }
    if (st.fail) break;
    acc1 = .67 * acc1;
    integrate(st, ntm, intv1, tausq, false);
    xlim = xlim - xntm;
    st.sigsq = st.sigsq + tausq;
    trace[TRACE_INTEGRATIONS] += 1;
    trace[TRACE_TERMS] += ntm + 1;
    // truncation point with the new convergence factor
    findu(st, &utx, .25 * acc1);
    acc1 = 0.75 * acc1;
    if (st.over) { *ifault = DAVIES_COUNT_LIMIT; return -1.0; }
  }

  // main integration
  trace[TRACE_INTERVAL] = intv;
  if (xnt > xlim) { *ifault = DAVIES_ACCURACY; return -1.0; }
  int nt = (int)std::floor(xnt + 0.5);
  integrate(st, nt, intv, 0.0, true);
  if (st.over) { *ifault = DAVIES_COUNT_LIMIT; return -1.0; }
  trace[TRACE_INTEGRATIONS] += 1;
  trace[TRACE_TERMS] += nt + 1;
  double qfval = 0.5 - st.intl;
  trace[TRACE_ABS_SUM] = st.ersm;

  // could round-off be significant? (allows for radix 8 or 16 machines)
  double upv = st.ersm;
  double x = upv + acc / 10.0;
  for (int j = 0; j < 4; j++)
    if (rats[j] * x == rats[j] * upv) *ifault = DAVIES_ROUNDOFF;
  return qfval;
}

}  // namespace

double qf_cached(const double* lb, const double* nc, const int* n, int r, double sigma, double c, int lim,
                 double acc, double* trace, int* ifault, DaviesTermCache* cache) {
  for (int j = 0; j < 7; j++) trace[j] = 0.0;
  *ifault = DAVIES_OK;
  DaviesState st;
  st.lb = lb;
  st.nc = nc;
  st.n = n;
  st.r = r;
  st.lim = lim;
  st.c = c;
  st.cache = cache;
  double qfval = qf_run(st, sigma, acc, trace, ifault);
  trace[TRACE_COUNT] = (double)st.count;
  return qfval;
}

extern "C" double qf(const double* lb, const double* nc, const int* n, int r, double sigma, double c, int lim,
                     double acc, double* trace, int* ifault) {
  return qf_cached(lb, nc, n, r, sigma, c, lim, acc, trace, ifault, nullptr);
}
