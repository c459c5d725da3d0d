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
#include "frame/threads.h"
#include "genetests/vc_tests.h"
#include "pheno/prep.h"
#include "step2/step2.h"

namespace {

// Runs f for one variant; an error of any kind is stored with its message
// (never left to escape the parallel region).
template <class F>
void guarded(step2_state& st, int k, F&& f) {
  if (!run_caught("testing a variant", k, st.fail_text[k], std::forward<F>(f))) st.failed[k] = 1;
}


// Which step-2 runs this version can carry out.
// Analyses of this mode that are not built yet end the run before any data is
// read; the trait types are checked once the traits are prepared, so that
// "--print-cov-betas" still writes its file for every trait type.
void check_available_modes(const param& p) {
  if (p.interaction_test) throw std::string("interaction tests are not available yet in this version");
  if (p.build_masks || p.set_based_test)
    throw std::string("set-based tests are not available yet in this version");
  if (p.joint_test) throw std::string("joint tests (--joint) are not available yet in this version");
}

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

void Data::prep_chromosome_tests(int chrom) {
  blup_read_chr(false, chrom, m_ests, files, in_filters, pheno_data, params, sout);
  switch (params.trait_mode) {
    case 1: compute_res_bin(chrom); break;
    case 2: compute_res_count(chrom); break;
    case 3: compute_res_cox(chrom); break;
    default: compute_res();
  }
  if (params.debug) write_inputs();
  prep_step2_chromosome();
}

void Data::test_snps_fast() {
  sout << "Association testing mode";
  sout << " with " << (params.bgen_fast_path ? "fast " : "") << "multithreading using OpenMP\n";
  check_available_modes(params);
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

  if (params.trait_mode != 0) set_nullreg_mat();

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
    prep_chromosome_tests(chrom);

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

      // Counting, then the writing while the next block is tested.
      count_block(block_info, bs, params, snp_tally, n_corrected);
      writer.start([this, &block_info, bs, &outputs] {
        std::vector<std::string>& buf = step2_work->out_text;
        for (std::string& s : buf) s.clear();
        collect_block_texts(block_info, bs, params, buf);
        write_block_texts(buf, params, outputs);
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

int step2_test_team(const step2_state& st, size_t n_scratch, const param& params, int64_t n_tests,
                    int64_t n_covariates) {
  const int team = static_cast<int>(std::max<size_t>(1, std::min(st.threads.size(), n_scratch)));
  if (params.firth || params.use_spa || params.mcc_test) return team;
  const int64_t P = params.n_pheno;
  const int64_t cols = params.trait_mode == 0 ? n_covariates + P : P * (n_covariates + 2);
  return std::max(1, std::min(team, variant_team(std::max<int64_t>(1, n_tests), params.n_geno_samples, cols)));
}

void Data::prep_step2_tests() {
  step2_state& st = *(step2_work = std::make_shared<step2_state>());
  const int P = params.n_pheno;
  const Eigen::Index N = params.n_geno_samples;
  const Eigen::Index K = pheno_data.covariates.cols();
  st.width = params.trait_mode == 0 ? step2_state::chunk : step2_state::wide_chunk;
  const int CH = st.width;
  st.threads.resize(std::max(1, params.neff_threads));
  st.team = step2_test_team(st, Gblock.thread_scratch.size(), params, std::max(1, params.block_size), K);
  st.in_loop_decode =
      !params.build_masks && (params.file_type == "bed" || (params.file_type == "bgen" && params.bgen_fast_path));
  // Rows of the per-task products: [X Y]' for quantitative traits, the
  // stacked per-trait bases of the other types (their weighted bases may
  // have fewer columns than X, never more).
  Eigen::Index w_rows = K + P;
  if (params.trait_mode == 1 || params.trait_mode == 2) w_rows = P * (K + 1);
  if (params.trait_mode == 3) w_rows = P * (2 * (K + 1) + 1);
  for (step2_thread_scratch& t : st.threads) {
    t.Gc.resize(N, CH);
    t.W.resize(w_rows, CH);
    t.S.resize(P, CH);
    if (params.trait_mode == 1 || params.trait_mode == 2) t.G2.resize(N, CH);
    t.acc.resize(w_rows);
    t.acc2.resize(P);
    t.gbuf.resize(N);
    t.sparse_slot.resize(CH);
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
    dt.work_matrix.resize(N, 1);  // adj_geno of the corrections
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
  if (params.trait_mode == 1 || params.trait_mode == 2) {
    prep_glm_test_inputs(st.glm, res, m_ests, pheno_data.masks, params);
    return;
  }
  if (params.trait_mode == 3) {
    prep_cox_test_inputs(st.cox, m_ests, pheno_data.masks, params);
    return;
  }
  prep_qt_test_inputs(st.qt, res, pheno_data.covariates, effect_scale, pheno_data.masks,
                      in_filters.analysis_mask);
  st.qt.use_mcc = &pheno_data.use_mcc;
  st.qt.n_cov_null = params.ncov_analyzed > 0 ? params.ncov_analyzed
                                              : static_cast<double>(pheno_data.covariates.cols());
  if (params.mcc_test) prep_mcc_inputs(st.qt);
}

void Data::compute_tests_mt(int chrom, std::vector<uint64_t> indices,
                            std::vector<std::vector<unsigned char>>& snp_data, std::vector<uint32_t> insize,
                            std::vector<uint32_t>& outsize, std::vector<variant_block>& all_snps_info) {
  step2_state& st = *step2_work;
  const int n = static_cast<int>(indices.size());
  st.failed.assign(n, 0);
  st.fail_text.resize(n);
  st.is_sparse.assign(n, 0);
  st.geno_col.assign(n, -1);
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
  const int CH = st.width;
  const int n_tasks = (n + CH - 1) / CH;
  const bool decode = !params.build_masks;
  const int mode = params.trait_mode;
  const Eigen::Index N = params.n_geno_samples;
  // The sparsity rule counts the non-zero analysed genotypes against all
  // kept samples (samples outside the analysis mask count as zeros).
  const uint32_t n_kept = params.n_geno_samples;

  const int team = st.team;

  // Decoders that run inside the loop write a task's dense columns side by
  // side into the thread's own columns (a sparse variant needs only its
  // sparse form, which the PLINK 1 decoder builds directly; its dense column
  // is rebuilt from that form where a test needs it), so the task's dense
  // product reads them in place. Records decoded while the chunk was read
  // sit in their own columns and are gathered.
  const bool in_loop_decode = st.in_loop_decode;
  // Quantitative traits score a sparse variant from its sparse form alone.
  // The other trait types give each variant of a task a column of its own
  // and score a sparse variant with many carriers in the task's products
  // too (faster than its sparse sums); its sparse form still serves the
  // corrections.
  const bool own_columns = mode != 0;
  const Eigen::Index batch_nnz = N / 8;
  if (in_loop_decode && !own_columns) Gblock.sparse_direct_threshold = params.prop_zero_thr;

  Eigen::setNbThreads(1);
  // No more threads than tasks (a set of a few masks is one task).
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(1, std::min(team, n_tasks)))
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

    // Decode, then the scores of the sparse variants one by one. Each
    // variant's sparse form goes to its own slot of the task.
    for (int k = k0; k < k1; k++)
      guarded(st, k, [&] {
        variant_block& vb = all_snps_info[k];
        const int col =
            in_loop_decode ? col0 + (own_columns ? k - k0 : static_cast<int>(sc.dense_cols.size())) : k;
        // PLINK 2 and parser-read BGEN chunks come decoded, with no raw bytes.
        if (decode)
          parseSNP(col, chrom, k < static_cast<int>(snp_data.size()) ? &snp_data[k] : nullptr,
                   insize.empty() ? 0 : insize[k], outsize.empty() ? 0 : outsize[k],
                   &params, &in_filters, pheno_data.masks, pheno_data.phenotypes_raw, &snpinfo[indices[k]],
                   &Gblock, &vb, sout);
        reset_thread(&dt, params);
        if (vb.ignored) return;
        // A reader's zero count covers the analysed samples: the kept samples
        // outside the analysis are zeros too, as when the column is counted.
        // It counts the values as read, so it does not describe a column
        // recoded afterwards (flipped to the other allele, or a dominant or
        // recessive coding): that column is counted again.
        const bool count_valid = vb.n_zero >= 0 && !vb.flipped && params.test_type == 0;
        const int32_t zeros = count_valid ? vb.n_zero + static_cast<int32_t>(n_kept - params.n_analyzed) : -1;
        check_sparse_G(col, t, &Gblock, n_kept, in_filters.analysis_mask, zeros, params.prop_zero_thr);
        if (!dt.is_sparse) {
          st.geno_col[k] = col;
          sc.dense_cols.push_back(k);
          sc.scores.push_back(&st.scores[k]);
          sc.blocks.push_back(&vb);
          return;
        }
        st.is_sparse[k] = 1;
        vb.scale_fac = 1;
        // The column stays the variant's own only when nothing decodes over it.
        st.geno_col[k] = in_loop_decode && !own_columns ? -1 : col;
        Eigen::SparseVector<double>& x = sc.sparse_slot[k - k0];
        x.swap(dt.sparse_genotypes);
        if (own_columns && x.nonZeros() > batch_nnz) {
          sc.dense_cols.push_back(k);
          sc.scores.push_back(&st.scores[k]);
          sc.blocks.push_back(&vb);
          return;
        }
        switch (mode) {
          case 0:
            qt_scores_sparse(x, st.qt, params, st.scores[k], sc.c, sc.cj);
            // As for dense columns: a genotype the covariates explain is not tested.
            if (!params.nocov_approx && !(std::sqrt(std::max(0.0, st.scores[k].V_all) /
                                                    (params.n_analyzed - st.qt.X->cols())) >=
                                          params.numerical_tolerance))
              vb.ignored = true;
            break;
          case 3: cox_scores_sparse(x, st.cox, st.scores[k], sc.acc); break;
          default: glm_scores_sparse(x, st.glm, st.scores[k], sc.acc, sc.acc2);
        }
      });

    // The dense variants of the task together.
    const int m = static_cast<int>(sc.dense_cols.size());
    if (m > 0) {
      const int first = sc.dense_cols.front();
      guarded(st, first, [&] {
        const int c0 = st.geno_col[first];
        bool contiguous = true;
        for (int i = 0; i < m; i++) contiguous = contiguous && st.geno_col[sc.dense_cols[i]] == c0 + i;
        if (!contiguous)
          for (int i = 0; i < m; i++) sc.Gc.col(i) = Gblock.genotypes.col(st.geno_col[sc.dense_cols[i]]);
        const Eigen::Ref<const Eigen::MatrixXd> G =
            contiguous ? Eigen::Ref<const Eigen::MatrixXd>(Gblock.genotypes.middleCols(c0, m))
                       : Eigen::Ref<const Eigen::MatrixXd>(sc.Gc.leftCols(m));
        switch (mode) {
          case 0: qt_scores_dense(G, st.qt, params, sc.W, sc.scores, sc.blocks); break;
          case 3: cox_scores_dense(G, st.cox, sc.W, sc.scores); break;
          default: glm_scores_dense(G, st.glm, sc.W, sc.G2, sc.S, sc.scores);
        }
      });
      if (st.failed[first])
        for (int k : sc.dense_cols) {
          st.failed[k] = 1;
          st.fail_text[k] = st.fail_text[first];
        }
    }

    // Per-variant tests, corrections and texts. The thread record holds the
    // variant's sparse form while its test runs.
    for (int k = k0; k < k1; k++) {
      if (st.failed[k]) continue;
      const bool sparse = st.is_sparse[k] != 0;
      Eigen::SparseVector<double>& slot = sc.sparse_slot[k - k0];
      bool swapped = false;
      guarded(st, k, [&] {
        variant_block& vb = all_snps_info[k];
        if (vb.ignored) return;
        reset_thread(&dt, params);
        dt.is_sparse = sparse;
        if (dt.fast_spa) dt.fast_spa = sparse;
        if (sparse) {
          dt.sparse_genotypes.swap(slot);
          swapped = true;
        }
        variant_geno g;
        g.n = N;
        g.dense = st.geno_col[k] >= 0 ? Gblock.genotypes.col(st.geno_col[k]).data() : nullptr;
        g.sparse = &dt.sparse_genotypes;
        g.is_sparse = sparse;
        reset_stats(&vb, params);
        const int v = static_cast<int>(indices[k]);
        // The gene-based results of a mask come before its own test's line.
        if (!vb.vc_results.empty() && !params.p_joint_only)
          print_vc_sumstats(v, "ADD", wgr_string, &vb, snpinfo, files, &params);
        switch (mode) {
          case 0: {
            const Eigen::VectorXd* mcc_geno = nullptr;
            if (params.mcc_test) {
              // MCC reads the residualised genotype of a dense variant and
              // the raw genotype of a sparse one.
              const auto col = g.column(sc.gbuf);
              dt.work_vector = col;
              if (!sparse && !params.nocov_approx) {
                const Eigen::MatrixXd& X = *st.qt.X;
                dt.work_vector.noalias() -= X * (X.transpose() * col);
              }
              mcc_geno = &dt.work_vector;
            }
            compute_score_qt(v, t, test_name, qlb_model, st.scores[k], st.qt, params, &Gblock, &vb, snpinfo,
                             files, mcc_geno);
            break;
          }
          case 1:
            compute_score_bt(v, chrom, t, test_name, qlb_model, st.scores[k], g, st.glm, params, pheno_data,
                             &Gblock, &vb, snpinfo, m_ests, firth_est, files, sout);
            break;
          case 2:
            compute_score_ct(v, t, test_name, qlb_model, st.scores[k], g, st.glm, params, &Gblock, &vb, snpinfo,
                             files);
            break;
          case 3:
            compute_score_cox(v, chrom, t, test_name, qlb_model, st.scores[k], g, st.cox, params, pheno_data,
                              &Gblock, &vb, snpinfo, m_ests, firth_est, files, sout);
            break;
        }
        if (params.joint_test) vb.logp_trait = dt.log10p;
      });
      // Back to its slot (the storage is reused by later tasks).
      if (swapped) dt.sparse_genotypes.swap(slot);
    }
  }
  Eigen::setNbThreads(1);
  Gblock.sparse_direct_threshold = -1;

  for (int k = 0; k < n; k++)
    if (st.failed[k]) throw st.fail_text[k];
}
