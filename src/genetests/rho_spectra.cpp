// Eigenvalues of the kernels of a rho grid from one tridiagonal reduction.
#include "genetests/rho_spectra.h"

#include <algorithm>
#include <cmath>

#include <lapacke.h>

using Eigen::ArrayXd;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;

namespace {

// Eigenvalues (ascending) of the symmetric tridiagonal (d, e), in place.
bool tridiagonal_eigenvalues(VectorXd& d, VectorXd& e) {
  const Index n = d.size();
  if (n == 0) return true;
  return LAPACKE_dsterf(static_cast<lapack_int>(n), d.data(), e.data()) == 0;
}

}  // namespace

// Clears what an earlier prepare stored before anything can fail, so results of a previous kernel
// cannot be returned for this one. With m < 2 there is no off-diagonal to scale, and ok stays
// false.
void RhoSpectra::build(const Ref<const MatrixXd>& K) {
  ok = false;
  ready_rho_.clear();
  ready_c_.clear();
  ready_.clear();
  projected_state_ = 0;
  m = K.rows();
  if (m < 2) return;
  // H = I - tau u u', u = 1 + sqrt(m) e1 (no cancellation), H 1 = -sqrt(m) e1;
  // B = H K H = K - u w' - w u', w = p - (tau u'p / 2) u, p = tau K u.
  const MatrixXd Kf = K.selfadjointView<Eigen::Lower>();
  // For m = 4, u = (3, 1, 1, 1), u'u = 12 and tau = 1/6; u'1 = 6, so H 1 = 1 - u = (-2, 0, 0, 0).
  VectorXd u = VectorXd::Ones(m);
  u(0) += std::sqrt(static_cast<double>(m));
  const double tau = 2 / u.squaredNorm();
  const VectorXd p = tau * (Kf * u);
  const VectorXd w = p - (0.5 * tau * u.dot(p)) * u;
  MatrixXd B = Kf - u * w.transpose() - w * u.transpose();
  d.resize(m);
  e.resize(m - 1);
  VectorXd taus(m - 1);
  // 'L' is essential: the upper-triangle reduction keeps the last row and column in place instead,
  // and the scaling by h and c would no longer hold. B is overwritten.
  if (LAPACKE_dsytrd(LAPACK_COL_MAJOR, 'L', static_cast<lapack_int>(m), B.data(), static_cast<lapack_int>(m), d.data(),
                     e.data(), taus.data()) != 0)
    return;
  ok = d.allFinite() && e.allFinite();
}

void RhoSpectra::rho_tridiagonal(double rho, double c, VectorXd& dd, VectorXd& ee) const {
  const double h = std::sqrt(1 + (static_cast<double>(m) - 1) * rho);
  const double c2 = c * c;
  dd = c2 * d;
  dd(0) = h * h * d(0);
  ee = c2 * e;
  ee(0) = h * c * e(0);
}

void RhoSpectra::projected_tridiagonal(VectorXd& dd, VectorXd& ee) const {
  dd = d.tail(m - 1);
  // Needs d(0) > 0, which both callers check. For m = 2 with d = (2, 3) and e = (1), dd becomes 3
  // - 1/2 = 2.5 and ee is empty.
  dd(0) -= e(0) * e(0) / d(0);
  ee = e.tail(m - 2);
}

void RhoSpectra::prepare(const Ref<const ArrayXd>& rhos) {
  ready_rho_.clear();
  ready_c_.clear();
  ready_.clear();
  projected_state_ = 0;
  if (!ok) return;
  const Index R = rhos.size();
  ready_.reserve(static_cast<int>(R + 1), (R + 1) * m);
  VectorXd dd, ee;
  for (Index k = 0; k < R; k++) {
    const double rho = rhos(k), c = std::sqrt(1 - rho);
    rho_tridiagonal(rho, c, dd, ee);
    ready_.add(dd, ee);
    // Rho and c are the lookup key, compared exactly by rho_eigenvalues; a c rounded differently
    // misses the batch and gets its own pass.
    ready_rho_.push_back(rho);
    ready_c_.push_back(c);
  }
  const bool projected = d(0) > 0;
  if (projected) {
    projected_tridiagonal(dd, ee);
    ready_.add(dd, ee);
  }
  ready_.run();
  // Problem R exists only if the projected kernel was added, so projected is tested first; d(0) <=
  // 0 also ends in state 2.
  projected_state_ = projected && ready_.ok(static_cast<int>(R)) ? 1 : 2;
}

bool RhoSpectra::rho_eigenvalues(double rho, double c, VectorXd& out) const {
  if (!ok) return false;
  for (size_t k = 0; k < ready_rho_.size(); k++)
    if (ready_rho_[k] == rho && ready_c_[k] == c) {
      // A failed batch problem is reported, not retried.
      if (!ready_.ok(static_cast<int>(k))) return false;
      out = ready_.values(static_cast<int>(k));
      return true;
    }
  VectorXd off;
  rho_tridiagonal(rho, c, out, off);
  return tridiagonal_eigenvalues(out, off);
}

bool RhoSpectra::projected_eigenvalues(VectorXd& out) const {
  if (!ok || !(d(0) > 0)) return false;
  VectorXd rest;
  if (projected_state_ == 0) {
    VectorXd off;
    projected_tridiagonal(rest, off);
    if (!tridiagonal_eigenvalues(rest, off)) return false;
  } else if (projected_state_ == 1) {
    rest = ready_.values(static_cast<int>(ready_rho_.size()));
  } else {
    return false;
  }
  // the vanished first row and column give one eigenvalue 0
  out.resize(m);
  // Inserting the 0 in place keeps the order when rounding leaves small negatives: (-1e-17, 0.5,
  // 2) gives below = 1 and (-1e-17, 0, 0.5, 2).
  const Index below = std::lower_bound(rest.data(), rest.data() + rest.size(), 0.0) - rest.data();
  out.head(below) = rest.head(below);
  out(below) = 0;
  out.tail(m - 1 - below) = rest.tail(m - 1 - below);
  return true;
}
