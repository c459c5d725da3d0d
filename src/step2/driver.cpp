// The chromosome and block loops of the per-variant step-2 modes
// (single-variant, multi-trait, MultiPhen), the reading of a block and the
// writing of the block's result texts.
//
// A block is tested by the block engine (engine.cpp) while the previous
// block's texts are written by one writer thread in variant order, so the
// files never depend on the thread count.
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iomanip>
#include <numeric>
#include <set>
#include <thread>

#include "run/data.h"
#include "frame/files.h"
#include "frame/text_utils.h"
#include "frame/threads.h"
#include "pheno/prep.h"
#include "step2/engine.h"
#include "step2/step2.h"

namespace {

void check_available_traits(const param& p) {
  if (p.trait_mode < 0 || p.trait_mode > 3) throw std::string("unrecognized trait type");
}

}  // namespace

// Chromosome codes in the order of the genotype file, each once.
std::vector<int> chromosome_order(const std::vector<int32_t>& chr_read) {
  std::vector<int> out;
  std::set<int> seen;
  for (int c : chr_read)
    if (seen.insert(c).second) out.push_back(c);
  return out;
}

void Data::test_snps_fast() { run_variant_loop(single_variant_mode()); }

void Data::run_variant_loop(const variant_mode& mode) {
  sout << "Association testing mode" << mode.heading;
  sout << " with " << (params.bgen_fast_path ? "fast " : "") << "multithreading using OpenMP\n";
  if (mode.check) mode.check(*this);
  // The linear algebra outside the variant loop works on small matrices
  // (samples by covariates or traits): one BLAS thread does it as fast and
  // leaves no team of threads spinning on the cores while files are read.
  // The loop's own products run inside its OpenMP team, one thread each.
  openblas_set_num_threads(1);

  step2_outputs outputs;

  file_read_initialization();
  read_pheno_and_cov(&files, &params, &in_filters, &pheno_data, &m_ests, &Gblock, sout);
  prep_run(&files, &in_filters, &params, &pheno_data, &m_ests, sout);
  check_available_traits(params);
  set_blocks_for_testing();
  print_usage_info(params, files, sout);
  print_test_info();
  setup_output(&outputs.single, outputs.single_name, outputs.split, outputs.split_names);

  if (mode.prepare) mode.prepare(*this);

  sout << "\n";
  tally snp_tally;
  initialize_thread_data(Gblock.thread_scratch, params);
  prep_step2_tests(mode.stages);

  // Two sets of variant records: one block's texts are written from one set
  // while the next block is tested into the other.
  std::vector<variant_block> block_infos[2];
  int current = 0;
  block_writer writer;
  int blocks_passed = 0;
  bool started = false;
  for (int chrom : chromosome_order(files.chr_read)) {
    auto it = chr_map.find(chrom);
    if (it == chr_map.end()) continue;
    const int chrom_nsnps = it->second[0], chrom_nb = it->second[1];
    const uint32_t chrom_start = snp_tally.snp_count;
    // A chromosome without blocks, or before --starting-block, is passed
    // over; its variants still move the running index on.
    if (chrom_nb == 0 || (!started && params.start_block > blocks_passed + chrom_nb)) {
      snp_tally.snp_count = chrom_start + static_cast<uint32_t>(chrom_nsnps);
      blocks_passed += chrom_nb;
      continue;
    }

    sout << "Chromosome " << chrom << " [" << chrom_nb << " blocks in total]\n";
    mode.chromosome(*this, chrom);

    for (int bb = 0; bb < chrom_nb; bb++) {
      int bs = 0;
      get_block_size(params.block_size, chrom_nsnps, bb, bs);
      const int gnum = blocks_passed + bb + 1;
      if (!started && gnum < params.start_block) {
        snp_tally.snp_count += static_cast<uint32_t>(bs);
        continue;
      }
      sout << " block [" << gnum << "/" << params.total_n_block << "] : " << std::flush;
      // Genotypes decoded inside the loop take a task's columns of its
      // thread only (kept warm in cache from task to task); others take
      // one column per variant of the block.
      const step2_state& st = *step2_work;
      allocate_mat(Gblock.genotypes, static_cast<int32_t>(params.n_geno_samples),
                   st.in_loop_decode ? std::min(bs, st.team * st.width) : bs);
      std::vector<variant_block>& block_info = block_infos[current];
      block_info.resize(bs);
      // The next block of the chromosome, which may be read ahead.
      step2_work->next_n = 0;
      if (bb + 1 < chrom_nb) {
        step2_work->next_first = snp_tally.snp_count + bs;
        get_block_size(params.block_size, chrom_nsnps, bb + 1, step2_work->next_n);
      }
      analyze_block(chrom, bs, &snp_tally, block_info);
      if (mode.after_block) mode.after_block(*this);

      // Counting, then the writing while the next block is tested (the
      // writer thread alone writes files: the result texts, then the
      // variants' own files).
      count_block(block_info, bs, params, snp_tally, n_corrected);
      const text_channel channel = mode.channel;
      writer.start([this, &block_info, bs, &outputs, channel] {
        std::vector<std::string>& buf = step2_work->out_text;
        for (std::string& s : buf) s.clear();
        collect_block_texts(block_info, bs, params, buf, channel);
        write_block_texts(buf, params, outputs);
        write_side_files(block_info, bs, sout);
      });
      current = 1 - current;

      started = true;
      snp_tally.snp_count += static_cast<uint32_t>(bs);
    }
    blocks_passed += chrom_nb;
    snp_tally.snp_count = chrom_start + static_cast<uint32_t>(chrom_nsnps);
  }
  writer.wait();

  sout << print_summary(&outputs.single, outputs.single_name, outputs.split, outputs.split_names, n_corrected,
                       &snp_tally, &files, &params);
  if (params.write_null_firth)
    sout << "List of files with null Firth estimates written to: [" << print_null_firth_info(files, firth_est, params, sout)
         << "]\n";
}

void Data::set_blocks_for_testing() {
  params.block_size = capped_block_size(params.block_size, chr_map);
  params.total_n_block = 0;
  int budget = params.n_block;
  for (int chrom : chromosome_order(files.chr_read)) {
    auto it = chr_map.find(chrom);
    if (it == chr_map.end()) continue;
    const int64_t nv = it->second[0];
    int nb = static_cast<int>((nv + params.block_size - 1) / params.block_size);
    if (params.n_block > 0) {
      nb = std::min(nb, budget);
      budget -= nb;
    }
    it->second[1] = nb;
    params.total_n_block += nb;
  }

  if (params.compute_corr) {
    int with_blocks = 0;
    for (const auto& kv : chr_map)
      if (kv.second[1] > 0) with_blocks++;
    if (with_blocks > 1)
      throw std::string("can only compute LD matrix for a single chromosome (use --chr/--chrList/--range).");
  }

  sout << std::left << std::setw(20) << " * # threads" << ": [" << params.neff_threads << "]\n";
  sout << std::left << std::setw(20) << " * block size" << ": [" << params.block_size << "]\n";
  if (!params.compute_corr) {
    sout << std::left << std::setw(20) << " * # blocks" << ": [" << params.total_n_block << "]\n";
    if (params.start_block > 1) sout << "    + skipping to block #" << params.start_block << "\n";
  }
  if (params.use_null_firth)
    sout << " * reading null Firth estimates using file : [" << files.null_firth_file << "]\n";
  if (params.write_null_firth) sout << " * writing null Firth estimates to file\n";
}

void Data::analyze_block(int chrom, int n_snps, tally* snp_tally, std::vector<variant_block>& all_snps_info) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<uint64_t> indices(n_snps);
  std::iota(indices.begin(), indices.end(), static_cast<uint64_t>(snp_tally->snp_count));
  step2_state& st = *step2_work;

  // Raw records of this block: read ahead while the previous block was tested, or now.
  if (st.prefetched_first == static_cast<int64_t>(snp_tally->snp_count) && st.prefetched_n == n_snps) {
    std::swap(st.raw, st.raw_next);
    std::swap(st.insize, st.insize_next);
    std::swap(st.outsize, st.outsize_next);
  } else {
    readChunk(indices, chrom, st.raw, st.insize, st.outsize, all_snps_info);
  }
  st.prefetched_first = -1;

  // PLINK 1 records and the raw records of the fast BGEN path are only read
  // here (decoded in the loop), so the next block of the chromosome is read
  // by a helper thread meanwhile.
  std::thread reader;
  std::exception_ptr read_error;
  const bool ahead =
      (params.file_type == "bed" || (params.file_type == "bgen" && params.bgen_fast_path)) && st.next_n > 0;
  if (ahead) {
    const int64_t first = st.next_first;
    const int n_next = st.next_n;
    reader = std::thread([this, &st, &read_error, first, n_next, chrom] {
      try {
        std::vector<uint64_t> next(n_next);
        std::iota(next.begin(), next.end(), static_cast<uint64_t>(first));
        std::vector<variant_block> unused;  // raw records carry no summaries yet
        readChunk(next, chrom, st.raw_next, st.insize_next, st.outsize_next, unused);
      } catch (...) {
        read_error = std::current_exception();
      }
    });
  }
  std::exception_ptr test_error;
  try {
    compute_tests_mt(chrom, indices, st.raw, st.insize, st.outsize, all_snps_info);
  } catch (...) {
    test_error = std::current_exception();
  }
  if (reader.joinable()) reader.join();
  if (test_error) std::rethrow_exception(test_error);
  if (ahead && !read_error) {
    st.prefetched_first = st.next_first;
    st.prefetched_n = st.next_n;
  }
  // A read error of the next block is reported when that block is read again.

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  sout << "done (" << ms.count() << "ms) \n";
}

