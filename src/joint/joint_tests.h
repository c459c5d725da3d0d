// Joint gene tests of the set-based mode ("--joint"): the per-mask results of
// one set combined into gene-level tests. This version holds the values the
// set driver writes and the entry points it calls; the tests themselves are
// not part of it (the driver stops a run that asks for them before any data
// is read).
#pragma once

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "frame/variant_block.h"
#include "geno/geno.h"

struct phenodt;

class JTests {
 public:
  double resid_df = 0;  // residual degrees of freedom: analysed samples minus covariate columns
  int nvars = 0;        // usable (not ignored) records of the current set

  // Prepares the joint tests; false when they need genotypes not flipped to the minor allele.
  bool get_test_info(const param* params, const std::string& test_name, mstream& sout);
  // Keeps the IDs of the set's tested records (for the SBAT detail file).
  void get_variant_names(int chrom, int set_index, const std::vector<snp>& snpinfo);
  // The joint tests of set set_index of chromosome chrom over its records:
  // one result text per trait (all in the first entry when results are not
  // split by trait); ignored records are not used.
  std::vector<std::string> apply_joint_test(int chrom, int set_index, const phenodt* pheno_data,
                                            const Eigen::Ref<const Eigen::MatrixXd>& res, const geno_block* gblock,
                                            std::vector<variant_block>& records, const in_files& files,
                                            const param* params);
};
