// The level-0 fold fits' kernel: the Cholesky factorisation of a fold's
// shifted training matrix and the ridge solve by it, on the caller's thread.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Dense>
#include <lapacke.h>

#include "geno/block_prep.h"
#include "step1/level0.h"

using Eigen::MatrixXd;

namespace {

// The factorisation runs by strips of kStrip columns, each factored by
// panels of kPanel columns, the rows of a panel below its diagonal block
// solved by the inverse of that block (one triangular product) where they are
// kInverseRows or more, by the library's triangular solve otherwise. On one
// thread of a team that runs eight fits at once at n = 1,000 this runs about
// 1.5x the library's own factorisation (its triangular solve of a panel runs
// at a fifth of the product's rate), and the strips' rank-kStrip updates
// sweep the trailing matrix a third as often as updates by single panels.
constexpr Eigen::Index kPanel = 48, kStrip = 128, kInverseRows = 256;

// The lower triangle of total - fold + lambda I, the matrix the fits
// factor, into A.
void form_lower(double* A, Eigen::Index n, const MatrixXd& total, const MatrixXd& fold, double lambda) {
  for (Eigen::Index c = 0; c < n; c++) {
    Eigen::Map<Eigen::VectorXd>(A + c + c * n, n - c) = total.col(c).tail(n - c) - fold.col(c).tail(n - c);
    A[c + c * n] += lambda;
  }
}

// The m x b panel below a factored diagonal block d (both in A, leading
// dimension n) times the block's inverse transposed, in place. False where
// the block cannot be inverted.
bool solve_panel(const double* d, Eigen::Index n, double* below, Eigen::Index m, Eigen::Index b, double* work) {
  const int ld = static_cast<int>(n), mi = static_cast<int>(m), bi = static_cast<int>(b);
  if (m < kInverseRows) {
    cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasNonUnit, mi, bi, 1.0, d, ld, below, ld);
    return true;
  }
  double* inv = work;
  for (Eigen::Index c = 0; c < b; c++)
    for (Eigen::Index r = 0; r < b; r++) inv[r + c * b] = r >= c ? d[r + c * n] : 0.0;
  if (LAPACKE_dtrtri_work(LAPACK_COL_MAJOR, 'L', 'N', static_cast<lapack_int>(b), inv, static_cast<lapack_int>(b)) != 0)
    return false;
  // A triangular product in place: no copy of the panel, and half the
  // flops of a general product by the inverse with its zeros.
  cblas_dtrmm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasNonUnit, mi, bi, 1.0, inv, bi, below, ld);
  return true;
}

// Right-hand sides of a solve: P columns of n rows, leading dimension ld.
struct rhs_view {
  double* b;
  int ld, P;
};

// b <- b - op(S) x for an m x w block S of the factor (op: S', `trans`),
// x the w or m rows of b from `x`.
void rhs_update(const double* S, int ld, int m, int w, bool trans, const double* x, double* b, const rhs_view& r) {
  if (r.P == 1)
    cblas_dgemv(CblasColMajor, trans ? CblasTrans : CblasNoTrans, m, w, -1.0, S, ld, x, 1, 1.0, b, 1);
  else if (trans)
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, w, r.P, m, -1.0, S, ld, x, r.ld, 1.0, b, r.ld);
  else
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, r.P, w, -1.0, S, ld, x, r.ld, 1.0, b, r.ld);
}

// b <- D^-1 b or D'^-1 b (`trans`) for a w x w diagonal block D of the factor.
void rhs_solve(const double* D, int ld, int w, bool trans, double* b, const rhs_view& r) {
  const CBLAS_TRANSPOSE t = trans ? CblasTrans : CblasNoTrans;
  if (r.P == 1) cblas_dtrsv(CblasColMajor, CblasLower, t, CblasNonUnit, w, D, ld, b, 1);
  else cblas_dtrsm(CblasColMajor, CblasLeft, CblasLower, t, CblasNonUnit, w, r.P, 1.0, D, ld, b, r.ld);
}

// The lower Cholesky factor of A in place; with `rhs`, the solve by the
// factor (L y = b) follows each strip as it is finished, while it is in the
// cache. Every call is one library call on the caller's thread, so the
// factor does not depend on the team.
bool factor_lower(double* A, Eigen::Index n, double* work, const rhs_view* rhs) {
  const int ld = static_cast<int>(n);
  for (Eigen::Index j = 0; j < n; j += kStrip) {
    const Eigen::Index w = std::min(kStrip, n - j);
    // The strip panel by panel: factor the diagonal block, solve for the
    // panel's rows below it, update the rest of the strip.
    for (Eigen::Index c = j; c < j + w; c += kPanel) {
      const Eigen::Index b = std::min(kPanel, j + w - c), m = n - c - b, rest = j + w - c - b;
      double* d = A + c + c * n;
      if (LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'L', static_cast<lapack_int>(b), d, ld) != 0) return false;
      if (m == 0) break;
      double* below = d + b;
      if (!solve_panel(d, n, below, m, b, work)) return false;
      if (rest == 0) continue;
      cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(rest), static_cast<int>(b), -1.0, below,
                  ld, 1.0, below + b * n, ld);
      if (m > rest)
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, static_cast<int>(m - rest), static_cast<int>(rest),
                    static_cast<int>(b), -1.0, below + rest, ld, below, ld, 1.0, below + rest + b * n, ld);
    }
    // The strip's rank-w update of the trailing lower triangle.
    const Eigen::Index m = n - j - w;
    if (rhs) {
      double* bj = rhs->b + j;
      rhs_solve(A + j + j * n, ld, static_cast<int>(w), false, bj, *rhs);
      if (m > 0) rhs_update(A + j + w + j * n, ld, static_cast<int>(m), static_cast<int>(w), false, bj, bj + w, *rhs);
    }
    if (m == 0) break;
    const double* strip = A + (j + w) + j * n;
    double* trailing = A + (j + w) + (j + w) * n;
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(m), static_cast<int>(w), -1.0, strip, ld,
                1.0, trailing, ld);
  }
  // The library passes a pivot that is not a number; one in any entry of a
  // row reaches the row's pivot.
  for (Eigen::Index j = 0; j < n; j++)
    if (!(A[j + j * n] > 0) || !std::isfinite(A[j + j * n])) return false;
  return true;
}

}  // namespace

size_t cholesky_work_size(Eigen::Index) { return static_cast<size_t>(kPanel) * static_cast<size_t>(kPanel); }

bool cholesky_lower(double* A, Eigen::Index n, double* work) {
  std::vector<double> own;
  if (!work) {
    own.resize(cholesky_work_size(n));
    work = own.data();
  }
  return factor_lower(A, n, work, nullptr);
}

bool ridge_by_cholesky(const MatrixXd& total, const MatrixXd& fold, double lambda, Eigen::Ref<MatrixXd> b,
                       std::vector<double>& scratch) {
  const Eigen::Index n = total.rows();
  if (n == 0 || b.cols() == 0) return true;
  // The lower triangle of total - fold + lambda I, formed in one pass before
  // it is factored (the first strip's update is then one call of the
  // library: forming it by strips as they were first needed ran slower),
  // then the workspace of the factorisation.
  // The scratch is kept by the caller from fit to fit; it is taken on large
  // pages (the factorisation steps through a column, a small page, at a time).
  const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n), need = nn + cholesky_work_size(n);
  if (scratch.capacity() < need) {
    std::vector<double>().swap(scratch);
    scratch.reserve(need);
    advise_large_pages(scratch.data(), static_cast<Eigen::Index>(need));
  }
  scratch.resize(need);
  const rhs_view rhs{b.data(), static_cast<int>(b.outerStride()), static_cast<int>(b.cols())};
  double* L = scratch.data();
  form_lower(L, n, total, fold, lambda);
  if (!factor_lower(L, n, L + nn, &rhs)) return false;
  // L' x = y strip by strip from the last.
  const int ld = static_cast<int>(n);
  for (Eigen::Index j = (n - 1) / kStrip * kStrip; j >= 0; j -= kStrip) {
    const Eigen::Index w = std::min(kStrip, n - j), m = n - j - w;
    if (m > 0)
      rhs_update(L + j + w + j * n, ld, static_cast<int>(m), static_cast<int>(w), true, rhs.b + j + w, rhs.b + j, rhs);
    rhs_solve(L + j + j * n, ld, static_cast<int>(w), true, rhs.b + j, rhs);
  }
  return b.allFinite();
}
