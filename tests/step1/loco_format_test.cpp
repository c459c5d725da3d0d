// Layout of the prediction files step 2 reads: the golden files of
// tests/data/step1_l1 (keys in byte-wise order, "NA" for a sample missing for
// the trait, samples outside the analysis left out, rows for chromosomes
// without blocks), the gzip form, and the list files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "frame/files.h"
#include "step1/level1.h"
#include "step1_test_util.h"
#include "support/run_binary.h"

using Eigen::MatrixXd;

namespace {

std::string golden(const std::string& name) {
  return qtest::read_file(std::string(QUORVEL_TEST_DATA) + "/step1_l1/" + name);
}

void tiny_case(Data& d, const std::string& out) {
  d.files.out_file = out;
  d.params.n_chrom = 4;
  d.params.n_pheno = 1;
  d.params.n_geno_samples = 5;
  d.params.sample_index = {{"10_10", 0}, {"2_2", 1}, {"1_a", 2}, {"3_3", 3}, {"1_b", 4}};
  d.in_filters.analysis_mask = ArrayXb::Constant(5, true);
  d.in_filters.analysis_mask(3) = false;
  d.pheno_data.masks = MatrixXb::Constant(5, 1, true);
  d.pheno_data.masks(3, 0) = false;
  d.pheno_data.masks(4, 0) = false;
  d.chr_map = {{1, {5, 1}}, {3, {4, 2}}};
  d.n_chrom_blocks = 2;
  MatrixXd parts(5, 2);
  parts << 0.5, -1.5e-05, 1234567, 0, 0.0123456789, 0, 9, 9, 9, 9;
  d.predictions.assign(1, parts);
}

}  // namespace

TEST(LocoFormat, GoldenTinyFiles) {
  const std::string dir = qtest::scratch_dir("loco_golden");
  Data d;
  tiny_case(d, dir + "/o");
  d.params.write_prs = true;
  d.write_predictions(0);
  EXPECT_EQ(qtest::read_file(dir + "/o_1.loco"), golden("golden_tiny.loco"));
  EXPECT_EQ(qtest::read_file(dir + "/o_1.prs"), golden("golden_tiny.prs"));
}

// A level-1 fit whose predictions are not finite numbers on an analysed
// sample writes no LOCO file; a masked sample's value is never written.
TEST(LocoFormat, NonFinitePredictionsWriteNoFile) {
  for (double bad : {std::nan(""), double(INFINITY)}) {
    for (int row : {1, 4}) {
      SCOPED_TRACE(std::to_string(bad) + " row " + std::to_string(row));
      const std::string dir = qtest::scratch_dir("loco_nonfinite");
      Data d;
      tiny_case(d, dir + "/o");
      d.files.pheno_names = {"Y"};
      d.predictions[0](row, 1) = bad;
      std::string err;
      try {
        d.write_predictions(0);
      } catch (const std::string& e) {
        err = e;
      }
      if (row == 4) {  // masked for the trait
        EXPECT_EQ(err, "");
        continue;
      }
      EXPECT_EQ(err.substr(0, err.find('\n')),
                "the level 1 predictions of phenotype 'Y' are not all finite numbers; no LOCO file is written.");
      EXPECT_FALSE(std::ifstream(dir + "/o_1.loco").good());
    }
  }
}

TEST(LocoFormat, GzipHoldsTheSameText) {
  const std::string dir = qtest::scratch_dir("loco_gz");
  Data d;
  tiny_case(d, dir + "/o");
  d.params.gzip_output = true;
  d.write_predictions(0);
  Files f;
  f.openForRead(dir + "/o_1.loco.gz", d.sout);
  ASSERT_TRUE(f.is_gz);
  std::string line, text;
  while (f.readLine(line)) text += line + "\n";
  EXPECT_EQ(text, golden("golden_tiny.loco"));
}

TEST(LocoFormat, BestIndexRule) {
  struct Case {
    std::vector<double> crit;
    int best;
  };
  for (const Case& c : {Case{{3, 1, 1, 2}, 1}, Case{{1e10, 2e10}, 0}, Case{{NAN, 5, 4}, 2},
                        Case{{9.9e9, 1e10}, 0}, Case{{}, 0}}) {
    const Eigen::ArrayXd a = Eigen::Map<const Eigen::ArrayXd>(c.crit.data(), c.crit.size());
    EXPECT_EQ(best_l1_index(a), c.best);
  }
}

TEST(LocoFormat, ChunksCoverEverySample) {
  // 8 bytes x 10 samples x 25e6 columns = 2e9 bytes: 2 chunks of 5.
  EXPECT_EQ(sample_chunks(10, 25000000, kChunkBudgetBytes), (std::vector<int64_t>{0, 5, 10}));
  EXPECT_EQ(sample_chunks(10, 30000000, kChunkBudgetBytes), (std::vector<int64_t>{0, 3, 6, 10}));
  EXPECT_EQ(sample_chunks(7, 3, kChunkBudgetBytes), (std::vector<int64_t>{0, 7}));
}
