// Per-variant genotype statistics of step 2 (MAC, allele frequencies, INFO,
// genotype counts), the MAC filter and the allele flip. Shared by every
// genotype kind; all of it runs inside the parallel loop over a block's
// variants, on one variant's record, without allocating once the per-trait
// arrays have their size.
#include <algorithm>
#include <cmath>

#include "geno/geno.h"

// Must run for each variant before its samples are accumulated, because the later steps add to or
// subtract from these arrays without clearing them.
void prep_snp_stats(variant_block* snp_data, const param* params) {
  const int P = params->n_pheno;
  snp_data->ns_trait.setZero(P);
  snp_data->ns_case.setZero(P);
  snp_data->ns_control.setZero(P);
  snp_data->ns_male_trait.setZero(P);
  snp_data->af_trait.setZero(P);
  snp_data->af_case.setZero(P);
  snp_data->af_control.setZero(P);
  snp_data->mac_trait.setZero(P);
  snp_data->info_trait.setZero(P);
  snp_data->cf_burden.setConstant(P, -1);
  snp_data->genocounts.setZero(6, P);
  snp_data->ignored_trait.setConstant(P, false);
  snp_data->ignored = false;
  snp_data->flipped = false;
  snp_data->skip_int = false;
  snp_data->fit_hlm = false;
  snp_data->n_hom_ref = 0;
  snp_data->n_hom_alt = 0;
  snp_data->ns = 0;
  if (params->skip_dosage_comp) {
    snp_data->ns_male = 0;
    if (params->af_cc) snp_data->ns_male_case.setZero(P);
  }
}

// Takes a sample out of the traits where its mask is false. The per-trait values go negative at
// first, and compute_mac and compute_aaf_info later add the overall totals: with 100 samples and 3
// masked, ns_trait goes to -3 and then to 97. This way only samples masked in some trait cost a
// loop over traits.
void update_trait_counts(uint32_t k, double x, double d, double m, double v, variant_block* snp_data,
                         const Eigen::Ref<const MatrixXb>& masks) {
  for (Eigen::Index t = 0; t < masks.cols(); t++) {
    if (masks(k, t)) continue;
    snp_data->af_trait(t) -= x;
    snp_data->mac_trait(t) -= d;
    snp_data->info_trait(t) -= v;
    snp_data->ns_male_trait(t) -= static_cast<int>(m);
    snp_data->ns_trait(t) -= 1;
  }
}

// Case sums are built by direct addition, unlike the other per-trait sums. A masked sample adds 0,
// and the cast expects phenotypes coded 0 or 1.
void update_af_cc(uint32_t k, double x, variant_block* snp_data, const Eigen::Ref<const MatrixXb>& masks,
                  const Eigen::Ref<const Eigen::MatrixXd>& phenotypes) {
  for (Eigen::Index t = 0; t < masks.cols(); t++) {
    double ym = phenotypes(k, t) * (masks(k, t) ? 1.0 : 0.0);
    snp_data->af_case(t) += x * ym;
    snp_data->ns_case(t) += static_cast<int>(ym);
  }
}

void accumulate_sample(uint32_t k, double& x, double v, bool in_x_region, bool carrier,
                       snp_sums& sums, variant_block* snp_data, const param* params,
                       const filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                       const Eigen::Ref<const Eigen::MatrixXd>& phenotypes) {
  const bool male_x = params->test_mode && in_x_region && params->sex_codes[k] == 1;
  const double m = male_x ? 1 : 0;
  // The allele count takes a male on X as carrying one copy, so a genotype of 2 adds 1 to d_sum.
  // The value x itself is halved only with skip_dosage_comp, and then the caller sees the change
  // because x is a reference.
  const double d = male_x ? x / 2 : x;
  if (carrier) sums.carriers += 1;
  if (male_x && params->skip_dosage_comp) {
    x /= 2;
    if (params->af_cc && masks.row(k).any()) {
      for (Eigen::Index t = 0; t < masks.cols(); t++)
        snp_data->ns_male_case(t) += (masks(k, t) ? 1 : 0) * static_cast<int>(phenotypes(k, t));
    }
  }
  sums.males += m;
  sums.d_sum += d;
  sums.x_sum += x;
  sums.v_sum += v;
  snp_data->ns += 1;
  if (k < filters->masked_in_some_trait.size() && filters->masked_in_some_trait(k))
    update_trait_counts(k, x, d, m, v, snp_data, masks);
  if (params->af_cc) update_af_cc(k, x, snp_data, masks, phenotypes);
  if (!params->split_by_pheno) {
    if (x >= 1.5)
      snp_data->n_hom_alt++;
    else if (x < 0.5)
      snp_data->n_hom_ref++;
    else if (male_x && !params->skip_dosage_comp) {
      // A male on X has no heterozygous class, so values between 0.5 and 1.5 are split at 1: 0.7
      // counts as reference and 1.2 as alternate.
      if (x < 1)
        snp_data->n_hom_ref++;
      else
        snp_data->n_hom_alt++;
    }
  }
}

// Folds the allele count to the minor allele and sets the filter flags, returning the threshold
// used. On return d_sum holds the minor count, while snp_data->mac keeps the unfolded one. Call it
// before compute_aaf_info, which needs the completed ns_trait and may add to ignored_trait, an
// array this call overwrites.
double compute_mac(bool off_x_region, double& d_sum, double x_sum, double males, double carriers,
                   bool apply_mac_filter, bool force_mac_filter, variant_block* snp_data,
                   const param* params) {
  if (off_x_region) d_sum = x_sum;
  const double c = d_sum;
  snp_data->mac = c;
  if (params->build_masks)
    snp_data->singleton = params->singleton_carrier ? (carriers == 1) : (static_cast<int>(c + 0.5) == 1);

  const double ns = snp_data->ns;
  snp_data->mac_trait += c;
  snp_data->ns_trait += static_cast<int>(ns);
  snp_data->ns_male_trait += static_cast<int>(males);
  double mac;
  // The fold uses the number of allele copies, with one per male on X. For c = 150 and 100 samples
  // the result is 50 off X; on X with 40 males it is 200 - 40 - 150 = 10.
  if (off_x_region) {
    mac = std::min(c, 2 * ns - c);
    snp_data->mac_trait = snp_data->mac_trait.min(2 * snp_data->ns_trait.cast<double>() - snp_data->mac_trait);
  } else {
    mac = std::min(c, 2 * ns - males - c);
    snp_data->mac_trait = snp_data->mac_trait.min(2 * snp_data->ns_trait.cast<double>() -
                                                  snp_data->ns_male_trait.cast<double>() -
                                                  snp_data->mac_trait);
  }
  d_sum = mac;

  const double tau = force_mac_filter ? params->forced_mac : params->min_mac;
  if (apply_mac_filter)
    snp_data->ignored_trait = snp_data->mac_trait < tau;
  else
    snp_data->ignored_trait.setConstant(false);
  // This flag looks at the overall count only, so a variant can stay in while some of its traits
  // are ignored.
  snp_data->ignored = apply_mac_filter && (mac < tau);
  return tau;
}

// Turns sums into frequencies. On entry x_sum is the genotype total, on return the mean per
// sample. With skip_dosage_comp on X, males count as one copy: 100 samples with 40 males give A =
// 160. In that case snp_data->ns_male must be set before the call.
void compute_aaf_info(double& x_sum, double v_sum, bool in_x_region, variant_block* snp_data,
                      const param* params) {
  snp_data->af_trait += x_sum;
  snp_data->info_trait += v_sum;

  const bool haploid_males = in_x_region && params->skip_dosage_comp;
  const double A = 2 * snp_data->ns - (haploid_males ? snp_data->ns_male : 0);
  for (Eigen::Index t = 0; t < snp_data->af_trait.size(); t++) {
    const double A_t = 2.0 * snp_data->ns_trait(t) - (haploid_males ? snp_data->ns_male_trait(t) : 0);
    if (params->af_cc) {
      const double C_t = 2.0 * snp_data->ns_case(t) - (haploid_males ? snp_data->ns_male_case(t) : 0);
      snp_data->ns_control(t) = snp_data->ns_trait(t) - snp_data->ns_case(t);
      // Controls are the total minus the cases, so this must use the raw sums, before af_case and
      // af_trait are divided.
      snp_data->af_control(t) = (snp_data->af_trait(t) - snp_data->af_case(t)) / (A_t - C_t);
      snp_data->af_case(t) /= C_t;
    }
    snp_data->af_trait(t) /= A_t;
  }
  snp_data->af = x_sum / A;
  x_sum /= snp_data->ns;

  // INFO for the kinds that carry dosages.
  const bool bgen = params->file_type == "bgen";
  const bool pgen_dosages = params->file_type == "pgen" && params->dosage_mode;
  if (!params->test_mode || !(bgen || pgen_dosages)) return;
  const double p = snp_data->af;
  const double ns = snp_data->ns;
  // A frequency of 0 or 1 would make the denominator zero, and NaN arises when there are no
  // samples, so INFO is set to 1. For bgen, 100 samples with p = 0.5 and v_sum = 10 give 1 - 10 /
  // 50 = 0.8. The other branch compares the variance of the dosages with 2p(1 - p), using the mean
  // already stored in x_sum.
  if (p == 0 || p == 1 || std::isnan(p))
    snp_data->info = 1;
  else if (bgen)
    snp_data->info = 1 - v_sum / (2 * ns * p * (1 - p));
  else
    snp_data->info = (v_sum / ns - x_sum * x_sum) / (2 * p * (1 - p));
  // Same formulas per trait, except that the squared mean is written as 4 * pt * pt, since no
  // per-trait mean is stored.
  for (Eigen::Index t = 0; t < snp_data->info_trait.size(); t++) {
    const double pt = snp_data->af_trait(t);
    const double V = snp_data->info_trait(t);
    const double nt = snp_data->ns_trait(t);
    if (pt == 0 || pt == 1)
      snp_data->info_trait(t) = 1;
    else if (bgen)
      snp_data->info_trait(t) = 1 - V / (2 * nt * pt * (1 - pt));
    else
      snp_data->info_trait(t) = (V / nt - 4 * pt * pt) / (2 * pt * (1 - pt));
  }
  // Only the trait's flag is raised; snp_data->ignored does not change.
  if (params->set_min_info)
    for (Eigen::Index t = 0; t < snp_data->info_trait.size(); t++)
      if (snp_data->info_trait(t) < params->min_info) snp_data->ignored_trait(t) = true;
}

namespace {

// Counts one list of samples into rows r0, r0 + 1 and r0 + 2 of column t.
void update_genocounts(bool in_x_region, const Eigen::Ref<const Eigen::VectorXd>& Geno,
                       Eigen::MatrixXi& genocounts, int t, int r0, const std::vector<int32_t>& sex,
                       const std::vector<uint32_t>& samples) {
  // Negative values are missing and enter no class. The reference count is what remains: 10
  // samples with 1 missing, 2 heterozygous and 1 homozygous alternate leave 6. Males on X are
  // never counted as heterozygous.
  int n1 = 0, n2 = 0, n_miss = 0;
  for (uint32_t s : samples) {
    const double x = Geno(s);
    if (x < 0) {
      n_miss++;
    } else if (in_x_region && sex[s] == 1) {
      if (x >= 1) n2++;
    } else if (x >= 1.5) {
      n2++;
    } else if (x >= 0.5) {
      n1++;
    }
  }
  genocounts(r0 + 1, t) = n1;
  genocounts(r0 + 2, t) = n2;
  genocounts(r0, t) = static_cast<int>(samples.size()) - n1 - n2 - n_miss;
}

}  // namespace

void compute_genocounts(bool binary_or_event, bool in_x_region, double /*mac*/,
                        const Eigen::Ref<const Eigen::VectorXd>& Geno, Eigen::MatrixXi& genocounts,
                        const std::vector<int32_t>& sex,
                        const std::vector<std::array<std::vector<uint32_t>, 2>>& sample_lists) {
  // The counts only depend on the non-zero entries, so one dense pass over the
  // trait's samples gives what a sparse view of a rare variant would.
  for (size_t t = 0; t < sample_lists.size(); t++) {
    // The first list fills rows 0 to 2 and the second rows 3 to 5, so genocounts needs six rows
    // and a column per trait, as prep_snp_stats sets up.
    update_genocounts(in_x_region, Geno, genocounts, static_cast<int>(t), 0, sex, sample_lists[t][0]);
    if (binary_or_event)
      update_genocounts(in_x_region, Geno, genocounts, static_cast<int>(t), 3, sex, sample_lists[t][1]);
  }
}

// Recodes the column when the counted allele is the common one. A mean of 1.6 becomes 0.4 and a
// genotype of 2 becomes 0, while a mean of exactly 1 is left alone. Frequencies and counts in
// snp_data still refer to the allele before the flip.
void flip_geno(double& mean, Eigen::Ref<Eigen::VectorXd> Geno, variant_block* snp_data,
               const param* params) {
  if (!params->flip_to_minor) return;
  if (mean > 1) {
    snp_data->flipped = true;
    // Entries of -3 mark missing values and are kept, as 2 - (-3) would turn them into a genotype
    // of 5.
    Geno.array() = (Geno.array() == -3).select(Geno.array(), 2 - Geno.array());
    mean = 2 - mean;
  } else {
    snp_data->flipped = false;
  }
}
