/*
 * Turns an integer response and a covariate matrix into category indicators and a design, fits a
 * model to them and runs score tests against that fit. Control passes from fit through setup_xy,
 * which leaves sizes, mask and matrices in the object, and setup_fit, which copies the settings
 * and sizes into a new fit, to the fitter. The score tests then read Mask, X, yb, N and Nb from
 * the same object, so test a fit before loading another response. The response string picks the
 * branch in both stages.
 */
#include "ordinal/ordinal.h"

#include <cmath>
#include <stdexcept>

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;
using Eigen::VectorXi;

Ordinal::Ordinal() { setup_defaults(); }

void Ordinal::setup_defaults() {
  response = "multinom";
  optim = "WeightHalving";
  firth_binom = firth_multinom = false;
  maxit = 100;
  maxit2 = 7;
  maxit3 = 25;
  strict = false;
  tol = 0.0001;
  pseudo_stophalf = 0.0;
  check_step = false;
  max_step = 10.0;
  preproc_cov = false;
  N = Neff = Nx = Nb = ncat = n_cuts = n_cuts_sq = 0;
}

void Ordinal::setup_xy(const Ref<const VectorXi>& g, const Ref<const MatrixXd>& X0) {
  // An X0 without columns passes whatever its row count; X is then given N rows below, so later
  // code can rely on X.rows() == N.
  if (X0.rows() != g.size() && X0.cols() > 0)
    throw std::runtime_error("number of rows different for g and X");
  N = static_cast<uint32_t>(g.size());
  for (Eigen::Index i = 0; i < g.size(); ++i) category_values.insert(g[i]);
  ncat = static_cast<uint32_t>(category_values.size());
  // Three distinct values give ncat = 3, n_cuts = 2 and n_cuts_sq = 4; with two covariates Nb
  // becomes 4. The guard keeps an empty response from wrapping the unsigned subtraction.
  n_cuts = ncat > 0 ? ncat - 1 : 0;
  n_cuts_sq = n_cuts * n_cuts;
  if (ncat == 2) response = "binom";

  Nx = static_cast<uint32_t>(X0.cols());
  Mask.setConstant(N, true);
  Neff = N;
  if (Nx != 0 && preproc_cov)
    X = orth_matrix(X0, MatrixXb(Mask));
  else
    X = X0;
  if (X.rows() != static_cast<Eigen::Index>(N)) X.resize(N, 0);
  // Nx is read again because orth_matrix may have dropped columns; Nb and the design width below
  // depend on the reduced count.
  Nx = static_cast<uint32_t>(X.cols());
  Nb = n_cuts + Nx;

  design_with_intercept.resize(N, Nx + 1);
  design_with_intercept.col(0).setOnes();
  if (Nx != 0) design_with_intercept.rightCols(Nx) = X;

  Ym.setConstant(N, ncat, false);
  Ncat.setZero(ncat);
  uint32_t k = 0;
  // The set iterates in ascending order, so column k of Ym stands for the k-th smallest value. For
  // g = 5, 2, 5 column 0 marks the 2, column 1 marks the 5s, and Ncat is 1, 2. In the logistic
  // case the larger value is therefore the one coded 1 in yb.
  for (int value : category_values) {
    for (uint32_t i = 0; i < N; ++i)
      if (Mask[i] && g[i] == value) {
        Ym(i, k) = true;
        ++Ncat[k];
      }
    ++k;
  }
  if (response == "binom") yb = Ym.col(1).cast<double>().matrix();
}

FitOrdinal Ordinal::setup_fit() const {
  FitOrdinal f;
  copy_fit_settings(f, *this);
  f.N = N;
  f.Neff = Neff;
  f.Ncov = Nx;
  f.Nb = Nb;
  f.ncat = ncat;
  f.n_cuts = n_cuts;
  f.n_cuts_sq = n_cuts_sq;
  f.Ncat = Ncat;
  f.it = 0;
  f.cur_dev = 0.0;
  return f;
}

FitOrdinal Ordinal::fit(const Ref<const VectorXi>& g, const Ref<const MatrixXd>& X0, uint32_t Ncov0, bool last0) {
  setup_xy(g, X0);
  FitOrdinal f = setup_fit();
  f.setup_ncov0(Ncov0, last0, preproc_cov);
  // The proportional-odds fit gets X without a constant, since its cut-points act as intercepts.
  // The logistic fit has one cut, so its intercept is the column of ones and Nb equals the width
  // of design_with_intercept.
  if (response == "multinom")
    f.fit_multinom_pom(Mask, Ym, X);
  else if (response == "binom")
    f.fit_binom(Mask, Ym, design_with_intercept);
  else
    throw std::runtime_error("unknown response");
  return f;
}

void Ordinal::check_score_input(const Ref<const MatrixXd>& X0, const Ref<const MatrixXd>& G) const {
  if (G.cols() == 0) throw std::runtime_error("#cols in G is 0");
  if (G.rows() == 0) throw std::runtime_error("#rows in G is 0");
  if (G.rows() != static_cast<Eigen::Index>(N)) throw std::runtime_error("#rows in G is different from N");
  if (X0.cols() != static_cast<Eigen::Index>(Nx) || (Nx > 0 && X0.rows() != static_cast<Eigen::Index>(N)))
    throw std::runtime_error("#cols in X is different from Nx");
}

// Uses the stored X, which is the orthogonalised matrix when preproc_cov is set. The information
// in the fit refers to those columns, so the raw covariates are no substitute for them in the
// other overload.
double Ordinal::test_score(const FitOrdinal& fit, const Ref<const MatrixXd>& G) { return test_score(fit, X, G); }

double Ordinal::test_score(const FitOrdinal& fit, const Ref<const MatrixXd>& X0, const Ref<const MatrixXd>& G) {
  if (response == "multinom") return test_score_multinom_pom(fit, X0, G);
  if (response == "binom") return test_score_binom(fit, X0, G);
  throw std::runtime_error("unknown response");
}

double Ordinal::test_score_binom(const FitOrdinal& fit, const Ref<const MatrixXd>& X0, const Ref<const MatrixXd>& G) {
  check_score_input(X0, G);
  if (fit.mub.size() != static_cast<Eigen::Index>(N) || fit.final_info.rows() != static_cast<Eigen::Index>(Nb))
    throw std::runtime_error("test_score_binom: the fit does not belong to this response");
  return score_pvalue_binom(fit, Mask, yb, X0, G, score_work_);
}

double Ordinal::test_score_multinom_pom(const FitOrdinal& fit, const Ref<const MatrixXd>& X0,
                                        const Ref<const MatrixXd>& G) {
  check_score_input(X0, G);
  if (fit.final_info.rows() != static_cast<Eigen::Index>(Nb))
    throw std::runtime_error("test_score_multinom_pom: the fit does not belong to this response");
  return score_pvalue_multinom_pom(fit, Mask, X0, G, score_work_);
}

// ---- free helpers ----

MatrixXd orth_matrix(const Ref<const MatrixXd>& X0, const MatrixXb& Mask) {
  if (Mask.cols() != 1) throw std::runtime_error("Mask must have 1 column");
  if (X0.rows() != Mask.rows()) throw std::runtime_error("number of rows different for X0 and Mask");
  const double n = static_cast<double>(Mask.count());
  MatrixXd Z = X0;
  for (Eigen::Index j = 0; j < Z.cols(); ++j) Z.col(j).array() -= X0.col(j).sum() / n;
  const Eigen::Index p = Z.cols();
  if (p == 0) throw std::runtime_error("no columns left after thr. EVD");
  MatrixXd C = MatrixXd::Zero(p, p);
  // Only the lower triangle is filled, which is the one the eigen solver reads.
  C.selfadjointView<Eigen::Lower>().rankUpdate(Z.transpose());
  const Eigen::SelfAdjointEigenSolver<MatrixXd> es(C);  // ascending eigenvalues, lower triangle
  const VectorXd& lambda = es.eigenvalues();
  // The cut-off is relative to the largest eigenvalue, which comes last. A single column of ones
  // centres to zeros, so its eigenvalue and t are both 0, nothing exceeds t and the function
  // throws.
  const double t = 1e-15 * lambda[p - 1];
  Eigen::Index k = 0;
  for (Eigen::Index j = 0; j < p; ++j)
    if (lambda[j] > t) ++k;
  if (k == 0) throw std::runtime_error("no columns left after thr. EVD");
  MatrixXd R = Z * es.eigenvectors().rightCols(k);
  // Column i of Z V has squared length equal to its eigenvalue, so dividing by the root makes it a
  // unit vector. With p = 3 and k = 2, columns 0 and 1 pair with lambda[1] and lambda[2].
  for (Eigen::Index i = 0; i < k; ++i) R.col(i) /= std::sqrt(lambda[p - k + i]);
  return R;
}

void exp_matrix(Ref<MatrixXd> M) {
  for (Eigen::Index j = 0; j < M.cols(); ++j)
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      const double x = M(i, j);
      // The bounds are reciprocals of each other and keep the result positive and finite. A NaN
      // fails both comparisons and stays NaN through exp.
      M(i, j) = x < -30 ? 2.220446049250313e-15 : (x > 30 ? 450359962737049.6 : std::exp(x));
    }
}

void invlogit_matrix(Ref<MatrixXd> M) {
  for (Eigen::Index j = 0; j < M.cols(); ++j)
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      const double x = M(i, j);
      // The bounds keep a probability strictly between 0 and 1, so p (1 - p) does not vanish for
      // extreme x.
      M(i, j) = x < -30 ? 2.2204460492503083e-15 : (x > 30 ? 0.9999999999999978 : 1 - 1 / (1 + std::exp(x)));
    }
}
