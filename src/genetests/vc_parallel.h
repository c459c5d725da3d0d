// The one parallel loop shape of the gene-based tests: items 0..n-1 on a
// team, one item per step; what an item throws is carried out of the
// parallel region and the lowest failing item's error is thrown after it,
// as it was thrown (a set's test failure is a warning, an internal error
// ends the run). `work` names the loop's items (as error_carry).
#pragma once

#include <omp.h>

#include <stdexcept>
#include <string>

#include "frame/parallel_errors.h"

// The lowest failing item's error as thrown, a string or C string as a
// runtime_error.
inline void rethrow_vc_error(const error_carry& errors) {
  try {
    errors.rethrow_as_thrown();
  } catch (const std::string& e) {
    throw std::runtime_error(e);
  } catch (const char* e) {
    throw std::runtime_error(e);
  }
}

template <class F>
void vc_parallel_items(int n, int team, F&& body, const char* work = "running the gene-based tests") {
  error_carry errors(work);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (int i = 0; i < n; i++) errors.run(i, [&] { body(i); });
  rethrow_vc_error(errors);
}
