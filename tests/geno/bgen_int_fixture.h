// Shared set-up of the BGEN block and chunk tests: opens a BGEN file as a run
// does (fast-path decision, set-up, file counts), reads whole files as step-1
// blocks and as step-2 chunks, and opens the PLINK 1 fixture with the same
// selections for the comparisons with .bed input.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "geno/bgen/bgen_fast.h"
#include "geno/bgen/prep_bgen.h"
#include "geno/bgen_blocks.h"
#include "geno/geno.h"
#include "plink1_fixture.h"

namespace bgen_int {

inline std::string int_data(const std::string& name) {
  return std::string(QUORVEL_TEST_DATA) + "/bgen_int/" + name;
}
inline std::string dosage_data(const std::string& name) {
  return std::string(QUORVEL_TEST_DATA) + "/bgen/" + name;
}

// Settings applied to a run before its files are opened (same for .bed and BGEN).
using settings = std::function<void(param&, in_files&, filter&)>;

// One opened BGEN file with its records.
struct BgenRun {
  param p;
  in_files f;
  filter fl;
  std::vector<snp> snps;
  std::map<int, std::vector<int>> chr_map;
  mstream sout;
  geno_block gb;

  // The blocks of these fixtures are a few variants long: a handful of
  // threads keep the parallel decoders parallel without the cost of waking
  // every hardware thread for each tiny loop on a busy machine.
  BgenRun() {
#ifdef _OPENMP
    if (omp_get_max_threads() > 4) omp_set_num_threads(4);
#endif
  }

  // allow_fast: let check_bgen decide (else the parser path is forced).
  void open(const std::string& bgen, const std::string& sample, bool with_bgi, bool allow_fast,
            const settings& tweak = nullptr) {
    p.file_type = "bgen";
    f.bgen_file = bgen;
    f.bgi_file = bgen + ".bgi";
    p.with_bgi = with_bgi;
    if (!sample.empty()) {
      p.with_sample_file = true;
      f.sample_file = sample;
    }
    if (tweak) tweak(p, f, fl);
    f.chr_counts.assign(p.n_chrom, 0);
    if (allow_fast)
      check_bgen(f.bgen_file, p.file_type, p.bgen_zlib, p.bgen_fast_path, p.bgen_bits, p.n_chrom);
    else
      p.bgen_fast_path = false;
    prep_bgen(&f, &p, &fl, snps, chr_map, gb.bgen_reader, sout);
    set_bgen_file_counts(&f, &p, &fl, &gb);
  }
};

// Step-2 settings as the PLINK 1 tests use them: hg38 PAR bounds, one
// quantitative trait holding every sample, every variant kept, no flip,
// genotype counts and homozygote counts on.
inline void prepare_step2(param& p, filter& fl) {
  p.test_mode = true;
  p.n_pheno = 1;
  p.par_start = 2781479;
  p.par_end = 155701383;
  p.min_mac = 0;
  p.flip_to_minor = false;
  p.qlb_out = true;
  p.split_by_pheno = false;
  fl.masked_in_some_trait = ArrayXb::Constant(p.n_geno_samples, false);
  fl.case_control_indices.assign(1, {});
  for (uint32_t k = 0; k < p.n_geno_samples; k++) fl.case_control_indices[0][0].push_back(k);
}

// Every variant of the run read as step-1 blocks of at most `bs` variants
// within each chromosome: one row per variant (variants x kept samples), and
// the allele frequencies when "--prior-alpha" is set.
struct blocks_read {
  Eigen::MatrixXd G;
  Eigen::VectorXd af;
};
template <class Run>
blocks_read read_blocks(Run& r, int bs_max = 4) {
  const int M = static_cast<int>(r.snps.size());
  const int N = static_cast<int>(r.p.n_geno_samples);
  blocks_read out;
  out.G.setZero(M, N);
  out.af.setZero(M);
  uint32_t first = 0;
  int block = 0;
  for (int chrom : r.f.chr_read) {
    auto it = r.chr_map.find(chrom);
    if (it == r.chr_map.end()) continue;
    const int n_chr = it->second[0];
    for (int done = 0; done < n_chr;) {
      const int bs = std::min(bs_max, n_chr - done);
      r.gb.genotypes.setZero(bs, N);
      if (r.p.alpha_prior != -1) r.gb.allele_freqs.setZero(bs, 1);
      get_G(block++, bs, chrom, first, r.snps, &r.p, &r.f, &r.gb, &r.fl, MatrixXb(), Eigen::MatrixXd(),
            r.sout);
      out.G.middleRows(first, bs) = r.gb.genotypes;
      if (r.p.alpha_prior != -1) out.af.segment(first, bs) = r.gb.allele_freqs.col(0);
      first += bs;
      done += bs;
    }
  }
  return out;
}

// Step-2 read of chunk `indices` of chromosome chrom as the run's reader does
// it: the fast path reads raw blocks and decodes them in a parallel loop
// (parseSNP); the parser path decodes while it reads. Columns land in
// r.gb.genotypes.
inline std::vector<variant_block> read_chunk(BgenRun& r, const std::vector<uint64_t>& indices, int chrom) {
  const int n = static_cast<int>(indices.size());
  const int N = static_cast<int>(r.p.n_geno_samples);
  r.gb.genotypes.setZero(N, n);
  std::vector<variant_block> blocks(n);
  MatrixXb masks = MatrixXb::Constant(N, r.p.n_pheno, true);
  Eigen::MatrixXd y = Eigen::MatrixXd::Zero(N, r.p.n_pheno);
  if (!r.p.bgen_fast_path) {
    readChunkFromBGENFileToG(indices, chrom, r.snps, &r.p, &r.gb, &r.fl, masks, y, blocks);
    return blocks;
  }
  std::vector<std::vector<unsigned char>> raw;
  std::vector<uint32_t> C, D;
  readChunkFromBGEN(r.f.geno_ifstream, r.f.bgen_file, r.gb.n_file_samples, r.p.bgen_zlib, indices, r.snps,
                    raw, C, D);
  std::vector<std::string> errors(n);
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < n; i++) {
    try {
      parseSNP(i, chrom, &raw[i], C[i], D[i], &r.p, &r.fl, masks, y, &r.snps[indices[i]], &r.gb, &blocks[i],
               r.sout);
    } catch (const std::string& e) {
      errors[i] = e;
    }
  }
  for (const std::string& e : errors)
    if (!e.empty()) throw e;
  return blocks;
}

// Every variant of the run through read_chunk, one chunk per chromosome;
// G: kept samples x variants.
inline std::vector<variant_block> read_all_step2(BgenRun& r, Eigen::MatrixXd* G) {
  const int M = static_cast<int>(r.snps.size());
  std::vector<variant_block> all(M);
  G->setZero(r.p.n_geno_samples, M);
  int first = 0;
  while (first < M) {
    int last = first;
    while (last < M && r.snps[last].chrom == r.snps[first].chrom) last++;
    std::vector<uint64_t> idx;
    for (int i = first; i < last; i++) idx.push_back(static_cast<uint64_t>(i));
    std::vector<variant_block> b = read_chunk(r, idx, r.snps[first].chrom);
    for (int i = first; i < last; i++) all[i] = b[i - first];
    G->middleCols(first, last - first) = r.gb.genotypes;
    first = last;
  }
  return all;
}

// Whole PLINK 1 fixture decoded for step 2 (parseSNP), one column per variant.
inline std::vector<variant_block> bed_all_step2(plink1_test::Plink1Run& r, Eigen::MatrixXd* G) {
  const int M = static_cast<int>(r.snps.size());
  const int N = static_cast<int>(r.p.n_geno_samples);
  r.gb.genotypes.setZero(N, M);
  std::vector<variant_block> blocks(M);
  MatrixXb masks = MatrixXb::Constant(N, r.p.n_pheno, true);
  Eigen::MatrixXd y = Eigen::MatrixXd::Zero(N, r.p.n_pheno);
  std::vector<std::vector<unsigned char>> raw(M);
  for (int i = 0; i < M; i++) {
    raw[i].resize(r.f.bed_row_bytes);
    jumpto_bed(r.snps[i].offset, r.f.bed_row_bytes, r.f.geno_ifstream);
    read_bed_record(r.f.geno_ifstream, raw[i].data(), r.f.bed_row_bytes, r.f);
  }
  for (int i = 0; i < M; i++)
    parseSNP(i, r.snps[i].chrom, &raw[i], 0, 0, &r.p, &r.fl, masks, y, &r.snps[i], &r.gb, &blocks[i], r.sout);
  *G = r.gb.genotypes;
  return blocks;
}

// The PLINK 1 fixture opened with `tweak`.
inline void open_bed(plink1_test::Plink1Run& r, const settings& tweak) {
  r.open(plink1_test::data_dir() + "geno", [&](plink1_test::Plink1Run& x) {
    if (tweak) tweak(x.p, x.f, x.fl);
  });
}

}  // namespace bgen_int
