// A separate BGEN file of conditioning or interacting variants: the line that
// announces it (log and screen) and the message of a genotype block that does
// not decompress on the fast 8-bit path.
//
// Fixture: tests/data/named/e8.bgen (8-bit, compressed, made by
// tests/data/named/make_fixtures.sh); damaged copies are made here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "frame/files.h"
#include "geno/bgen/bgen_parser.h"
#include "geno/geno.h"
#include "geno/named_variants.h"
#include "support/error_text.h"

using qtest::error_text;

namespace {

std::string named_dir() { return std::string(QUORVEL_TEST_DATA) + "/named/"; }

std::string temp_copy(const std::string& stem) {
  static int n = 0;
  return ::testing::TempDir() + "bgen_named_" + std::to_string(getpid()) + "_" + std::to_string(n++) + stem;
}

// The run's side: every sample of e.sample is a run sample (in file order)
// and analysed.
struct separate_run {
  param p;
  in_files f;
  filter fl;
  mstream sout;
  geno_file_info info;
  ext_geno_info ext;
  ArrayXb mask;

  explicit separate_run(const std::string& bgen) {
    sout.holding = true;  // log text kept in memory
    std::ifstream in(named_dir() + "e.sample");
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    uint32_t k = 0;
    std::string fid, iid;
    while (in >> fid >> iid) {
      std::getline(in, line);
      p.sample_index[fid + "_" + iid] = k++;
    }
    p.n_geno_samples = k;
    mask = ArrayXb::Constant(k, true);
    info.type = "bgen";
    info.file = bgen;
    info.with_sample = true;
    info.sample = named_dir() + "e.sample";
  }
};

// Byte offset of the genotype block (its length field C) of variant `id`.
uint64_t block_offset(const std::string& bgen, const std::string& id) {
  BgenParser parser;
  parser.open(bgen);
  std::string chromosome, rsid;
  uint32_t position = 0;
  std::vector<std::string> alleles;
  while (parser.read_variant(&chromosome, &position, &rsid, &alleles)) {
    if (rsid == id) return parser.tell();
    parser.ignore_probs();
  }
  throw std::string("no variant " + id);
}

void overwrite(const std::string& file, uint64_t at, const std::vector<unsigned char>& bytes) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(static_cast<std::streamoff>(at));
  io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The set-up announces the file on the log and on the screen before anything
// else it writes.
TEST(SeparateBgenFile, ExtractingLineOnLogAndScreen) {
  const std::string bgen = named_dir() + "e8.bgen";
  separate_run r(bgen);
  std::map<std::string, uint64_t> wanted = {{"rs1", 0}};
  ext_variant_map offsets;
  testing::internal::CaptureStdout();
  setup_bgen("conditional", r.ext, r.info, wanted, offsets, r.mask, &r.f, &r.p, &r.fl, r.sout);
  const std::string screen = testing::internal::GetCapturedStdout();
  const std::string line = "      -extracting variants from file [" + bgen + "]\n";
  EXPECT_EQ(screen.rfind(line, 0), 0u) << screen;
  EXPECT_EQ(r.sout.held.str().rfind(line, 0), 0u) << r.sout.held.str();
  EXPECT_TRUE(r.ext.fast_path);
}

// A block that cannot be decompressed to its announced length, found while
// the blocks are read (a length no compressed data can reach) or while they
// are decoded in parallel (damaged data), ends the run with one message that
// names the variant; the other variants do not change it.
TEST(SeparateBgenFile, BlockThatDoesNotDecompress) {
  const std::string source = named_dir() + "e8.bgen";
  struct damage {
    const char* label;
    uint64_t shift;                     // from the block's length field C
    std::vector<unsigned char> bytes;   // written there
  };
  const std::vector<damage> table = {
      {"compressed data", 8, {0, 0, 0, 0}},                        // header / magic of the stream
      {"announced length", 4, {0xff, 0xff, 0xff, 0x7f}},           // D beyond what C - 4 bytes give
  };
  for (const damage& d : table) {
    SCOPED_TRACE(d.label);
    const std::string bgen = temp_copy(".bgen");
    {
      std::ifstream in(source, std::ios::binary);
      std::ofstream out(bgen, std::ios::binary);
      out << in.rdbuf();
    }
    overwrite(bgen, block_offset(bgen, "rs3") + d.shift, d.bytes);

    separate_run r(bgen);
    std::map<std::string, uint64_t> wanted = {{"rs1", 0}, {"rs3", 0}, {"rs6", 0}};
    ext_variant_map offsets;
    testing::internal::CaptureStdout();
    setup_bgen("conditional", r.ext, r.info, wanted, offsets, r.mask, &r.f, &r.p, &r.fl, r.sout);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ext.fast_path);
    for (auto& kv : wanted) kv.second = offsets.at(kv.first)[0];

    Eigen::MatrixXd G = Eigen::MatrixXd::Constant(r.p.n_geno_samples, 3, -3);
    EXPECT_EQ(error_text([&] { read_snps_bgen(true, wanted, G, r.ext, r.mask, bgen, &r.p); }),
              "failed to decompress genotype data block.\nvariant 'rs3' of bgen file [" + bgen + "]");
    std::remove(bgen.c_str());
  }
}
