// The MultiPhen test: the genotype category of each analysed sample is the
// response and the traits (optionally with the covariates) are the
// predictors, fitted with FitOrdinal. This header holds the test object's
// settings, its per-variant result members and the entries that test a
// given category vector through the standalone Ordinal model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "ordinal/fit_ordinal.h"

class MultiPhen {
 public:
  uint32_t fit_counter;        // fitters set up so far (each fitter's fit_id)
  int verbose;                 // verbosity handed to every fitter
  std::string response;        // "unknown", then "binom" or "multinom"
  std::string optim;           // optimiser handed to the fitter
  bool firth_binom;            // Firth penalty in the logistic fits
  bool firth_multinom;         // Firth penalty in the proportional-odds fits
  double firth_mult;           // Firth penalty multiplier
  bool reuse_start;            // full model of a likelihood-ratio test starts from the null estimates
  bool reset_start;            // refit that full model without start values
  bool approx_offset;          // per variant: fit full models on the null predictor as offset
  int approx_offset_setting;   // option value deciding approx_offset
  std::vector<double> restart_values;      // start values of the next full fit
  std::vector<double> null_offset;         // per-sample linear predictor of a stored null fit
  std::vector<double> null_offset_second;  // predictor without intercept ("binom") or cut-points ("multinom")
  std::vector<double> null_weights;        // per-sample weights of a stored null logistic fit
  Eigen::MatrixXd traits_adjusted;         // traits with the covariates projected out
  int maxit, maxit2, maxit3;   // iteration limits handed to the fitter
  bool strict;                 // the fitter's strict stop on exhausted step halving
  double tol;                  // convergence tolerance
  double pseudo_stophalf;      // step-halving stop threshold of the pseudo-Firth optimisers
  bool check_step;             // limit the step length
  double max_step;             // largest step
  std::string offset_mode;     // mode of the offset test
  bool trace;                  // count iterations and updates
  uint32_t iterations_total;   // iterations summed over the variant's fits (IT)
  uint32_t updates_total;      // parameter updates summed over the variant's fits (UP)
  uint32_t N;                  // rows of the design (samples)
  uint32_t Neff;               // samples in Mask
  ArrayXb Mask;                // N: analysed samples
  uint32_t Nx;                 // covariates without the intercept
  uint32_t Ny;                 // traits
  uint32_t Nx1, Ny1, Ny21;     // Nx + 1, Ny + 1, 2 Ny + 1
  uint32_t ncat, ncat1, ncat1sq;  // genotype categories, ncat - 1, (ncat - 1)^2
  Eigen::VectorXi Ncat;        // samples per category, ascending categories
  int minor_count;             // Neff minus the largest category count
  MatrixXb Ym;                 // N x ncat category indicators (false outside Mask)
  Eigen::VectorXd yb;          // "binom": indicator of the higher category as 0/1
  bool set_x, set_y;           // the design and the categories are set up
  bool test_started;           // a test was started
  bool converged;              // the fits of the test converged
  double pval_test;            // p-value of the variant; -1 = no result
  double pval_threshold;       // threshold of the two-stage tests
  std::string test_type;       // test type
  std::vector<double> bhat;    // trait effects of the last converged full model

  MultiPhen();
  explicit MultiPhen(const std::string& name);
  explicit MultiPhen(uint32_t code);

  void setup_defaults();
  void reset_model();
  // Stores the analysis mask and the sizes of the design XYR
  // ([1 | covariates | traits | 1 | traits], Nx + 2 Ny + 2 columns).
  void setup_x(const ArrayXb& mask, const Eigen::Ref<const Eigen::MatrixXd>& XYR, uint32_t nx, uint32_t ny);
  // Genotype categories of the variant: dosages rounded to the nearest
  // integer (halves away from zero); the categories are the values met in
  // the mask. One category leaves set_y false (no test); 2 or 3 are modelled.
  void setup_y(const Eigen::Ref<const Eigen::VectorXd>& g);
  void setup_approx_offset();

  // Entries that test the categories g (one integer per sample) against the
  // predictors G with the null predictors X through the Ordinal model; their
  // results are test_started, converged and pval_test.
  void run0(const Eigen::Ref<const Eigen::VectorXi>& g, const Eigen::Ref<const Eigen::MatrixXd>& X,
            const Eigen::Ref<const Eigen::MatrixXd>& G, bool score);
  void test0(const Eigen::Ref<const Eigen::VectorXi>& g, const Eigen::Ref<const Eigen::MatrixXd>& X,
             const Eigen::Ref<const Eigen::MatrixXd>& G, bool firth, const std::string& optim_name, double tol_value,
             uint32_t maxit_value, bool check_step_value, double max_step_value);
  void test_addcov(const Eigen::Ref<const Eigen::VectorXi>& g, const Eigen::Ref<const Eigen::MatrixXd>& X,
                   const Eigen::Ref<const Eigen::MatrixXd>& G, bool firth, const std::string& optim_name,
                   double tol_value, uint32_t maxit_value, bool check_step_value, double max_step_value);
  // Placeholder of a quantitative-response test: no p-value.
  void run_test_qt(const Eigen::Ref<const Eigen::MatrixXd>& XYR);
};
