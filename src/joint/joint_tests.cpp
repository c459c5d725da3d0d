// Entry points of the joint gene tests, which this version does not carry out.
#include "joint/joint_tests.h"

namespace {

[[noreturn]] void not_available() { throw std::string("joint tests (--joint) are not available yet in this version"); }

}  // namespace

bool JTests::get_test_info(const param*, const std::string&, mstream&) { not_available(); }

void JTests::get_variant_names(int, int, const std::vector<snp>&) { not_available(); }

std::vector<std::string> JTests::apply_joint_test(int, int, const phenodt*, const Eigen::Ref<const Eigen::MatrixXd>&,
                                                  const geno_block*, std::vector<variant_block>&, const in_files&,
                                                  const param*) {
  not_available();
}
