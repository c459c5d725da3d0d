// Run settings (param), file names (in_files) and name selections (filter).
//
// Plain records: every default is given here, in the declaration. The option
// reader (frame/options.cpp) overwrites the fields that the command line sets;
// the option checks (frame/validate.cpp) derive the rest. Other subsystems
// read them through const references; the working members at the end of each
// record are filled by the subsystem named in their comment.
//
// Subsystems that need further working members add them in a clearly marked
// block at the end of the record concerned.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "frame/id_index.h"

// Boolean column array (sample masks).
using ArrayXb = Eigen::Array<bool, Eigen::Dynamic, 1>;

// Description of a separate genotype file of conditioning or interaction variants.
struct geno_file_info {
  std::string file;          // PLINK prefix ("bed", "pgen") or BGEN file name
  std::string type;          // "bed", "pgen" or "bgen"
  bool with_sample = false;  // a BGEN sample file was given
  bool with_bgi = false;     // "<file>.bgi" exists
  bool ref_first = false;    // first allele is the reference (interaction file only; never for "pgen")
  std::string sample;        // BGEN sample file
};

struct param {
  // ---------------------------------------------------------------- messages
  std::string err_help = "For list of arguments, run with option --help\n";  // hint after every option error
  std::string web_help =
      "For the list of options, run with --help (all options: --helpFull); "
      "documentation: https://quorvel.example.org/docs";  // after help listing and missing --out

  // ------------------------------------------------------------ run and traits
  int32_t run_mode = 0;          // 1 = step 1, 2 = step 2 (must be given; --compute-corr forces 2)
  bool test_mode = false;        // true in step 2
  int32_t trait_mode = 0;        // 0 quantitative, 1 binary, 2 count, 3 time-to-event
  bool strict_mode = false;      // drop samples with any missing trait (--strict)
  bool with_sample_file = false; // a BGEN sample file was given (--sample)
  bool gzip_output = false;      // write result files gzip-compressed (--gz)
  bool transposed_pheno = false; // phenotypes from the transposed file (--tpheno-file)
  bool tpheno_iid_only = false;  // transposed-file header holds IIDs only (--iid-only)

  // --------------------------------------------------------- samples, variants
  bool condition_on_snps = false;      // conditioning variants given (--condition-list)
  bool condition_external = false;     // conditioning variants from a separate file (--condition-file)
  uint32_t max_condition_vars = 10000; // maximum number of conditioning variants
  int32_t sex_specific = 0;            // 0 none, 1 males only, 2 females only
  bool rm_samples = false;             // sample removal files given (--remove)
  bool keep_samples = false;           // sample keep files given (--keep)
  bool keep_snps = false;              // variant keep files given (--extract, --run-l0)
  bool keep_snps_or = false;           // keep-regardless-of-MAC files given (--extract-or)
  bool rm_snps = false;                // variant exclusion files given (--exclude, --condition-list)
  bool rm_snps_or = false;             // exclude-below-MAC files given (--exclude-or)

  // ---------------------------------------------------- phenotypes, covariates
  bool select_phenos = false;     // only named phenotypes are kept
  bool select_phenos_rm = false;  // named phenotypes are dropped
  bool force_qt = false;          // keep traits with few distinct values as quantitative
  bool select_covs = false;       // only named covariates are kept
  bool select_covs_rm = false;    // named covariates are dropped
  bool write_cov_betas = false;   // write covariate effects (--print-cov-betas)
  int32_t max_cat_levels = 10;    // maximum levels of a categorical covariate
  bool select_chrs = false;       // only listed chromosomes are tested (--chr, --chrList)

  // ------------------------------------------------------- constants, general
  std::string missing_pheno_str = "NA";       // text written for missing values
  double missing_value_double = -999.0;       // code of a missing numeric value
  int32_t n_chrom = 23;                       // chromosome codes: autosomes + 1 (X)
  bool cc_zero_one = true;                    // binary traits coded 0/1 (false: 1/2, --cc12)
  int32_t min_case_count = 10;                // minimum cases per binary trait
  double numerical_zero = 2.2250738585072014e-307;  // floor of reported p-values
  double log10_nl_dbl_dmin = 306.6526555685888;     // largest -log10 p-value (-log10 numerical_zero)
  int32_t threads = 0;                        // requested thread count (<= 0: automatic)

  // Numerical tolerances that no option changes (named by role).
  double numerical_tolerance = 1e-06;  // spread checks, null-model convergence
  double qr_tolerance = 1e-07;         // relative rank threshold of QR decompositions
  double tol = 0.00025;                // per-variant Firth / Cox tolerance
  double tol_cox = 0.00025;            // Cox score tolerance
  double tol_coef = 1e-08;             // coefficient change tolerance (Cox, Poisson)
  double tol_cox_obj = 0.00025;        // Cox objective tolerance
  double numtol_eps = 2.220446049250313e-15;  // probability clamp (ten times machine epsilon)
  double tol_dev = 1e-08;              // relative deviance change
  double eigen_tolerance = 1e-15;      // eigenvalue threshold of the covariate basis
  double sd_tolerance = 1e-06;         // smallest SD of time-to-event covariates

  // ------------------------------------------------------------- time to event
  bool t2e_event_l0 = false;     // event as level-0 response
  bool t2e_l1_pi6 = false;       // level-1 penalty from heritability
  bool cox_nofirth = false;      // Cox without Firth; likelihood-ratio test
  bool cox_score_exact = false;  // exact score variance in Cox tests

  // ------------------------------------------------------------ run control
  bool verbose = false;     // verbose screen output (--verbose, --debug)
  bool debug = false;       // debug output (also sets verbose)
  bool early_exit = false;  // stop after level 0

  // ----------------------------------------------------------------- step 1
  bool l1_full_samples = false;  // final level-1 logistic model on all samples (--bt --loocv --l1-full)
  bool rint = false;             // rank-inverse-normal transform of QTs
  bool rerint = false;           // RINT of residualised QTs in step 2
  bool rerint_cov = false;       // RINT of residualised QTs, covariates projected out
  bool split_l0 = false;         // write level-0 job files and stop
  bool run_l0_only = false;      // run one level-0 job
  bool run_l1_only = false;      // run level 1 from job files
  std::map<std::string, bool> select_pheno_l1;  // phenotypes for which level 1 is run
  int32_t njobs = 0;             // number of level-0 jobs (--split-l0)
  int32_t job_num = 0;           // level-0 job to run, 1-based (--run-l0)
  int32_t start_block = 1;       // first block or set to run in step 2

  // ADAM fits of penalised logistic models.
  bool use_adam = false;          // fit penalised logistic models by ADAM
  bool adam_mini = false;         // mini-batch ADAM (flag only; ADAM always uses mini-batches)
  double adam_alpha = 0.001;      // step size
  double adam_beta1 = 0.9;        // first-moment decay
  double adam_beta2 = 0.999;      // second-moment decay
  double adam_eps = 1e-07;        // epsilon
  double adam_batch_size = 128.0; // mini-batch size

  // Random engine.
  uint32_t rng_seed = 0;                   // seed of the run engine (drawn at start-up unless --seed)
  std::mt19937_64* rng_engine = nullptr;   // the run engine, owned by main

  // Genotype input.
  bool with_bgi = false;   // a BGEN index file is used
  bool ref_first = false;  // first allele is the reference

  // Blocks, folds and ridge grids.
  int32_t block_size = -1;             // variants per genotype block (must be given)
  int32_t cv_folds = 5;                // cross-validation folds
  int32_t n_block = -1;                // number of blocks to use (-1: all)
  int32_t n_ridge_l0 = 5;              // number of level-0 ridge values
  int32_t n_ridge_l1 = 5;              // number of level-1 ridge values
  double alpha_prior = -1.0;           // MAF-dependent prior exponent (-1: none)
  bool user_ridge_params_l0 = false;   // level-0 ridge values given (--setl0)
  bool user_ridge_params_l1 = false;   // level-1 ridge values given (--setl1)
  bool use_loocv = false;              // leave-one-out cross-validation
  bool write_prs = false;              // also write whole-genome predictions
  bool use_rel_path = false;           // relative paths in the prediction list
  bool write_l0_pred = false;          // level-0 predictions kept in files
  bool rm_l0_pred = true;              // delete level-0 files after level 1 (--keep-l0 clears)
  bool print_block_betas = false;      // write level-0/level-1 effect sizes (--print)
  bool test_l0 = false;                // test each level-0 block
  bool select_l0 = false;              // level-0 block p-value file given
  double rm_l0_pct = 0.0;              // percentage of least significant blocks removed
  std::string l0_pvals_file;           // file with level-0 block p-values
  bool l0_event = false;               // event status as level-0 response (time-to-event)
  bool force_run_step1 = false;        // allow step 1 above max_variants_step1 variants
  int32_t max_variants_step1 = 1000000;  // variant limit of step 1 without --force-step1
  int32_t niter_max_ridge = 100;       // iteration limit of ridge fits (copied from --niter)
  double l0_pval_thr = -1.0;           // p-value threshold for top level-0 variants
  bool within_sample_l0 = false;       // within-sample level-0 predictions (no option sets it)
  Eigen::ArrayXd lambda_l0;            // level-0 ridge values
  std::vector<Eigen::ArrayXd> tau_l1;  // level-1 ridge values (first element used)
  double l1_ridge_tol = 0.0001;        // level-1 score tolerance
  double l1_ridge_eps = 1e-05;         // level-1 held-out probability clamp

  // ------------------------------------------------------------------ step 2
  bool rm_missing_qt = true;      // drop missing QT values per trait (--force-impute clears)
  std::string file_type;          // genotype file kind: "bed", "pgen" or "bgen"
  bool split_by_pheno = true;     // one result file per trait
  bool skip_blups = false;        // no step-1 predictions (--ignore-pred, --compute-corr)
  bool blup_cov = false;          // step-1 prediction as covariate (--prs-cov)
  bool use_prs = false;           // step-1 files hold whole-genome predictions
  double min_mac = 5.0;           // minimum minor allele count
  double min_hom = 0.0;           // minimum ALT homozygotes (recessive test)
  double prop_zero_thr = 0.5;     // proportion of zeros above which a genotype is sparse
  bool set_min_mac = false;       // --minMAC given
  double min_info = 0.0;          // minimum imputation INFO
  bool set_min_info = false;      // --minINFO given
  bool write_samples = false;     // write sample IDs per trait
  double alpha_pvalue = 0.05;     // p-value below which Firth/SPA corrections apply
  int32_t test_type = 0;          // 0 additive, 1 dominant, 2 recessive

  // Interaction tests.
  bool interaction_test = false;  // interaction testing
  bool interaction_snp = false;   // interaction with a variant (GxG)
  bool interaction_prs = false;   // interaction with the step-1 prediction
  bool interaction_file = false;  // interacting variant from a separate genotype file
  bool ltco = false;              // leave-two-chromosome-out predictions
  bool print_vcov = false;        // write interaction variance-covariance matrices
  bool hlm_vquad = true;          // quadratic E term in the HLM variance (--hlm-novquad clears)
  int32_t ltco_chr = 0;           // extra chromosome left out (--force-ltco, or the GxG variant's)
  uint64_t interaction_snp_offset = 0;  // location of the interacting variant in the main genotype file
  bool rare_mac_robust = false;   // robust SE instead of HLM for rare variants
  bool force_hc4 = false;         // HC4 instead of HC3
  bool no_robust = false;         // plain SE in GxE tests
  double rare_mac = 1000.0;       // MAC below which HLM is used for QT GxE tests
  bool gwas_condtl = true;        // marginal test conditional on the interacting variant

  // Saddle-point and Firth corrections.
  bool use_spa = false;                 // saddle-point approximation
  int32_t niter_max_spa = 1000;         // SPA iteration limit
  double tol_spa = 0.0001220703125;     // SPA tolerance (2^-13)
  bool firth = false;                   // Firth correction
  bool firth_approx = false;            // approximate Firth correction
  bool skip_fast_firth = false;         // no fast approximate Firth for MAC < 50
  bool write_null_firth = false;        // store null Firth coefficients in step 1
  bool use_null_firth = false;          // read stored null Firth coefficients
  bool compute_all_chr = false;         // null Firth estimates for all chromosomes
  int32_t niter_max = 50;               // logistic regression iteration limit (--niter)
  int32_t niter_max_firth_null = 1000;  // null Firth iteration limit (--maxiter-null)
  int32_t maxstep_null = 25;            // null Firth maximum step (--maxstep-null)
  bool fix_maxstep_null = false;        // --maxstep-null or --maxiter-null given
  bool back_correct_se = false;         // Firth SE from effect and LRT p-value (--firth-se)

  // Output layout.
  bool print_pheno_name = false;  // trait name in sample-ID files
  bool qlb_out = false;           // QLB summary-statistics layout
  bool qlb_with_event = false;    // event name in the Trait column
  bool uncapped_pvals = false;    // uncapped p-values in QLB output (--exact-p)
  bool af_cc = false;             // allele frequencies in cases and controls
  bool nocov_approx = false;      // score test without covariate adjustment
  std::string cohort_name;        // cohort name of the QLB output

  // Position window and chrX.
  bool set_range = false;          // a position window restricts step 2
  bool skip_dosage_comp = false;   // no dosage compensation for males on chrX
  int32_t range_chr = 0;           // window chromosome code
  double range_min = 0.0;          // window start
  double range_max = 0.0;          // window end
  std::string build_code = "hg38"; // genome build of the chrX PAR bounds (--par-region)
  std::string forced_mac_file;     // variants with their own MAC threshold
  double forced_mac = -1.0;        // their MAC threshold

  // ---------------------------------------------------- gene-based and joint tests
  bool vantor_save_ld = false;   // save SKAT LD matrices
  double vantor_ld_spr = 0.01;   // sparsity threshold of saved LD matrices
  std::map<std::string, uint32_t> vc_test_index = {
      {"acatv", 0}, {"skat", 1}, {"skato", 2}, {"skato-acat", 3}, {"acato", 4}};  // test name -> bit
  uint32_t vc_test = 0;          // requested gene-based tests (bit set)
  std::string genep_mask_sets_file;  // mask groups for GENE_P (--pvx-gene-def)
  double vc_maxAAF = 1.0;        // maximum AAF in gene-based tests
  bool w_anno_lab = false;       // annotation-label file given
  bool vc_with_weights = false;  // user weights from the annotation file
  bool vc_multiply_weights = false;  // multiply user weights by default weights
  int32_t vc_weight_col = 0;     // 1-based weight column
  bool check_mask_files = false; // check burden input files
  bool strict_check_burden = false;  // stop when burden files disagree
  bool skip_test = false;        // build masks without testing them
  bool joint_test = false;       // joint tests requested
  std::string burden;            // comma list of joint tests
  bool set_select_list = false;  // set names given on the command line
  bool keep_sets = false;        // keep listed sets
  bool rm_sets = false;          // remove listed sets
  bool mask_loo_domain_mode = false;  // leave-one-out masks work on a domain
  std::vector<std::string> aaf_bins_str;  // AAF bin cutoffs as given
  bool mask_rule_max = true;     // mask rule "max"
  bool mask_rule_comphet = false;// mask rule "comphet"
  std::string mask_rule = "max"; // mask rule as given
  bool set_aaf = false;          // AAF file given
  bool singleton_carriers_from_aaf = false;  // AAF file column 3 marks singletons
  bool singleton_carrier = false;  // singletons defined by carrier count
  bool write_masks = false;      // write masks as PLINK files
  bool write_setlist = false;    // write set lists
  bool write_mask_snplist = false;  // write variant lists of masks
  bool mask_loo = false;         // leave-one-variant-out masks
  bool mask_lodo = false;        // leave-one-domain-out masks
  bool p_joint_only = false;     // only joint-test p-values
  std::string mask_loo_name;     // mask of the leave-one-out scheme
  std::string mask_loo_set;      // set of the leave-one-out scheme
  std::string mask_loo_domain;   // domain of the leave-one-variant-out scheme
  std::string lovo_snplist;      // variants for which LOVO masks are built
  bool sbat_verbose = false;     // detailed SBAT output
  bool sbat_adapt = false;       // adaptive SBAT weights
  bool sbat_mtw = false;         // re-use SBAT weights across traits
  int32_t nnls_napprox = 10;     // random draws for approximate SBAT
  double acat_a1 = 1.0;          // Beta a of ACAT weights
  double acat_a2 = 25.0;         // Beta b of ACAT weights
  double skat_a1 = 1.0;          // Beta a1 of SKAT weights
  double skat_a2 = 25.0;         // Beta a2 of SKAT weights
  int32_t skat_collapse_mac = 10;  // MAC below which variants are collapsed
  bool skip_cf_burden = false;   // no per-mask calibration factor
  Eigen::ArrayXd skat_rho;       // SKAT-O rho grid
  double vc_tol = 1e-05;         // tolerance of the gene-based tests

  // ------------------------------------------------ multi-trait, MCC, MultiPhen
  bool trait_set = false;        // multi-trait mode (--mt)
  bool mcc_test = false;         // MCC test for QTs
  double mcc_thr = 0.01;         // p-value threshold to apply MCC
  double mcc_skew = 0.0;         // absolute skewness that activates MCC
  bool multiphen = false;        // MultiPhen mode
  double multiphen_thr = 0.001;  // threshold to apply the LRT
  std::string multiphen_test = "nocov_score_offset";   // MultiPhen test
  std::string multiphen_optim = "WeightHalvingPseudo"; // MultiPhen optimiser
  double multiphen_tol = 0.00025;   // MultiPhen tolerance
  bool multiphen_trace = false;     // trace MultiPhen fits
  double multiphen_firth_mult = 1.0;  // Firth penalty multiplier
  int32_t multiphen_verbose = 0;    // MultiPhen verbose level
  double multiphen_maxstep = 200.0; // maximum IRLS step
  int32_t multiphen_approx_offset = -1;  // MAC to disable the offset approximation
  int32_t multiphen_maxit = 150;    // maximum IRLS iterations
  int32_t multiphen_maxit2 = 5;     // maximum step-halving iterations
  bool multiphen_strict = false;    // strict IRLS
  double multiphen_pseudo_stophalf = 0.0;  // threshold to stop step halving
  bool multiphen_reset_start = false;  // reset start values after failure
  std::string multiphen_offset = "offset_int";  // offset mode
  bool mse_full = false;            // MSE of QTs from the full model
  bool t_test = false;              // t-test for QTs

  // ------------------------------------------------------------- LD matrices
  bool compute_corr = false;   // LD-matrix mode
  bool cor_out_txt = false;    // text correlation output
  bool ld_forcein = false;     // keep listed variants absent from the data
  bool ld_skip_scale = false;  // LD from unscaled genotypes
  double ld_sparse_thr = 0.0;  // threshold to sparsify the LD matrix
  std::string ld_list_file;    // variants and masks of the LD matrix
  // The entries of the matrix are held in ld_order (entry name -> row of the
  // matrix, in order of first appearance; its size is the order M).
  std::vector<uint32_t> ld_sv_offsets;  // listed variants present in the data: positions in the variant list

  // ============================================ derived and working members
  // Program frame.
  int32_t neff_threads = 1;        // effective thread count (set_threads)
  uint32_t n_variants = 0;         // variants in the variant list
  uint32_t n_analyzed = 0;         // analysed samples (true entries of the analysis mask)
  bool set_based_test = false;     // set-based testing mode
  bool build_masks = false;        // burden masks built from --anno-file and --mask-def
  bool gene_p_mode = false;        // GENE_P strategy of --pvx-gene-p is on
  bool acato_full = false;         // "acato-full" requested
  bool mcc_apply_thr = false;      // --mcc-thr threshold below 1
  double mcc_thr_nlog10 = 2.0;     // -log10 of the --mcc-thr threshold
  float missing_value_float = -999.0f;  // single-precision missing-value code
  bool snp_index_needed = false;   // build the variant ID index while reading
  bool snp_index_needed_or = false;  // the "-or" selections or forced-MAC flags apply

  // Genotype input.
  uint32_t n_geno_samples = 0;                  // kept genotype samples (N)
  std::map<std::string, uint32_t> sample_index; // "FID_IID" -> 0-based sample position
  std::vector<int32_t> sex_codes;               // per kept sample: 0 unknown, 1 male, 2 female
  std::vector<std::pair<std::string, std::string>> sample_fid_iid;  // FID, IID per kept sample (--write-samples/--write-mask)
  bool dosage_mode = false;      // genotype data carry dosages
  bool bgen_fast_path = true;    // BGEN blocks read raw and decoded by the 8-bit path
  bool bgen_zlib = false;        // BGEN file is zlib-compressed (false: zstd)
  int32_t bgen_bits = 0;         // bits per probability of the first BGEN variant
  std::vector<std::array<double, 4>> bed_lookup_table;  // PLINK 1 byte -> 4 genotype values
  bool flip_to_minor = true;     // counted allele may be flipped to the minor allele
  uint32_t par_start = 0;        // chrX non-PAR start bound (exclusive)
  uint32_t par_end = 0;          // chrX non-PAR end bound (exclusive)

  // LD-matrix mode and interaction coding.
  std::map<std::string, uint32_t> ld_order;  // LD mode: entry name (variant ID or mask) -> row of the matrix
  bool interaction_categorical = false;      // interacting variant coded as categories
  bool interaction_add_homdev = false;       // its coding is "add-homdev"
  std::vector<std::string> interaction_categories;  // category labels of the interacting variant

  // ---- added by the genotype input: trait count read by the per-variant resets
  // (prep_snp_stats, initialize_thread_data, reset_stats); set by the phenotype readers.
  int32_t n_pheno = 0;  // number of traits (time-to-event: time and event columns count as traits)

  // ---- added by the program frame: sizes read by the memory report
  // (print_usage_info); each is set by the subsystem named.
  int32_t n_cov = 0;             // covariate columns after preparation (phenotype preparation)
  int32_t total_n_block = 0;     // level-0 blocks (step 1) or variant blocks (step 2) of the run (block set-up)
  int32_t ncov_interaction = 0;  // columns of the interaction variable (phenotype preparation)
  int32_t max_set_size = 0;      // variants of the largest set (set-list reader)
  int32_t n_mask_columns = 0;    // mask columns of a set (set-based driver)
  int64_t n_set_variants = 0;    // variants over the tested sets (set-based driver)

  // ---- added by the phenotype input (src/pheno/): per-trait flags and counts,
  // covariate bookkeeping; all set by read_pheno_and_cov and its readers.
  ArrayXb pheno_pass;              // per trait: takes part in the analysis
  ArrayXb pheno_fail_nullreg;      // per trait: its null model failed to converge
  Eigen::MatrixXi pheno_counts;    // traits x 2: cases/events (col 0), controls/censored (col 1)
  std::vector<std::string> covar_names;  // covariate names, "Intercept" first (--print-cov-betas)
  Eigen::ArrayXd cov_sds;          // SD of each covariate column (scale_mat; time-to-event basis)

  // ---- added by step 1 (src/step1/): folds, parallel level-0 jobs, --print
  std::vector<int32_t> fold_sizes;      // per fold: sample positions (analysed or not); N ones under LOOCV (set_folds)
  int64_t master_n_variants = 0;        // --run-l0/--run-l1: variants of the master-file header (level-0 penalties)
  int32_t job_n_blocks_mf = 0;          // --run-l0: blocks of this job in the master file
  int32_t job_n_variants_mf = 0;        // --run-l0: variants of this job in the master file
  std::vector<Eigen::MatrixXd> l0_print_betas;  // --print: per trait, L0 x bs coefficient accumulator of the block
  uint32_t print_snp_counter = 0;       // --print: running variant index naming the block coefficients
  uint32_t l0_snp_index = 0;            // level 0: position in the variant list of the current block's first variant

  // ---- added by step 2 (src/step2/): values derived by the step-2 test settings (print_test_info)
  double zcrit = 1.959963984540054;   // normal quantile of the 95% interval (QLB effect bounds)
  double chisq_thr = 3.841458820694124;  // correction gate: 1-df chi-square quantile at 1 - --pThresh
  double z_thr = 1.959963984540054;   // correction gate: its square root
  std::string test_name_suffix;       // "-CONDTL" with the conditional marginal test, else empty
  int32_t n_tests_per_variant = 1;    // tests per variant and trait (run summary; 3 more in interaction mode)

  // ---- added by run preparation (src/pheno/prep_run.cpp) and the null models
  // (src/models/null_models.cpp)
  int32_t ncov_analyzed = 0;            // covariate columns including the step-1 prediction (check_cov_blup)
  int32_t n_interaction_tests = 0;      // interaction test columns: m, or 2m with add-homdev or squared terms
  bool interaction_square = false;      // squared interaction terms are tested (binary traits)
  bool interaction_square_ok = false;   // a squared term of the interaction column can be formed (add_square_term)
  Eigen::MatrixXd cov_betas;            // covariate columns x traits: null-model coefficients (--print-cov-betas)
  Eigen::MatrixXd cov_betas_se;         // covariate columns x traits: their standard errors (--print-cov-betas)
  std::vector<Eigen::ArrayXi> adam_indices;  // --use-adam: per trait, analysed sample positions, ascending

  // ---- added by the burden masks (src/masks/): values of the set-based mode
  double min_MAC_mask = 5.0;            // minimum MAC of a mask (--minMAC, 1e-200 with --weights-col)
  bool mask_files_disagree = false;     // burden inputs disagree (ends the run with --strict-check-burden)
  bool w_regions = false;               // the annotation file has a domain column
  uint32_t max_set_size_nomask = 1000;  // most variants of a set tested without masks
  int32_t max_cat = 64;                 // most annotation categories (NULL included)
  int32_t max_domains = 64;             // most domains per set
  std::map<std::string, bool> mask_map; // names of the kept mask definitions
  int32_t n_tested_sets = 0;            // sets to test over the whole run
};

struct in_files {
  // ------------------------------------------------------------- genotypes
  std::string bed_prefix;   // PLINK 1 prefix
  std::string pgen_prefix;  // PLINK 2 prefix
  std::string bgen_file;    // BGEN file
  std::string sample_file;  // BGEN sample file
  std::string bgi_file;     // BGEN index file (default "<bgen>.bgi")

  // ------------------------------------------------------------- selections
  std::vector<std::string> file_sample_include;   // sample keep files (--keep)
  std::vector<std::string> file_sample_exclude;   // sample removal files (--remove)
  std::vector<std::string> file_snps_include;     // variant keep files (--extract)
  std::vector<std::string> file_snps_exclude;     // variant exclusion files (--exclude)
  std::vector<std::string> file_snps_include_or;  // keep-regardless-of-MAC files (--extract-or)
  std::vector<std::string> file_snps_exclude_or;  // exclude-below-MAC files (--exclude-or)
  std::vector<std::string> file_sets_include;     // set keep files, or one element holding the --extract-setlist text
  std::vector<std::string> file_sets_exclude;     // set removal files, or the --exclude-setlist text

  // ------------------------------------------------- phenotypes, step 1, output
  std::string cov_file;          // covariate file
  std::string pheno_file;        // phenotype file (--phenoFile or --tpheno-file)
  std::string loco_tmp_prefix;   // prefix of level-0 files (--lowmem-prefix)
  std::string split_file;        // master file or prefix of level-0 jobs
  std::string out_file;          // output prefix
  std::string blup_list_file;    // step-1 prediction list (--pred)
  std::string null_firth_file;   // list of stored null Firth files
  std::map<std::string, std::string> t2e_event_map;  // time column -> event column

  // ------------------------------------------------------------ burden masks
  std::string set_file;        // set-list file
  std::string new_sets;        // masks to combine as sets (--write-setlist)
  std::string anno_file;       // annotation file
  std::string anno_labs_file;  // annotation-label file
  std::string mask_file;       // mask-definition file
  std::string aaf_file;        // allele-frequency file

  // ------------------------------------------------ conditioning, interaction
  std::string condition_snps_list;      // conditioning variant list
  geno_file_info condition_snps_info;   // separate file of conditioning variants
  geno_file_info interaction_snp_info;  // separate file of the interacting variant

  // ============================================ working members (genotype input)
  std::vector<int32_t> chr_counts;  // admitted variants per chromosome code (entry = code - 1)
  std::vector<int32_t> chr_read;    // distinct chromosome codes in variant-file order
  std::ifstream geno_ifstream;      // open genotype file read by the block readers
  uint64_t bed_row_bytes = 0;       // bytes of one PLINK 1 variant row
  std::vector<std::vector<unsigned char>> bed_buffers;  // raw PLINK 1 rows being read

  // ---- added by the phenotype input (src/pheno/)
  std::vector<std::string> pheno_names;            // trait names in trait order
  std::map<std::string, std::string> blup_files;   // step 2: trait name -> step-1 prediction file (--pred)

  // ---- added by step 1 (src/step1/): level-0 files and jobs (--run-l1 tables in master-file order)
  std::vector<int32_t> job_first_block;   // per job: index of its first block in the run
  std::vector<int32_t> job_n_blocks;      // per job: number of blocks
  std::vector<std::string> job_names;     // per job: prefix of its files ("<prefix>_job<t>")
  std::vector<std::unique_ptr<std::ofstream>> l0_streams;  // per trait: open level-0 file (null when not written)
};

struct filter {
  // ------------------------------------------------------ command-line selections
  std::map<std::string, bool> pheno_colKeep_names;  // phenotype columns to keep
  std::map<std::string, bool> pheno_colRm_names;    // phenotype columns to drop
  std::map<std::string, bool> cov_colKeep_names;    // covariates to keep (true) and categorical ones (false)
  std::map<std::string, bool> cov_colRm_names;      // covariate columns to drop
  std::map<int, bool> tpheno_colrm;                 // transposed-file columns to ignore
  uint32_t tpheno_indexCol = 0;                     // transposed-file column holding the trait name
  std::string interaction_cov;                      // interacting covariate or variant name ("PRS")
  std::string interaction_cov_level;                // bracketed level of the interaction variable
  std::map<int, bool> chrKeep_test;                 // chromosome codes tested in step 2

  // ============================================================ working members
  variant_id_index snp_id_index;                      // variant ID -> position in the variant list
  ArrayXb sample_excluded;                            // per file sample: not kept
  ArrayXb analysis_mask;                              // per kept sample: analysed
  ArrayXb masked_in_some_trait;                       // per kept sample: masked in at least one trait
  std::map<std::string, uint64_t> condition_snp_map;  // conditioning variant ID -> location in its file
  std::vector<std::array<std::vector<uint32_t>, 2>> case_control_indices;  // per trait: cases/events, controls
};
