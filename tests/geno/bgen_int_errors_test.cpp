// BGEN input that goes bad after set-up: a file cut short during the run, a
// corrupt genotype block, an index whose offsets no longer point at their
// variants, and the haploid chrX calls plink2 writes for males. Each stops the
// step-1 and step-2 readers with an error (naming the file where the file is
// at fault), on the fast path and through BgenParser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bgen_int_fixture.h"
#include "support/error_text.h"

using namespace bgen_int;

using qtest::error_text;

namespace {

// A private copy of a fixture file.
std::string copy_of(const std::string& src, const std::string& tag) {
  static int n = 0;
  const std::string dst = ::testing::TempDir() + "bgen_int_" + std::to_string(getpid()) + "_" +
                          std::to_string(n++) + "_" + tag + ".bgen";
  std::ifstream in(src, std::ios::binary);
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return dst;
}

void step1(BgenRun& r) { read_blocks(r, 4); }
void step2(BgenRun& r) {
  prepare_step2(r.p, r.fl);
  Eigen::MatrixXd G;
  read_all_step2(r, &G);
}

// The flavours: 8-bit zlib and zstd (fast path, or forced through the parser), 16-bit zlib.
struct flavour {
  std::string file;
  bool allow_fast;
};
const std::vector<flavour> kFlavours = {
    {"g12_8.bgen", true}, {"g13_8.bgen", true}, {"g12_8.bgen", false}, {"g12_16.bgen", true}};

}  // namespace

TEST(BgenIntErrors, FileCutShortDuringTheRunNamesTheFile) {
  for (const flavour& fl : kFlavours) {
    for (bool at_record_start : {false, true}) {
      for (bool in_step2 : {false, true}) {
        SCOPED_TRACE(fl.file + " fast=" + std::to_string(fl.allow_fast) + " at_record_start=" +
                     std::to_string(at_record_start) + " step2=" + std::to_string(in_step2));
        const std::string path = copy_of(int_data(fl.file), "cut");
        BgenRun r;
        r.open(path, int_data("g.sample"), false, fl.allow_fast);
        ASSERT_EQ(r.snps.size(), 15u);
        // Cut inside the genotype block of the 13th variant, or exactly where
        // its record starts.
        const uint64_t cut = at_record_start ? r.snps[12].offset : r.snps[12].offset + 40;
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        const std::string e = error_text([&] { in_step2 ? step2(r) : step1(r); });
        EXPECT_NE(e.find(path), std::string::npos) << e;
        EXPECT_NE(e.find(r.snps[12].id), std::string::npos) << e;
        std::remove(path.c_str());
      }
    }
  }
}

TEST(BgenIntErrors, CorruptGenotypeBlockStopsTheRun) {
  for (const flavour& fl : {kFlavours[0], kFlavours[2], kFlavours[3]}) {  // zlib: its checksum sees the damage
    for (bool in_step2 : {false, true}) {
      SCOPED_TRACE(fl.file + " fast=" + std::to_string(fl.allow_fast) + " step2=" + std::to_string(in_step2));
      const std::string path = copy_of(int_data(fl.file), "corrupt");
      BgenRun r;
      r.open(path, int_data("g.sample"), false, fl.allow_fast);
      {
        // The last bytes of variant 8's block: the zlib checksum.
        std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(static_cast<std::streamoff>(r.snps[8].offset - 2));
        io.put('\x5a');
      }
      const std::string e = error_text([&] { in_step2 ? step2(r) : step1(r); });
      EXPECT_NE(e.find("failed to decompress genotype data block"), std::string::npos) << e;
      EXPECT_NE(e.find(r.snps[7].id), std::string::npos) << e;
      EXPECT_NE(e.find(path), std::string::npos) << e;
      std::remove(path.c_str());
    }
  }
}

TEST(BgenIntErrors, StaleIndexOffsetIsRefused) {
  for (const flavour& fl : kFlavours) {
    for (bool in_step2 : {false, true}) {
      SCOPED_TRACE(fl.file + " fast=" + std::to_string(fl.allow_fast) + " step2=" + std::to_string(in_step2));
      BgenRun r;
      r.open(int_data(fl.file), int_data("g.sample"), true, fl.allow_fast);
      // As an index of an older file would: variant 3's offset points at variant 5's record.
      r.snps[3].offset = r.snps[5].offset;
      const std::string e = error_text([&] { in_step2 ? step2(r) : step1(r); });
      EXPECT_EQ(e, "index bgi file does not match the bgen file (variant " + r.snps[3].id +
                       " is not at its offset in " + int_data(fl.file) + ").");
    }
  }
}

TEST(BgenIntErrors, HaploidMalesOnChrXAreRefused) {
  // plink2's own export codes the males' chrX calls as haploid; the first
  // variant (chromosome 1) is diploid, so the file opens and the first chrX
  // variant stops the run.
  for (bool allow_fast : {true, false}) {
    for (bool in_step2 : {false, true}) {
      SCOPED_TRACE("fast=" + std::to_string(allow_fast) + " step2=" + std::to_string(in_step2));
      BgenRun r;
      r.open(int_data("hapx.bgen"), int_data("g.sample"), false, allow_fast);
      EXPECT_EQ(r.p.bgen_fast_path, allow_fast);
      const std::string e = error_text([&] { in_step2 ? step2(r) : step1(r); });
      EXPECT_EQ(e.rfind("only unphased bgen are supported.\nvariant 'rsX_1' is not diploid.", 0), 0u) << e;
    }
  }
}

TEST(BgenIntErrors, DamagedLayout1ProbabilitiesAreRefused) {
  // Layout 1 stores all three probabilities; damage that puts more than two
  // copies in a sample must not reach the analysis as a genotype above 2.
  for (bool in_step2 : {false, true}) {
    SCOPED_TRACE("step2=" + std::to_string(in_step2));
    const std::string path = copy_of(dosage_data("edge/l1_none.bgen"), "l1");
    BgenRun r;
    r.open(path, "", false, true);
    ASSERT_FALSE(r.p.bgen_fast_path);
    ASSERT_GE(r.snps.size(), 2u);
    uint64_t block = 0;
    {
      BgenParser p;
      p.open(path);
      p.jump_to(r.snps[1].offset);
      std::string chromosome, rsid;
      uint32_t position;
      std::vector<std::string> alleles;
      ASSERT_TRUE(p.read_variant(&chromosome, &position, &rsid, &alleles));
      block = p.tell();  // uncompressed: the 6 bytes of sample 0 come first
    }
    {
      std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(static_cast<std::streamoff>(block));
      const char v[6] = {0, 0, 0, 0, '\xff', '\xff'};  // P(BB) = 65535 / 32768
      io.write(v, 6);
    }
    const std::string e = error_text([&] { in_step2 ? step2(r) : step1(r); });
    EXPECT_EQ(e, "genotype probabilities of variant '" + r.snps[1].id + "' give a dosage above 2 (file " + path +
                     ")");
    std::remove(path.c_str());
  }
}
