// The run's memory estimate: the genotype blocks, the traits and covariates,
// and the work of step 1, LD matrices, leave-one-out runs and set tests.
#include "run/usage_info.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <string>

#include "frame/files.h"
#include "frame/options.h"
#include "step1/level0.h"

int64_t print_usage_info(const param& params, in_files& files, mstream& sout) {
  // All sizes in 64 bits: sample-by-feature byte counts overflow 32 bits.
  const int64_t n = params.n_analyzed;
  const int64_t P = params.n_pheno;
  const int64_t C = params.n_cov;
  // No block holds more variants than the run has (a step-1 "--bsize" past
  // them gives one block per chromosome).
  const int64_t B = params.test_mode || params.n_variants <= 0
                        ? params.block_size
                        : std::min<int64_t>(params.block_size, params.n_variants);
  const int64_t K = params.n_ridge_l0;
  const int64_t NB = params.total_n_block;
  const int64_t Q = params.n_chrom;
  const int64_t V = params.n_variants;
  const int64_t T = params.threads;

  int64_t F = 0;
  if (!params.test_mode) {
    int64_t a, b;
    if (params.write_l0_pred) {
      a = B + P * K;
      b = K * NB;
    } else {
      a = B + P * K * NB;
      b = K * P * NB;
    }
    F = std::max(a, b) + C + Q + 4 * P;
  } else {
    if (params.trait_mode == 0) {
      F = 2 * B + 3 * P + 2 * C;
    } else {
      F = (B + 3 * P + 2 * C) + (P * C + 3 * P + B);
      if (params.use_spa) F += B / 2;
      if (params.firth_approx) F += P;
    }
    // Every trait type of the single-variant road (the set-based road counts
    // sets): a start past the last block would write header-only files.
    if (!params.set_based_test && !params.compute_corr && params.start_block > 1 && params.start_block > NB)
      throw "Starting block > number of blocks analyzed\n(--starting-block " + std::to_string(params.start_block) +
          "; the run has " + std::to_string(NB) + " block" + (NB == 1 ? "" : "s") + " of at most " +
          std::to_string(B) + " variants)";
    if (params.file_type == "bed") F += B / 32;
    if (params.interaction_test) {
      const int64_t m = params.gwas_condtl ? 1 : 2;
      F += (m * params.ncov_interaction + 1) * T;
    }
  }

  int64_t M = 8 * n * F + 232 * V;
  if (!params.test_mode) M += step1_square_bytes(params);
  if (params.compute_corr) {
    const int64_t R = static_cast<int64_t>(params.ld_order.size());
    const int64_t k = (params.cor_out_txt && params.ld_sparse_thr == 0) ? 2 : 1;
    M += 8 * n * B + 8 * R * R * k;
  }
  if (params.use_loocv) M += 1000000000LL;
  if (params.mask_loo) M += 1000000000LL;
  if (params.vc_test != 0) {
    const int64_t S = params.max_set_size;
    M += 16 * S * S;
  }

  const bool in_gb = M > 1000000000LL;
  const double value = in_gb ? static_cast<double>(M) / 1e9 : static_cast<double>(M) / 1e6;
  sout << " * approximate memory usage : " << static_cast<int64_t>(std::ceil(value))
       << (in_gb ? "GB" : "MB") << std::endl;
  sout << std::flush;

  if (!params.test_mode && !params.run_l1_only && params.write_l0_pred) {
    in_files& f = files;  // the level-0 prefix defaults to --out
    if (f.loco_tmp_prefix.empty()) f.loco_tmp_prefix = f.out_file;
    sout << " * writing level 0 predictions to disk" << std::endl;
    sout << "   -" << (params.rm_l0_pred ? "temporary " : "") << "files will have prefix ["
         << f.loco_tmp_prefix << "_l0_Y]" << std::endl;
    const int64_t D = 8 * n * (P * NB * K);
    const bool d_gb = D > 1048576000LL;
    const double dv = d_gb ? static_cast<double>(D) / 1048576.0 / 1024.0
                           : static_cast<double>(D) / 1048576.0;
    sout << "   -approximate disk space needed : " << static_cast<int64_t>(std::ceil(dv))
         << (d_gb ? "GB" : "MB") << std::endl;
  }

  if (params.debug) sout << " * rng seed : " << params.rng_seed << "\n";
  return M;
}
