// The one parallel loop shape of the gene-based tests: items 0..n-1 on a
// team, one item per step; what an item throws is carried out of the
// parallel region and the lowest failing item's message is thrown after it.
#pragma once

#include <omp.h>

#include <stdexcept>
#include <string>
#include <vector>

template <class F>
void vc_parallel_items(int n, int team, F&& body) {
  std::vector<std::string> errors(static_cast<size_t>(n > 0 ? n : 0));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (int i = 0; i < n; i++) {
    try {
      body(i);
    } catch (const std::exception& e) {
      errors[static_cast<size_t>(i)] = e.what();
    } catch (const std::string& e) {
      errors[static_cast<size_t>(i)] = e;
    } catch (...) {
      errors[static_cast<size_t>(i)] = "unknown error in the gene-based tests";
    }
  }
  for (const std::string& e : errors)
    if (!e.empty()) throw std::runtime_error(e);
}
