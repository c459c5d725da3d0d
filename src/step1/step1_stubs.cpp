// Step-1 stages that are not in place yet: the run stops at them with a
// clear message.
#include "frame/data.h"
#include "step1/level0.h"

static const char* const kLevel1Missing = "step 1 level 1 is not available yet in this version";


void ridge_logistic_level_1(in_files*, param*, phenodt*, ridgel1*, std::vector<MatrixXb>&,
                            mstream&) {
  throw std::string(kLevel1Missing);
}
void ridge_logistic_level_1_loocv(in_files*, param*, phenodt*, ests*, ridgel1*, mstream&) {
  throw std::string(kLevel1Missing);
}
void ridge_poisson_level_1(in_files*, param*, phenodt*, ridgel1*, std::vector<MatrixXb>&,
                           mstream&) {
  throw std::string(kLevel1Missing);
}
void ridge_poisson_level_1_loocv(in_files*, param*, phenodt*, ests*, ridgel1*, mstream&) {
  throw std::string(kLevel1Missing);
}
void ridge_cox_level_1(in_files*, param*, phenodt*, ridgel1*, ests*, mstream&) {
  throw std::string(kLevel1Missing);
}
