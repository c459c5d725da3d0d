// Step-1 runs of the program on a generated cohort: the memory report
// against what a run holds (with one-variant blocks the level-1 Grams
// over blocks x L0 predictors dominate, and the report must cover the peak
// resident memory the run reaches), and files that do not depend on the
// thread count.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/peak_memory.h"
#include "support/run_binary.h"

namespace {

// A PLINK 1 fileset of n samples and m variants (allele frequencies 0.1 to
// 0.5, nothing missing) and one normal trait.
void write_cohort(const std::string& dir, int n, int m) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unif;
  std::ofstream fam(dir + "/g.fam"), bim(dir + "/g.bim"), ph(dir + "/p.txt");
  std::ofstream bed(dir + "/g.bed", std::ios::binary);
  ph << "FID IID Y1\n";
  for (int i = 0; i < n; i++) {
    fam << "f" << i << " i" << i << " 0 0 0 -9\n";
    ph << "f" << i << " i" << i << " " << normal(rng) << "\n";
  }
  const unsigned char magic[3] = {0x6c, 0x1b, 0x01};
  bed.write(reinterpret_cast<const char*>(magic), 3);
  const unsigned char code[3] = {0x3, 0x2, 0x0};  // 0, 1, 2 copies of the first allele
  for (int v = 0; v < m; v++) {
    bim << "1 rs" << v << " 0 " << (v + 1) * 100 << " A C\n";
    const double f = 0.1 + 0.4 * unif(rng);
    std::vector<unsigned char> bytes((n + 3) / 4, 0);
    for (int i = 0; i < n; i++) {
      const int g = (unif(rng) < f) + (unif(rng) < f);
      bytes[i / 4] |= static_cast<unsigned char>(code[g] << (2 * (i % 4)));
    }
    bed.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace

TEST(Step1Memory, ReportCoversTheLevelOneGramsOfSmallBlocks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is not the program's own under the sanitizers";
#endif
  const std::string dir = qtest::scratch_dir("l0_memory");
  write_cohort(dir, 200, 300);
  // Blocks of 300 variants: 5 level-1 predictors; of one: 1,500, whose
  // total Gram, one fold's Gram and the solver hold about 90 MB.
  for (const char* bsize : {"300", "1"}) {
    const qtest::memory_figures m = qtest::memory_of_run(
        dir, {"--step", "1", "--bed", "g", "--phenoFile", "p.txt", "--bsize", bsize, "--threads", "1"},
        std::string("o") + bsize);
    const int64_t peak = m.peak;
    ASSERT_GT(peak, 0) << "run with --bsize " << bsize << " failed";
    const double reported = m.reported;
    ASSERT_GT(reported, 0) << bsize;
    // The report leaves out the program and its libraries (some 20 MB):
    // it must come within 1.25x of the peak, and not far above it.
    EXPECT_LE(static_cast<double>(peak), 1.25 * reported + 25e6) << "--bsize " << bsize;
    EXPECT_LE(reported, 2.0 * static_cast<double>(peak) + 25e6) << "--bsize " << bsize;
  }
}

// K-fold level 1 over many small blocks (30 one-variant blocks, 150
// predictors; blocks of three) against LOCO files kept from the fit when each
// fold's Gram was stored rather than formed again; any thread count writes
// the same bytes.
TEST(Step1Threads, KfoldLevelOneOfSmallBlocksIsUnchanged) {
  const std::string dir = qtest::scratch_dir("l1_small_blocks");
  const std::string data = std::string(QUORVEL_TEST_DATA);
  const struct {
    const char* bsize;
    std::vector<std::string> traits;
  } cases[] = {{"1", {"1", "2"}}, {"3", {"1"}}};
  for (const auto& c : cases) {
    for (const char* t : {"1", "8"}) {
      const std::string out = std::string("b") + c.bsize + "_t" + t;
      const qtest::RunResult r = qtest::run_quorvel({"--step", "1", "--bed", data + "/step1_l0/geno", "--phenoFile",
                                                     data + "/step1_l0/pheno.txt", "--bsize", c.bsize, "--threads", t,
                                                     "--out", out},
                                                    dir);
      ASSERT_EQ(r.status, 0) << r.output;
      for (const std::string& y : c.traits)
        EXPECT_EQ(qtest::read_file(dir + "/" + out + "_" + y + ".loco"),
                  qtest::read_file(data + "/step1_l1/kfold_bsize" + c.bsize + "_Y" + y + ".loco"))
            << "--bsize " << c.bsize << ", --threads " << t << ", trait " << y;
    }
  }
}

TEST(Step1Threads, LevelZeroAndPredictionFilesDoNotDependOnTheThreadCount) {
  const std::string dir = qtest::scratch_dir("l0_threads");
  // Blocks of 200 variants over 5 folds are work enough for teams of folds
  // side by side; one thread runs them one after another.
  write_cohort(dir, 300, 1000);
  for (const char* t : {"1", "3", "8"}) {
    const qtest::RunResult r =
        qtest::run_quorvel({"--step", "1", "--bed", "g", "--phenoFile", "p.txt", "--bsize", "200", "--threads", t,
                            "--lowmem", "--keep-l0", "--out", std::string("t") + t},
                           dir);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // The level-0 files hold the predictions to the last bit; the LOCO files
  // are what step 2 reads.
  const std::string l0 = qtest::read_file(dir + "/t1_l0_Y1"), loco = qtest::read_file(dir + "/t1_1.loco");
  ASSERT_EQ(l0.size(), 8u * 300 * 5 * 5);  // samples x blocks x L0 doubles
  ASSERT_FALSE(loco.empty());
  for (const char* t : {"3", "8"}) {
    EXPECT_TRUE(qtest::read_file(dir + "/t" + t + "_l0_Y1") == l0) << t << " threads";
    EXPECT_EQ(qtest::read_file(dir + "/t" + t + "_1.loco"), loco) << t << " threads";
  }
}
