// The sign-constrained (NNLS) burden test and its pieces: the active-set
// non-negative least-squares fit, the chi-bar-square weights of its
// statistic, the chi-bar-square tail, and the multivariate-normal orthant
// probabilities behind the weights.
//
// Every free function here keeps no state between calls: random numbers come
// only from the engine and the uniform source that the caller passes, so two
// threads with their own engines and sources may call them side by side. An
// `NNLS` object is one test's state; it is copyable (a copy carries the
// settings, V, its inverse and the weights), and copies may run on different
// threads.
//
// Random numbers: the subsets of the weights are drawn from the run's 64-bit
// Mersenne Twister; the lattice shifts of the orthant probabilities take
// uniforms from a `UniformSource`, by default the C library generator
// (rand() / 2147483647.0, seeded once with the run seed). The weights draw
// one seed per orthant probability from the source, in a fixed order, and
// compute the probabilities side by side, each from its own generator: with
// a fixed seed and a fixed order of calls the results repeat exactly,
// whatever the thread count.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

// ----------------------------------------------------------- uniform source
// Uniform numbers in [0, 1] for the randomised lattice rules. An empty
// function means the C library generator.
using UniformSource = std::function<double()>;
// rand() / 2147483647.0: the run's process-wide stream (main thread only).
double c_rand_uniform();

// ----------------------------------------------- multivariate-normal probabilities
// Result of one multivariate-normal probability.
struct MvnResult {
  double value = 0;  // the probability
  double error = 1;  // estimated absolute error (3.5 standard errors of the shift means)
  int inform = 0;    // 0 ok; 1 error target not met within maxpts; 2 n outside 1..1000;
                     // 3 correlation matrix not positive semidefinite
};

// P(lower < X < upper) for X standard normal with correlations `correl`
// (strict lower triangle packed by rows: entry (i, j), j < i, at i(i-1)/2 + j).
// infin[i]: < 0 (-inf, inf), 0 (-inf, upper], 1 [lower, inf), 2 [lower, upper].
// One and two remaining dimensions are exact; more are integrated by
// randomised lattice rules (point sets j*alpha + shift with alpha the
// fractional parts of the square roots of the first primes, a tent transform
// and antithetic points), growing the point set until the error is below
// max(abseps, releps * value) or maxpts evaluations are spent.
MvnResult mvn_probability(int n, const double* lower, const double* upper, const int* infin, const double* correl,
                          int maxpts, double abseps, double releps, const UniformSource& unif);
// The value of mvn_probability, or -inform when inform is not 0.
double pmvnorm(int n, const double* lower, const double* upper, const int* infin, const double* correl, int maxpts,
               double abseps, double releps, double* error, const UniformSource& unif);
// P(X > lower in every component), or -1, -2, -3 (releps 0); the error estimate goes to *error.
double pmvnorm_complement(int n, int maxpts, const double* lower, const double* correl, double* error, double abseps,
                          const UniformSource& unif);
// P(X > 0) for X ~ N(0, V): V is turned into correlations first. Negative on failure.
double jburden_pnorm(const Eigen::Ref<const Eigen::MatrixXd>& V, int maxpts, double abseps, const UniformSource& unif);
// Inverse of the standard normal distribution function on (0, 1).
double normal_quantile(double p);
// normal_quantile of n values at once, as the lattice rules take them: each
// u[i] is first clamped (in place) into [smallest normal double,
// 1 - epsilon / 2]; y[i] has the bits of normal_quantile of the clamped u[i].
void normal_quantile_batch(int n, double* u, double* y);
// The standard normal distribution function as the lattice rules compute it
// (a Chebyshev series for erfc, about 15 digits); the batch form gives the
// bits of the one-value form.
double normal_cdf_series(double z);
void normal_cdf_series_batch(int n, const double* z, double* p);
// Upper tail P(X > h, Y > k) of the standard bivariate normal with correlation r.
double bvn_upper(double h, double k, double r);

// --------------------------------------------------------------- active-set fit
// min ||y - X b||^2 subject to b >= 0 (neg: b <= 0), by the Lawson-Hanson
// active-set algorithm on the normal equations; tol is the optimality,
// feasibility and drop threshold. 0 on success (bhat, selected written), -1
// when the main loop reaches maxit or an inner loop maxit_inner (outputs kept).
int jburden_fit_nnls(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                     Eigen::VectorXd& bhat, std::vector<bool>& selected, double tol, bool neg, int maxit,
                     int maxit_inner, int verbose);
// The same fit from the cross-products X'y and X'X.
int jburden_fit_nnls_cprod(const Eigen::Ref<const Eigen::VectorXd>& Xty, const Eigen::Ref<const Eigen::MatrixXd>& XtX,
                           Eigen::VectorXd& bhat, std::vector<bool>& selected, double tol, bool neg, int maxit,
                           int maxit_inner, int verbose);

// ------------------------------------------------------ chi-bar-square weights
// Inverse of a symmetric positive-definite matrix by its Cholesky factor
// (the factorisation's success is not checked).
Eigen::MatrixXd nnls_inverse(const Eigen::Ref<const Eigen::MatrixXd>& M);
// The p + 1 chi-bar-square weights of a p x p covariance V: w[k] belongs to
// p - k degrees of freedom. Subset sizes with more than napprox subsets
// (napprox > 0) are estimated from napprox subsets drawn from `engine`. 0 on
// success, -1 when an orthant probability fails (w unchanged; the reason is
// printed to standard output).
int jburden_wts_adapt(const Eigen::Ref<const Eigen::MatrixXd>& V, Eigen::VectorXd& w, std::mt19937_64& engine,
                      int napprox, bool normalize, int verbose, const UniformSource& unif);
// The same weights in three steps, so that the orthant probabilities of
// many weight computations can share one parallel loop: the plan holds the
// subsets and the seeds of the orthant probabilities (drawn by
// jburden_wts_plan from the engine and the uniform source exactly as
// jburden_wts_adapt draws them), jburden_wts_compute computes the tasks of
// all the plans given, and jburden_wts_finish turns a computed plan into the
// weights (return value, messages and w as jburden_wts_adapt; an error of a
// task is thrown there, as the run's error).
struct WeightPlan {
  struct Task {
    int size = 0, j = 0;  // subset size (-1: P(V), -2: P(V^-1)) and position in its list
    uint64_t seed = 0;    // seed of the task's own uniform source
    double value = 0;     // the probability, or the product of two; negative on failure
  };
  int p = 0;
  Eigen::MatrixXd V;
  std::vector<std::vector<std::vector<int>>> lists;  // subsets by size
  std::vector<double> counts;                        // C(p, i)
  std::vector<bool> approximated;                    // sizes estimated from sampled subsets
  std::vector<Task> tasks;
  std::exception_ptr error;  // error of the lowest failing task, if any
  int error_task = -1;
};
void jburden_wts_plan(const Eigen::Ref<const Eigen::MatrixXd>& V, std::mt19937_64& engine, int napprox,
                      const UniformSource& unif, WeightPlan& plan);
void jburden_wts_compute(const std::vector<WeightPlan*>& plans);
// jburden_wts_compute in pieces, for a team that takes tasks of several
// loops: the tasks of the plans as (plan, task) pairs in the order to take
// them (the plans' errors reset); whether any plan takes lattice rules
// (more than two masks); task k of a plan, an error kept with the plan (its
// lowest failing task, under `failure`).
std::vector<std::pair<int, int>> weight_tasks(const std::vector<WeightPlan*>& plans);
bool wide_weights(const std::vector<WeightPlan*>& plans);
void compute_weight_task(WeightPlan& plan, int k, std::mutex& failure);
int jburden_wts_finish(const WeightPlan& plan, Eigen::VectorXd& w, bool normalize, int verbose);
// sum_{k=0}^{p-1} w[k] P(chi2_{p-k} > x); a negative x counts as 0.
double jburden_pchisq_bar(double x, const Eigen::Ref<const Eigen::VectorXd>& w);
// P(chi2_df <= x) (lower) or P(chi2_df > x); df >= 1, x >= 0.
double jburden_pchisq(double x, int df, bool lower);
// C(n, k) as a double.
double jburden_choose(int n, int k);
// All k-subsets of 0..n-1, appended in lexicographic order.
void jburden_nchoosek(int n, int k, std::vector<std::vector<int>>& list);
// `count` k-subsets of 0..n-1 drawn independently (repeats possible), appended.
void jburden_nchoosek_sample(int n, int k, int count, std::vector<std::vector<int>>& list, std::mt19937_64& engine);
// One k-subset of 0..n-1 by Floyd's algorithm, ascending in `out`.
void floyd_sample(int n, int k, std::vector<int>& out, std::mt19937_64& engine);
// A uniform integer in 0..r from the engine's 64-bit outputs by rejection:
// x is drawn until x < (r + 1) d with d = floor((2^64 - 1) / (r + 1)); returns floor(x / d).
uint64_t uniform_upto(uint64_t r, std::mt19937_64& engine);

// ------------------------------------------------------------- the NNLS test
// One sign-constrained fit of the test.
struct FitNNLS {
  bool executed = false;       // the fit was attempted
  bool converged = false;      // the active-set fit succeeded
  Eigen::VectorXd bhat;        // the sign-constrained estimate
  std::vector<bool> selected;  // coefficients left free by the fit
  double stat = 0;             // b' V^-1 b
  double pval = -1;            // chi-bar-square p-value; -1 until computed
};

// The NNLS burden test: whether several predictors (the masks of a gene, or
// the traits of a variant) have effects of one common sign. Results of a
// run are reset when the run starts, so a failed fit never reports the p-value
// of an earlier run. Dimension errors throw std::runtime_error.
class NNLS {
 public:
  int napprox = 10;       // subsets sampled per subset size when the weights are approximated
  bool normalize = true;  // weights normalised to sum 1
  double tol = 1e-6;      // tolerance of the active-set fit
  int maxit = 1000;       // main-loop limit of the active-set fit
  int maxit_inner = 500;  // inner-loop limit of the active-set fit
  bool strict = false;    // a failed weight computation or fit ends the process (status 255)
  int verbose = 0;        // trace level (standard output only)
  std::string err_msg;    // message of the last failure; "" for none
  std::mt19937_64* gen = nullptr;  // the run's engine (not owned); set before weights are computed
  UniformSource unif;               // uniforms of the orthant probabilities; empty: C library generator

  int p = 0;                 // number of coefficients
  Eigen::MatrixXd XtX;       // X'X of the last OLS fit
  double sigma2 = 0;         // residual variance of the last OLS fit
  Eigen::MatrixXd V;         // covariance of the estimate
  Eigen::VectorXd bhat;      // OLS estimate, or the given estimate (summary form)
  Eigen::MatrixXd Vinv;      // inverse of V (summary form)
  int nw = 0;                // number of weights held; 0 for none
  Eigen::VectorXd wts;       // chi-bar-square weights; wts[i] belongs to p - i degrees of freedom
  FitNNLS fit_pos;           // every coefficient >= 0
  FitNNLS fit_neg;           // every coefficient <= 0
  bool best_pos = false;     // fit_pos has the strictly smaller p-value
  double pval_min2 = -1;     // smaller one-sided p-value; -1 until both fits converged

  NNLS();
  NNLS(int napprox, bool normalize, double tol, bool strict, int verbose);
  void set_defaults();
  // Clears the results of the fits (executed, converged, p-values, pval_min2, err_msg).
  void reset_results();

  // Full test on individual-level data: OLS, weights from V, both fits (df 0: n - p).
  void run(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, int df);
  void fit_ols(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, int df);
  void compute_weights();
  void fit_nnls(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X);
  void fit_nnls_sign(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, bool neg,
                     FitNNLS& fit);

  // The full test as run does it, with the weights left to a plan: OLS, the
  // draws of the weights into `plan`, both fits; the fits' p-values wait for
  // finish_planned, called once the plan's tasks are computed
  // (jburden_wts_compute). The results then equal those of run.
  // With `draw` false the plan is left to draw_plan (the fits need no
  // draws), so that tests run side by side can draw in a fixed order after.
  void run_planned(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, int df,
                   WeightPlan& plan, bool draw = true);
  // The draws run_planned left undone into `plan` (nothing when there are none).
  void draw_plan(WeightPlan& plan);
  void finish_planned(const WeightPlan& plan);

  // Weights computed once and reused.
  void pw_weights(int napprox_new);                              // from V with napprox_new
  void pw_weights(const Eigen::MatrixXd& M);   // from M with the held napprox
  void pw_weights(const Eigen::VectorXd& w);   // given weights
  void pw_run(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, int df);
  void pw_calc_pvals();

  // Summary-statistics form: estimate z with covariance V.
  void ss_weights(const Eigen::Ref<const Eigen::MatrixXd>& V_new);
  void ss_run(const Eigen::Ref<const Eigen::VectorXd>& z);
  void ss_run(const Eigen::Ref<const Eigen::VectorXd>& z, const Eigen::Ref<const Eigen::MatrixXd>& V_new);
  void ss_fit_nnls();
  void ss_fit_nnls_sign(const Eigen::Ref<const Eigen::VectorXd>& h, const Eigen::Ref<const Eigen::MatrixXd>& G,
                        bool neg, FitNNLS& fit);

  void print_param() const;
  void print_results() const;

 private:
  int weights_from(const Eigen::Ref<const Eigen::MatrixXd>& M, int n_approx, Eigen::VectorXd& w);
  void set_min2();
  // The sign-constrained fit on individual-level data, weights or not.
  void fit_sign(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X, bool neg,
                FitNNLS& fit);
  bool planned_ = false;  // run_planned drew a plan (V had the fit's dimension)
  bool draws_left_ = false;  // run_planned left the plan's draws to draw_plan
  // Stores the result of a sign-constrained fit (rc < 0: failed) with its statistic b' P b.
  void finish_fit(int rc, const char* by, const Eigen::VectorXd& b, const std::vector<bool>& sel,
                  const Eigen::MatrixXd& precision, FitNNLS& fit);
};
