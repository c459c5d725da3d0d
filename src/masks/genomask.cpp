// The mask builder: set-up of the run and of each set, folding the chunks of
// a set's variants into the mask columns, and finishing the masks of a set
// (cumulative bins, statistics, MAC filter, variant records).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "frame/parallel_errors.h"
#include "frame/text_utils.h"
#include "masks/masks.h"

// Builds burden masks: for each set of variants, one genotype column per combination of mask
// definition and frequency bin, column m * n_aaf_bins + b. prep_run and setBins fix the settings
// and bins for the run. For each set, prepMasks resets the state, updateMasks folds in the
// variants chunk by chunk, and computeMasks adds up the bins, computes statistics, applies the MAC
// filter and places the surviving columns behind the genotyped variants. The calls share Gtmp and
// its per-column state (col_started, col_missing, non_par, nsites, colset), so they must run in
// that order for each set.
GenoMask::~GenoMask() = default;

void GenoMask::prep_run(param& params, const in_files& files) {
  // Read before the next line overwrites min_mac with 0.5; in the other order the masks would be
  // filtered at 0.5 instead of the requested threshold. With weights the threshold is so small
  // that in effect a MAC of 0 is what fails it.
  params.min_MAC_mask = params.vc_with_weights ? 1e-200 : params.min_mac;
  params.min_mac = 0.5;
  take_max = params.mask_rule_max;
  take_comphet = params.mask_rule_comphet;
  w_loo = params.mask_loo;
  w_lodo = params.mask_lodo;
  write_masks = params.write_masks;
  write_snplist = params.write_mask_snplist;
  set_singletons = params.singleton_carriers_from_aaf;
  write_ld = params.vantor_save_ld;
  w_weights = params.vc_with_weights;
  vc_tests = params.vc_test != 0;
  verbose = params.verbose || params.debug;
  vc_aaf = params.vc_maxAAF;
  vc_collapse_MAC = params.skat_collapse_mac;
  n_threads = std::max(1, params.neff_threads);
  // The sum rule can give a sample more than two copies, which does not fit genotype counts, and
  // buildMask computes none for it.
  if (!take_max && !take_comphet) params.qlb_out = false;
  if (write_masks) gfile_prefix = files.out_file + "_masks";
}

// Turns the requested cutoffs into the sorted, distinct list aafs and derives the column layout
// from it. Later code relies on the ascending order: tally_masks carries each bin into the next
// wider one, and back() is read as the largest cutoff.
void GenoMask::setBins(param* params, mstream& sout) {
  aafs.clear();
  // Leave-one-out with "singleton" as its one bin leaves aafs empty, so K is 0 and a single bin
  // remains. Code that reads aafs.back() or aafs[b - 1] has to allow for this.
  const bool singleton_only = w_loo && params->aaf_bins_str.size() == 1 && params->aaf_bins_str[0] == "singleton";
  if (!singleton_only) {
    std::vector<double> v;
    if (params->aaf_bins_str.empty()) {
      v.push_back(default_aaf);
    } else {
      for (const std::string& e : params->aaf_bins_str) v.push_back(e == "all" ? 1.0 : convertDouble(e, params, sout));
    }
    // Added before sorting so that it becomes a bin of its own or merges with an equal cutoff.
    // place_masks later finds this bin by exact comparison with vc_aaf, which works because the
    // same double is stored here.
    if (vc_tests) v.push_back(vc_aaf);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (!vc_tests) {
      for (double x : v)
        if (x < min_aaf || x > 1) {
          std::ostringstream os;
          os.setf(std::ios::fixed);
          os.precision(6);
          os << min_aaf;
          throw "must specify values for --aaf-bins in [" + os.str() + ", 1]";
        }
      if (v.back() >= 0.5) sout << "WARNING: For computational efficiency, it is recommended that AAF cutoffs < 0.5\n";
    }
    aafs = v;
    max_aaf = aafs.back();
  }
  const int K = static_cast<int>(aafs.size());
  if (K > max_aaf_bins)
    throw "Number of AAF bins (=" + std::to_string(K) + ") above maximum (=" + std::to_string(max_aaf_bins) + ")\n";
  if (w_loo) {
    sout << burden_file_label(" * aaf cutoff") << ": ";
    if (K > 0)
      sout << aafs[0] << "\n";
    else
      sout << "singleton\n";
  } else {
    sout << burden_file_label(" * aaf cutoffs") << ": [ " << K << " : ";
    for (int i = 0; i < K; i++) sout << (i ? " " : "") << aafs[i];
    sout << " ] + singletons\n";
  }
  // Bin 0 holds the singletons and bin b >= 1 has the cutoff aafs[b - 1]. Cutoffs 0.01 and 0.05
  // thus give 3 bins, and with 4 masks 12 columns; mask 2 owns columns 6 to 8.
  n_aaf_bins = K + 1;
  n_mask = static_cast<int>(masks.size());
  nmasks_total = n_aaf_bins * n_mask;
  w_regions = params->w_regions || w_lodo || params->mask_loo_domain_mode;
  // Keeps the definitions as read, since prepMasks rebuilds mask_list from them for each set's own
  // regions.
  if (w_regions) base_masks = masks;
  mask_list = masks;
}

// Prepares the builder for one set. With regions the number of masks differs between sets, so
// n_mask and nmasks_total are recomputed before anything is sized by them. For example, 2
// definitions and 3 regions without leave-one-out give 2 * (3 + 1) = 8 masks.
void GenoMask::prepMasks(int n_samples, const std::string& setID) {
  if (w_regions) {
    mask_list.clear();
    // A set without regions gets an empty map here. Each definition then yields just its
    // unrestricted mask, or no mask at all under leave-one-out.
    std::map<std::string, uint64_t>& dm = regions[setID];
    for (const maskinfo& d : base_masks) {
      for (const auto& kv : dm) {
        maskinfo m = d;
        if (w_lodo) {
          m.region_name = "LODO_" + kv.first + ".";
          // The complement keeps variants that lie in at least one other region. Leaving out
          // region bit 010 drops a variant with bits 010 but keeps one with 011, which still
          // matches through bit 001.
          m.gene = ~kv.second;
        } else {
          m.region_name = kv.first + ".";
          m.gene = kv.second;
        }
        mask_list.push_back(m);
      }
      if (!w_loo) {
        maskinfo m = d;
        m.gene = ~uint64_t{0};
        mask_list.push_back(m);
      }
    }
    n_mask = static_cast<int>(mask_list.size());
    nmasks_total = n_mask * n_aaf_bins;
    // The output buffers depend on nmasks_total, which has just changed for this set.
    if (write_masks) reset_gvec();
  }
  // Each column gets its start values when a variant first enters it (see
  // updateMasks), or -3 (missing) when the bins are added up.
  Gtmp.resize(n_samples, nmasks_total);
  // Gtmp is resized without being filled, so col_started is what tells whether a column may be
  // read. Clearing it is essential: stale flags would let values of the previous set into this
  // one.
  colset.setConstant(nmasks_total, false);
  col_started.setConstant(nmasks_total, false);
  col_missing.resize(nmasks_total);  // emptied, keeping their storage for the next set
  for (std::vector<int>& c : col_missing) c.clear();
  if (!take_max) {
    non_par.setConstant(n_samples, nmasks_total, false);
    if (!take_comphet) nsites.setZero(nmasks_total);
  }
  for (std::vector<std::string>& l : list_masks) l.clear();
  if (write_snplist) list_snps.assign(nmasks_total, std::vector<std::string>());
  if (write_ld) list_masks_ld.clear();
  ur_started = false;
}

// Fills in_mask for the chunk: variant j belongs to mask m if they share a category bit and, with
// regions, also a region bit. Ignored variants keep a row of false and so enter no column. Index j
// counts within the chunk, while start + j is the position in the set.
void GenoMask::set_snp_masks(int start, int n, const variant_block* all_snps_info, const vset& setinfo,
                             std::vector<snp>& snpinfo, mstream& /*sout*/) {
  in_mask.setConstant(n, n_mask, false);
  for (int j = 0; j < n; j++) {
    if (all_snps_info[j].ignored) continue;
    // Looked up without inserting: builders of other sets may read the same variant.
    const auto& am = snpinfo[setinfo.snp_indices[start + j]].anno;
    auto it = am.find(setinfo.ID);
    const annoinfo a = it == am.end() ? annoinfo{} : it->second;
    for (int m = 0; m < n_mask; m++) {
      bool in = (a.category_bits & mask_list[m].id) != 0;
      // A variant whose region_bits are 0 fails even the unrestricted mask, because 0 & ~0 is
      // still 0.
      if (in && w_regions) in = (a.region_bits & mask_list[m].gene) != 0;
      in_mask(j, m) = in;
    }
  }
}

// Gives the largest cutoff when bin membership follows from the frequency in the genotypes: a
// variant above it that is not a singleton falls in no bin. Returns -1 when frequencies or
// singleton flags come from snpinfo instead, or when there are no cutoffs.
double GenoMask::entries_aaf_limit(const param& params) const {
  if (params.set_aaf || set_singletons || aafs.empty()) return -1;
  return aafs.back();
}

// Fills in_bin cumulatively: a variant is marked in every bin whose cutoff is at least its
// frequency. With cutoffs 0.01 and 0.05, a non-singleton at 0.004 is in bins 1 and 2, and one at
// 0.03 in bin 2 only. updateMasks narrows this down when it fills the columns.
void GenoMask::set_snp_aafs(int start, int n, bool aaf_given, const variant_block* all_snps_info,
                            vset& setinfo, const std::vector<snp>& snpinfo, mstream& /*sout*/) {
  in_bin.setConstant(n, n_aaf_bins, false);
  for (int j = 0; j < n; j++) {
    const variant_block& vb = all_snps_info[j];
    if (vb.ignored) continue;
    const snp& s = snpinfo[setinfo.snp_indices[start + j]];
    const bool single = set_singletons ? s.singleton : vb.singleton;
    const double aaf = aaf_given ? static_cast<double>(s.aaf) : vb.af;
    in_bin(j, 0) = single;
    for (int b = 1; b < n_aaf_bins; b++) in_bin(j, b) = (set_singletons && s.singleton) || aaf <= aafs[b - 1];
  }
}

// Folds one chunk into the columns. in_mask and in_bin must be filled first, because
// collect_entries uses them to skip variants that enter nothing. Each loop iteration writes only
// its own column and its own per-column state, so the columns can be built in parallel.
void GenoMask::updateMasks(int start, int n, param* params, filter* filters, const Eigen::Ref<const MatrixXb>& /*masks*/,
                           const Eigen::Ref<const Eigen::MatrixXd>& G, const Eigen::Ref<const Eigen::ArrayXd>& weights,
                           const variant_block* all_snps_info, vset& setinfo, std::vector<snp>& snpinfo,
                           mstream& sout, mask_variant_entries* entries) {
  set_snp_masks(start, n, all_snps_info, setinfo, snpinfo, sout);
  set_snp_aafs(start, n, params->set_aaf, all_snps_info, setinfo, snpinfo, sout);
  const ArrayXb& analysed = filters->analysis_mask;
  const Eigen::Index N = Gtmp.rows();
  const int B = n_aaf_bins;

  collect_entries(n, G, entries);

  // Sized before the parallel region: each thread then uses its own scratch list, and no thread
  // can resize the outer vector while another reads it.
  if (still_missing.size() < static_cast<size_t>(n_threads)) still_missing.resize(static_cast<size_t>(n_threads));
  // An exception may not leave an OpenMP region, so errors are kept per iteration and thrown again
  // after the loop.
  error_carry errors("building a mask column");
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads) if (mask_loop_parallel(static_cast<double>(N) * n, nmasks_total))
  for (int c = 0; c < nmasks_total; c++)
    errors.run(c, [&] {
      const int m = c / B, b = c % B;
      ArrayXb q = in_mask.col(m) && in_bin.col(b);
      // Counted before q is narrowed to this bin's own variants, so nsites is already cumulative
      // over the bins and tally_masks need not add it up. buildMask divides the frequency of a sum
      // mask by it.
      if (!take_max && !take_comphet) nsites(c) += static_cast<int>(q.count());
      if (write_snplist) append_snplist(c, q, start, setinfo, snpinfo);
      // A column takes only variants that the bin before it lacks; tally_masks adds the narrower
      // bins later. With cutoffs 0.01 and 0.05, a non-singleton at 0.004 is written to column 1
      // only, which saves repeating its update in column 2.
      if (b >= 1) q = q && !in_bin.col(b - 1);
      if (!q.any()) return;
      auto X = Gtmp.col(c);
      std::vector<int>& miss = col_missing[c];
      for (int j = 0; j < n; j++) {
        if (!q(j)) continue;
        const double w = weights(start + j);
        const std::vector<int>& mj = nz_missing[j];
        // Samples observed so far in the column: all but those missing at
        // every variant that entered it ("max": value at least 0; "sum" and
        // "comphet": flagged observed).
        if (!col_started(c)) {
          col_started(c) = true;
          if (take_max) {
            X.setZero();
            for (int s : mj) X(s) = -3;
          } else {
            // Under these rules -3 means "no non-zero value yet", not necessarily missing. Whether
            // the sample was observed is kept in non_par, and buildMask combines the two at the
            // end.
            X.setConstant(-3);
            non_par.col(c).setConstant(true);
            for (int s : mj) non_par(s, c) = false;
          }
          miss = mj;
        } else if (!miss.empty()) {
          std::vector<int>& still = still_missing[static_cast<size_t>(omp_get_thread_num())];
          still.clear();
          size_t k = 0;
          // Merge of two ascending lists that keeps only samples missing in both. With miss = {2,
          // 5, 9} and mj = {5, 7}, 5 stays missing, 2 and 9 become observed, and 7 is not added
          // because an earlier variant already observed it. Both lists must be sorted, or k would
          // run past a match.
          for (int s : miss) {
            while (k < mj.size() && mj[k] < s) k++;
            if (k < mj.size() && mj[k] == s) {
              still.push_back(s);
            } else if (take_max) {
              // Lifts -3 to 0, since the sample is observed at this variant; a carrier value is
              // applied further down.
              X(s) = std::max(X(s), 0.0);
            } else {
              non_par(s, c) = true;
            }
          }
          // Swapping avoids a copy and leaves the old list's storage with the thread for its next
          // merge.
          miss.swap(still);
        }
        const std::vector<int>& nzj = nz_index[j];
        const std::vector<double>& vj = nz_value[j];
        for (size_t e = 0; e < nzj.size(); e++) {
          const int s = nzj[e];
          const double v = w * vj[e];
          if (take_max) {
            X(s) = std::max(X(s), v);
          } else if (v != 0 && analysed(s)) {
            // The first value replaces the -3 instead of being added to it. Unweighted dosages 1
            // and then 2 take the column from -3 to 1 to 3; for comphet, buildMask caps that at 2.
            X(s) = X(s) >= 0 ? X(s) + v : v;
          }
        }
      }
    });
  errors.rethrow();
  // Runs before the swaps below, while the nz_ lists still hold this chunk.
  if (vc_tests) update_vc_chunk(start, n, Gtmp.rows(), weights, all_snps_info, setinfo, snpinfo);
  // The decoder's entries get their storage back for its next variants (the
  // builder keeps none of it between chunks).
  for (int j = 0; entries && j < n; j++) {
    // Variants scanned from G used the builder's own vectors, so there is nothing to hand back for
    // them.
    if (!nz_taken[j]) continue;
    nz_index[j].swap(entries[j].index);
    nz_value[j].swap(entries[j].value);
    nz_missing[j].swap(entries[j].missing);
  }
}

// Gives updateMasks one sparse form for both sources of genotypes: entries already filled by the
// decoder are swapped in without reading G, and the others are scanned from their dense column.
// Variants in no mask or no bin are left with empty lists. The lists must be in ascending sample
// order, which the scan yields by itself.
void GenoMask::collect_entries(int n, const Eigen::Ref<const Eigen::MatrixXd>& G, mask_variant_entries* entries) {
  // The values above 0 of each chunk variant that enters some mask, and its
  // missing samples (-3): the columns are then updated from these only.
  if (static_cast<int>(nz_index.size()) < n) {
    nz_index.resize(n);
    nz_value.resize(n);
    nz_missing.resize(n);
  }
  // Remembers which lists were borrowed, because filled is reset on taking them and can no longer
  // tell.
  nz_taken.assign(n, 0);
  for (int j = 0; j < n; j++) {
    nz_index[j].clear();
    nz_value[j].clear();
    nz_missing[j].clear();
    if (!in_mask.row(j).any() || !in_bin.row(j).any()) continue;
    if (entries && entries[j].filled) {
      quorvel_check(!entries[j].left_out);  // the decoder left out a variant that enters a mask
      nz_taken[j] = 1;
      nz_index[j].swap(entries[j].index);
      nz_value[j].swap(entries[j].value);
      nz_missing[j].swap(entries[j].missing);
      entries[j].filled = false;
      continue;
    }
    const double* g = G.col(j).data();
    for (Eigen::Index s = 0; s < G.rows(); s++) {
      if (g[s] == 0) continue;
      if (g[s] < 0) {
        nz_missing[j].push_back(static_cast<int>(s));
      } else {
        nz_index[j].push_back(static_cast<int>(s));
        nz_value[j].push_back(g[s]);
      }
    }
  }
}

// Folds one sparse variant into a finished column. Under max, every sample without a flag ends as
// -3 whatever its value. Under the other rules, samples without a flag and negative values leave
// the column as it is, so stored values 0, -3 and 2 turn a column of -3, 0 and 1 into 0, 0 and 3.
void GenoMask::apply_rule(Eigen::Ref<Eigen::ArrayXd> mask, const Eigen::SparseVector<double>& values,
                          const Eigen::Ref<const ArrayXb>& flags, bool force_max) const {
  if (take_max || force_max) {
    // Entries not stored count as 0; a negative (missing) value changes nothing.
    Eigen::ArrayXd dense = Eigen::ArrayXd::Zero(mask.size());
    for (Eigen::SparseVector<double>::InnerIterator it(values); it; ++it) dense(it.index()) = it.value();
    for (Eigen::Index s = 0; s < mask.size(); s++)
      if (dense(s) >= 0) mask(s) = std::max(mask(s), dense(s));
    for (Eigen::Index s = 0; s < mask.size(); s++)
      if (!flags(s)) mask(s) = -3;
    return;
  }
  for (Eigen::SparseVector<double>::InnerIterator it(values); it; ++it) {
    const Eigen::Index s = it.index();
    const double v = it.value();
    if (!flags(s) || v < 0) continue;
    if (mask(s) < 0)
      mask(s) = v;
    else if (v > 0)
      mask(s) += v;
  }
}

// Makes the bins cumulative, since updateMasks put variants only into their own bin. Within a mask
// the bins must run in ascending order, as each step adds a column that already contains all
// narrower ones: a sample with 1, -3 and 2 in three bins ends with 1, 1 and 3 under the sum rule.
// Different masks share no columns, so the parallel loop runs over masks.
void GenoMask::tally_masks(const param* params, const filter* filters, const Eigen::Ref<const MatrixXb>& /*masks*/) {
  const int B = n_aaf_bins;
  const ArrayXb& analysed = filters->analysis_mask;
  const Eigen::Index N = Gtmp.rows();
  error_carry errors("adding up the bins of a mask");
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads) if (mask_loop_parallel(static_cast<double>(N) * B, n_mask))
  for (int m = 0; m < n_mask; m++)
    errors.run(m, [&] {
      const int p = m * B;
      colset(p) = holds_data(p);
      for (int b = 0; b + 1 < B; b++) {
        const int lo = p + b, hi = lo + 1;
        // holds_data tests col_started first, so the unset storage of a column that no variant
        // entered is not read.
        colset(hi) = colset(lo) || holds_data(hi);
        if (!colset(hi)) continue;
        // Columns no variant entered are missing throughout.
        for (int c : {lo, hi})
          if (!col_started(c)) {
            Gtmp.col(c).setConstant(-3);
            col_started(c) = true;
          }
        if (take_max) {
          // Missing is -3, so the larger value is missing only where both columns are, and an
          // observed 0 wins over a missing value.
          Gtmp.col(hi) = Gtmp.col(hi).cwiseMax(Gtmp.col(lo));
        } else {
          for (Eigen::Index s = 0; s < N; s++) {
            const double v = Gtmp(s, lo);
            // Zeros and -3 carry nothing over; that a sample was observed in the narrower bin
            // passes through non_par below.
            if (v != 0 && analysed(s) && v >= 0) Gtmp(s, hi) = Gtmp(s, hi) >= 0 ? Gtmp(s, hi) + v : v;
          }
          non_par.col(hi) = non_par.col(hi) || non_par.col(lo);
        }
      }
    });
  errors.rethrow();
  if (vc_tests) tally_vc();
}

namespace {

// The pass of buildMask over a mask column when no sample counts as half
// (males on the non-PAR part of chrX) and no case/control counts are kept:
// samples not analysed become 0, missing ones -3 (or 0 where `observed`
// flags them); the sum of the values (in sample order, zeros left out, which
// changes no bit of it), the observed count, the homozygote counts (with
// count_homs) and the per-trait counts of the samples some trait leaves out.
// Returns the number of analysed samples left missing; n_nonzero counts the
// observed analysed samples whose value is not 0.
int64_t plain_mask_pass(Eigen::Ref<Eigen::VectorXd> X, const ArrayXb& analysed, const ArrayXb& masked_in_some_trait,
                        const bool* observed, bool count_homs, const Eigen::Ref<const MatrixXb>& masks, double& AC0,
                        double& N, int64_t& n_nonzero, variant_block* snp_data) {
  const Eigen::Index n = X.size();
  // The flags may cover fewer samples than the column; samples beyond them are treated as left out
  // by no trait.
  const Eigen::Index n_some = std::min<Eigen::Index>(n, masked_in_some_trait.size());
  const bool* an = analysed.data();
  const bool* some = masked_in_some_trait.data();
  double* x = X.data();
  double sum = 0;
  int64_t n_obs = 0, n_alt = 0, n_ref = 0, n_miss = 0, n_nz = 0;
  // Runs of 8 analysed zeros (most of a rare-variant mask) that no trait
  // leaves out only count as observed homozygotes of the other allele.
  constexpr int run = 8;
  const bool any_some = n_some > 0 && std::memchr(some, 1, static_cast<size_t>(n_some)) != nullptr;
  auto one = [&](Eigen::Index i) {
    if (!an[i]) {
      x[i] = 0;
      return;
    }
    double v = x[i];
    if (v < 0) {
      if (observed && observed[i]) {
        v = 0;
        x[i] = 0;
      } else {
        x[i] = -3;
        n_miss++;
        return;
      }
    }
    n_obs++;
    // A value of 1.5 or more counts as homozygous for the mask allele and one below 0.5 as
    // homozygous for the other; those between, such as 1, count as neither.
    n_alt += v >= 1.5;
    n_ref += v < 0.5;
    if (v != 0) {
      sum += v;
      n_nz++;
    }
    if (i < n_some && some[i]) update_trait_counts(static_cast<uint32_t>(i), v, v, 0, 0, snp_data, masks);
  };
  Eigen::Index i = 0;
  for (; i + run <= n; i += run) {
    bool zeros = true;
    // A missing value or a sample that is not analysed breaks the run, which then goes through
    // one() sample by sample. With 20 samples, two runs of 8 are tried and the last 4 are handled
    // by the loop after this one.
    for (int k = 0; k < run; k++) zeros &= an[i + k] & (x[i + k] == 0.0);
    for (int k = 0; zeros && any_some && k < run; k++) zeros = !(i + k < n_some && some[i + k]);
    if (zeros) {
      n_obs += run;
      n_ref += run;
    } else {
      for (int k = 0; k < run; k++) one(i + k);
    }
  }
  for (; i < n; i++) one(i);
  AC0 = sum;
  N = static_cast<double>(n_obs);
  n_nonzero = n_nz;
  if (count_homs) {
    snp_data->n_hom_alt += static_cast<int32_t>(n_alt);
    snp_data->n_hom_ref += static_cast<int32_t>(n_ref);
  }
  return n_miss;
}

}  // namespace

bool GenoMask::holds_data(int c) const {
  // "max": the samples missing at every variant that entered the column are
  // its only values below 0 (a column no variant entered is all missing).
  if (take_max) return col_started(c) && static_cast<Eigen::Index>(col_missing[c].size()) < Gtmp.rows();
  // Under the other rules the column stays at -3 until an analysed sample gets a non-zero value,
  // so a column in which samples were merely observed counts as holding no data.
  return col_started(c) && (Gtmp.col(c).array() >= 0).any();
}

// Turns one cumulative column into a testable variant: settles missing values, computes counts and
// frequencies, applies the MAC filter, recodes for the test and fills missing samples with the
// mean. Setting ignored drops the mask; the early returns then leave the column unfinished. With
// loo set, non_par is not consulted and the site count comes from nsites_loo.
void GenoMask::buildMask(int isnp, int chrom, uint32_t physpos, const param* params, const filter* filters,
                         const Eigen::Ref<const MatrixXb>& masks, const Eigen::Ref<const Eigen::MatrixXd>& ymat,
                         variant_block* snp_data, bool loo) {
  const bool nonPAR = in_non_par(chrom, physpos, params);
  auto X = Gtmp.col(isnp);
  prep_snp_stats(snp_data, params);
  // -1 means the zeros were not counted; only the short path near the end replaces it.
  snp_data->n_zero = -1;
  snp_data->info = 1;
  const bool rule_sum = !take_max && !take_comphet;
  if (take_comphet)
    for (Eigen::Index i = 0; i < X.size(); i++)
      if (X(i) > 2) X(i) = 2;
  // Rounded before the counts are taken, so that the statistics describe the same values that
  // make_genovec stores.
  if (params->dosage_mode && write_masks)
    for (Eigen::Index i = 0; i < X.size(); i++) X(i) = std::round(X(i));

  const ArrayXb& analysed = filters->analysis_mask;
  double AC0 = 0, AC = 0, M = 0, N = 0;
  // Analysed samples left missing (-3) by the pass below (-1: not counted).
  int64_t n_left_missing = -1, n_nonzero = 0;
  if (!(params->test_mode && nonPAR) && !params->af_cc && analysed.size() == X.size()) {
    n_left_missing = plain_mask_pass(X, analysed, filters->masked_in_some_trait,
                                     !take_max && !loo ? non_par.col(isnp).data() : nullptr,
                                     !params->split_by_pheno, masks, AC0, N, n_nonzero, snp_data);
    AC = AC0;
  } else {
  for (Eigen::Index i = 0; i < X.size(); i++) {
    if (!analysed(i)) {
      X(i) = 0;
      continue;
    }
    double v = X(i);
    if (v < 0) {
      if (!take_max && !loo && non_par(i, isnp)) {
        v = 0;
      } else {
        X(i) = -3;
        continue;
      }
    }
    X(i) = v;
    const bool male = params->test_mode && nonPAR && params->sex_codes[i] == 1;
    // A male on the non-PAR part of chrX coded 2 carries one copy, so AC gets 1 while AC0 keeps
    // the coded 2. The MAC uses AC there, whereas the mean and frequency use AC0.
    const double t = male ? v / 2 : v;
    AC0 += v;
    AC += t;
    M += male ? 1 : 0;
    N += 1;
    if (filters->masked_in_some_trait.size() > i && filters->masked_in_some_trait(i))
      update_trait_counts(static_cast<uint32_t>(i), v, t, male ? 1 : 0, 0, snp_data, masks);
    if (params->af_cc) update_af_cc(static_cast<uint32_t>(i), v, snp_data, masks, ymat);
    if (!params->split_by_pheno) {
      if (v >= 1.5)
        snp_data->n_hom_alt++;
      else if (v < 0.5)
        snp_data->n_hom_ref++;
      else if (male)  // a male on the non-PAR part of chrX carries one copy at most
        (v < 1 ? snp_data->n_hom_ref : snp_data->n_hom_alt)++;
    }
  }
  }
  snp_data->ns = N;
  // Stored before the MAC filter and before any flip or recoding, so the written masks include
  // those that fail the filter and keep the unrecoded values.
  if (write_masks) make_genovec(isnp, X.array(), filters);

  const double A = nonPAR ? AC : AC0;
  // Until now the per-trait arrays were updated only for samples that some trait leaves out. The
  // totals of the whole column are added here, and this has to precede the folding to the minor
  // allele below.
  snp_data->mac_trait += A;
  snp_data->ns_trait += static_cast<int>(N);
  if (!rule_sum) {
    snp_data->ns_male_trait += static_cast<int>(M);
    // Folds to the rarer allele using the number of copies possible. With N = 100, A = 198 gives
    // min(198, 2) = 2. On non-PAR chrX with 40 males only 160 copies are possible, so A = 150
    // gives 10.
    const double mac = nonPAR ? std::min(A, 2 * N - M - A) : std::min(A, 2 * N - A);
    const Eigen::ArrayXd ns_t = snp_data->ns_trait.cast<double>();
    if (nonPAR)
      snp_data->mac_trait = snp_data->mac_trait.min(2 * ns_t - snp_data->ns_male_trait.cast<double>() - snp_data->mac_trait);
    else
      snp_data->mac_trait = snp_data->mac_trait.min(2 * ns_t - snp_data->mac_trait);
    snp_data->mac = mac;
    if (mac < params->min_MAC_mask || N == 0) {
      snp_data->ignored = true;
      return;
    }
  } else {
    // A sum may exceed two copies per sample, so 2N is no upper limit and the total is kept
    // unfolded.
    snp_data->mac = A;
    if (N == 0) {
      snp_data->ignored = true;
      return;
    }
  }
  snp_data->ignored_trait = snp_data->mac_trait < params->min_MAC_mask;

  snp_data->af_trait += AC0;
  if (params->af_cc) {
    // Controls are total minus cases, so this must come before af_case is turned from a count into
    // a frequency.
    snp_data->af_control = snp_data->af_trait - snp_data->af_case;
    snp_data->ns_control = snp_data->ns_trait - snp_data->ns_case;
    snp_data->af_case = snp_data->af_case * 0.5 / snp_data->ns_case.cast<double>();
    snp_data->af_control = snp_data->af_control * 0.5 / snp_data->ns_control.cast<double>();
  }
  double mu = AC0 / N;
  // Half the mean number of copies: AC0 = 10 over N = 200 gives mu = 0.05 and a frequency of
  // 0.025. For a sum over 5 sites the block below divides this again, to 0.005 per site.
  snp_data->af = mu / 2;
  snp_data->af_trait = snp_data->af_trait * 0.5 / snp_data->ns_trait.cast<double>();
  if (rule_sum) {
    const double ns = loo ? nsites_loo(isnp) : nsites(isnp);
    if (ns > 0) {
      snp_data->af /= ns;
      snp_data->af_trait /= ns;
      if (params->af_cc) {
        snp_data->af_case /= ns;
        snp_data->af_control /= ns;
      }
    }
  }
  if (params->qlb_out && !rule_sum)
    compute_genocounts(params->trait_mode == 1 || params->trait_mode == 3, nonPAR, snp_data->mac, X,
                       snp_data->genocounts, params->sex_codes, filters->case_control_indices);

  snp_data->flipped = false;
  // Swaps the alleles so that the mean is at most 1, for example from 1.8 to 0.2; missing values
  // stay -3 for the imputation. Sums are excluded because 2 - X could be negative. The genotype
  // counts above were taken before this, on the unflipped values.
  if (params->use_spa && params->test_type == 0 && !rule_sum && mu > 1) {
    snp_data->flipped = true;
    for (Eigen::Index i = 0; i < X.size(); i++)
      if (X(i) >= 0) X(i) = 2 - X(i);
    mu = 2 - mu;
  } else if (params->test_type > 0) {
    if (params->dosage_mode)
      for (Eigen::Index i = 0; i < X.size(); i++) X(i) = X(i) < 0 ? X(i) : std::round(X(i));
    for (Eigen::Index i = 0; i < X.size(); i++) {
      if (X(i) < 0) continue;
      // Test type 1 codes carriers of one or two copies as 1. Test type 2 maps 2 to 1 and anything
      // up to 1 to 0, so S below counts the homozygotes that min_hom is compared with. The mean is
      // taken again because the recoding changed it.
      if (params->test_type == 1 && X(i) == 2) X(i) = 1;
      if (params->test_type == 2) X(i) = X(i) >= 1 ? X(i) - 1 : 0;
    }
    double S = 0;
    for (Eigen::Index i = 0; i < X.size(); i++)
      if (analysed(i) && X(i) >= 0) S += X(i);
    if (params->test_type == 2 && S < params->min_hom) {
      snp_data->ignored = true;
      return;
    }
    mu = S / N;
    if (mu < params->numerical_tolerance) {
      snp_data->ignored = true;
      return;
    }
  } else if (n_left_missing >= 0) {
    // The samples not analysed are 0 already: only the missing ones change.
    if (n_left_missing > 0)
      for (Eigen::Index i = 0; i < X.size(); i++)
        if (X(i) == -3) X(i) = mu;
    // The zeros of the finished column among the analysed samples, so that
    // the tests need not count them again.
    const int64_t zeros = static_cast<int64_t>(N) - n_nonzero + (mu != 0 ? 0 : n_left_missing);
    if (zeros <= INT32_MAX) snp_data->n_zero = static_cast<int32_t>(zeros);
    return;
  }
  mean_impute_g(X, mu, analysed);
}

// This text ends up in mask names and in the second allele, so changing its format changes the IDs
// in the output. Bin 0 is "singleton", a cutoff of exactly 1 is "all", and 0.01 prints as "0.01".
std::string GenoMask::bin_text(int b) const {
  if (b == 0 || aafs.empty()) return "singleton";
  const double x = aafs[b - 1];
  if (x == 1) return "all";
  std::ostringstream os;
  os << x;
  return os.str();
}

// Finishes a set and stores its masks as variants. n_used_masks is known only after finish_masks,
// so snpinfo and the genotype block are sized after it. finish_masks also counts the set's
// variants from snp_indices, which place_masks then replaces with the indices of the masks.
void GenoMask::computeMasks(param* params, filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                            const Eigen::Ref<const Eigen::MatrixXd>& ymat, geno_block* gblock,
                            std::vector<variant_block>& all_snps_info, vset& setinfo, std::vector<snp>& snpinfo,
                            mstream& sout) {
  finish_masks(params, filters, masks, ymat, all_snps_info, setinfo);
  if (vc_tests) store_vc_columns(setinfo);
  if (verbose && n_used_masks < nmasks_total)
    sout << "WARNING: " << (nmasks_total - n_used_masks) << "/" << nmasks_total
         << " masks fail MAC filter and will be skipped...";
  // The first n_geno_snps records are the genotyped variants; the masks of the previous set behind
  // them are overwritten.
  snpinfo.resize(n_geno_snps + n_used_masks);
  allocate_mat(gblock->genotypes, static_cast<int32_t>(Gtmp.rows()), n_used_masks);
  place_masks(*this, all_snps_info, setinfo, snpinfo, n_geno_snps, gblock->genotypes, 0);
}

void GenoMask::finish_masks(param* params, filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                            const Eigen::Ref<const Eigen::MatrixXd>& ymat, std::vector<variant_block>& all_snps_info,
                            const vset& setinfo) {
  if (static_cast<int>(all_snps_info.size()) < nmasks_total) all_snps_info.resize(nmasks_total);
  tally_masks(params, filters, masks);
  // Keeps the columns that hold variants before the MAC filter narrows colset; place_masks needs
  // both, one for output files and one for testing.
  written_cols = colset;

  error_carry errors("computing the statistics of a mask");
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads) if (mask_loop_parallel(static_cast<double>(Gtmp.rows()), nmasks_total))
  for (int c = 0; c < nmasks_total; c++)
    errors.run(c, [&] {
      if (!colset(c)) return;
      buildMask(c, setinfo.chrom, setinfo.pos, params, filters, masks, ymat, &all_snps_info[c]);
      colset(c) = !all_snps_info[c].ignored;
    });
  errors.rethrow();
  n_used_masks = static_cast<int>(colset.count());
  mask_build_counts& t = *build_counts;
  t.sets++;
  t.variants += static_cast<int64_t>(setinfo.snp_indices.size());
  t.masks_with_variants += static_cast<int64_t>(written_cols.count());
  t.masks_kept += n_used_masks;
}

// Explains a run that ended without a single mask, telling apart sets in which no variant reached
// a mask column from masks that all failed the MAC filter. Returns an empty string if any mask was
// kept or no set was processed.
std::string GenoMask::no_mask_warning(const param& params) const {
  const mask_build_counts& t = *build_counts;
  if (t.sets == 0 || t.masks_kept > 0) return "";
  std::ostringstream os;
  os << "WARNING: no mask was built: ";
  if (t.masks_with_variants == 0) {
    // (variants above the largest cutoff of a given AAF file left the sets already)
    if (t.variants == 0)
      os << "none of the " << t.sets << " sets has a variant under the AAF cutoffs of the masks";
    else
      os << "none of the " << t.variants << " variants of the " << t.sets
         << " sets falls under the AAF cutoffs of the masks";
    if (max_aaf > 0) os << " (the largest is " << max_aaf << ")";
  } else {
    os << "all " << t.masks_with_variants << " masks that hold variants (in " << t.sets
       << " sets) have a MAC below the threshold of " << params.min_MAC_mask << " (--minMAC)";
  }
  os << ".\n";
  return os.str();
}

// Copies the kept masks of builder w into the output, with k numbering them without gaps.
// snp_indices[k], all_snps_info[k] and column first_col + k of G must describe the same mask, so
// all are filled together and k advances last. Output goes through this object, while columns and
// mask list come from w, which may be the same object.
void GenoMask::place_masks(GenoMask& w, std::vector<variant_block>& all_snps_info, vset& setinfo,
                           std::vector<snp>& snpinfo, uint64_t first_pos, Eigen::MatrixXd& G, int first_col) {
  setinfo.snp_indices.resize(w.n_used_masks);
  std::vector<variant_block> kept;
  kept.reserve(w.n_used_masks);
  int k = 0;
  for (int m = 0; m < w.n_mask; m++) {
    for (int b = 0; b < n_aaf_bins; b++) {
      const int c = m * n_aaf_bins + b;
      if (!w.written_cols(c) && !w.colset(c)) continue;
      const std::string mask_text = w.mask_list[m].name + "." + bin_text(b);
      snp tmp;
      tmp.chrom = setinfo.chrom;
      tmp.physpos = setinfo.pos;
      // region_name is empty or ends with its own dot, giving IDs such as SET.MASK.0.01 or
      // SET.REGION.MASK.0.01.
      tmp.id = setinfo.ID + "." + w.mask_list[m].region_name + mask_text;
      tmp.allele1 = "ref";
      tmp.allele2 = mask_text;
      tmp.offset = first_pos + k;
      if (write_masks && w.written_cols(c)) {
        write_genovec(w.gvec[c]);
        write_genobim(tmp);
        if (write_setlist) append_setlist(c, tmp.id);
      }
      // Masks that failed the filter have been written above but take no position, so k stays as
      // it is.
      if (!w.colset(c)) continue;
      if (write_snplist) make_snplist(w.list_snps[c], tmp.id, setinfo.chrom, setinfo.pos);
      snpinfo[first_pos + k] = std::move(tmp);
      setinfo.snp_indices[k] = first_pos + k;
      G.col(first_col + k) = w.Gtmp.col(c);
      variant_block& vb = all_snps_info[c];
      vb.mask_name = w.mask_list[m].name;
      if (vc_tests) {
        vb.col_vc = c;
        // Of a mask's bins, only the one whose cutoff equals vc_aaf is left unskipped for the
        // variant component tests.
        vb.skip_vc = b == 0 || aafs[b - 1] != vc_aaf;
      }
      kept.push_back(std::move(vb));
      k++;
    }
  }
  if (write_setlist) make_setlist(setinfo.ID, setinfo.chrom, setinfo.pos);
  // Shrinks the vector to the kept masks; finish_masks enlarges it again for the next set.
  all_snps_info.swap(kept);
}

// Makes this builder a worker with the same definitions and settings as o. Working state such as
// Gtmp, colset or nsites is not copied, so prepMasks has to run before the first set. A new
// run-wide setting must be added here as well, or copies would keep their own value.
void GenoMask::copy_definitions(const GenoMask& o) {
  annotations = o.annotations;
  regions = o.regions;
  masks = o.masks;
  base_masks = o.base_masks;
  mask_out = o.mask_out;
  all_masks = o.all_masks;
  aafs = o.aafs;
  n_aaf_bins = o.n_aaf_bins;
  max_aaf = o.max_aaf;
  n_mask = o.n_mask;
  nmasks_total = o.nmasks_total;
  take_max = o.take_max;
  take_comphet = o.take_comphet;
  w_loo = o.w_loo;
  w_lodo = o.w_lodo;
  w_regions = o.w_regions;
  write_masks = o.write_masks;
  write_snplist = o.write_snplist;
  write_ld = o.write_ld;
  set_singletons = o.set_singletons;
  w_weights = o.w_weights;
  vc_tests = o.vc_tests;
  verbose = o.verbose;
  vc_aaf = o.vc_aaf;
  vc_collapse_MAC = o.vc_collapse_MAC;
  mask_list = o.mask_list;
  gblock_bytes = o.gblock_bytes;
  last_byte_mask = o.last_byte_mask;
  n_geno_snps = o.n_geno_snps;
  n_threads = o.n_threads;
  // Copies the pointer, not the counts, so that the totals of all builders meet in one place for
  // no_mask_warning.
  build_counts = o.build_counts;
  // Comes last because the buffers are sized from members copied above.
  if (write_masks) reset_gvec();
}

std::string mask_header_line(const GenoMask& bm, const param& params) {
  if (!params.build_masks || params.qlb_out) return "";
  return bm.build_header();
}
