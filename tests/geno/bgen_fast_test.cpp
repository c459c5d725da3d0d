// The fast 8-bit path: the decision, equality with the parser path, and the
// checks that keep a later record that does not fit from being misread.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "bgen_test_util.h"
#include "geno/bgen/bgen_fast.h"
#include "support/error_text.h"

using namespace bgen_test;

using qtest::error_text;

namespace {

// Byte offsets of every record, from a parser scan.
std::vector<uint64_t> record_offsets(const std::string& file, std::vector<std::string>* ids) {
  std::vector<uint64_t> out;
  BgenParser p;
  p.open(file);
  std::string c, r;
  uint32_t pos;
  std::vector<std::string> al;
  for (;;) {
    // The position is taken before read_variant moves the parser, so it marks where the record
    // starts. The value read in the last round, at the end of the file, is dropped by the break.
    uint64_t off = p.tell();
    if (!p.read_variant(&c, &pos, &r, &al)) break;
    // Skips the genotype block so that the next tell() lands on the start of the following record.
    p.ignore_probs();
    out.push_back(off);
    if (ids) ids->push_back(r);
  }
  return out;
}

// Reads single records by offset through the fast path. A parser is opened just long enough to
// take the sample count and compression from the header; all record reads then go through the
// struct's own stream. Each read reuses data and scratch, so finish with one view before asking
// for the next.
struct fast_reader {
  std::ifstream in;
  bgen_fast_file file;
  std::vector<uint8_t> data, scratch;
  uint32_t C = 0, D = 0;

  explicit fast_reader(const std::string& name) : in(name, std::ios::binary) {
    BgenParser p;
    p.open(name);
    file = bgen_fast_file_of(in, p.context.number_of_samples,
                             p.context.compression() == genfile::bgen::e_ZlibCompression);
  }
  bgen_fast_view read(uint64_t offset, const std::string& id) {
    read_fast_record(in, offset, file, id, &data, &C, &D);
    // In a compressed layout 2 block the stored length C also counts the 4-byte uncompressed
    // length D, while data holds the compressed bytes alone.
    EXPECT_EQ(C, data.size() + 4);
    return unpack_fast_block(data.data(), data.size(), D, file, id, scratch);
  }
};

}  // namespace

TEST(BgenFast, DecisionFollowsLayoutCompressionAndBits) {
  struct decision {
    const char* file;
    bool fast;
    bool zlib;
    int bits;  // bit depth reported (0: not probed)
  };
  // A false zlib does not decide the outcome: d13_8 is fast with it, l2_none_16 is not. Files
  // turned down with bits 0 were refused before probing; d12_16 was probed and refused for its
  // depth of 16.
  const std::vector<decision> cases = {
      {"d11.bgen", false, true, 0},          {"d12_8.bgen", true, true, 8},
      {"d12_16.bgen", false, true, 16},      {"d13_8.bgen", true, false, 8},
      {"d13_16.bgen", false, false, 16},     {"edge/l2_none_16.bgen", false, false, 0},
      {"edge/l2_zlib_8.bgen", true, true, 8}, {"edge/l1_zlib.bgen", false, true, 0},
  };
  for (const auto& c : cases) {
    // fast starts as true so that a refusal has to be written by the call rather than left over
    // from the start value.
    bool zlib = false, fast = true;
    int bits = 0;
    check_bgen(data(c.file), "bgen", zlib, fast, bits, 23);
    EXPECT_EQ(fast, c.fast) << c.file;
    EXPECT_EQ(zlib, c.zlib) << c.file;
    EXPECT_EQ(bits, c.bits) << c.file;
  }
  // Another genotype kind leaves everything as it was.
  bool zlib = false, fast = true;
  int bits = 0;
  // As a bgen file, d11 would set fast to false and zlib to true (first case above), so unchanged
  // values show that the kind "bed" skips the check.
  check_bgen(data("d11.bgen"), "bed", zlib, fast, bits, 23);
  EXPECT_TRUE(fast);
  EXPECT_FALSE(zlib);
  // A header that cannot be read ends the run.
  EXPECT_EQ(error_text([&] { check_bgen(edge("bad_magic.bgen"), "bgen", zlib, fast, bits, 23); })
                .rfind("BGenError", 0),
            0u);
}

TEST(BgenFast, EqualsParserPathExactly) {
  for (const char* name : {"d12_8.bgen", "d13_8.bgen", "edge/l2_zlib_8.bgen"}) {
    SCOPED_TRACE(name);
    std::vector<record> recs = decode_all(data(name));
    std::vector<uint64_t> offsets = record_offsets(data(name), nullptr);
    ASSERT_EQ(offsets.size(), recs.size());
    fast_reader fr(data(name));
    const uint32_t N = fr.file.n_samples;
    // Every third file sample excluded; the others numbered in file order.
    std::vector<bool> excluded(N);
    for (uint32_t j = 0; j < N; j += 3) excluded[j] = true;
    std::vector<int32_t> rows = bgen_rows_from_exclusion(excluded);
    // Samples 0, 3, 6, ... are dropped, which is N / 3 rounded up. With N = 10 these are 0, 3, 6
    // and 9, so 10 - 12 / 3 = 6 are kept.
    const uint32_t n_kept = N - (N + 2) / 3;
    for (bool ref_first : {false, true}) {
      for (size_t v = 0; v < recs.size(); ++v) {
        bgen_fast_view view = fr.read(offsets[v], recs[v].rsid);
        // 99 is no possible dosage, so an entry the decoder failed to write shows up in the
        // comparison.
        std::vector<double> x(n_kept, 99.0);
        decode_fast_dosages(view, rows.data(), ref_first, x.data());
        uint32_t k = 0;
        for (uint32_t j = 0; j < N; ++j) {
          if (excluded[j]) continue;
          double s = bgen_dosage(recs[v].probs[j]);
          // Missing has to be tested before the flip, or -3 would turn into 2 + 3 = 5. The
          // comparison below is exact on purpose: both paths must give the same double, not merely
          // a close one.
          double want = (s == -3) ? -3 : (ref_first ? s : 2 - s);
          EXPECT_EQ(x[k], want) << recs[v].rsid << " sample " << j;
          ++k;
        }
      }
    }
    // Strided output (a row of a column-major block) lands where asked.
    bgen_fast_view view = fr.read(offsets[0], recs[0].rsid);
    // Three rows by n_kept columns. Output starts at row 1 with stride 3, so kept sample k belongs
    // at 1 + 3k; row 0 must still hold the filler 7.
    std::vector<double> block(3 * n_kept, 7.0);
    decode_fast_dosages(view, rows.data(), false, block.data() + 1, 3);
    uint32_t k = 0;
    for (uint32_t j = 0; j < N; ++j) {
      if (excluded[j]) continue;
      double s = bgen_dosage(recs[0].probs[j]);
      EXPECT_EQ(block[1 + 3 * k], s == -3 ? -3 : 2 - s);
      EXPECT_EQ(block[3 * k], 7.0);
      ++k;
    }
  }
}

TEST(BgenFast, ProbabilitiesMatchParserLists) {
  std::vector<record> recs = decode_all(edge("l2_zlib_8.bgen"));
  std::vector<uint64_t> offsets = record_offsets(edge("l2_zlib_8.bgen"), nullptr);
  fast_reader fr(edge("l2_zlib_8.bgen"));
  // Each sample maps to its own row, so the row passed to the callback also indexes the parser's
  // list.
  std::vector<int32_t> rows = {0, 1, 2, 3};
  for (size_t v = 0; v < recs.size(); ++v) {
    bgen_fast_view view = fr.read(offsets[v], recs[v].rsid);
    int seen = 0;
    for_each_fast_sample(view, rows.data(), [&](int32_t row, bool missing, double p0, double p1,
                                                double p2) {
      const auto& p = recs[v].probs[row];
      // The parser marks a missing sample with -1 as its first probability; the values passed
      // along with a missing sample are not compared.
      EXPECT_EQ(missing, p[0] == -1);
      if (!missing) {
        EXPECT_EQ(p0, p[0]);
        EXPECT_EQ(p1, p[1]);
        EXPECT_EQ(p2, p[2]);
      }
      ++seen;
    });
    // Missing samples are counted too: the callback runs for them with the flag set instead of
    // skipping them.
    EXPECT_EQ(seen, 4);
  }
  // (200, 100) / 255 sums above 1: the third probability is 0, the value 2 - 100/255.
  std::vector<double> x(4);
  // The first sample tells two formulas apart. 2 - (p1 + 2 x p2) gives 2 - 100/255, about 1.608,
  // whereas 2 x p0 + p1 would give 500/255, about 1.961.
  decode_fast_dosages(fr.read(offsets[0], "rs1"), rows.data(), false, x.data());
  EXPECT_EQ(x[0], 2 - 100 / 255.0);
  EXPECT_EQ(x[1], 2.0);
  EXPECT_EQ(x[2], -3.0);
  EXPECT_EQ(x[3], 0.0);
}

TEST(BgenFast, RecordsThatDoNotFitAreErrorsNamingTheVariant) {
  std::vector<std::string> ids;
  std::vector<uint64_t> offsets = record_offsets(edge("later_bad.bgen"), &ids);
  // Pairs of variant id and expected message part, in file order; an empty text means the record
  // must be read without error.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ok1", ""},
      {"phased2", "only unphased bgen are supported.\nvariant 'phased2' is phased."},
      {"haploid3", "only unphased bgen are supported.\nvariant 'haploid3' is not diploid."},
      {"triallelic4", "only unphased bgen are supported.\nvariant 'triallelic4' is not bi-allelic."},
      {"bits16_5", "variant 'bits16_5' has 16-bit probabilities"},
      {"ok6", ""},
      {"nsamples7", "genotype data block of variant 'nsamples7' does not hold the 4 samples"},
      {"badD8", "failed to decompress genotype data block for variant: badD8"},
      {"ploidy9", "only unphased bgen are supported.\nvariant 'ploidy9' is not diploid."},
      {"hugeD10", "failed to decompress genotype data block for variant: hugeD10"},
      {"mixed11", "only unphased bgen are supported.\nvariant 'mixed11' is not diploid."},
  };
  ASSERT_EQ(ids.size(), cases.size());
  // One reader serves all records, so ok6 also shows that four failed reads in a row do not
  // disturb the next good one.
  fast_reader fr(edge("later_bad.bgen"));
  for (size_t v = 0; v < cases.size(); ++v) {
    ASSERT_EQ(ids[v], cases[v].first);
    std::string msg = error_text([&] { fr.read(offsets[v], ids[v]); });
    if (*cases[v].second == 0) {
      EXPECT_EQ(msg, "(no error)") << ids[v];
    } else {
      EXPECT_NE(msg.find(cases[v].second), std::string::npos) << ids[v] << ": " << msg;
    }
  }
  // The huge claim was refused before any buffer was sized for it.
  EXPECT_LT(fr.scratch.capacity(), 1u << 20);
}

TEST(BgenFast, TruncatedRecordsAreErrors) {
  std::vector<std::string> ids;
  // Offsets from the uncut file stay valid in the cut one, because the bytes before the cut are
  // the same.
  std::vector<uint64_t> offsets = record_offsets(edge("l2_zlib_8.bgen"), &ids);
  // The same bytes, cut inside the last genotype block.
  fast_reader fr(edge("truncated_block.bgen"));
  EXPECT_EQ(error_text([&] { fr.read(offsets[0], ids[0]); }), "(no error)");
  EXPECT_EQ(error_text([&] { fr.read(offsets[2], ids[2]); }),
            "BGenError\nbgen file ends inside the record of variant: rs3");
  // Nothing can be read at this offset, so the name in the message has to come from the id passed
  // in.
  EXPECT_EQ(error_text([&] { fr.read(fr.file.file_size + 10, "far"); }),
            "BGenError\nbgen file ends inside the record of variant: far");
}

TEST(BgenFast, WindowedReadsEqualStreamReads) {
  std::vector<std::string> ids;
  const std::string name = edge("l2_zlib_8.bgen");
  std::vector<uint64_t> offsets = record_offsets(name, &ids);
  fast_reader fr(name);
  // Windows smaller than a record, about a record, and the whole file: every
  // record comes out as the stream reads it, in order and out of order.
  for (size_t span : {size_t{7}, size_t{100}, kBgenWindowSpan}) {
    std::ifstream in(name, std::ios::binary);
    std::vector<uint8_t> buffer, data;
    bgen_window window(in, fr.file.file_size, buffer, span);
    for (size_t pass = 0; pass < 2; ++pass)
      for (size_t r = 0; r < offsets.size(); ++r) {
        // The second pass runs backwards, 2, 1, 0 for three records, so offsets fall from one read
        // to the next and a small window has to move back.
        const size_t i = pass == 0 ? r : offsets.size() - 1 - r;
        uint32_t C = 0, D = 0;
        read_fast_record(window, offsets[i], fr.file, ids[i], &data, &C, &D);
        // Called for its side effect: it fills fr.data and fr.D with the stream's version of the
        // same record.
        fr.read(offsets[i], ids[i]);
        EXPECT_EQ(data, fr.data) << "span " << span << " record " << i;
        EXPECT_EQ(D, fr.D);
      }
  }
  // Bytes past the size given, or past what the stream holds, are not there.
  std::ifstream in(name, std::ios::binary);
  std::vector<uint8_t> buffer;
  bgen_window short_size(in, 10, buffer, 4);
  // Ten bytes from 0 fit the given size exactly and are served although the span is only 4. The
  // next request ends at 5 + 6 = 11, one byte too far.
  EXPECT_NE(short_size.get(0, 10), nullptr);
  EXPECT_EQ(short_size.get(5, 6), nullptr);
  bgen_window long_size(in, fr.file.file_size + 100, buffer, 4);
  // Here the given size would allow the request, but only two of the four bytes exist in the
  // stream. The request after it must still succeed, so a failed read may not leave the stream
  // unusable.
  EXPECT_EQ(long_size.get(fr.file.file_size - 2, 4), nullptr);
  EXPECT_NE(long_size.get(fr.file.file_size - 2, 2), nullptr);
}

TEST(BgenFast, WindowedReadOfACutFileIsTheTruncationError) {
  std::vector<std::string> ids;
  std::vector<uint64_t> offsets = record_offsets(edge("l2_zlib_8.bgen"), &ids);
  const std::string name = edge("truncated_block.bgen");
  std::ifstream in(name, std::ios::binary);
  std::vector<uint8_t> buffer, data;
  fast_reader fr(name);
  uint32_t C = 0, D = 0;
  bgen_window window(in, fr.file.file_size, buffer, 64);
  EXPECT_EQ(error_text([&] { read_fast_record(window, offsets[0], fr.file, ids[0], &data, &C, &D); }),
            "(no error)");
  EXPECT_EQ(error_text([&] { read_fast_record(window, offsets[2], fr.file, ids[2], &data, &C, &D); }),
            "BGenError\nbgen file ends inside the record of variant: rs3");
  // The size taken before the file was cut: the stream ends first.
  bgen_window stale(in, fr.file.file_size + 1000, buffer, 64);
  bgen_fast_file bigger = fr.file;
  // Raised by the same 1000 as the window's size, so that both agree on a length the file no
  // longer has.
  bigger.file_size += 1000;
  EXPECT_EQ(error_text([&] { read_fast_record(stale, offsets[2], bigger, ids[2], &data, &C, &D); }),
            "BGenError\nbgen file ends inside the record of variant: rs3");
}
