// Thread teams sized by the work they share.
//
// A parallel region costs every member of its team: the team has to be woken,
// every member must be scheduled before the region ends, and members that
// finish early spin at the barrier for a while before they sleep. On a node
// shared with other jobs, a team larger than its work turns that cost into
// most of the run. So outside the parallel loops the run works on one thread
// (the linear-algebra library included); each parallel loop asks for a team
// no larger than its work (`team_size`), and the few large matrix products
// and the loops without a team size of their own take one for their duration
// (`thread_team`). Team sizes never change results: the loops and products
// that take them compute every value in the same order whatever the team.
#pragma once

#include <cstdint>

// Every parallel loop carries what its threads throw with error_carry.
#include "frame/parallel_errors.h"

// The run's thread count ("--threads", set once by set_threads), at least 1.
int run_threads();
void set_run_threads(int n);

// Least work for which one more thread pays: floating-point operations of a
// matrix product or decomposition, and entries of a pass over a matrix.
constexpr double kFlopsPerThread = 5e7;
constexpr double kEntriesPerThread = 4194304;
// Genotype entries decoded (unpacked, checked, imputed) per thread: decoding
// costs tens of times a pass over the entries.
constexpr double kDecodedPerThread = 262144;

// Team for `work` units at `grain` units or more per thread: between 1 and
// the run's thread count, and at most `limit` when `limit` > 0.
int team_size(double work, double grain, int64_t limit = 0);

// Within the scope the linear-algebra library and the OpenMP loops without a
// team size of their own run on `n` threads; after it, on as many as before.
// (The library's OpenMP build takes OpenMP's default team as its own count;
// inside a parallel region it runs on one thread whatever is asked, and the
// scope changes nothing there.)
class thread_team {
 public:
  explicit thread_team(int n);
  ~thread_team();
  thread_team(const thread_team&) = delete;
  thread_team& operator=(const thread_team&) = delete;

 private:
  int before_;
  bool changed_;
};

// Team for a block of `n_variants` variants tested one by one over
// `n_samples` samples against `n_cols` covariate and trait columns: decoding,
// projecting out the covariates and the scores, about 4 + 2 n_cols
// operations per variant and sample, at least kVariantOpsPerThread of them
// (about a millisecond) per thread.
constexpr double kVariantOpsPerThread = 2e6;
int variant_team(int64_t n_variants, int64_t n_samples, int64_t n_cols);
