// The covariate-adjusted columns of an interaction design in three passes
// over the samples: the variant's dosage g (or 2 - g) and its products with
// the interacting variable's columns, each less its projection on the
// leading k columns of an orthonormal basis, then scaled. Every sum runs in
// four lanes (sample i in lane i mod 4), the lanes added as (0 + 1) + (2 + 3)
// and the samples past the last group of four after them, one at a time, so
// the bits do not depend on the processor.
#pragma once

#include <Eigen/Dense>

namespace interaction {
namespace passes {

struct projection_args {
  const double* g = nullptr;  // N: allele counts
  bool flip = false;          // use 2 - g
  const double* E = nullptr;  // N x q (column stride N): the interacting variable's columns
  int q = 0;
  const double* X = nullptr;  // N x k (column stride N): orthonormal basis
  int k = 0;
  Eigen::Index N = 0;
  double* Hg = nullptr;  // N: the adjusted dosage; nullptr: not built
  double* He = nullptr;  // N x q (column stride N): the adjusted products
  double* ss = nullptr;  // 1 + q: sums of squares (the dosage's first, 0 when not built)
};

// True when project_design takes this shape (k and q small); the caller
// otherwise adjusts the columns by the general matrix products.
bool projection_fits(int k, int q);

// Pass 1: g (flipped) and E_j g into He, X' g and X' E_j g; pass 2: the
// columns less X times their projections, into Hg and He, and their sums of
// squares into ss.
void project_design(const projection_args& a);

// x_i * (1 / s) for the N entries of x.
void scale_column(double* x, Eigen::Index N, double s);

}  // namespace passes
}  // namespace interaction
