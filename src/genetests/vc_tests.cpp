// Entry points of the gene-based variance-component tests, which this
// version does not carry out.
#include "genetests/vc_tests.h"

namespace {

[[noreturn]] void not_available() {
  throw std::string("gene-based tests (--vc-tests) are not available yet in this version");
}

}  // namespace

void update_vc_gmat(Eigen::SparseMatrix<double>&, Eigen::ArrayXd&, Eigen::ArrayXd&, const ArrayXb&, int, int,
                    const param&, const ArrayXb&, Eigen::Ref<Eigen::MatrixXd>, const variant_block*, MatrixXb&) {
  not_available();
}

void update_vc_gmat(Eigen::SparseMatrix<double>&, Eigen::ArrayXd&, Eigen::ArrayXd&, const Eigen::SparseMatrix<double>&,
                    const ArrayXb&, const ArrayXb&, const Eigen::ArrayXd&, const ArrayXb&, const param&) {
  not_available();
}

void compute_vc_masks(Eigen::SparseMatrix<double>&, Eigen::ArrayXd&, Eigen::ArrayXd&, Eigen::SparseMatrix<double>&,
                      MatrixXb&, const Eigen::Ref<const Eigen::MatrixXd>&, ests&, f_ests&,
                      const Eigen::Ref<const Eigen::MatrixXd>&, const Eigen::Ref<const Eigen::MatrixXd>&,
                      const Eigen::Ref<const MatrixXb>&, MatrixXb&, std::vector<variant_block>&, const ArrayXb&,
                      param&, vantor_sumstat_writer&) {
  not_available();
}

void check_cc_correction(const Eigen::SparseMatrix<double>&, const Eigen::ArrayXd&,
                         const Eigen::Ref<const Eigen::MatrixXd>&, ests&, f_ests&,
                         const Eigen::Ref<const Eigen::MatrixXd>&, const Eigen::Ref<const Eigen::MatrixXd>&,
                         const Eigen::Ref<const MatrixXb>&, const param& params) {
  if (!params.firth && !params.use_spa) return;
  not_available();
}

void print_vc_sumstats(int, const std::string&, const std::string&, variant_block*, const std::vector<snp>&,
                       const in_files&, const param*) {
  not_available();
}
