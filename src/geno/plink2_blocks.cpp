// PLINK 2 genotype blocks: the step-1 block reader and the step-2 chunk
// reader with its per-variant statistics. Both read the variants of a block in
// one parallel loop, each thread through its own PgenReader state.
#include <omp.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "geno/geno.h"
#include "frame/threads.h"

namespace {

const char* const kBadValue = "there is a variant in the block that has a value not in [0,2] or missing";

// A value the reader can never deliver for a sound file.
bool bad_value(double x) { return !(x >= -3 && x <= 2); }

// Reads variant `offset` into buf (N values) with the state of `thread`.
void read_variant(geno_block* gblock, bool dosages, double* buf, size_t N, int thread, uint64_t offset) {
  if (dosages)
    gblock->pgen_reader.Read(buf, N, thread, static_cast<int>(offset), 1);
  else
    gblock->pgen_reader.ReadHardcalls(buf, N, thread, static_cast<int>(offset), 1);
}

// Dominant or recessive coding of the rounded values of the analysed
// non-missing samples, the "--minHOMs" filter and the coded-mean filter.
// Returns the mean of the coded values; sets `ignored` when a filter fails.
double code_pgen_column(Eigen::Ref<Eigen::VectorXd> Geno, const ArrayXb& mask, variant_block* snp_data,
                        const param* params) {
  double T = 0;
  for (Eigen::Index k = 0; k < Geno.size(); k++) {
    double& x = Geno(k);
    if (!mask(k) || x == -3) continue;
    const int r = static_cast<int>(x + 0.5);
    if (params->test_type == 1)
      x = (r == 2) ? 1 : r;
    else
      x = (r >= 1) ? r - 1 : r;
    T += x;
  }
  if (params->test_type == 2 && T < params->min_hom) {
    snp_data->ignored = true;
    return 0;
  }
  const double mu = T / snp_data->ns;
  if (params->test_mode && (mu < params->numerical_tolerance || std::isnan(mu))) snp_data->ignored = true;
  return mu;
}

// The sample loop below for a variant where no sample needs more than the
// sums (off the non-PAR part of chrX, no trait masks, no case-control
// frequencies): the same values added in the same order (a sample left out
// adds -0.0), the counts without a branch on the sample.
void plain_sample_loop(const double* g, const bool* mask, Eigen::Index n, bool dosages, bool hom_counts,
                       snp_sums& sums, variant_block* snp_data, int32_t& n_zero) {
  double xs = 0, vs = 0;
  int64_t used = 0, carriers = 0, alt = 0, ref = 0, zeros = 0;
  for (Eigen::Index k = 0; k < n; k++) {
    const double x = g[k];
    const bool use = mask[k] & (x != -3);
    xs += kept_or_negative_zero(use, x);
    vs += kept_or_negative_zero(use & dosages, x * x);
    used += use;
    carriers += use & (x >= 0.5);
    alt += use & (x >= 1.5);
    ref += use & (x < 0.5);
    zeros += use & (x == 0);
  }
  sums.carriers = static_cast<double>(carriers);
  sums.d_sum = xs;
  sums.x_sum = xs;
  sums.v_sum = vs;
  snp_data->ns += static_cast<double>(used);
  if (hom_counts) {
    snp_data->n_hom_alt += static_cast<int32_t>(alt);
    snp_data->n_hom_ref += static_cast<int32_t>(ref);
  }
  n_zero = static_cast<int32_t>(zeros);
}

// Step-2 decoding of one variant already read into Geno: statistics,
// filters, flip, coding and imputation. Sets male_het when an analysed male
// has a heterozygous hard call on the non-PAR part of chrX. trait_masks: some
// sample is masked for some trait.
void decode_pgen_variant(int chrom, Eigen::Ref<Eigen::VectorXd> Geno, const snp& info, const param* params,
                         const filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                         const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, variant_block* snp_data,
                         bool& male_het, bool trait_masks) {
  const bool in_x = in_non_par(chrom, info.physpos, params);
  const bool dosages = params->dosage_mode;
  const bool count_zero = params->test_mode && !params->build_masks;
  const bool halve_males = params->test_mode && in_x && params->skip_dosage_comp;
  const ArrayXb& mask = filters->analysis_mask;
  snp_sums sums;
  int32_t n_zero = 0;

  if (!in_x && !trait_masks && !params->af_cc && mask.size() == Geno.size())
    plain_sample_loop(Geno.data(), mask.data(), Geno.size(), dosages, !params->split_by_pheno, sums, snp_data,
                      n_zero);
  else
  for (Eigen::Index k = 0; k < Geno.size(); k++) {
    double x = Geno(k);
    if (!mask(k) || x == -3) continue;
    const bool male = params->sex_codes[k] == 1;
    if (params->test_mode && in_x && !dosages && male && x == 1) male_het = true;
    if (count_zero && x == 0) n_zero++;
    // Variance term of the INFO score: the square of the value as it enters the sums.
    const double xs = (halve_males && male) ? x / 2 : x;
    const double v = dosages ? xs * xs : 0;
    accumulate_sample(static_cast<uint32_t>(k), x, v, in_x, x >= 0.5, sums, snp_data, params, filters, masks,
                      phenotypes);
    Geno(k) = x;
  }
  snp_data->n_zero = count_zero ? n_zero : -1;

  if (params->test_mode) {
    compute_mac(!in_x, sums.d_sum, sums.x_sum, sums.males, sums.carriers, info.apply_mac_filter,
                info.force_mac_filter, snp_data, params);
    if (snp_data->ignored) return;
  }
  if (in_x && params->skip_dosage_comp) snp_data->ns_male = sums.males;
  compute_aaf_info(sums.x_sum, sums.v_sum, in_x, snp_data, params);
  double mean = sums.x_sum;

  if (dosages && params->set_min_info && snp_data->info < params->min_info) {
    snp_data->ignored = true;
    return;
  }

  if (params->qlb_out)
    compute_genocounts(params->trait_mode == 1 || params->trait_mode == 3, in_x, sums.d_sum, Geno,
                       snp_data->genocounts, params->sex_codes, filters->case_control_indices);

  flip_geno(mean, Geno, snp_data, params);

  if (params->build_masks) return;
  if (params->test_type > 0) {
    mean = code_pgen_column(Geno, mask, snp_data, params);
    if (snp_data->ignored) return;
  }
  if (mask.size() != Geno.size()) {
    mean_impute_g(Geno, mean, mask);
    return;
  }
  // The imputation in one pass: 0 outside the analysis, the mean in place
  // of a missing value.
  double* g = Geno.data();
  const bool* a = mask.data();
  for (Eigen::Index k = 0; k < Geno.size(); k++) {
    const double x = g[k];
    g[k] = a[k] ? (x == -3 ? mean : x) : 0.0;
  }
}

}  // namespace

void readChunkFromPGENFileToG(int bs, uint32_t first, const std::vector<snp>& snps, const param* params,
                              geno_block* gblock, const filter* filters) {
  const size_t N = params->n_geno_samples;
  const bool dosages = params->dosage_mode;
  const bool with_af = params->alpha_prior != -1;
  const ArrayXb& mask = filters->analysis_mask;
  Eigen::MatrixXd& G = gblock->genotypes;

  // One read buffer per thread, sized once for the block.
  std::vector<Eigen::VectorXd> buffers(static_cast<size_t>(omp_get_max_threads()), Eigen::VectorXd(N));
  std::vector<unsigned char> bad(static_cast<size_t>(bs), 0);
  error_carry errors("reading a PGEN variant");

  // Eight variants a task: a variant is a row of G, so eight consecutive ones
  // share the cache lines of every sample column, which one thread then owns.
#pragma omp parallel for schedule(dynamic, 8) num_threads(team_size(static_cast<double>(bs) * static_cast<double>(N), kDecodedPerThread, bs))
  for (int v = 0; v < bs; v++) {
    errors.run(v, [&] {
      const int t = omp_get_thread_num();
      Eigen::VectorXd& buf = buffers[t];
      read_variant(gblock, dosages, buf.data(), N, t, snps[first + v].offset);
      double sum = 0;
      uint64_t n_obs = 0;
      for (size_t k = 0; k < N; k++) {
        const double x = buf(k);
        if (bad_value(x)) {
          bad[v] = 1;
          return;
        }
        if (mask(k) && x != -3) {
          sum += x;
          n_obs++;
        }
      }
      const double mu = n_obs > 0 ? sum / n_obs : std::numeric_limits<double>::quiet_NaN();
      if (with_af) gblock->allele_freqs(v) = mu / 2;
      for (size_t k = 0; k < N; k++) {
        double x = buf(k);
        mean_impute_g(x, mu, mask(k));
        G(v, k) = x;
      }
    });
  }
  errors.rethrow();
  for (unsigned char b : bad)
    if (b) throw std::string(kBadValue);
}

void readChunkFromPGENFileToG(const std::vector<uint64_t>& indices, int chrom, const param* params,
                              const filter* filters, geno_block* gblock,
                              const Eigen::Ref<const MatrixXb>& masks,
                              const Eigen::Ref<const Eigen::MatrixXd>& phenotypes,
                              const std::vector<snp>& snpinfo, std::vector<variant_block>& variant_blocks) {
  const int n = static_cast<int>(indices.size());
  const size_t N = params->n_geno_samples;
  const bool dosages = params->dosage_mode;
  std::vector<unsigned char> bad(static_cast<size_t>(n), 0), male_het(static_cast<size_t>(n), 0);
  error_carry errors("reading a PGEN variant");
  const bool trait_masks = filters->masked_in_some_trait.size() > 0 && filters->masked_in_some_trait.any();

#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(static_cast<double>(n) * static_cast<double>(N), kDecodedPerThread, n))
  for (int i = 0; i < n; i++) {
    errors.run(i, [&] {
      const snp& info = snpinfo[indices[i]];
      variant_block* snp_data = &variant_blocks[i];
      auto Geno = gblock->genotypes.col(i);
      prep_snp_stats(snp_data, params);
      read_variant(gblock, dosages, Geno.data(), N, omp_get_thread_num(), info.offset);
      for (size_t k = 0; k < N; k++)
        if (bad_value(Geno(k))) {
          bad[i] = 1;
          return;
        }
      bool het = false;
      decode_pgen_variant(chrom, Geno, info, params, filters, masks, phenotypes, snp_data, het, trait_masks);
      male_het[i] = het;
    });
  }
  errors.rethrow();
  for (unsigned char b : bad)
    if (b) throw std::string(kBadValue);

  std::string flagged;
  for (int i = 0; i < n; i++)
    if (male_het[i]) flagged += (flagged.empty() ? "" : ";") + snpinfo[indices[i]].id;
  if (!flagged.empty())
    std::cerr << "WARNING: genotype is 1 for a male on chrX (males should coded as diploid) at variants ["
              << flagged << "].";
}
