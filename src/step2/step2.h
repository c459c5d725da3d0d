// Single-variant testing of step 2: the run counters, the result files with
// their headers and closing summary, the result lines, and the score tests.
//
// The driver methods of Data (test_snps_fast, set_blocks_for_testing,
// analyze_block, compute_tests_mt, print_test_info, setup_output) are
// declared in frame/data.h and defined in this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/files.h"
#include "frame/log.h"
#include "frame/param.h"
#include "frame/variant_block.h"
#include "geno/geno.h"
#include "pheno/pheno.h"

// Counters of one step-2 run.
struct tally {
  uint32_t snp_count = 0;        // position in the variant list of the first variant of the current block
  uint32_t n_failed_tests = 0;   // tests (variant x trait) flagged failed
  uint32_t n_ignored_snps = 0;   // variants skipped for every trait
  uint32_t n_ignored_tests = 0;  // (variant, trait) pairs skipped for the trait
};

// ------------------------------------------------------- headers and prefixes
// Header of the regular layout (one file per trait, or all traits in one file).
std::string print_header_output(const param* params);
std::string print_header_output_single(const param* params);
std::string print_header_output_all(const param* params);
std::string print_header_output_qlb();
// "CHROM GENPOS ID ALLELE0 ALLELE1 " values of variant snp_index, each followed by a space.
std::string print_sum_stats_head(int snp_index, const std::vector<snp>& snpinfo);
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
};

// Read-only inputs of the quantitative score test for the current chromosome.
struct qt_test_inputs {
  const Eigen::MatrixXd* Y = nullptr;   // samples x traits: residual traits (0 outside each mask)
  const Eigen::MatrixXd* X = nullptr;   // samples x K: orthonormal covariate basis
  Eigen::MatrixXd M;                    // traits x K: Y' X
  Eigen::MatrixXd XYt;                  // (K + traits) x samples: [X Y]', a sample's values side by side
  Eigen::ArrayXd effect_scale;          // per trait: scale that puts BETA in trait units
  std::vector<std::vector<int32_t>> outside_mask;  // per trait: analysed samples outside its mask
  const MatrixXb* masks = nullptr;      // samples x traits: per-trait masks
  double n_cov_null = 0;                // covariate columns of the null model (the prediction counts with --prs-cov)
};

// Builds the per-chromosome inputs from the residual traits and the basis.
void prep_qt_test_inputs(qt_test_inputs& in, const Eigen::MatrixXd& Y, const Eigen::MatrixXd& X,
                         const Eigen::Ref<const Eigen::ArrayXd>& effect_scale, const MatrixXb& masks,
                         const ArrayXb& analysis_mask);

// Sparse form: score and variance of the raw sparse genotype x.
void qt_scores_sparse(const Eigen::SparseVector<double>& x, const qt_test_inputs& in, const param& params,
                      qt_variant_scores& out, Eigen::VectorXd& c, Eigen::VectorXd& cj);

// Dense block form, on nc columns G of the block (raw genotypes): W = [X Y]' G
// in one product, then per column the covariate-adjusted score and variance.
// Columns flagged `ignored` afterwards had a nil residual genotype.
// W must hold (K + traits) x nc values; nocov: no covariate adjustment.
void qt_scores_dense(const Eigen::Ref<const Eigen::MatrixXd>& G, const qt_test_inputs& in,
                     const param& params, Eigen::MatrixXd& W, std::vector<qt_variant_scores*>& out,
                     std::vector<variant_block*>& blocks);

// The quantitative test of one variant from its score and variance: fills the
// thread's per-trait statistics and appends the texts to the variant's record.
void compute_score_qt(int snp_index, int thread, const std::string& test_string,
                      const std::string& model_type, const qt_variant_scores& sc,
                      const qt_test_inputs& in, const param& params, geno_block* gblock,
                      variant_block* block_info, const std::vector<snp>& snpinfo,
                      const in_files& files);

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
};

// Working state of the score tests of a step-2 run.
struct step2_state {
  static constexpr int chunk = 16;              // variants per task of the block loop (fixed: output never depends on the thread count)
  qt_test_inputs qt;                            // inputs of the quantitative test, current chromosome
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
};
