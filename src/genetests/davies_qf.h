// Davies' algorithm (Applied Statistics AS 155, 1980): the distribution
// function of a linear combination of independent chi-square variables plus a
// normal term, P(sum_j lb_j chi2(n_j, nc_j) + sigma Z < c), by numerical
// inversion of the characteristic function. Reentrant: all working values
// live in a per-call context.
#pragma once

#include <cstddef>
#include <vector>

// Fault codes of qf.
enum DaviesFault : int {
  DAVIES_OK = 0,            // no error
  DAVIES_ACCURACY = 1,      // the accuracy cannot be met within lim integration terms
  DAVIES_ROUNDOFF = 2,      // round-off may be significant (the value is still returned)
  DAVIES_BAD_INPUT = 3,     // a negative degree of freedom or non-centrality, or a value that is not finite
  DAVIES_COUNT_LIMIT = 4,   // integration parameters not located: the evaluation count passed lim
  DAVIES_NO_MEMORY = 5,     // no memory for the sort index
};

// Entries of qf's trace array (7 doubles, all set to 0 at the start).
enum DaviesTrace : int {
  TRACE_ABS_SUM = 0,        // absolute value sum of the final integration
  TRACE_TERMS = 1,          // total number of integration terms
  TRACE_INTEGRATIONS = 2,   // number of integrations
  TRACE_INTERVAL = 3,       // integration interval of the final integration
  TRACE_TRUNCATION = 4,     // truncation point of the initial integration
  TRACE_CF_SD = 5,          // standard deviation of the convergence factor, when one is used
  TRACE_COUNT = 6,          // evaluations of the convergence factor and error bounds (capped by lim)
};

// lb, nc, n: the r weights, non-centralities (>= 0) and degrees of freedom
// (>= 0); lim caps the integration terms and the evaluation count; acc is the
// requested absolute accuracy. Returns the probability, or -1 with fault
// codes 1, 3, 4 and 5 (fault code 2 returns the computed value).
extern "C" double qf(const double* lb, const double* nc, const int* n, int r, double sigma, double c, int lim,
                     double acc, double* trace, int* ifault);

// Terms of auxiliary integrations kept from one call of qf_cached to the
// next. The auxiliary integration's step and its terms depend on the weights,
// the variance (which holds the convergence factors chosen so far) and the
// accuracy, and mostly not on c, so a caller that inverts one mixture at many
// points (the SKAT-O integrand) computes their arctangents and logarithms a
// few times only. Terms are reused only when every input they are computed
// from is bit for bit the same, so results equal those of qf.
struct DaviesTermCache {
  struct Entry {
    std::vector<double> lb, nc;  // inputs the terms come from
    std::vector<int> n;
    double sigsq = 0, interv = 0;
    int nterm = -1;              // -1: nothing kept
    std::vector<double> z;       // term k, weight j at k * r + j: n_j atan(x) + nc_j x / (1 + x^2)
    std::vector<double> scale;   // term k: interv / pi * exp(sum3) / u
    long uses = 0;               // calls that found these terms
  };
  // Sets of terms kept. Those met once (a convergence factor that depends on
  // c) replace the least used, so the often used ones stay.
  static constexpr int kEntries = 4;
  static constexpr size_t kMaxValues = size_t(1) << 18;  // an entry holds at most this many terms x weights
  Entry entries[kEntries];
};
// qf keeping the terms of its auxiliary integrations in cache (none when null).
double qf_cached(const double* lb, const double* nc, const int* n, int r, double sigma, double c, int lim,
                 double acc, double* trace, int* ifault, DaviesTermCache* cache);
