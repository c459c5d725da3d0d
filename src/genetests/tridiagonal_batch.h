// Eigenvalues of several symmetric tridiagonal matrices side by side, each
// with the bits of LAPACK's root-free QL/QR pass (dsterf) on it alone.
//
// One problem's pass is a chain of dependent divisions, so on its own it
// leaves the processor's dividers mostly idle. Here every problem runs the
// same steps in the same order as dsterf (the same splits, shifts, sweeps
// and 2x2 blocks), but the sweeps of all problems that are due are taken
// together, step by step, so that their chains overlap. A problem that would
// need the pass's rescaling (entries near overflow or underflow), does not
// converge, or holds a value that is not finite is handed to the library's
// dsterf on its original entries, so its result and failure are the
// library's own.
#pragma once

#include <vector>

#include <Eigen/Dense>

class TridiagonalBatch {
 public:
  // Adds a problem: diagonal d (n values) and off-diagonal e (n - 1 values,
  // ignored when n < 2); returns its number.
  int add(const Eigen::Ref<const Eigen::VectorXd>& d, const Eigen::Ref<const Eigen::VectorXd>& e);
  // Computes every problem's eigenvalues.
  void run();
  // After run(): whether problem k succeeded (dsterf's info 0) and its
  // eigenvalues in ascending order (its n values).
  bool ok(int k) const { return ok_[static_cast<size_t>(k)] != 0; }
  const Eigen::VectorXd& values(int k) const { return d_[static_cast<size_t>(k)]; }
  // Forgets the problems, keeping the room.
  void clear() { count_ = 0; }
  int size() const { return count_; }

 private:
  int count_ = 0;
  std::vector<Eigen::VectorXd> d_, e_, d0_, e0_;
  std::vector<char> ok_;
};
