// Step-1 level-0 drivers of Data: block set-up and run summary, folds and
// memory, the per-block residualisation and cross-products, the chromosome
// and block loop, and the hand-over to level 1.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <omp.h>

#include "run/data.h"
#include "frame/files.h"
#include "frame/text_utils.h"
#include "frame/threads.h"
#include "geno/block_prep.h"
#include "step1/level0.h"

using Eigen::MatrixXd;

static int64_t ms_since(std::chrono::system_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t0)
             .count() /
         1000000;
}

// Grid values separated by single spaces, 15 significant digits.
static std::string grid_text(const Eigen::ArrayXd& grid) {
  std::ostringstream os;
  os << std::setprecision(15);
  for (Eigen::Index i = 0; i < grid.size(); i++) os << (i ? " " : "") << grid(i);
  return os.str();
}

void Data::set_blocks() {
  // Every later stage walks one ascending chromosome order: the variants of a
  // chromosome must follow each other, chromosomes in ascending code order.
  for (size_t i = 1; i < snpinfo.size(); i++)
    if (snpinfo[i].chrom < snpinfo[i - 1].chrom)
      throw std::string("chromosomes of the genotype data are not in ascending order.");

  int32_t n_with = 0;
  const int32_t B = count_blocks(chr_map, params.block_size, params.n_block, n_with);
  n_chrom_blocks = n_with;
  params.total_n_block = B;
  if (B == 0) throw std::string("total number of blocks must be > 0.");
  if (params.split_l0) return;

  const int64_t M = params.n_variants;
  if (params.run_l0_only) {
    if (B != params.job_n_blocks_mf || M != params.job_n_variants_mf)
      throw "number of variants/blocks in file (=" + std::to_string(M) + "/" + std::to_string(B) +
          ") don't match with that in master file (=" + std::to_string(params.job_n_variants_mf) +
          "/" + std::to_string(params.job_n_blocks_mf) + ").";
  } else if (params.run_l1_only) {
    prep_parallel_l1();
  }

  // Cross-validation scheme.
  const int32_t N = static_cast<int32_t>(params.n_geno_samples);
  const int64_t n_a = params.n_analyzed;
  if (params.trait_mode == 1 && !params.use_loocv && n_a < 5000) {
    sout << "   -WARNING: Sample size is less than 5,000 so using LOOCV instead of "
         << params.cv_folds << "-fold CV.\n";
    params.use_loocv = true;
  }
  if (params.use_loocv) params.cv_folds = N;

  // Run summary.
  const auto label = [&](const char* text) { sout << std::left << std::setw(20) << text << std::right; };
  label(" * # threads");
  sout << ": [" << params.neff_threads << "]\n";
  label(" * block size");
  sout << ": [" << params.block_size << "]\n";
  label(" * # blocks");
  sout << ": [" << B << "] for " << params.n_variants << " variants\n";
  label(" * # CV folds");
  sout << ": [" << (params.use_loocv ? n_a : static_cast<int64_t>(params.cv_folds)) << "]\n";
  if (!params.run_l1_only) {
    label(" * ridge data_l0");
    sout << ": [ " << params.n_ridge_l0 << " : " << grid_text(params.lambda_l0) << " ]\n";
  }
  if (!params.run_l0_only) {
    label(" * ridge data_l1");
    sout << ": [ " << params.n_ridge_l1 << " : "
         << (params.tau_l1.empty() ? std::string() : grid_text(params.tau_l1[0])) << " ]\n";
  }
  if (params.alpha_prior != -1)
    sout << " * applying a MAF dependent prior to the SNP effect sizes in level 0 models (alpha="
         << params.alpha_prior << ")\n";
  const int64_t estimate = print_usage_info(&params, &files, sout);
  if (!params.test_mode) {
    const double memory = physical_memory_bytes();
    check_level1_fits(params, memory);
    check_step1_memory(params, static_cast<double>(estimate), memory);
  }
  if (params.write_null_firth) sout << " * writing null Firth estimates to file\n";
}

void Data::set_folds() {
  params.fold_sizes = make_fold_sizes(in_filters.analysis_mask, params.cv_folds, params.use_loocv);
  if (params.use_loocv) return;
  if (params.trait_mode == 1)
    check_folds_binary(params.fold_sizes, pheno_data.masks, pheno_data.phenotypes_raw,
                       params.pheno_pass, files.pheno_names, params.numerical_tolerance);
  else if (params.trait_mode == 2)
    check_folds_count(params.fold_sizes, pheno_data.masks, pheno_data.phenotypes_raw,
                      params.pheno_pass, files.pheno_names);
  l1_ests.l1_xty_folds.resize(params.fold_sizes.size());
}

void Data::setmem() {
  sout << " * setting memory..." << std::flush;
  set_folds();

  const int32_t P = params.n_pheno;
  const int64_t N = params.n_geno_samples;
  const int32_t B = params.total_n_block, L0 = params.n_ridge_l0, L1 = params.n_ridge_l1;
  const std::vector<int32_t>& sizes = params.fold_sizes;
  const size_t K = sizes.size();
  const bool loocv = params.use_loocv, t2e = params.trait_mode == 3;

  l1_ests.cv_sums.assign(6, MatrixXd());
  if (params.test_l0) l1_ests.cv_sums_test.assign(6, MatrixXd());
  predictions.assign(1, MatrixXd::Zero(N, n_chrom_blocks));

  if (params.print_block_betas) {
    if (P > 1) throw std::string("cannot have run --print in multi-trait mode!");
    params.l0_print_betas.assign(P, MatrixXd());
    l1_ests.l0_snp_betas.resize(params.n_variants, L0);
  }

  // With --lowmem the in-memory columns are those of the blocks level 0 fits at once.
  const int64_t C0 = params.write_l0_pred ? static_cast<int64_t>(level0_side_by_side(params, run_threads())) * L0
                                          : static_cast<int64_t>(B) * L0;
  l1_ests.l1_beta_folds.assign(P, {});
  l1_ests.l0_preds_folds.assign(P, {});
  l1_ests.y_folds.assign(P, {});
  l1_ests.y_raw_folds.assign(P, {});
  l1_ests.offset_folds.assign(P, {});
  l1_ests.l0_preds.assign(P, MatrixXd());
  l1_ests.fold_id.assign(P, Eigen::ArrayXi());
  bool masks_sized = false;
  for (int32_t i = 0; i < P; i++) {
    if (!(trait_analysed(params, i) || (params.write_l0_pred && i == 0))) continue;
    if (!loocv) l1_ests.l1_beta_folds[i].assign(K, MatrixXd::Zero(static_cast<int64_t>(B) * L0, L1));
    if (!loocv && !t2e) {
      l1_ests.l0_preds_folds[i].resize(K);
      l1_ests.y_folds[i].resize(K);
      for (size_t k = 0; k < K; k++) {
        l1_ests.l0_preds_folds[i][k] = MatrixXd::Zero(sizes[k], C0);
        l1_ests.y_folds[i][k] = MatrixXd::Zero(sizes[k], 1);
      }
    }
    if (loocv || t2e) {
      l1_ests.l0_preds[i] = MatrixXd::Zero(N, C0);
      l1_ests.fold_id[i].resize(N);
    }
    if (params.trait_mode != 0) {
      l1_ests.y_raw_folds[i].resize(K);
      for (size_t k = 0; k < K; k++) l1_ests.y_raw_folds[i][k] = MatrixXd::Zero(sizes[k], 1);
      if (!loocv && !t2e) {
        l1_ests.offset_folds[i].resize(K);
        for (size_t k = 0; k < K; k++) l1_ests.offset_folds[i][k] = MatrixXd::Zero(sizes[k], 1);
      }
    }
    if (!masks_sized) {
      masked_in_folds.resize(K);
      for (size_t k = 0; k < K; k++) masked_in_folds[k] = MatrixXb::Constant(sizes[k], P, false);
      masks_sized = true;
    }
  }
  sout << "done\n\n";
}

void Data::level_0_calculations() {
  if (params.run_l1_only) {
    set_mem_l1(&files, &params, &in_filters, &m_ests, &Gblock, &pheno_data, &l1_ests,
               masked_in_folds, sout);
    // The job files must be those of this run's samples and traits.
    l1_ests.l0_sample_keys.assign(params.n_pheno, 0);
    for (int32_t i = 0; i < params.n_pheno; i++)
      l1_ests.l0_sample_keys[i] = l0_sample_key(params.sample_index, pheno_data.masks.col(i).array());
    sout << " (skipping to level 1 models)" << std::endl;
    return;
  }

  const int32_t P = params.n_pheno;
  const int64_t N = params.n_geno_samples;
  const int32_t L0 = params.n_ridge_l0;
  if (params.print_block_betas) params.print_snp_counter = 0;

  // Penalties lambda = M (1 - h) / h; a job uses the whole analysis' M.
  const double M_l0 = params.run_l0_only ? static_cast<double>(params.master_n_variants)
                                         : static_cast<double>(params.n_variants);
  params.lambda_l0 = M_l0 * (1 - params.lambda_l0) / params.lambda_l0;

  ridgel0 l0;
  if (!params.use_loocv) {
    l0.gtg_folds.resize(params.fold_sizes.size());
    l0.gty_folds.resize(params.fold_sizes.size());
  }

  if (params.write_l0_pred) {
    files.l0_streams.clear();
    files.l0_streams.resize(P);
    for (int32_t i = 0; i < P; i++) {
      if (!trait_analysed(params, i)) continue;
      files.l0_streams[i] = std::make_unique<std::ofstream>();
      openStream(*files.l0_streams[i], l0_file_name(files.loco_tmp_prefix, i),
                 std::ios::out | std::ios::binary | std::ios::trunc, sout);
      if (params.run_l0_only) write_l0_job_header(files.l0_streams[i].get(), l0_own_job_id(i, files, params, pheno_data));
    }
  }

  if (params.test_l0) {
    l0.y_work = pheno_data.phenotypes;
    l1_ests.top_snp_preds.assign(params.n_chrom + 1, MatrixXd::Zero(N, P));
    l0.n_selected_block = Eigen::ArrayXi::Zero(P);
    l0.n_selected_total = Eigen::ArrayXi::Zero(P);
    if (params.l0_pval_thr < 0)
      params.l0_pval_thr = params.n_variants > 999999 ? 5e-8 : 0.05 / params.n_variants;
    sout << " * p-value threshold for selecting top SNPs in level 0 blocks = " << params.l0_pval_thr
         << "\n\n";
  }

  // The K-fold fit of block b from genotypes G (test-l0 working traits and kept rows from l0).
  const auto kfold_args = [&](int32_t b, int32_t col0, const MatrixXd& G, const ridgel0& r) {
    l0_fit_args a;
    a.block = b;
    a.col0 = col0;
    a.G = &G;
    a.Y = params.test_l0 ? &r.y_work : &pheno_data.phenotypes;
    a.masks = &pheno_data.masks;
    a.Y_raw = &pheno_data.phenotypes_raw;
    a.offsets = &m_ests.null_linear_pred;
    a.lambdas = &params.lambda_l0;
    a.kept_rows = (params.test_l0 && r.any_all_selected) ? &r.kept_snp_index : nullptr;
    return a;
  };

  // Chromosomes in ascending order (the order of the variant list), blocks in order.
  struct block_ref {
    int chrom;
    int32_t bs;
    uint32_t first;      // first variant
    bool chrom_start;    // first block of its chromosome
  };
  std::vector<block_ref> blocks;
  {
    uint32_t chr_first = 0;
    for (const auto& kv : chr_map) {
      const std::vector<int>& v = kv.second;
      uint32_t idx = chr_first;
      chr_first += v[0];
      for (int j = 0; j < v[1]; j++) {
        int32_t bs = 0;
        get_block_size(params.block_size, v[0], j, bs);
        blocks.push_back({kv.first, bs, idx, j == 0});
        idx += bs;
      }
    }
  }
  const int32_t n_blocks = static_cast<int32_t>(blocks.size());
  const int side = level0_side_by_side(params, run_threads());

  // A read block is decoded (PLINK 1: from its raw records), residualised
  // and scaled in one sweep, which for K-fold fits also takes G_k Y_k; the
  // fold Grams (or the leave-one-out matrices) follow.
  const bool bed = params.file_type == "bed";
  const bool gty_in_prep = !params.use_loocv && !params.test_l0;
  const MatrixXd no_traits(N, 0);
  const auto prep_args = [&](uint32_t first) {
    block_prep_args a;
    a.mask = &in_filters.analysis_mask;
    a.X = &pheno_data.covariates;
    a.dof = static_cast<double>(params.n_analyzed) - static_cast<double>(pheno_data.covariates.cols());
    a.tol = params.numerical_tolerance;
    a.alpha = params.alpha_prior;
    if (gty_in_prep) {
      a.Y = &pheno_data.phenotypes;
      a.fold_sizes = &params.fold_sizes;
    }
    a.snps = &snpinfo;
    a.first = first;
    return a;
  };
  // The preparation of PLINK 1 records as tasks, and the fold products as
  // tasks that start on the rows already prepared.
  const auto begin_bed_tasks = [&](int32_t bs, uint32_t first, const std::vector<std::vector<unsigned char>>& rows,
                                   MatrixXd& G, MatrixXd& freqs, block_prep_out& prep, ridgel0& r,
                                   bed_prep_tasks& prep_tasks, fold_product_tasks& products) {
    prep_tasks.begin(rows, bs, params.bed_lookup_table, in_filters.sample_excluded, params.ref_first, prep_args(first),
                     G, params.alpha_prior != -1 ? &freqs : nullptr, prep, run_threads());
    products.begin(G, no_traits, params.fold_sizes, r);
    products.after(&prep_tasks);
  };
  // After the tasks of begin_bed_tasks have run: the preparation's errors,
  // then its results handed over and the products' errors and totals. The
  // times shown: the preparation's tasks, first to last, and what the
  // products took past them (loop_ms, the loop's time; -1: after the
  // preparation's report).
  const auto finish_bed_tasks = [&](Eigen::RowVectorXd& sd, block_prep_out& prep, ridgel0& r,
                                    bed_prep_tasks& prep_tasks, fold_product_tasks& products, l0_progress log,
                                    int64_t loop_ms) {
    prep_tasks.finish();
    sd.swap(prep.sd);
    const int64_t prep_ms = prep_tasks.span_ms();
    log << "done (" << prep_ms << "ms) " << std::endl;
    const auto t1 = std::chrono::system_clock::now();
    log << "   -calc working matrices..." << std::flush;
    products.finish();
    r.gty_folds.swap(prep.gty_folds);
    r.gty.swap(prep.gty);
    log << "done (" << (loop_ms >= 0 ? std::max<int64_t>(0, loop_ms - prep_ms) : ms_since(t1)) << "ms) " << std::endl;
  };
  const auto prepare_block = [&](int32_t bs, uint32_t first, const std::vector<std::vector<unsigned char>>& rows,
                                 MatrixXd& G, MatrixXd& freqs, Eigen::RowVectorXd& sd, block_prep_out& prep,
                                 ridgel0& r, l0_progress log) {
    log << "   -residualizing and scaling genotypes..." << std::flush;
    const auto t0 = std::chrono::system_clock::now();
    if (bed && gty_in_prep) {
      // The fold products start on the rows prepared while later rows are
      // prepared.
      bed_prep_tasks prep_tasks;
      fold_product_tasks products;
      begin_bed_tasks(bs, first, rows, G, freqs, prep, r, prep_tasks, products);
      products.run_all_after();
      finish_bed_tasks(sd, prep, r, prep_tasks, products, log, ms_since(t0));
      return;
    }
    const block_prep_args a = prep_args(first);
    if (bed)
      prepare_bed_block(rows, bs, params.bed_lookup_table, in_filters.sample_excluded, params.ref_first, a, G,
                        params.alpha_prior != -1 ? &freqs : nullptr, prep);
    else
      prepare_decoded_block(G, freqs, a, prep);
    sd.swap(prep.sd);
    log << "done (" << ms_since(t0) << "ms) " << std::endl;
    block_cv_matrices(G, gty_in_prep ? no_traits : params.test_l0 ? r.y_work : pheno_data.phenotypes, params, &r,
                      log);
    if (gty_in_prep) {
      r.gty_folds.swap(prep.gty_folds);
      r.gty.swap(prep.gty);
    }
  };

  if (side <= 1 && level0_reads_ahead(params, run_threads())) {
    // Block b + 1 is read and prepared before block b's fits, and its fold
    // products are tasks of the fits' loop, taken by the threads the fits'
    // last round leaves idle. Its progress text is held and shown after
    // block b's, and an error of block b + 1 is raised after block b is
    // done, as one block after the other would. Every product and fit is
    // computed as it would be alone, so the results are the same.
    block_prep_out prep;
    ridgel0 next;
    MatrixXd G_next;
    bed_prep_tasks prep_tasks;
    fold_product_tasks tasks;
    std::ostringstream held;
    std::exception_ptr held_error;
    // Reads and prepares block b into G_next; false (the error held) when that fails.
    const auto read_ahead = [&](int32_t b) {
      held.str("");
      l0_progress log(sout, &held);
      const block_ref& r = blocks[b];
      try {
        if (r.chrom_start) log << "Chromosome " << r.chrom << std::endl;
        if (params.alpha_prior != -1) Gblock.allele_freqs.setZero(r.bs, 1);
        const auto t0 = std::chrono::system_clock::now();
        log << " block [" << b + 1 << "] : " << std::flush;
        read_bed_rows(r.bs, r.first, snpinfo, &files, files.bed_buffers);
        log << r.bs << " snps " << " (" << ms_since(t0) << "ms) " << std::endl;
        log << "   -residualizing and scaling genotypes..." << std::flush;
        begin_bed_tasks(r.bs, r.first, files.bed_buffers, G_next, Gblock.allele_freqs, prep, next, prep_tasks, tasks);
      } catch (...) {
        held_error = std::current_exception();
        return false;
      }
      return true;
    };
    // The preparation and fold products of the block read ahead, on their
    // own (run_tasks) or after the fits' loop that took them; then shows
    // its text.
    const auto finish_ahead = [&](bool run_tasks) {
      if (!held_error) try {
        const auto t0 = std::chrono::system_clock::now();
        if (run_tasks) tasks.run_all_after();
        finish_bed_tasks(scale_G, prep, next, prep_tasks, tasks, l0_progress(sout, &held),
                         run_tasks ? ms_since(t0) : -1);
      } catch (...) {
        held_error = std::current_exception();
      }
      sout << held.str();
      if (held_error) std::rethrow_exception(held_error);
    };
    const auto take_next = [&] {
      Gblock.genotypes.swap(G_next);
      l0.gtg.swap(next.gtg);
      l0.gty.swap(next.gty);
      l0.gtg_folds.swap(next.gtg_folds);
      l0.gty_folds.swap(next.gty_folds);
    };
    sout << " * level 0 reads each block ahead, during the fits of the block before" << std::endl;
    const bool first_read = read_ahead(0);
    finish_ahead(first_read);
    take_next();
    for (int32_t b = 0; b < n_blocks; b++) {
      const bool ahead = b + 1 < n_blocks && read_ahead(b + 1);
      l0_extra_tasks extra;
      if (ahead) {
        // Its preparation, then its products, as they can start.
        extra.count = tasks.count_with_prep();
        extra.team = std::max(prep_tasks.team(), tasks.team());
        extra.run = [&](int64_t q) { tasks.run_with_prep(q); };
      }
      params.l0_snp_index = blocks[b].first;
      l0_fit_args a = kfold_args(b, params.write_l0_pred ? 0 : b * L0, Gblock.genotypes, l0);
      a.extra = &extra;
      ridge_level_0(a, &files, &params, &l0, &l1_ests, masked_in_folds, sout);
      if (b + 1 == n_blocks) break;
      finish_ahead(false);
      take_next();
    }
    G_next.resize(0, 0);
  } else if (side <= 1) {
    block_prep_out prep;
    for (int32_t b = 0; b < n_blocks; b++) {
      const block_ref& r = blocks[b];
      const int32_t bs = r.bs;
      const uint32_t idx = r.first;
      if (r.chrom_start) sout << "Chromosome " << r.chrom << std::endl;
      if (params.alpha_prior != -1) Gblock.allele_freqs.setZero(bs, 1);
      if (bed) {
        // The raw records only: they are decoded in the block's preparation.
        const auto t0 = std::chrono::system_clock::now();
        sout << " block [" << b + 1 << "] : " << std::flush;
        read_bed_rows(bs, idx, snpinfo, &files, files.bed_buffers);
        sout << bs << " snps " << " (" << ms_since(t0) << "ms) " << std::endl;
      } else {
        Gblock.genotypes.resize(bs, N);
        advise_large_pages(Gblock.genotypes.data(), Gblock.genotypes.size());
        Gblock.genotypes.setZero();
        const thread_team team(run_threads());  // the decoders size their teams by the block
        get_G(b, bs, r.chrom, idx, snpinfo, &params, &files, &Gblock, &in_filters, pheno_data.masks,
              pheno_data.phenotypes_raw, sout);
      }
      params.l0_snp_index = idx;
      prepare_block(bs, idx, files.bed_buffers, Gblock.genotypes, Gblock.allele_freqs, scale_G, prep, l0,
                    l0_progress(sout, nullptr));
      if (params.test_l0)
        test_assoc_block(r.chrom, b, l0, l1_ests, &Gblock, &pheno_data, &snpinfo[idx], params, sout);

      if (params.use_loocv) {
        const int64_t col0 = params.write_l0_pred ? 0 : static_cast<int64_t>(b) * L0;
        ridge_level_0_loocv(b, col0, Gblock.genotypes, true, &files, &params, &pheno_data, &l0, &l1_ests, sout);
        // --print (one trait): coefficients from the standardised to the genotype scale.
        if (params.print_block_betas && pheno_data.pheno_scale.size() > 0) {
          const double s = pheno_data.pheno_scale(0);
          for (int32_t v = 0; v < bs; v++) l1_ests.l0_snp_betas.row(idx + v) /= scale_G(v) / s;
        }
      } else {
        l0_fit_args a = kfold_args(b, params.write_l0_pred ? 0 : b * L0, Gblock.genotypes, l0);
        ridge_level_0(a, &files, &params, &l0, &l1_ests, masked_in_folds, sout);
        if (params.print_block_betas) write_block_betas(b, bs, snpinfo, &files, &params, sout);
      }
    }
  } else {
    // Blocks side by side on `side` threads, each block on one thread: a
    // thread takes the next block, reads it (blocks are read one at a time,
    // in block order; PLINK 1 records are decoded after, side by side),
    // fits it and hands it over in block order: its
    // progress text is shown and, with --lowmem, its level-0 columns
    // appended to the files. A thread takes its next block once its last
    // one is handed over, so it needs one set of --lowmem columns. Every
    // block computes what it computes alone, so the results are those of
    // one block at a time. After a failed block no further block is taken;
    // the text of the blocks before the lowest failing one is shown, as one
    // block at a time would, and its error ends the run.
    sout << " * level 0 runs " << side << " blocks side by side" << std::endl;
    struct slot {
      Eigen::MatrixXd G, freqs;
      Eigen::RowVectorXd sd;
      ridgel0 l0;
      std::ostringstream log;
      std::vector<std::vector<unsigned char>> rows;  // raw PLINK 1 records of the block
      block_prep_out prep;
    };
    std::vector<slot> slots(side);
    for (slot& s : slots) {
      if (!params.use_loocv) {
        s.l0.gtg_folds.resize(params.fold_sizes.size());
        s.l0.gty_folds.resize(params.fold_sizes.size());
      }
    }
    error_carry errors("fitting a level-0 block");
    std::mutex read_mutex, turn_mutex;
    std::condition_variable turn_changed;
    int32_t next_block = 0, turn = 0;
    std::atomic<bool> stop(false);
#pragma omp parallel num_threads(side)
    {
      const int s = omp_get_thread_num();
      slot& sl = slots[s];
      const int64_t col0_lowmem = static_cast<int64_t>(s) * L0;
      for (;;) {
        int32_t b = -1;
        bool read = false;
        std::chrono::system_clock::time_point t_read;
        {
          const std::lock_guard<std::mutex> lock(read_mutex);
          if (!stop.load() && next_block < n_blocks) b = next_block++;
          if (b >= 0) {
            const block_ref& r = blocks[b];
            sl.log.str("");
            l0_progress log(sout, &sl.log);
            if (r.chrom_start) log << "Chromosome " << r.chrom << std::endl;
            log << " block [" << b + 1 << "] : " << std::flush;
            t_read = std::chrono::system_clock::now();
            errors.run(b, [&] {
              if (bed) {
                read_bed_rows(r.bs, r.first, snpinfo, &files, sl.rows);
              } else {
                Gblock.genotypes.swap(sl.G);
                Gblock.allele_freqs.swap(sl.freqs);
                Gblock.genotypes.setZero(r.bs, N);
                if (params.alpha_prior != -1) Gblock.allele_freqs.setZero(r.bs, 1);
                read_G_block(r.bs, r.first, snpinfo, &params, &files, &Gblock, &in_filters);
                sl.G.swap(Gblock.genotypes);
                sl.freqs.swap(Gblock.allele_freqs);
              }
              read = true;
            });
          }
        }
        if (b < 0) break;
        const block_ref& r = blocks[b];
        if (read && bed && params.alpha_prior != -1) sl.freqs.resize(r.bs, 1);
        if (read) l0_progress(sout, &sl.log) << r.bs << " snps " << " (" << ms_since(t_read) << "ms) " << std::endl;
        const int64_t col0 = params.write_l0_pred ? col0_lowmem : static_cast<int64_t>(b) * L0;
        if (read)
          errors.run(b, [&] {
            prepare_block(r.bs, r.first, sl.rows, sl.G, sl.freqs, sl.sd, sl.prep, sl.l0, l0_progress(sout, &sl.log));
            if (params.use_loocv) {
              ridge_level_0_loocv(b, col0, sl.G, false, &files, &params, &pheno_data, &sl.l0, &l1_ests, sout,
                                  &sl.log);
            } else {
              l0_fit_args a = kfold_args(b, static_cast<int32_t>(col0), sl.G, sl.l0);
              a.defer_write = true;
              a.held_log = &sl.log;
              ridge_level_0(a, &files, &params, &sl.l0, &l1_ests, masked_in_folds, sout);
            }
          });
        if (errors.failed()) stop.store(true);
        // The hand-over, in block order. Blocks before this one were taken
        // before it, so whether one of them failed is known by its turn.
        std::unique_lock<std::mutex> lock(turn_mutex);
        turn_changed.wait(lock, [&] { return turn == b; });
        const int64_t failed = errors.failed_item();
        if (failed < 0 || failed >= b) {
          sout << sl.log.str();
          if (failed != b && params.write_l0_pred)
            errors.run(b, [&] { write_block_l0_files(col0_lowmem, &files, &params, &l1_ests, sout); });
          if (errors.failed()) stop.store(true);
        }
        turn++;
        lock.unlock();
        turn_changed.notify_all();
      }
    }
    errors.rethrow();
    Gblock.genotypes.resize(0, 0);
  }

  if (params.write_l0_pred) {
    for (int32_t i = 0; i < P; i++)
      if (files.l0_streams[i]) closeStream(*files.l0_streams[i], l0_file_name(files.loco_tmp_prefix, i));
    files.l0_streams.clear();
  }

  if (params.test_l0 && !params.use_loocv) {
    for (int32_t i = 0; i < P; i++) {
      if (!trait_analysed(params, i) || l1_ests.y_folds[i].empty()) continue;
      Eigen::Index start = 0;
      for (size_t k = 0; k < params.fold_sizes.size(); k++) {
        const Eigen::Index n_k = params.fold_sizes[k];
        l1_ests.y_folds[i][k] = pheno_data.phenotypes.col(i).segment(start, n_k) -
                                l1_ests.top_snp_preds[0].col(i).segment(start, n_k);
        start += n_k;
      }
    }
  }

  if (params.early_exit) {
    sout << "\nDone printing out level 0 predictions. There are " << N << " rows and "
         << static_cast<int64_t>(params.total_n_block) * L0 << " columns "
         << "stored in column-major order. Exiting...\n";
    exit_early();
  }
  if (params.run_l0_only) {
    sout << "\nDone writing level 0 predictions to file.\n";
    exit_early();
  }

  if (params.test_l0) {
    std::ostringstream os;
    Eigen::IOFormat row(Eigen::StreamPrecision, 0, " ", " ");
    os << l0.n_selected_total.transpose().format(row);
    sout << "\n* # picked top SNPs at level 0 for each trait = [ " << os.str() << " ]\n";
  }
  Gblock.genotypes.resize(0, 0);
  if (params.write_l0_pred) {
    for (int32_t i = 1; i < P; i++) {
      if (!trait_analysed(params, i)) continue;
      if (params.use_loocv || params.trait_mode == 3)
        l1_ests.l0_preds[i].resize(0, 0);
      else
        l1_ests.l0_preds_folds[i].clear();
    }
  }
}

void Data::prep_l1_models() {
  const int32_t P = params.n_pheno;
  const int32_t B = params.total_n_block, L0 = params.n_ridge_l0;
  l1_ests.l0_usable = MatrixXb::Constant(static_cast<int64_t>(B) * L0, P, true);

  if (params.select_l0 && !params.l0_pvals_file.empty()) {
    l1_ests.select_l0_values.resize(B, P);
    l1_ests.select_l0_ids.resize(B);
    Files f;
    f.openForRead(params.l0_pvals_file, sout);
    std::string line;
    int32_t i = 0;
    for (; f.readLine(line); i++) {
      const std::vector<std::string> fields = string_split(line, " ");
      if (i >= B) throw std::string("number of blocks in file is greater than that analyzed in run.");
      l1_ests.select_l0_ids(i) = fields.empty() ? 0 : static_cast<int>(std::strtol(fields[0].c_str(), nullptr, 10));
      if (static_cast<int64_t>(fields.size()) > static_cast<int64_t>(P) + 2)
        throw std::string("number of phenotypes in file is greater than that analyzed in run.");
      // A line without a value for every trait is refused, not guessed.
      if (static_cast<int64_t>(fields.size()) < static_cast<int64_t>(P) + 2)
        throw std::string("number of phenotypes in file is less than that analyzed in run.");
      for (int32_t p = 0; p < P; p++) l1_ests.select_l0_values(i, p) = convertDouble(fields[p + 2], &params, sout);
    }
    f.closeFile();
    if (i < B) throw std::string("number of blocks in file is less than that analyzed in run.");
  }

  if (!params.tau_l1.empty()) {
    const Eigen::ArrayXd first = params.tau_l1[0];
    params.tau_l1.assign(P, first);
  }
  l1_ests.chr_removed_counts = Eigen::ArrayXi::Zero(params.n_chrom);
}

void set_mem_l1(in_files*, param* params, filter*, ests* m_ests, geno_block*, phenodt* pheno_data,
                ridgel1* l1, std::vector<MatrixXb>& masked_in_folds, mstream&) {
  const bool t2e = params->trait_mode == 3;
  if (params->use_loocv && !t2e) return;
  const int32_t P = params->n_pheno;
  const std::vector<int32_t>& sizes = params->fold_sizes;
  Eigen::Index start = 0;
  for (size_t k = 0; k < sizes.size(); k++) {
    const Eigen::Index n_k = sizes[k];
    if (!t2e) {
      masked_in_folds[k] = pheno_data->masks.middleRows(start, n_k);
      for (int32_t p = 0; p < P; p++) {
        if (!trait_analysed(*params, p)) continue;
        l1->y_folds[p][k] = pheno_data->phenotypes.col(p).segment(start, n_k);
        if (params->trait_mode == 1 || params->trait_mode == 2) {
          l1->y_raw_folds[p][k] = pheno_data->phenotypes_raw.col(p).segment(start, n_k);
          l1->offset_folds[p][k] = m_ests->null_linear_pred.col(p).segment(start, n_k);
        }
      }
    } else {
      for (int32_t p = 0; p < P; p++)
        if (trait_analysed(*params, p)) l1->fold_id[p].segment(start, n_k).setConstant(static_cast<int>(k));
    }
    start += n_k;
  }
}
