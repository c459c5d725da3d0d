// Step-1 genotype blocks: dispatch by genotype kind, the PLINK 1 block reader
// and mean imputation.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "geno/bgen_blocks.h"
#include "geno/geno.h"

void mean_impute_g(double& value, double mean, bool analysed) {
  if (!analysed)
    value = 0;
  else if (value == -3)
    value = mean;
}

void mean_impute_g(Eigen::Ref<Eigen::VectorXd> values, double mean,
                   const Eigen::Ref<const ArrayXb>& analysed) {
  values.array() = analysed.select(values.array(), 0.0);
  values.array() = (analysed && (values.array() == -3)).select(mean, values.array());
}

void get_G(int block, int bs, int chrom, uint32_t first, const std::vector<snp>& snps,
           param* params, in_files* files, geno_block* gblock, filter* filters,
           const Eigen::Ref<const MatrixXb>& /*masks*/,
           const Eigen::Ref<const Eigen::MatrixXd>& /*phenotypes*/, mstream& sout) {
  (void)chrom;
  auto t0 = std::chrono::system_clock::now();
  sout << " block [" << block + 1 << "] : " << std::flush;

  if (params->file_type == "bed") {
    readChunkFromBedFileToG(bs, first, snps, params, files, gblock, filters);
  } else if (params->file_type == "pgen") {
    readChunkFromPGENFileToG(bs, first, snps, params, gblock, filters);
  } else {
    if (params->bgen_fast_path)
      readChunkFromBGENFileToG_fast(bs, first, snps, params, files, gblock, filters);
    else
      readChunkFromBGENFileToG(bs, first, snps, params, gblock, filters);
  }

  auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t0)
                .count() / 1000000;
  sout << bs << " snps " << " (" << ms << "ms) " << std::endl;
}

void readChunkFromBedFileToG(int bs, uint32_t first, const std::vector<snp>& snps,
                             const param* params, in_files* files, geno_block* gblock,
                             const filter* filters) {
  const uint64_t row_bytes = files->bed_row_bytes;
  // Raw reads, in block order, on the calling thread.
  files->bed_buffers.resize(bs);
  for (int i = 0; i < bs; i++) {
    files->bed_buffers[i].resize(row_bytes);
    jumpto_bed(snps[first + i].offset, row_bytes, files->geno_ifstream);
    read_bed_record(files->geno_ifstream, files->bed_buffers[i].data(), row_bytes, *files);
  }

  const auto& table = params->bed_lookup_table;
  const ArrayXb& excluded = filters->sample_excluded;
  const ArrayXb& mask = filters->analysis_mask;
  const uint64_t n_file_samples = static_cast<uint64_t>(excluded.size());
  const bool ref_first = params->ref_first;
  const bool with_af = params->alpha_prior != -1;
  Eigen::MatrixXd& G = gblock->genotypes;

#pragma omp parallel for schedule(dynamic, 1)
  for (int v = 0; v < bs; v++) {
    const unsigned char* buf = files->bed_buffers[v].data();
    double sum = 0;
    uint64_t n_obs = 0;
    uint32_t k = 0;
    for (uint64_t t = 0; t < row_bytes; t++) {
      const std::array<double, 4>& vals = table[buf[t]];
      for (uint64_t j = 0; j < 4; j++) {
        uint64_t fs = 4 * t + j;
        if (fs >= n_file_samples) break;
        if (excluded(fs)) continue;
        double x = vals[j];
        if (ref_first && x != -3) x = 2 - x;
        G(v, k) = x;
        if (mask(k) && x != -3) {
          sum += x;
          n_obs++;
        }
        k++;
      }
    }
    double mu = n_obs > 0 ? sum / n_obs : std::numeric_limits<double>::quiet_NaN();
    if (with_af) gblock->allele_freqs(v) = mu / 2;
    for (uint32_t s = 0; s < k; s++) mean_impute_g(G(v, s), mu, mask(s));
  }
}
