// Stubs of the genotype reads of conditioning and interacting variants, which
// the trait readers link to but the trait fuzz drivers never reach (they ask
// for no "--condition-list" and no "--interaction-snp").
#pragma once

#include <cstdint>
#include <string>

#include "frame/param.h"
#include "geno/named_variants.h"
#include "pheno/pheno.h"

void read_snp(bool, uint64_t, Eigen::Ref<Eigen::VectorXd>, Eigen::Ref<ArrayXb>, const Eigen::Ref<const ArrayXb>&,
              in_files*, PgenReader&, param*, bool, const std::string&) {
  throw std::string("genotype reads are not part of this driver");
}
void extract_from_genofile(const std::string&, Eigen::Ref<Eigen::MatrixXd>, bool, Eigen::Ref<ArrayXb>, filter*,
                           in_files*, param*, mstream&) {
  throw std::string("genotype reads are not part of this driver");
}
void code_snp(Eigen::MatrixXd&, const Eigen::Ref<const ArrayXb>&, uint64_t, filter*, in_files*, param*, mstream&) {
  throw std::string("genotype reads are not part of this driver");
}
