// The default step-2 mode: chromosome and block loops, the parallel loop over
// the variants of a block, and the writing of the block's result texts.
//
// The loop runs over tasks of a fixed number of consecutive variants (never
// depending on the thread count): a task decodes its variants, tests the
// sparse ones one by one, tests the dense ones together with one product of
// the covariate basis and all residual traits with their genotype columns,
// and builds the result texts. One writer thread then writes a block's texts
// in variant order while the next block is tested, so the files never depend
// on the thread count.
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

#include "frame/data.h"
#include "frame/files.h"
#include "frame/text_utils.h"
#include "pheno/prep.h"
#include "step2/step2.h"

namespace {

// Runs f for one variant; an error of any kind is stored with its message
// (never left to escape the parallel region).
template <class F>
void guarded(step2_state& st, int k, F&& f) {
  try {
    f();
  } catch (const std::string& msg) {
    st.failed[k] = 1;
    st.fail_text[k] = msg;
  } catch (const char* msg) {
    st.failed[k] = 1;
    st.fail_text[k] = msg;
  } catch (const std::bad_alloc&) {
    st.failed[k] = 1;
    st.fail_text[k] = "bad_alloc caught, not enough memory";
  } catch (const std::exception& e) {
    st.failed[k] = 1;
    st.fail_text[k] = e.what();
  } catch (...) {
    st.failed[k] = 1;
    st.fail_text[k] = "unknown error while testing a variant";
  }
}

// Chromosome codes in the order of the genotype file, each once.
std::vector<int> chromosome_order(const std::vector<int32_t>& chr_read) {
  std::vector<int> out;
  std::set<int> seen;
  for (int c : chr_read)
    if (seen.insert(c).second) out.push_back(c);
  return out;
}

// Which step-2 runs this version can carry out.
// Analyses of this mode that are not built yet end the run before any data is
// read; the trait types are checked once the traits are prepared, so that
// "--print-cov-betas" still writes its file for every trait type.
void check_available_modes(const param& p) {
  if (p.interaction_test) throw std::string("interaction tests are not available yet in this version");
  if (p.mcc_test) throw std::string("the MCC test (--mcc) is not available yet in this version");
  if (p.build_masks || p.set_based_test)
    throw std::string("set-based tests are not available yet in this version");
  if (p.joint_test) throw std::string("joint tests (--joint) are not available yet in this version");
  if (p.firth || p.use_spa)
    throw std::string("Firth and SPA corrections are not available yet in this version");
}

void check_available_traits(const param& p) {
  if (p.trait_mode == 1) throw std::string("step 2 tests of binary traits are not available yet in this version");
  if (p.trait_mode == 2) throw std::string("step 2 tests of count traits are not available yet in this version");
  if (p.trait_mode == 3)
    throw std::string("step 2 tests of time-to-event traits are not available yet in this version");
  if (p.trait_mode != 0) throw std::string("unrecognized trait type");
}

// Writes the result texts of one block on a thread of its own while the main
// thread tests the next block: one block at a time, in block order. An error
// of the writing is reported by the next wait().
class block_writer {
 public:
  block_writer() = default;
  block_writer(const block_writer&) = delete;
  block_writer& operator=(const block_writer&) = delete;
  ~block_writer() {
    if (worker_.joinable()) worker_.join();
  }
  // Waits until the block being written is done.
  void wait() {
    if (worker_.joinable()) worker_.join();
    if (error_) {
      std::exception_ptr e = error_;
      error_ = nullptr;
      std::rethrow_exception(e);
    }
  }
  template <class F>
  void start(F f) {
    wait();
    worker_ = std::thread([this, f]() mutable {
      try {
        f();
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }

 private:
  std::thread worker_;
  std::exception_ptr error_;
};

}  // namespace

void Data::test_snps_fast() {
  sout << "Association testing mode";
  sout << " with " << (params.bgen_fast_path ? "fast " : "") << "multithreading using OpenMP\n";
  check_available_modes(params);
  // The linear algebra outside the variant loop works on small matrices
  // (samples by covariates or traits): one BLAS thread does it as fast and
  // leaves no team of threads spinning on the cores while files are read.
  // The loop's own products run inside its OpenMP team, one thread each.
  openblas_set_num_threads(1);

  Files ofile;
  std::string out;
  std::vector<std::shared_ptr<Files>> ofile_split;
  std::vector<std::string> out_split;

  file_read_initialization();
  read_pheno_and_cov(&files, &params, &in_filters, &pheno_data, &m_ests, &Gblock, sout);
  prep_run(&files, &in_filters, &params, &pheno_data, &m_ests, sout);
  check_available_traits(params);
  set_blocks_for_testing();
  print_usage_info(params, files, sout);
  print_test_info();
  setup_output(&ofile, out, ofile_split, out_split);

  sout << "\n";
  tally snp_tally;
  initialize_thread_data(Gblock.thread_scratch, params);
  prep_step2_tests();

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
    blup_read_chr(false, chrom, m_ests, files, in_filters, pheno_data, params, sout);
    compute_res();
    if (params.debug) write_inputs();
    prep_step2_chromosome();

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
                   st.in_loop_decode ? std::min(bs, st.team * step2_state::chunk) : bs);
      std::vector<variant_block>& block_info = block_infos[current];
      block_info.resize(bs);
      // The next block of the chromosome, which may be read ahead.
      step2_work->next_n = 0;
      if (bb + 1 < chrom_nb) {
        step2_work->next_first = snp_tally.snp_count + bs;
        get_block_size(params.block_size, chrom_nsnps, bb + 1, step2_work->next_n);
      }
      analyze_block(chrom, bs, &snp_tally, block_info);

      // Counting, variants in block order.
      const int P = params.n_pheno;
      for (int k = 0; k < bs; k++) {
        const variant_block& vb = block_info[k];
        if (vb.ignored) {
          snp_tally.n_ignored_snps++;
          continue;
        }
        snp_tally.n_ignored_tests += static_cast<uint32_t>(vb.ignored_trait.count());
        if (params.firth || params.use_spa)
          for (int j = 0; j < P; j++) {
            if (vb.ignored_trait(j)) continue;
            if (vb.is_corrected(j)) n_corrected++;
            if (vb.test_fail(j)) snp_tally.n_failed_tests++;
          }
      }

      // Writing, variants in block order, while the next block is tested.
      writer.start([this, &block_info, bs, P, &ofile, &ofile_split] {
        std::vector<std::string>& buf = step2_work->out_text;
        for (std::string& s : buf) s.clear();
        for (int k = 0; k < bs; k++) {
          const variant_block& vb = block_info[k];
          if (vb.ignored) continue;
          for (int j = 0; j < P; j++) {
            if (params.split_by_pheno) {
              // Untested traits have no text here; a trait found untestable
              // for this variant has its TEST_FAIL line.
              if (params.pheno_pass(j) && !vb.sum_stats[j].empty()) buf[j] += vb.sum_stats[j];
            } else {
              buf[0] += vb.sum_stats[j];
            }
          }
        }
        if (params.split_by_pheno) {
          for (int j = 0; j < P; j++)
            if (ofile_split[j] && !buf[j].empty()) (*ofile_split[j]) << buf[j];
        } else if (!buf[0].empty()) {
          ofile << buf[0];
        }
      });
      current = 1 - current;

      started = true;
      snp_tally.snp_count += static_cast<uint32_t>(bs);
    }
    blocks_passed += chrom_nb;
    snp_tally.snp_count = chrom_start + static_cast<uint32_t>(chrom_nsnps);
  }
  writer.wait();

  sout << print_summary(&ofile, out, ofile_split, out_split, n_corrected, &snp_tally, &files, &params);
}

void Data::set_blocks_for_testing() {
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

  // PLINK 1 records are only read here (decoded in the loop), so the next
  // block of the chromosome is read by a helper thread meanwhile.
  std::thread reader;
  std::exception_ptr read_error;
  const bool ahead = params.file_type == "bed" && st.next_n > 0;
  if (ahead) {
    const int64_t first = st.next_first;
    const int n_next = st.next_n;
    reader = std::thread([this, &st, &read_error, first, n_next, chrom] {
      try {
        std::vector<uint64_t> next(n_next);
        std::iota(next.begin(), next.end(), static_cast<uint64_t>(first));
        std::vector<variant_block> unused;  // PLINK 1 records carry no summaries yet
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

void Data::prep_step2_tests() {
  step2_state& st = *(step2_work = std::make_shared<step2_state>());
  const int P = params.n_pheno;
  const Eigen::Index N = params.n_geno_samples;
  const Eigen::Index K = pheno_data.covariates.cols();
  const int CH = step2_state::chunk;
  st.threads.resize(std::max(1, params.neff_threads));
  // The team never outgrows the per-thread records.
  st.team = static_cast<int>(std::max<size_t>(1, std::min(st.threads.size(), Gblock.thread_scratch.size())));
  st.in_loop_decode =
      !params.build_masks && (params.file_type == "bed" || (params.file_type == "bgen" && params.bgen_fast_path));
  for (step2_thread_scratch& t : st.threads) {
    t.Gc.resize(N, CH);
    t.W.resize(K + P, CH);
    t.c.resize(K);
    t.cj.resize(K);
    t.dense_cols.reserve(CH);
    t.scores.reserve(CH);
    t.blocks.reserve(CH);
  }
  st.scores.resize(std::max(1, params.block_size));
  for (qt_variant_scores& s : st.scores) {
    s.U.resize(P);
    s.V.resize(P);
  }
  st.out_text.assign(std::max(1, P), std::string());
  for (data_thread& dt : Gblock.thread_scratch) {
    dt.test_stat.setZero(P);
    dt.score_variance.setZero(P);
  }
}

void Data::prep_step2_chromosome() {
  step2_state& st = *step2_work;
  const int P = params.n_pheno;
  // Effect scale: the residual scale of the chromosome times the scale of the
  // prepared trait, so that BETA is per allele in the units of the trait.
  Eigen::ArrayXd effect_scale = Eigen::ArrayXd::Ones(P);
  if (scale_res.size() == P) effect_scale *= scale_res.transpose().array();
  if (pheno_data.pheno_scale.size() == P) effect_scale *= pheno_data.pheno_scale;
  prep_qt_test_inputs(st.qt, res, pheno_data.covariates, effect_scale, pheno_data.masks,
                      in_filters.analysis_mask);
  st.qt.n_cov_null = params.ncov_analyzed > 0 ? params.ncov_analyzed
                                              : static_cast<double>(pheno_data.covariates.cols());
}

void Data::compute_tests_mt(int chrom, std::vector<uint64_t> indices,
                            std::vector<std::vector<unsigned char>>& snp_data, std::vector<uint32_t> insize,
                            std::vector<uint32_t>& outsize, std::vector<variant_block>& all_snps_info) {
  step2_state& st = *step2_work;
  const int n = static_cast<int>(indices.size());
  st.failed.assign(n, 0);
  st.fail_text.resize(n);
  st.is_sparse.assign(n, 0);
  if (static_cast<int>(st.scores.size()) < n) {
    const size_t old = st.scores.size();
    st.scores.resize(n);
    for (size_t i = old; i < st.scores.size(); i++) {
      st.scores[i].U.resize(params.n_pheno);
      st.scores[i].V.resize(params.n_pheno);
    }
  }
  const std::string test_name = genetic_model + params.test_name_suffix;
  const std::string qlb_model = test_string + params.test_name_suffix;
  const int CH = step2_state::chunk;
  const int n_tasks = (n + CH - 1) / CH;
  const bool decode = !params.build_masks;

  const int team = st.team;

  // Decoders that run inside the loop write a task's dense columns side by
  // side into the thread's own columns (a sparse variant needs only its
  // sparse form, which the PLINK 1 decoder builds directly), so the task's
  // dense product reads them in place. Records decoded while the chunk was
  // read sit in their own columns and are gathered.
  const bool in_loop_decode = st.in_loop_decode;
  if (in_loop_decode) Gblock.sparse_direct_threshold = params.prop_zero_thr;

  Eigen::setNbThreads(1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (int task = 0; task < n_tasks; task++) {
    const int t = omp_get_thread_num();
    step2_thread_scratch& sc = st.threads[t];
    data_thread& dt = Gblock.thread_scratch[t];
    const int k0 = task * CH, k1 = std::min(n, k0 + CH);
    // First column of the task's dense variants: the thread's own columns,
    // or the task's when the block has fewer columns than the team (a small
    // block is allocated no more than its own width).
    const int col0 = team * CH < n ? t * CH : k0;
    sc.dense_cols.clear();
    sc.scores.clear();
    sc.blocks.clear();

    // Decode, then the sparse variants one by one.
    for (int k = k0; k < k1; k++)
      guarded(st, k, [&] {
        variant_block& vb = all_snps_info[k];
        const int col = in_loop_decode ? col0 + static_cast<int>(sc.dense_cols.size()) : k;
        // PLINK 2 and parser-read BGEN chunks come decoded, with no raw bytes.
        if (decode)
          parseSNP(col, chrom, k < static_cast<int>(snp_data.size()) ? &snp_data[k] : nullptr,
                   insize.empty() ? 0 : insize[k], outsize.empty() ? 0 : outsize[k],
                   &params, &in_filters, pheno_data.masks, pheno_data.phenotypes_raw, &snpinfo[indices[k]],
                   &Gblock, &vb, sout);
        reset_thread(&dt, params);
        if (vb.ignored) return;
        check_sparse_G(col, t, &Gblock, params.n_analyzed, in_filters.analysis_mask, vb.n_zero,
                       params.prop_zero_thr);
        if (dt.is_sparse) {
          st.is_sparse[k] = 1;
          vb.scale_fac = 1;
          qt_scores_sparse(dt.sparse_genotypes, st.qt, params, st.scores[k], sc.c, sc.cj);
          // As for dense columns: a genotype the covariates explain is not tested.
          if (!params.nocov_approx && !(std::sqrt(std::max(0.0, st.scores[k].V_all) /
                                                  (params.n_analyzed - st.qt.X->cols())) >=
                                        params.numerical_tolerance))
            vb.ignored = true;
        } else {
          sc.dense_cols.push_back(k);
          sc.scores.push_back(&st.scores[k]);
          sc.blocks.push_back(&vb);
        }
      });

    // The dense variants of the task together.
    const int m = static_cast<int>(sc.dense_cols.size());
    if (m > 0) {
      const int first = sc.dense_cols.front();
      guarded(st, first, [&] {
        if (in_loop_decode) {
          qt_scores_dense(Gblock.genotypes.middleCols(col0, m), st.qt, params, sc.W, sc.scores, sc.blocks);
        } else if (sc.dense_cols.back() - first + 1 == m) {
          qt_scores_dense(Gblock.genotypes.middleCols(first, m), st.qt, params, sc.W, sc.scores, sc.blocks);
        } else {
          for (int i = 0; i < m; i++) sc.Gc.col(i) = Gblock.genotypes.col(sc.dense_cols[i]);
          qt_scores_dense(sc.Gc.leftCols(m), st.qt, params, sc.W, sc.scores, sc.blocks);
        }
      });
      if (st.failed[first])
        for (int k : sc.dense_cols) {
          st.failed[k] = 1;
          st.fail_text[k] = st.fail_text[first];
        }
    }

    // Statistics and texts.
    for (int k = k0; k < k1; k++) {
      if (st.failed[k]) continue;
      guarded(st, k, [&] {
        variant_block& vb = all_snps_info[k];
        if (vb.ignored) return;
        reset_thread(&dt, params);
        dt.is_sparse = st.is_sparse[k] != 0;
        reset_stats(&vb, params);
        compute_score_qt(static_cast<int>(indices[k]), t, test_name, qlb_model, st.scores[k], st.qt, params,
                         &Gblock, &vb, snpinfo, files);
        if (params.joint_test) vb.logp_trait = dt.log10p;
      });
    }
  }
  Eigen::setNbThreads(params.neff_threads);
  Gblock.sparse_direct_threshold = -1;

  for (int k = 0; k < n; k++)
    if (st.failed[k]) throw st.fail_text[k];
}
