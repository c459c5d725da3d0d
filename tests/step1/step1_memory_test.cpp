// Step 1 stops before level 0 when its memory estimate is larger than the
// machine's memory, saying both and what to change.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "step1/level0.h"
#include "step1_test_util.h"
#include "support/run_binary.h"

using s1test::thrown;

TEST(Step1Memory, EstimateAboveTheMachinesMemoryStops) {
  struct Case {
    double estimate, memory;
    bool lowmem;
    std::string message;  // "" = goes on
  };
  const Case cases[] = {
      {8e9, 16e9, false, ""},
      {16e9, 16e9, false, ""},
      {20e9, 0, false, ""},  // memory unknown: no check
      {24.36e9, 16e9, false,
       "step 1 would need about 24.4 GB of memory (the estimate above), more than the machine's memory (16.0 "
       "GB).\nUse another block size (--bsize) or keep the level-0 predictions in files (--lowmem) to need less."},
      {1e12, 64e9, true,
       "step 1 would need about 1000.0 GB of memory (the estimate above), more than the machine's memory (64.0 "
       "GB).\nUse another block size (--bsize) to need less."},
  };
  for (const Case& c : cases) {
    param p;
    p.write_l0_pred = c.lowmem;
    EXPECT_EQ(thrown([&] { check_step1_memory(p, c.estimate, c.memory); }), c.message)
        << c.estimate << " of " << c.memory;
  }
}

// A run whose level-0 blocks alone take about 900 GB (one block of 120,000
// variants: its Gram matrices) ends before level 0 with status 1.
TEST(Step1Memory, RunStopsBeforeLevelZero) {
  const std::string dir = qtest::scratch_dir("step1_memory");
  const int n = 24, m = 120000;
  std::mt19937 rng(3);
  {
    std::ofstream fam(dir + "/g.fam"), ph(dir + "/p.txt"), bim(dir + "/g.bim");
    std::ofstream bed(dir + "/g.bed", std::ios::binary);
    ph << "FID IID y\n";
    for (int i = 0; i < n; i++) {
      fam << "f" << i << " i" << i << " 0 0 0 -9\n";
      ph << "f" << i << " i" << i << " " << std::normal_distribution<double>()(rng) << "\n";
    }
    bed << std::string("\x6c\x1b\x01", 3);
    std::string row((n + 3) / 4, '\0');
    for (int v = 0; v < m; v++) {
      bim << "1 v" << v << " 0 " << v + 1 << " A C\n";
      for (char& b : row) b = static_cast<char>(rng() & 0xFF);
      bed << row;
    }
  }
  const auto r = qtest::run_quorvel({"--step", "1", "--bed", dir + "/g", "--phenoFile", dir + "/p.txt", "--bsize",
                                     std::to_string(m), "--out", dir + "/o"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: step 1 would need about "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("more than the machine's memory"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(--lowmem)"), std::string::npos) << r.output;
  // Level 0 never started.
  EXPECT_EQ(r.output.find("Chromosome 1\n"), std::string::npos) << r.output;
}
