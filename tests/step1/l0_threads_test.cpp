// Step 1 end to end at 1, 3 and 8 threads on the example data (400 samples,
// 3,000 variants in 15 blocks of 200): for K-fold and leave-one-out level 0
// of every trait type, the level-0 files (--lowmem --keep-l0) and the LOCO
// files are byte-identical whatever the thread count, also where level 0
// fits several blocks side by side (which the log must say it does).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace {

std::string example(const std::string& name) {
  return std::string(QUORVEL_TEST_DATA) + "/../../example/" + name;
}

struct trait_case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> traits;  // trait names, in file order
};

std::vector<trait_case> cases() {
  const std::vector<std::string> loo = {"--loocv"};
  std::vector<trait_case> out;
  const trait_case qt{"qt", {"--phenoFile", example("phenotypes.txt")}, {"Y1", "Y2"}};
  const trait_case bt{"bt", {"--bt", "--phenoFile", example("phenotypes_bt.txt")}, {"B1"}};
  const trait_case ct{"ct", {"--ct", "--phenoFile", example("phenotypes_ct.txt")}, {"C1"}};
  const trait_case t2e{"t2e",
                       {"--t2e", "--phenoFile", example("phenotypes_t2e.txt"), "--phenoColList", "T1",
                        "--eventColList", "E1"},
                       {"T1"}};
  for (const trait_case& c : {qt, ct, t2e}) out.push_back(c);  // K-fold (5 folds)
  // A binary trait under 5,000 samples is fitted leave-one-out whatever asked.
  for (trait_case c : {qt, bt, ct, t2e}) {
    c.args.insert(c.args.end(), loo.begin(), loo.end());
    c.name = c.name == std::string("qt") ? "qt_loo" : c.name == std::string("bt") ? "bt_loo"
             : c.name == std::string("ct") ? "ct_loo" : "t2e_loo";
    out.push_back(c);
  }
  return out;
}

}  // namespace

TEST(Level0Threads, FilesAreIdenticalAtEveryThreadCount) {
  const std::string dir = qtest::scratch_dir("l0_threads");
  for (const trait_case& c : cases()) {
    std::vector<std::string> l0_files, loco_files;
    for (const char* threads : {"1", "3", "8"}) {
      const std::string out = dir + "/" + c.name + "_t" + threads;
      std::vector<std::string> args = {"--step", "1", "--bed", example("example"), "--covarFile",
                                       example("covariates.txt"), "--bsize", "200", "--lowmem", "--keep-l0",
                                       "--threads", threads, "--out", out};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const qtest::RunResult r = qtest::run_quorvel(args);
      ASSERT_EQ(r.status, 0) << c.name << " at " << threads << " threads\n" << r.output;
      const bool side = r.output.find("blocks side by side") != std::string::npos;
      if (std::string(threads) == "1") EXPECT_FALSE(side) << c.name;
      // Eight threads and five folds (or one decomposition a block): the
      // blocks are fitted side by side.
      if (std::string(threads) == "8") EXPECT_TRUE(side) << c.name << "\n" << r.output;
      // Three threads and five folds: one block at a time, each next block
      // read ahead and its fold products taken by the fits' loop (K-fold).
      const bool ahead = r.output.find("reads each block ahead") != std::string::npos;
      // (--loocv is turned off with --t2e.)
      const std::string name = c.name;
      const bool kfold = name == "qt" || name == "ct" || name == "t2e" || name == "t2e_loo";
      EXPECT_EQ(ahead, kfold && std::string(threads) == "3") << c.name << " at " << threads << "\n" << r.output;
      std::string l0, loco;
      for (size_t i = 0; i < c.traits.size(); i++) {
        l0 += qtest::read_file(out + "_l0_Y" + std::to_string(i + 1));
        loco += qtest::read_file(out + "_" + std::to_string(i + 1) + ".loco");
      }
      ASSERT_GT(l0.size(), 400u * 75 * 8 - 1) << c.name;  // 15 blocks x 5 penalties x 400 samples
      ASSERT_FALSE(loco.empty()) << c.name;
      l0_files.push_back(l0);
      loco_files.push_back(loco);
    }
    for (size_t t = 1; t < l0_files.size(); t++) {
      EXPECT_TRUE(l0_files[t] == l0_files[0]) << c.name << ": level-0 files differ at run " << t;
      EXPECT_TRUE(loco_files[t] == loco_files[0]) << c.name << ": LOCO files differ at run " << t;
    }
  }
}

// A variant without spread in a block fitted side by side, or in a block
// read ahead, stops the run with the message of the first such variant, as
// one block at a time does, after the text of the blocks before it and its
// own read.
TEST(Level0Threads, FirstLowVarianceVariantIsReportedWhateverTheThreads) {
  const std::string dir = qtest::scratch_dir("l0_threads_lowvar");
  std::string bed = qtest::read_file(example("example.bed"));
  const size_t row = (400 + 3) / 4;
  // Variants 701 (block 4) and 2,501 (block 13) become constant.
  for (size_t v : {700u, 2500u}) bed.replace(3 + v * row, row, std::string(row, '\0'));
  std::ofstream(dir + "/geno.bed", std::ios::binary) << bed;
  std::ofstream(dir + "/geno.bim") << qtest::read_file(example("example.bim"));
  std::ofstream(dir + "/geno.fam") << qtest::read_file(example("example.fam"));
  for (const char* loo : {"", "--loocv"}) {
    for (const char* threads : {"1", "3", "8"}) {
      std::vector<std::string> args = {"--step", "1", "--bed", dir + "/geno", "--phenoFile", example("phenotypes.txt"),
                                       "--bsize", "200", "--threads", threads, "--out", dir + "/run"};
      if (*loo) args.push_back(loo);
      const qtest::RunResult r = qtest::run_quorvel(args);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find("ERROR: !! Uh-oh, SNP snp701 has low variance (=0.000000)."), std::string::npos)
          << threads << " " << loo << "\n" << r.output;
      EXPECT_EQ(r.output.find("snp2501"), std::string::npos) << r.output;
      const size_t error = r.output.find("ERROR:");
      EXPECT_LT(r.output.find(" block [4] : 200 snps"), error) << threads << " " << loo << "\n" << r.output;
      EXPECT_EQ(r.output.find(" block [5] : "), std::string::npos) << threads << " " << loo << "\n" << r.output;
      // Block 3 was fitted (its text is complete) before block 4's error.
      const size_t third = r.output.find(" block [3] : ");
      ASSERT_NE(third, std::string::npos) << r.output;
      EXPECT_LT(r.output.find("level 0 ridge...done", third), r.output.find(" block [4] : ")) << threads << " " << loo;
    }
  }
}
