// Step-1 genotype blocks: dispatch by genotype kind, the PLINK 1 block reader
// and mean imputation.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "geno/bgen_blocks.h"
#include "geno/block_prep.h"
#include "frame/threads.h"
#include "geno/geno.h"

// Fills the step-1 genotype matrix, one row per variant and one column per kept sample, for a run
// of consecutive entries of the variant list. get_G logs and times read_G_block, which picks the
// reader for the kind of file. For PLINK 1, the raw records are first read one by one from the
// shared stream into files->bed_buffers, then decoded in parallel, because only the decoding can
// be split between threads. Non-analysed samples end as 0 and missing ones (-3) as the variant's
// mean; the mean_impute_g forms apply that rule to values already decoded.
void mean_impute_g(double& value, double mean, bool analysed) {
  if (!analysed)
    value = 0;
  else if (value == -3)
    value = mean;
}

void mean_impute_g(Eigen::Ref<Eigen::VectorXd> values, double mean,
                   const Eigen::Ref<const ArrayXb>& analysed) {
  values.array() = analysed.select(values.array(), 0.0);
  // With mean 0.5, values (2, -3, -3) and analysed (yes, yes, no) become (2, 0.5, 0): the step
  // above has already cleared the last one.
  values.array() = (analysed && (values.array() == -3)).select(mean, values.array());
}

void get_G(int block, int bs, int chrom, uint32_t first, const std::vector<snp>& snps,
           param* params, in_files* files, geno_block* gblock, filter* filters,
           const Eigen::Ref<const MatrixXb>& /*masks*/,
           const Eigen::Ref<const Eigen::MatrixXd>& /*phenotypes*/, mstream& sout) {
  (void)chrom;
  auto t0 = std::chrono::system_clock::now();
  // Flushed so that the block number shows while the read is still running.
  sout << " block [" << block + 1 << "] : " << std::flush;
  read_G_block(bs, first, snps, params, files, gblock, filters);
  // The integer division drops the fraction: 1,999,999 ns is logged as 1 ms.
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
    // Any file type other than "bed" and "pgen" ends up here and is read as BGEN.
    if (params->bgen_fast_path)
      readChunkFromBGENFileToG_fast(bs, first, snps, params, files, gblock, filters);
    else
      readChunkFromBGENFileToG(bs, first, snps, params, gblock, filters);
  }
}

void readChunkFromBedFileToG(int bs, uint32_t first, const std::vector<snp>& snps,
                             const param* params, in_files* files, geno_block* gblock,
                             const filter* filters) {
  read_bed_rows(bs, first, snps, files, files->bed_buffers);
  // The null pointer tells the decoder to skip the allele frequencies when alpha_prior is -1.
  // Neither step sizes gblock->genotypes, so it must already have at least bs rows and a column
  // per kept sample.
  decode_bed_rows(files->bed_buffers, bs, params->bed_lookup_table,
                  filters->sample_excluded, filters->analysis_mask, params->ref_first,
                  gblock->genotypes, params->alpha_prior != -1 ? &gblock->allele_freqs : nullptr);
}

void read_bed_rows(int bs, uint32_t first, const std::vector<snp>& snps, in_files* files,
                   std::vector<std::vector<unsigned char>>& rows) {
  const uint64_t row_bytes = files->bed_row_bytes;
  // Raw reads, in block order, on the calling thread.
  if (rows.size() < static_cast<size_t>(bs)) rows.resize(bs);
  // rows only grows, so after a larger block the entries from bs on still hold old records;
  // readers of rows must stop at bs.
  for (int i = 0; i < bs; i++) {
    rows[i].resize(row_bytes);
    // Each record is sought by its own offset, since the variant selections can leave gaps between
    // neighbours in snps.
    jumpto_bed(snps[first + i].offset, row_bytes, files->geno_ifstream);
    read_bed_record(files->geno_ifstream, rows[i].data(), row_bytes, *files);
  }
}

void decode_bed_rows(const std::vector<std::vector<unsigned char>>& rows, int bs,
                     const std::vector<std::array<double, 4>>& table, const ArrayXb& excluded,
                     const ArrayXb& mask, bool ref_first, Eigen::MatrixXd& G,
                     Eigen::MatrixXd* allele_freqs) {
  const uint64_t n_file_samples = static_cast<uint64_t>(excluded.size());
  // Two numberings meet below: k counts kept samples and indexes mask and the columns of G, while
  // file_pos[k] is the sample's place in the .bed record.
  const std::vector<uint32_t> file_pos = kept_file_positions(excluded);
  const Eigen::Index n_kept = static_cast<Eigen::Index>(file_pos.size());
  // The value of each 2-bit genotype code (every byte of the table holds the
  // codes of its four samples), the allele flipped with ref_first.
  double code_value[4];
  bed_code_values(table, ref_first, code_value);

  // A task decodes 8 variants (one cache line of every sample column): it
  // counts the codes of the analysed samples, which give the mean of the
  // observed values exactly (sums of small integers), then writes every
  // sample's 8 final values side by side.
  constexpr int group = 8;
  // Rounds up: 20 variants make 3 groups, of 8, 8 and 4.
  const int n_groups = (bs + group - 1) / group;
  const double entries = static_cast<double>(bs) * static_cast<double>(n_file_samples);
  // An exception must not leave an OpenMP region, so each group runs through errors and a failure
  // is raised again after the loop.
  error_carry errors("decoding a group of PLINK 1 variants");
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(entries, kDecodedPerThread, n_groups))
  for (int g = 0; g < n_groups; g++)
    errors.run(g, [&] {
      const int v0 = g * group, nv = std::min(bs, v0 + group) - v0;
      const unsigned char* buf[group];
      for (int v = 0; v < nv; v++) buf[v] = rows[v0 + v].data();
      uint64_t count[group][4] = {};
      for (Eigen::Index k = 0; k < n_kept; k++) {
        if (!mask(k)) continue;
        // Four samples share a byte, lowest bits first: file sample 6 is in byte 1, shifted by 4.
        const uint32_t fs = file_pos[k], byte = fs >> 2, shift = 2 * (fs & 3);
        for (int v = 0; v < nv; v++) count[v][(buf[v][byte] >> shift) & 3]++;
      }
      double value[group][4];
      for (int v = 0; v < nv; v++) {
        // Fills value[v] with the final value of each code, so the second pass is a plain lookup.
        // The mean counts copies of an allele, hence the halving: a mean of 0.5 is a frequency of
        // 0.25.
        const double mu = bed_values_from_counts(count[v], code_value, value[v]);
        if (allele_freqs != nullptr) (*allele_freqs)(v0 + v) = mu / 2;
      }
      for (Eigen::Index k = 0; k < n_kept; k++) {
        // G is stored by column, so the group's rows are adjacent in memory from here. Groups
        // write disjoint rows and need no lock.
        double* out = &G(v0, k);
        if (!mask(k)) {
          // Written explicitly, as G may still hold the values of an earlier block.
          for (int v = 0; v < nv; v++) out[v] = 0;
          continue;
        }
        const uint32_t fs = file_pos[k], byte = fs >> 2, shift = 2 * (fs & 3);
        for (int v = 0; v < nv; v++) out[v] = value[v][(buf[v][byte] >> shift) & 3];
      }
    });
  errors.rethrow();
}
