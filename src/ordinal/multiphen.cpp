#include "ordinal/multiphen.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ordinal/ordinal.h"
#include "ordinal/score_tests.h"

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXi;

MultiPhen::MultiPhen() {
  setup_defaults();
  test_type = "none";
}

MultiPhen::MultiPhen(const std::string& name) {
  setup_defaults();
  test_type = name;
}

MultiPhen::MultiPhen(uint32_t code) {
  setup_defaults();
  test_type = code == 0 ? "none" : (code == 1 ? "cov_score" : "");
}

void MultiPhen::setup_defaults() {
  fit_counter = 0;
  verbose = 0;
  response = "unknown";
  optim = "WeightHalving";
  firth_binom = firth_multinom = false;
  firth_mult = 1.0;
  reuse_start = reset_start = false;
  approx_offset = false;
  approx_offset_setting = 0;
  maxit = 150;
  maxit2 = 10;
  maxit3 = 10;
  strict = false;
  tol = 0.0001;
  pseudo_stophalf = 0.0;
  check_step = true;
  max_step = 10.0;
  offset_mode = "offset";
  trace = false;
  iterations_total = updates_total = 0;
  N = Neff = 0;
  Nx = Ny = Nx1 = Ny1 = Ny21 = 0;
  ncat = ncat1 = ncat1sq = 0;
  minor_count = 0;
  set_x = set_y = false;
  test_started = converged = false;
  pval_test = -1.0;
  pval_threshold = 0.1;
}

void MultiPhen::reset_model() {
  iterations_total = updates_total = 0;
  test_started = converged = false;
  pval_test = -1.0;
}

void MultiPhen::setup_x(const ArrayXb& mask, const Ref<const MatrixXd>& XYR, uint32_t nx, uint32_t ny) {
  if (XYR.cols() != static_cast<Eigen::Index>(nx) + 2 * static_cast<Eigen::Index>(ny) + 2)
    throw std::runtime_error("setup_x: dimensions XYR");
  if (XYR.rows() != mask.size()) throw std::runtime_error("setup_x: dimensions XYR and Mask");
  Nx = nx;
  Ny = ny;
  Nx1 = nx + 1;
  Ny1 = ny + 1;
  Ny21 = 2 * ny + 1;
  N = static_cast<uint32_t>(XYR.rows());
  Mask = mask;
  Neff = static_cast<uint32_t>(Mask.count());
  set_x = true;
}

namespace {

// Dosage rounded to the nearest integer, halves away from zero (hard calls
// as they are).
int genotype_category(double x) {
  if (x >= 0.0 && x <= 2.0 && x == static_cast<double>(static_cast<int>(x))) return static_cast<int>(x);
  if (!std::isfinite(x)) throw std::runtime_error("setup_y: genotype value is not a finite number");
  return static_cast<int>(std::trunc(x + std::copysign(0.49999999999999994, x)));
}

}  // namespace

void MultiPhen::setup_y(const Ref<const Eigen::VectorXd>& g) {
  if (N == 0) throw std::runtime_error("setup_y: N == 0");
  if (g.size() != static_cast<Eigen::Index>(N)) throw std::runtime_error("setup_y: g.size() != N");
  // Distinct categories of the analysed samples in the order met (at most
  // four kept: more than three is an error anyway), each sample's category
  // kept for the indicators. Categories 0, 1 and 2 met before are told by a
  // bit each; hard-call dosages are their own categories.
  if (category_work_.size() != static_cast<Eigen::Index>(N)) category_work_.resize(N);
  int cats[4];
  int count = 0;
  unsigned small_seen = 0;
  bool too_many = false;
  for (uint32_t i = 0; i < N; ++i) {
    if (!Mask[i]) continue;
    const int c = genotype_category(g[i]);
    category_work_[i] = c;
    const bool small = c >= 0 && c <= 2;
    if (small && ((small_seen >> c) & 1u)) continue;
    bool seen = false;
    for (int j = 0; j < count; ++j) seen = seen || cats[j] == c;
    if (seen) continue;
    if (count == 3) {
      too_many = true;
      break;
    }
    cats[count++] = c;
    if (small) small_seen |= 1u << c;
  }
  if (count == 1 && !too_many) return;
  if (too_many || (count != 2 && count != 3))
    throw std::runtime_error("setup_y: number of genotype categories must be 2 or 3");
  std::sort(cats, cats + count);
  ncat = static_cast<uint32_t>(count);
  ncat1 = ncat - 1;
  ncat1sq = ncat1 * ncat1;
  response = ncat == 2 ? "binom" : "multinom";
  Ym.setConstant(N, ncat, false);
  Ncat.setZero(ncat);
  // Rank of a category among the sorted ones (every analysed category is one of them).
  const bool three = count == 3;
  int counts[3] = {0, 0, 0};
  for (uint32_t i = 0; i < N; ++i) {
    if (!Mask[i]) continue;
    const int c = category_work_[i];
    const int k = static_cast<int>(c > cats[0]) + static_cast<int>(three & (c > cats[1]));
    Ym(i, k) = true;
    ++counts[k];
  }
  for (uint32_t k = 0; k < ncat; ++k) Ncat[k] = counts[k];
  minor_count = Ncat.sum() - Ncat.maxCoeff();
  if (ncat == 2) yb = Ym.col(1).cast<double>().matrix();
  set_y = true;
}

void MultiPhen::setup_approx_offset() {
  if (!set_y) throw std::runtime_error("setup_approx_offset: set_y is false");
  const int a = approx_offset_setting;
  if (a == 0)
    approx_offset = false;
  else if (a == 1)
    approx_offset = true;
  else if (a >= 2)
    approx_offset = a < minor_count;
}

namespace {

// [X | G] with as many rows as G.
MatrixXd join_columns(const Ref<const MatrixXd>& X, const Ref<const MatrixXd>& G) {
  MatrixXd X1(G.rows(), X.cols() + G.cols());
  if (X.cols() > 0) X1.leftCols(X.cols()) = X;
  X1.rightCols(G.cols()) = G;
  return X1;
}

double lrt(const FitOrdinal& f1, const FitOrdinal& f0, const Ref<const MatrixXd>& G) {
  return lrt_pvalue(2 * (f1.loglik - f0.loglik), static_cast<uint32_t>(G.cols()));
}

// The likelihood-ratio stage shared by test0 and test_addcov: with the Firth
// penalty on a logistic response the null model is refitted penalised
// (`firth_null`), then the full model on [X | G] is compared with it.
template <class FirthNull>
void lrt_stage(MultiPhen& mp, Ordinal& ord, const FitOrdinal& f0_plain, const Ref<const VectorXi>& g,
               const Ref<const MatrixXd>& X1, const Ref<const MatrixXd>& G, bool firth, FirthNull&& firth_null) {
  if (ord.response == "binom" && firth) {
    ord.firth_binom = true;
    const FitOrdinal f0 = firth_null();
    if (!f0.converged) return;
    const FitOrdinal f1 = ord.fit(g, X1, 0, true);
    if (!f1.converged) return;
    mp.converged = true;
    mp.pval_test = lrt(f1, f0, G);
    return;
  }
  const FitOrdinal f1 = ord.fit(g, X1, 0, true);
  if (!f1.converged) return;
  mp.converged = true;
  mp.pval_test = lrt(f1, f0_plain, G);
}

void start_entry(MultiPhen& mp) {
  mp.test_started = true;
  mp.converged = false;
  mp.pval_test = -1.0;
}

void set_entry_fitter(Ordinal& ord, const MultiPhen& mp, const std::string& optim_name, double tol_value,
                      uint32_t maxit_value, bool check_step_value, double max_step_value) {
  ord.firth_binom = false;
  ord.optim = optim_name;
  ord.tol = tol_value;
  ord.maxit = maxit_value;
  ord.check_step = check_step_value;
  ord.max_step = max_step_value;
  ord.pseudo_stophalf = mp.pseudo_stophalf;
}

// First stage of the two-stage entries: the score p-value of the null fit f0.
// True when the second stage is to run (p below the threshold, or not a
// number); then the first stage's result is cleared.
bool score_stage(MultiPhen& mp, Ordinal& ord, const FitOrdinal& f0, const Ref<const MatrixXd>& G) {
  if (!f0.converged) return false;
  mp.converged = true;
  mp.pval_test = ord.test_score(f0, G);
  if (mp.pval_test >= mp.pval_threshold) return false;
  mp.converged = false;
  mp.pval_test = -1.0;
  return true;
}

// A score p-value that is not a number is no result.
double score_or_none(double p) { return p == p ? p : -1.0; }

}  // namespace

void MultiPhen::run0(const Ref<const VectorXi>& g, const Ref<const MatrixXd>& X, const Ref<const MatrixXd>& G,
                     bool score) {
  start_entry(*this);
  Ordinal ord;
  ord.firth_binom = false;
  ord.optim = optim;
  ord.maxit = static_cast<uint32_t>(maxit);
  ord.maxit2 = static_cast<uint32_t>(maxit2);
  ord.maxit3 = static_cast<uint32_t>(maxit3);
  ord.strict = strict;
  ord.tol = tol;
  ord.pseudo_stophalf = pseudo_stophalf;
  ord.check_step = check_step;
  ord.max_step = max_step;
  const FitOrdinal f0 = ord.fit(g, X, 0, true);
  if (!f0.converged) return;
  if (score) {
    converged = true;
    pval_test = score_or_none(ord.test_score(f0, G));
    return;
  }
  const FitOrdinal f1 = ord.fit(g, join_columns(X, G), 0, true);
  if (!f1.converged) return;
  converged = true;
  pval_test = lrt(f1, f0, G);
}

void MultiPhen::test0(const Ref<const VectorXi>& g, const Ref<const MatrixXd>& X, const Ref<const MatrixXd>& G,
                      bool firth, const std::string& optim_name, double tol_value, uint32_t maxit_value,
                      bool check_step_value, double max_step_value) {
  start_entry(*this);
  Ordinal ord;
  set_entry_fitter(ord, *this, optim_name, tol_value, maxit_value, check_step_value, max_step_value);
  const FitOrdinal f0 = ord.fit(g, X, 0, true);
  if (!score_stage(*this, ord, f0, G)) return;
  const MatrixXd X1 = join_columns(X, G);
  // Firth null model: the full design with the coefficients of G held at zero.
  lrt_stage(*this, ord, f0, g, X1, G, firth,
            [&] { return ord.fit(g, X1, static_cast<uint32_t>(G.cols()), true); });
}

void MultiPhen::test_addcov(const Ref<const VectorXi>& g, const Ref<const MatrixXd>& X, const Ref<const MatrixXd>& G,
                            bool firth, const std::string& optim_name, double tol_value, uint32_t maxit_value,
                            bool check_step_value, double max_step_value) {
  start_entry(*this);
  Ordinal ord;
  set_entry_fitter(ord, *this, optim_name, tol_value, maxit_value, check_step_value, max_step_value);
  const MatrixXd E(0, 0);
  const FitOrdinal e0 = ord.fit(g, E, 0, true);
  if (!score_stage(*this, ord, e0, G)) return;
  const FitOrdinal f0 = ord.fit(g, X, 0, true);
  if (!f0.converged) return;
  // Firth null model: the design of X alone, now penalised.
  lrt_stage(*this, ord, f0, g, join_columns(X, G), G, firth, [&] { return ord.fit(g, X, 0, true); });
}

void MultiPhen::run_test_qt(const Ref<const MatrixXd>& /*XYR*/) {
  reset_model();
  if (response == "binom") test_started = converged = true;
}
