// Every genotype and dosage of every .pgen fixture decodes to plink2's own
// export of the same file (tests/data/pgen/make_fixtures.sh).
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "geno/pgen/pgen_reader.h"
#include "geno/pgen_truth.h"
#include "support/run_binary.h"

using pgentest::Truth;

namespace {

struct Fixture {
  const char* name;   // file stem in tests/data/pgen
  bool dosage;        // the file carries dosages
  bool gzipped;       // committed as <name>.pgen.gz
};

const Fixture kFixtures[] = {
    {"hc101", false, false},       {"hc1003", false, false},      {"twoblock", false, true},
    {"dosage", true, false},       {"phase", true, false},        {"dummy29", true, false},
    {"phased37", true, false},     {"five", true, false},         {"hc101_fixed", false, false},
    {"hc101_bed", false, false},   {"hc101_pgi", false, false},   {"hc101_nr", false, false},
    {"hc101_nrfixed", false, false}, {"mode3", true, false},      {"mode4", true, false},
};

// Path of the fixture's .pgen, unpacked into a scratch folder when gzipped.
std::string pgenPath(const Fixture& f) {
  const std::string src = pgentest::dataPath(std::string(f.name) + ".pgen");
  if (!f.gzipped) return src;
  const std::string dst = pgentest::scratchDir(f.name) + "/" + f.name + ".pgen";
  pgentest::writeBytes(dst, pgentest::gunzip(src + ".gz"));
  return dst;
}

Truth truthOf(const Fixture& f, bool hardcalls) {
  std::string hc = pgentest::dataPath(std::string(f.name) + ".hc.raw.gz");
  if (hardcalls && std::filesystem::exists(hc)) return pgentest::readTruth(hc);
  return pgentest::readTruth(pgentest::dataPath(std::string(f.name) + ".raw.gz"));
}

// Compares decoded values of variant v with the truth; returns a description
// of the first mismatch, empty when all agree. `samples` are the raw indices
// the values stand for.
std::string compare(const Truth& t, uint32_t v, const std::vector<double>& got, const std::vector<uint32_t>& samples) {
  for (size_t k = 0; k < samples.size(); ++k) {
    const int32_t want = t.alt[v][samples[k]];
    if (pgentest::units(got[k]) != want)
      return "variant " + std::to_string(v + 1) + " sample " + std::to_string(samples[k] + 1) + ": got " +
             std::to_string(got[k]) + ", want " + std::to_string(want / 16384.0);
  }
  return "";
}

std::vector<uint32_t> allSamples(uint32_t n) {
  std::vector<uint32_t> s(n);
  for (uint32_t i = 0; i < n; ++i) s[i] = i;
  return s;
}

}  // namespace

TEST(PgenDecode, EveryFixtureMatchesPlinkExport) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const Truth dos = truthOf(f, false), hard = truthOf(f, true);
    const uint32_t n = dos.samples;
    PgenReader r;
    r.Load(pgenPath(f), n, {}, 2);
    ASSERT_EQ(r.GetRawSampleCt(), n);
    ASSERT_EQ(r.GetVariantCt(), dos.ids.size());
    EXPECT_EQ(r.GetMaxAlleleCt(), 2u);
    EXPECT_EQ(r.DosagePresent(), f.dosage);
    const auto samples = allSamples(n);
    std::vector<double> buf(n);
    std::string bad;
    const uint32_t m = r.GetVariantCt();
    // Forward on state 0, then backwards on state 1 (every LD record then
    // needs its base loaded afresh).
    for (uint32_t v = 0; v < m && bad.empty(); ++v) {
      r.Read(buf.data(), n, 0, int(v));
      bad = compare(dos, v, buf, samples);
      if (!bad.empty()) break;
      r.ReadHardcalls(buf.data(), n, 0, int(v));
      bad = compare(hard, v, buf, samples);
    }
    EXPECT_EQ(bad, "");
    for (uint32_t v = m; v-- > 0 && bad.empty();) {
      r.Read(buf.data(), n, 1, int(v));
      bad = compare(dos, v, buf, samples);
    }
    EXPECT_EQ(bad, "");
    // Allele 0 gives REF counts.
    r.Read(buf.data(), n, 0, int(m - 1), 0);
    for (uint32_t s = 0; s < n; ++s) {
      const int32_t want = dos.alt[m - 1][s];
      EXPECT_EQ(pgentest::units(buf[s]), want < 0 ? -1 : 32768 - want) << "sample " << s + 1;
    }
    r.Close();
  }
}

TEST(PgenDecode, FixturesCoverEveryRecordForm) {
  std::set<int> mains, dosage_forms;
  bool phase = false, dphase_list = false, dphase_dense = false, ld_with_dosage = false;
  for (const Fixture& f : kFixtures) {
    pgen::PgenIndex idx;
    idx.open(pgenPath(f), truthOf(f, false).samples);
    for (uint32_t v = 0; v < idx.variantCt(); ++v) {
      const uint8_t t = idx.recordType(v);
      mains.insert(t & 7);
      if (t & 0x60) dosage_forms.insert(t & 0x60);
      phase |= (t & 0x10) != 0;
      dphase_list |= (t & 0x80) && (t & 0x60) != 0x40;
      dphase_dense |= (t & 0x80) && (t & 0x60) == 0x40;
      ld_with_dosage |= (t & 0x60) && ((t & 7) == 2 || (t & 7) == 3);
    }
  }
  EXPECT_EQ(mains, (std::set<int>{0, 1, 2, 3, 4, 6, 7}));
  EXPECT_EQ(dosage_forms, (std::set<int>{0x20, 0x40, 0x60}));
  EXPECT_TRUE(phase && dphase_list && dphase_dense && ld_with_dosage);
}

TEST(PgenDecode, SampleSubsetOneThreeFiveOfFive) {
  const Fixture f{"five", true, false};
  const Truth dos = truthOf(f, false), hard = truthOf(f, true);
  ASSERT_EQ(dos.samples, 5u);
  PgenReader r;
  r.Load(pgenPath(f), 5, {1, 3, 5}, 3);
  std::vector<double> buf(3);
  for (uint32_t v = 0; v < r.GetVariantCt(); ++v) {
    r.Read(buf.data(), 3, int(v % 3), int(v));
    ASSERT_EQ(compare(dos, v, buf, {0, 2, 4}), "");
    r.ReadHardcalls(buf.data(), 3, int(v % 3), int(v));
    ASSERT_EQ(compare(hard, v, buf, {0, 2, 4}), "");
  }
}

TEST(PgenDecode, SubsetOfLargeFileWithTwoByteSampleIds) {
  const Fixture f{"hc1003", false, false};
  const Truth t = truthOf(f, false);
  std::vector<int> subset;
  std::vector<uint32_t> raw;
  for (int s = 1; s <= 1003; s += 7) {
    subset.push_back(s);
    raw.push_back(uint32_t(s - 1));
  }
  PgenReader r;
  r.Load(pgenPath(f), 1003, subset, 1);
  std::vector<double> buf(subset.size());
  for (uint32_t v = 0; v < r.GetVariantCt(); ++v) {
    r.Read(buf.data(), buf.size(), 0, int(v));
    ASSERT_EQ(compare(t, v, buf, raw), "");
  }
}

// 70000 samples: 3-byte sample IDs, difflists of up to 47 groups, deltas of
// one to three varint bytes; all samples and a subset of every third one.
TEST(PgenDecode, ThreeByteSampleIds) {
  const Truth t = pgentest::readTrawTruth(pgentest::dataPath("wide.traw.gz"));
  ASSERT_EQ(t.samples, 70000u);
  std::vector<int> subset;
  std::vector<uint32_t> raw;
  for (int s = 3; s <= 70000; s += 3) {
    subset.push_back(s);
    raw.push_back(uint32_t(s - 1));
  }
  PgenReader whole, part;
  whole.Load(pgentest::dataPath("wide.pgen"), 70000, {}, 1);
  part.Load(pgentest::dataPath("wide.pgen"), 70000, subset, 1);
  ASSERT_EQ(whole.GetVariantCt(), t.ids.size());
  std::vector<double> all(70000), some(subset.size());
  for (uint32_t v = 0; v < whole.GetVariantCt(); ++v) {
    whole.Read(all.data(), all.size(), 0, int(v));
    ASSERT_EQ(compare(t, v, all, allSamples(70000)), "");
    part.ReadHardcalls(some.data(), some.size(), 0, int(v));
    ASSERT_EQ(compare(t, v, some, raw), "");
  }
}

// Reads of different threads use only their own states: a parallel loop over
// every variant (dynamic schedule, so each thread sees scattered variants and
// reloads LD bases) gives the same values as the export.
TEST(PgenDecode, ParallelReadsWithOneStatePerThread) {
  for (const Fixture& f : {Fixture{"twoblock", false, true}, Fixture{"dummy29", true, false}}) {
    SCOPED_TRACE(f.name);
    const Truth t = truthOf(f, false);
    const uint32_t n = t.samples;
    const int threads = 4;
    PgenReader r;
    r.Load(pgenPath(f), n, {}, threads);
    const int m = int(r.GetVariantCt());
    std::vector<double> all(size_t(m) * n);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int v = 0; v < m; ++v) r.Read(all.data() + size_t(v) * n, n, omp_get_thread_num(), v);
    const auto samples = allSamples(n);
    std::string bad;
    for (int v = 0; v < m && bad.empty(); ++v)
      bad = compare(t, uint32_t(v), std::vector<double>(all.begin() + size_t(v) * n, all.begin() + size_t(v + 1) * n),
                    samples);
    EXPECT_EQ(bad, "");
  }
}

// Records with multiallelic patch tracks: the core decodes the biallelic
// records around them (and skips the patch and phase tracks); the reader
// refuses such files as a whole.
TEST(PgenDecode, MultiallelicFile) {
  const Fixture f{"multi", false, false};
  const Truth t = truthOf(f, false);  // biallelic rows only
  pgen::PgenIndex idx;
  idx.open(pgenPath(f), t.samples);
  ASSERT_TRUE(idx.multiallelicPresent());
  pgen::PgenDecoder dec;
  dec.init(&idx);
  const pgen::SampleSubset all = pgen::makeSubset({}, t.samples);
  std::vector<double> buf(t.samples);
  size_t checked = 0;
  for (uint32_t v = 0; v < idx.variantCt(); ++v) {
    dec.decode(v);  // never throws: every record is walked or skipped whole
    const std::string id = "m" + std::to_string(v + 1);
    auto it = std::find(t.ids.begin(), t.ids.end(), id);
    if (it == t.ids.end()) continue;
    dec.dosagesToDoubles(all, buf.data());
    EXPECT_EQ(compare(t, uint32_t(it - t.ids.begin()), buf, allSamples(t.samples)), "") << id;
    ++checked;
  }
  EXPECT_EQ(checked, 16u);
  EXPECT_EXIT(
      {
        PgenReader r;
        r.Load(pgenPath(f), t.samples, {}, 1);
      },
      testing::ExitedWithCode(255), "Multiallelic variants and phase/dosage info simultaneously present; pvar required in this case");
}

// Type 5 (all hom REF, empty record) is read but never written by plink2: a
// hand-made file of 6 samples with a plain record and a type-5 record.
TEST(PgenDecode, HandMadeAllHomRefRecord) {
  const unsigned char bytes[] = {0x6c, 0x1b, 0x10, 2, 0, 0, 0, 6, 0, 0, 0, 0x40,  // mode, M = 2, N = 6, 4-bit types
                                 23, 0, 0, 0, 0, 0, 0, 0,                         // block 0 at byte 23
                                 0x50, 2, 0,                                      // types 0 and 5, lengths 2 and 0
                                 0x1b, 0x06};                                     // codes 3 2 1 0 | 2 1
  const std::string path = pgentest::scratchDir("type5") + "/t5.pgen";
  pgentest::writeBytes(path, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  PgenReader r;
  r.Load(path, 6, {}, 1);
  std::vector<double> buf(6);
  r.Read(buf.data(), 6, 0, 0);
  EXPECT_EQ(buf, (std::vector<double>{-3, 2, 1, 0, 2, 1}));
  r.ReadHardcalls(buf.data(), 6, 0, 1);
  EXPECT_EQ(buf, (std::vector<double>(6, 0.0)));
}
