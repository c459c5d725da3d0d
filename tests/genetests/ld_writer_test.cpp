// BGZF writer and LD-matrix files: byte layout of the records, the index
// lines and their virtual offsets read back with htslib, the whole file read
// back as gzip, and every refusal.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <zlib.h>

#include "genetests/vantor_writer.h"
#include "support/error_text.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Puts every file of these tests in one folder under gtest's temp directory. `mkdir -p` succeeds
// if the folder exists, so repeated calls are fine, but files of an earlier run stay: each test
// needs its own names.
std::string scratch(const std::string& name) {
  std::string dir = testing::TempDir() + "ld_writer_test";
  std::string cmd = "mkdir -p " + dir;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mkdir");
  return dir + "/" + name;
}

// The whole inflated content of a gzip/BGZF file.
std::string gunzip(const std::string& path) {
  // BGZF is a chain of gzip members, and gzread runs on from one to the next, so a file of many
  // blocks comes back as one string.
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("gzopen " + path);
  std::string out;
  char buf[1 << 14];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

// Compressed bytes as they lie on disk. The end-of-file block inflates to nothing, so gunzip
// cannot show whether it is there.
std::string raw_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct IndexLine {
  std::string name;
  int64_t offset;
  std::string ids;
};

// Splits each line at its first two tabs: in "GENE1\t4\tv1" a is 5 and b is 7, giving name
// "GENE1", offset 4 and ids "v1". The ids stay one comma-joined string.
std::vector<IndexLine> read_index(const std::string& path) {
  std::istringstream in(gunzip(path));
  std::vector<IndexLine> out;
  std::string line;
  while (std::getline(in, line)) {
    IndexLine l;
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    l.name = line.substr(0, a);
    l.offset = std::stoll(line.substr(a + 1, b - a - 1));
    l.ids = line.substr(b + 1);
    out.push_back(l);
  }
  return out;
}

// Reader of records at virtual offsets.
struct RecordReader {
  // Owned by the reader and closed in its destructor, so a reader must not be copied.
  BGZF* fp;
  explicit RecordReader(const std::string& path) : fp(bgzf_open(path.c_str(), "r")) {}
  ~RecordReader() { bgzf_close(fp); }
  // ASSERT_* returns from the enclosing function and so needs a void one; get() returns a value
  // and has to use EXPECT_* instead.
  void seek(int64_t voff) { ASSERT_EQ(bgzf_seek(fp, voff, SEEK_SET), 0); }
  template <class T>
  T get() {
    // Reads the value's bytes in the machine's own layout, and moves on by sizeof(T). The type
    // asked for must therefore match the field at the current position, or all later reads are
    // shifted.
    T v;
    EXPECT_EQ(bgzf_read(fp, &v, sizeof v), (ssize_t)sizeof v);
    return v;
  }
};

// The empty block that htslib appends when it closes a BGZF file. Finding it at the end tells a
// finished file from a truncated one.
const unsigned char kBgzfEof[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43,
                                    2,    0,    0x1b, 0,    3, 0, 0, 0, 0, 0,    0, 0, 0,    0};

bool ends_with_eof_block(const std::string& path) {
  const std::string b = raw_bytes(path);
  // The size test comes first, since a shorter file would put the compared range before the start
  // of the buffer.
  return b.size() >= 28 && std::memcmp(b.data() + b.size() - 28, kBgzfEof, 28) == 0;
}

}  // namespace

TEST(BgzWriter, ModesOpenWriteCloseAndMove) {
  // Only the exact mode counts: "wb", which fopen would take, is refused as well.
  for (std::string mode : {"r", "wb", ""})
    EXPECT_EQ(qtest::error_text([&] { BgzWriter w(scratch("never.gz"), mode); }),
              "invalid write mode " + mode + " in BgzWriter");
  const std::string missing = scratch("no_such_dir/x.gz");
  EXPECT_EQ(qtest::error_text([&] { BgzWriter w(missing, "w"); }), "failed to open " + missing);

  const std::string p = scratch("plain.gz");
  {
    // One open file is passed from w into the vector, out to a temporary and back. The text
    // written before and after the moves must end up in the same file, closed once.
    BgzWriter w(p, "w");
    w.write("");
    w.write("hello ");
    std::vector<BgzWriter> v;
    v.push_back(std::move(w));
    { BgzWriter gone(std::move(v[0])); v[0] = std::move(gone); }  // moved-from objects close nothing
    v[0].write("world\n");
    v[0].close();
    // After close() the writer still knows its path and names it; the moved-from w below has lost
    // its path, so its message ends after "file ".
    EXPECT_EQ(qtest::error_text([&] { v[0].write("x"); }), "attempted to write to closed file " + p);
    EXPECT_EQ(qtest::error_text([&] { w.write("x"); }), "attempted to write to closed file ");
  }
  EXPECT_EQ(gunzip(p), "hello world\n");
  EXPECT_TRUE(ends_with_eof_block(p));
  { BgzWriter empty; }  // nothing to close

  // reopening closes the old file first
  BgzWriter w(p, "w");
  w.write("first");
  const std::string p2 = scratch("second.gz");
  w.open(p2, "w");
  w.write("second");
  w.close();
  // Read while w still exists: "first" is complete only because open() on the second path finished
  // the first file. It also replaced the earlier "hello world".
  EXPECT_EQ(gunzip(p), "first");
  EXPECT_EQ(gunzip(p2), "second");

  // a close that cannot write its last block is an error, not a silent loss
  BgzWriter full("/dev/full", "w");
  // The few bytes fit in the block buffer, so this call succeeds and the full device shows up only
  // when close() flushes.
  full.write("data that never reaches the disk");
  EXPECT_EQ(qtest::error_text([&] { full.close(); }), "failed to close /dev/full");
  // The writer counts as closed even though close() threw.
  EXPECT_TRUE(full.is_closed());
}

TEST(LDMatrixWriter, RecordBytesAndIndexLines) {
  const std::string pre = scratch("t1");
  {
    // The inner scope matters: the destructor finishes both files, and they are read only after
    // it.
    QuorvelLDMatrixWriter w(pre, 123);
    ASSERT_TRUE(w.is_open());
    w.write_matrix_dense(MatrixXd::Constant(1, 1, 2.5), "GENE1", {"v1"});
    MatrixXd C(2, 2);
    // Variances 4 and 9 with covariance 3 give a correlation of 3 / sqrt(4 * 9) = 0.5, which is
    // kept at threshold 0.01 and dropped at 0.5.
    C << 4, 3, 3, 9;
    w.write_matrix_sparse(C, "GENE2", {"a", "b"}, 0.01);
    w.write_matrix_sparse(C, "GENE3", {"a", "b"}, 0.5);  // 0.5 is not above 0.5
    MatrixXd Z(2, 2);
    Z << 0, 0, 0, 2;  // zero variance: no correlation of the first variant
    w.write_matrix_sparse(Z, "GENE4", {"z1", "z2"}, 1e-9);
  }
  const std::string data = gunzip(pre + ".qv.ld");
  std::string expect;
  auto put = [&](const void* p, size_t n) { expect.append(static_cast<const char*>(p), n); };
  auto i32 = [&](int32_t v) { put(&v, 4); };
  auto f32 = [&](float v) { put(&v, 4); };
  // The file starts with the sample count as a 4-byte integer, so the first record begins at
  // offset 4.
  i32(123);
  // Dense record: tag, size, a zero, then the lower triangle with its diagonal. One variant takes
  // 1 + 4 + 4 + 4 = 13 bytes.
  expect += 'd'; i32(1); i32(0); f32(2.5f);
  // Sparse record: tag, size, threshold, the variances, then (row, column, correlation) entries.
  // It stores no entry count, so the triple -1, -1, 0 marks the end.
  expect += 's'; i32(2); f32(0.01f); f32(4); f32(9); i32(1); i32(0); f32(0.5f); i32(-1); i32(-1); f32(0);
  expect += 's'; i32(2); f32(0.5f); f32(4); f32(9); i32(-1); i32(-1); f32(0);
  expect += 's'; i32(2); f32(1e-9f); f32(0); f32(2); i32(-1); i32(-1); f32(0);
  EXPECT_EQ(data, expect);

  const auto idx = read_index(pre + ".qv.ld.idx.gz");
  ASSERT_EQ(idx.size(), 4u);
  EXPECT_EQ(idx[0].name, "GENE1");
  EXPECT_EQ(idx[0].offset, 4);  // block 0, right after the header
  EXPECT_EQ(idx[0].ids, "v1");
  EXPECT_EQ(idx[1].offset, 4 + 13);
  EXPECT_EQ(idx[1].ids, "a,b");
  EXPECT_EQ(idx[3].name, "GENE4");
  EXPECT_EQ(gunzip(pre + ".qv.ld.idx.gz").substr(0, 12), "GENE1\t4\tv1\nG");
  EXPECT_TRUE(ends_with_eof_block(pre + ".qv.ld"));
  EXPECT_TRUE(ends_with_eof_block(pre + ".qv.ld.idx.gz"));
}

// Records of several sets, one spanning BGZF blocks, read back at the
// index's virtual offsets equal the matrices written.
TEST(LDMatrixWriter, RecordsReadBackAtTheIndexOffsets) {
  const std::string pre = scratch("t2");
  std::vector<MatrixXd> mats;
  std::vector<std::vector<std::string>> ids;
  // The set of 200 has 200 * 201 / 2 = 20100 floats, about 80 kB, more than the 64 kB a BGZF block
  // can hold.
  for (int n : {3, 200, 1, 40}) {
    MatrixXd A = MatrixXd::Random(n + 2, n);
    // A'A is symmetric with a positive diagonal, as both record forms require.
    mats.push_back(A.transpose() * A);
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back("chr1:" + std::to_string(1000 + i) + ":A:C");
    ids.push_back(v);
  }
  {
    QuorvelLDMatrixWriter dense(pre + "_d", 50), sparse(pre + "_s", 50);
    for (size_t k = 0; k < mats.size(); k++) {
      dense.write_matrix_dense(mats[k], "SET" + std::to_string(k), ids[k]);
      sparse.write_matrix_sparse(mats[k], "SET" + std::to_string(k), ids[k], 0.05);
    }
    dense.close();
    sparse.close();
  }
  {
    const auto idx = read_index(pre + "_d.qv.ld.idx.gz");
    ASSERT_EQ(idx.size(), mats.size());
    RecordReader rd(pre + "_d.qv.ld");
    for (size_t k = 0; k < mats.size(); k++) {
      const MatrixXd& M = mats[k];
      const int n = M.rows();
      EXPECT_EQ(idx[k].name, "SET" + std::to_string(k));
      EXPECT_EQ(std::count(idx[k].ids.begin(), idx[k].ids.end(), ',') + 1, n);
      EXPECT_EQ(idx[k].ids.substr(0, idx[k].ids.find(',')), ids[k][0]);
      rd.seek(idx[k].offset);
      EXPECT_EQ(rd.get<char>(), 'd');
      EXPECT_EQ(rd.get<int32_t>(), n);
      EXPECT_EQ(rd.get<int32_t>(), 0);
      for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) ASSERT_EQ(rd.get<float>(), (float)M(i, j)) << k << " " << i << " " << j;
    }
    // A virtual offset holds the compressed block's file position above its low 16 bits and the
    // place inside the inflated block in them.
    EXPECT_GT(idx[2].offset >> 16, 0);  // the big record moved the later ones into other blocks
  }
  {
    const auto idx = read_index(pre + "_s.qv.ld.idx.gz");
    RecordReader rd(pre + "_s.qv.ld");
    for (size_t k = 0; k < mats.size(); k++) {
      const MatrixXd& M = mats[k];
      const int n = M.rows();
      rd.seek(idx[k].offset);
      EXPECT_EQ(rd.get<char>(), 's');
      EXPECT_EQ(rd.get<int32_t>(), n);
      EXPECT_EQ(rd.get<float>(), 0.05f);
      for (int i = 0; i < n; i++) EXPECT_EQ(rd.get<float>(), (float)M(i, i));
      // entries: every correlation above the threshold, lower triangle in row order
      for (int i = 1; i < n; i++)
        for (int j = 0; j < i; j++) {
          // The expected entries are worked out again from the covariances, so a missing or extra
          // entry shows at once as a wrong row or column.
          const double r = M(i, j) / std::sqrt(M(i, i) * M(j, j));
          if (std::fabs(r) <= 0.05) continue;
          ASSERT_EQ(rd.get<int32_t>(), i);
          ASSERT_EQ(rd.get<int32_t>(), j);
          ASSERT_NEAR(rd.get<float>(), r, 1e-6);
        }
      EXPECT_EQ(rd.get<int32_t>(), -1);
      EXPECT_EQ(rd.get<int32_t>(), -1);
      EXPECT_EQ(rd.get<float>(), 0.0f);
    }
  }
}

TEST(LDMatrixWriter, RefusalsLeaveNoBytesBehind) {
  const std::string pre = scratch("t3");
  MatrixXd A(2, 2);
  A << 1, 0.3, 0.3005, 1;  // 0.0005 apart: accepted
  MatrixXd B(2, 2);
  B << 1, 0.3, 0.302, 1;   // 0.002 apart: refused
  MatrixXd N(2, 2);
  N << 1, 0, 0, std::numeric_limits<double>::infinity();
  MatrixXd D(2, 2);
  D << -1, 0, 0, 1;
  {
    // All refusals go through one writer, which must stay usable: the two valid records at the end
    // are written by it.
    QuorvelLDMatrixWriter w(pre, 7);
    EXPECT_EQ(qtest::error_text([&] { w.write_matrix_dense(B, "S", {"a", "b"}); }), "LD matrix must be symmetric");
    EXPECT_EQ(qtest::error_text([&] { w.write_matrix_sparse(B, "S", {"a", "b"}, 0.1); }),
              "LD matrix should be symmetric.");
    EXPECT_EQ(qtest::error_text([&] { w.write_matrix_dense(A, "S", {"a"}); }),
              "dimension mismatch when writing LD matrix");
    EXPECT_EQ(qtest::error_text([&] { w.write_matrix_sparse(MatrixXd::Ones(2, 3), "S", {"a", "b"}, 0.1); }),
              "dimension mismatch when writing LD matrix");
    EXPECT_EQ(qtest::error_text([&] { w.write_matrix_sparse(D, "S", {"a", "b"}, 0.1); }),
              "Diagonal elements of LD matrix should be non-negative.");
    EXPECT_EQ(qtest::error_text([&] { w.write_matrix_dense(N, "S", {"a", "b"}); }),
              "LD matrix holds values that are not finite");
    EXPECT_EQ(qtest::error_text([&] { w.write_matrix_dense(MatrixXd(0, 0), "S", {}); }), "writing an empty matrix");
    EXPECT_EQ(qtest::error_text([&] { w.write_matrix_sparse(MatrixXd(0, 0), "S", {}, 0.1); }),
              "writing an empty matrix");
    // IDs are joined by commas in the index, so "a,b" would read back as two variants.
    EXPECT_NE(qtest::error_text([&] { w.write_matrix_dense(A, "S", {"a,b", "c"}); }).find("LD index cannot hold"),
              std::string::npos);
    w.write_matrix_dense(A, "OK", {"a", "b"});
    w.write_matrix_sparse(A, "OK2", {"a", "b"}, 0.1);
  }
  // nothing of the refused records: the first record starts after the header
  const auto idx = read_index(pre + ".qv.ld.idx.gz");
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0].offset, 4);
  // The dense 2x2 record before it takes 9 bytes of tag, size and zero plus three floats, 21 in
  // all.
  EXPECT_EQ(idx[1].offset, 4 + 9 + 12);
  // Header 4, dense record 21, then the sparse one: 9 bytes up to the threshold, 8 of variances,
  // one 12-byte entry (0.3 is above 0.1) and the 12-byte end mark, 66 in all.
  EXPECT_EQ(gunzip(pre + ".qv.ld").size(), 4u + 21 + 9 + 8 + 12 + 12);

  QuorvelLDMatrixWriter unopened;
  EXPECT_FALSE(unopened.is_open());
  EXPECT_EQ(qtest::error_text([&] { unopened.write_matrix_dense(A, "S", {"a", "b"}); }), "operating on a closed file");
  EXPECT_EQ(qtest::error_text([&] { unopened.write_matrix_sparse(A, "S", {"a", "b"}, 0.1); }),
            "operating on a closed file");
  const std::string bad = scratch("no_dir/x");
  EXPECT_EQ(qtest::error_text([&] { QuorvelLDMatrixWriter w(bad, 1); }), "failed to open " + bad + ".qv.ld");
}

TEST(LDMatrixWriter, SetRecordsThroughTheRunWriters) {
  const std::string pre = scratch("t4");
  vantor_sumstat_writer vw;
  // The position in writers is the trait number passed to write_set_ld, so an unanalysed trait
  // keeps an unopened writer as its place.
  vw.writers.emplace_back(pre + "_Y1", 10);
  vw.writers.emplace_back();  // a trait that is not analysed
  vw.writers.emplace_back(pre + "_Y3", 12);
  const std::string name = "GENE";
  std::vector<std::string> ids = {"rs1", "rs2"};
  MatrixXd M(2, 2);
  M << 2, 1, 1, 2;
  // no set given: refused rather than written under another set's name
  EXPECT_EQ(qtest::error_text([&] { write_set_ld(vw, 0, M); }), "LD matrix written without its set's name and variant IDs");
  // vw keeps pointers, so the name and the IDs must outlive the calls that use them.
  vw.name = &name;
  vw.ids = &ids;
  EXPECT_EQ(ld_ids_problem(vw), "");
  vw.threshold = 0;  // dense
  for (int t = 0; t < 3; t++) write_set_ld(vw, t, M);  // the unopened writer is passed over
  vw.threshold = 0.01;
  for (int t = 0; t < 3; t++) write_set_ld(vw, t, M);
  // A tab would break the columns of the index line. The warning has to show it escaped, as a
  // backslash and a t, next to the set's name.
  std::vector<std::string> bad_ids = {"rs1", "rs\t2"};
  vw.ids = &bad_ids;
  const std::string w = ld_ids_problem(vw);
  EXPECT_EQ(w.rfind("WARNING: ", 0), 0u);
  EXPECT_NE(w.find("rs\\t2"), std::string::npos);
  EXPECT_NE(w.find("GENE"), std::string::npos);
  vw.writers.clear();  // closes the files
  for (const char* t : {"_Y1", "_Y3"}) {
    const auto idx = read_index(pre + t + ".qv.ld.idx.gz");
    // One dense and one sparse record per opened trait.
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx[0].ids, "rs1,rs2");
  }
  std::ifstream none(pre + "_Y2.qv.ld");
  EXPECT_FALSE(none.good());
}

TEST(LDMatrixWriter, CovarianceToCorrelation) {
  MatrixXd C(3, 3);
  // The third variant has zero variance; its correlations, the diagonal one included, must come
  // out as 0 and not as the NaN of 0 / 0.
  C << 4, 3, 0, 3, 9, 0, 0, 0, 0;
  VectorXd v;
  MatrixXd R;
  cov_to_corr(v, R, C);
  EXPECT_EQ(v, (VectorXd(3) << 4, 9, 0).finished());
  EXPECT_DOUBLE_EQ(R(1, 0), 0.5);
  EXPECT_DOUBLE_EQ(R(0, 0), 1);
  EXPECT_EQ(R(2, 2), 0);
  EXPECT_EQ(R(2, 0), 0);
}
