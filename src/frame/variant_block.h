// Per-variant (or per-mask) record of step 2: genotype summaries, filter
// decisions, per-trait test flags, gene-test and interaction bookkeeping and
// the result texts. One record per variant of a block; inside the parallel
// test loop each record belongs to the thread that handles its variant.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "frame/param.h"  // ArrayXb

struct variant_block {
  bool ignored = false;          // skipped for every trait (MAC, INFO, HOMs, constant coding, nil residual)
  bool flipped = false;          // genotypes recoded as 2 - g for the other allele (mean above 1)
  int32_t n_hom_ref = 0;         // analysed samples with genotype below 0.5 (all-traits layout)
  int32_t n_hom_alt = 0;         // analysed samples with genotype 1.5 or more
  int32_t n_zero = -1;           // analysed samples with genotype exactly 0; -1 = not counted by the reader
  double scale_fac = 0;          // divisor applied by the residualisation (1 when not scaled)
  double mac = 0;                // allele count c of the counted allele over the analysed samples
  double af = 0;                 // frequency of the counted allele over the analysed samples
  double info = 0;               // imputation INFO score (1 for hard calls)
  double ns = 0;                 // analysed samples with a non-missing genotype
  double ns_male = 0;            // of those, males on the non-PAR part of chrX ("--skip-dosage-comp")
  Eigen::ArrayXi ns_trait;       // per trait: ns among the trait's samples
  Eigen::ArrayXi ns_case;        // per trait: ns among cases
  Eigen::ArrayXi ns_control;     // per trait: ns among controls
  Eigen::ArrayXi ns_male_trait;  // per trait: ns_male among the trait's samples
  Eigen::ArrayXi ns_male_case;   // per trait: ns_male among cases ("--skip-dosage-comp" with "--af-cc")
  Eigen::ArrayXd af_trait;       // per trait: counted-allele frequency
  Eigen::ArrayXd af_case;        // per trait: frequency among cases
  Eigen::ArrayXd af_control;     // per trait: frequency among controls
  Eigen::ArrayXd mac_trait;      // per trait: minor allele count
  Eigen::ArrayXd info_trait;     // per trait: INFO score
  Eigen::ArrayXd cf_burden;      // per trait: burden correction factor of SKAT-O; -1 = none
  Eigen::MatrixXi genocounts;    // 6 x traits: rows 0-2 genotypes 0/1/2 among cases (or all), rows 3-5 among controls
  ArrayXb ignored_trait;         // per trait: skipped for this trait
  ArrayXb test_fail;             // per trait: the test failed
  ArrayXb is_corrected;          // per trait: a small p-value is to be corrected (Firth or SPA)
  bool singleton = false;        // singleton variant (set while masks are built)
  int32_t col_vc = -1;           // column of the mask in the gene-based test matrices; -1 = none
  bool skip_vc = true;           // no variance-component test for this mask
  std::map<std::string, Eigen::MatrixXd> vc_results;  // test name -> traits x 2 results; -1 = not computed
  std::string mask_name;         // identifier of the mask (traces of the gene-based tests)
  Eigen::ArrayXd logp_trait;     // per trait: -log10 p kept for the joint tests
  bool skip_int = false;         // no interaction test (the interacting variant itself)
  bool fit_hlm = false;          // the interaction test uses the heteroskedastic linear model
  ArrayXb firth_int;             // per trait: the Firth interaction test ran
  ArrayXb firth_int_ok;          // per trait: starts true; cleared by the Firth interaction test
  std::vector<std::string> sum_stats_mt;         // multi-trait result line ("--mt"; one entry)
  std::vector<std::string> sum_stats_multiphen;  // MultiPhen result line ("--multiphen"; one entry)
  std::vector<std::string> sum_stats;            // result text of each trait
  bool held_sparse = false;      // the step-2 loop held the variant in sparse form
  // (file name, text) of the variant's own files, written whole by the writer thread
  std::vector<std::pair<std::string, std::string>> side_files;
};
