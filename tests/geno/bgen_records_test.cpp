// BGEN record decoding: the plink2 exports of one dataset in every flavour
// against plink2's own dosages, and hand-made files for the format's corners.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "bgen_test_util.h"
#include "geno/bgen/bgen_records.h"
#include "support/error_text.h"

using namespace bgen_test;

using qtest::error_text;

namespace {

struct flavour {
  const char* file;
  double quantum;  // one step of the stored probabilities
};

// plink2 holds dosages in steps of 1/16384 and prints them rounded, so no
// flavour can agree with its .raw closer than that step; 8-bit files are
// bounded by their own quantum.
const double kPlinkStep = 1.0 / 16384;
const flavour kFlavours[] = {
    {"d11.bgen", 1.0 / 32768},   {"d12_8.bgen", 1.0 / 255},  {"d12_16.bgen", 1.0 / 65535},
    {"d13_16.bgen", 1.0 / 65535}, {"d13_8.bgen", 1.0 / 255},
};

}  // namespace

TEST(BgenRecords, PlinkExportsMatchPlinkDosages) {
  truth_table truth = read_truth();
  for (const auto& fl : kFlavours) {
    SCOPED_TRACE(fl.file);
    BgenParser p;
    p.open(data(fl.file));
    ASSERT_EQ(p.context.number_of_samples, truth.keys.size());
    ASSERT_EQ(p.context.number_of_variants, truth.ids.size());
    if (p.have_sample_ids) {
      EXPECT_EQ(p.sample_ids, truth.keys);
    }
    std::vector<record> recs = decode_all(data(fl.file));
    ASSERT_EQ(recs.size(), truth.ids.size());
    double worst = 0;
    for (size_t v = 0; v < recs.size(); ++v) {
      EXPECT_EQ(recs[v].rsid, truth.ids[v]);
      EXPECT_EQ(recs[v].alleles.at(0), truth.counted[v]);
      EXPECT_EQ(recs[v].chromosome, std::to_string(v / 10 + 1));
      EXPECT_EQ(recs[v].position, 1000 + 100 * v);
      for (size_t i = 0; i < truth.keys.size(); ++i) {
        double s = bgen_dosage(recs[v].probs[i]);
        double want = truth.values[v][i];
        if (want == -3) {
          EXPECT_EQ(s, -3) << recs[v].rsid << " sample " << i;
          continue;
        }
        ASSERT_NE(s, -3) << recs[v].rsid << " sample " << i;
        worst = std::max(worst, std::fabs((2 - s) - want));
      }
    }
    EXPECT_LE(worst, std::max(fl.quantum, kPlinkStep));
  }
}

TEST(BgenRecords, HandMadeProbabilityLists) {
  const double m = -1;
  struct expect_case {
    const char* file;
    size_t record;
    size_t sample;
    std::vector<double> probs;
    double dosage;  // expected count of the second allele
  };
  const double a16 = 32768 / 65535.0, b16 = 16384 / 65535.0;
  const std::vector<expect_case> cases = {
      // Layout 2, no compression, 16 bits.
      {"l2_none_16.bgen", 0, 0, {1, 0, 0}, 0},
      {"l2_none_16.bgen", 0, 1, {m, m, m}, -3},
      {"l2_none_16.bgen", 0, 2, {a16, b16, 1 - a16 - b16}, b16 + 2 * (1 - a16 - b16)},
      {"l2_none_16.bgen", 0, 3, {0, 1, 0}, 1},
      {"l2_none_16.bgen", 2, 3, {m, m, m}, -3},
      // Layout 2, zlib, 8 bits: a pair above 1 leaves exactly 0 for the third.
      {"l2_zlib_8.bgen", 0, 0, {200 / 255.0, 100 / 255.0, 0}, 100 / 255.0},
      {"l2_zlib_8.bgen", 0, 1, {1, 0, 0}, 0},
      {"l2_zlib_8.bgen", 0, 2, {m, m, m}, -3},
      {"l2_zlib_8.bgen", 0, 3, {0, 0, 1}, 2},
      // Layout 1: three zero probabilities are a missing sample.
      {"l1_none.bgen", 0, 0, {0, 1, 0}, 1},
      {"l1_none.bgen", 0, 1, {m, m, m}, -3},
      {"l1_none.bgen", 0, 2, {1, 0, 0}, 0},
      {"l1_none.bgen", 1, 1, {1 / 32768.0, 2 / 32768.0, 3 / 32768.0}, 8 / 32768.0},
      {"l1_zlib.bgen", 0, 0, {0, 1, 0}, 1},
      {"l1_zlib.bgen", 0, 1, {m, m, m}, -3},
      {"l1_zlib.bgen", 1, 2, {0, 0, 1}, 2},
      // Phased diploid: both haplotypes, first allele first.
      {"phased_first.bgen", 0, 0, {1, 0, 0, 1}, 0},
      {"phased_first.bgen", 0, 3, {0, 1, 0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " record " + std::to_string(c.record) + " sample " +
                 std::to_string(c.sample));
    std::vector<record> recs = decode_all(edge(c.file), false);
    ASSERT_GT(recs.size(), c.record);
    const auto& p = recs[c.record].probs.at(c.sample);
    ASSERT_EQ(p.size(), c.probs.size());
    for (size_t k = 0; k < p.size(); ++k) EXPECT_DOUBLE_EQ(p[k], c.probs[k]) << "entry " << k;
    if (c.probs.size() == 3) {
      EXPECT_DOUBLE_EQ(bgen_dosage(p), c.dosage);
    }
  }
  // A missing sample of any shape is -3.
  EXPECT_EQ(bgen_dosage({m, m}), -3);
  EXPECT_EQ(bgen_dosage({m, m, m, m}), -3);
}

TEST(BgenRecords, GenericBitDecoderMatchesIndependentDecoder) {
  // bits_generic.expected was written by the fixture script from the stored
  // integers: 1, 3, 5, 7, 10, 16 and 32 bits, three alleles, ploidy 1 to 3, phased.
  std::ifstream in(edge("bits_generic.expected"));
  std::vector<record> recs = decode_all(edge("bits_generic.bgen"), false);
  std::string line;
  size_t v = 0;
  for (; std::getline(in, line); ++v) {
    ASSERT_LT(v, recs.size());
    std::istringstream l(line);
    std::string id, tok;
    l >> id;
    EXPECT_EQ(id, recs[v].rsid);
    size_t sample = 0, k = 0;
    while (l >> tok) {
      if (tok == "|") {
        EXPECT_EQ(recs[v].probs[sample].size(), k) << id;
        ++sample;
        k = 0;
        continue;
      }
      ASSERT_LT(k, recs[v].probs[sample].size()) << id << " sample " << sample;
      EXPECT_EQ(recs[v].probs[sample][k], std::stod(tok)) << id << " sample " << sample;
      ++k;
    }
    EXPECT_EQ(recs[v].probs[sample].size(), k) << id;
  }
  EXPECT_EQ(v, recs.size());
}

TEST(BgenRecords, HeaderAndSampleIdentifiers) {
  BgenParser p;
  p.open(edge("l2_none_16.bgen"));
  EXPECT_TRUE(p.have_sample_ids);
  EXPECT_EQ(p.sample_ids, (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ(p.context.free_data, "quorvel test");
  EXPECT_EQ(p.context.compression(), 0u);
  EXPECT_EQ(p.context.layout(), 2u);
  // Four zero magic bytes are accepted.
  BgenParser z;
  z.open(edge("zero_magic.bgen"));
  EXPECT_FALSE(z.have_sample_ids);
  EXPECT_EQ(z.context.magic, std::string(4, '\0'));
  // A file that cannot be opened: the message is its name.
  EXPECT_EQ(error_text([] { BgenParser q; q.open(edge("no_such.bgen")); }), edge("no_such.bgen"));
}

TEST(BgenRecords, MalformedFilesAreErrors) {
  // Scanning reads every record's identifying data and skips its block by its length.
  auto scan = [](const std::string& f) {
    BgenParser p;
    p.open(f);
    std::string c, r;
    uint32_t pos;
    std::vector<std::string> al;
    while (p.read_variant(&c, &pos, &r, &al)) p.ignore_probs();
  };
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"bad_magic.bgen", "wrong magic"},
      {"bad_header.bgen", "header length 16 is below 20"},
      {"bad_sample_count.bgen", "sample identifier block holds 5"},
      {"truncated_rsid.bgen", "file ends inside a variant record"},
      {"truncated_block.bgen", "runs past the end of the file"},
  };
  for (const auto& c : cases) {
    std::string msg = error_text([&] { scan(edge(c.first)); });
    EXPECT_EQ(msg.rfind("BGenError", 0), 0u) << c.first << ": " << msg;
    EXPECT_NE(msg.find(c.second), std::string::npos) << c.first << ": " << msg;
  }
  // A file that ends right after its last block ends the scan quietly.
  EXPECT_EQ(error_text([&] { scan(edge("l2_zlib_8.bgen")); }), "(no error)");
  EXPECT_EQ(error_text([&] { scan(edge("l2_none_16.bgen")); }), "(no error)");
  EXPECT_EQ(error_text([&] { scan(edge("l1_none.bgen")); }), "(no error)");
}

TEST(BgenRecords, LaterRecordsThatDoNotFitNameTheVariant) {
  // later_bad.bgen: a good first record, then one fault per record.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ok1", ""},
      {"phased2", "only unphased bgen are supported.\nvariant 'phased2' is phased."},
      {"haploid3", "only unphased bgen are supported.\nvariant 'haploid3' is not diploid."},
      {"triallelic4", "only unphased bgen are supported.\nvariant 'triallelic4' is not bi-allelic."},
      {"bits16_5", ""},
      {"ok6", ""},
      {"nsamples7", "genotype data block holds 3 samples, the header 4 (variant 'nsamples7'"},
      {"badD8", "failed to decompress genotype data block (zlib) (variant 'badD8'"},
      {"ploidy9", "sample ploidy outside the block's ploidy range (variant 'ploidy9'"},
      {"hugeD10", "more than its compressed data can hold (variant 'hugeD10'"},
      {"mixed11", "only unphased bgen are supported.\nvariant 'mixed11' is not diploid."},
  };
  BgenParser p;
  p.open(edge("later_bad.bgen"));
  std::vector<uint64_t> offsets;
  std::string c, r;
  uint32_t pos;
  std::vector<std::string> al;
  for (;;) {
    uint64_t off = p.tell();
    if (!p.read_variant(&c, &pos, &r, &al)) break;
    offsets.push_back(off);
    p.ignore_probs();
  }
  ASSERT_EQ(offsets.size(), cases.size());
  std::vector<std::vector<double>> probs;
  for (size_t v = 0; v < cases.size(); ++v) {
    p.jump_to(offsets[v]);
    ASSERT_TRUE(p.read_variant(&c, &pos, &r, &al));
    EXPECT_EQ(r, cases[v].first);
    std::string msg = error_text([&] { p.read_probs(&probs); });
    if (*cases[v].second == 0) {
      EXPECT_EQ(msg, "(no error)") << r;
    } else {
      EXPECT_NE(msg.find(cases[v].second), std::string::npos) << r << ": " << msg;
    }
  }
  // Offsets outside the variant data are refused before any read.
  EXPECT_NE(error_text([&] { p.jump_to(1u << 30); }).find("lies outside the variant data"),
            std::string::npos);
}
