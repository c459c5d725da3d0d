// Team sizes of the run's parallel loops and linear algebra.
#include "frame/threads.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cmath>

static int g_run_threads = 1;

int run_threads() { return g_run_threads; }

void set_run_threads(int n) { g_run_threads = std::max(1, n); }

int team_size(double work, double grain, int64_t limit) {
  int64_t cap = g_run_threads;
  if (limit > 0) cap = std::min(cap, limit);
  // The negated tests also catch NaN, which gets one thread.
  if (!(work > 0) || !(grain > 0)) return 1;
  const double fit = std::floor(work / grain);
  if (fit < 1) return 1;
  // Taking the minimum as doubles keeps a huge quotient from overflowing int; a cap of 8 and a fit
  // of 10 give 8.
  return static_cast<int>(std::min<double>(static_cast<double>(cap), fit));
}

// openblas_set_num_threads sets OpenMP's default team as well.
thread_team::thread_team(int n) : before_(omp_get_max_threads()), changed_(false) {
  n = std::max(1, n);
  // changed_ stays false here, so the destructor restores nothing.
  if (omp_in_parallel() || n == before_) return;
  openblas_set_num_threads(n);
  changed_ = true;
}

thread_team::~thread_team() {
  if (changed_) openblas_set_num_threads(before_);
}

int variant_team(int64_t n_variants, int64_t n_samples, int64_t n_cols) {
  const double per_entry = 4.0 + 2.0 * static_cast<double>(std::max<int64_t>(0, n_cols));
  // 100 variants, 10000 samples and 3 columns make 1e7 operations, enough for 5 threads if the run
  // has that many.
  return team_size(static_cast<double>(n_variants) * static_cast<double>(n_samples) * per_entry, kVariantOpsPerThread,
                   n_variants);
}
