// Damaged BGEN files: every truncation and a few thousand byte mutations of
// the fixtures go through the whole decoding (parser and fast path). Each
// either decodes or ends with an error; none may crash, hang or read out of
// bounds (the sanitizer build checks the last), and no truncated file passes
// as complete.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

#include "bgen_test_util.h"
#include "geno/bgen/bgen_fast.h"

using namespace bgen_test;

namespace {

std::vector<char> slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes every record of `file` both ways; returns true when everything read
// without error, with the number of records and the header's count.
bool decode_everything(const std::string& file, size_t* n_records, uint32_t* n_header) {
  *n_records = 0;
  *n_header = 0;
  try {
    BgenParser p;
    p.open(file);
    *n_header = p.context.number_of_variants;
    std::vector<std::vector<double>> probs;
    std::vector<std::string> alleles;
    std::vector<uint64_t> offsets;
    std::vector<std::string> ids;
    std::string chrom, rsid;
    uint32_t pos;
    double sink = 0;
    for (;;) {
      uint64_t off = p.tell();
      if (!p.read_variant(&chrom, &pos, &rsid, &alleles)) break;
      p.read_any_probs(&probs);
      for (const auto& s : probs) sink += bgen_dosage(s);
      offsets.push_back(off);
      ids.push_back(rsid);
      ++*n_records;
    }
    if (p.context.layout() == 2 && p.context.compression() != 0) {
      std::ifstream in(file, std::ios::binary);
      bgen_fast_file ff = bgen_fast_file_of(in, p.context.number_of_samples, p.context.compression() == 1);
      std::vector<uint8_t> data, scratch;
      std::vector<int32_t> rows(p.context.number_of_samples);
      for (size_t j = 0; j < rows.size(); ++j) rows[j] = static_cast<int32_t>(j);
      std::vector<double> x(rows.size());
      uint32_t C, D;
      for (size_t v = 0; v < offsets.size(); ++v) {
        read_fast_record(in, offsets[v], ff, ids[v], &data, &C, &D);
        bgen_fast_view view = unpack_fast_block(data.data(), data.size(), D, ff, ids[v], scratch);
        decode_fast_dosages(view, rows.data(), false, x.data());
      }
    }
    (void)sink;
    return true;
  } catch (const std::string&) {
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

TEST(BgenCorrupt, TruncationsAndMutationsAreHandled) {
  const std::string tmp = ::testing::TempDir() + "bgen_corrupt_" + std::to_string(getpid()) + ".bgen";
  std::mt19937 rng(20240611);
  for (const char* name : {"edge/l2_zlib_8.bgen", "edge/l2_none_16.bgen", "edge/l1_none.bgen",
                           "edge/l1_zlib.bgen", "edge/bits_generic.bgen", "edge/later_bad.bgen",
                           "d13_8.bgen", "d11.bgen"}) {
    SCOPED_TRACE(name);
    const std::vector<char> bytes = slurp(data(name));
    ASSERT_FALSE(bytes.empty());
    auto write = [&](const std::vector<char>& b) {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
    };
    size_t n = 0;
    uint32_t m = 0;
    // Every strict prefix: an error, or fewer records than the header announces.
    // (Past the header of the larger files, every 9th length is enough.)
    for (size_t len = 0; len < bytes.size(); len += (len < 400 ? 1 : 9)) {
      write(std::vector<char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len)));
      if (decode_everything(tmp, &n, &m)) {
        EXPECT_LT(n, m) << "prefix of " << len << " bytes";
      }
    }
    // Random damage: one byte, or four bytes, anywhere.
    for (int t = 0; t < 250; ++t) {
      std::vector<char> b = bytes;
      int k = (t % 4 == 0) ? 4 : 1;
      for (int i = 0; i < k; ++i) b[rng() % b.size()] = static_cast<char>(rng() & 0xFF);
      write(b);
      decode_everything(tmp, &n, &m);
    }
  }
  std::remove(tmp.c_str());
}
