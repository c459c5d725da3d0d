// Temporary step-1 entry points: the run stops here with a clear message until
// level 0 and level 1 are in place.
#include "frame/data.h"

static const char* const kStep1Missing = "step 1 is not available yet in this version";

void Data::set_parallel_l0() { throw std::string(kStep1Missing); }
void Data::prep_parallel_l0() { throw std::string(kStep1Missing); }
void Data::set_blocks() { throw std::string(kStep1Missing); }
void Data::setmem() { throw std::string(kStep1Missing); }
void Data::level_0_calculations() { throw std::string(kStep1Missing); }
void Data::prep_l1_models() { throw std::string(kStep1Missing); }
void Data::output() { throw std::string(kStep1Missing); }

void ridge_level_1(in_files*, param*, phenodt*, ridgel1*, mstream&) {
  throw std::string(kStep1Missing);
}
void ridge_level_1_loocv(in_files*, param*, phenodt*, ridgel1*, mstream&) {
  throw std::string(kStep1Missing);
}
void ridge_logistic_level_1(in_files*, param*, phenodt*, ridgel1*, std::vector<MatrixXb>&,
                            mstream&) {
  throw std::string(kStep1Missing);
}
void ridge_logistic_level_1_loocv(in_files*, param*, phenodt*, ests*, ridgel1*, mstream&) {
  throw std::string(kStep1Missing);
}
void ridge_poisson_level_1(in_files*, param*, phenodt*, ridgel1*, std::vector<MatrixXb>&,
                           mstream&) {
  throw std::string(kStep1Missing);
}
void ridge_poisson_level_1_loocv(in_files*, param*, phenodt*, ests*, ridgel1*, mstream&) {
  throw std::string(kStep1Missing);
}
void ridge_cox_level_1(in_files*, param*, phenodt*, ridgel1*, ests*, mstream&) {
  throw std::string(kStep1Missing);
}
