// Writers of the saved gene-based LD matrices: BGZF files through htslib, the
// binary records of the data file and the text lines of its index.
#include "genetests/vantor_writer.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <stdexcept>

#include <htslib/bgzf.h>

using Eigen::MatrixXd;
using Eigen::Ref;
using Eigen::VectorXd;

// ------------------------------------------------------------------ BgzWriter

BgzWriter::BgzWriter(const std::string& path, const std::string& mode) : path_(path), mode_(mode), closed_(false) {
  if (mode != "w" && mode != "a" && mode != "wu" && mode != "au") {
    closed_ = true;
    throw std::runtime_error("invalid write mode " + mode + " in BgzWriter");
  }
  handle_ = bgzf_open(path.c_str(), mode.c_str());
  if (!handle_) {
    closed_ = true;
    throw std::runtime_error("failed to open " + path);
  }
}

// Takes over the handle and clears it in the source, so that one object alone closes the file. The
// source keeps its closed_ value, so the handle_ test in write() is what refuses a moved-from
// writer.
BgzWriter::BgzWriter(BgzWriter&& other) noexcept
    : path_(std::move(other.path_)), mode_(std::move(other.mode_)), handle_(other.handle_), closed_(other.closed_) {
  other.handle_ = nullptr;
}

namespace {

// Closes a handle in a destructor or a move, where nothing may be thrown.
void close_quietly(BGZF*& handle, const std::string& path) {
  if (!handle) return;
  if (bgzf_close(handle) != 0) std::cerr << "WARNING: failed to close " + path + "\n";
  handle = nullptr;
}

}  // namespace

BgzWriter& BgzWriter::operator=(BgzWriter&& other) noexcept {
  if (this != &other) {
    // The target's own file is closed first, since its handle is overwritten below and would
    // otherwise leak; a failure only warns because the function is noexcept.
    if (!closed_) close_quietly(handle_, path_);
    path_ = std::move(other.path_);
    mode_ = std::move(other.mode_);
    handle_ = other.handle_;
    closed_ = other.closed_;
    other.handle_ = nullptr;
  }
  return *this;
}

BgzWriter::~BgzWriter() {
  if (handle_ && !closed_) close_quietly(handle_, path_);
}

void BgzWriter::open(const std::string& path, const std::string& mode) {
  // close() is virtual, so on an LD writer this shuts the index as well. It runs before path_
  // changes, because its failure message names the old file; if it throws, the new file is not
  // opened.
  close();
  path_ = path;
  mode_ = mode;
  closed_ = false;
  handle_ = bgzf_open(path.c_str(), mode.c_str());
  if (!handle_) {
    closed_ = true;
    throw std::runtime_error("failed to open " + path);
  }
}

void BgzWriter::close() {
  closed_ = true;
  if (!handle_) return;
  const int status = bgzf_close(handle_);
  // Cleared before the status is examined: bgzf_close has released the handle even on failure, and
  // the destructor must not close it again.
  handle_ = nullptr;
  // The last block and the end-of-file block are written here: a failure
  // leaves a truncated file.
  if (status != 0) throw std::runtime_error("failed to close " + path_);
}

void BgzWriter::write(const std::string& text) {
  if (closed_ || !handle_) throw std::runtime_error("attempted to write to closed file " + path_);
  if (bgzf_write(handle_, text.data(), text.size()) != (ssize_t)text.size())
    throw std::runtime_error("failed to write " + path_);
}

void BgzWriter::write_raw(const void* data, size_t size) {
  if (closed_ || !handle_) throw std::runtime_error("attempted to write closed file " + path_);
  if (bgzf_write(handle_, data, size) != (ssize_t)size) throw std::runtime_error("failed to write " + path_);
}

int64_t BgzWriter::tell() const { return bgzf_tell(handle_); }

// ------------------------------------------------------------- LD matrices

namespace {

// Little-endian bytes of a record, handed to the file in pieces of bounded size.
class RecordBytes {
 public:
  explicit RecordBytes(std::function<void(const void*, size_t)> sink) : sink_(std::move(sink)) {
    // The size is tested after each value of at most 4 bytes, so the buffer peaks at 65535 + 4 =
    // 65539 bytes and never outgrows the reserved room.
    buf_.reserve(kFlush + 16);
  }
  void put_char(char c) { put_u32_bytes(static_cast<unsigned char>(c), 1); }
  void put_int32(int32_t v) { put_u32_bytes(static_cast<uint32_t>(v), 4); }
  void put_float(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    put_u32_bytes(u, 4);
  }
  void put_entry(const sparse_matrix_entry& e) {
    put_int32(e.row);
    put_int32(e.col);
    put_float(e.value);
  }
  // No destructor does this: each user must call it after its last value, or the buffered tail
  // never reaches the file.
  void flush() {
    if (!buf_.empty()) sink_(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  static constexpr size_t kFlush = 1 << 16;
  void put_u32_bytes(uint32_t u, int nbytes) {
    // Lowest byte first whatever the machine's byte order: 258 (0x0102) goes out as 02 01 00 00,
    // and -1 as four ff bytes.
    for (int i = 0; i < nbytes; i++) buf_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    if (buf_.size() >= kFlush) flush();
  }
  std::function<void(const void*, size_t)> sink_;
  std::vector<char> buf_;
};

// True when the ID can stand in an index line (no ",", tab or line end).
bool id_writable(const std::string& id) { return id.find_first_of(",\t\r\n") == std::string::npos; }

// The ID with its tabs and line ends made visible, for messages.
std::string visible(const std::string& id) {
  std::string s;
  for (char c : id) {
    if (c == '\t') s += "\\t";
    else if (c == '\r') s += "\\r";
    else if (c == '\n') s += "\\n";
    else s += c;
  }
  return s;
}

void check_ids(const std::vector<std::string>& ids) {
  for (const std::string& id : ids)
    if (!id_writable(id))
      throw std::runtime_error("variant ID '" + visible(id) + "' holds a comma, tab or line end, which the LD index cannot hold");
}

// Checks shared by both records: shape, symmetry within 0.001, finite values.
void check_matrix(const Ref<const MatrixXd>& M, size_t n_ids, const char* asymmetric) {
  if (M.rows() != M.cols() || (size_t)M.rows() != n_ids)
    throw std::runtime_error("dimension mismatch when writing LD matrix");
  const int n = M.rows();
  // A NaN difference compares false here, so NaN entries, and infinities of one sign on both
  // sides, pass this loop and are caught by the allFinite test.
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++)
      if (std::fabs(M(j, i) - M(i, j)) > 0.001) throw std::runtime_error(asymmetric);
  if (!M.allFinite()) throw std::runtime_error("LD matrix holds values that are not finite");
}

}  // namespace

void cov_to_corr(VectorXd& variances, MatrixXd& correlations, const Ref<const MatrixXd>& C) {
  variances = C.diagonal();
  // Variances 4 and 9 with covariance 3 give scales 1/2 and 1/3, hence a correlation of 3/6 = 0.5.
  // A scale of 0 avoids dividing by zero and clears that variant's row and column.
  const VectorXd s = variances.unaryExpr([](double v) { return v > 0 ? 1 / std::sqrt(v) : 0.0; });
  correlations = s.asDiagonal() * C * s.asDiagonal();
}

QuorvelLDMatrixWriter::QuorvelLDMatrixWriter(const std::string& prefix, int count)
    : BgzWriter(prefix + ".qv.ld", "w"), index_(prefix + ".qv.ld.idx.gz", "w") {
  // The count must be the first thing in the data file, ahead of every record. The buffer is
  // local, so its captured this pointer does not outlive the call or a later move of the writer.
  RecordBytes b([this](const void* d, size_t n) { write_raw(d, n); });
  b.put_int32(count);
  b.flush();
}

QuorvelLDMatrixWriter::~QuorvelLDMatrixWriter() = default;  // the index closes first, then the data file

void QuorvelLDMatrixWriter::open(const std::string& prefix, int count) {
  BgzWriter::open(prefix + ".metamat", "w");
  index_.open(prefix + ".metamat.idx.gz", "w");
  RecordBytes b([this](const void* d, size_t n) { write_raw(d, n); });
  b.put_int32(count);
  b.flush();
}

void QuorvelLDMatrixWriter::close() {
  // A failing index close is held back so that the data file is still closed; if both fail, the
  // data file's exception is the one thrown.
  std::string error;
  try {
    index_.close();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  BgzWriter::close();
  if (!error.empty()) throw std::runtime_error(error);
}

void QuorvelLDMatrixWriter::write_idx_entry(const std::string& name, const std::vector<std::string>& ids,
                                            int64_t offset) {
  check_ids(ids);
  char off[32];
  std::snprintf(off, sizeof off, "%" PRId64, offset);
  std::string line = name + "\t" + off + "\t";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i) line += ",";
    line += ids[i];
  }
  line += "\n";
  index_.write(line);
}

void QuorvelLDMatrixWriter::write_matrix_dense(const Ref<const MatrixXd>& matrix, const std::string& name,
                                               const std::vector<std::string>& ids) {
  if (!is_open()) throw std::runtime_error("operating on a closed file");
  // Every check before the first byte: a refused record leaves nothing behind.
  check_matrix(matrix, ids.size(), "LD matrix must be symmetric");
  if (ids.empty()) throw std::runtime_error("writing an empty matrix");
  check_ids(ids);
  // Must be taken before the record's first byte, since the index has to point at the type
  // character. Earlier records were flushed by their own methods, so nothing is pending in a
  // buffer here.
  const int64_t offset = tell();
  const int n = matrix.rows();
  RecordBytes b([this](const void* d, size_t len) { write_raw(d, len); });
  // With n = 3 the record is 1 + 4 + 4 + 6 * 4 = 33 bytes: the number of values, n(n + 1)/2,
  // follows from n, so no end marker is needed.
  b.put_char('d');
  b.put_int32(n);
  b.put_int32(0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) b.put_float(static_cast<float>(matrix(i, j)));
  b.flush();
  // The index line comes last, so a failure while writing the values leaves no index line pointing
  // at a partial record.
  write_idx_entry(name, ids, offset);
}

void QuorvelLDMatrixWriter::write_matrix_sparse(const Ref<const MatrixXd>& matrix, const std::string& name,
                                                const std::vector<std::string>& ids, double threshold) {
  check_matrix(matrix, ids.size(), "LD matrix should be symmetric.");
  if ((matrix.diagonal().array() < 0).any())
    throw std::runtime_error("Diagonal elements of LD matrix should be non-negative.");
  VectorXd variances;
  MatrixXd R;
  cov_to_corr(variances, R, matrix);
  // The header call also checks that the file is open and the IDs are writable, and writes the
  // index line, all before any entry. It flushes its own buffer, so the entries below follow it
  // directly.
  write_sparse_header(name, variances, ids, threshold);
  const int n = matrix.rows();
  RecordBytes b([this](const void* d, size_t len) { write_raw(d, len); });
  // Row always exceeds column, so each pair appears at most once and the diagonal is left to the
  // header's variances. The comparison is strict: at threshold 0.5 a correlation of exactly 0.5 is
  // dropped.
  for (int i = 1; i < n; i++)
    for (int j = 0; j < i; j++)
      if (std::fabs(R(i, j)) > threshold) b.put_entry({i, j, static_cast<float>(R(i, j))});
  // The number of kept entries is not in the header, so an entry with row and column -1, which no
  // real pair has, marks the end.
  b.put_entry({-1, -1, 0.0f});
  b.flush();
}

void QuorvelLDMatrixWriter::write_sparse_header(const std::string& name, const Ref<const VectorXd>& variances,
                                                const std::vector<std::string>& ids, double threshold) {
  if (!is_open()) throw std::runtime_error("operating on a closed file");
  if (ids.empty()) throw std::runtime_error("writing an empty matrix");
  if ((size_t)variances.size() != ids.size()) throw std::runtime_error("dimension mismatch when writing LD matrix");
  check_ids(ids);
  const int64_t offset = tell();
  RecordBytes b([this](const void* d, size_t len) { write_raw(d, len); });
  b.put_char('s');
  b.put_int32(static_cast<int32_t>(ids.size()));
  b.put_float(static_cast<float>(threshold));
  for (int i = 0; i < variances.size(); i++) b.put_float(static_cast<float>(variances(i)));
  b.flush();
  write_idx_entry(name, ids, offset);
}

// Reaches write_raw at once through a buffer of its own. A caller that streams a record must write
// the header first, then the entries, then the footer, with no other record in between.
void QuorvelLDMatrixWriter::write_sparse_entry(const sparse_matrix_entry& entry) {
  RecordBytes b([this](const void* d, size_t len) { write_raw(d, len); });
  b.put_entry(entry);
  b.flush();
}

void QuorvelLDMatrixWriter::write_sparse_footer() { write_sparse_entry({-1, -1, 0.0f}); }

// ------------------------------------------------------ per-set LD records

std::string ld_ids_problem(const vantor_sumstat_writer& writer) {
  if (!writer.ids) return "";
  for (const std::string& id : *writer.ids)
    if (!id_writable(id))
      return "WARNING: variant ID '" + visible(id) + "' of set '" + (writer.name ? *writer.name : std::string()) +
             "' holds a comma, tab or line end, which the LD index cannot hold: the set's LD matrix is not saved.\n";
  return "";
}

void write_set_ld(vantor_sumstat_writer& writer, int trait, const Ref<const MatrixXd>& matrix) {
  // An out-of-range trait or an unopened writer returns before the name and IDs are examined, so
  // these may be unset when nothing is saved.
  if (trait < 0 || trait >= (int)writer.writers.size() || !writer.writers[trait].is_open()) return;
  if (!writer.name || !writer.ids) throw std::runtime_error("LD matrix written without its set's name and variant IDs");
  QuorvelLDMatrixWriter& w = writer.writers[trait];
  if (writer.threshold > 0)
    w.write_matrix_sparse(matrix, *writer.name, *writer.ids, writer.threshold);
  else
    w.write_matrix_dense(matrix, *writer.name, *writer.ids);
}
