// Eigenvalues of the kernels of a rho grid from one tridiagonal reduction.
#include "genetests/rho_spectra.h"

#include <algorithm>
#include <cmath>

#include <lapacke.h>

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

void RhoSpectra::build(const Ref<const MatrixXd>& K) {
  ok = false;
  m = K.rows();
  if (m < 2) return;
  // H = I - tau u u', u = 1 + sqrt(m) e1 (no cancellation), H 1 = -sqrt(m) e1;
  // B = H K H = K - u w' - w u', w = p - (tau u'p / 2) u, p = tau K u.
  const MatrixXd Kf = K.selfadjointView<Eigen::Lower>();
  VectorXd u = VectorXd::Ones(m);
  u(0) += std::sqrt(static_cast<double>(m));
  const double tau = 2 / u.squaredNorm();
  const VectorXd p = tau * (Kf * u);
  const VectorXd w = p - (0.5 * tau * u.dot(p)) * u;
  MatrixXd B = Kf - u * w.transpose() - w * u.transpose();
  d.resize(m);
  e.resize(m - 1);
  VectorXd taus(m - 1);
  if (LAPACKE_dsytrd(LAPACK_COL_MAJOR, 'L', static_cast<lapack_int>(m), B.data(), static_cast<lapack_int>(m), d.data(),
                     e.data(), taus.data()) != 0)
    return;
  ok = d.allFinite() && e.allFinite();
}

bool RhoSpectra::rho_eigenvalues(double rho, double c, VectorXd& out) const {
  if (!ok) return false;
  const double h = std::sqrt(1 + (static_cast<double>(m) - 1) * rho);
  const double c2 = c * c;
  out = c2 * d;
  out(0) = h * h * d(0);
  VectorXd off = c2 * e;
  off(0) = h * c * e(0);
  return tridiagonal_eigenvalues(out, off);
}

bool RhoSpectra::projected_eigenvalues(VectorXd& out) const {
  if (!ok || !(d(0) > 0)) return false;
  VectorXd rest = d.tail(m - 1);
  rest(0) -= e(0) * e(0) / d(0);
  VectorXd off = e.tail(m - 2);
  if (!tridiagonal_eigenvalues(rest, off)) return false;
  // the vanished first row and column give one eigenvalue 0
  out.resize(m);
  const Index below = std::lower_bound(rest.data(), rest.data() + rest.size(), 0.0) - rest.data();
  out.head(below) = rest.head(below);
  out(below) = 0;
  out.tail(m - 1 - below) = rest.tail(m - 1 - below);
  return true;
}
