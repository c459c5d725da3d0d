// The block engine of step 2: what the per-variant phase of the block loop
// hands to the tests of a variant, the list of those tests (stages, set up
// once per run from the options), and the per-variant modes that share the
// chromosome and block loop.
//
// The loop runs three phases per task of consecutive variants: decoding
// (with the sparsity check and the scores of sparse variants), one batched
// product for the task's dense variants, then per variant its stages in
// order. A stage sees its variant through a variant_view and writes only the
// variant's record and its thread's scratch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

class Data;
struct data_thread;
struct variant_block;
struct qt_variant_scores;
struct step2_state;

// The genotype of the variant under test, as every phase of its test sees
// it: the dense column (raw allele counts), nullptr when only the sparse
// form was decoded, and the sparse form when the variant is held sparse.
struct variant_geno {
  const double* dense = nullptr;                  // samples values; nullptr = none
  Eigen::Index n = 0;                             // samples
  const Eigen::SparseVector<double>* sparse = nullptr;  // non-zero entries (valid when is_sparse)
  bool is_sparse = false;                         // the variant is held in sparse form
  // The dense column; built from the sparse form into buf when there is none.
  Eigen::Map<const Eigen::VectorXd> column(Eigen::VectorXd& buf) const;
};

// What a stage reads of its variant: the raw dense column (built from the
// sparse form when the block holds none), the covariate-adjusted column
// (I - XX')g and its scaled form (I - XX')g / s with s^2 = |(I - XX')g|^2 /
// (N - K), each built at most once per variant into the thread's scratch
// (the block stays read-only), and whether the variant is held sparse.
class variant_view : public variant_geno {
 public:
  // X: orthonormal covariate basis (samples x K), nullptr = no adjustment;
  // n_analyzed: N of the scale; raw_buf, adj_buf: the thread's scratch.
  variant_view(const variant_geno& g, const Eigen::MatrixXd* X, double n_analyzed, Eigen::VectorXd& raw_buf,
               Eigen::VectorXd& adj_buf)
      : variant_geno(g), X_(X), n_analyzed_(n_analyzed), raw_buf_(raw_buf), adj_buf_(adj_buf) {}
  bool held_sparse() const { return is_sparse; }
  // The raw dense column.
  Eigen::Map<const Eigen::VectorXd> raw();
  // (I - XX')g.
  const Eigen::VectorXd& residual();
  // (I - XX')g / s (left as (I - XX')g when s is 0).
  const Eigen::VectorXd& adjusted();
  // The scale s of adjusted(); 1 before it is built.
  double scale() const { return scale_; }

 private:
  enum class built { none, residual, adjusted };
  const Eigen::MatrixXd* X_;
  double n_analyzed_;
  Eigen::VectorXd& raw_buf_;
  Eigen::VectorXd& adj_buf_;
  bool raw_built_ = false;
  built adj_ = built::none;
  double scale_ = 1;
};

// Where a stage runs: the run, the chromosome, the variant and its thread.
struct stage_context {
  Data* data = nullptr;                   // the run
  step2_state* state = nullptr;           // the loop's working state
  data_thread* dt = nullptr;              // the thread's test record
  const qt_variant_scores* scores = nullptr;  // the variant's scores from the first two phases
  int chrom = 0;                          // chromosome code
  int thread = 0;                         // OpenMP thread number
  int k = 0;                              // position of the variant in the block
  int v = 0;                              // its index in the run's variant list
  const std::string* test_name = nullptr; // TEST field ("ADD", ...) with the run's suffix
  const std::string* qlb_model = nullptr; // QLB Model field with the run's suffix
};

// One per-variant test of the block loop, in the order of the run's list.
struct variant_stage {
  std::string name;             // for messages and tests
  bool needs_dense = false;     // every variant must have a dense column: the sparse form is off for the run
  bool needs_adjusted = false;  // reads the covariate-adjusted column (sizes the thread scratch)
  // Work per variant in sample-column products (added to the score products
  // when the team is sized); < 0: cannot be told in advance, the whole team.
  double cost = 0;
  std::function<void(stage_context&, variant_view&, variant_block&)> run;
  // Reads the scores of the first two phases; when no stage of the run does,
  // the task's batched score product is skipped.
  bool reads_scores = true;
  // Slow work the stage put off while the block's tasks ran, so that a few
  // slow variants do not hold up the end of the block. Once the tasks are
  // done, deferred() (main thread) hands over the block positions of the
  // items put off and clears its list; then run_deferred(ctx, i, block) runs
  // item i on any thread, one item per task, before the block's errors are
  // reported. At most one item per variant. Null: none.
  std::function<const std::vector<int>&()> deferred;
  std::function<void(stage_context&, int, variant_block&)> run_deferred;
  // At most this many variants per task (costly stages balance the team
  // better in small tasks); 0: the run's width.
  int max_width = 0;
};

// Text channel of a per-variant mode: which texts of a record go to the
// result files.
enum class text_channel {
  per_trait,   // sum_stats: per trait, or one line of all traits ("--no-split")
  multitrait,  // sum_stats_mt[0]: the single file of "--mt"
  multiphen,   // sum_stats_multiphen[0]: the single file of "--multiphen"
};

// A per-variant mode of the chromosome and block loop: its log heading, its
// set-up before the loop and per chromosome, its stages and its texts.
struct variant_mode {
  std::string heading;                      // after "Association testing mode"
  std::function<void(Data&)> check;         // before any input is read (modes not built end here)
  std::function<void(Data&)> prepare;       // once, after the output set-up
  std::function<void(Data&, int)> chromosome;  // per tested chromosome: null model and test inputs
  std::function<void(Data&)> after_block;   // after each tested block, before it is written
  std::function<void(Data&, std::vector<variant_stage>&)> stages;  // the stage list of the run
  text_channel channel = text_channel::per_trait;
};

// The modes of the single-variant, multi-trait and MultiPhen runs.
variant_mode single_variant_mode();
variant_mode multitrait_mode();
variant_mode multiphen_mode();

// Stages of the single-variant tests, in order: gene-based lines of a mask,
// the marginal test with its corrections, the joint-test copy of the
// p-values, then the places of the interaction tests.
void single_variant_stages(Data& d, std::vector<variant_stage>& stages);

// Test hook: called with every run's stage list once it is set up (tests add
// stages of their own). Empty: none.
using stage_hook = std::function<void(std::vector<variant_stage>&)>;
void set_stage_hook(stage_hook hook);
const stage_hook& current_stage_hook();

// (file name, text) records of a variant, written whole by the writer thread.
using side_file = std::pair<std::string, std::string>;
