// Leave-one-variant-out masks ("--mask-lovo"): for the one set, mask and
// cutoff named by the option, one mask per qualifying variant with that
// variant left out, plus the full mask. The masks are built and tested in
// batches of at most 128; every mask of a batch starts from one partial mask
// of the qualifying variants outside the batch.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <set>

#include "run/data.h"
#include "frame/parallel_errors.h"
#include "frame/text_utils.h"
#include "genetests/vc_tests.h"

namespace {

using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

constexpr int kBatch = 128;  // leave-one-out masks per batch

// Positions (0..n-1) of the qualifying variants that get a mask of their own.
std::vector<int> check_lovo_snplist(const std::vector<int>& qualifying, const std::vector<uint64_t>& set_indices,
                                    const std::vector<snp>& snpinfo, const std::string& file, mstream& sout) {
  // The result holds positions in `qualifying`, in ascending order, not variant indices;
  // getMask_loo uses them as columns of its sparse matrix. Without a file every qualifying variant
  // is taken, and an empty `qualifying` then gives an empty result rather than an error.
  std::vector<int> out;
  if (file.empty()) {
    for (int i = 0; i < static_cast<int>(qualifying.size()); i++) out.push_back(i);
    return out;
  }
  std::set<std::string> ids;
  Files f;
  f.openForRead(file, sout);
  std::string line;
  while (f.readLine(line)) ids.insert(line);
  f.closeFile();
  if (ids.empty()) throw std::string("no variants were specified in the '--lovo-snplist' file.");
  for (int i = 0; i < static_cast<int>(qualifying.size()); i++)
    if (ids.count(snpinfo[set_indices[qualifying[i]]].id)) out.push_back(i);
  if (out.empty()) throw std::string("none of the genotyped variants are present in the '--lovo-snplist' file.");
  return out;
}

}  // namespace

// Decides from one genotype column whether the variant enters the mask: it must pass the MAC
// filter, share an annotation category with the mask and fall in the cutoff or singleton bin.
// `is_ur` and `to_flip` are touched only for an accepted variant while gene-based tests are on,
// and `to_flip` is never set back to false, so the caller must pass both as false.
bool GenoMask::check_in_lovo_mask(const Eigen::Ref<const Eigen::ArrayXd>& Gvec, const filter& filters,
                                  const std::string& setID, snp& infosnp, bool& is_ur, bool& to_flip, double& maf,
                                  int chrom, const param* params) {
  // The range test is negated so that NaN, which fails both comparisons, is rejected too. It also
  // covers samples outside the analysis.
  for (Eigen::Index i = 0; i < Gvec.size(); i++)
    if (!(Gvec(i) >= -3 && Gvec(i) <= 2)) throw "out of bounds genotype value for variant '" + infosnp.id + "'";
  const bool nonPAR = in_non_par(chrom, infosnp.physpos, params);
  // S sums the diploid coding, AC counts alleles with males halved outside the PAR, c is the
  // number of observed samples and m the number of such males. With c = 10 and m = 4 the allele
  // total is 2 * 10 - 4 = 16, so AC = 15 means a minor count of 1.
  double S = 0, c = 0, AC = 0, m = 0, carriers = 0;
  bool warned = false;
  for (Eigen::Index i = 0; i < Gvec.size(); i++) {
    if (!filters.analysis_mask(i)) continue;
    const double x = Gvec(i);
    if (x > 0) carriers++;
    if (x == -3) continue;
    S += x;
    c++;
    if (nonPAR && params->sex_codes[i] == 1) {
      AC += x / 2;
      m++;
      if (!params->dosage_mode && x == 1 && !warned) {
        std::cerr << "WARNING: genotype is 1 for a male on chrX at " << infosnp.id
                  << " (males should coded as diploid).\n";
        warned = true;
      }
    } else {
      AC += x;
    }
  }
  if (!nonPAR) AC = S;
  const double AF = S / (2 * c);
  maf = AF > 1 - AF ? 1 - AF : AF;
  // The two singleton rules differ for a homozygous carrier: one woman with value 2 and nobody
  // else gives carriers == 1 but AC == 2, so only the carrier rule accepts the variant. The count
  // rule rounds, taking AC from 0.5 up to, but not including, 1.5.
  const bool single =
      params->singleton_carrier ? carriers == 1 : static_cast<int>(AC + 0.5) == 1;
  const double mac = std::min(2 * c - m - AC, AC);
  if (!(mac >= params->min_mac)) return false;
  const annoinfo& a = infosnp.anno[setID];
  if ((a.category_bits & mask_list[0].id) == 0) return false;
  bool in;
  // With more than one bin, aafs[0] is the cutoff, and it is inclusive. The value compared is the
  // frequency of the counted allele, not `maf`: when AF is used with a cutoff of 0.01, a variant
  // at 0.995 stays out although its minor allele is rare.
  if (n_aaf_bins > 1) {
    const double f = params->set_aaf ? static_cast<double>(infosnp.aaf) : AF;
    in = aafs[0] >= f;
  } else {
    in = set_singletons ? infosnp.singleton : single;
  }
  if (in && vc_tests) {
    is_ur = mac <= vc_collapse_MAC;
    if (AF > 0.5) to_flip = true;
  }
  return in;
}

void GenoMask::collapse_mask_chunk(const Eigen::Ref<const Eigen::ArrayXi>& outside,
                                   const Eigen::SparseMatrix<double>& G, const Eigen::Ref<const Eigen::ArrayXd>& weights,
                                   Eigen::ArrayXd& partial, const ArrayXb& analysed) const {
  // Starting at -3 lets a sample count as missing until apply_rule gives it a value. If the batch
  // holds all qualifying variants, `outside` is empty and the whole column stays -3.
  partial.setConstant(G.rows(), -3);
  for (Eigen::Index k = 0; k < outside.size(); k++) {
    const int v = outside(k);
    const Eigen::SparseVector<double> col = G.col(v) * weights(v);
    apply_rule(partial, col, analysed, false);
  }
}

// Fills Gtmp with one column per batch variant: the partial mask combined with the other variants
// of the batch. It also resets nmasks_total and colset, so it must run before buildMask works on
// the batch's columns. When `last` is set the batch must not be empty, because the full mask is
// derived from column m - 1.
void GenoMask::updateMasks_loo(const Eigen::Ref<const Eigen::ArrayXi>& batch, bool last, int n_total,
                               const Eigen::SparseMatrix<double>& G, const Eigen::Ref<const Eigen::ArrayXd>& weights,
                               const Eigen::ArrayXd& partial, const ArrayXb& analysed) {
  const int m = static_cast<int>(batch.size());
  const int n_cols = m + (last ? 1 : 0);
  const Eigen::Index N = G.rows();
  nmasks_total = n_cols;
  Gtmp.resize(N, n_cols);
  colset.setConstant(n_cols, true);
  // The batch's variants, dense and weighted; missing values stay negative.
  Eigen::MatrixXd D(N, m);
  for (int k = 0; k < m; k++) {
    D.col(k) = Eigen::VectorXd(G.col(batch(k)));
    for (Eigen::Index i = 0; i < N; i++)
      if (D(i, k) > 0) D(i, k) *= weights(batch(k));
  }
  const bool rule_max = take_max;
  error_carry errors("building a leave-one-out mask");
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads) if (mask_loop_parallel(static_cast<double>(N) * m, m))
  // Each column is combined anew from the partial mask, about m * m * N steps, since a maximum
  // cannot be undone by taking one variant back out. Threads write only their own column of Gtmp
  // and share D and `partial` for reading.
  for (int j = 0; j < m; j++)
    errors.run(j, [&] {
      for (Eigen::Index i = 0; i < N; i++) {
        if (!analysed(i)) {
          Gtmp(i, j) = partial(i);
          continue;
        }
        // Under the maximum rule a sample missing at every variant ends at -3. Otherwise the start
        // is lifted to 0, so a partial value of -3 followed by a dosage of 1 gives 1, not -2, and
        // a sample missing everywhere gets 0.
        double v = rule_max ? partial(i) : std::max(0.0, partial(i));
        for (int k = 0; k < m; k++) {
          if (k == j) continue;
          const double d = D(i, k);
          if (d < 0) continue;
          v = rule_max ? std::max(v, d) : v + d;
        }
        Gtmp(i, j) = v;
      }
    });
  errors.rethrow();
  if (last) {
    // The full mask: the last leave-one-out column with its own variant back.
    Gtmp.col(m) = Gtmp.col(m - 1);
    const Eigen::SparseVector<double> col = G.col(batch(m - 1)) * weights(batch(m - 1));
    Eigen::ArrayXd full = Gtmp.col(m).array();
    apply_rule(full, col, analysed, false);
    Gtmp.col(m) = full.matrix();
  }
  if (!take_max && !take_comphet) {
    // The site count covers all qualifying variants, not just the batch: with n_total = 300 it is
    // 299 for a leave-one-out mask and 300 for the full one.
    nsites_loo.setConstant(n_cols, n_total - 1);
    if (last) nsites_loo(m) = n_total;
  }
}

// Reads the set once, then per batch builds the masks, drops those failing the MAC filter, places
// the rest in Gblock and snpinfo as if they were variants, and tests them. Records of the tested
// masks leave through all_snps_info, which comes back empty when skip_test is on.
// `set.snp_indices` is overwritten along the way, hence the copy of the variants' own indices.
void Data::getMask_loo(int chrom, int set_index, std::vector<std::vector<unsigned char>>& snp_data,
                       std::vector<uint32_t>& insize, std::vector<uint32_t>& outsize,
                       std::vector<variant_block>& all_snps_info) {
  const auto t_set = clock_type::now();
  vset& set = bm.setinfo[chrom - 1][set_index];
  const int m = static_cast<int>(set.snp_indices.size());
  const int32_t N = static_cast<int32_t>(params.n_geno_samples);
  const std::vector<uint64_t> all_indices = set.snp_indices;

  sout << "\n     -reading in genotypes..." << std::flush;
  auto t0 = clock_type::now();
  bm.prepMasks(N, set.ID);
  // The set's variants, read in chunks of --bsize (values not imputed), and
  // the qualifying ones kept sparse.
  std::vector<int> qualifying;
  std::vector<char> q_ur, q_flip;  // per qualifying variant: ultra-rare, to be flipped (gene-based tests)
  std::vector<double> q_maf;       // per qualifying variant: minor allele frequency
  std::vector<Eigen::Triplet<double>> trip;
  const bool decode = params.file_type == "bed" || (params.file_type == "bgen" && params.bgen_fast_path);
  const int bs = std::max(1, params.block_size);
  std::vector<variant_block> recs;
  for (int o = 0; o < m; o += bs) {
    const int size = std::min(bs, m - o);
    allocate_mat(Gblock.genotypes, N, size);
    const std::vector<uint64_t> idx(all_indices.begin() + o, all_indices.begin() + o + size);
    recs.resize(size);
    readChunk(idx, chrom, snp_data, insize, outsize, recs);
    for (int k = 0; k < size; k++) {
      if (decode)
        parseSNP(k, chrom, &snp_data[k], insize.empty() ? 0 : insize[k], outsize.empty() ? 0 : outsize[k],
                 &params, &in_filters, pheno_data.masks, pheno_data.phenotypes_raw, &snpinfo[idx[k]], &Gblock,
                 &recs[k], sout);
      bool ur = false, flip = false;
      double maf = 0;
      if (!bm.check_in_lovo_mask(Gblock.genotypes.col(k).array(), in_filters, set.ID, snpinfo[idx[k]], ur, flip, maf,
                                 snpinfo[idx[k]].chrom, &params))
        continue;
      const int col = static_cast<int>(qualifying.size());
      // Three numberings meet here: o + k is the position in the set, idx[k] the index in snpinfo,
      // and `col` counts qualifying variants only. Later steps work with the last and go back
      // through `qualifying` and all_indices. With chunks of 100, k = 5 in the second chunk is set
      // position 105.
      qualifying.push_back(o + k);
      q_ur.push_back(ur);
      q_flip.push_back(flip);
      q_maf.push_back(maf);
      for (int32_t i = 0; i < N; i++) {
        const double x = Gblock.genotypes(i, k);
        // Missing values are stored as -3 because they are not zero, so an absent entry means an
        // observed 0.
        if (x != 0) trip.emplace_back(i, col, x);
      }
    }
  }
  const int n = static_cast<int>(qualifying.size());
  bm.build_counts->sets++;
  bm.build_counts->variants += static_cast<int64_t>(all_indices.size());
  Eigen::SparseMatrix<double> Gsp(N, n);
  Gsp.setFromTriplets(trip.begin(), trip.end());
  Eigen::ArrayXd weights = Eigen::ArrayXd::Ones(n);
  if (params.vc_with_weights && !get_custom_weights(set.ID, weights, snpinfo, qualifying, all_indices)) {
    sout << "\n     -WARNING: all variants have 0 weights (set will be skipped)\n";
    // Clearing both lists leaves the caller no variant of this set to test.
    set.snp_indices.clear();
    all_snps_info.clear();
    return;
  }
  sout << "done (" << ms_since(t0) << "ms)\n";

  const std::vector<int> loo = check_lovo_snplist(qualifying, all_indices, snpinfo, params.lovo_snplist, sout);
  const int L = static_cast<int>(loo.size());
  // The batch count is rounded up: L = 300 gives s = 128 and B = 427 / 128 = 3, that is batches of
  // 128, 128 and 44, the last with the full mask as a 45th column. With L = 0, s is 0 too, so B is
  // set without dividing and the batch loop does not run.
  const int s = std::min(L, kBatch);
  const int B = L == 0 ? 0 : (L + s - 1) / s;
  sout << "     -splitting into " << B << " chunk" << (B >= 2 ? "s" : "") << " of size " << s << " (" << L
       << " LOVO masks in total)\n";

  // Gene-based tests (not in the LD-matrix mode): the weighted genotype
  // matrix of the qualifying variants, once per set.
  const bool vc = params.vc_test != 0 && !params.compute_corr;
  // The flags are collected as char because vector<bool> has no contiguous storage to map.
  const ArrayXb ur = Eigen::Map<const Eigen::Array<char, Eigen::Dynamic, 1>>(q_ur.data(), n).cast<bool>();
  const ArrayXb flip = Eigen::Map<const Eigen::Array<char, Eigen::Dynamic, 1>>(q_flip.data(), n).cast<bool>();
  vc_set_matrices set_vc;
  std::vector<std::string> q_ids;  // rows of the saved LD matrices
  if (vc && n > 0) {
    set_vc.w = weights;
    set_vc.w_a = weights;
    update_vc_gmat(set_vc.Gsparse, set_vc.w, set_vc.w_a, Gsp, ur, flip,
                   Eigen::Map<const Eigen::ArrayXd>(q_maf.data(), n), in_filters.analysis_mask, params);
    if (params.trait_mode == 1)
      check_cc_correction(set_vc.Gsparse, set_vc.w, pheno_data.covariates, m_ests, firth_est, res,
                          pheno_data.phenotypes_raw, pheno_data.masks, params);
    for (int j = 0; j < n; j++) q_ids.push_back(snpinfo[all_indices[qualifying[j]]].id);
  }

  const maskinfo& mk = bm.mask_list[0];
  const std::string bt = bm.n_aaf_bins > 1 ? bm.bin_text(1) : "singleton";
  const std::string mask_text = mk.name + "." + bt;
  // Mask entries go into snpinfo from index G0 on, behind the genotyped variants. Each batch
  // reuses those slots, so an entry lasts only until the next batch replaces it.
  const uint64_t G0 = bm.n_geno_snps;
  std::vector<variant_block> results;
  Eigen::ArrayXd partial(N), ur_partial(N);
  for (int b = 0; b < B; b++) {
    set.snp_indices = all_indices;
    const int first = b * s, count = std::min(s, L - first);
    const bool last = b + 1 == B;
    const int n_cols = count + (last ? 1 : 0);
    t0 = clock_type::now();
    sout << "      +chunk #" << (b + 1) << " (" << n_cols << " LOVO masks)\n       -"
         << (vc ? "computing gene-based tests and " : "") << "building masks..." << std::flush;
    Eigen::ArrayXi batch(count);
    for (int k = 0; k < count; k++) batch(k) = loo[first + k];
    // Whatever is not in the batch goes into the partial mask, including qualifying variants that
    // the snplist file does not name: those are never left out. For n = 5 and batch {1, 3},
    // `outside` is {0, 2, 4}.
    std::vector<char> in_batch(n, 0);
    for (int k = 0; k < count; k++) in_batch[batch(k)] = 1;
    std::vector<int> out_pos;
    for (int j = 0; j < n; j++)
      if (!in_batch[j]) out_pos.push_back(j);
    const Eigen::Map<const Eigen::ArrayXi> outside(out_pos.data(), static_cast<Eigen::Index>(out_pos.size()));
    bm.collapse_mask_chunk(outside, Gsp, weights, partial, in_filters.analysis_mask);
    bm.updateMasks_loo(batch, last, n, Gsp, weights, partial, in_filters.analysis_mask);
    if (vc) {
      bm.collapse_ur_chunk(outside, Gsp, ur, flip, weights, ur_partial, in_filters.analysis_mask);
      bm.update_ur_loo(batch, last, Gsp, ur, flip, weights, ur_partial, in_filters.analysis_mask, set);
    }

    // Statistics and MAC filter of every mask of the batch.
    std::vector<variant_block> batch_recs(n_cols);
    error_carry errors("computing the statistics of a mask");
#pragma omp parallel for schedule(dynamic, 1) num_threads(params.neff_threads) if (mask_loop_parallel(N, n_cols))
    for (int c = 0; c < n_cols; c++)
      errors.run(c, [&] {
        bm.buildMask(c, set.chrom, set.pos, &params, &in_filters, pheno_data.masks, pheno_data.phenotypes_raw,
                     &batch_recs[c], true);
      });
    errors.rethrow();
    int K = 0;
    for (const variant_block& vb : batch_recs) K += vb.ignored ? 0 : 1;
    bm.n_used_masks = K;
    bm.build_counts->masks_with_variants += n_cols;
    bm.build_counts->masks_kept += K;
    if (bm.verbose && K < n_cols) sout << "WARNING: " << (n_cols - K) << "/" << n_cols << " masks fail MAC filter...";

    set.snp_indices.resize(K);
    // The resize may move snpinfo's storage, so it has to come before the loop below takes a
    // reference to the left-out variant.
    snpinfo.resize(G0 + K);
    allocate_mat(Gblock.genotypes, N, K);
    std::vector<variant_block> kept;
    kept.reserve(K);
    int k = 0;
    for (int c = 0; c < n_cols; c++) {
      if (batch_recs[c].ignored) continue;
      snp tmp;
      tmp.chrom = set.chrom;
      tmp.id = set.ID + "." + mk.region_name + mask_text;
      tmp.physpos = set.pos;
      // With an empty region_name, a leave-one-out mask is called, for example, S.M1.singleton_v7
      // and sits at the position of v7; the full mask keeps S.M1.singleton and the set's position.
      if (c < count) {
        const snp& left_out = snpinfo[all_indices[qualifying[batch(c)]]];
        tmp.id += "_" + left_out.id;
        tmp.physpos = left_out.physpos;
      }
      tmp.allele1 = "ref";
      tmp.allele2 = mask_text;
      tmp.offset = G0 + k;
      snpinfo[G0 + k] = tmp;
      set.snp_indices[k] = G0 + k;
      Gblock.genotypes.col(k) = bm.Gtmp.col(c);
      batch_recs[c].mask_name = mk.name;
      if (vc) {
        // Dropped masks leave gaps in c but not in k. Genotype columns and snpinfo slots follow k,
        // whereas Jmat, Gmat_sp_ur and ur_non_miss are laid out by c, so the record must keep c.
        // If the second of three masks is dropped, the kept records carry col_vc 0 and 2.
        batch_recs[c].col_vc = c;
        batch_recs[c].skip_vc = false;
      }
      kept.push_back(std::move(batch_recs[c]));
      k++;
    }
    if (vc) {
      // The batch's masks hold the qualifying variants that are not
      // ultra-rare (each leave-one-out mask without its own variant), and
      // their collapsed ultra-rare columns.
      GenoMask::lovo_vc_membership(batch, last, ur, set.Jmat);
      // The set's matrix and weights are copied for each batch, because n_cols further columns for
      // the masks follow the n variants and their number can change. They start empty with weight
      // 0. conservativeResize is needed since a plain resize of a sparse matrix drops its values.
      vc_set_matrices batch_vc;
      batch_vc.Gsparse = set_vc.Gsparse;
      batch_vc.Gsparse.conservativeResize(N, n + n_cols);
      batch_vc.w.setZero(n + n_cols);
      batch_vc.w_a.setZero(n + n_cols);
      batch_vc.w.head(n) = set_vc.w;
      batch_vc.w_a.head(n) = set_vc.w_a;
      vc_writer.ids = &q_ids;
      vc_writer.name = &set.ID;
      run_vc_tests(*this, set, batch_vc, kept);
    }
    sout << "done (" << ms_since(t0) << "ms)\n";

    if (!params.skip_test && K > 0) {
      t0 = clock_type::now();
      sout << "       -computing association tests..." << std::flush;
      compute_tests_mt(chrom, set.snp_indices, snp_data, insize, outsize, kept);
      sout << "done (" << ms_since(t0) << "ms)\n";
      for (variant_block& vb : kept) results.push_back(std::move(vb));
    }
  }
  if (vc) {
    GenoMask::release_vc_storage(set);
    vc_writer.ids = nullptr;  // the IDs were this call's own
    vc_writer.name = nullptr;
  }
  sout << "     -> done (" << ms_since(t_set) << "ms)\n";
  all_snps_info.swap(results);
}

namespace {

// Minor-allele dosage of qualifying variant v per sample (the other
// allele's when flipped); -3 outside the analysis and where missing. The
// collapsed column's own weight is applied by the gene-based tests.
void ur_values(const Eigen::SparseMatrix<double>& G, int v, bool flip, double, const ArrayXb& analysed,
               Eigen::ArrayXd& out) {
  // Missing is tested before flipping, otherwise -3 would become 2 - (-3) = 5 and pass for an
  // observed dosage. Entries absent from the sparse column are observed zeros, so a flipped
  // variant gives 2 there.
  out = Eigen::ArrayXd::Zero(G.rows());
  for (Eigen::SparseMatrix<double>::InnerIterator it(G, v); it; ++it) out(it.index()) = it.value();
  for (Eigen::Index s = 0; s < out.size(); s++) {
    const double x = out(s);
    out(s) = (!analysed(s) || x < 0) ? -3 : (flip ? 2 - x : x);
  }
}

}  // namespace

void GenoMask::collapse_ur_chunk(const Eigen::Ref<const Eigen::ArrayXi>& outside, const Eigen::SparseMatrix<double>& G,
                                 const ArrayXb& ultra_rare, const ArrayXb& flip,
                                 const Eigen::Ref<const Eigen::ArrayXd>& weights, Eigen::ArrayXd& ur_partial,
                                 const ArrayXb& analysed) const {
  // A final -3 means that no outside ultra-rare variant was observed for the sample. An observed 0
  // already lifts it: the values missing, 0, 1, missing run as -3, 0, 1, 1. update_ur_loo reads
  // the observed samples off this sign.
  ur_partial.setConstant(G.rows(), -3);
  Eigen::ArrayXd x;
  for (Eigen::Index k = 0; k < outside.size(); k++) {
    const int v = outside(k);
    if (!ultra_rare(v)) continue;
    ur_values(G, v, flip(v), weights(v), analysed, x);
    ur_partial = (x >= 0).select(ur_partial.max(x), ur_partial);
  }
}

void GenoMask::update_ur_loo(const Eigen::Ref<const Eigen::ArrayXi>& batch, bool last,
                             const Eigen::SparseMatrix<double>& G, const ArrayXb& ultra_rare, const ArrayXb& flip,
                             const Eigen::Ref<const Eigen::ArrayXd>& weights, const Eigen::ArrayXd& ur_partial,
                             const ArrayXb& analysed, vset& setinfo) const {
  const int m = static_cast<int>(batch.size());
  const int n_cols = m + (last ? 1 : 0);
  const Eigen::Index N = G.rows();
  // The batch's ultra-rare variants, as columns of minor-allele dosages.
  std::vector<int> pos;
  // `pos` keeps places within the batch, not columns of G, so that it can be compared with the
  // mask number j below.
  for (int k = 0; k < m; k++)
    if (ultra_rare(batch(k))) pos.push_back(k);
  Eigen::MatrixXd U(N, static_cast<Eigen::Index>(pos.size()));
  Eigen::ArrayXd x;
  for (size_t r = 0; r < pos.size(); r++) {
    ur_values(G, batch(pos[r]), flip(batch(pos[r])), weights(batch(pos[r])), analysed, x);
    U.col(static_cast<Eigen::Index>(r)) = x.matrix();
  }
  Eigen::MatrixXd D(N, n_cols);
  MatrixXb O(N, n_cols);
  error_carry errors("collapsing the ultra-rare variants of a leave-one-out mask");
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads) if (mask_loop_parallel(static_cast<double>(N) * pos.size(), n_cols))
  for (int j = 0; j < n_cols; j++)
    errors.run(j, [&] {
      // Mask j leaves out batch variant j (the full mask, j = m, none).
      D.col(j) = ur_partial.max(0).matrix();
      // D cannot tell an observed 0 from a missing value, since both end as 0 and sparseView drops
      // them; O keeps the difference. With ur_partial = -3 and one ultra-rare batch variant at 0,
      // D is 0 and O true, but in the mask that leaves this variant out O is false.
      O.col(j) = ur_partial >= 0;
      for (size_t r = 0; r < pos.size(); r++) {
        if (pos[r] == j) continue;
        const auto u = U.col(static_cast<Eigen::Index>(r)).array();
        D.col(j) = D.col(j).array().max(u).matrix();
        O.col(j) = O.col(j) || (u >= 0);
      }
    });
  errors.rethrow();
  setinfo.Gmat_sp_ur = D.sparseView();
  setinfo.ur_non_miss = O;
}

void GenoMask::lovo_vc_membership(const Eigen::Ref<const Eigen::ArrayXi>& batch, bool last, const ArrayXb& ultra_rare,
                                  MatrixXb& J) {
  const Eigen::Index n = ultra_rare.size();
  const int m = static_cast<int>(batch.size());
  const int n_cols = m + (last ? 1 : 0);
  // The n variant rows are followed by one row per mask for its collapsed column, left false here.
  // For n = 5, batch {1, 3}, `last` set and variant 4 ultra-rare, J is 8 x 3 and its columns hold
  // {0, 2, 3}, {0, 1, 2} and {0, 1, 2, 3}.
  J.setConstant(n + n_cols, n_cols, false);
  for (int c = 0; c < n_cols; c++) {
    J.col(c).head(n) = !ultra_rare;
    if (c < m) J(batch(c), c) = false;
  }
}
