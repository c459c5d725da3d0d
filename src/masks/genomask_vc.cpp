// The mask builder's share of the gene-based tests: per set, the variants of
// each mask column in the "--vc-maxAAF" bin (membership rows), the ultra-rare
// flags, the collapsed ultra-rare column of each mask column and the IDs of
// the variants of the saved LD matrix.
#include <omp.h>

#include <algorithm>

#include "frame/parallel_errors.h"
#include "masks/masks.h"

namespace {

// Minor allele count of a decoded variant: its counted-allele count against
// the allele total of its samples.
double minor_count(const variant_block& vb) { return std::min(vb.mac, 2 * vb.ns - vb.mac); }

// Samples of `a` that are also in `b` (both ascending).
void keep_common(std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  a.swap(out);
}

// Entries of col become, per sample, the larger of theirs and (index, value)
// (both ascending in the sample; absent entries are 0, every value above 0).
// oi, ov: the caller's scratch (they come back holding col's old storage).
void merge_max(GenoMask::ur_column& col, const std::vector<int>& index, const std::vector<double>& value,
               std::vector<int>& oi, std::vector<double>& ov) {
  if (index.empty()) return;
  if (col.index.empty()) {
    col.index = index;
    col.value = value;
    return;
  }
  oi.clear();
  ov.clear();
  oi.reserve(col.index.size() + index.size());
  ov.reserve(col.index.size() + index.size());
  size_t a = 0, b = 0;
  while (a < col.index.size() || b < index.size()) {
    if (b == index.size() || (a < col.index.size() && col.index[a] < index[b])) {
      oi.push_back(col.index[a]);
      ov.push_back(col.value[a++]);
    } else if (a == col.index.size() || index[b] < col.index[a]) {
      oi.push_back(index[b]);
      ov.push_back(value[b++]);
    } else {
      oi.push_back(index[b]);
      ov.push_back(std::max(col.value[a++], value[b++]));
    }
  }
  col.index.swap(oi);
  col.value.swap(ov);
}

}  // namespace

int GenoMask::vc_bin() const {
  for (int b = 1; b < n_aaf_bins; b++)
    if (aafs[b - 1] == vc_aaf) return b;
  return -1;
}

void GenoMask::prep_set_vc_storage(vset& set, const Eigen::Ref<const Eigen::ArrayXd>& weights, int n_samples,
                                   vc_set_matrices& vc) const {
  const Eigen::Index m = weights.size();
  const int M = nmasks_total;
  set.Jmat.setConstant(m + M, M, false);
  set.ultra_rare_ind.setConstant(m, false);
  set.Gmat_sp_ur.resize(n_samples, M);
  set.Gmat_sp_ur.setZero();
  set.ur_non_miss.setConstant(n_samples, M, false);
  vc.Gsparse.resize(n_samples, m + M);
  vc.Gsparse.setZero();
  vc.w.setZero(m + M);
  vc.w.head(m) = weights;
  vc.w_a = vc.w;
}

void GenoMask::update_vc_chunk(int start, int n, Eigen::Index n_samples, const Eigen::Ref<const Eigen::ArrayXd>& /*weights*/,
                               const variant_block* all_snps_info, vset& setinfo, const std::vector<snp>& snpinfo) {
  const int B = n_aaf_bins;
  const int a = vc_bin();
  // The set's storage is there unless the masks are built for another use
  // (the LD-matrix mode).
  const bool storage = setinfo.ultra_rare_ind.size() >= start + n && setinfo.Jmat.rows() >= start + n &&
                       setinfo.Jmat.cols() == nmasks_total;

  // Ultra-rare flags; the ultra-rare variants that enter some column.
  std::vector<int> ur;
  for (int j = 0; j < n; j++) {
    if (all_snps_info[j].ignored) continue;
    const bool is_ur = minor_count(all_snps_info[j]) <= vc_collapse_MAC;
    if (storage) setinfo.ultra_rare_ind(start + j) = is_ur;
    if (is_ur && in_mask.row(j).any() && in_bin.row(j).any()) ur.push_back(j);
  }

  // Members of each mask column of the "--vc-maxAAF" bin, and the IDs of
  // the variants of the saved LD matrix.
  if (a > 0) {
    for (int m = 0; m < n_mask && storage; m++)
      for (int j = 0; j < n; j++) setinfo.Jmat(start + j, m * B + a) = in_mask(j, m) && in_bin(j, a);
    if (write_ld)
      for (int j = 0; j < n; j++)
        if (in_bin(j, a) && in_mask.row(j).any()) list_masks_ld.push_back(snpinfo[setinfo.snp_indices[start + j]].id);
  }

  // Each ultra-rare variant enters the collapsed column of the bin it enters
  // (the singleton bin, or a bin up to "--vc-maxAAF"): per sample the
  // largest dosage of the minor allele, missing counted as 0 (the column's
  // own weight is applied by the tests).
  if (ur.empty()) return;
  const Eigen::Index N = n_samples;
  if (!ur_started) {
    ur_cols.resize(nmasks_total);
    for (ur_column& col : ur_cols) col.clear();
    ur_samples = N;
    ur_started = true;
  }
  error_carry errors("collapsing the ultra-rare variants of a mask column");
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads) if (mask_loop_parallel(static_cast<double>(N) * ur.size(), nmasks_total))
  for (int c = 0; c < nmasks_total; c++)
    errors.run(c, [&] {
      const int m = c / B, b = c % B;
      if (b > 0 && aafs[b - 1] > vc_aaf) return;
      ur_column& D = ur_cols[c];
      bool entered = false;
      std::vector<int> missing;  // samples missing at every ultra-rare variant of the column in this chunk
      std::vector<int> other_index;
      std::vector<double> other_value;
      std::vector<int> merged_index;
      std::vector<double> merged_value;
      for (int j : ur) {
        if (!in_mask(j, m) || !in_bin(j, b) || (b > 0 && in_bin(j, b - 1))) continue;
        const std::vector<int>& idx = nz_index[j];
        const std::vector<double>& val = nz_value[j];
        if (all_snps_info[j].af > 0.5) {
          // The other allele: 2 - x at every observed sample (2 where x = 0).
          const std::vector<int>& miss = nz_missing[j];
          other_index.clear();
          other_value.clear();
          size_t a = 0, b = 0;
          for (Eigen::Index s = 0; s < N; s++) {
            if (b < miss.size() && miss[b] == s) {
              b++;
              continue;
            }
            double x = 0;
            if (a < idx.size() && idx[a] == s) x = val[a++];
            if (2 - x > 0) {
              other_index.push_back(static_cast<int>(s));
              other_value.push_back(2 - x);
            }
          }
          merge_max(D, other_index, other_value, merged_index, merged_value);
        } else {
          merge_max(D, idx, val, merged_index, merged_value);
        }
        if (!entered)
          missing = nz_missing[j];
        else if (!missing.empty())
          keep_common(missing, nz_missing[j]);
        entered = true;
      }
      if (!entered) return;
      // Observed: every sample but those missing at all of them (which keep
      // what earlier chunks gave them).
      if (!D.entered)
        D.missing.swap(missing);
      else
        keep_common(D.missing, missing);
      D.entered = true;
    });
  errors.rethrow();
}

void GenoMask::tally_vc() {
  if (!ur_started) return;
  const int B = n_aaf_bins;
  const Eigen::Index N = ur_samples;
  error_carry errors("adding up the ultra-rare bins of a mask");
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads) if (mask_loop_parallel(static_cast<double>(N) * B, n_mask))
  for (int m = 0; m < n_mask; m++)
    errors.run(m, [&] {
      const int p = m * B;
      std::vector<int> merged_index;
      std::vector<double> merged_value;
      for (int b = 0; b + 1 < B && aafs[b] <= vc_aaf; b++) {
        const int lo = p + b, hi = lo + 1;
        if (colset(hi)) {
          ur_column& H = ur_cols[hi];
          const ur_column& L = ur_cols[lo];
          merge_max(H, L.index, L.value, merged_index, merged_value);
          // Observed at one of the two columns' variants.
          if (L.entered) {
            if (!H.entered)
              H.missing = L.missing;
            else
              keep_common(H.missing, L.missing);
            H.entered = true;
          }
        }
        // Only the column of the "--vc-maxAAF" bin keeps the collapsed values.
        if (aafs[b] == vc_aaf)
          for (int c = p; c <= p + b; c++) ur_cols[c].clear();
      }
    });
  errors.rethrow();
}

void GenoMask::store_vc_columns(vset& setinfo) const {
  if (!ur_started || setinfo.ur_non_miss.cols() != nmasks_total) return;
  const Eigen::Index N = setinfo.ur_non_miss.rows();
  Eigen::SparseMatrix<double>& G = setinfo.Gmat_sp_ur;
  G.resize(N, nmasks_total);
  size_t total = 0;
  for (const ur_column& col : ur_cols) total += col.index.size();
  G.resizeNonZeros(static_cast<Eigen::Index>(total));
  size_t at = 0;
  for (int c = 0; c < nmasks_total; c++) {
    const ur_column& col = ur_cols[c];
    G.outerIndexPtr()[c] = static_cast<int>(at);
    std::copy(col.index.begin(), col.index.end(), G.innerIndexPtr() + at);
    std::copy(col.value.begin(), col.value.end(), G.valuePtr() + at);
    at += col.index.size();
    auto O = setinfo.ur_non_miss.col(c);
    O.setConstant(col.entered);
    if (col.entered)
      for (int s : col.missing) O(s) = false;
  }
  G.outerIndexPtr()[nmasks_total] = static_cast<int>(at);
}

void GenoMask::mark_vc_records(std::vector<variant_block>& recs) const {
  for (int c = 0; c < nmasks_total && c < static_cast<int>(recs.size()); c++) {
    if (!colset(c)) continue;
    const int b = c % n_aaf_bins;
    recs[c].col_vc = c;
    recs[c].skip_vc = b == 0 || aafs[b - 1] != vc_aaf;
    recs[c].mask_name = mask_list[c / n_aaf_bins].name;
  }
}

void GenoMask::release_vc_storage(vset& setinfo) {
  setinfo.Jmat.resize(0, 0);
  setinfo.ultra_rare_ind.resize(0);
  // A sparse matrix keeps its storage through resize and assignment: swapped out.
  Eigen::SparseMatrix<double>().swap(setinfo.Gmat_sp_ur);
  setinfo.ur_non_miss.resize(0, 0);
}
