// Single-variant testing of step 2: the run counters, the result files with
// their headers and closing summary, the result lines, and the score tests.
//
// The driver methods of Data (test_snps_fast, set_blocks_for_testing,
// analyze_block, compute_tests_mt, print_test_info, setup_output) are
// declared in run/data.h and defined in this folder.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "firth/firth.h"
#include "frame/files.h"
#include "frame/log.h"
#include "frame/param.h"
#include "frame/variant_block.h"
#include "geno/geno.h"
#include "pheno/pheno.h"
#include "step2/engine.h"
#include "step2/mcc.h"

// Counters of one step-2 run.
struct tally {
  uint32_t snp_count = 0;        // position in the variant list of the first variant of the current block
  uint32_t n_failed_tests = 0;   // tests (variant x trait) flagged failed
  uint32_t n_ignored_snps = 0;   // variants skipped for every trait
  uint32_t n_ignored_tests = 0;  // (variant, trait) pairs skipped for the trait
};

// ------------------------------------------------------- headers and prefixes
// Header of the regular layout (one file per trait, or all traits in one file).
// The 1-df chi-square statistic whose p-value is `alpha` (the gate of the
// Firth/SPA corrections), for any alpha in (0, 1): below 1e-8 it is taken from
// the upper tail, where 1 - alpha would round to 1.
double correction_chisq_threshold(double alpha);
std::string print_header_output(const param* params);
std::string print_header_output_single(const param* params);
std::string print_header_output_all(const param* params);
std::string print_header_output_qlb();
// "CHROM GENPOS ID ALLELE0 ALLELE1 " values of variant snp_index, each followed by a space.
std::string print_sum_stats_head(int snp_index, const std::vector<snp>& snpinfo);
// That head appended to out (a line buffer that keeps its capacity).
void append_sum_stats_head(std::string& out, int snp_index, const std::vector<snp>& snpinfo);
// QLB prefix: ID, chromosome, position, alleles, trait, cohort, model, each followed by a tab.
std::string print_sum_stats_head_qlb(int snp_index, const std::string& trait_name,
                                     const std::string& model, const std::vector<snp>& snpinfo,
                                     const param* params);

// Closing text of the run; closes the result files that are still analysed.
std::string print_summary(Files* ofile, const std::string& out, std::vector<std::shared_ptr<Files>>& ofile_split,
                          std::vector<std::string>& out_split, int n_corrected, const tally* snp_tally,
                          const in_files* files, const param* params);

// ------------------------------------------------------------- result lines
// Text of trait ph (0-based) for variant snp_index: QLB line, separate-file
// line, or all-traits piece (the prefix only for the first trait).
std::string print_sum_stats_line(int snp_index, int ph, const std::string& prefix,
                                 const std::string& test_string, const std::string& model_type,
                                 const variant_block* block_info, const data_thread* dt_thr,
                                 const std::vector<snp>& snpinfo, const in_files& files,
                                 const param& params);
std::string print_sum_stats(double af, double af_case, double af_control, int n_hom_ref, int n_hom_alt,
                            double info, int n, int n_case, int n_control, const std::string& test,
                            double beta, double se, double chisq, double logp, bool is_valid, int df,
                            const param* params, int ph);
std::string print_sum_stats_single(double af, double af_case, double af_control, double info, int n,
                                   int n_case, int n_control, const std::string& test, double beta,
                                   double se, double chisq, double logp, bool is_valid, int df,
                                   const param* params);
std::string print_sum_stats_all(double af, double af_case, double af_control, int n_hom_ref,
                                int n_hom_alt, double info, int n, int n_case, int n_control,
                                const std::string& test, double beta, double se, double chisq,
                                double logp, bool is_valid, int df, const param* params, int ph);
std::string print_sum_stats_qlb(double beta, double se, double chisq, double logp, double af, double info,
                                double mac, const Eigen::MatrixXi& genocounts, int ph, bool is_valid,
                                int df, const param* params, double score, double cf,
                                double cf_burden, double score_variance);
// All-traits piece of a trait that is not tested (NA statistics).
std::string print_na_sumstats(int ph, int df, const std::string& prefix, const std::string& test,
                              const variant_block* block_info, const param& params);

// ------------------------------------------------------------- score tests
// SE = 1/sqrt(V), BETA = z SE; unless skip also CHISQ = z^2 and its log10 p.
void get_sumstats(bool skip, int ph, data_thread* dt_thr);

// Score and variance of one variant for every trait, before the per-trait
// texts. Filled by the block step of the quantitative test (dense variants)
// or by the per-variant sparse form.
struct qt_variant_scores {
  Eigen::ArrayXd U;  // per trait: score
  Eigen::ArrayXd V;  // per trait: variance of the score
  double V_all = 0;  // sparse form: variance over all analysed samples (sum x^2 - |X'x|^2)
  Eigen::VectorXd extra;  // dense form with n_extra rows: E'(g - XX'g) for the stacked columns E
};

// Read-only inputs of the quantitative score test for the current chromosome.
struct qt_test_inputs {
  const Eigen::MatrixXd* Y = nullptr;   // samples x traits: residual traits (0 outside each mask)
  const Eigen::MatrixXd* X = nullptr;   // samples x K: orthonormal covariate basis
  Eigen::MatrixXd M;                    // traits x K: Y' X
  Eigen::MatrixXd XYt;                  // (K + traits) x samples: [X Y]', a sample's values side by side
  Eigen::ArrayXd effect_scale;          // per trait: scale that puts BETA in trait units
  std::vector<std::vector<int32_t>> outside_mask;  // per trait: analysed samples outside its mask
  std::vector<Eigen::MatrixXd> XtX_trait;          // per trait with outside_mask: X' X over its own samples (K x K)
  const MatrixXb* masks = nullptr;      // samples x traits: per-trait masks
  const ArrayXb* use_mcc = nullptr;     // per trait: tested with MCC below the --mcc-thr threshold
  double n_cov_null = 0;                // covariate columns of the null model (the prediction counts with --prs-cov)
  std::vector<MCC> mcc;                 // per trait: MCC trait side for the chromosome (with --mcc)
  std::vector<char> mcc_ready;          // per trait: its MCC set-up succeeded
  // Further columns E (samples x n_extra) whose products with the adjusted
  // genotype a mode reads: stacked under [X Y]' in XYt by the mode.
  Eigen::Index n_extra = 0;             // rows of XYt after X and Y
  Eigen::MatrixXd M_extra;              // n_extra x K: E' X
};

// Builds the per-chromosome inputs from the residual traits and the basis.
void prep_qt_test_inputs(qt_test_inputs& in, const Eigen::MatrixXd& Y, const Eigen::MatrixXd& X,
                         const Eigen::Ref<const Eigen::ArrayXd>& effect_scale, const MatrixXb& masks,
                         const ArrayXb& analysis_mask);
// Sets up the trait side of MCC once per trait for the chromosome (after Y,
// masks and n_cov_null are in place), so that a variant only adds its own.
void prep_mcc_inputs(qt_test_inputs& in);

// Sparse form: score and variance of the raw sparse genotype x, and the
// products with the stacked columns E when there are any (as the dense
// form). w, c, cj: the caller's scratch.
void qt_scores_sparse(const Eigen::SparseVector<double>& x, const qt_test_inputs& in, const param& params,
                      qt_variant_scores& out, Eigen::VectorXd& w, Eigen::VectorXd& c, Eigen::VectorXd& cj);

// Dense block form, on nc columns G of the block (raw genotypes): W = [X Y]' G
// in one product, then per column the covariate-adjusted score and variance.
// Columns flagged `ignored` afterwards had a nil residual genotype.
// W must hold (K + traits) x nc values; nocov: no covariate adjustment.
void qt_scores_dense(const Eigen::Ref<const Eigen::MatrixXd>& G, const qt_test_inputs& in,
                     const param& params, Eigen::MatrixXd& W, std::vector<qt_variant_scores*>& out,
                     std::vector<variant_block*>& blocks);

// The quantitative test of one variant from its score and variance: fills the
// thread's per-trait statistics and appends the texts to the variant's record.
// With "--mcc", mcc_geno is the genotype the MCC test reads (the
// residualised column of a dense variant, the raw one of a sparse variant):
// the p-value of the traits it applies to is replaced by the MCC p-value and
// SE rescaled to match it.
void compute_score_qt(int snp_index, int thread, const std::string& test_string,
                      const std::string& model_type, const qt_variant_scores& sc,
                      const qt_test_inputs& in, const param& params, geno_block* gblock,
                      variant_block* block_info, const std::vector<snp>& snpinfo,
                      const in_files& files, const Eigen::VectorXd* mcc_geno = nullptr);

// ------------------------------------------- score tests of binary and count traits
// Read-only inputs of the binary and count score tests for the current
// chromosome. w_j is the masked square-root null weight of trait j, B_j the
// orthonormal basis of its weighted covariates, r_j its residual column:
// h = w_j g, c = B_j' h, U = h' r_j - c' (B_j' r_j), V = |h|^2 - |c|^2.
struct glm_test_inputs {
  int P = 0;                              // traits
  std::vector<int> kj;                    // per trait: columns of B_j (0 when the trait is not analysed)
  std::vector<int> row0;                  // per trait: first row of its rows in stack
  Eigen::MatrixXd stack;                  // rows x samples: per trait (w_j B_j)' then (w_j r_j)'
  Eigen::MatrixXd w2t;                    // traits x samples: w_j^2
  std::vector<Eigen::VectorXd> Br;        // per trait: B_j' r_j
  const Eigen::MatrixXd* res = nullptr;   // samples x traits: standardised null residuals
  const ests* e = nullptr;                // null fits of the chromosome
  const MatrixXb* masks = nullptr;        // samples x traits: per-trait masks
};
void prep_glm_test_inputs(glm_test_inputs& in, const Eigen::MatrixXd& res, const ests& e,
                          const MatrixXb& masks, const param& params);

// ---------------------------------------------------- time-to-event score test
// Read-only inputs of the Cox score test for the current chromosome; with A_j,
// B_j the covariate adjustment of trait j (adjusted genotype g - A_j B_j' g)
// and r_j its masked null residual: U = r_j' g - (A_j' r_j)' (B_j' g) and the
// default variance var(r_j) |g - A_j B_j' g|^2.
struct cox_test_inputs {
  int P = 0;                                // traits
  std::vector<int> qj;                      // per trait: columns of A_j (0 when not analysed)
  std::vector<int> row0;                    // per trait: first row of its rows in stack
  Eigen::MatrixXd stack;                    // rows x samples: per trait B_j', A_j', r_j'
  std::vector<Eigen::VectorXd> Ar;          // per trait: A_j' r_j
  std::vector<Eigen::MatrixXd> AtA;         // per trait: A_j' A_j
  std::vector<double> var_r;                // per trait: sample variance of the null residual
  const ests* e = nullptr;                  // null Cox fits of the chromosome
  const MatrixXb* masks = nullptr;          // samples x traits: per-trait masks
};
void prep_cox_test_inputs(cox_test_inputs& in, const ests& e, const MatrixXb& masks, const param& params);

// Scores and variances of the dense columns G (raw genotypes) of a task, for
// every trait, with the products of all traits at once: W = stack G and the
// weighted sums of squares. W and S are scratch of the calling thread.
void glm_scores_dense(const Eigen::Ref<const Eigen::MatrixXd>& G, const glm_test_inputs& in,
                      Eigen::MatrixXd& W, Eigen::MatrixXd& G2, Eigen::MatrixXd& S,
                      std::vector<qt_variant_scores*>& out);
void glm_scores_sparse(const Eigen::SparseVector<double>& x, const glm_test_inputs& in, qt_variant_scores& out,
                       Eigen::VectorXd& w, Eigen::VectorXd& s2);
void cox_scores_dense(const Eigen::Ref<const Eigen::MatrixXd>& G, const cox_test_inputs& in,
                      Eigen::MatrixXd& W, std::vector<qt_variant_scores*>& out);
void cox_scores_sparse(const Eigen::SparseVector<double>& x, const cox_test_inputs& in, qt_variant_scores& out,
                       Eigen::VectorXd& w);

// Scratch of the saddle-point correction of one thread, owned by its
// caller and kept from variant to variant.
struct spa_workspace {
  Eigen::ArrayXd gs, mu, a, b;  // per entering sample
  Eigen::ArrayXd den;           // mu + (1 - mu) exp(-t gs) at the last point
  Eigen::ArrayXd den_first;     // den at the first of the two roots
  Eigen::ArrayXd gfull;         // adjusted genotype / sqrt(w) on the trait's samples, 0 elsewhere
  double c = 0;                 // centring term over the entering samples, over sigma
  double rest = 0;              // sparse form: rest variance over V (0 in the dense form)
};

// Scratch of the per-variant tests of binary, count and time-to-event
// traits on one thread: owned by the block loop's thread record, sized by
// the thread's first variant and kept for the run.
struct score_scratch {
  Eigen::VectorXd basis;                // basis columns: B'h of an adjusted genotype
  Eigen::VectorXd a, ordered, S, D, c;  // exact time-to-event score variance
  spa_workspace spa;                    // saddle-point correction
};

// Per-variant tests of binary, count and time-to-event traits from the
// block's scores (sc); adj_geno (column 0 of the thread's work_matrix) is
// built where a correction needs it.
void compute_score_bt(int snp_index, int chrom, int thread, const std::string& test_string,
                      const std::string& model_type, const qt_variant_scores& sc, const variant_geno& g,
                      const glm_test_inputs& in, const param& params, const phenodt& pheno, geno_block* gblock,
                      variant_block* block_info, const std::vector<snp>& snpinfo, const ests& e,
                      f_ests& fe, const in_files& files, mstream& sout, score_scratch& ws);
void compute_score_ct(int snp_index, int thread, const std::string& test_string, const std::string& model_type,
                      const qt_variant_scores& sc, const variant_geno& g, const glm_test_inputs& in,
                      const param& params, geno_block* gblock, variant_block* block_info,
                      const std::vector<snp>& snpinfo, const in_files& files, score_scratch& ws);
void compute_score_cox(int snp_index, int chrom, int thread, const std::string& test_string,
                       const std::string& model_type, const qt_variant_scores& sc, const variant_geno& g,
                       const cox_test_inputs& in, const param& params, const phenodt& pheno, geno_block* gblock,
                       variant_block* block_info, const std::vector<snp>& snpinfo, const ests& e, f_ests& fe,
                       const in_files& files, mstream& sout, score_scratch& ws);

// The frame shared by these tests: the text of an untested trait (the NA
// piece of the all-traits line; nothing in a per-trait file or with
// "--joint-only"), and the end of a tested binary or time-to-event trait
// from its score U and variance V (z, the correction gate, the sign of a
// flipped variant, the text).
void untested_text(int j, const std::string& prefix, const std::string& test_string, variant_block* vb,
                   const param& params);
void gated_trait_result(int snp_index, int chrom, int j, double U, double V, const std::string& prefix,
                        const std::string& test_string, const std::string& model_type, const variant_geno& g,
                        data_thread& dt, variant_block* block_info, const phenodt& pheno, const ests& e,
                        f_ests& fe, const std::vector<snp>& snpinfo, const in_files& files, const param& params,
                        mstream& sout, score_scratch& ws);

// The correction gate of binary and time-to-event traits for trait ph:
// BETA, SE, CHISQ, LOG10P and the correction factor from the trait's z and V
// (thread record), through the Firth correction or the saddle-point test
// when |z| passes the threshold; adj_geno must hold the trait's weighted
// adjusted genotype when a correction may run.
void check_pval_snp(variant_block* block_info, data_thread* dt, int chrom, int ph, const variant_geno& g,
                    const phenodt& pheno, const ests& e, f_ests& fe, const param& params, mstream& sout,
                    score_scratch& ws);
// Firth correction of trait ph of the current variant: leaves BETA and SE in
// the thread record and the likelihood-ratio chi-square in work_scalars[4],
// or sets test_fail(ph).
void run_firth_correction_snp(int chrom, int ph, const variant_geno& g, variant_block* block_info,
                              data_thread* dt, const phenodt& pheno, const ests& e, f_ests& fe,
                              const param& params, mstream& sout);

// ------------------------------------------------------------ saddle point
// Saddle-point p-value of a score q = z sqrt(V) of a binary trait. gw: the
// weighted covariate-adjusted genotype; mu, wsqrt: fitted means and
// square-root weights; sparse: the non-zero genotype entries (use_sparse).
void run_SPA_test_snp(double& chisq, double& logp, double z, double V, bool use_sparse,
                      const Eigen::SparseVector<double>* sparse, const Eigen::Ref<const Eigen::VectorXd>& gw,
                      const Eigen::Ref<const Eigen::VectorXd>& mu, const Eigen::Ref<const Eigen::VectorXd>& wsqrt,
                      const Eigen::Ref<const ArrayXb>& mask, bool& fail, double tol, double niter,
                      double fail_value, double pval_floor, spa_workspace& ws);
// The same with scratch of its own for this call (callers that keep none).
void run_SPA_test_snp(double& chisq, double& logp, double z, double V, bool use_sparse,
                      const Eigen::SparseVector<double>* sparse, const Eigen::Ref<const Eigen::VectorXd>& gw,
                      const Eigen::Ref<const Eigen::VectorXd>& mu, const Eigen::Ref<const Eigen::VectorXd>& wsqrt,
                      const Eigen::Ref<const ArrayXb>& mask, bool& fail, double tol, double niter,
                      double fail_value, double pval_floor);
// One evaluation of the saddle-point CGF derivatives at t != 0 over the
// entering samples: den = mu + (1 - mu) exp(-t gs), s1 = sum b / den and
// s2 = sum a exp(-t gs) / den^2, with the bits of the same Eigen array
// expressions (exponentials, order of the sums); vector_path takes the
// four-wide form where the processor has it.
void spa_cgf_sums(double t, const Eigen::ArrayXd& gs, const Eigen::ArrayXd& mu, const Eigen::ArrayXd& a,
                  const Eigen::ArrayXd& b, Eigen::ArrayXd& den, bool vector_path, double& s1, double& s2);
// Trait ph of the thread's variant: z, V, fast_spa and adj_geno of the thread
// record; CHISQ and LOG10P on success, fail set otherwise.
void run_SPA_test(bool& fail, int ph, data_thread* dt, const variant_geno& g,
                  const Eigen::Ref<const ArrayXb>& mask, const ests& e, const param& params, spa_workspace& ws);

// ------------------------------------------------ counting and writing blocks
// The result files of a step-2 run (one per trait, or one for all traits).
struct step2_outputs {
  Files single;                                 // all traits ("--no-split")
  std::string single_name;                      // its name
  std::vector<std::shared_ptr<Files>> split;    // per trait (nullptr = not written)
  std::vector<std::string> split_names;         // their names
};
// Chromosome codes in the order of the genotype file, each once (the order
// in which the step-2 drivers test them).
std::vector<int> chromosome_order(const std::vector<int32_t>& chr_read);
// Adds the block's variants to the run counters (variants in block order).
void count_block(const std::vector<variant_block>& blocks, int n, const param& params, tally& counts,
                 int32_t& n_corrected);
// Appends the block's texts of the channel to the per-file buffers (buf[j]
// per trait, or buf[0] for the single file), variants in block order.
void collect_block_texts(const std::vector<variant_block>& blocks, int n, const param& params,
                         std::vector<std::string>& buf, text_channel channel = text_channel::per_trait);
// Writes the block's per-variant files (side_files of the tested records, in
// variant order), each replacing a file of the same name.
void write_side_files(const std::vector<variant_block>& blocks, int n, mstream& sout);
// Writes the buffers of collect_block_texts to the result files.
void write_block_texts(const std::vector<std::string>& buf, const param& params, step2_outputs& out);

// Runs one job at a time on a thread of its own (the writing of a block
// while the next one is tested); wait() rethrows the job's error.
class block_writer {
 public:
  block_writer() = default;
  block_writer(const block_writer&) = delete;
  block_writer& operator=(const block_writer&) = delete;
  ~block_writer();
  void wait();
  void start(std::function<void()> f);

 private:
  std::thread worker_;
  std::exception_ptr error_;
};

// --------------------------------------------------------- driver working state
// Per-thread scratch of the block loop, sized once per run.
struct step2_thread_scratch {
  Eigen::MatrixXd Gc;                     // samples x chunk: gathered dense genotype columns
  Eigen::MatrixXd W;                      // (K + traits) x chunk: [X Y]' G of the chunk
  Eigen::VectorXd c;                      // K: X' x of a sparse genotype
  Eigen::VectorXd cj;                     // K: X' x over one trait's samples
  std::vector<int> dense_cols;            // block columns of the chunk's dense variants
  std::vector<qt_variant_scores*> scores; // their score records
  std::vector<variant_block*> blocks;     // their variant records
  std::vector<Eigen::SparseVector<double>> sparse_slot;  // per variant of the task: its sparse form
  Eigen::MatrixXd S;                      // traits x chunk: weighted sums of squares of the chunk
  Eigen::MatrixXd G2;                     // samples x chunk: squared genotypes of the chunk
  Eigen::VectorXd acc;                    // sparse accumulation of one variant (rows of a stack)
  Eigen::VectorXd acc2;                   // traits: weighted sums of squares of one sparse variant
  Eigen::VectorXd gbuf;                   // samples: a dense column built from a sparse form
  Eigen::VectorXd adj;                    // samples: the covariate-adjusted column (stages that read it)
  score_scratch tests;                    // the per-variant tests and their corrections
};

// Working state of the score tests of a step-2 run.
struct step2_state {
  static constexpr int chunk = 16;              // variants per task of the block loop, quantitative traits (fixed: output never depends on the thread count)
  // Other trait types: wider tasks, as their products read a stack of
  // several rows per trait once per task.
  static constexpr int wide_chunk = 32;
  // Runs whose stages read no scores batch no product: a task is one
  // variant, so that variants whose fits take many times the usual work
  // (and runs of them) spread over the team instead of holding one thread
  // with a whole task behind them at the end of the block.
  static constexpr int narrow_chunk = 1;
  int width = chunk;                            // variants per task of this run
  std::vector<variant_stage> stages;            // per-variant stages of the run, in order
  bool dense_only = false;                      // a stage needs every variant dense: no sparse form
  qt_test_inputs qt;                            // inputs of the quantitative test, current chromosome
  glm_test_inputs glm;                          // inputs of the binary and count tests, current chromosome
  cox_test_inputs cox;                          // inputs of the time-to-event test, current chromosome
  std::vector<int32_t> geno_col;                // per block variant: its column of the block matrix; -1 = none
  std::vector<step2_thread_scratch> threads;    // one per thread
  int team = 1;                                 // threads of the block loop
  bool in_loop_decode = false;                  // genotypes are decoded inside the block loop (PLINK 1, BGEN fast path)
  std::vector<qt_variant_scores> scores;        // per block variant: score and variance of every trait
  std::vector<uint8_t> is_sparse;               // per block variant: held in sparse form
  std::vector<uint8_t> failed;                  // per block variant: its test threw
  std::vector<std::string> fail_text;           // per block variant: the message of that error
  std::vector<std::vector<unsigned char>> raw; // per block variant: raw genotype record (reused across blocks)
  std::vector<uint32_t> insize;                 // per block variant: stored size of its record
  std::vector<uint32_t> outsize;                // per block variant: decoded size of its record
  std::vector<std::string> out_text;            // per result file: texts of the block, written at once
  std::vector<std::vector<unsigned char>> raw_next;  // raw records of the next block, read ahead
  std::vector<uint32_t> insize_next;            // their stored sizes
  std::vector<uint32_t> outsize_next;           // their decoded sizes
  int64_t next_first = -1;                      // position of the next block's first variant (set by the driver)
  int32_t next_n = 0;                           // its size; 0 = no next block on the chromosome
  int64_t prefetched_first = -1;                // first variant of the block held in raw_next; -1 = none
  int32_t prefetched_n = 0;                     // its size
  bool scores_read = true;                      // a stage reads the batched scores (else the product is skipped)
};

// Threads of the variant loop for calls of n_tests tests: no more than the
// per-thread records (n_scratch, st.threads), and no more than that work
// pays for (the quantitative scores share the covariate projection across
// traits, the other trait types take about K + 2 products per trait; each
// stage adds its own cost). A stage whose cost cannot be told in advance
// (corrections such as Firth, saddle point, MCC) takes the whole team.
int step2_test_team(const step2_state& st, size_t n_scratch, const param& params, int64_t n_tests,
                    int64_t n_covariates);
