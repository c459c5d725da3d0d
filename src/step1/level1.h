// Level 1 of step 1: screening of the level-0 predictors and the level-1
// penalty grids, the quantitative-trait level-1 ridge (K-fold and
// leave-one-out), and the helpers of the leave-one-chromosome-out (LOCO)
// prediction files. The routines of each trait type are declared with the
// records in step1/ridge_records.h; the Data drivers (output, predictions,
// file writers) in run/data.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "pheno/pheno.h"
#include "step1/ridge_records.h"

// Prepares trait ph's level-0 predictions (held in storage slot `slot`) for
// level 1: resets the usable flags, removal counts and penalty factors;
// screens the blocks with --select-l0 (--rm-l0-pct removal, or the upper-bound
// rule that keeps one unpenalised predictor of each strong block); drops the
// unusable columns in place; and, unless silent, turns the trait's level-1
// grid into penalties.
void check_l0(const int& ph, const int& slot, param* params, ridgel1* l1, const phenodt* pheno_data,
              mstream& sout, const bool& silent);

// Mean count of trait ph over its analysed samples (the count-trait
// penalties of level 1 are set from it).
double l1_mean_count(const phenodt& pheno_data, int ph);

// Trait ph's level-0 predictions made ready for level 1: read into slot 0
// when they live in files (slot ph otherwise) and screened (check_l0, with
// its messages and penalty conversion unless silent). Returns the slot.
int l1_load_trait(int ph, in_files* files, param* params, ridgel1* l1, const phenodt* pheno_data, mstream& sout,
                  bool silent);

// One chromosome's share of the level-1 predictors: chromosomes with blocks in
// run order, each owning n_cols consecutive columns of the reduced matrices.
struct l1_chrom_span {
  int chrom = 0;       // chromosome code
  int64_t first = 0;   // first column of the chromosome's predictors
  int64_t n_cols = 0;  // number of its predictors left after screening
};
std::vector<l1_chrom_span> l1_chrom_spans(const std::map<int, std::vector<int>>& chr_map, int L0,
                                          const Eigen::ArrayXi& removed_counts);

// Chunks of consecutive samples for work over n rows of `cols` doubles each:
// ceil(8 n cols / budget) chunks of floor(n / chunks) rows, the last taking
// the rest. Returns the first row of every chunk followed by n.
std::vector<int64_t> sample_chunks(int64_t n, int64_t cols, int64_t budget_bytes);

// Budget of one temporary matrix in the sample-chunked routines (bytes).
constexpr int64_t kChunkBudgetBytes = 1000LL * 1000000LL;

// LOCO file lines: the header ("FID_IID " and the keys of the analysed
// samples in byte-wise key order, each followed by a space) and one row
// ("<code> " then each value or "NA " for a sample masked for the trait).
std::string loco_header(const std::map<std::string, uint32_t>& sample_index,
                        const ArrayXb& analysis_mask);
std::string loco_row(const std::string& code, const Eigen::Ref<const Eigen::VectorXd>& v,
                     const std::map<std::string, uint32_t>& sample_index,
                     const ArrayXb& analysis_mask, const Eigen::Ref<const ArrayXb>& trait_mask);

// Whole milliseconds since t0 (truncated), for the "done (...ms)" lines.
inline int64_t l1_elapsed_ms(std::chrono::system_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t0).count();
}

// Per-chromosome parts of the K-fold level-1 predictions: for every
// chromosome span g and fold k, rows start_k .. start_k + n_k - 1 of column g
// get fold_rows(k)[:, span] times column `best` of betas[k] restricted to the
// span; a span without predictors gives a zero column. fold_rows(k) returns
// the n_k x P level-0 predictions of fold k.
template <class FoldRows>
void kfold_chrom_preds(const FoldRows& fold_rows, const std::vector<Eigen::MatrixXd>& betas, int best,
                       const std::vector<l1_chrom_span>& spans, const std::vector<int32_t>& sizes,
                       Eigen::MatrixXd& chrom_preds) {
  for (size_t g = 0; g < spans.size(); g++) {
    const l1_chrom_span& s = spans[g];
    if (s.n_cols <= 0) {
      chrom_preds.col(g).setZero();
      continue;
    }
    int64_t start = 0;
    for (size_t k = 0; k < sizes.size(); k++) {
      chrom_preds.col(g).segment(start, sizes[k]).noalias() =
          fold_rows(k).middleCols(s.first, s.n_cols) * betas[k].col(best).segment(s.first, s.n_cols);
      start += sizes[k];
    }
  }
}

// ---------------------------------------------- logistic and Poisson level 1
// The two generalised linear models of level 1: logistic (binary traits) and
// Poisson with log link (count traits). Both minimise, at penalty lambda,
//   NLL(beta) + lambda / 2 * sum_k (v_k beta_k)^2
// with the null-model linear predictor as a fixed offset (v_k in {0, 1}).
enum class l1_glm { logistic, poisson };

// Fixed settings of the level-1 fits.
constexpr double kL1TailEps = 2.220446049250313e-15;  // probability clamp of the fitted means
constexpr double kL1ScoreTol = 1e-4;      // largest absolute score component at convergence
constexpr double kL1HeldOutClamp = 1e-5;  // held-out probability clamp / fitted-mean floor
constexpr double kL1StepSlack = 1e-6;     // leave-one-out logistic: step accepted below F_old + slack
constexpr double kL1DevTol = 1e-8;        // leave-one-out logistic: relative change that makes a capped fit usable
constexpr int kL1KfoldHalvings = 100;     // K-fold: step halvings per iteration
constexpr int kL1LoocvHalvings = 25;      // leave-one-out logistic: step halvings per iteration

// H (lower triangle) += X' diag(sw) X, through Xw: a workspace of at least
// X's rows (kept between calls, so that the fits do not allocate per pass).
void add_weighted_gram(Eigen::MatrixXd& H, const Eigen::Ref<const Eigen::MatrixXd>& X,
                       const Eigen::Ref<const Eigen::ArrayXd>& sw, Eigen::MatrixXd& Xw);

// Level-1 iteration cap: --niter when given, else 100.
int l1_iteration_cap(const param& params);

// Leave-one-out logistic fit at one penalty over all samples (Newton steps
// on the penalised deviance with step halving), starting from beta; p and w
// are left at the last coefficients evaluated. chunks: row starts and N.
// True when the fit is usable.
bool run_log_ridge_loocv(const double& lambda, const Eigen::Ref<const Eigen::ArrayXd>& v,
                         const std::vector<int64_t>& chunks, Eigen::VectorXd& beta, Eigen::ArrayXd& p,
                         Eigen::ArrayXd& w, const Eigen::Ref<const Eigen::ArrayXd>& y,
                         const Eigen::Ref<const Eigen::MatrixXd>& X,
                         const Eigen::Ref<const Eigen::ArrayXd>& o, const Eigen::Ref<const ArrayXb>& a,
                         const param* params, mstream& sout);
// ADAM warm start of one penalty's logistic fit (mini-batches of 128 analysed
// samples drawn by a fresh MT19937 seeded 5489): moves beta only.
void run_log_ridge_loocv_adam(const int& ph, const double& lambda, const Eigen::Ref<const Eigen::ArrayXd>& v,
                              Eigen::VectorXd& beta, const Eigen::Ref<const Eigen::ArrayXd>& y,
                              const Eigen::Ref<const Eigen::MatrixXd>& X,
                              const Eigen::Ref<const Eigen::ArrayXd>& o, const Eigen::Ref<const ArrayXb>& a,
                              const param* params, mstream& sout);
// Poisson fit at one penalty over all samples (Newton steps, no halving);
// mu is left at the last coefficients evaluated. True when it converged.
bool run_ct_ridge_loocv(const double& lambda, const Eigen::Ref<const Eigen::ArrayXd>& v,
                        const std::vector<int64_t>& chunks, Eigen::VectorXd& beta, Eigen::ArrayXd& mu,
                        const Eigen::Ref<const Eigen::ArrayXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& X,
                        const Eigen::Ref<const Eigen::ArrayXd>& o, const Eigen::Ref<const ArrayXb>& a,
                        const param* params, mstream& sout);

// Adds one analysed held-out sample (trait i, penalty j) to the six
// cross-validation sums: its fitted mean from the linear predictor eta
// (logistic: clamped into [1e-5, 1 - 1e-5]; Poisson: floored at 1e-5), and
// its negative log-likelihood at that mean.
void add_held_out(l1_glm fam, double eta, double y, int i, int64_t j, ridgel1* l1);

// Largest useful penalty of the level-1 Cox path: 1000 max_q |X'g|_q.
double getCoxLambdaMax(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& g);

// Index of the smallest cross-validation criterion: the running minimum
// starts at 1e10, only a strictly smaller value replaces it, 0 when none does.
int best_l1_index(const Eigen::Ref<const Eigen::ArrayXd>& criterion);
