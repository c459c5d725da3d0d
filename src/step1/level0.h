// Level 0 of step 1: block and fold set-up, the per-block linear algebra
// (residualisation, fold cross-products, K-fold ridge), the level-0
// prediction files and the parallel-job helpers. The Data drivers
// (set_blocks, setmem, level_0_calculations, ...) are built on these.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/parallel_errors.h"
#include "frame/param.h"
#include "geno/block_prep.h"
#include "geno/geno.h"
#include "pheno/pheno.h"
#include "step1/ridge_records.h"

// ------------------------------------------------------------------ set-up
// Blocks per chromosome (entry 1 of each chr_map vector), chromosomes in
// ascending code order; a cap nb >= 1 limits the total. Returns the total and
// sets n_chr_with_blocks.
int32_t count_blocks(std::map<int, std::vector<int>>& chr_map, int32_t block_size, int32_t nb,
                     int32_t& n_chr_with_blocks);
// Bytes of the square working matrices of step 1 that the per-sample count of
// the memory report leaves out: per block B x B at level 0 (the fold Grams
// and the eigen-solvers' workspaces) and Q x Q at level 1 over all Q =
// blocks x L0 level-0 predictors (the fold Grams and the solve), so that
// small blocks, which make Q large, are counted.
int64_t step1_square_bytes(const param& p);
// Throws when one of level 1's Q x Q matrices (Q = blocks x level-0 ridge
// parameters) alone is larger than `memory_bytes` (0: unknown, no check).
void check_level1_fits(const param& p, double memory_bytes);
// Throws, before level 0, when the run's memory estimate is larger than
// `memory_bytes` (0: unknown, no check), with both sizes and what to change.
void check_step1_memory(const param& p, double estimate_bytes, double memory_bytes);
// The machine's physical memory in bytes, 0 when it cannot be read.
double physical_memory_bytes();
// Fold sizes in sample positions: N ones under leave-one-out, else K
// contiguous folds of floor(N_a/K) analysed samples (the last takes the rest).
// Throws "not enough samples are present for K-fold CV." when N_a < K.
std::vector<int32_t> make_fold_sizes(const ArrayXb& analysis_mask, int32_t K, bool loocv);
// K-fold checks of binary (case/control mix) and count (nonzero total) traits.
void check_folds_binary(const std::vector<int32_t>& fold_sizes, const MatrixXb& masks,
                        const Eigen::MatrixXd& raw, const ArrayXb& pass,
                        const std::vector<std::string>& names, double tol);
void check_folds_count(const std::vector<int32_t>& fold_sizes, const MatrixXb& masks,
                       const Eigen::MatrixXd& raw, const ArrayXb& pass,
                       const std::vector<std::string>& names);
// Blocks of each of njobs level-0 jobs: floor(B/njobs), one more for the first B mod njobs.
std::vector<int32_t> job_block_counts(int32_t B, int32_t njobs);
// True when trait i takes part in the analysis (all traits when no flags are set).
inline bool trait_analysed(const param& p, int i) {
  return p.pheno_pass.size() == 0 || p.pheno_pass(i);
}

// Progress text of a block's steps: to the run's log, or into `held` when
// blocks are fitted side by side (each block's text is shown afterwards, in
// block order).
class l0_progress {
 public:
  l0_progress(mstream& sout, std::ostringstream* held) : sout_(sout), held_(held) {}
  template <class T>
  l0_progress& operator<<(const T& v) {
    if (held_ != nullptr)
      *held_ << v;
    else
      sout_ << v;
    return *this;
  }
  l0_progress& operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (held_ != nullptr)
      manip(*held_);
    else
      sout_ << manip;
    return *this;
  }

 private:
  mstream& sout_;
  std::ostringstream* held_;
};

// ------------------------------------------------------- block linear algebra
// Masks G (bs x N) to the analysed samples, projects out the orthonormal
// covariate basis X (N x c), scales each variant to unit variance with dof
// degrees of freedom (scale in block_sd) and applies the MAF prior when
// alpha != -1 (freqs: bs allele frequencies). A scale below tol (or NaN)
// throws "!! Uh-oh, SNP <id> has low variance (=<scale>)." naming
// snps[first + v].
void residualize_block(Eigen::MatrixXd& G, const ArrayXb& mask, const Eigen::MatrixXd& X,
                       double dof, double tol, double alpha, const Eigen::MatrixXd& freqs,
                       Eigen::RowVectorXd& block_sd, const std::vector<snp>& snps, uint32_t first);
// Team of a block's passes over its bs x N entries (residualisation, G Y).
int block_pass_team(Eigen::Index bs, Eigen::Index N);
// out = G B computed by fixed tiles of G's rows on up to `team` threads (no
// more than the tiles), each tile
// over all of G's columns by one call of the library on one thread: the
// same values whatever the team.
void product_by_row_tiles(const Eigen::Ref<const Eigen::MatrixXd>& G, const Eigen::Ref<const Eigen::MatrixXd>& B,
                          Eigen::Ref<Eigen::MatrixXd> out, int team);
// The block's cross-validation matrices: the K-fold cross-products, or under
// leave-one-out the Gram, G Y and (without --test-l0) the eigen-decomposition
// of the Gram with V' G Y. Logs its step and time to sout.
void block_cv_matrices(const Eigen::MatrixXd& G, const Eigen::MatrixXd& Y, const param& params, ridgel0* r,
                       l0_progress log);
// K-fold cross-products: gtg_folds[k] = G_k G_k', gty_folds[k] = G_k Y_k and
// their sums gtg, gty, by fixed tiles on the team (the same values whatever
// its size).
void kfold_cross_products(const Eigen::MatrixXd& G, const Eigen::MatrixXd& Y,
                          const std::vector<int32_t>& fold_sizes, ridgel0& r);
// The same products as a list of tasks another loop of a team can take
// among its own: begin() sizes r's products and lists the tasks; run(q)
// computes task q on the calling thread with the library on one thread
// (tasks must be started in increasing order, as a dynamic loop hands them
// out: a task may wait for an earlier one of the same tile); finish(), once
// every task has run, throws the error of the lowest failing task, else adds
// the totals. G, Y and fold_sizes must outlive the tasks.
class fold_product_tasks {
 public:
  void begin(const Eigen::MatrixXd& G, const Eigen::MatrixXd& Y, const std::vector<int32_t>& fold_sizes,
             ridgel0& r);
  int64_t count() const { return n_tasks_; }
  int team() const { return team_; }  // the team the products alone take
  void run(int64_t q);
  void run_all();  // every task, on the products' own team
  void finish();
  // After begin(): G's rows are prepared by `prep`'s tasks, started before
  // these in the same loop; each task first waits for the rows it reads.
  void after(bed_prep_tasks* prep) { prep_ = prep; }
  // With after(prep): prep's tasks, then these, as one list (prep's first).
  int64_t count_with_prep() const;
  void run_with_prep(int64_t q);
  // That list in one loop on the larger of the two teams.
  void run_all_after();

 private:
  void wait_for_rows(Eigen::Index r0, Eigen::Index n) const;
  bed_prep_tasks* prep_ = nullptr;
  const Eigen::MatrixXd* G_ = nullptr;
  const Eigen::MatrixXd* Y_ = nullptr;
  const std::vector<int32_t>* sizes_ = nullptr;
  ridgel0* r_ = nullptr;
  std::unique_ptr<error_carry> errors_;
  Eigen::Index bs_ = 0, P_ = 0, gram_tiles_ = 0, y_tasks_ = 0, tiles_all_ = 0, gram_tasks_ = 0, n_tasks_ = 0;
  int team_ = 1;
  std::vector<Eigen::Index> start_;
  std::vector<std::pair<Eigen::Index, Eigen::Index>> tile_of_;
  std::vector<std::atomic<Eigen::Index>> runs_done_;
  std::vector<std::atomic<Eigen::Index>> folds_left_;
};
// G G' as one symmetric rank-k update (lower triangle, then mirrored).
void gram_matrix(const Eigen::Ref<const Eigen::MatrixXd>& G, Eigen::MatrixXd& out);
// Symmetric eigen-decomposition by LAPACK's divide-and-conquer solver: A is
// replaced by its eigenvectors, d receives the eigenvalues (ascending). The
// solver's scratch (about 2 n^2 doubles) is w.work and w.iwork, the caller's:
// one per thread that solves, kept between calls of the same size.
void sym_eigen(Eigen::MatrixXd& A, Eigen::VectorXd& d, eigen_workspace& w);

// The same decomposition in its three stages, so that the first can run for
// several matrices at once while the second takes a large workspace, and the
// eigenvectors V = Q Z need not be formed. tridiagonalize reduces A (lower
// triangle, brought into range first when its scale is extreme) to
// tridiagonal form, leaving the reflectors Q in A; tridiagonal_eigen puts the
// eigenvalues (ascending) in d and returns Z, the tridiagonal form's
// eigenvectors, which live in w (eigen_workspace_doubles(n) doubles) until
// its next use; it uses up t.offdiag. apply_reflectors replaces C (n rows) by
// Q C, or Q' C with transpose.
struct tridiagonal_form {
  Eigen::VectorXd diag, offdiag, tau;
  double sigma = 1;  // factor that brought A into range (1: none)
};
// tridiagonalize's own scratch is w.reduce.
void tridiagonalize(Eigen::MatrixXd& A, tridiagonal_form& t, eigen_workspace& w);
Eigen::Map<Eigen::MatrixXd> tridiagonal_eigen(tridiagonal_form& t, Eigen::VectorXd& d,
                                              eigen_workspace& w);
void apply_reflectors(const Eigen::MatrixXd& A, const tridiagonal_form& t, bool transpose,
                      Eigen::MatrixXd& C, eigen_workspace& w);
size_t eigen_workspace_doubles(Eigen::Index n);
// Floating-point operations of one fold's level-0 fits: a block of bs
// variants, n_k held-out samples, P traits and L0 penalties (per penalty a
// Cholesky factorisation and its solves, then the held-out predictions).
double level0_fold_flops(Eigen::Index bs, Eigen::Index n_k, Eigen::Index P, Eigen::Index L0);
// Ridge coefficients (A + lambda_j I)^-1 r of every penalty from a tridiagonal
// form of A: beta (n x P L0) holds one block of P columns per penalty. Each
// penalty takes one factorisation of the shifted tridiagonal matrix; where
// one fails (not positive definite in working precision) the coefficients
// come from the tridiagonal form's eigen-decomposition instead.
void ridge_from_tridiagonal(const Eigen::MatrixXd& A, tridiagonal_form& t,
                            const Eigen::MatrixXd& r, const Eigen::ArrayXd& lambda,
                            Eigen::MatrixXd& beta, eigen_workspace& w);

// Cholesky factor L (A = L L') of the n x n column-major matrix A in place of
// its lower triangle (the upper one is not read), by panels; false where A
// is not positive definite in working precision (a pivot not positive or
// not a number: A is then unspecified). `work` holds cholesky_work_size(n)
// doubles (null: the call allocates them).
size_t cholesky_work_size(Eigen::Index n);
bool cholesky_lower(double* A, Eigen::Index n, double* work = nullptr);
// Ridge coefficients b = (total - fold + lambda I)^-1 r of a fold's training
// matrix (the lower triangles of total and fold are read; b holds r on
// entry) by a Cholesky factorisation (cholesky_lower) of the shifted matrix, formed in
// `scratch` (resized to n^2 doubles and the factorisation's workspace). False where the factorisation fails
// (not positive definite in working precision) or gives a value that is not
// finite; b is then unspecified.
bool ridge_by_cholesky(const Eigen::MatrixXd& total, const Eigen::MatrixXd& fold, double lambda,
                       Eigen::Ref<Eigen::MatrixXd> b, std::vector<double>& scratch);
// Coefficients of every fold and penalty from the fold cross-products in l0:
// Other work whose tasks the fits' loop takes after its own, so that the
// team does not wait at the fits' last round: run(q) for q = 0 .. count - 1,
// started in increasing order, on a team of at least `team`; run keeps its
// errors (it must not throw).
struct l0_extra_tasks {
  int64_t count = 0;
  int team = 1;
  std::function<void(int64_t)> run;
};
// fold_beta[k] (bs x P L0, one block of P columns per penalty) solves
// (gtg - gtg_folds[k] + lambda_j I) b = gty - gty_folds[k]. Every (fold,
// penalty) pair is one task for one thread of a team of up to `team`
// (ridge_by_cholesky, in l0.fold_workspaces); a fold where one fails takes
// all its penalties from the tridiagonal form of its training matrix
// (ridge_from_tridiagonal; gtg_folds[k] then holds its reflectors).
// fold_done(k) runs once per fold when its coefficients are complete, on the
// thread that completed them. The values are the same whatever the team.
// Returns how many folds took the tridiagonal form.
int kfold_ridge_coefficients(ridgel0& l0, const Eigen::ArrayXd& lambda, std::vector<Eigen::MatrixXd>& fold_beta,
                             int team, const std::function<void(size_t)>& fold_done,
                             const l0_extra_tasks* extra = nullptr);

// What one K-fold level-0 fit reads and writes besides the records.
struct l0_fit_args {
  int32_t block = 0;                 // block counter b over the run (0-based)
  int32_t col0 = 0;                  // first prediction column: b L0, or 0 with --lowmem
  const Eigen::MatrixXd* G = nullptr;    // standardised block, bs x N
  const Eigen::MatrixXd* Y = nullptr;    // prepared traits, N x P (or y_work)
  const MatrixXb* masks = nullptr;       // per-trait masks, N x P
  const Eigen::MatrixXd* Y_raw = nullptr;    // raw traits, N x P (non-QT)
  const Eigen::MatrixXd* offsets = nullptr;  // null-model linear predictors, N x P (BT/CT)
  const Eigen::ArrayXd* lambdas = nullptr;   // level-0 penalties
  const std::vector<int>* kept_rows = nullptr;  // --test-l0: rows of G the fold products hold (null: all)
  bool defer_write = false;          // leave the level-0 files to write_block_l0_files
  std::ostringstream* held_log = nullptr;  // progress text goes here, not to the log (side by side)
  const l0_extra_tasks* extra = nullptr;  // other work the fits' loop takes after the fits (null: none)
};
// K-fold level-0 ridge of one block for every trait and penalty: held-out
// predictions standardised over each trait's analysed samples (0 for masked
// samples and for a column of zero spread), stored in l1 (and appended to the
// level-0 files with --lowmem); fold data on the first block; --print
// accumulators. Uses up l0->gtg (released); the fits of every fold and
// penalty share the team (kfold_ridge_coefficients).
void ridge_level_0(const l0_fit_args& a, in_files* files, param* params, ridgel0* l0,
                   ridgel1* l1, std::vector<MatrixXb>& masked_in_folds, mstream& sout);
// Appends columns col0 .. col0 + L0 - 1 of every analysed trait's level-0
// predictions (one block) to its level-0 file.
void write_block_l0_files(int64_t col0, in_files* files, param* params, ridgel1* l1, mstream& sout);
// Blocks level 0 runs side by side, each on one thread, in a run of
// `threads` threads: more than 1 when a block's work cannot fill the team
// (its fold solves take at most K threads, a leave-one-out block's
// decomposition one) and the blocks' matrices stay small; 1 with --test-l0,
// --print and --debug, whose per-block output is written as the block runs.
int level0_side_by_side(const param& p, int threads);
// True when level 0 (K-fold, blocks one at a time on a team of `threads`,
// PLINK 1 input) reads and prepares each next block before the fits of the
// one before, so the fits' loop can take its fold products: one more
// block's genotypes and fold products are then held (where they are not
// too large).
bool level0_reads_ahead(const param& p, int threads);
// Folds of a quantitative trait's K-fold level 1 (Q predictors) solved side
// by side, each on one thread, in a run of `threads` threads: more than 1
// where that is faster than one fold at a time and the folds' Q x Q matrices
// fit in memory.
int level1_fold_team(const param& p, Eigen::Index Q, bool uniform, int threads);
// Bytes one block of level 0 holds besides the run's shared matrices: its
// genotypes (bs x N), square working matrices, leave-one-out products and,
// with --lowmem, its level-0 predictions.
double level0_block_bytes(const param& p);
// Writes "<out>_block<b+1>.betas" of --print (one trait).
void write_block_betas(int32_t block, int32_t bs, const std::vector<snp>& snps, in_files* files,
                       param* params, mstream& sout);

// ------------------------------------------------------------ level-0 files
// Name of trait ph's level-0 file under prefix.
std::string l0_file_name(const std::string& prefix, int ph);
// Appends m (column-major doubles) in one write.
void write_l0_file(std::ofstream* file, const Eigen::Ref<const Eigen::MatrixXd>& m, mstream& sout);
// File size in bytes (0 when it cannot be examined).
uint64_t getSize(const std::string& name);
// Fills slot `slot` of the level-0 storage with trait ph's file(s).
void read_l0(const int& ph, const int& slot, in_files* files, param* params, ridgel1* l1,
             mstream& sout);
// Reads prefix_l0_Y<ph+1> (exactly n_cols columns of N rows) into columns
// first_col.. of slot `slot`; a "--run-l0" job's file (job given) must carry
// that job's identification.
struct l0_job_id;
void read_l0_chunk(const int& ph, const int& slot, const int& first_col, const int& n_cols,
                   const std::string& prefix, param* params, ridgel1* l1, mstream& sout,
                   const l0_job_id* job = nullptr);

// A "--run-l0" job's level-0 file begins with its identification: eight
// little-endian 64-bit words (a tag, then these fields), so that "--run-l1"
// refuses files of another job, trait, master file or sample set.
struct l0_job_id {
  uint64_t master_variants = 0;  // variants of the master file's header line
  uint64_t block_size = 0;       // block size of the master file's header line
  uint64_t job = 0;              // job number (1-based, the master file's line order)
  uint64_t job_blocks = 0;       // blocks of the job in the master file
  uint64_t samples = 0;          // samples of the genotype input (N)
  uint64_t sample_key = 0;       // fingerprint of the sample IDs and of the trait's analysed samples
  uint64_t trait_key = 0;        // fingerprint of the trait's name
  std::string trait;             // the trait's name (for messages; not in the file)
};
constexpr uint64_t kL0JobHeaderBytes = 64;
// Fingerprint of a text, and of the run's samples with one trait's mask.
uint64_t l0_text_key(const std::string& text);
uint64_t l0_sample_key(const std::map<std::string, uint32_t>& sample_index, const Eigen::Ref<const ArrayXb>& mask);
// The identification of trait ph's file of the job this "--run-l0" run is, or
// of job t (0-based) of a "--run-l1" run.
l0_job_id l0_own_job_id(int ph, const in_files& files, const param& params, const phenodt& pheno_data);
l0_job_id l0_expected_job_id(int ph, int t, const in_files& files, const param& params, const ridgel1& l1);
void write_l0_job_header(std::ofstream* file, const l0_job_id& id);

// ------------------------------------------------------------- other stages
// With --run-l1: the per-fold masks, traits and offsets level 0 would leave.
void set_mem_l1(in_files* files, param* params, filter* filters, ests* m_ests, geno_block* gblock,
                phenodt* pheno_data, ridgel1* l1, std::vector<MatrixXb>& masked_in_folds,
                mstream& sout);
// Leave-one-out level 0 (level0_loocv.cpp) and the block association test
// of --test-l0 (test_l0.cpp).
// The block's predictions go to columns col0 .. col0 + L0 - 1 of l0_preds;
// with write_files (and --lowmem) they are appended to the level-0 files.
void ridge_level_0_loocv(int32_t block, int64_t col0, const Eigen::MatrixXd& G, bool write_files,
                         in_files* files, param* params, phenodt* pheno_data, ridgel0* l0, ridgel1* l1,
                         mstream& sout, std::ostringstream* held_log = nullptr);
void test_assoc_block(const int& chrom, const int& block, ridgel0& l0, ridgel1& l1,
                      geno_block* gblock, phenodt* pheno_data, const snp* first,
                      const param& params, mstream& sout);

// Work that follows each fold's coefficients in the fits' loop: run(k, t)
// for tiles t = 0 .. per_fold - 1 of fold k, any thread, once fold k's
// coefficients are complete; fold_done(k) then follows the fold's last tile.
struct l0_fold_tiles {
  int64_t per_fold = 0;
  std::function<void(size_t, int64_t)> run;
};
// kfold_ridge_coefficients with tiles: the fits first, then the other work,
// then the tiles, fold by fold. A fold whose factorisation fails takes its
// fallback on the thread that completes it. The values are the same
// whatever the team.
int kfold_ridge_fits(ridgel0& l0, const Eigen::ArrayXd& lambda, std::vector<Eigen::MatrixXd>& fold_beta, int team,
                     const l0_fold_tiles& tiles, const std::function<void(size_t)>& fold_done,
                     const l0_extra_tasks* extra = nullptr);
