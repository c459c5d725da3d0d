// PLINK filesets as array data comes: variants left out by a negative .bim
// position (plink1.9 skips them, tests/data/plink1_negpos), and chromosome
// codes the run cannot use, named with their file and line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plink1_fixture.h"

using namespace plink1_test;
namespace fs = std::filesystem;

namespace {

std::string negpos_prefix() { return std::string(QUORVEL_TEST_DATA) + "/plink1_negpos/neg"; }

}  // namespace

// The variants plink1.9 reads are the ones kept, each with its own .bed
// record: step-1 blocks equal plink's table, and every step-2 record read
// at its offset is that of its .bim line.
TEST(Plink1RealFiles, NegativePositionsAreSkippedAndTheRestReadAsPlinkDoes) {
  Plink1Run r;
  r.sout.holding = true;
  r.open(negpos_prefix());
  Truth truth = read_raw(std::string(QUORVEL_TEST_DATA) + "/plink1_negpos/truth_neg.raw");
  ASSERT_EQ(r.snps.size(), truth.id.size());
  EXPECT_NE(r.sout.held.str().find("n_snps = 15\n   -5 variants with a negative position were skipped\n"),
            std::string::npos)
      << r.sout.held.str();
  // Chromosome 0 appears only on skipped lines: it is never listed.
  EXPECT_EQ(r.f.chr_read, (std::vector<int>{1, 2, 23}));
  EXPECT_EQ(r.f.chr_counts[0], 3);
  EXPECT_EQ(r.f.chr_counts[1], 4);
  EXPECT_EQ(r.f.chr_counts[22], 3);

  // Offsets are the .bim line numbers (0-based) of the kept variants.
  const std::vector<uint64_t> offsets = {0, 2, 3, 7, 8, 9, 10, 11, 12, 13};
  for (size_t i = 0; i < r.snps.size(); i++) {
    EXPECT_EQ(r.snps[i].id, truth.id[i]);
    EXPECT_EQ(r.snps[i].offset, offsets[i]) << r.snps[i].id;
  }

  // Step-1 blocks, one per chromosome.
  const int N = r.p.n_geno_samples;
  uint32_t first = 0;
  int block = 0;
  for (int chrom : r.f.chr_read) {
    const int bs = r.chr_map[chrom][0];
    r.gb.genotypes.setZero(bs, N);
    get_G(block++, bs, chrom, first, r.snps, &r.p, &r.f, &r.gb, &r.fl, MatrixXb(), Eigen::MatrixXd(), r.sout);
    for (int v = 0; v < bs; v++) {
      const int j = truth.col(r.snps[first + v].id);
      ASSERT_GE(j, 0);
      double sum = 0;
      int n_obs = 0;
      for (int k = 0; k < N; k++)
        if (!std::isnan(truth.G(k, j))) {
          sum += truth.G(k, j);
          n_obs++;
        }
      for (int k = 0; k < N; k++) {
        const double x = truth.G(k, j);
        const double got = r.gb.genotypes(v, k);
        if (n_obs == 0)
          EXPECT_TRUE(std::isnan(got));
        else
          EXPECT_NEAR(got, std::isnan(x) ? sum / n_obs : x, 1e-12) << r.snps[first + v].id << " sample " << k;
      }
    }
    first += bs;
  }
  EXPECT_EQ(first, r.snps.size());

  // Step 2 reads raw records at the offsets: each is the record of the same
  // variant in the unmodified fileset.
  Plink1Run whole;
  whole.open(data_dir() + "geno");
  std::vector<unsigned char> a(r.f.bed_row_bytes), b(r.f.bed_row_bytes);
  for (const snp& s : r.snps) {
    size_t w = 0;
    while (whole.snps[w].id != s.id) w++;
    jumpto_bed(s.offset, r.f.bed_row_bytes, r.f.geno_ifstream);
    read_bed_record(r.f.geno_ifstream, a.data(), r.f.bed_row_bytes, r.f);
    jumpto_bed(whole.snps[w].offset, whole.f.bed_row_bytes, whole.f.geno_ifstream);
    read_bed_record(whole.f.geno_ifstream, b.data(), whole.f.bed_row_bytes, whole.f);
    EXPECT_EQ(a, b) << s.id;
  }
}

// A code the run cannot use keeps its message and adds the code, the file,
// the line and a filtering command; bim and pvar alike.
TEST(Plink1RealFiles, UnusableChromosomeCodesNameCodeFileLineAndAFilter) {
  const fs::path dir = fs::temp_directory_path() / ("quorvel_realfiles_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string p = (dir / "a").string();
  struct Case {
    std::string bim;
    std::string first_line, code;
    int line;
  };
  const std::vector<Case> cases = {
      {"0 v1 0 100 A G\n1 v2 0 200 C T\n", "unknown chromosome code in bim file at line 1", "0", 1},
      {"1 v1 0 100 A G\nMT v2 0 200 C T\n", "unknown chromosome code in bim file at line 2", "MT", 2},
      {"1 v1 0 100 A G\n1 v2 0 200 C T\nchrUn_KI270302v1 v3 0 5 C T\n",
       "unknown chromosome code in bim file at line 3", "chrUn_KI270302v1", 3},
      // A negative position on an earlier line does not shift the line number.
      {"1 v1 0 -1 A G\n26 v2 0 200 C T\n", "unknown chromosome code in bim file at line 2", "26", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bim);
    std::ofstream(p + ".fam") << "F1 I1 0 0 1 -9\n";
    std::ofstream(p + ".bim") << c.bim;
    std::ofstream(p + ".bed", std::ios::binary) << std::string("\x6c\x1b\x01\x00\x00\x00", 6);
    Plink1Run r;
    try {
      r.open(p);
      ADD_FAILURE() << "no error";
    } catch (const std::string& e) {
      EXPECT_EQ(e, c.first_line + "\nchromosome '" + c.code + "' in file " + p + ".bim at line " +
                       std::to_string(c.line) +
                       " is not one the run can use (1 to 23, X, XY, Y, PAR1, PAR2, with or without \"chr\").\n"
                       "Leave such variants out first, for example with \"plink2 --bfile " +
                       p + " --not-chr " + c.code + " --make-bed --out <new prefix>\".");
    }
  }
  fs::remove_all(dir);
}

// "-0" is position 0 (kept, as plink1.9 and plink2 keep it); "-" alone or
// with other text is still not a position.
TEST(Plink1RealFiles, MinusZeroIsPositionZero) {
  const fs::path dir = fs::temp_directory_path() / ("quorvel_minus0_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string p = (dir / "z").string();
  std::ofstream(p + ".fam") << "F1 I1 0 0 1 -9\n";
  std::ofstream(p + ".bed", std::ios::binary) << std::string("\x6c\x1b\x01\x00\x00\x00", 6);
  std::ofstream(p + ".bim") << "1 v1 0 -0 A G\n1 v2 0 -000 C T\n1 v3 0 -7 C T\n";
  {
    Plink1Run r;
    r.open(p);
    ASSERT_EQ(r.snps.size(), 2u);
    EXPECT_EQ(r.snps[0].physpos, 0u);
    EXPECT_EQ(r.snps[1].physpos, 0u);
  }
  for (const char* bad : {"-", "-1a", "--1"}) {
    std::ofstream(p + ".bim") << "1 v1 0 " << bad << " A G\n1 v2 0 5 C T\n1 v3 0 6 C T\n";
    Plink1Run r;
    try {
      r.open(p);
      ADD_FAILURE() << bad;
    } catch (const std::string& e) {
      EXPECT_EQ(e, "stoul\nposition '" + std::string(bad) + "' in file " + p +
                       ".bim at line 1 is not a whole decimal number from 0 to 4294967295.");
    }
  }
  fs::remove_all(dir);
}
