// The run object Data: owns every long-lived record of a run and holds the
// drivers of step 1, of the step-2 modes and of the LD-matrix mode. The
// drivers are defined in the folder of the subsystem each drives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "firth/firth.h"
#include "frame/log.h"
#include "frame/param.h"
#include "frame/run.h"
#include "frame/variant_block.h"
#include "genetests/vantor_writer.h"
#include "geno/geno.h"
#include "interaction/hlm.h"
#include "joint/joint_tests.h"
#include "masks/masks.h"
#include "multitrait/mtests.h"
#include "ordinal/multiphen.h"
#include "pheno/pheno.h"
#include "run/usage_info.h"
#include "step1/ridge_records.h"

class Files;          // frame/files.h
enum class l1_glm;    // step1/level1.h: logistic or Poisson level-1 model
struct tally;         // step2/step2.h: counters of a step-2 run
struct step2_state;   // step2/step2.h: working state of the step-2 score tests
struct variant_mode;  // step2/engine.h: a per-variant mode of the step-2 block loop
struct variant_stage; // step2/engine.h: a per-variant test of the step-2 block loop
struct ld_state;      // ld/ld.h: block-reading scratch of the LD-matrix mode
struct multiphen_state;  // multitrait/multiphen_driver.h: per-thread MultiPhen objects of the run

// The step-2 block size for the variants there are: a block never crosses a
// chromosome, so a "--bsize" above the largest per-chromosome count (the
// first entry of each chr_map list) gives the same blocks at that count.
int32_t capped_block_size(int32_t block_size, const std::map<int, std::vector<int>>& chr_map);

class Data {
 public:
  // Members in declaration order (constructed in this order, destroyed in reverse;
  // the log stream is closed last).
  mstream sout;                            // log stream (log file and screen)
  MeasureTime runtime;                     // run timer
  param params;                            // run settings (defaults in param.h)
  in_files files;                          // file names, prefixes, per-chromosome counts
  filter in_filters;                       // sample and variant selections, masks
  std::vector<snp> snpinfo;                // variants of the genotype data, file order
  phenodt pheno_data;                      // traits and covariates
  geno_block Gblock;                       // genotype source, block buffers, per-thread scratch
  std::map<int, std::vector<int>> chr_map; // chromosome code -> {variants kept, level-0 blocks}
  ests m_ests;                             // null-model estimates, current step-1 predictions
  ridgel1 l1_ests;                         // level-0 to level-1 hand-over
  f_ests firth_est;                        // null Firth estimates and ".firth" writers
  HLM nullHLM;                             // heteroskedastic linear model (interaction tests)
  vantor_sumstat_writer vc_writer;         // writers of saved gene-based LD matrices
  std::string test_string;                 // QLB: full step-2 model name (e.g. "ADD-WGR-LR")
  std::string model_type;                  // QLB: model suffix ("-LR", "-FIRTH", ...)
  std::string genetic_model;               // "ADD", "DOM" or "REC"
  std::string wgr_string;                  // "-WGR", or empty without step-1 predictions
  int32_t n_corrected = 0;                 // tests corrected by Firth or SPA (run summary)
  std::vector<MatrixXb> masked_in_folds;   // step 1: per fold, trait masks of its samples
  std::vector<Eigen::MatrixXd> predictions;// step 1: LOCO predictions, samples x chromosomes with blocks
  int32_t n_chrom_blocks = 0;              // step 1: chromosomes with at least one level-0 block
  Eigen::MatrixXd res;                     // step 2: null-model residuals, samples x traits
  Eigen::RowVectorXd scale_res;            // step 2: scale of each trait's residuals
  Eigen::RowVectorXd scale_G;              // step 1: SD of each residualised genotype of the block
  MultiPhen multiphen_model;               // MultiPhen test object (configured once; one copy per thread)
  Eigen::MatrixXd cov_phenotypes;          // MultiPhen design [1 | covariates | traits | 1 | traits]
  std::shared_ptr<multiphen_state> multiphen_work;  // MultiPhen: per-thread test objects, debug texts
  JTests jt;                               // joint gene tests
  GenoMask bm;                             // burden-mask builder
  MTests mt;                               // multi-trait test battery

  Data() = default;
  ~Data() = default;
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  // ------------------------------------------------ run control (run/data.cpp)
  // The whole run after the options are read.
  void run();
  void run_step1();
  void run_step2();
  // Ends the process with status 0 after the end lines (does not return).
  [[noreturn]] void exit_early();
  // Size of block block_index (from 0) when n_variants are cut into blocks of block_size.
  void get_block_size(int32_t block_size, int32_t n_variants, int32_t block_index, int32_t& size);
  // With --debug: "<out>_y.txt", "<out>_x.txt" and, for non-QT, "<out>_offset.txt".
  void write_inputs();

  // --------------------------------------------------- genotype input (geno/)
  void file_read_initialization();
  // Step 2: reads the chunk of variants `indices` (positions in snpinfo) of
  // chromosome chrom: raw bytes for PLINK 1 and fast BGEN (decoded later by
  // parseSNP), decoded columns of Gblock.genotypes for the other kinds.
  void readChunk(const std::vector<uint64_t>& indices, int chrom,
                 std::vector<std::vector<unsigned char>>& raw_buffers, std::vector<uint32_t>& lengths_C,
                 std::vector<uint32_t>& lengths_D, std::vector<variant_block>& variant_blocks);

  // ---------------------------------------------------------------- step 1 (step1/)
  void set_parallel_l0();
  void prep_parallel_l0();
  void set_blocks();
  void setmem();
  void level_0_calculations();
  void prep_l1_models();
  void output();
  // ---- added by step 1 (src/step1/): level-0 helpers named by the drivers
  void set_folds();
  void write_l0_master();
  void prep_parallel_l1();
  void rm_l0_files(const int& ph);
  // ---- added by step 1 level 1 (src/step1/level1*.cpp, output.cpp): the
  // quantitative-trait predictions and the prediction files
  void make_predictions(const int& ph, const int& best);
  void make_predictions_loocv(const int& ph, const int& best);
  // binary, count and time-to-event traits (level1_glm*.cpp, level1_cox.cpp)
  void make_predictions_binary(const int& ph, const int& best);
  void make_predictions_binary_loocv(const int& ph, const int& best);
  void make_predictions_binary_loocv_full(const int& ph, const int& best);
  void make_predictions_count(const int& ph, const int& best);
  void make_predictions_count_loocv(const int& ph, const int& best);
  void make_predictions_cox(const int& ph, const int& best);
  void glm_predictions_loocv(l1_glm fam, const int& ph, const int& best, bool all_samples);
  void print_snp_betas(const Eigen::Ref<const Eigen::VectorXd>& a);
  void write_predictions(const int& ph);
  std::string write_ID_header();
  std::string write_chr_row(const int& chr, const int& ph, const Eigen::Ref<const Eigen::VectorXd>& v);

  // ---------------------------------------------------------------- step 2 (step2/)
  void test_snps_fast();
  // The chromosome and block loop of every per-variant mode (single-variant,
  // "--mt", "--multiphen"), with the mode's set-up, stages and texts.
  void run_variant_loop(const variant_mode& mode);
  // ---- added by the null models (src/step2/nullreg.cpp): sizes the per-trait
  // null-model storage of m_ests once per run, before the chromosome loop
  void set_nullreg_mat();
  // ---- step 2: single-variant driver, settings and result files (src/step2/)
  // Block count of every chromosome and of the run; logs the block plan.
  void set_blocks_for_testing();
  // Logs the test settings; sets the test and model names and the quantiles.
  void print_test_info();
  // Opens the result files (one per analysed trait, or one with its ".Ydict").
  void setup_output(Files* ofile, std::string& out, std::vector<std::shared_ptr<Files>>& ofile_split,
                    std::vector<std::string>& out_split);
  // Reads and tests the n_snps variants of one block from snp_tally->snp_count on.
  void analyze_block(int chrom, int n_snps, tally* snp_tally, std::vector<variant_block>& all_snps_info);
  // The parallel loop over the variants of a block; throws the text of the
  // first failed variant.
  void compute_tests_mt(int chrom, std::vector<uint64_t> indices,
                        std::vector<std::vector<unsigned char>>& snp_data, std::vector<uint32_t> insize,
                        std::vector<uint32_t>& outsize, std::vector<variant_block>& all_snps_info);
  // Sets up the run's per-variant stages (single-variant ones by default) and
  // sizes the per-thread scratch of the tests from them (after prep_run).
  void prep_step2_tests(const std::function<void(Data&, std::vector<variant_stage>&)>& stages);
  void prep_step2_tests();
  // Per-chromosome inputs of the score tests (after the null-model refit).
  void prep_step2_chromosome();
  // Before the tests of a chromosome: its step-1 predictions and the null-model
  // refit of every trait with them, then the per-chromosome test inputs.
  void prep_chromosome_tests(int chrom);
  // Null model of quantitative traits for the current chromosome: res and scale_res.
  void compute_res();
  // --apply-rerint(-cov): rank-inverse-normal residuals (called by compute_res).
  void residualize_res();
  // Null models of binary, count and time-to-event traits for chromosome
  // chrom, with its step-1 predictions as offsets: the null fits in m_ests
  // and, for binary and count traits, the Pearson residuals in res.
  void compute_res_bin(int chrom);
  void compute_res_count(int chrom);
  void compute_res_cox(int chrom);
  std::shared_ptr<step2_state> step2_work;  // score-test inputs and per-thread scratch of step 2

  // --------------------------------------------------- set-based testing (masks/)
  void test_joint();
  // ---- added by the set-based mode (src/masks/set_driver.cpp, lovo.cpp)
  // Reads the burden inputs and the set list; sets per chromosome to test.
  void set_groups_for_testing();
  // Builds and tests the masks (or the variants) of set set_index of chromosome chrom.
  void get_sum_stats(int chrom, int set_index, std::vector<variant_block>& all_snps_info);
  // Reads the set's variants chunk by chunk and builds its masks.
  void getMask(int chrom, int set_index, std::vector<std::vector<unsigned char>>& snp_data,
               std::vector<uint32_t>& insize, std::vector<uint32_t>& outsize,
               std::vector<variant_block>& all_snps_info);
  // End (exclusive) of the run of sets from `first` that are built side by
  // side and tested together (first + 1 when the set goes alone).
  int grouped_sets_end(int chrom, int first, int n_sets);
  // Builds the masks of sets first..last-1 of the chromosome on all threads
  // (one set per thread at a time), tests them in one loop, and returns the
  // records of each set and the genotype-block column of each set's first
  // record; set_number is the run's number of the first set. The group's
  // log goes to log_text when given (to be written later), else to the log.
  void test_set_group(int chrom, int first, int last, int set_number,
                      std::vector<std::vector<variant_block>>& results, std::vector<int>& first_cols,
                      std::string* log_text = nullptr);
  // Leave-one-variant-out masks of the set, built and tested in batches.
  void getMask_loo(int chrom, int set_index, std::vector<std::vector<unsigned char>>& snp_data,
                   std::vector<uint32_t>& insize, std::vector<uint32_t>& outsize,
                   std::vector<variant_block>& all_snps_info);

  // ------------------------------------------- multi-trait and MultiPhen (multitrait/)
  void test_multitrait();
  void test_multiphen();
  // MultiPhen: settings and fixed columns of cov_phenotypes (once per run),
  // then the chromosome's residual traits (per chromosome).
  void prep_multiphen();
  void set_multiphen();

  // -------------------------------------------------------------- LD matrices (ld/)
  // The "--compute-corr" mode; ends the run (never returns).
  void ld_comp();
  // The two computations of the matrix (dense blocks of dosages; one sparse
  // matrix of hard calls); each ends the run through print_ld.
  [[noreturn]] void compute_ld_dosages(Files* ofile);
  [[noreturn]] void compute_ld_hardcalls(Files* ofile);
  // Block `block` (from 0) of `size` listed variants into columns 0.. of
  // Gblock.genotypes, mean-imputed, samples outside the analysis 0.
  void get_G_svs(int block, int size);
  // Every listed variant, block by block, into columns 0.. of G; fills the
  // column map and clears the variants' found flags.
  void get_G_svs(Eigen::SparseMatrix<double>& G, ArrayXb& not_found, std::map<std::string, int>& columns);
  // Builds the masks of the selected sets and keeps the listed ones: as the
  // columns of a sparse matrix (dosage road), or in the columns of G after
  // the variants (hard-call road); fills the column map and found flags.
  void get_G_masks(Eigen::SparseMatrix<double>& masks, ArrayXb& not_found, std::map<std::string, int>& columns);
  void get_G_masks_hc(Eigen::SparseMatrix<double>& G, ArrayXb& not_found, std::map<std::string, int>& columns);
  // The loop of both: hands every set's listed mask columns of
  // Gblock.genotypes (mean-imputed) to take.
  void build_ld_masks(ArrayXb& not_found, std::map<std::string, int>& columns,
                      const std::function<void(const std::vector<Eigen::Index>&)>& take);
  // LD index -> column; entries absent from the data take the columns after
  // the built ones, in name order.
  void get_G_indices(Eigen::ArrayXi& index, std::map<std::string, int>& columns);
  // LD branch of setup_output: opens "<out>.corr" and logs the output lines.
  void setup_ld_output(Files* ofile);
  // "<out>.corr.snplist", and "<out>.corr.forcedIn.snplist" for entries not found.
  void write_snplist(const ArrayXb& not_found);
  // Normalise and write the matrix (dense: upper triangle and diagonal valid;
  // sparse: the genotype columns, whose cross-products are formed first).
  [[noreturn]] void print_ld(Eigen::MatrixXd& C, const Eigen::ArrayXi& index, const ArrayXb& not_found,
                             Files* ofile);
  [[noreturn]] void print_ld(const Eigen::SparseMatrix<double>& G, const Eigen::ArrayXi& index,
                             const ArrayXb& not_found, Files* ofile);
  // Normalises C (upper triangle and diagonal valid), writes "<out>.corr" in
  // its layout and ends the run.
  [[noreturn]] void write_ld_matrix(Eigen::MatrixXd& C, const Eigen::ArrayXi& index, Files* ofile);
  std::shared_ptr<ld_state> ld_work;  // block-reading scratch of the LD mode
};
