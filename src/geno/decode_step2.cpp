// Step-2 per-variant decoding of raw chunks (PLINK 1; fast BGEN in
// bgen_blocks.cpp): one variant per call,
// inside the caller's parallel loop over the variants of a chunk.
#include <cmath>
#include <iostream>
#include <string>

#include "geno/bgen_blocks.h"
#include "geno/geno.h"

void parseSNP(int i, int chrom, std::vector<unsigned char>* raw_buffer, uint32_t C, uint32_t D,
              const param* params, const filter* filters, const Eigen::Ref<const MatrixXb>& masks,
              const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
              geno_block* gblock, variant_block* snp_data, mstream& /*sout*/) {
  if (params->file_type == "bed") {
    parseSnpfromBed(i, chrom, *raw_buffer, params, filters, masks, phenotypes, infosnp, gblock, snp_data);
  } else if (params->file_type == "bgen" && params->bgen_fast_path) {
    parseSnpfromBGEN(i, chrom, *raw_buffer, C, D, params, filters, masks, phenotypes, infosnp, gblock,
                     snp_data);
  }
  // PLINK 2 and BGEN through the parser: decoded while the chunk was read.
}

namespace {

// Dominant or recessive coding of a PLINK 1 column (every row), the
// "--minHOMs" and coded-mean filters; returns the mean of the coded values
// over the analysed non-missing samples. Sets `ignored` when a filter fails.
double code_bed_column(Eigen::Ref<Eigen::VectorXd> Geno, const ArrayXb& mask, variant_block* snp_data,
                       const param* params) {
  double T = 0;
  for (Eigen::Index k = 0; k < Geno.size(); k++) {
    double& x = Geno(k);
    if (params->test_type == 1) {
      if (x == 2) x = 1;
    } else if (x >= 1) {
      x -= 1;
    }
    if (mask(k) && x != -3) T += x;
  }
  if (params->test_type == 2 && T < params->min_hom) {
    snp_data->ignored = true;
    return 0;
  }
  const double mu = T / snp_data->ns;
  if (mu < params->numerical_tolerance || std::isnan(mu)) snp_data->ignored = true;
  return mu;
}

}  // namespace

void parseSnpfromBed(int i, int chrom, const std::vector<unsigned char>& raw_buffer,
                     const param* params, const filter* filters,
                     const Eigen::Ref<const MatrixXb>& masks,
                     const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
                     geno_block* gblock, variant_block* snp_data) {
  auto Geno = gblock->genotypes.col(i);
  Geno.setZero();
  prep_snp_stats(snp_data, params);
  const bool in_x = in_non_par(chrom, infosnp->physpos, params);

  const auto& table = params->bed_lookup_table;
  const ArrayXb& excluded = filters->sample_excluded;
  const ArrayXb& mask = filters->analysis_mask;
  const uint64_t n_file_samples = static_cast<uint64_t>(excluded.size());
  const bool ref_first = params->ref_first;
  snp_sums sums;

  uint32_t k = 0;
  for (size_t t = 0; t < raw_buffer.size(); t++) {
    const std::array<double, 4>& vals = table[raw_buffer[t]];
    for (uint64_t j = 0; j < 4; j++) {
      const uint64_t fs = 4 * t + j;
      if (fs >= n_file_samples) break;
      if (excluded(fs)) continue;
      double x = vals[j];
      if (ref_first && x != -3) x = 2 - x;
      if (mask(k) && x != -3) {
        if (params->test_mode && in_x && x == 1 && params->sex_codes[k] == 1)
          std::cerr << "WARNING: genotype is 1 for a male on chrX at " << infosnp->id
                    << " (males should coded as diploid).";
        accumulate_sample(k, x, 0, in_x, x >= 1, sums, snp_data, params, filters, masks, phenotypes);
      }
      Geno(k) = x;
      k++;
    }
  }

  if (params->test_mode) {
    compute_mac(!in_x, sums.d_sum, sums.x_sum, sums.males, sums.carriers, infosnp->apply_mac_filter,
                infosnp->force_mac_filter, snp_data, params);
    if (snp_data->ignored) return;
  }
  if (in_x && params->skip_dosage_comp) snp_data->ns_male = sums.males;
  compute_aaf_info(sums.x_sum, sums.v_sum, in_x, snp_data, params);
  double mean = sums.x_sum;

  if (params->qlb_out)
    compute_genocounts(params->trait_mode == 1 || params->trait_mode == 3, in_x, sums.d_sum, Geno,
                       snp_data->genocounts, params->sex_codes, filters->case_control_indices);

  flip_geno(mean, Geno, snp_data, params);

  if (params->build_masks) return;
  if (params->test_type > 0) {
    mean = code_bed_column(Geno, mask, snp_data, params);
    if (snp_data->ignored) return;
  }
  mean_impute_g(Geno, mean, mask);
}
