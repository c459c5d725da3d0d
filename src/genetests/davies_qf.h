// Davies' algorithm (Applied Statistics AS 155, 1980): the distribution
// function of a linear combination of independent chi-square variables plus a
// normal term, P(sum_j lb_j chi2(n_j, nc_j) + sigma Z < c), by numerical
// inversion of the characteristic function. Reentrant: all working values
// live in a per-call context.
#pragma once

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
