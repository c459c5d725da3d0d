// Reader failures: the argument checks of PgenReader (standard error and exit
// status 255) and corrupt or truncated files, which the decoding core refuses
// with an error naming the file and the variant.
#include <gtest/gtest.h>
#include <unistd.h>

#include "geno/pgen/pgen_reader.h"
#include "geno/pgen_truth.h"
#include "support/run_binary.h"

using testing::ExitedWithCode;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string fixture(const std::string& name) { return pgentest::dataPath(name + ".pgen"); }

class PgenReaderExit : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Offsets inside the header of a one-block variable-width file.
struct Layout {
  uint32_t m, n;
  bool wide;       // 8-bit record types
  int len_bytes;   // bytes per record length
  size_t types, lens;  // start of the type and length tables
};

Layout layoutOf(const std::string& bytes) {
  Layout l;
  auto u32 = [&](size_t p) { return uint32_t(uint8_t(bytes[p])) | uint32_t(uint8_t(bytes[p + 1])) << 8 |
                                    uint32_t(uint8_t(bytes[p + 2])) << 16 | uint32_t(uint8_t(bytes[p + 3])) << 24; };
  l.m = u32(3);
  l.n = u32(7);
  const int t = uint8_t(bytes[11]) & 15;
  l.wide = t >= 4;
  l.len_bytes = l.wide ? t - 3 : t + 1;
  l.types = 12 + 8;
  l.lens = l.types + (l.wide ? l.m : (l.m + 1) / 2);
  return l;
}

// Writes `bytes` to a scratch file named after the fixture.
std::string scratchCopy(const std::string& name, const std::string& bytes) {
  const std::string path = pgentest::scratchDir("pgen_err") + "/" + name + ".pgen";
  pgentest::writeBytes(path, bytes);
  return path;
}

// The message of the PgenError that `f` throws, or "" when it does not throw.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const pgen::PgenError& e) {
    return e.what();
  }
  return "";
}

// Opens the file and decodes every variant; the message of the first failure.
std::string openAndDecodeAll(const std::string& path, uint32_t n) {
  return errorOf([&] {
    pgen::PgenIndex idx;
    idx.open(path, n);
    pgen::PgenDecoder dec;
    dec.init(&idx);
    for (uint32_t v = 0; v < idx.variantCt(); ++v) dec.decode(v);
  });
}

}  // namespace

TEST_F(PgenReaderExit, ArgumentChecks) {
  const std::string five = fixture("five");
  EXPECT_EXIT(
      {
        PgenReader r;
        r.Load(five, 5, {1, 3, 5}, 2);
        std::vector<double> buf(5);
        r.Read(buf.data(), 5, 0, 0);
      },
      ExitedWithCode(255), "buf has wrong length \\(5; 3 expected\\)");
  EXPECT_EXIT(
      {
        PgenReader r;
        r.Load(five, 5, {3, 2}, 1);
      },
      ExitedWithCode(255), "sample_subset is not in strictly increasing order");
  EXPECT_EXIT(
      {
        PgenReader r;
        r.Load(five, 5, {1, 6}, 1);
      },
      ExitedWithCode(255), "sample number out of range \\(6; must be 1..5\\)");
  EXPECT_EXIT(
      {
        PgenReader r;
        r.Load(five, 5, {}, 1);
        std::vector<double> buf(5);
        r.ReadHardcalls(buf.data(), 5, 0, 40);
      },
      ExitedWithCode(255), "variant_num out of range \\(41; must be 1..40\\)");
  EXPECT_EXIT(
      {
        PgenReader r;
        r.GetVariantCt();
      },
      ExitedWithCode(255), "pgen is closed");
  EXPECT_EXIT(
      {
        PgenReader r;
        r.Load(five, 5, {}, 1);
        r.Close();
        std::vector<double> buf(5);
        r.Read(buf.data(), 5, 0, 0);
      },
      ExitedWithCode(255), "pgen is closed");
  EXPECT_EXIT(
      {
        PgenReader r;
        r.Load(five, 5, {}, 2);
        std::vector<double> buf(5);
        r.Read(buf.data(), 5, 2, 0);
      },
      ExitedWithCode(255), "thread index out of range");
  EXPECT_EXIT(
      {
        PgenReader r;
        r.Load(fixture("no_such_file"), 5, {}, 1);
      },
      ExitedWithCode(255), "no_such_file.pgen': cannot open file");
}

// A sample count differing from the caller's is left for the caller to
// report (GetRawSampleCt gives the file's count); reads of it are refused.
TEST_F(PgenReaderExit, SampleCountMismatchIsReportedNotRead) {
  PgenReader r;
  r.Load(fixture("hc101"), 100, {}, 1);
  EXPECT_EQ(r.GetRawSampleCt(), 101u);
  EXPECT_EQ(r.GetVariantCt(), 51u);
  std::vector<double> buf(100);
  EXPECT_EXIT(r.ReadHardcalls(buf.data(), 100, 0, 0), ExitedWithCode(255), "holds 101 samples, not 100");
}

TEST_F(PgenReaderExit, CorruptRecordEndsTheProcessNamingFileAndVariant) {
  std::string b = pgentest::readBytes(fixture("hc101"));
  const Layout l = layoutOf(b);
  b[l.lens + 0] = char(uint8_t(b[l.lens + 0]) + 1);   // variant 1 one byte longer,
  b[l.lens + 1] = char(uint8_t(b[l.lens + 1]) - 1);   // variant 2 one shorter
  const std::string path = scratchCopy("badlen", b);
  EXPECT_EXIT(
      {
        PgenReader r;
        r.Load(path, 101, {}, 1);
        std::vector<double> buf(101);
        r.Read(buf.data(), 101, 0, 0);
      },
      ExitedWithCode(255), "badlen.pgen': variant 1: record length 27 in the index disagrees with its contents");
}

// Each corruption of a fixture, and the text its error must contain.
TEST(PgenCorrupt, DamagedFilesAreRefused) {
  const std::string hc = pgentest::readBytes(fixture("hc101"));
  const std::string dos = pgentest::readBytes(fixture("dosage"));
  const std::string five = pgentest::readBytes(fixture("five"));
  const Layout lh = layoutOf(hc), ld = layoutOf(dos), lf = layoutOf(five);
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t n;
    const char* want;
  };
  std::vector<Case> cases;
  auto edit = [](std::string b, size_t pos, uint8_t v) { b[pos] = char(v); return b; };
  cases.push_back({"truncated", hc.substr(0, hc.size() - 5), 101, "record of variant 51 extends past the end of the file"});
  cases.push_back({"short_header", hc.substr(0, 30), 101, "header ends inside the record tables"});
  cases.push_back({"tiny", hc.substr(0, 2), 101, "too short"});
  {
    const std::string fx = pgentest::readBytes(fixture("hc101_fixed"));
    cases.push_back({"fixed_truncated", fx.substr(0, fx.size() - 1), 101, "differs from the 1338 bytes its header implies"});
    const std::string bed = pgentest::readBytes(fixture("hc101_bed"));
    cases.push_back({"bed_truncated", bed.substr(0, bed.size() - 3), 101, "does not fit whole variant records"});
  }
  cases.push_back({"last_len_too_long", edit(hc, lh.lens + 50, uint8_t(hc[lh.lens + 50]) + 1), 101,
                   "record of variant 51 extends past the end"});
  {
    std::string b = hc;
    b[lh.lens + 3] = char(uint8_t(b[lh.lens + 3]) - 1);  // variant 4 shorter, variant 5 longer
    b[lh.lens + 4] = char(uint8_t(b[lh.lens + 4]) + 1);
    cases.push_back({"len_shifted", b, 101, "': variant 4: "});
  }
  cases.push_back({"ld_first", edit(hc, lh.types, uint8_t((hc[lh.types] & 0xf0) | 2)), 101,
                   "variant 1 starts a block but is LD-compressed"});
  cases.push_back({"unknown_type", edit(dos, ld.types + 9, 0x80), 61, "unknown record type 0x80 at variant 10"});
  cases.push_back({"allele_counts", edit(hc, 11, uint8_t(hc[11] | 0x10)), 101, "Storing of allele count information is not supported"});
  cases.push_back({"compact", edit(hc, 11, uint8_t((hc[11] & 0xf0) | 8)), 101, "compact single-sample"});
  cases.push_back({"magic", edit(hc, 0, 0x6d), 101, "bad magic number"});
  cases.push_back({"mode0", edit(hc, 2, 0x00), 101, "sample-major"});
  cases.push_back({"mode5", edit(hc, 2, 0x05), 101, "unknown storage mode 5"});
  cases.push_back({"zero_samples", edit(edit(edit(edit(hc, 7, 0), 8, 0), 9, 0), 10, 0), 101, "zero variants or samples"});
  {
    // Difflist entry beyond the sample count: the group start of the first
    // type-4 record (all hom REF except a few).
    std::string b = hc;
    uint64_t pos = 12 + 8 + (lh.m + 1) / 2 + lh.m;
    uint32_t v = 0;
    for (; v < lh.m; ++v) {
      const int t = (uint8_t(b[lh.types + v / 2]) >> (4 * (v & 1))) & 15;
      if (t == 4 && uint8_t(b[pos]) > 0) break;
      pos += uint8_t(b[lh.lens + v]);
    }
    ASSERT_LT(v, lh.m);
    b[pos + 1] = char(0xfe);
    cases.push_back({"diff_index", b, 101, "sample index out of range"});
  }
  {
    // Last dosage value of a bitarray-dosage record above 32768.
    std::string b = five;
    uint64_t pos = 12 + 8 + lf.m + lf.m;
    uint32_t v = 0;
    for (; v < lf.m; ++v) {
      pos += uint8_t(b[lf.lens + v]);
      if (uint8_t(b[lf.types + v]) == 0x60) break;
    }
    ASSERT_LT(v, lf.m);
    b[pos - 1] = char(0xff);
    b[pos - 2] = char(0xff);
    cases.push_back({"dosage_value", b, 5, "dosage value out of range"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratchCopy(c.name, c.bytes);
    const std::string err = openAndDecodeAll(path, c.n);
    EXPECT_TRUE(contains(err, c.want)) << err;
    // The allele-count refusal keeps the reader's fixed text.
    if (std::string(c.name) != "allele_counts") {
      EXPECT_TRUE(contains(err, std::string(c.name) + ".pgen'")) << err;
    }
  }
}

// A file that shrinks after its index was read: the read is refused, never
// filled with stale bytes.
TEST(PgenCorrupt, FileTruncatedAfterOpen) {
  const std::string hc = pgentest::readBytes(fixture("hc101"));
  const std::string path = scratchCopy("shrunk", hc);
  pgen::PgenIndex idx;
  idx.open(path, 101);
  pgen::PgenDecoder dec;
  dec.init(&idx);
  dec.decode(50);
  ASSERT_EQ(truncate(path.c_str(), off_t(hc.size() - 20)), 0);
  const std::string err = errorOf([&] { dec.decode(50); });
  EXPECT_TRUE(contains(err, "file ends inside the record of variant 51")) << err;
  EXPECT_EQ(errorOf([&] { dec.decode(0); }), "");
}
