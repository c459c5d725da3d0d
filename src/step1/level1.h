// Level 1 of step 1: screening of the level-0 predictors and the level-1
// penalty grids, the quantitative-trait level-1 ridge (K-fold and
// leave-one-out), and the helpers of the leave-one-chromosome-out (LOCO)
// prediction files. The routines of each trait type are declared with the
// records in step1/ridge_records.h; the Data drivers (output, predictions,
// file writers) in frame/data.h.
#pragma once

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

// Index of the smallest cross-validation criterion: the running minimum
// starts at 1e10, only a strictly smaller value replaces it, 0 when none does.
int best_l1_index(const Eigen::Ref<const Eigen::ArrayXd>& criterion);
