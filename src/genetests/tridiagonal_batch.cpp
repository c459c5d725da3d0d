// Tridiagonal eigenvalues of several problems side by side, with the bits of
// the library's dsterf for each.
#include "genetests/tridiagonal_batch.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include <lapacke.h>

using Eigen::Index;
using Eigen::VectorXd;

namespace {

// The pass's machine constants (LAPACK's dlamch: relative machine precision
// with rounding, safe minimum, overflow).
constexpr double kEps = DBL_EPSILON * 0.5;
constexpr double kEps2 = kEps * kEps;
constexpr double kSafmin = DBL_MIN;
constexpr double kHuge = DBL_MAX;
const double kSsfmax = std::sqrt(1 / kSafmin) / 3;
const double kSsfmin = std::sqrt(kSafmin) / kEps2;
constexpr int kMaxIt = 30;

// sqrt(x^2 + y^2) as LAPACK's dlapy2 forms it (no value here is a NaN).
double lapy2(double x, double y) {
  const double xa = std::fabs(x), ya = std::fabs(y);
  const double w = std::max(xa, ya), z = std::min(xa, ya);
  if (z == 0 || w > kHuge) return w;
  const double q = z / w;
  return w * std::sqrt(1 + q * q);
}

// Eigenvalues of the 2x2 symmetric [[a, b], [b, c]] as LAPACK's dlae2 forms them.
void lae2(double a, double b, double c, double& rt1, double& rt2) {
  const double sm = a + c, df = a - c, adf = std::fabs(df), tb = b + b, ab = std::fabs(tb);
  double acmx, acmn;
  if (std::fabs(a) > std::fabs(c)) {
    acmx = a;
    acmn = c;
  } else {
    acmx = c;
    acmn = a;
  }
  double rt;
  if (adf > ab) {
    const double q = ab / adf;
    rt = adf * std::sqrt(1 + q * q);
  } else if (adf < ab) {
    const double q = adf / ab;
    rt = ab * std::sqrt(1 + q * q);
  } else {
    rt = ab * std::sqrt(2.0);
  }
  if (sm < 0) {
    rt1 = 0.5 * (sm - rt);
    rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
  } else if (sm > 0) {
    rt1 = 0.5 * (sm + rt);
    rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
  } else {
    rt1 = 0.5 * rt;
    rt2 = -0.5 * rt;
  }
}

// The shift of a sweep (Wilkinson's, root-free form) from the block's end
// value pl, its neighbour and their squared coupling e2.
double sweep_shift(double pl, double next, double e2) {
  const double rte = std::sqrt(e2);
  const double sg = (next - pl) / (2 * rte);
  const double r = lapy2(sg, 1);
  return pl - (rte / (sg + std::copysign(r, sg)));
}

// Largest absolute entry of a block (LAPACK's dlanst 'M'; no NaN here).
double block_max(const double* d, const double* e, int n) {
  double a = std::fabs(d[n - 1]);
  for (int i = 0; i + 1 < n; i++) {
    a = std::max(a, std::fabs(d[i]));
    a = std::max(a, std::fabs(e[i]));
  }
  return a;
}

// Ascending order; short runs by insertion (in place, keeping the order of
// equal values) as the library's sort does.
void sort_ascending(double* d, int n) {
  if (n <= 20) {
    for (int i = 1; i < n; i++)
      for (int j = i; j > 0 && d[j] < d[j - 1]; j--) std::swap(d[j], d[j - 1]);
    return;
  }
  std::sort(d, d + n);
}

// One problem's pass as a resumable machine. Indices are those of the
// library's routine (1-based): D(i) = d[i - 1], E(i) = e[i - 1].
struct Pass {
  double* d = nullptr;
  double* e = nullptr;
  int n = 0;
  int l1 = 1, l = 0, lend = 0, lsv = 0, lendsv = 0, jtot = 0, nmaxit = 0;
  enum Phase { kBlock, kQl, kQr, kEndBlock, kDone, kLibrary } phase = kBlock;
  // the sweep that is due: its shift, first row and direction
  double sigma = 0;
  int m = 0;
  bool ql = true;
  int steps = 0;  // its steps

  double& D(int i) { return d[i - 1]; }
  double& E(int i) { return e[i - 1]; }

  void start(double* dd, double* ee, int nn) {
    d = dd;
    e = ee;
    n = nn;
    l1 = 1;
    jtot = 0;
    nmaxit = n * kMaxIt;
    phase = kBlock;
  }

  // Runs the pass up to its next sweep (true) or to its end (false: done,
  // or to be handed to the library).
  bool advance() {
    for (;;) {
      switch (phase) {
        case kBlock: {
          if (l1 > n) {
            sort_ascending(d, n);
            phase = kDone;
            return false;
          }
          if (l1 > 1) E(l1 - 1) = 0;
          int mm = n;
          for (int k = l1; k <= n - 1; k++)
            if (std::fabs(E(k)) <= (std::sqrt(std::fabs(D(k))) * std::sqrt(std::fabs(D(k + 1)))) * kEps) {
              E(k) = 0;
              mm = k;
              break;
            }
          l = l1;
          lsv = l;
          lend = mm;
          lendsv = lend;
          l1 = mm + 1;
          if (lend == l) continue;
          const double anorm = block_max(&D(l), &E(l), lend - l + 1);
          if (anorm == 0) continue;
          if (anorm > kSsfmax || anorm < kSsfmin) {
            phase = kLibrary;
            return false;
          }
          for (int i = l; i <= lend - 1; i++) E(i) = E(i) * E(i);
          if (std::fabs(D(lend)) < std::fabs(D(l))) {
            lend = lsv;
            l = lendsv;
          }
          phase = lend >= l ? kQl : kQr;
          continue;
        }
        case kQl: {
          int mm = lend;
          if (l != lend)
            for (int k = l; k <= lend - 1; k++)
              if (std::fabs(E(k)) <= kEps2 * std::fabs(D(k) * D(k + 1))) {
                mm = k;
                break;
              }
          if (mm < lend) E(mm) = 0;
          const double pl = D(l);
          if (mm == l) {
            D(l) = pl;
            l = l + 1;
            if (l > lend) phase = kEndBlock;
            continue;
          }
          if (mm == l + 1) {
            const double rte = std::sqrt(E(l));
            double rt1, rt2;
            lae2(D(l), rte, D(l + 1), rt1, rt2);
            D(l) = rt1;
            D(l + 1) = rt2;
            E(l) = 0;
            l = l + 2;
            if (l > lend) phase = kEndBlock;
            continue;
          }
          if (jtot == nmaxit) {
            phase = kEndBlock;
            continue;
          }
          jtot++;
          sigma = sweep_shift(pl, D(l + 1), E(l));
          m = mm;
          ql = true;
          steps = m - l;
          return true;
        }
        case kQr: {
          int mm = lend;
          for (int k = l; k >= lend + 1; k--)
            if (std::fabs(E(k - 1)) <= kEps2 * std::fabs(D(k) * D(k - 1))) {
              mm = k;
              break;
            }
          if (mm > lend) E(mm - 1) = 0;
          const double pl = D(l);
          if (mm == l) {
            D(l) = pl;
            l = l - 1;
            if (l < lend) phase = kEndBlock;
            continue;
          }
          if (mm == l - 1) {
            const double rte = std::sqrt(E(l - 1));
            double rt1, rt2;
            lae2(D(l), rte, D(l - 1), rt1, rt2);
            D(l) = rt1;
            D(l - 1) = rt2;
            E(l - 1) = 0;
            l = l - 2;
            if (l < lend) phase = kEndBlock;
            continue;
          }
          if (jtot == nmaxit) {
            phase = kEndBlock;
            continue;
          }
          jtot++;
          sigma = sweep_shift(pl, D(l - 1), E(l - 1));
          m = mm;
          ql = false;
          steps = l - m;
          return true;
        }
        case kEndBlock:
          if (jtot < nmaxit) {
            phase = kBlock;
            continue;
          }
          phase = kLibrary;  // no convergence: the library reports it
          return false;
        case kDone:
        case kLibrary:
          return false;
      }
    }
  }

  // The due sweep's close, from its last values s p and gamma (its steps
  // are those of Sweep below).
  void close(double sp, double gm) {
    if (ql) {
      E(l) = sp;
    } else {
      E(l - 1) = sp;
    }
    D(l) = sigma + gm;
  }
};

// The running values of a due sweep. Step t reads E(i) and D of the row
// below (QL, i = m - 1 - t) or above (QR, i = m + t) and writes E and D one
// row back: with dir = -1 or +1, e[t dir], d_read[t dir], d_write[t dir] and
// the previous step's e[(t - 1) dir].
struct Sweep {
  double* e;
  const double* d_read;
  double* d_write;
  std::ptrdiff_t dir;
  double sigma, c, s, gamma, p;
  int steps, pass;

  void open(Pass& ps, int k) {
    pass = k;
    steps = ps.steps;
    sigma = ps.sigma;
    const int m = ps.m;
    if (ps.ql) {
      dir = -1;
      e = ps.e + (m - 2);
      d_read = ps.d + (m - 2);
      d_write = ps.d + (m - 1);
    } else {
      dir = 1;
      e = ps.e + (m - 1);
      d_read = ps.d + m;
      d_write = ps.d + (m - 1);
    }
    c = 1;
    s = 0;
    gamma = ps.d[m - 1] - sigma;
    p = gamma * gamma;
  }
  void step(int t) {
    const std::ptrdiff_t at = t * dir;
    const double bb = e[at];
    const double r = p + bb;
    if (t != 0) e[at - dir] = s * r;
    const double oldc = c;
    c = p / r;
    s = bb / r;
    const double oldgam = gamma;
    const double alpha = d_read[at];
    gamma = c * (alpha - sigma) - s * oldgam;
    d_write[at] = oldgam + (alpha - gamma);
    p = c != 0 ? (gamma * gamma) / c : oldc * bb;
  }
};

}  // namespace

void TridiagonalBatch::reserve(int problems, Index values) {
  const size_t p = static_cast<size_t>(std::max(problems, 0)), v = static_cast<size_t>(std::max<Index>(values, 0));
  d_.reserve(v);
  d0_.reserve(v);
  e_.reserve(v);
  e0_.reserve(v);
  at_.reserve(p);
  n_.reserve(p);
  ok_.reserve(p);
}

void TridiagonalBatch::clear() {
  d_.clear();
  e_.clear();
  d0_.clear();
  e0_.clear();
  at_.clear();
  n_.clear();
  ok_.clear();
}

int TridiagonalBatch::add(const Eigen::Ref<const VectorXd>& d, const Eigen::Ref<const VectorXd>& e) {
  const Index n = d.size();
  at_.push_back(static_cast<Index>(d_.size()));
  n_.push_back(n);
  ok_.push_back(0);
  d_.insert(d_.end(), d.data(), d.data() + n);
  // every problem holds n values of e (the last one unused) so that its
  // off-diagonal starts where its diagonal does
  for (Index i = 0; i < n; i++) e_.push_back(i + 1 < n ? e(i) : 0.0);
  d0_.insert(d0_.end(), d_.end() - n, d_.end());
  e0_.insert(e0_.end(), e_.end() - n, e_.end());
  return static_cast<int>(n_.size()) - 1;
}

void TridiagonalBatch::run() {
  const int K = size();
  std::vector<Pass> pass(static_cast<size_t>(K));
  std::vector<int> due;
  due.reserve(static_cast<size_t>(K));
  for (int k = 0; k < K; k++) {
    const size_t kk = static_cast<size_t>(k);
    const Index n = n_[kk];
    double* d = d_.data() + at_[kk];
    double* e = e_.data() + at_[kk];
    Pass& ps = pass[kk];
    ps.start(d, e, static_cast<int>(n));
    // values that are not finite go to the library (which refuses NaN)
    bool finite = true;
    for (Index i = 0; i < n; i++) finite = finite && std::isfinite(d[i]) && (i + 1 == n || std::isfinite(e[i]));
    if (!finite)
      ps.phase = Pass::kLibrary;
    else if (n <= 1)
      ps.phase = Pass::kDone;
    if (ps.advance()) due.push_back(k);
  }
  std::vector<Sweep> sweeps;
  sweeps.reserve(static_cast<size_t>(K));
  while (!due.empty()) {
    // the longest sweeps first: step t runs those still going, a prefix
    sweeps.resize(due.size());
    for (size_t j = 0; j < due.size(); j++) sweeps[j].open(pass[static_cast<size_t>(due[j])], due[j]);
    std::sort(sweeps.begin(), sweeps.end(), [](const Sweep& a, const Sweep& b) {
      return a.steps != b.steps ? a.steps > b.steps : a.pass < b.pass;
    });
    // the due sweeps step by step together: their division chains overlap
    size_t going = sweeps.size();
    for (int t = 0; going > 0; t++) {
      while (going > 0 && sweeps[going - 1].steps <= t) going--;
      for (size_t j = 0; j < going; j++) sweeps[j].step(t);
    }
    due.clear();
    for (const Sweep& w : sweeps) {
      Pass& ps = pass[static_cast<size_t>(w.pass)];
      ps.close(w.s * w.p, w.gamma);
      if (ps.advance()) due.push_back(w.pass);
    }
  }
  for (int k = 0; k < K; k++) {
    const size_t kk = static_cast<size_t>(k);
    if (pass[kk].phase == Pass::kDone) {
      ok_[kk] = 1;
      continue;
    }
    const Index n = n_[kk];
    double* d = d_.data() + at_[kk];
    double* e = e_.data() + at_[kk];
    std::copy(d0_.begin() + at_[kk], d0_.begin() + at_[kk] + n, d);
    std::copy(e0_.begin() + at_[kk], e0_.begin() + at_[kk] + n, e);
    ok_[kk] = n == 0 || LAPACKE_dsterf(static_cast<lapack_int>(n), d, e) == 0;
  }
}
