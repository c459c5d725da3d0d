// Level-0 set-up without run state: block counts, folds and their checks,
// job sizes, the square working matrices of the two levels.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <unistd.h>

#include "step1/level0.h"

int32_t count_blocks(std::map<int, std::vector<int>>& chr_map, int32_t block_size, int32_t nb,
                     int32_t& n_chr_with_blocks) {
  int64_t total = 0;
  n_chr_with_blocks = 0;
  int64_t budget = nb;
  for (auto& kv : chr_map) {  // ascending chromosome codes
    std::vector<int>& v = kv.second;
    if (v.size() < 2) v.resize(2, 0);
    const int64_t n_c = v[0];
    int64_t b_c = static_cast<int64_t>(std::ceil(static_cast<double>(n_c) / block_size));
    if (nb >= 1) {
      if (budget > 0) {
        b_c = std::min(b_c, budget);
        budget -= b_c;
      } else {
        b_c = 0;
      }
    }
    v[1] = static_cast<int>(b_c);
    total += b_c;
    if (b_c > 0) n_chr_with_blocks++;
  }
  if (total > std::numeric_limits<int32_t>::max()) throw std::string("too many level-0 blocks.");
  return static_cast<int32_t>(total);
}

std::vector<int32_t> make_fold_sizes(const ArrayXb& analysis_mask, int32_t K, bool loocv) {
  const Eigen::Index N = analysis_mask.size();
  if (loocv) return std::vector<int32_t>(N, 1);
  const int64_t n_a = analysis_mask.count();
  if (K < 1 || n_a < K)
    throw "not enough samples are present for " + std::to_string(K) + "-fold CV.";
  const int64_t q = n_a / K;
  std::vector<int32_t> sizes(K, 0);
  Eigen::Index pos = 0;
  for (int32_t j = 0; j < K - 1; j++) {
    const Eigen::Index start = pos;
    int64_t count = 0;
    while (count < q) {  // the fold ends at its q-th analysed sample
      if (analysis_mask(pos)) count++;
      pos++;
    }
    sizes[j] = static_cast<int32_t>(pos - start);
  }
  sizes[K - 1] = static_cast<int32_t>(N - pos);
  return sizes;
}

void check_folds_binary(const std::vector<int32_t>& fold_sizes, const MatrixXb& masks,
                        const Eigen::MatrixXd& raw, const ArrayXb& pass,
                        const std::vector<std::string>& names, double tol) {
  const Eigen::Index P = masks.cols();
  Eigen::Index start = 0;
  for (int32_t n_k : fold_sizes) {
    double worst = std::numeric_limits<double>::infinity();
    Eigen::Index worst_i = 0;
    for (Eigen::Index i = 0; i < P; i++) {
      double v;
      if (pass.size() > 0 && !pass(i)) {
        v = 0.1 * 0.9;
      } else {
        const auto m = masks.col(i).segment(start, n_k);
        const double n = static_cast<double>(m.count());
        // A fold without any analysed sample of the trait has neither cases
        // nor controls: it fails the check.
        if (n == 0) {
          v = -1;
        } else {
          const double s = (m.cast<double>() * raw.col(i).segment(start, n_k).array()).sum();
          const double p = s / n;
          v = p * (1 - p);
        }
      }
      if (v < worst) {
        worst = v;
        worst_i = i;
      }
    }
    if (P > 0 && !(worst >= tol))
      throw "one of the folds has only cases/controls for phenotype '" + names.at(worst_i) +
          "'. Either use smaller #folds (option --cv) or use LOOCV (option --loocv).";
    start += n_k;
  }
}

void check_folds_count(const std::vector<int32_t>& fold_sizes, const MatrixXb& masks,
                       const Eigen::MatrixXd& raw, const ArrayXb& pass,
                       const std::vector<std::string>& names) {
  const Eigen::Index P = masks.cols();
  Eigen::Index start = 0;
  for (int32_t n_k : fold_sizes) {
    double worst = std::numeric_limits<double>::infinity();
    Eigen::Index worst_i = 0;
    for (Eigen::Index i = 0; i < P; i++) {
      double v = 10;
      if (pass.size() == 0 || pass(i))
        v = (masks.col(i).segment(start, n_k).cast<double>() * raw.col(i).segment(start, n_k).array())
                .sum();
      if (v < worst) {
        worst = v;
        worst_i = i;
      }
    }
    if (P > 0 && worst == 0)
      throw "one of the folds has only zero counts for phenotype '" + names.at(worst_i) +
          "'. Either use smaller #folds (option --cv) or use LOOCV (option --loocv).";
    start += n_k;
  }
}

std::vector<int32_t> job_block_counts(int32_t B, int32_t njobs) {
  std::vector<int32_t> out(njobs, B / njobs);
  for (int32_t t = 0; t < B % njobs; t++) out[t]++;
  return out;
}

double level0_fold_flops(Eigen::Index bs, Eigen::Index n_k, Eigen::Index P, Eigen::Index L0) {
  const double n = static_cast<double>(bs), rhs = static_cast<double>(P) * static_cast<double>(L0);
  // Per penalty a Cholesky factorisation (n^3 / 3) and its solves (2 n^2 P),
  // then the held-out predictions.
  return static_cast<double>(L0) * n * n * n / 3.0 + 2.0 * n * n * rhs + 2.0 * n * static_cast<double>(n_k) * rhs;
}

// Memory the blocks run side by side may take together.
static constexpr double kSideBySideBytes = 1e9;

static double level0_block_size(const param& p) {
  const int64_t bs = p.n_variants > 0 ? std::min<int64_t>(p.block_size, p.n_variants) : p.block_size;
  return static_cast<double>(std::max<int64_t>(0, bs));
}

double level0_block_bytes(const param& p) {
  const double bs = level0_block_size(p), N = static_cast<double>(p.n_geno_samples);
  const double K = std::max<int32_t>(0, p.cv_folds), PL = static_cast<double>(p.n_pheno) * p.n_ridge_l0;
  // The Gram and its eigenvectors and the solver's workspace (leave-one-out),
  // or the total, the K fold Grams and one fit's shifted matrix.
  const double squares = p.use_loocv ? 4 * bs * bs : (K + 2) * bs * bs;
  return 8 * (bs * N + squares + (p.write_l0_pred ? N * PL : 0));
}

int level0_side_by_side(const param& p, int threads) {
  const int64_t B = p.total_n_block;
  if (threads <= 1 || B <= 1 || p.test_l0 || p.print_block_betas || p.debug || p.run_l1_only) return 1;
  const double bs = level0_block_size(p), N = static_cast<double>(p.n_geno_samples);
  const double P = std::max<int32_t>(1, p.n_pheno), L0 = std::max<int32_t>(1, p.n_ridge_l0);
  const double T = threads;
  // Work per block that any team shares (the Gram, G Y, the residuals) and
  // work that takes at most `limited` threads: the K fold solves, or the
  // leave-one-out decomposition (one thread) besides its products.
  double shared = bs * bs * N + 2 * bs * N * (P + p.n_cov + 2), limited, limited_team;
  if (p.use_loocv) {
    shared += 2 * bs * N * (bs + 2 * L0 * (P + 1));
    limited = 9 * bs * bs * bs;
    limited_team = 1;
  } else {
    const double K = std::max<int32_t>(1, p.cv_folds);
    limited = K * level0_fold_flops(static_cast<Eigen::Index>(bs), static_cast<Eigen::Index>(N / K),
                                    static_cast<Eigen::Index>(P), static_cast<Eigen::Index>(L0));
    // The fits of every fold and penalty share the team, one thread each,
    // but pay less than its size (rounds of a task per thread, the passes
    // around them scale poorly: at 5,000 samples, 8 threads, blocks side by
    // side ran 1.25x faster than one at a time): counted as K threads.
    limited_team = std::min(K, T);
  }
  const double per_block = level0_block_bytes(p);
  const double fit = per_block > 0 ? std::floor(kSideBySideBytes / per_block) : T;
  const int g = static_cast<int>(std::min<double>({T, static_cast<double>(B), fit}));
  if (g < 2) return 1;
  // One block at a time on the team, against g blocks at a time on one
  // thread each: side by side only where it pays clearly.
  const double one_at_a_time = shared / T + limited / limited_team;
  const double side_by_side = (shared + limited) / g;
  return one_at_a_time > 1.25 * side_by_side ? g : 1;
}

// Memory the block read ahead may take. It pays where the fits are a large
// share of a block's work (20,000 samples: about 8% faster); at 100,000
// samples its 850 MB bought nothing measurable.
static constexpr double kReadAheadBytes = 512e6;

static double read_ahead_bytes(const param& p) {
  const double bs = level0_block_size(p);
  return 8 * bs * (static_cast<double>(p.n_geno_samples) + (std::max<int32_t>(0, p.cv_folds) + 1) * bs);
}

bool level0_reads_ahead(const param& p, int threads) {
  return threads > 1 && p.total_n_block > 1 && !p.use_loocv && p.file_type == "bed" && !p.test_l0 &&
         !p.print_block_betas && !p.debug && !p.run_l1_only && read_ahead_bytes(p) <= kReadAheadBytes &&
         level0_side_by_side(p, threads) <= 1;
}

int level1_fold_team(const param& p, Eigen::Index Q, bool uniform, int threads) {
  const double K = p.use_loocv ? 0 : static_cast<double>(p.fold_sizes.empty() ? p.cv_folds : p.fold_sizes.size());
  if (threads <= 1 || K <= 1 || Q <= 0) return 1;
  const double q = static_cast<double>(Q), T = threads;
  // Per fold: its Gram, the training matrix, the solver's workspace of 2 Q^2
  // (and a copy per penalty when the penalty factors differ).
  const double fold_bytes = 8 * q * q * (uniform ? 3 : 4);
  const int f = static_cast<int>(std::min<double>({K, T, std::floor(kSideBySideBytes / fold_bytes)}));
  if (f < 2) return 1;
  const double n_k = static_cast<double>(p.n_geno_samples) / K;
  const double solves = 9 * q * q * q * (uniform ? 1 : std::max<int32_t>(1, p.n_ridge_l1));
  const double one_at_a_time = K * (q * q * n_k / T + solves);
  const double side_by_side = std::ceil(K / f) * (q * q * n_k + solves);
  return one_at_a_time > 1.25 * side_by_side ? f : 1;
}

int64_t step1_square_bytes(const param& p) {
  // Doubles in 64 bits: with one-variant blocks Q reaches 10^5 and Q^2 10^10.
  const int64_t bs = p.n_variants > 0 ? std::min<int64_t>(p.block_size, p.n_variants) : p.block_size;
  const double B = std::max<int64_t>(0, bs);
  const double Q = static_cast<double>(std::max<int32_t>(0, p.total_n_block)) * std::max<int32_t>(0, p.n_ridge_l0);
  const double K = p.use_loocv ? 0 : std::max<int32_t>(0, p.cv_folds);
  const double T = std::max(1, p.threads);
  double doubles = 0;
  if (!p.run_l1_only) {
    // Level 0, per block: with K folds the total and the K fold Grams and
    // one shifted training matrix of B^2 per thread that fits a fold and
    // penalty; leave-one-out, the Gram, its eigenvectors and the solver's
    // workspace.
    const double L0 = std::max<int32_t>(1, p.n_ridge_l0);
    doubles += p.use_loocv ? 4 * B * B : (K + 1 + std::min(K * L0, T)) * B * B;
  }
  if (!p.run_l0_only) {
    // Level 1 over all Q = blocks x L0 predictors: with K folds the total
    // Gram, one fold's Gram (which becomes the training matrix and then its
    // eigenvectors), a copy per penalty when the penalty factors differ and
    // the solver's workspace of 2 Q^2; leave-one-out, the Gram, the
    // eigenvectors, the workspace and the inverse.
    doubles += 5 * Q * Q;
    // Quantitative K-fold folds solved side by side hold theirs each.
    if (p.trait_mode == 0 && !p.use_loocv) {
      const int f = level1_fold_team(p, static_cast<Eigen::Index>(Q), false, static_cast<int>(T));
      if (f > 1) doubles += (f - 1) * 4 * Q * Q;
    }
  }
  double bytes = 8 * doubles;
  // Blocks of level 0 run side by side each hold their own.
  if (!p.run_l1_only && !p.test_mode) {
    const int g = level0_side_by_side(p, std::max(1, p.threads));
    if (g > 1) bytes += (g - 1) * level0_block_bytes(p);
    // A block read ahead: its genotypes, its fold products and their total.
    if (level0_reads_ahead(p, std::max(1, p.threads))) bytes += read_ahead_bytes(p);
  }
  return static_cast<int64_t>(std::min(bytes, 4e18));  // far beyond any machine, and no overflow after
}

void check_level1_fits(const param& p, double memory_bytes) {
  if (p.run_l0_only || memory_bytes <= 0) return;
  const double Q = static_cast<double>(std::max<int32_t>(0, p.total_n_block)) * std::max<int32_t>(0, p.n_ridge_l0);
  const double one = 8 * Q * Q;
  if (one <= memory_bytes) return;
  char text[400];
  std::snprintf(text, sizeof text,
                "level 1 works on %.0f x %.0f matrices (%d blocks x %d level-0 ridge parameters) of %.1f GB each, "
                "more than the machine's memory (%.1f GB). Use larger blocks (--bsize).",
                Q, Q, p.total_n_block, p.n_ridge_l0, one / 1e9, memory_bytes / 1e9);
  throw std::string(text);
}

void check_step1_memory(const param& p, double estimate_bytes, double memory_bytes) {
  if (memory_bytes <= 0 || estimate_bytes <= memory_bytes) return;
  char text[600];
  std::snprintf(text, sizeof text,
                "step 1 would need about %.1f GB of memory (the estimate above), more than the machine's "
                "memory (%.1f GB).\nUse another block size (--bsize)%s to need less.",
                estimate_bytes / 1e9, memory_bytes / 1e9,
                p.write_l0_pred ? "" : " or keep the level-0 predictions in files (--lowmem)");
  throw std::string(text);
}

double physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<double>(pages) * static_cast<double>(size);
}
