// Step-1 genotype blocks: dispatch by genotype kind, the PLINK 1 block reader
// and mean imputation.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "geno/bgen_blocks.h"
#include "frame/threads.h"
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
  read_G_block(bs, first, snps, params, files, gblock, filters);
  auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t0)
                .count() / 1000000;
  sout << bs << " snps " << " (" << ms << "ms) " << std::endl;
}

void read_G_block(int bs, uint32_t first, const std::vector<snp>& snps, param* params, in_files* files,
                  geno_block* gblock, filter* filters) {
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
}

void readChunkFromBedFileToG(int bs, uint32_t first, const std::vector<snp>& snps,
                             const param* params, in_files* files, geno_block* gblock,
                             const filter* filters) {
  const uint64_t row_bytes = files->bed_row_bytes;
  read_bed_rows(bs, first, snps, files, files->bed_buffers);
  decode_bed_rows(files->bed_buffers, bs, row_bytes, params->bed_lookup_table,
                  filters->sample_excluded, filters->analysis_mask, params->ref_first,
                  gblock->genotypes, params->alpha_prior != -1 ? &gblock->allele_freqs : nullptr);
}

void read_bed_rows(int bs, uint32_t first, const std::vector<snp>& snps, in_files* files,
                   std::vector<std::vector<unsigned char>>& rows) {
  const uint64_t row_bytes = files->bed_row_bytes;
  // Raw reads, in block order, on the calling thread.
  if (rows.size() < static_cast<size_t>(bs)) rows.resize(bs);
  for (int i = 0; i < bs; i++) {
    rows[i].resize(row_bytes);
    jumpto_bed(snps[first + i].offset, row_bytes, files->geno_ifstream);
    read_bed_record(files->geno_ifstream, rows[i].data(), row_bytes, *files);
  }
}

void decode_bed_rows(const std::vector<std::vector<unsigned char>>& rows, int bs, uint64_t row_bytes,
                     const std::vector<std::array<double, 4>>& table, const ArrayXb& excluded,
                     const ArrayXb& mask, bool ref_first, Eigen::MatrixXd& G,
                     Eigen::MatrixXd* allele_freqs, uint64_t tile_bytes) {
  const uint64_t n_file_samples = static_cast<uint64_t>(excluded.size());
  const uint64_t n_tiles = (row_bytes + tile_bytes - 1) / tile_bytes;
  // Kept-sample index at the start of every tile.
  std::vector<uint32_t> k_start(n_tiles + 1);
  uint32_t kept = 0;
  for (uint64_t tile = 0; tile < n_tiles; tile++) {
    k_start[tile] = kept;
    const uint64_t end = std::min(n_file_samples, 4 * (tile + 1) * tile_bytes);
    for (uint64_t fs = 4 * tile * tile_bytes; fs < end; fs++) kept += !excluded(fs);
  }
  k_start[n_tiles] = kept;

  // A task decodes 8 variants (8 rows: one cache line of every sample
  // column) tile by tile, so its writes stay in cache and no two threads
  // write the same lines.
  constexpr int group = 8;
  const int n_groups = (bs + group - 1) / group;
  const double entries = static_cast<double>(bs) * static_cast<double>(n_file_samples);
  error_carry errors("decoding a group of PLINK 1 variants");
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(entries, kDecodedPerThread, n_groups))
  for (int g = 0; g < n_groups; g++)
    errors.run(g, [&] {
      const int v0 = g * group, v1 = std::min(bs, v0 + group);
      double sum[group] = {};
      uint64_t n_obs[group] = {};
      for (uint64_t tile = 0; tile < n_tiles; tile++) {
        const uint64_t b1 = std::min(row_bytes, (tile + 1) * tile_bytes);
        for (int v = v0; v < v1; v++) {
          const unsigned char* buf = rows[v].data();
          uint32_t k = k_start[tile];
          for (uint64_t t = tile * tile_bytes; t < b1; t++) {
            const std::array<double, 4>& vals = table[buf[t]];
            for (uint64_t j = 0; j < 4; j++) {
              const uint64_t fs = 4 * t + j;
              if (fs >= n_file_samples) break;
              if (excluded(fs)) continue;
              double x = vals[j];
              if (ref_first && x != -3) x = 2 - x;
              G(v, k) = x;
              if (mask(k) && x != -3) {
                sum[v - v0] += x;
                n_obs[v - v0]++;
              }
              k++;
            }
          }
        }
      }
      double mu[group];
      for (int v = v0; v < v1; v++) {
        mu[v - v0] = n_obs[v - v0] > 0 ? sum[v - v0] / n_obs[v - v0]
                                       : std::numeric_limits<double>::quiet_NaN();
        if (allele_freqs != nullptr) (*allele_freqs)(v) = mu[v - v0] / 2;
      }
      for (uint64_t tile = 0; tile < n_tiles; tile++)
        for (int v = v0; v < v1; v++)
          for (uint32_t s = k_start[tile]; s < k_start[tile + 1]; s++)
            mean_impute_g(G(v, s), mu[v - v0], mask(s));
    });
  errors.rethrow();
}
