// Run control: the dispatch to step 1 or a step-2 mode, the early end of a
// run, block sizes and the debug dumps of step 1.
#include "run/data.h"

#include <algorithm>
#include <cblas.h>
#include <omp.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "frame/files.h"
#include "geno/bgen/bgen_fast.h"

// Sends a run down one of two paths and fixes the call order of step 1. That step reads the
// genotype source, then the traits, prepares the run, cuts the blocks, fits level 0 and one
// level-1 ridge model, and ends with the output. The stages hand their results on through the
// members of Data, so reordering the calls changes what a later stage finds there.
void Data::run() {
  set_threads(&params);

  if (params.bgen_fast_path)
    check_bgen(files.bgen_file, params.file_type, params.bgen_zlib, params.bgen_fast_path,
               params.bgen_bits, params.n_chrom);

  if (params.test_mode)
    run_step2();
  else
    run_step1();
}

void Data::run_step1() {
  sout << "Fitting null model\n";

  file_read_initialization();

  if (params.split_l0) set_parallel_l0();  // ends the run

  read_pheno_and_cov(&files, &params, &in_filters, &pheno_data, &m_ests, &Gblock, sout);
  prep_run(&files, &in_filters, &params, &pheno_data, &m_ests, sout);

  set_blocks();
  setmem();
  level_0_calculations();

  if (params.debug) write_inputs();

  prep_l1_models();

  switch (params.trait_mode) {
    case 0:
      if (params.use_loocv)
        ridge_level_1_loocv(&files, &params, &pheno_data, &l1_ests, sout);
      else
        ridge_level_1(&files, &params, &pheno_data, &l1_ests, sout);
      break;
    // The fold-based fit takes masked_in_folds where the leave-one-out fit takes m_ests; count
    // traits below follow the same pattern.
    case 1:
      if (params.use_loocv)
        ridge_logistic_level_1_loocv(&files, &params, &pheno_data, &m_ests, &l1_ests, sout);
      else
        ridge_logistic_level_1(&files, &params, &pheno_data, &l1_ests, masked_in_folds, sout);
      break;
    case 2:
      if (params.use_loocv)
        ridge_poisson_level_1_loocv(&files, &params, &pheno_data, &m_ests, &l1_ests, sout);
      else
        ridge_poisson_level_1(&files, &params, &pheno_data, &l1_ests, masked_in_folds, sout);
      break;
    case 3:
      // Time-to-event traits have no leave-one-out form of level 1.
      ridge_cox_level_1(&files, &params, &pheno_data, &l1_ests, &m_ests, sout);
      break;
    default:
      break;
  }

  output();
}

void Data::run_step2() {
  // Sized before the dispatch, so whichever mode runs finds one scratch entry per effective
  // thread.
  Gblock.thread_scratch.resize(params.neff_threads);

  // Exactly one mode runs: the first whose condition holds.
  if (params.compute_corr)
    ld_comp();
  else if (params.set_based_test)
    test_joint();
  else if (params.trait_set)
    test_multitrait();
  else if (params.multiphen)
    test_multiphen();
  else
    test_snps_fast();
}

void Data::exit_early() {
  write_end_lines(runtime, sout);
  // Tested after the end lines, so a failure while writing them also turns the exit status to 1.
  // The message goes to std::cout because the log itself is unusable.
  if (!sout.log_file) {
    std::cout << "ERROR: cannot write file : " << files.out_file << ".log\n" << std::flush;
    std::exit(1);
  }
  std::exit(0);
}

int32_t capped_block_size(int32_t block_size, const std::map<int, std::vector<int>>& chr_map) {
  // Starting at 1 keeps the cap positive when the map or all its lists are empty. With counts 500
  // and 1200, a block size of 5000 becomes 1200, while 1000 stays 1000.
  int32_t most = 1;
  for (const auto& kv : chr_map)
    if (!kv.second.empty()) most = std::max(most, kv.second[0]);
  return block_size > most ? most : block_size;
}

// Only the last block can be short: 1050 variants in blocks of 400 give 400, 400 and 250. The
// index must lie within the run's blocks, since index 3 here would give -150.
void Data::get_block_size(int32_t block_size, int32_t n_variants, int32_t block_index,
                          int32_t& size) {
  // 64-bit products: block_index * block_size may pass 2^31 for large runs.
  const int64_t bs = block_size;
  if ((static_cast<int64_t>(block_index) + 1) * bs > n_variants)
    size = static_cast<int32_t>(n_variants - static_cast<int64_t>(block_index) * bs);
  else
    size = block_size;
}

// One row per line, values separated by one space, 15 significant digits.
static void write_matrix(const Eigen::MatrixXd& M, const std::string& name, mstream& sout) {
  std::ofstream ofs;
  openStream(ofs, name, std::ios::out, sout);
  // DontAlignCols stops Eigen from padding the columns to equal width, which would break the
  // single-space separation.
  const Eigen::IOFormat fmt(15, Eigen::DontAlignCols, " ", "\n");
  // Eigen puts the row separator only between rows, so the last line needs its own newline.
  ofs << M.format(fmt) << "\n";
  closeStream(ofs, name);
}

void Data::write_inputs() {
  const std::string& out = files.out_file;
  write_matrix(params.trait_mode == 0 ? pheno_data.phenotypes : pheno_data.phenotypes_raw,
               out + "_y.txt", sout);
  write_matrix(pheno_data.covariates, out + "_x.txt", sout);
  if (params.trait_mode != 0)
    write_matrix(params.trait_mode == 3 ? firth_est.null_eta : m_ests.null_linear_pred,
                 out + "_offset.txt", sout);
}
