// Eigenvalues of every kernel of a SKAT-O rho grid from one tridiagonal
// reduction of the mask's kernel K (m x m, symmetric).
//
// The kernel of rho is R^(1/2) K R^(1/2) with R^(1/2) = c I + t 11'
// (c = sqrt(1 - rho), c + t m = h = sqrt(1 + (m - 1) rho)). A Householder
// reflection H with H 1 = -sqrt(m) e1 turns R^(1/2) into diag(h, c, ..., c)
// for every rho, so the kernel of rho is similar to D B D with B = H K H and
// D = diag(h, c, ..., c). Reducing B to a tridiagonal T by reflections that
// leave its first row and column in place (as the lower-triangle reduction
// does) reduces every D B D at once: its tridiagonal has T's entries with the
// first diagonal entry times h^2, the first off-diagonal one times h c and
// every other one times c^2. The projected kernel K - r r'/S (r = K1,
// S = 1'K1) becomes B - b b'/b11 (b the first column of B): its first row and
// column vanish and the rest is T without its first row and column, its
// first diagonal entry less e1^2 / d1. Each kernel's eigenvalues then take
// one O(m^2) tridiagonal eigenvalue pass instead of a fresh O(m^3) reduction.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "genetests/tridiagonal_batch.h"

struct RhoSpectra {
  Eigen::VectorXd d;  // diagonal of T
  Eigen::VectorXd e;  // off-diagonal of T
  Eigen::Index m = 0;
  bool ok = false;  // false: the reduction failed (callers take the kernels themselves)

  // Reduces K (the lower triangle is read).
  void build(const Eigen::Ref<const Eigen::MatrixXd>& K);
  // All eigenvalues (ascending) of the kernel of rho, c = sqrt(1 - rho);
  // false when the eigenvalue pass fails.
  bool rho_eigenvalues(double rho, double c, Eigen::VectorXd& out) const;
  // All eigenvalues (ascending) of K - r r'/S; false when the pass fails or
  // the first diagonal entry (S / m) is not positive.
  bool projected_eigenvalues(Eigen::VectorXd& out) const;
  // Computes, after build, the eigenvalues of the kernels of the given rho
  // values (c = sqrt(1 - rho) each) and of the projected kernel in one batch
  // (their passes side by side); the two calls above then return them,
  // with the same bits as their own passes.
  void prepare(const Eigen::Ref<const Eigen::ArrayXd>& rhos);

 private:
  // The tridiagonal of the kernel of rho (diagonal dd, off-diagonal ee).
  void rho_tridiagonal(double rho, double c, Eigen::VectorXd& dd, Eigen::VectorXd& ee) const;
  // The tridiagonal of the projected kernel without its vanished first row.
  void projected_tridiagonal(Eigen::VectorXd& dd, Eigen::VectorXd& ee) const;
  // Results of prepare (cleared by build).
  // (problem k of the batch: rho k; the projected kernel's, when prepared
  // and S > 0, after them)
  std::vector<double> ready_rho_, ready_c_;
  TridiagonalBatch ready_;
  int projected_state_ = 0;  // 0 not prepared, 1 prepared and ok, 2 prepared and failed
};
