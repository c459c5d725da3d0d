// Writers of the saved gene-based LD matrices ("--vantor-save-ld"): a BGZF
// file writer, the per-trait LD-matrix file with its index, and the record
// that tells the gene-based tests where the current set's name and variant
// IDs are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

struct BGZF;

// One BGZF file open for writing (htslib modes "w", "a", "wu", "au"). Every
// failure throws std::runtime_error naming the file. Movable, not copyable.
class BgzWriter {
 public:
  BgzWriter() = default;
  BgzWriter(const std::string& path, const std::string& mode);
  BgzWriter(BgzWriter&& other) noexcept;
  BgzWriter& operator=(BgzWriter&& other) noexcept;
  BgzWriter(const BgzWriter&) = delete;
  BgzWriter& operator=(const BgzWriter&) = delete;
  // Closes the file when still open; a failing close is reported on standard error.
  virtual ~BgzWriter();

  // Closes what is open, then opens path with mode.
  virtual void open(const std::string& path, const std::string& mode);
  // Writes the last block and the end-of-file block; throws when that fails.
  virtual void close();
  // Writes all bytes of text.
  void write(const std::string& text);

  bool is_closed() const { return closed_; }
  const std::string& path() const { return path_; }

 protected:
  // Raw bytes to the file, refused once closed.
  void write_raw(const void* data, size_t size);
  // BGZF virtual offset of the next byte written.
  int64_t tell() const;

  std::string path_;
  std::string mode_;
  BGZF* handle_ = nullptr;
  bool closed_ = true;
};

// One entry of a sparse record: row, column, correlation (12 bytes as written).
struct sparse_matrix_entry {
  int32_t row;
  int32_t col;
  float value;
};

// Variances (the diagonal) and correlations of a covariance matrix; a
// variant of zero variance has correlation 0 with every variant, itself included.
void cov_to_corr(Eigen::VectorXd& variances, Eigen::MatrixXd& correlations, const Eigen::Ref<const Eigen::MatrixXd>& C);

// Writer of one trait's LD-matrix file "<prefix>.qv.ld" (BGZF: int32 sample
// count, then one dense or sparse record per set) and its index
// "<prefix>.qv.ld.idx.gz" (BGZF text: set name, TAB, virtual offset, TAB,
// variant IDs joined by ",").
class QuorvelLDMatrixWriter : public BgzWriter {
 public:
  // An unopened writer (the place of a trait that is not analysed).
  QuorvelLDMatrixWriter() = default;
  // Opens "<prefix>.qv.ld" and its index, with the trait's count in the header.
  QuorvelLDMatrixWriter(const std::string& prefix, int count);
  QuorvelLDMatrixWriter(QuorvelLDMatrixWriter&&) noexcept = default;
  QuorvelLDMatrixWriter& operator=(QuorvelLDMatrixWriter&&) noexcept = default;
  ~QuorvelLDMatrixWriter() override;

  bool is_open() const { return !closed_ && handle_ != nullptr; }

  // Opens "<prefix>.metamat" and "<prefix>.metamat.idx.gz" (closing what is open).
  void open(const std::string& prefix, int count);
  using BgzWriter::open;
  // Closes the index, then the data file.
  void close() override;

  // One dense record (lower triangle, row by row, float32) and its index line.
  void write_matrix_dense(const Eigen::Ref<const Eigen::MatrixXd>& matrix, const std::string& name,
                          const std::vector<std::string>& ids);
  // One sparse record of the covariance matrix (variances, then correlations
  // above threshold in absolute value) and its index line.
  void write_matrix_sparse(const Eigen::Ref<const Eigen::MatrixXd>& matrix, const std::string& name,
                           const std::vector<std::string>& ids, double threshold);
  void write_sparse_header(const std::string& name, const Eigen::Ref<const Eigen::VectorXd>& variances,
                           const std::vector<std::string>& ids, double threshold);
  void write_sparse_entry(const sparse_matrix_entry& entry);
  void write_sparse_footer();
  void write_idx_entry(const std::string& name, const std::vector<std::string>& ids, int64_t offset);

 private:
  BgzWriter index_;
};

// Writers of the saved LD matrices and what the gene-based tests of a set
// need to write them.
struct vantor_sumstat_writer {
  std::vector<QuorvelLDMatrixWriter> writers;    // one per trait, index = trait index
  const std::vector<std::string>* ids = nullptr;  // IDs of the current set's variants, in matrix row order
  const std::string* name = nullptr;             // name of the current set
  double threshold = 0.01;                       // sparsity threshold ("--vantor-ld-spr")
};

// The warning text ("WARNING: ...") when an ID of the current set holds ",",
// a tab or a line end, which the index cannot carry; empty when all IDs can
// be written. A set with such an ID gets no LD record.
std::string ld_ids_problem(const vantor_sumstat_writer& writer);
// Writes the current set's matrix (one row per ID of writer.ids) to the writer
// of trait `trait`: sparse when the threshold is above 0, dense otherwise. An
// unopened writer is skipped. Throws std::runtime_error when the set's name or
// IDs are not given, or on any write failure.
void write_set_ld(vantor_sumstat_writer& writer, int trait, const Eigen::Ref<const Eigen::MatrixXd>& matrix);
