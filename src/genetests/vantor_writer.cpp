// Writers of the saved gene-based LD matrices (not built yet).
#include "genetests/vantor_writer.h"

#include <stdexcept>

[[noreturn]] static void not_implemented() { throw std::runtime_error("LD-matrix writer: not implemented"); }

BgzWriter::BgzWriter(const std::string&, const std::string&) { not_implemented(); }
BgzWriter::BgzWriter(BgzWriter&& o) noexcept
    : path_(std::move(o.path_)), mode_(std::move(o.mode_)), handle_(o.handle_), closed_(o.closed_) {
  o.handle_ = nullptr;
}
BgzWriter& BgzWriter::operator=(BgzWriter&& o) noexcept {
  path_ = std::move(o.path_); mode_ = std::move(o.mode_); handle_ = o.handle_; closed_ = o.closed_;
  o.handle_ = nullptr;
  return *this;
}
BgzWriter::~BgzWriter() = default;
void BgzWriter::open(const std::string&, const std::string&) { not_implemented(); }
void BgzWriter::close() { closed_ = true; }
void BgzWriter::write(const std::string&) { not_implemented(); }
void BgzWriter::write_raw(const void*, size_t) { not_implemented(); }
int64_t BgzWriter::tell() const { not_implemented(); }

void cov_to_corr(Eigen::VectorXd&, Eigen::MatrixXd&, const Eigen::Ref<const Eigen::MatrixXd>&) { not_implemented(); }

QuorvelLDMatrixWriter::QuorvelLDMatrixWriter(const std::string&, int) { not_implemented(); }
QuorvelLDMatrixWriter::~QuorvelLDMatrixWriter() = default;
void QuorvelLDMatrixWriter::open(const std::string&, int) { not_implemented(); }
void QuorvelLDMatrixWriter::close() { closed_ = true; }
void QuorvelLDMatrixWriter::write_matrix_dense(const Eigen::Ref<const Eigen::MatrixXd>&, const std::string&,
                                               const std::vector<std::string>&) { not_implemented(); }
void QuorvelLDMatrixWriter::write_matrix_sparse(const Eigen::Ref<const Eigen::MatrixXd>&, const std::string&,
                                                const std::vector<std::string>&, double) { not_implemented(); }
void QuorvelLDMatrixWriter::write_sparse_header(const std::string&, const Eigen::Ref<const Eigen::VectorXd>&,
                                                const std::vector<std::string>&, double) { not_implemented(); }
void QuorvelLDMatrixWriter::write_sparse_entry(const sparse_matrix_entry&) { not_implemented(); }
void QuorvelLDMatrixWriter::write_sparse_footer() { not_implemented(); }
void QuorvelLDMatrixWriter::write_idx_entry(const std::string&, const std::vector<std::string>&, int64_t) {
  not_implemented();
}
std::string ld_ids_problem(const vantor_sumstat_writer&) { not_implemented(); }
void write_set_ld(vantor_sumstat_writer&, int, const Eigen::Ref<const Eigen::MatrixXd>&) { not_implemented(); }
