// Fixed genotype samples and phenotype file of the trait-input fuzz targets
// (the first 16 samples of tests/data/step2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/param.h"
#include "pheno/pheno.h"

#include "fuzz/target_util.h"
#include "fuzz/trait_stubs.h"

namespace fuzztarget {

constexpr int kSamples = 16;

// "f<k>_i<k>" of genotype sample k (1-based).
inline std::string sample_key(int k) { return "f" + std::to_string(k) + "_i" + std::to_string(k); }

// Phenotype file of two traits y1 y2 over the 16 samples: quantitative
// values, or 0/1 codes when binary; sample 16 has no value for y2.
inline std::string pheno_text(bool binary) {
  static const double y1[kSamples] = {-1.40, -1.44, 1.70, 0.34, 1.07, -0.36, 2.41, 2.33,
                                      -1.15, -0.24, 2.38, -0.82, 1.41, 1.32, 0.16, 2.33};
  static const double y2[kSamples] = {0.38, 3.81, 0.24, 3.11, -0.52, 0.86, -0.21, 5.98,
                                      2.43, -2.78, 0.50, -1.25, 2.66, 1.92, 1.67, 5.65};
  std::string b = "FID IID y1 y2\n";
  for (int k = 1; k <= kSamples; k++) {
    const double a = y1[k - 1], c = y2[k - 1];
    b += "f" + std::to_string(k) + " i" + std::to_string(k) + " ";
    b += binary ? std::to_string(a > 0.5 ? 1 : 0) : std::to_string(a);
    b += " ";
    b += k == kSamples ? std::string("NA") : binary ? std::to_string(c > 1.0 ? 1 : 0) : std::to_string(c);
    b += "\n";
  }
  return b;
}

// Settings of a run on the 16 samples with the phenotype file written.
inline void set_samples(param& p, in_files& f, bool binary) {
  p.n_geno_samples = kSamples;
  for (int k = 1; k <= kSamples; k++) p.sample_index[sample_key(k)] = static_cast<uint32_t>(k - 1);
  p.trait_mode = binary ? 1 : 0;
  p.min_case_count = 4;  // "--minCaseCount 4": 16 samples hold few cases
  f.pheno_file = write_file(binary ? "pheno_bt.txt" : "pheno_qt.txt", pheno_text(binary));
  f.out_file = scratch_dir() + "/out";
}

// Checks of the trait records that later stages rely on.
inline void check_records(const param& p, const in_files& f, const filter& fl, const phenodt& pd) {
  const Eigen::Index n = kSamples;
  check(pd.phenotypes.rows() == n && pd.masks.rows() == n && pd.covariates.rows() == n, "rows of the records");
  check(pd.phenotypes.cols() == p.n_pheno && pd.masks.cols() == p.n_pheno, "trait count of the records");
  check(static_cast<int>(f.pheno_names.size()) == p.n_pheno, "trait names differ from the trait count");
  check(fl.analysis_mask.size() == n, "analysis mask length");
  check(pd.covariates.allFinite(), "non-finite covariate value");
  check(pd.covariates.cols() == p.n_cov + 1, "covariate count");
  for (Eigen::Index j = 0; j < pd.masks.cols(); j++) {
    check(!(pd.masks.col(j) && !fl.analysis_mask).any(), "trait mask outside the analysis mask");
    check(pd.n_analyzed(j) == static_cast<double>(pd.masks.col(j).count()), "per-trait sample count");
  }
  check(p.n_analyzed == static_cast<uint32_t>(fl.analysis_mask.count()), "analysed-sample count");
}

}  // namespace fuzztarget
