// Simulated polygenic trait (2,000 samples, 4,000 variants in strong local
// LD on 4 chromosomes, heritability 0.5): each chromosome's LOCO prediction
// must follow the true genetic value of the other chromosomes. The generator
// writes the PLINK 1 fileset into the scratch folder at every run.
#include <gtest/gtest.h>

#include <cblas.h>

#include <fstream>
#include <random>

#include "step1/level1.h"
#include "step1_test_util.h"
#include "support/run_binary.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

const int kN = 2000, kChrom = 4, kPerChrom = 1000, kGroup = 20;

// Genotypes (variants x samples) of groups of kGroup variants that copy one
// latent haplotype pair with probability 0.95 each; and the .bed/.bim/.fam.
MatrixXd simulate_genotypes(const std::string& prefix, std::mt19937_64& rng) {
  const int M = kChrom * kPerChrom;
  MatrixXd G(M, kN);
  std::uniform_real_distribution<double> unif(0, 1);
  for (int g0 = 0; g0 < M; g0 += kGroup) {
    const double f = 0.1 + 0.4 * unif(rng);
    for (int s = 0; s < kN; s++) {
      const int h1 = unif(rng) < f, h2 = unif(rng) < f;
      for (int v = g0; v < g0 + kGroup; v++) {
        const int a1 = unif(rng) < 0.95 ? h1 : unif(rng) < f;
        const int a2 = unif(rng) < 0.95 ? h2 : unif(rng) < f;
        G(v, s) = a1 + a2;
      }
    }
  }
  std::ofstream fam(prefix + ".fam"), bim(prefix + ".bim");
  for (int s = 0; s < kN; s++) fam << "f" << s << " i" << s << " 0 0 0 -9\n";
  for (int v = 0; v < M; v++) bim << v / kPerChrom + 1 << "\tv" << v << "\t0\t" << 100 + v << "\tA\tG\n";
  std::ofstream bed(prefix + ".bed", std::ios::binary);
  const unsigned char magic[3] = {0x6C, 0x1B, 0x01};
  bed.write(reinterpret_cast<const char*>(magic), 3);
  const unsigned char code[3] = {0b11, 0b10, 0b00};  // 0, 1, 2 copies of the first allele
  std::vector<unsigned char> row((kN + 3) / 4);
  for (int v = 0; v < M; v++) {
    std::fill(row.begin(), row.end(), 0);
    for (int s = 0; s < kN; s++) row[s / 4] |= code[static_cast<int>(G(v, s))] << (2 * (s % 4));
    bed.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
  return G;
}

double corr(const VectorXd& a, const VectorXd& b) {
  const VectorXd x = a.array() - a.mean(), y = b.array() - b.mean();
  return x.dot(y) / std::sqrt(x.squaredNorm() * y.squaredNorm());
}

}  // namespace

TEST(Level1Sim, LocoFollowsTheOtherChromosomes) {
  openblas_set_num_threads(1);
  const std::string dir = qtest::scratch_dir("l1_sim");
  std::mt19937_64 rng(20261221);
  const MatrixXd G = simulate_genotypes(dir + "/sim", rng);

  // 200 causal variants with normal effects; per-chromosome genetic values.
  std::normal_distribution<double> norm(0, 1);
  std::uniform_int_distribution<int> pick(0, kChrom * kPerChrom - 1);
  VectorXd beta = VectorXd::Zero(G.rows());
  for (int k = 0; k < 200; k++) beta(pick(rng)) = norm(rng);
  MatrixXd g(kN, kChrom);
  for (int c = 0; c < kChrom; c++) g.col(c) = G.middleRows(c * kPerChrom, kPerChrom).transpose() * beta.segment(c * kPerChrom, kPerChrom);
  const VectorXd gt = g.rowwise().sum();
  const double sd_g = std::sqrt((gt.array() - gt.mean()).square().sum() / (kN - 1));
  VectorXd y(kN);
  for (int s = 0; s < kN; s++) y(s) = gt(s) / sd_g + norm(rng);  // heritability 0.5

  Data d;
  d.params.file_type = "bed";
  d.files.bed_prefix = dir + "/sim";
  d.files.out_file = dir + "/o";
  d.params.block_size = 100;
  set_ridge_params(5, d.params.lambda_l0, d.sout);
  d.params.tau_l1.assign(1, d.params.lambda_l0);
  d.params.neff_threads = 1;
  d.file_read_initialization();
  // Prepared trait as phenotype preparation leaves it: intercept projected
  // out, scaled to a sum of squares of N - 1.
  d.pheno_data.covariates = MatrixXd::Constant(kN, 1, 1 / std::sqrt(double(kN)));
  y.array() -= y.mean();
  y *= std::sqrt((kN - 1) / y.squaredNorm());
  d.pheno_data.phenotypes = y;
  d.pheno_data.masks = MatrixXb::Constant(kN, 1, true);
  d.pheno_data.n_analyzed = Eigen::ArrayXd::Constant(1, kN);
  d.in_filters.analysis_mask = ArrayXb::Constant(kN, true);
  d.params.n_pheno = 1;
  d.params.n_analyzed = kN;
  d.params.n_cov = 1;
  d.params.pheno_pass = ArrayXb::Constant(1, true);
  d.files.pheno_names = {"sim"};

  d.set_blocks();
  d.setmem();
  d.level_0_calculations();
  d.prep_l1_models();
  ridge_level_1(&d.files, &d.params, &d.pheno_data, &d.l1_ests, d.sout);
  d.output();

  const MatrixXd& parts = d.predictions[0];
  ASSERT_EQ(parts.cols(), kChrom);
  const VectorXd w = parts.rowwise().sum();
  for (int c = 0; c < kChrom; c++) {
    const VectorXd loco = w - parts.col(c);
    const VectorXd others = gt - g.col(c);
    const double r = corr(loco, others);
    EXPECT_GT(r, 0.5) << "chromosome " << c + 1;
    // The left-out chromosome's own share is not what the row follows.
    EXPECT_GT(r, corr(loco, g.col(c)) + 0.2) << "chromosome " << c + 1;
  }
}
