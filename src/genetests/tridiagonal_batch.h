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
  // Room for `problems` problems of `values` diagonal values in all.
  void reserve(int problems, Eigen::Index values);
  // Adds a problem: diagonal d (n values) and off-diagonal e (n - 1 values,
  // ignored when n < 2); returns its number.
  int add(const Eigen::Ref<const Eigen::VectorXd>& d, const Eigen::Ref<const Eigen::VectorXd>& e);
  // Computes every problem's eigenvalues.
  void run();
  // After run(): whether problem k succeeded (dsterf's info 0) and its
  // eigenvalues in ascending order (its n values).
  bool ok(int k) const { return ok_[static_cast<size_t>(k)] != 0; }
  Eigen::Map<const Eigen::VectorXd> values(int k) const {
    const size_t kk = static_cast<size_t>(k);
    return Eigen::Map<const Eigen::VectorXd>(d_.data() + at_[kk], n_[kk]);
  }
  // Forgets the problems, keeping the room.
  void clear();
  int size() const { return static_cast<int>(n_.size()); }

 private:
  // Problem k: n_[k] diagonal values from d_[at_[k]] and its n_[k] - 1
  // off-diagonal ones from e_[at_[k]] (one slot more, unused); d0_, e0_
  // keep the entries as given.
  std::vector<double> d_, e_, d0_, e0_;
  std::vector<Eigen::Index> at_, n_;
  std::vector<char> ok_;
};
