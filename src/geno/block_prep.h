// Level-0 block preparation in one sweep per tile of variants: decoded (or
// taken from the block), residualised against the covariates, scaled, and
// the tile's share of the per-fold products with the traits, while the tile
// is in cache.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "geno/geno.h"

// What the preparation of a block of variants (rows) x N samples (columns)
// takes: the analysed samples (others contribute nothing), the covariates X
// (N x c, orthonormal, zero rows where not analysed), the residual degrees
// of freedom, the smallest scale allowed, the MAF prior's alpha (-1: none)
// and, when Y is given, the traits (N x P) whose products are taken per fold
// of `fold_sizes` consecutive samples.
struct block_prep_args {
  const ArrayXb* mask = nullptr;
  const Eigen::MatrixXd* X = nullptr;
  double dof = 0, tol = 0, alpha = -1;
  const Eigen::MatrixXd* Y = nullptr;
  const std::vector<int32_t>* fold_sizes = nullptr;
  const std::vector<snp>* snps = nullptr;  // for the message of a low-variance variant
  uint32_t first = 0;                      // the block's first variant in snps
};

// What it gives: each variant's scale (residual standard deviation) and,
// when Y was given, gty_folds[k] = G_k Y_k (bs x P) and their sum gty, added
// in fold order.
struct block_prep_out {
  Eigen::RowVectorXd sd;
  std::vector<Eigen::MatrixXd> gty_folds;
  Eigen::MatrixXd gty;
};

// Every variant's values g (samples not analysed: 0) become
//   r = g - X (X' g),  s = |r| / sqrt(dof),  r / s (times f (1 - f)^((alpha + 1) / 2)
// with the MAF prior, f the allele frequency in freqs),
// each sum over the samples taken in sample order, tile by tile of 8
// variants on one thread each: the values do not depend on the team. The
// smallest scale (first on ties; NaN first) must reach tol, else the
// low-variance error names its variant.
// From a block already decoded (G is bs x N, overwritten):
void prepare_decoded_block(Eigen::MatrixXd& G, const Eigen::MatrixXd& freqs, const block_prep_args& a,
                           block_prep_out& out);
// From the raw PLINK 1 records of the block (decode_bed_rows' arguments): the
// decoded values are those decode_bed_rows writes (allele_freqs too when
// given), and the results those of prepare_decoded_block on them.
void prepare_bed_block(const std::vector<std::vector<unsigned char>>& rows, int bs,
                       const std::vector<std::array<double, 4>>& table, const ArrayXb& excluded,
                       bool ref_first, const block_prep_args& a, Eigen::MatrixXd& G,
                       Eigen::MatrixXd* allele_freqs, block_prep_out& out);

// prepare_bed_block as tasks, one per tile of variants, for a loop of the
// caller's that runs other work beside them (the block's products with
// itself, the fits of the block before). begin takes prepare_bed_block's
// arguments (all but a must outlive the tasks) and the most threads the
// caller's loop will run them on; it sizes G and the outputs. run(t), for
// t < count(), prepares tile t on the scratch of the calling thread's number
// and keeps its errors; rows_ready(r0, n) tells whether rows r0 .. r0 + n - 1
// are prepared (or failed). finish, once every task has run, throws the
// error of the lowest failing tile (decoding before scaling), then the
// low-variance error, and adds the fold totals. team() is the team the
// tasks take alone. The values are those of prepare_bed_block.
class bed_prep_tasks {
 public:
  bed_prep_tasks();
  ~bed_prep_tasks();
  void begin(const std::vector<std::vector<unsigned char>>& rows, int bs,
             const std::vector<std::array<double, 4>>& table, const ArrayXb& excluded, bool ref_first,
             const block_prep_args& a, Eigen::MatrixXd& G, Eigen::MatrixXd* allele_freqs, block_prep_out& out,
             int threads);
  int64_t count() const;
  int team() const;
  void run(int64_t t);
  bool rows_ready(Eigen::Index r0, Eigen::Index n) const;
  void finish();
  // Milliseconds from the start of the first task to the end of the last.
  int64_t span_ms() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// The low-variance check of a prepared block: the smallest scale of sd
// (first on ties; NaN first) must reach tol, else the error names that
// variant, (*snps)[first + its position].
void check_block_scales(const Eigen::RowVectorXd& sd, double tol, const std::vector<snp>* snps, uint32_t first);

// Shared with decode_bed_rows: the file position of every kept sample; the
// value of each 2-bit code (-3 for missing, the allele flipped with
// ref_first); from the counts of an analysed variant's codes, its mean (NaN
// without observed value) and the values the codes decode to (missing takes
// the mean).
std::vector<uint32_t> kept_file_positions(const ArrayXb& excluded);
void bed_code_values(const std::vector<std::array<double, 4>>& table, bool ref_first, double code_value[4]);
double bed_values_from_counts(const uint64_t count[4], const double code_value[4], double value[4]);

// Asks the system to back n doubles at data with large (2 MB) pages where it
// can: a block's sweeps and products step through it a sample column (a
// whole small page) at a time, which small pages make slow at large sample
// counts. Best called before the buffer is first written; the values never
// depend on it.
void advise_large_pages(double* data, Eigen::Index n);

// For tests: allow (the default) or refuse the four-wide path of the sweep.
void block_prep_allow_avx2(bool allow);
// For tests: allow (the default) or refuse taking the codes of a file whose
// samples are all kept a byte and a word at a time.
void block_prep_allow_words(bool allow);
// For tests: blocks of at least `bytes` (64 MB by default) are written
// past the cache.
void block_prep_stream_from(double bytes);
