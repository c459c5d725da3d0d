// The MultiPhen test: the genotype category of each analysed sample is the
// response and the traits (optionally with the covariates) are the
// predictors, fitted with FitOrdinal. This header holds the test object's
// settings, its per-variant run (score, likelihood-ratio, offset and
// two-stage tests on the run's design XYR), its result lines, and the
// entries that test a given category vector through the standalone Ordinal
// model.
//
// One configured object serves variant after variant: `run` starts from the
// configured settings every time (what a test type changes for one variant
// is put back when it returns) and reuses its fitters and work space, so a
// worker thread keeps one object for the whole run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "ordinal/fit_ordinal.h"
#include "ordinal/score_tests.h"

struct snp;
struct variant_block;
struct param;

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
  Eigen::VectorXd restart_values;      // start values of the next full fit
  Eigen::VectorXd null_offset;         // per-sample linear predictor of a stored null fit
  Eigen::VectorXd null_offset_second;  // predictor without intercept ("binom") or cut-points ("multinom")
  Eigen::VectorXd null_weights;        // per-sample weights of a stored null logistic fit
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

  // ---- per-variant run on the design XYR ----
  // Tests the variant of dosages g (length N, expected counts of the tested
  // allele) by test_type; results in pval_test, the counters and bhat.
  void run(const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::MatrixXd>& XYR);
  // Configures fitter f for one model of the current variant (sizes and
  // settings; its work space is kept).
  void setup_fit(FitOrdinal& f, bool inc_cov, bool inc_traits, bool use_offset);
  // Fits one model of the current variant into fitter slot `slot` (0..2).
  FitOrdinal& fit(int slot, const Eigen::Ref<const Eigen::MatrixXd>& XYR, bool inc_cov, bool inc_traits,
                  bool use_res);
  void run_test_score(const Eigen::Ref<const Eigen::MatrixXd>& XYR, bool inc_cov);
  // p-value of the score test of the traits against the fitted null model
  // (NaN when the statistic is not defined).
  double test_score(const FitOrdinal& null, const ArrayXb& mask, const MatrixXb& Y,
                    const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& XYR,
                    bool inc_cov);
  double test_score_binom(const FitOrdinal& null, const ArrayXb& mask, const Eigen::Ref<const Eigen::VectorXd>& y,
                          const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::MatrixXd>& G);
  double test_score_multinom_pom(const FitOrdinal& null, const ArrayXb& mask, const MatrixXb& Y,
                                 const Eigen::Ref<const Eigen::MatrixXd>& X,
                                 const Eigen::Ref<const Eigen::MatrixXd>& G);
  void run_test_lrt(const Eigen::Ref<const Eigen::MatrixXd>& XYR, bool inc_cov);
  void run_test_offset(const Eigen::Ref<const Eigen::MatrixXd>& XYR);
  void run_test_addcov(const Eigen::Ref<const Eigen::MatrixXd>& XYR);
  void run_test_add_offset(const Eigen::Ref<const Eigen::MatrixXd>& XYR);

  // ---- result lines ----
  std::string print_sumstats(int snp_index, const variant_block& block, const std::vector<snp>& snps) const;
  std::string print_sum_stats_qlb(const variant_block& block) const;

  // Fitter traces (verbose > 1) go to trace_out; per-evaluation debug lines
  // (verbose > 2) to debug_lines when set, else to "<debug_prefix>ordinal.txt";
  // the data dump of verbose level 4 to "<debug_prefix>y.txt", ...
  std::ostream* trace_out = nullptr;    // nullptr: standard output
  std::ostream* debug_lines = nullptr;
  std::string debug_prefix;

 private:
  FitOrdinal fitters_[3];            // fitters of one variant's models, reused from variant to variant
  Eigen::MatrixXd design_work_;      // N x (Ny + 2): designs assembled from columns of several sources
  score_test_scratch score_work_;    // buffers of the score tests
  Eigen::MatrixXd weighted_work_;    // N x (Nx + 1): weighted covariate block of the trait adjustment
  Eigen::VectorXi category_work_;    // N: genotype category of each analysed sample
  std::string kept_optim_;           // configured optimiser while a test type runs with another
  Eigen::MatrixXd firth_weighted_;   // N x Ny: sqrt(u) Z of the null model's Firth term
  Eigen::MatrixXd firth_info_;       // Ny x Ny: Z' diag(u) Z
  Eigen::LLT<Eigen::MatrixXd> firth_llt_;  // its Cholesky factor
  Eigen::VectorXd firth_weights_;    // N: the weights u of a proportional-odds null model
  // Sum of the logarithms of the diagonal of the Cholesky factor of
  // Z' diag(u) Z: half the log-determinant of the trait information at trait
  // effects 0 (the Firth term of a null model). NaN when Z' diag(u) Z is not
  // positive definite.
  double firth_term(const Eigen::Ref<const Eigen::MatrixXd>& Z, const Eigen::Ref<const Eigen::VectorXd>& u);
  void start_variant();
  void adjust_traits(const Eigen::Ref<const Eigen::MatrixXd>& XYR, const Eigen::Ref<const Eigen::VectorXd>& w);
  void add_counts(const FitOrdinal& f);
  void set_pvalue_lrt(double l1, double l0, const FitOrdinal& full);
  void run_test_offset_binom(const Eigen::Ref<const Eigen::MatrixXd>& XYR);
  void run_test_offset_multinom(const Eigen::Ref<const Eigen::MatrixXd>& XYR);
};

// Header line of the MultiPhen result file (regular layout).
std::string print_header_output_all_multiphen(const param* params);
