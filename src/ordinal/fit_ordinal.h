// Fitter of the regression models of a categorical response: the logistic
// model of a two-category response ("binom") and the proportional-odds
// (cumulative logit) model of an ordered response with three or more
// categories ("multinom"), with offsets, coefficients held at zero, an
// optional Firth penalty and four optimisers (Fisher scoring and Fisher
// scoring with step halving, each with a pseudo-Firth variant).
//
// A fit reads three arguments: Mask (N samples; false rows are left out of
// score, information and likelihood), Y (N x ncat category indicators,
// category 0 the lowest; the logistic event is category 1) and the design X
// (N x p; rows of samples outside the mask are expected to be zero).
//
// Re-use: one object may serve many fits. `reset_model()` clears what one
// model set up (offsets, held coefficients, start values, counters, results)
// and keeps the settings and the allocated work space, so a worker can keep
// one configured fitter per model shape and fit variant after variant
// without allocating anything of length N.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <Eigen/Dense>

using ArrayXb = Eigen::Array<bool, Eigen::Dynamic, 1>;
using MatrixXb = Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic>;

class FitOrdinal {
 public:
  // ---- settings and counters ----
  uint32_t fit_id;          // sequence number set by the caller (first field of debug lines)
  uint32_t verbose;         // > 1 function traces, > 2 iteration traces and debug lines, > 3 data dump and stop
  bool converged;           // result of the last fit
  bool trace;               // count update_par calls in cnt_updates
  uint32_t it;              // iterations reported by the optimiser
  uint32_t maxit;           // limit of the outer iteration counter
  uint32_t maxit2;          // step-halving trials per outer iteration
  uint32_t maxit3;          // pseudo-Firth iterations per outer iteration
  uint32_t cnt_updates;     // update_par calls (counted with trace)
  bool strict;              // "WeightHalving": fail when the halving trials run out
  double last_crit;         // last value of the stop criterion
  double tol;               // convergence tolerance on the largest absolute score
  double pseudo_stophalf;   // "WeightHalvingPseudo": criterion at or below which a full step replaces halving
  bool check_step;          // cap every step at max_step (largest absolute entry)
  double max_step;          // step cap
  bool apply_start;         // b0 given by setup_restart
  bool store_offset;        // after the fit, keep the fitted linear predictor (and cut-points) as offsets
  bool apply_offset;        // add sample_offset (and cut_offset) to the linear predictor
  Eigen::VectorXd sample_offset;  // N: per-sample offset
  Eigen::VectorXd cut_offset;     // K: per-cut-point offset ("multinom")
  bool exclude_intercepts;         // b has no intercept / cut-point entries
  bool exclude_intercepts_offset;  // do not add cut_offset
  Eigen::VectorXd bhat;           // Nb: fitted coefficients
  double loglik;                  // log-likelihood at bhat (penalised with Firth)
  Eigen::MatrixXd final_info;     // Nb x Nb: information at bhat
  std::string response;           // "binom" or "multinom"
  std::string optim;              // optimiser name
  bool firth_binom;               // Firth penalty of the logistic model
  bool firth_multinom;            // Firth penalty of the proportional-odds model
  double firth_mult;              // multiplier of the Firth penalty
  uint32_t N;                     // samples (rows)
  uint32_t Neff;                  // samples in the mask
  uint32_t Ncov;                  // slope columns of the design
  uint32_t Nb;                    // coefficients: intercepts/cut-points plus slopes
  uint32_t Ncov0;                 // coefficients held at zero
  uint32_t Ncov1;                 // free slopes ("multinom") or free coefficients ("binom")
  bool last0;                     // held coefficients are the last ones (else the first ones)
  uint32_t ncat;                  // categories
  uint32_t n_cuts;                // ncat - 1
  uint32_t n_cuts_sq;             // (ncat - 1)^2
  Eigen::VectorXi Ncat;           // samples per category within the mask

  // ---- iteration state ----
  Eigen::VectorXd b0;        // Nb: start vector
  Eigen::MatrixXd cur_Info;  // Nb x Nb: information at cur_b
  Eigen::VectorXd cur_Score; // Nb: score at cur_b
  Eigen::VectorXd cur_v;     // Nb: step proposed at cur_b
  Eigen::VectorXd cur_b;     // Nb: current coefficients
  double cur_loglik;         // log-likelihood at cur_b (penalised with Firth)
  double cur_dev;            // -2 cur_loglik

  // ---- proportional-odds work space (per-sample K x K matrices are rows of
  // K^2 entries, entry (r, s) in column s K + r) ----
  Eigen::VectorXd sample_predictor;  // N: x'beta (+ offset)
  Eigen::MatrixXd cut_pred;          // N x K: eta_ik
  Eigen::MatrixXd cut_exp;           // N x K: exp_matrix_ord(cut_pred)
  Eigen::MatrixXd cut_cdf;           // N x K: F_ik
  Eigen::MatrixXd cut_dens;          // N x K: f_ik = F (1 - F)
  Eigen::MatrixXd cat_prob;          // N x K: pi_ik, k < K
  Eigen::VectorXd Psum;              // N: sum of cat_prob over k
  Eigen::VectorXd last_prob;         // N: pi_iK
  Eigen::MatrixXd prob_ratio;        // N x K: y_ic / pi_ic - y_iK / pi_iK
  Eigen::MatrixXd cat_jac;           // N x K^2: J_i
  Eigen::MatrixXd eta_score;         // N x K: J_i' r_i in the mask, 0 outside
  Eigen::MatrixXd cat_weight;        // N x K^2: W_i
  Eigen::MatrixXd weight_jac;        // N x K^2: W_i J_i
  Eigen::MatrixXd eta_info;          // N x K^2: J_i' W_i J_i in the mask, 0 outside
  Eigen::VectorXd eta_info_sum;      // K^2: sum of eta_info over samples
  Eigen::VectorXd eta_info_root;     // N: sqrt of the sum of the entries of V_i
  Eigen::MatrixXd info_rows;         // N x K: row sums of V_i (cut-point/slope cross block)
  Eigen::VectorXd score_rows;        // N: sum over k of eta_score
  Eigen::MatrixXd scaled_design;     // N x Ncov: design rows scaled by eta_info_root
  Eigen::MatrixXd diagA;             // N x K: Firth leverages z' A z
  Eigen::MatrixXd cut_dlog;          // N x K: second derivative of F at eta
  Eigen::MatrixXd design_A;          // N x Ncov: X A(slopes, slopes) of the Firth leverages
  Eigen::MatrixXd design_Ac;         // N x K: X A(slopes, cut-points) of the Firth leverages

  // ---- logistic work space ----
  Eigen::VectorXd mub;               // N: fitted event probabilities
  Eigen::VectorXd wb;                // N: p (1 - p) in the mask, 1 outside
  Eigen::MatrixXd weighted_design;   // Nb x N: column i = sqrt(w_i) x_i (0 outside the mask)
  Eigen::MatrixXd weighted_solve;    // Nb x N: L^-1 weighted_design (Firth leverages)
  Eigen::VectorXd pseudo_response;   // N: Firth pseudo-responses
  Eigen::VectorXd eta_work;          // N: linear predictor / residual scratch
  Eigen::MatrixXd pseudo_response_cat;  // N x ncat: Firth pseudo-responses ("multinom")

  // ---- traces and debug output ----
  std::ostream* trace_out;   // function and iteration traces (standard output unless redirected)
  std::ostream* warn_out;    // warnings of failed evaluations (standard error unless redirected)
  std::ostream* debug_lines; // when set, receives the per-evaluation debug lines instead of "ordinal.txt"
  std::string debug_prefix;  // prefix of "ordinal.txt", "y.txt", "x.txt", "m.txt"

  FitOrdinal();
  void setup_defaults();
  // Clears the set-up of one model (offsets, held coefficients, start values,
  // counters, results); keeps the settings and the allocated work space.
  void reset_model();

  void setup_offset_binom(const Eigen::Ref<const Eigen::VectorXd>& offset, bool drop_one);
  void setup_offset_multinom_pom(const Eigen::Ref<const Eigen::VectorXd>& offset,
                                 const Eigen::Ref<const Eigen::VectorXd>& cut_offsets);
  void setup_ncov0(uint32_t count, bool last, bool preproc);
  void setup_restart(const Eigen::Ref<const Eigen::VectorXd>& start);

  void fit_binom(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X);
  void fit_multinom_pom(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X);

  // ---- steps of a fit ----
  void check_setup_model();
  void check_setup_model_common();
  void check_setup_data();
  void check_setup_data_common();
  void check_setup_data_binom();
  void check_setup_data_multinom();
  void setup_start_binom();
  void setup_start_multinom();
  void setup_par_binom();
  void setup_par_multinom();
  bool update_par(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                  const Eigen::VectorXd& b, bool pseudo);
  bool stop_criterion();
  bool optimize(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X);
  bool optimize_FisherScoring(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X);
  bool optimize_FisherScoringPseudo(const ArrayXb& Mask, const MatrixXb& Y,
                                    const Eigen::Ref<const Eigen::MatrixXd>& X);
  bool optimize_WeightHalving(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X);
  bool optimize_WeightHalvingPseudo(const ArrayXb& Mask, const MatrixXb& Y,
                                    const Eigen::Ref<const Eigen::MatrixXd>& X);
  void update_fit();

  // ---- logistic model ----
  bool update_par_binom(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                        const Eigen::VectorXd& b);
  bool update_par_binom_firth(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                              const Eigen::VectorXd& b);
  bool update_par_binom_pseudo(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                               const Eigen::VectorXd& b);
  double loglik_binom(const ArrayXb& Mask, const MatrixXb& Y) const;
  double loglik_binom_firth(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::LLT<Eigen::MatrixXd>& L) const;

  // ---- proportional-odds model ----
  bool update_par_multinom(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                           const Eigen::VectorXd& b, bool pseudo);
  double loglik_multinom(const ArrayXb& Mask, const MatrixXb& Y) const;
  double loglik_multinom_firth(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::LLT<Eigen::MatrixXd>& L,
                               bool given, double value) const;
  // Same penalised log-likelihood from the information matrix itself (LU determinant).
  double loglik_multinom_firth(const ArrayXb& Mask, const MatrixXb& Y, const Eigen::MatrixXd& info_matrix) const;

 private:
  Eigen::LLT<Eigen::MatrixXd> llt_full_;  // Cholesky factor of cur_Info
  Eigen::LLT<Eigen::MatrixXd> llt_free_;  // Cholesky factor of the free block of cur_Info
  Eigen::MatrixXd info_inv_;              // Firth: inverse of the (free block of the) information
  Eigen::VectorXd b_prev_, v_half_, b_save_, v_save_;  // optimiser scratch (length Nb)

  void cap_step(Eigen::VectorXd& v) const;
  void zero_held(Eigen::VectorXd& v) const;
  uint32_t free_start() const;  // first free coefficient of b ("binom" layout)
  bool final_check() const;
  bool step_forward();          // capped step added to cur_b; false when cur_b holds a NaN
  void size_iteration_state();  // cur_Score, cur_v, cur_b, cur_Info of Nb entries, held ones zero
  void binom_probabilities(const ArrayXb& Mask, const Eigen::Ref<const Eigen::MatrixXd>& X,
                           const Eigen::VectorXd& b, bool free_only);
  void binom_weighted_design(const ArrayXb& Mask, const Eigen::Ref<const Eigen::MatrixXd>& X);
  void binom_score_step(const ArrayXb& Mask, const Eigen::Ref<const Eigen::MatrixXd>& X,
                        const Eigen::VectorXd& response_values);
  void multinom_score(const ArrayXb& Mask, const Eigen::Ref<const Eigen::MatrixXd>& X);
  void uniform_information(const ArrayXb& Mask, const double* prob, double last, const double* dens);
  double loglik_multinom_uniform(const ArrayXb& Mask, const MatrixXb& Y, const double* prob, double last) const;
  void write_debug_line(const Eigen::VectorXd& b);
  void dump_data_and_stop(const MatrixXb& Y, const Eigen::Ref<const Eigen::MatrixXd>& X, const ArrayXb& Mask);
  void store_fitted_offset(const ArrayXb& Mask, const Eigen::Ref<const Eigen::MatrixXd>& X);
};

// Copies into f the fit settings that a test object holds under the
// fitter's own names: response, optimiser, Firth flags, iteration limits
// (negative ones as 0), strict halving, tolerances and the step cap.
template <class Settings>
void copy_fit_settings(FitOrdinal& f, const Settings& s) {
  const auto limit = [](auto v) { return v > 0 ? static_cast<uint32_t>(v) : 0u; };
  f.response = s.response;
  f.optim = s.optim;
  f.firth_binom = s.firth_binom;
  f.firth_multinom = s.firth_multinom;
  f.maxit = limit(s.maxit);
  f.maxit2 = limit(s.maxit2);
  f.maxit3 = limit(s.maxit3);
  f.strict = s.strict;
  f.tol = s.tol;
  f.pseudo_stophalf = s.pseudo_stophalf;
  f.check_step = s.check_step;
  f.max_step = s.max_step;
}

// True when |x| is not a normal finite number: NaN, infinite, zero or subnormal.
bool check_nan(double x);
// exp of each entry, clamped to 2.221e-16 below -30 and 4502476361999099.5 above 30.
void exp_vector(Eigen::Ref<Eigen::VectorXd> v);
// exp of the N x K cut-point predictors, clamped to 2.220446049250313e-15 /
// 450359962737049.6; rows entirely above 30 (or entirely below -30) are scaled
// so that their cumulative values still increase strictly along the row.
void exp_matrix_ord(Eigen::Ref<Eigen::MatrixXd> M);
// Second derivative of the logistic distribution function, e (1 - e) / (1 + e)^3
// with e = exp(x); 2.221e-16 below -30 and -2.221e-16 above 30.
double dlog_value(double x);
Eigen::VectorXd dlog_vector(const Eigen::Ref<const Eigen::VectorXd>& v);
Eigen::MatrixXd dlog_matrix(const Eigen::Ref<const Eigen::MatrixXd>& M);
