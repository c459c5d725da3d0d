/*
 * Builds an evenly spaced grid with both ends pulled inside (0, 1): n = 5 gives 0.01, 0.25, 0.5,
 * 0.75, 0.99.
 */
#include "frame/ridge_params.h"

#include <string>

void set_ridge_params(const int& n, Eigen::ArrayXd& grid, mstream& /*sout*/) {
  if (n < 2) throw "number of ridge parameters must be at least 2 (=" + std::to_string(n) + ")";
  grid.resize(n);
  for (int i = 0; i < n; i++) grid(i) = static_cast<double>(i) / (n - 1);
  grid(0) = 0.01;
  grid(n - 1) = 0.99;
}
