// Shared set-up of the PLINK 2 tests: opens a fileset of tests/data/plink2
// (or a PLINK 1 fileset of tests/data/plink1 for comparison) with chosen
// settings, and the helpers that compare blocks and write edited copies.
#pragma once

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "plink1_fixture.h"

namespace plink2_test {

inline std::string data_dir() { return std::string(QUORVEL_TEST_DATA) + "/plink2/"; }

// One opened fileset (PLINK 2 with kind "pgen", PLINK 1 with "bed").
struct GenoRun {
  param p;
  in_files f;
  filter fl;
  std::vector<snp> snps;
  std::map<int, std::vector<int>> chr_map;
  mstream sout;
  geno_block gb;

  void open(const std::string& kind, const std::string& prefix,
            const std::function<void(GenoRun&)>& tweak = nullptr) {
    p.file_type = kind;
    if (kind == "bed")
      f.bed_prefix = prefix;
    else
      f.pgen_prefix = prefix;
    if (tweak) tweak(*this);
    f.chr_counts.assign(p.n_chrom, 0);
    if (kind == "bed")
      read_bed_bim_fam(&f, &p, &fl, snps, chr_map, sout);
    else
      read_pgen_pvar_psam(&f, &p, &fl, &gb, snps, chr_map, sout);
  }
  // Step-2 settings: hg38 PAR bounds, one quantitative trait with every sample.
  void prepare_step2() {
    p.test_mode = true;
    p.n_pheno = 1;
    p.par_start = 2781479;
    p.par_end = 155701383;
    fl.masked_in_some_trait = ArrayXb::Constant(p.n_geno_samples, false);
    fl.case_control_indices.assign(1, {});
    for (uint32_t k = 0; k < p.n_geno_samples; k++) fl.case_control_indices[0][0].push_back(k);
  }
  // Step-1 block of every variant of chromosome chrom (variants in list order).
  Eigen::MatrixXd step1_chromosome(int chrom) {
    uint32_t first = 0;
    for (int c : f.chr_read) {
      if (c == chrom) break;
      first += chr_map[c][0];
    }
    const int bs = chr_map[chrom][0];
    gb.genotypes.setZero(bs, p.n_geno_samples);
    if (p.alpha_prior != -1) gb.allele_freqs.setZero(bs, 1);
    get_G(0, bs, chrom, first, snps, &p, &f, &gb, &fl, MatrixXb(), Eigen::MatrixXd(), sout);
    return gb.genotypes;
  }
  // Step 2: every variant of the list as one chunk (PLINK 2: the chunk
  // reader; PLINK 1: raw records then parseSNP in a parallel loop).
  std::vector<variant_block> step2_all() {
    const int M = static_cast<int>(snps.size());
    const int N = p.n_geno_samples;
    gb.genotypes.setZero(N, M);
    std::vector<variant_block> blocks(M);
    MatrixXb masks = MatrixXb::Constant(N, p.n_pheno, true);
    Eigen::MatrixXd y = Eigen::MatrixXd::Zero(N, p.n_pheno);
    std::vector<uint64_t> idx(M);
    for (int i = 0; i < M; i++) idx[i] = i;
    // One chromosome per chunk, as the step-2 driver reads them.
    size_t start = 0;
    while (start < idx.size()) {
      size_t end = start;
      while (end < idx.size() && snps[end].chrom == snps[start].chrom) end++;
      std::vector<uint64_t> chunk(idx.begin() + start, idx.begin() + end);
      std::vector<variant_block> cb(chunk.size());
      const int chrom = snps[start].chrom;
      if (p.file_type == "pgen") {
        Eigen::MatrixXd saved = gb.genotypes;
        gb.genotypes.setZero(N, chunk.size());
        readChunkFromPGENFileToG(chunk, chrom, &p, &fl, &gb, masks, y, snps, cb);
        saved.middleCols(start, chunk.size()) = gb.genotypes;
        gb.genotypes = saved;
      } else {
        Eigen::MatrixXd saved = gb.genotypes;
        gb.genotypes.setZero(N, chunk.size());
        std::vector<std::vector<unsigned char>> raw(chunk.size());
        for (size_t i = 0; i < chunk.size(); i++) {
          raw[i].resize(f.bed_row_bytes);
          jumpto_bed(snps[chunk[i]].offset, f.bed_row_bytes, f.geno_ifstream);
          read_bed_record(f.geno_ifstream, raw[i].data(), f.bed_row_bytes, f);
        }
#pragma omp parallel for schedule(dynamic, 1)
        for (int i = 0; i < static_cast<int>(chunk.size()); i++)
          parseSNP(i, chrom, &raw[i], 0, 0, &p, &fl, masks, y, &snps[chunk[i]], &gb, &cb[i], sout);
        saved.middleCols(start, chunk.size()) = gb.genotypes;
        gb.genotypes = saved;
      }
      for (size_t i = 0; i < chunk.size(); i++) blocks[start + i] = cb[i];
      start = end;
    }
    return blocks;
  }
};

// Equal entries, NaN equal to NaN.
inline bool same_values(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, double tol = 0) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (Eigen::Index i = 0; i < a.rows(); i++)
    for (Eigen::Index j = 0; j < a.cols(); j++) {
      const double x = a(i, j), y = b(i, j);
      if (std::isnan(x) || std::isnan(y)) {
        if (std::isnan(x) != std::isnan(y)) return false;
      } else if (std::fabs(x - y) > tol) {
        return false;
      }
    }
  return true;
}

// Whole file as text / text to a file.
inline std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void spit(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

}  // namespace plink2_test
