// Joint gene tests of the set-based mode ("--joint"): the per-mask results of
// one set combined into gene-level tests (MINP, ACAT, the F-test, GATES,
// SBAT with its one-sided parts, and the GENE_P strategy over mask groups),
// with their result lines.
//
// One JTests object lives in the run; it is used on the main thread only,
// one set and one trait at a time (begin_joint_tests runs sets side by side
// on copies of it). A result of -9 means "not computed" and
// prints as NA; every printed line resets the result.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "frame/variant_block.h"
#include "geno/geno.h"
#include "joint/nnls.h"
#include "masks/masks.h"

struct phenodt;

// The joint tests of one set between their two halves: the lines of every
// test, with the SBAT lines whose weights wait for a shared parallel loop.
struct JointSetWork {
  struct PendingSbat {
    int trait = 0;      // trait index
    uint32_t row = 0;   // row of its line
    int df = 0;         // kept masks
    std::string name, trait_name;
    NNLS nnls;          // OLS and fits done, weights planned
    WeightPlan plan;
  };
  bool started = false;                                    // begin_joint_test ran for this set
  std::exception_ptr error;                                // what begin_joint_test threw
  int chrom = 0, set_index = 0;
  std::vector<std::vector<std::string>> lines;             // row x trait
  std::map<uint32_t, std::pair<bool, std::string>> row_kinds;  // filled rows: gene line?, test name
  std::vector<PendingSbat> sbat;
};

class JTests {
 public:
  std::map<std::string, uint32_t> test_keys;  // test key -> bit index (10 fixed keys, then the group keys)
  std::vector<std::string> test_names;        // display names of the fixed keys, by bit index
  std::map<std::string, std::map<std::string, bool>> gene_p_groups;  // named GENE_P group -> its masks
  bool all_masks_group = true;     // GENE_P also runs on the group of all masks
  uint32_t test_list = 0;          // requested tests (bits of the fixed keys)
  uint32_t qr_tests = 0;           // tests that need the kept-mask matrix
  int df = 0;                      // degrees of freedom of the current result
  int nvars = 0;                   // usable (not ignored) records of the current set, set by the driver
  int ncovariates = 0;             // covariate columns of the null model
  bool sbat_verbose = false;       // write "<out>_sbat.info"
  bool sbat_adapt = false;         // adaptive SBAT weights
  bool sbat_mtw = false;           // SBAT weights reused across the traits of a set
  bool nnls_normalize = true;      // NNLS weights normalised
  bool nnls_strict = false;        // NNLS failures end the run (never set)
  int sbat_napprox = 10;           // sampled subsets per size of the SBAT weights
  int nnls_verbose = 0;            // NNLS trace level
  double acat_a = 1, acat_b = 25;  // Beta parameters of the ACAT weights
  bool acat_aaf_weights = false;   // ACAT weights masks by their allele frequency
  bool debug = false;              // "--debug"
  double pval = -9, plog = -9, chisq = -9;  // current result; -9 = not computed
  double resid_df = 0;             // analysed samples minus covariates (GATES), set by the driver
  double pval_nnls_pos = -1;       // one-sided SBAT p-values; -1 = not available
  double pval_nnls_neg = -1;
  const double qr_tol = 1e-7;      // relative rank threshold of the kept-mask step
  const double nnls_tol = 1e-10;   // tolerance of the SBAT fits
  const double pval_floor = 2.2250738585072014e-307;  // smallest p-value reported
  const double max_log10p = 306.6526555685888;        // -log10 of pval_floor
  std::mt19937_64* rng = nullptr;  // the run's engine (sampled SBAT weights)
  std::string model_prefix, test_prefix, qlb_test_prefix;  // TEST/Model prefixes of the lines
  std::string all_masks_group_name;  // name of the all-masks group ("" = unnamed)
  std::string out_prefix;            // "--out"; the SBAT detail file is "<out>_sbat.info"
  const set_lists_t* set_lists = nullptr;  // the run's sets by chromosome (set by the caller of get_test_info)
  bool gene_p = false;               // GENE_P strategy on

  // Working state of the current set and trait.
  Eigen::MatrixXd mask_matrix;            // samples x kept masks (adjusted columns times the trait mask)
  std::vector<int> kept_mask_positions;   // mask position of each column of mask_matrix
  std::map<std::string, std::vector<Eigen::VectorXd>> sbat_weights_cache;  // group -> weights by kept-mask set
  std::map<std::string, std::vector<std::vector<int>>> sbat_weights_keys;  // group -> kept positions of each cache entry
  ArrayXb usable_masks;                   // per mask: usable for the trait
  Eigen::ArrayXd mask_log10p;             // per mask: burden -log10 p for the trait (0 when not usable)
  std::vector<std::string> mask_names;    // IDs of the set's masks (SBAT detail file)

  JTests();

  // Reads the joint-test settings; false when SBAT is requested (allele
  // recoding must then stay off). Throws the texts of unknown words and bad
  // mask-group files.
  bool get_test_info(const param* params, const std::string& test_name, mstream& sout);
  void check_class_genep(const std::string& file, const std::map<std::string, bool>& mask_names_def);
  void add_class(const std::string& name, const std::vector<std::string>& masks,
                 const std::map<std::string, bool>& mask_names_def);
  // Keeps the IDs of the set's records (for the SBAT detail file).
  void get_variant_names(int chrom, int set_index, const std::vector<snp>& snpinfo);
  // The joint tests of set set_index of chromosome chrom over its records,
  // whose columns in the genotype block start at first_col: one result text
  // per trait (all in the first entry when results are not split by trait);
  // ignored records are not used.
  std::vector<std::string> apply_joint_test(int chrom, int set_index, const phenodt* pheno_data,
                                            const Eigen::Ref<const Eigen::MatrixXd>& res, const geno_block* gblock,
                                            int first_col, std::vector<variant_block>& records,
                                            const in_files& files, const param* params);

  // apply_joint_test in two halves, so that the SBAT weights of many sets
  // share one parallel loop: begin_joint_test runs every test of the set and,
  // with `defer_sbat` (only when sbat_deferrable()), leaves SBAT's weights
  // planned in `work`; the weights of any number of such sets are computed
  // by compute_deferred_weights; finish_joint_test gives the texts of
  // apply_joint_test. Sets begun in set order draw the run's random numbers
  // in the order apply_joint_test draws them.
  bool sbat_deferrable() const;
  void begin_joint_test(int chrom, int set_index, const phenodt* pheno_data, const Eigen::Ref<const Eigen::MatrixXd>& res,
                        const geno_block* gblock, int first_col, std::vector<variant_block>& records,
                        const in_files& files, const param* params, bool defer_sbat, JointSetWork& work);
  static void compute_deferred_weights(std::vector<JointSetWork>& works);
  // begin_joint_test with deferred SBAT weights for the n sets from set
  // first on (records recs[s], first column cols[s], usable[s] usable
  // records), the sets side by side on a team, each on a copy of this
  // object's settings; then the SBAT draws of the sets in set order, so
  // that the random numbers and every result are those of beginning them
  // one after another. Sets without records are not begun; a set whose
  // tests throw keeps the error, and the sets after it are not begun.
  void begin_joint_tests(int chrom, int first, int n, const std::vector<int>& usable, const phenodt* pheno_data,
                         const Eigen::Ref<const Eigen::MatrixXd>& res, const geno_block* gblock,
                         const std::vector<int>& cols, std::vector<std::vector<variant_block>>& recs,
                         const in_files& files, const param* params, std::vector<JointSetWork>& work);
  std::vector<std::string> finish_joint_test(JointSetWork& work, const in_files& files, const param* params);

  // Result helpers.
  void reset_vals();
  void get_pv(double p);
  void get_chisq(double lp);
  bool set_vars(int n, int ph, const std::vector<variant_block>& records);

  // The tests.
  void compute_minp();
  void compute_acat(int n, int ph, const std::vector<variant_block>& records);
  void compute_qr_G(const Eigen::Ref<const ArrayXb>& mask);
  void compute_ftest(const Eigen::Ref<const ArrayXb>& mask, const Eigen::Ref<const Eigen::VectorXd>& y);
  void compute_gates();
  void compute_nnls(const Eigen::Ref<const ArrayXb>& mask, const Eigen::Ref<const Eigen::VectorXd>& y,
                    const std::string& group);
  // SBAT's result from a finished NNLS test (the one-sided p-values, and the
  // ACAT of the two); false, with the result reset, when it has none.
  bool finish_sbat(const NNLS& nnls);
  void prep_nnls_weights(int n);
  static double get_me(const Eigen::Ref<const Eigen::MatrixXd>& M);
  void run_single_p_acat(int n, int chrom, int set_index, int ph, const std::string& trait_name,
                         const std::vector<variant_block>& records, std::map<std::string, double>& gene_p_summary,
                         const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const ArrayXb>& mask,
                         std::vector<std::vector<std::string>>& test_lines, const param* params);

  // Lines (each resets the result).
  std::string print_output(int bit, const std::string& suffix, int trait, int chrom, int set_index,
                           const std::string& trait_name, const param* params);
  std::string print_gene_output(const std::string& name, const std::string& strongest, int trait, int chrom,
                                int set_index, const std::string& trait_name, const param* params);

 private:
  // The covariate-adjusted, scaled columns (I - XX')g / s of the set's
  // records, built once per set at the first kept-mask step.
  Eigen::MatrixXd adjusted_cols_;
  bool adjusted_ready_ = false;
  const phenodt* pheno_ = nullptr;
  const geno_block* gblock_ = nullptr;
  int first_col_ = 0;  // column of the set's first record in the genotype block
  const param* params_ = nullptr;
  void build_adjusted_columns();
  const vset& set_of(int chrom, int set_index) const;
  std::string line(bool gene, const std::string& test, const std::string& strongest, int trait, int chrom,
                   int set_index, const std::string& trait_name, const param* params);
  // The lines of the current set: the name of each filled row, and its text for trait ph.
  std::map<uint32_t, std::pair<bool, std::string>> row_kinds_;
  void store_line(std::vector<std::vector<std::string>>& lines, uint32_t row, int ph, bool gene,
                  const std::string& name, const std::string& strongest, int chrom, int set_index,
                  const std::string& trait_name, const param* params);
  // begin_joint_test's set while it runs (compute_nnls leaves SBAT's weights
  // to it when not null).
  JointSetWork* deferring_ = nullptr;
  // compute_nnls leaves the draws of a deferred SBAT's plan to the caller
  // of begin_joint_test (begin_joint_tests' copies).
  bool draws_later_ = false;
  // The display name of a fixed key with a suffix.
  std::string test_name(const std::string& key, const std::string& suffix) const;
};

// True when p is a number in [0, 1].
bool valid_pval(double p);
// Positions 0..n-1 of v in ascending order of value (stable).
std::vector<int> sort_indexes(const std::vector<double>& v);
