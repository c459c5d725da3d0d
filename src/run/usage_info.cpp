// The run's memory estimate: the genotype blocks, the traits and covariates,
// and the work of step 1, LD matrices, leave-one-out runs and set tests.
#include "run/usage_info.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <iomanip>
#include <string>

#include "frame/files.h"
#include "frame/options.h"
#include "genetests/davies_qf.h"
#include "geno/bgen/bgen_fast.h"
#include "step1/level0.h"
#include "step1/level1.h"

namespace {

// The sizes an estimate is made of (all in 64 bits: sample-by-feature byte
// counts overflow 32 bits).
struct usage_shape {
  int64_t n, P, C, B, K, NB, Q, V, T;
};

// The program, its libraries and what they hold from the start (measured:
// 13 to 15 MB resident before any data is read).
int64_t program_bytes() { return 14000000; }

// Each thread's resident share of the libraries: its stack and the packing
// buffers of the linear-algebra library, which level 0's large products fill
// further than the per-variant products of step 2.
int64_t library_thread_bytes(const param& p, const usage_shape& s) {
  return (p.test_mode ? 700000 : 2000000) * s.T;
}

// The variant list.
int64_t variant_list_bytes(const usage_shape& s) { return 232 * s.V; }

// Step 1: the genotype block and the level-0 predictions (all blocks of every
// trait in memory; one block's with --lowmem, the rest in files), the traits
// and covariates.
int64_t step1_sample_bytes(const param& p, const usage_shape& s) {
  int64_t a, b;
  if (p.write_l0_pred) {
    a = s.B + s.P * s.K;
    b = s.K * s.NB;
  } else {
    a = s.B + s.P * s.K * s.NB;
    b = s.K * s.P * s.NB;
  }
  return 8 * s.n * (std::max(a, b) + s.C + s.Q + 4 * s.P);
}

// Step 1, leave-one-out: the block's genotypes rotated by the eigenvectors of
// its Gram and their squares (level 0), and level 1's rows of one sample chunk
// against all blocks x level-0 predictors; both at most a chunk of samples of
// the run's budget.
int64_t step1_loocv_bytes(const param& p, const usage_shape& s) {
  if (!p.use_loocv) return 0;
  const int64_t level0 = p.run_l1_only ? 0 : std::min<int64_t>(16 * s.B * s.n, 2 * kChunkBudgetBytes);
  const int64_t level1 = p.run_l0_only ? 0 : std::min<int64_t>(16 * s.n * s.K * s.NB, 2 * kChunkBudgetBytes);
  return level0 + level1;
}

// Step 2: the variants held at once in the block matrix: when records are
// decoded inside the loop (PLINK 1, 8-bit BGEN) each thread's columns of its
// task, otherwise every variant of the block.
int64_t step2_block_columns(const param& p, const usage_shape& s, int64_t width) {
  const bool in_loop = !p.build_masks && !p.set_based_test &&
                       (p.file_type == "bed" || (p.file_type == "bgen" && p.bgen_fast_path));
  return in_loop ? std::min(s.B, s.T * width) : s.B;
}

// Step 2: per trait, the null model (traits, residuals, masks; for the other
// trait types also the weights, the weighted basis of the covariates and the
// saddle-point's working vectors) and the result lines of a block, written
// while the next block is tested.
int64_t step2_trait_bytes(const param& p, const usage_shape& s) {
  const int64_t per_trait = p.trait_mode == 0 ? 8 : 30 + s.C;
  return 8 * s.n * (s.P * per_trait + 2 * s.C) + 2 * s.B * s.P * 160;
}

// Step 2: each thread's scratch: the gathered dense columns of its task (and
// their squares for the non-quantitative traits), a column rebuilt from a
// sparse form, the covariate-adjusted column and the room of a sparse form.
int64_t step2_thread_bytes(const param& p, const usage_shape& s, int64_t width) {
  const int64_t cols = width * (p.trait_mode == 0 ? 1 : 2);
  return s.T * (8 * s.n * (cols + 2) + 12 * s.n);
}

// Step 2: the raw records of the block and of the next one, read ahead
// (PLINK 1: 2 bits a sample; BGEN: the file's mean compressed record), with
// each thread's decompressed block and the window the records are read
// through; the parser's probability lists for BGEN read through it.
int64_t step2_reader_bytes(const param& p, const in_files& f, const usage_shape& s) {
  if (p.file_type == "bed") return 2 * s.B * ((s.n + 3) / 4);
  if (p.file_type != "bgen") return 0;
  if (!p.bgen_fast_path) return 48 * s.n;
  int64_t record = 10 + 3 * s.n;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(f.bgen_file, ec);
  if (!ec && s.V > 0) record = std::min<int64_t>(record, static_cast<int64_t>(size / static_cast<uintmax_t>(s.V)));
  // The window the records are read through.
  const int64_t window = !ec ? static_cast<int64_t>(std::min<uintmax_t>(size, kBgenWindowSpan)) : 0;
  // Each record's buffer has a quarter more room than the record.
  return 2 * s.B * (record + record / 4) + s.T * (11 * s.n + 10) + window;
}

// Step 2 in the terms above, with the per-sample terms of the options that
// add their own work (saddle point, Firth, interaction).
int64_t step2_bytes(const param& p, const in_files& f, const usage_shape& s) {
  const int64_t width = p.trait_mode == 0 ? 16 : 32;  // variants per task of the block loop
  int64_t extra = 0;
  if (p.trait_mode != 0) {
    if (p.use_spa) extra += s.B / 8;        // the saddle point's per-variant work
    if (p.firth_approx) extra += 10 * s.P;  // Firth's working vectors, per trait
  }
  if (p.interaction_test) {
    const int64_t m = p.gwas_condtl ? 1 : 2;
    extra += (m * p.ncov_interaction + 1) * s.T;
    // Binary traits: each thread's null offsets and their probabilities (N x P each).
    if (p.trait_mode == 1) extra += 2 * s.P * s.T;
  }
  return 8 * s.n * step2_block_columns(p, s, width) + step2_trait_bytes(p, s) + step2_thread_bytes(p, s, width) +
         step2_reader_bytes(p, f, s) + 8 * s.n * extra;
}

// Set builders of a group in flight: eight sets a thread, at most the tested
// sets.
int64_t group_builders(const param& p, const usage_shape& s) {
  return std::min<int64_t>(8 * s.T, std::max(1, p.n_tested_sets));
}

// Set-based runs with burden masks: the annotations and set lists of the
// tested sets' variants (measured: about 60 bytes a variant), each set's
// builder of a group (its mask columns and their observed flags) and the
// block columns of the group's masks.
int64_t set_road_bytes(const param& p, const usage_shape& s) {
  if (!p.build_masks || p.mask_loo) return 0;
  const int64_t C = std::max(1, p.n_mask_columns);
  const int64_t builders = group_builders(p, s);
  const int64_t cols = std::max<int64_t>(16 * s.T, builders * C);
  return 60 * p.n_set_variants + builders * s.n * C * 10 + 8 * s.n * cols;
}

// Gene-based tests, per thread one set at a time: its kernel and the kernels
// of the rho grid, the observed flags and imputed values of its collapsed
// ultra-rare columns, and the Davies terms kept by the SKAT-O integrand (and,
// for several traits, by the fixed-rho tails).
int64_t gene_tests_bytes(const param& p, const usage_shape& s) {
  if (p.vc_test == 0 || p.compute_corr) return 0;
  const int64_t S = p.max_set_size;
  const int64_t R = std::max<int64_t>(1, p.skat_rho.size());
  const int64_t C = std::max(1, p.n_mask_columns);
  const int64_t terms = 8 * DaviesTermCache::kEntries * static_cast<int64_t>(DaviesTermCache::kMaxValues);
  const int64_t per_thread = 8 * S * S * (R + 4) + s.n * (C + 8) + terms * (s.P > 1 ? 2 : 1);
  // Quantitative traits on several threads: a group's sets keep their kernel
  // and single-variant p-values until the group's masks are tested (the
  // group's variants at most --bsize or 2^24 / N, as the set driver groups).
  int64_t held = 0;
  if (p.trait_mode == 0 && s.T > 1 && p.build_masks && !p.mask_loo) {
    const int64_t group = std::max<int64_t>(p.block_size, (int64_t{1} << 24) / std::max<int64_t>(1, s.n));
    held = 8 * group * (std::min(S, group) + s.P);
  }
  return s.T * per_thread + held;
}

// Joint tests: with SBAT a group's records and joint tests are held while
// the next group is built (its weights computed meanwhile), counted for every
// joint run: per mask record its fields and per-trait arrays and texts, per
// set and trait the test's matrices, its weight plan (sampled subsets and
// their tasks) and lines.
int64_t joint_hold_bytes(const param& p, const usage_shape& s) {
  if (!p.joint_test || !p.build_masks || p.mask_loo) return 0;
  const int64_t C = std::max(1, p.n_mask_columns);
  const int64_t builders = group_builders(p, s);
  const int64_t per_record = 1000 + 700 * s.P;
  const int64_t per_test = 64 * C * C + 40 * C * (C + 12) + 2000;
  return builders * (C * per_record + s.P * per_test);
}

// Multi-trait and MultiPhen runs, per thread: "--mt" its raw, adjusted and
// gathered genotype columns; MultiPhen its three fitters, each with about
// 48 per-sample values for the two cut-points of a genotype's three
// categories (probabilities, derivatives, Jacobians and weights of K = 2
// cut-points, K^2 blocks, offsets and predictors) and about one design
// column per trait, and the object's own adjusted traits and assembled
// designs (2 per trait), weighted covariates and per-sample offsets,
// weights and categories.
int64_t multitrait_bytes(const param& p, const usage_shape& s) {
  if (!p.test_mode) return 0;
  int64_t per_sample = 0;
  if (p.trait_set) per_sample += 3;
  if (p.multiphen) {
    const int64_t covariates = std::max<int64_t>(0, s.C - 1);
    per_sample += 3 * (48 + s.P) + 2 * s.P + covariates + 8;
  }
  return 8 * s.n * s.T * per_sample;
}

// Modes that hold more than the steps themselves: LD matrices, the
// leave-one-variant-out masks, set-based tests (burden masks, gene-based
// tests), multi-trait and MultiPhen tests.
int64_t mode_bytes(const param& p, const usage_shape& s) {
  int64_t M = 0;
  if (p.compute_corr) {
    const int64_t R = static_cast<int64_t>(p.ld_order.size());
    const int64_t k = (p.cor_out_txt && p.ld_sparse_thr == 0) ? 2 : 1;
    M += 8 * s.n * s.B + 8 * R * R * k;
  }
  if (p.mask_loo) M += 1000000000LL;
  M += set_road_bytes(p, s) + gene_tests_bytes(p, s) + joint_hold_bytes(p, s) + multitrait_bytes(p, s);
  return M;
}

}  // namespace

std::string memory_usage_line(int64_t bytes) {
  const bool in_gb = bytes > 1000000000LL;
  const double value = in_gb ? static_cast<double>(bytes) / 1e9 : static_cast<double>(bytes) / 1e6;
  return " * approximate memory usage : " + std::to_string(static_cast<int64_t>(std::ceil(value))) +
         (in_gb ? "GB" : "MB");
}

int64_t usage_estimate_bytes(const param& params, const in_files& files) {
  usage_shape s;
  s.n = params.n_analyzed;
  s.P = params.n_pheno;
  s.C = params.n_cov;
  // No block holds more variants than the run has (a step-1 "--bsize" past
  // them gives one block per chromosome).
  s.B = params.test_mode || params.n_variants <= 0 ? params.block_size
                                                   : std::min<int64_t>(params.block_size, params.n_variants);
  s.K = params.n_ridge_l0;
  s.NB = params.total_n_block;
  s.Q = params.n_chrom;
  s.V = params.n_variants;
  s.T = std::max(1, params.threads);
  int64_t M = program_bytes() + library_thread_bytes(params, s) + variant_list_bytes(s) + mode_bytes(params, s);
  if (!params.test_mode)
    M += step1_sample_bytes(params, s) + step1_square_bytes(params) + step1_loocv_bytes(params, s);
  else
    M += step2_bytes(params, files, s);
  return M;
}

int64_t print_usage_info(const param& params, in_files& files, mstream& sout) {
  // Every trait type of the single-variant road (the set-based road counts
  // sets): a start past the last block would write header-only files.
  if (params.test_mode && !params.set_based_test && !params.compute_corr && params.start_block > 1 &&
      params.start_block > params.total_n_block)
    throw "Starting block > number of blocks analyzed\n(--starting-block " + std::to_string(params.start_block) +
        "; the run has " + std::to_string(params.total_n_block) + " block" + (params.total_n_block == 1 ? "" : "s") +
        " of at most " + std::to_string(params.block_size) + " variants)";
  const int64_t M = usage_estimate_bytes(params, files);
  const int64_t n = params.n_analyzed;
  const int64_t P = params.n_pheno;
  const int64_t K = params.n_ridge_l0;
  const int64_t NB = params.total_n_block;

  sout << memory_usage_line(M) << std::endl;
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

  if (params.debug) {
    // The estimate before the report's rounding (which is to the whole GB
    // above 10^9 bytes), for comparisons with the measured peak.
    sout << " * memory estimate : " << M << " bytes\n";
    sout << " * rng seed : " << params.rng_seed << "\n";
  }
  return M;
}
