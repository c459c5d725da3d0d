// Firth-penalised regression: the logistic fitters (Newton-Raphson with step
// halving, pseudo-Firth, ADAM warm start), their one-coefficient forms with an
// offset, the per-variant Firth tests of binary and time-to-event traits, the
// null Firth models fitted per chromosome, and the ".firth" files that store
// their coefficients.
//
// Penalised deviance D = -2 (log-likelihood + 1/2 log det X'WX); smaller is
// better. The likelihood-ratio statistic of a test is the drop in D from the
// null estimates to the full estimates, both under the penalty of the full
// design. Every information matrix is factorised by a column-pivoting QR.
//
// Vectors have one entry per sample (n, genotype-sample order) or per
// coefficient. Only samples whose mask entry is set enter a fit: their rows
// of X are weighted by the mask, so a sample outside the mask changes nothing
// whatever its row holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "frame/log.h"
#include "frame/param.h"
#include "frame/files.h"

class survival_data;
struct phenodt;
struct ests;

// Null Firth models per trait.
struct f_ests {
  Eigen::MatrixXd null_eta;    // kept samples x traits: null Firth linear predictors (offsets of the approximate tests)
  Eigen::MatrixXd null_coefs;  // coefficients x traits: null Firth coefficients (start values before a fit)
  std::vector<std::shared_ptr<Files>> firth_writers;  // per trait: open ".firth" file ("--write-null-firth"); null = none
  std::vector<std::string> firth_paths;  // per trait: stored ".firth" file named by the "--use-null-firth" list; empty = none
  Eigen::MatrixXd null_w;      // kept samples x traits: p(1-p) at null_eta on the trait's mask, 1 elsewhere (binary)
  Eigen::ArrayXd null_dev;     // traits: logistic deviance at null_eta over the trait's mask (binary)
  Eigen::MatrixXd null_p;      // kept samples x traits: clamped means at null_eta (binary)
};

// Means p, weights w and deviance dev of the offset-only model eta (the start of the
// approximate tests of a binary trait).
void null_firth_terms(const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::ArrayXd>& eta,
                      const Eigen::Ref<const ArrayXb>& mask, double eps, Eigen::Ref<Eigen::ArrayXd> p,
                      Eigen::Ref<Eigen::ArrayXd> w, double& dev);

// ------------------------------------------------------ multi-coefficient fits
// Arguments shared by the three fitters below (in this order after the first):
//   y (0/1), X (n x p, fitted columns first), offset, mask, p and eta (out:
//   fitted probabilities and linear predictor at the end), beta (p: start in,
//   estimate out; entries after cols_fit are held at 0), se (out, p: standard
//   errors, written only by a successful fit with comp_lrt), cols_fit (leading
//   columns fitted; >= p fits all), dev (out: penalised deviance at the end),
//   comp_lrt (compute the statistic against the start values), lrt (out),
//   maxstep, niter, tol (on the largest score entry), params, stop (score-rise
//   and divergence guards).
// Returns true on convergence (and, with comp_lrt, a statistic of at least 0).

// Newton-Raphson with the step capped at maxstep and up to 25 halvings;
// dev0 receives the penalised deviance at the start values (with comp_lrt).
bool fit_firth_nr(double& dev0, const Eigen::Ref<const Eigen::ArrayXd>& y,
                  const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::ArrayXd>& offset,
                  const Eigen::Ref<const ArrayXb>& mask, Eigen::ArrayXd& p, Eigen::ArrayXd& eta,
                  Eigen::VectorXd& beta, Eigen::VectorXd& se, int cols_fit, double& dev, bool comp_lrt,
                  double& lrt, int maxstep, int niter, double tol, const param& params, bool stop);
// Entry point of every multi-coefficient Firth logistic fit: with "--use-adam"
// and no statistic the ADAM warm start moves the start values first (ph picks
// the trait's sample list), then Newton-Raphson.
bool fit_firth(int ph, const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
               const Eigen::Ref<const Eigen::ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
               Eigen::ArrayXd& p, Eigen::ArrayXd& eta, Eigen::VectorXd& beta, Eigen::VectorXd& se,
               int cols_fit, double& dev, bool comp_lrt, double& lrt, int maxstep, int niter, double tol,
               const param& params, bool stop);
// Pseudo-Firth: IRLS on leverage-corrected responses, leverages refreshed
// between IRLS runs of at most 25 steps. maxstep is not used (a fixed cap of 5
// applies to the one-coefficient fit with comp_lrt). start_known: p and eta
// already hold the means and linear predictor at the start value.
bool fit_firth_pseudo(double& dev0, const Eigen::Ref<const Eigen::ArrayXd>& y,
                      const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::ArrayXd>& offset,
                      const Eigen::Ref<const ArrayXb>& mask, Eigen::ArrayXd& p, Eigen::ArrayXd& eta,
                      Eigen::VectorXd& beta, Eigen::VectorXd& se, int cols_fit, double& dev, bool comp_lrt,
                      double& lrt, int maxstep, int niter, double tol, const param& params, bool stop,
                      bool start_known = false);
// ADAM warm start: 25 steps on mini-batches of 128 samples drawn (with
// repetition) from the trait's analysed samples by a generator seeded 5489 at
// every call. Moves the first cols_fit coefficients only; true when it
// stopped on its step tolerance.
bool fit_firth_adam(int ph, const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                    const Eigen::Ref<const Eigen::ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                    Eigen::VectorXd& beta, int cols_fit, const param& params);

// ------------------------------------------------------- one-coefficient fits
// eta = offset + beta G. dev0: penalised deviance at beta = 0 (logistic
// deviance of the offset-only model over the masked samples minus log of the
// information at 0). samples: empty = all samples (G taken as 0 outside the
// mask); else the positions to fit on, the others entering through their
// deviance at the start value (exact when G is 0 off the list). beta is left
// at the last value reached; se is written on success only; lrt when the fit
// converged. at_zero, when given, describes the model at the start value,
// which must then be 0 (the offset-only model): a fit reuses it instead of
// evaluating it again.
struct offset_model {
  double dev = 0;             // logistic deviance of all masked samples
  const double* p = nullptr;  // fitted means of every sample (clamped); null = not known
};

// Pseudo-Firth. Returns 0 converged, 1 not converged, 2 the inner step grew,
// 3 a zero weight, 4 a negative statistic.
unsigned fit_firth_pseudo(double dev0, const Eigen::Ref<const Eigen::ArrayXd>& Y,
                          const Eigen::Ref<const Eigen::VectorXd>& G, const Eigen::Ref<const Eigen::ArrayXd>& offset,
                          const Eigen::Ref<const ArrayXb>& mask, const std::vector<int>& samples, double& beta,
                          double& se, double& lrt, int maxstep, int niter, double tol, const param& params,
                          const offset_model* at_zero = nullptr);
// Newton-Raphson with step cap and halving. True when it converged with a
// statistic of at least 0.
bool fit_firth(double dev0, const Eigen::Ref<const Eigen::ArrayXd>& Y, const Eigen::Ref<const Eigen::VectorXd>& G,
               const Eigen::Ref<const Eigen::ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
               const std::vector<int>& samples, double& beta, double& se, double& lrt, int maxstep, int niter,
               double tol, const param& params, const offset_model* at_zero = nullptr);

// ------------------------------------------------------- per-variant tests
// Outcome of one Firth test of one variant and trait.
struct firth_test_result {
  double beta = 0;      // effect of the tested column
  double se = 0;        // its standard error
  double lrt = 0;       // penalised likelihood-ratio chi-square
  bool failed = false;  // the last attempt did not converge, or the statistic was negative
};

// Full logistic test, one of its two calls (ph: the trait, for the ADAM
// sample list). is_null: the covariates with the
// variant's coefficient held at 0, from the null logistic coefficients
// cov_start; the estimates (covariates, then 0) go to null_coefs. Otherwise
// the model with the variant, from null_coefs. X: covariate basis; g: the
// variant's column; offset: the step-1 prediction.
void fit_firth_logistic_snp(int ph, bool is_null, const Eigen::Ref<const Eigen::ArrayXd>& y,
                            const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& g,
                            const Eigen::Ref<const Eigen::ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                            const Eigen::Ref<const Eigen::VectorXd>& cov_start, Eigen::VectorXd& null_coefs,
                            const param& params, firth_test_result& out);
// Both calls of the full logistic test; the null call failing ends it.
void firth_logistic_full_test(int ph, const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                              const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::ArrayXd>& offset,
                              const Eigen::Ref<const ArrayXb>& mask, const Eigen::Ref<const Eigen::VectorXd>& cov_start,
                              Eigen::VectorXd& null_coefs, const param& params, firth_test_result& out);

// Approximate logistic test: one coefficient, the null Firth linear predictor
// null_eta as offset (null_p, null_w, null_dev: its null_firth_terms). g: tested vector (dense, any values outside the mask).
// sparse: the variant's non-zero genotypes, or null when held dense; the
// carriers-only path is taken for a sparse variant with mac < 50 (unless
// "--skip-fast-firth"). genocounts: the trait's six counts (cases RR, RA, AA,
// controls RR, RA, AA), read with "--qlb" for the start value; may be null.
// samples: scratch for the carrier list.
void fit_firth_logistic_snp_fast(const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::VectorXd>& g,
                                 const Eigen::Ref<const Eigen::ArrayXd>& null_eta,
                                 const Eigen::Ref<const Eigen::ArrayXd>& null_p,
                                 const Eigen::Ref<const Eigen::ArrayXd>& null_w, double null_dev,
                                 const Eigen::Ref<const ArrayXb>& mask,
                                 const Eigen::SparseVector<double>* sparse, double mac, const int* genocounts,
                                 const param& params, std::vector<int>& samples, firth_test_result& out);

// Full Cox test: covariates X and the variant's column g, offset the step-1
// prediction; the null model fits the covariates under the penalty of the
// whole design.
void fit_firth_cox_snp(const survival_data& data, const Eigen::Ref<const Eigen::MatrixXd>& X,
                       const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::VectorXd>& offset,
                       const param& params, firth_test_result& out);
// Approximate Cox test: one coefficient of g with offset (the null Firth
// linear predictor, or for a trait without covariates the step-1 prediction).
void fit_firth_cox_snp_fast(const survival_data& data, const Eigen::Ref<const Eigen::VectorXd>& g,
                            const Eigen::Ref<const Eigen::VectorXd>& offset, const param& params,
                            firth_test_result& out);

// ------------------------------------------------------- null Firth models
// Null Firth logistic model of binary trait ph on the covariate basis of
// pheno_data, offset the trait's column of m_ests->blups (0 with "--prs-cov"),
// from the start values in beta (left unchanged on failure). with_se and
// "--print-cov-betas": the coefficient standard errors go to
// params->cov_betas_se column ph. The chromosome argument is not used.
bool fit_approx_firth_null(int chrom, int ph, const phenodt* pheno_data, const ests* m_ests,
                           Eigen::Ref<Eigen::VectorXd> beta, param* params, bool with_se);
// Null Firth logistic models of every passing binary trait for chromosome
// chrom (offset the chromosome's step-1 predictions in m_ests->blups): fills
// the successful traits' columns of null_coefs and null_eta, writes their
// ".firth" lines, lists and drops the traits that failed ("<out>_failedNullFirth_chr<c>.list").
// Throws when every trait fails.
void fit_null_firth(bool quiet, int chrom, f_ests* fest, phenodt* pheno_data, const ests* m_ests,
                    const in_files* files, param* params, mstream& sout);
// The same for time-to-event traits (null Cox model with Firth penalty).
void fit_null_firth_cox(bool quiet, int chrom, f_ests* fest, phenodt* pheno_data, const ests* m_ests,
                        const in_files* files, param* params, mstream& sout);
// After the null fits of a chromosome (pass: their outcome per trait): lists
// the traits that failed now, or whose null logistic model had failed before,
// in "<out>_failedNullFirth_chr<c>.list" with a warning, and drops them.
void report_failed_null_firth(const ArrayXb& pass, int chrom, const in_files* files, param* params, mstream& sout);
// Full "--firth" test of binary traits: the chromosome's null Firth
// coefficients of every passing trait into null_coefs (the start values of the
// per-variant tests); a trait whose fit fails is listed and dropped.
void fit_null_firth_full(int chrom, f_ests* fest, phenodt* pheno_data, const ests* m_ests, const in_files* files,
                         param* params, mstream& sout);
// Run set-up of step 2 with "--firth": null Firth storage; with "--approx"
// the ".firth" writers ("--write-null-firth"), the estimates of every
// chromosome ("--compute-all", after which the run reads them back) and the
// check of the "--use-null-firth" list.
void setup_null_firth(in_files& files, const filter& filters, ests& m_ests, f_ests& fest, phenodt& pheno_data,
                      param& params, mstream& sout);
// Start values: each trait's null logistic coefficients (m_ests->cov_coef)
// into the head of its column of null_coefs.
void get_beta_start_firth(f_ests* fest, const ests* m_ests);

// ------------------------------------------------------------ ".firth" files
// "<out>_<k>.firth" (k = trait index + 1), ".gz" added with "--gz".
std::string null_firth_file_name(const in_files& files, const param& params, int ph);
// One ".firth" line: the chromosome, then the coefficients, single spaces, 6 significant digits.
std::string null_firth_line(int chrom, const Eigen::Ref<const Eigen::VectorXd>& beta);
// Opens one writer per trait on its ".firth" file.
void open_null_firth_files(const in_files& files, f_ests& fest, const param& params, mstream& sout);
// Writes "<out>_firth.list" (name and absolute path of every passing trait's
// file), closes the writers; returns the list name.
std::string print_null_firth_info(const in_files& files, f_ests& fest, const param& params, mstream& sout);
// Reads and checks the "--use-null-firth" list into fest.firth_paths.
void check_beta_start_firth(const in_files& files, f_ests& fest, const param& params, mstream& sout);
// Chromosome chrom's stored coefficients of every passing trait with a file
// into the head of its column of null_coefs (a file without that chromosome
// leaves the column); a line with more than ncov values is an error.
void get_beta_start_firth(int chrom, f_ests* fest, int ncov, const param* params, mstream& sout);
// "--compute-all": null Firth estimates of every chromosome, written to the
// ".firth" files; returns the list name.
std::string get_firth_est_allChr(in_files& files, const filter& filters, ests& m_ests, f_ests& fest,
                                 phenodt& pheno_data, param& params, mstream& sout);
