// The active-set (Lawson-Hanson) non-negative least-squares fit on the normal
// equations, with a tolerance in place of zero and bounded loops.
#include <cmath>
#include <iostream>

#include "joint/nnls.h"

namespace {

int sum_bool(const std::vector<bool>& m) {
  int s = 0;
  for (bool b : m) s += b;
  return s;
}

// Largest x over the true entries and its (lowest) index; -1 when none.
int which_max(const Eigen::VectorXd& x, const std::vector<bool>& m) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(m.size()); ++i)
    if (m[i] && (best < 0 || x[i] > x[best])) best = i;
  return best;
}

// Least-squares solution on the passive set, zero elsewhere (Cholesky without pivoting, unchecked).
Eigen::VectorXd solve_s(const Eigen::VectorXd& h, const Eigen::MatrixXd& G, const std::vector<bool>& P) {
  // Entries outside P stay exactly 0, so the result can be used as a full-length coefficient
  // vector; an empty P gives all zeros without a factorisation.
  const int p = static_cast<int>(G.rows());
  Eigen::VectorXd s = Eigen::VectorXd::Zero(p);
  std::vector<int> idx;
  for (int i = 0; i < p; ++i)
    if (P[i]) idx.push_back(i);
  if (idx.empty()) return s;
  const int m = static_cast<int>(idx.size());
  Eigen::MatrixXd GP(m, m);
  Eigen::VectorXd hP(m);
  for (int i = 0; i < m; ++i) {
    hP[i] = h[idx[i]];
    for (int j = 0; j < m; ++j) GP(i, j) = G(idx[i], idx[j]);
  }
  // Only the rows and columns of G in P enter the system, so m is the size of the passive set and
  // z must be scattered back through idx.
  Eigen::VectorXd z = GP.llt().solve(hP);
  for (int i = 0; i < m; ++i) s[idx[i]] = z[i];
  return s;
}

void trace_sets(const std::vector<bool>& R, const std::vector<bool>& P) {
  std::cout << " - sum(R) = " << sum_bool(R) << "; sum(P) = " << sum_bool(P) << std::endl;
}

// P holds the coefficients left free and R those held at zero; each index is in exactly one of
// them. h is taken by value because it may be negated here. bhat and selected are written only on
// the success path, so a return of -1 leaves the caller's values alone.
int fit_cprod(Eigen::VectorXd h, const Eigen::MatrixXd& G, Eigen::VectorXd& bhat, std::vector<bool>& selected,
              double tol, bool neg, int maxit, int maxit_inner, int verbose) {
  const int p = static_cast<int>(h.size());
  // With b = -c, the fit under b <= 0 becomes the fit of c >= 0 with X'y negated and G unchanged;
  // the sign is turned back before bhat is stored.
  if (neg) h = -h;
  const bool trace = verbose > 2;
  if (trace) std::cout << "A. Initialization" << std::endl;
  std::vector<bool> P(p, false), R(p, true);
  // At x = 0 the vector h - G x is h itself, so w starts as the descent direction without a
  // product.
  Eigen::VectorXd x = Eigen::VectorXd::Zero(p), w = h;
  int it = 0;
  if (trace) std::cout << "B. Main loop" << std::endl;
  bool emptied = false;
  while (sum_bool(R) > 0 && it < maxit) {
    int j = which_max(w, R);
    double wmax = w[j];
    // No held coefficient would lower the residual by more than the tolerance allows, so x is
    // optimal. Written as a negation, the test also stops on a NaN.
    if (!(wmax > tol)) break;
    if (trace) {
      std::cout << " - it (main) " << it << std::endl;
      std::cout << " - max(w) = " << wmax << std::endl;
    }
    R[j] = false;
    P[j] = true;
    if (trace) trace_sets(R, P);
    Eigen::VectorXd s = solve_s(h, G, P);
    if (trace) std::cout << "C. Inner loop" << std::endl;
    int i = 0;
    while (true) {
      // smallest s over P at most tol?
      bool infeasible = false;
      for (int k = 0; k < p; ++k)
        if (P[k] && s[k] <= tol) infeasible = true;
      if (!infeasible) break;
      if (trace) std::cout << " - it (inner) " << i << std::endl;
      double alpha = 0;
      bool first = true;
      for (int k = 0; k < p; ++k) {
        if (P[k] && s[k] <= tol) {
          // Fraction of the way from x to s at which entry k reaches zero; the smallest one is
          // kept so that no entry crosses first. With x = 2 and s = -1, a = 2/3 and the step gives
          // 2 + 2/3 * (-3) = 0.
          double a = x[k] / (x[k] - s[k]);
          if (first || a < alpha) alpha = a;
          first = false;
        }
      }
      x += alpha * (s - x);
      for (int k = 0; k < p; ++k) {
        if (x[k] <= tol) {
          R[k] = true;
          P[k] = false;
        }
      }
      if (trace) trace_sets(R, P);
      s = solve_s(h, G, P);
      ++i;
      // Tested before the iteration limit, so emptying P counts as success: both loops end, and x
      // keeps the interpolated point instead of s.
      if (sum_bool(P) == 0) {
        emptied = true;
        break;
      }
      if (i >= maxit_inner) return -1;
    }
    if (emptied) break;
    if (trace) std::cout << "D. Store current results" << std::endl;
    x = s;
    // Refreshed after x, since the next pass picks its entering coefficient from w.
    w = h - G * x;
    ++it;
  }
  // Reaching the limit counts as failure even if the last pass had found the optimum.
  if (it >= maxit) return -1;
  if (neg) x = -x;
  bhat = x;
  selected = P;
  return 0;
}

}  // namespace

int jburden_fit_nnls(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                     Eigen::VectorXd& bhat, std::vector<bool>& selected, double tol, bool neg, int maxit,
                     int maxit_inner, int verbose) {
  Eigen::MatrixXd G = X.transpose() * X;
  Eigen::VectorXd h = X.transpose() * y;
  return fit_cprod(std::move(h), G, bhat, selected, tol, neg, maxit, maxit_inner, verbose);
}

int jburden_fit_nnls_cprod(const Eigen::Ref<const Eigen::VectorXd>& Xty, const Eigen::Ref<const Eigen::MatrixXd>& XtX,
                           Eigen::VectorXd& bhat, std::vector<bool>& selected, double tol, bool neg, int maxit,
                           int maxit_inner, int verbose) {
  return fit_cprod(Eigen::VectorXd(Xty), Eigen::MatrixXd(XtX), bhat, selected, tol, neg, maxit, maxit_inner, verbose);
}
