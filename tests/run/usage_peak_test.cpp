// The memory report of both steps against the peak resident memory the run
// reaches, on a table of shapes: trait types, K-fold and leave-one-out level
// 0, --lowmem, one and several threads in step 1; trait types, several
// traits and the saddle point in step 2. The report must come within 0.9x to
// 1.5x of the peak (with 5 MB of slack for the small runs, where the
// program's own share dominates).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/peak_memory.h"
#include "support/run_binary.h"

namespace {

// A PLINK 1 fileset of n samples and m variants on two chromosomes (some
// genotypes missing), traits y1..y3 (normal), b1..b2 (0/1, about a fifth
// cases), a count trait k1 and two covariates.
void write_shape_cohort(const std::string& dir, int n, int m) {
  // One generator with a fixed seed feeds all the draws, so adding, removing or reordering a draw
  // changes every value after it.
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unif;
  std::poisson_distribution<int> count(1.0);
  // The streams flush and close when the function returns, so the files are complete before a run
  // opens them.
  std::ofstream fam(dir + "/g.fam"), bim(dir + "/g.bim"), ph(dir + "/p.txt"), cv(dir + "/c.txt");
  std::ofstream bed(dir + "/g.bed", std::ios::binary);
  ph << "FID IID y1 y2 y3 b1 b2 k1\n";
  cv << "FID IID c1 c2\n";
  for (int i = 0; i < n; i++) {
    // The sex code alternates 1, 2 by sample and -9 leaves the .fam phenotype missing; the traits
    // come from p.txt. Sample 0 reads "f0 i0 0 0 1 -9".
    fam << "f" << i << " i" << i << " 0 0 " << 1 + (i % 2) << " -9\n";
    // The comparisons print as 0 or 1. They need their parentheses, because << binds tighter than
    // <.
    ph << "f" << i << " i" << i << " " << normal(rng) << " " << normal(rng) << " " << normal(rng) << " "
       << (unif(rng) < 0.2) << " " << (unif(rng) < 0.2) << " " << count(rng) << "\n";
    cv << "f" << i << " i" << i << " " << normal(rng) << " " << normal(rng) << "\n";
  }
  // The PLINK 1 .bed signature. Its third byte marks variant-major order, so the loop below has to
  // write one whole variant after another.
  const unsigned char magic[3] = {0x6c, 0x1b, 0x01};
  bed.write(reinterpret_cast<const char*>(magic), 3);
  const unsigned char code[4] = {0x3, 0x2, 0x0, 0x1};  // 0, 1, 2 copies of the first allele; missing
  for (int v = 0; v < m; v++) {
    // The first half of the variants lies on chromosome 1. Positions keep rising across the
    // change: with m = 4000, variant 2000 opens chromosome 2 at position 200100.
    bim << (v < m / 2 ? 1 : 2) << " rs" << v << " 0 " << (v + 1) * 100 << " A C\n";
    const double f = 0.1 + 0.4 * unif(rng);
    // Four samples share a byte and the size is rounded up: 800 samples take 200 bytes, 801 would
    // take 201. The bytes must start at zero because the genotypes are ORed in, which also leaves
    // the padding bits of the last byte zero.
    std::vector<unsigned char> bytes((n + 3) / 4, 0);
    for (int i = 0; i < n; i++) {
      // About one genotype in a hundred is missing (3). The others add two draws of probability f,
      // which gives 0, 1 or 2 copies.
      const int g = unif(rng) < 0.01 ? 3 : (unif(rng) < f) + (unif(rng) < f);
      // The first sample of a byte sits in its lowest two bits. Sample 5 with one copy goes to
      // byte 1 as 0x2 << 2 = 0x8.
      bytes[i / 4] |= static_cast<unsigned char>(code[g] << (2 * (i % 4)));
    }
    bed.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

// The base arguments followed by more.
std::vector<std::string> args_with(std::vector<std::string> base, const std::vector<std::string>& more) {
  // base is a copy, so the caller's shared list stays as it was. The additions go last: a shape
  // that repeats an option, such as --bsize or --threads, passes both values with its own after
  // the base one.
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// One run of the program: the label shown when a check fails, and the complete argument list.
struct shape {
  const char* name;
  std::vector<std::string> args;
};

// Runs the shapes one after another in dir, which must already hold the cohort. A failed ASSERT
// returns from here and leaves out the remaining shapes, while a report outside the bounds only
// fails its EXPECT and the next shape still runs.
void check_shapes(const std::string& dir, const std::vector<shape>& shapes) {
  for (size_t i = 0; i < shapes.size(); i++) {
    SCOPED_TRACE(shapes[i].name);
    const qtest::memory_figures m = qtest::memory_of_run(dir, shapes[i].args, "run" + std::to_string(i));
    const int64_t peak = m.peak;
    // A peak of zero stands for a run that failed, so it must stop here before the bounds are
    // formed from it.
    ASSERT_GT(peak, 0) << "the run failed";
    const double reported = m.reported;
    ASSERT_GT(reported, 0);
    // Both figures are in bytes. A peak of 100 MB accepts a report from 85 to 155 MB; a peak of 20
    // MB accepts 13 to 35 MB, where the slack makes up much of the range.
    EXPECT_GE(reported, 0.9 * static_cast<double>(peak) - 5e6) << "peak " << peak / 1e6 << " MB";
    EXPECT_LE(reported, 1.5 * static_cast<double>(peak) + 5e6) << "peak " << peak / 1e6 << " MB";
  }
}

}  // namespace

TEST(MemoryReport, StepOneShapesComeNearThePeak) {
#if defined(__SANITIZE_ADDRESS__)
  // The skip returns from the test body before a cohort is written or a run is started.
  GTEST_SKIP() << "resident memory is not the program's own under the sanitizers";
#endif
  const std::string dir = qtest::scratch_dir("usage_peak1");
  write_shape_cohort(dir, 800, 4000);
  const std::vector<std::string> s1 = {"--step", "1", "--bed", "g", "--phenoFile", "p.txt", "--covarFile", "c.txt",
                                       "--bsize", "1000"};
  auto with = [&](const std::vector<std::string>& more) { return args_with(s1, more); };
  check_shapes(dir, {
                        {"quantitative, 5 folds, 1 thread", with({"--phenoCol", "y1", "--threads", "1"})},
                        {"quantitative, 3 traits, 4 threads", with({"--phenoColList", "y1,y2,y3", "--threads", "4"})},
                        {"quantitative, --lowmem", with({"--phenoCol", "y1", "--threads", "2", "--lowmem"})},
                        {"quantitative, leave-one-out", with({"--phenoCol", "y1", "--threads", "2", "--loocv"})},
                        {"binary, leave-one-out", with({"--phenoColList", "b1,b2", "--bt", "--threads", "1"})},
                        {"binary, leave-one-out, 4 threads, --lowmem",
                         with({"--phenoCol", "b1", "--bt", "--threads", "4", "--lowmem"})},
                        {"count, leave-one-out", with({"--phenoCol", "k1", "--ct", "--threads", "2"})},
                        {"quantitative, blocks of 100", with({"--phenoCol", "y1", "--bsize", "100", "--threads", "2"})},
                    });
}

TEST(MemoryReport, StepTwoShapesComeNearThePeak) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is not the program's own under the sanitizers";
#endif
  const std::string dir = qtest::scratch_dir("usage_peak2");
  // More samples than in the step 1 test, and 3000 variants, enough for six blocks of 500.
  write_shape_cohort(dir, 4000, 3000);
  // No step 1 run precedes these shapes, hence --ignore-pred. The 4 threads hold for each shape
  // except the last, which appends its own --threads.
  const std::vector<std::string> s2 = {"--step", "2", "--bed", "g", "--phenoFile", "p.txt", "--covarFile", "c.txt",
                                       "--ignore-pred", "--bsize", "500", "--threads", "4"};
  auto with = [&](const std::vector<std::string>& more) { return args_with(s2, more); };
  check_shapes(dir, {
                        {"quantitative, 1 trait", with({"--phenoCol", "y1"})},
                        {"quantitative, 3 traits", with({"--phenoColList", "y1,y2,y3"})},
                        {"binary, saddle point", with({"--phenoColList", "b1,b2", "--bt", "--spa"})},
                        {"binary, Firth approximation", with({"--phenoCol", "b1", "--bt", "--firth", "--approx"})},
                        {"count", with({"--phenoCol", "k1", "--ct"})},
                        {"quantitative, 1 thread", with({"--phenoCol", "y1", "--threads", "1"})},
                    });
}

TEST(MemoryReport, MultiTraitShapesComeNearThePeak) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is not the program's own under the sanitizers";
#endif
  const std::string dir = qtest::scratch_dir("usage_peak3");
  write_shape_cohort(dir, 4000, 1000);
  // The traits are fixed here and the thread count is left to the shapes. Pairs that differ only
  // in threads, 1 against 4, let a report that leaves out per-thread memory show up as too low at
  // 4.
  const std::vector<std::string> s2 = {"--step", "2", "--bed", "g", "--phenoFile", "p.txt", "--covarFile", "c.txt",
                                       "--ignore-pred", "--bsize", "500", "--strict", "--phenoColList", "y1,y2,y3"};
  auto with = [&](const std::vector<std::string>& more) { return args_with(s2, more); };
  check_shapes(dir, {
                        {"multi-trait, 1 thread", with({"--mt", "--no-split", "--threads", "1"})},
                        {"multi-trait, 4 threads", with({"--mt", "--no-split", "--threads", "4"})},
                        {"MultiPhen, 1 thread", with({"--multiphen", "--threads", "1"})},
                        {"MultiPhen, 4 threads", with({"--multiphen", "--threads", "4"})},
                        // Every variant through both stages: each thread fills all its fitters.
                        {"MultiPhen, 4 threads, every variant refitted",
                         with({"--multiphen", "--multiphen-thr", "1", "--threads", "4"})},
                    });
}
