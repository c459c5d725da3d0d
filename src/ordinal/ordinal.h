// Standalone ordinal regression of one integer response vector on a
// covariate matrix: the logistic model for two distinct values, the
// proportional-odds model otherwise, with optional orthogonalisation of the
// covariates and score tests of further columns.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <Eigen/Dense>

#include "ordinal/fit_ordinal.h"
#include "ordinal/score_tests.h"

class Ordinal {
 public:
  std::string response;   // "multinom" (proportional odds) or "binom" (two distinct values)
  std::string optim;      // optimiser handed to the fitter
  bool firth_binom;       // Firth penalty of the logistic fit
  bool firth_multinom;    // Firth penalty of the proportional-odds fit
  uint32_t maxit, maxit2, maxit3;  // iteration limits handed to the fitter
  bool strict;            // strict stop on an exhausted step halving
  double tol;             // convergence tolerance
  double pseudo_stophalf; // stop threshold of the pseudo-Firth phase
  bool check_step;        // limit the step length
  double max_step;        // largest step element
  bool preproc_cov;       // orthogonalise the covariates before fitting

  uint32_t N;                     // samples (length of the response)
  uint32_t Neff;                  // samples in Mask (always N)
  ArrayXb Mask;                   // N: all true
  uint32_t Nx;                    // covariate columns of X
  uint32_t Nb;                    // coefficients: n_cuts + Nx
  std::set<int> category_values;  // distinct response values seen (never cleared)
  uint32_t ncat, n_cuts, n_cuts_sq;
  Eigen::VectorXi Ncat;           // samples per category, categories ascending
  MatrixXb Ym;                    // N x ncat category indicators
  Eigen::MatrixXd X;              // N x Nx covariates as fitted
  Eigen::MatrixXd design_with_intercept;  // [1 | X], a column of ones when Nx = 0
  Eigen::VectorXd yb;             // logistic response: column 1 of Ym as 0/1

  Ordinal();
  void setup_defaults();
  void setup_xy(const Eigen::Ref<const Eigen::VectorXi>& g, const Eigen::Ref<const Eigen::MatrixXd>& X0);
  FitOrdinal setup_fit() const;
  FitOrdinal fit(const Eigen::Ref<const Eigen::VectorXi>& g, const Eigen::Ref<const Eigen::MatrixXd>& X0,
                 uint32_t Ncov0, bool last0);

  // Score test of the columns of G against the null fit made on this object's X.
  double test_score(const FitOrdinal& fit, const Eigen::Ref<const Eigen::MatrixXd>& G);
  // Same with the null design X0 given (Nx columns).
  double test_score(const FitOrdinal& fit, const Eigen::Ref<const Eigen::MatrixXd>& X0,
                    const Eigen::Ref<const Eigen::MatrixXd>& G);
  double test_score_binom(const FitOrdinal& fit, const Eigen::Ref<const Eigen::MatrixXd>& X0,
                          const Eigen::Ref<const Eigen::MatrixXd>& G);
  double test_score_multinom_pom(const FitOrdinal& fit, const Eigen::Ref<const Eigen::MatrixXd>& X0,
                                 const Eigen::Ref<const Eigen::MatrixXd>& G);

 private:
  score_test_scratch score_work_;
  void check_score_input(const Eigen::Ref<const Eigen::MatrixXd>& X0, const Eigen::Ref<const Eigen::MatrixXd>& G) const;
};

// Orthonormal basis of the centred columns of X0 (means: column sums over
// all rows divided by the number of true entries of the one-column Mask),
// dropping directions with eigenvalue at or below 1e-15 times the largest;
// columns in ascending eigenvalue order.
Eigen::MatrixXd orth_matrix(const Eigen::Ref<const Eigen::MatrixXd>& X0, const MatrixXb& Mask);
// exp of each entry, clamped to 2.220446049250313e-15 below -30 and 450359962737049.6 above 30.
void exp_matrix(Eigen::Ref<Eigen::MatrixXd> M);
// logistic of each entry, clamped to 2.2204460492503083e-15 below -30 and 0.9999999999999978 above 30.
void invlogit_matrix(Eigen::Ref<Eigen::MatrixXd> M);
