// Level-0 block preparation, one sweep per tile of 8 variants (one cache
// line of every sample column of the block): the tile's values, X' g, the
// residuals and their sum of squares, then the scaled residuals written once
// with their products with the traits, fold by fold. The tile's inputs (its
// packed codes or its rows, X and Y) stay in the thread's cache between the
// passes, so the block is written once instead of streamed several times.
#include "geno/block_prep.h"

#include <immintrin.h>
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "frame/log.h"
#include "frame/threads.h"

namespace {

constexpr int kLanes = 8;  // variants of a tile

bool avx2_allowed = true;
bool words_allowed = true;

// Tiles of the block: where every sample's column of the block starts at the
// same offset within a cache line (bs a multiple of 8), a first partial tile
// up to a line boundary, then tiles of 8 variants that fill whole lines, so
// no two tiles (threads) write the same line. A variant's values never
// depend on its tile.
struct tile_plan {
  tile_plan(const double* G, Eigen::Index bs) : bs_(static_cast<int>(bs)) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(G) % 64;
    if (bs % kLanes == 0 && at % sizeof(double) == 0) lead_ = static_cast<int>(std::min<Eigen::Index>(bs, ((64 - at) % 64) / 8));
    n_ = (lead_ > 0 ? 1 : 0) + (bs_ - lead_ + kLanes - 1) / kLanes;
  }
  int tiles() const { return n_; }
  int tile_of(Eigen::Index v) const {
    if (lead_ > 0) return v < lead_ ? 0 : 1 + static_cast<int>((v - lead_) / kLanes);
    return static_cast<int>(v / kLanes);
  }
  void range(int t, int& v0, int& nv) const {
    if (lead_ > 0 && t == 0) {
      v0 = 0;
      nv = lead_;
      return;
    }
    v0 = lead_ + (t - (lead_ > 0 ? 1 : 0)) * kLanes;
    nv = std::min(bs_, v0 + kLanes) - v0;
  }

 private:
  int bs_, lead_ = 0, n_ = 0;
};

// Blocks larger than the last-level cache are written past the cache (the
// passes after read them from memory anyway).
double stream_bytes = 64e6;

// Per-thread scratch, sized once per block.
struct tile_scratch {
  std::vector<double> xtg;      // X' g, c x kLanes
  std::vector<double> gy;       // a fold's products, P x kLanes
  std::vector<uint32_t> words;  // the tile's codes per sample (PLINK 1)
};

// The sweep's arithmetic, lane by lane (two paths below give the same values:
// lanes never mix, no multiply-add is fused, sums run in sample order):
//   X'g:  b_j += X(k, j) g                      (k in order, from 0)
//   r  =  g - t,  t = 0, t += X(k, j) b_j       (j in order)
//   ss += r r;  sd = sqrt(ss) / sqrt(dof);  w = 1 / sd
//   out = r w (then times the MAF prior's weight); G_k Y_k += out y.

// Sample k's values from the block itself (0 where not analysed and in
// lanes past nv).
struct decoded_source {
  const double* G;
  Eigen::Index bs;
  const bool* mask;
  int v0, nv;
  void operator()(Eigen::Index k, double g[kLanes]) const {
    const double* col = G + v0 + k * bs;
    for (int v = 0; v < kLanes; v++) g[v] = v < nv && mask[k] ? col[v] : 0.0;
  }
  __attribute__((target("avx2"), always_inline)) inline void load(Eigen::Index k, __m256d& lo, __m256d& hi) const {
    if (nv == kLanes && mask[k]) {
      const double* col = G + v0 + k * bs;
      lo = _mm256_loadu_pd(col);
      hi = _mm256_loadu_pd(col + 4);
      return;
    }
    alignas(32) double g[kLanes];
    (*this)(k, g);
    lo = _mm256_load_pd(g);
    hi = _mm256_load_pd(g + 4);
  }
};

// Sample k's values from its codes of the tile, 3 bits a variant (the 2-bit
// code and whether the sample is analysed), looked up two variants at a time.
struct bed_source {
  const uint32_t* words;
  const double (*pair)[64][2];  // [variant pair][6-bit index] -> 2 values
  void operator()(Eigen::Index k, double g[kLanes]) const {
    const uint32_t w = words[k];
    for (int q = 0; q < kLanes / 2; q++) {
      const double* d = pair[q][(w >> (6 * q)) & 63u];
      g[2 * q] = d[0];
      g[2 * q + 1] = d[1];
    }
  }
  __attribute__((target("avx2"), always_inline)) inline void load(Eigen::Index k, __m256d& lo, __m256d& hi) const {
    const uint32_t w = words[k];
    const __m128d a = _mm_load_pd(pair[0][w & 63u]), b = _mm_load_pd(pair[1][(w >> 6) & 63u]);
    const __m128d c = _mm_load_pd(pair[2][(w >> 12) & 63u]), d = _mm_load_pd(pair[3][(w >> 18) & 63u]);
    lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1);
    hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(c), d, 1);
  }
};

// The residuals of sample k's 8 values (both passes that need r call this).
inline void residual_of(const double* Xp, Eigen::Index N, Eigen::Index c, Eigen::Index k, const double* xtg,
                        const double g[kLanes], double r[kLanes]) {
  double t[kLanes] = {};
  for (Eigen::Index j = 0; j < c; j++) {
    const double x = Xp[k + j * N];
    const double* b = xtg + j * kLanes;
    for (int v = 0; v < kLanes; v++) t[v] += x * b[v];
  }
  for (int v = 0; v < kLanes; v++) r[v] = g[v] - t[v];
}

// The scales of the lanes from their sums of squares.
void lane_scales(const double ss[kLanes], double dof, int v0, int nv, double inv[kLanes], block_prep_out& out) {
  const double root_dof = std::sqrt(dof);
  for (int v = 0; v < kLanes; v++) inv[v] = 0;
  for (int v = 0; v < nv; v++) {
    const double sd = std::sqrt(ss[v]) / root_dof;
    out.sd(v0 + v) = sd;
    inv[v] = 1 / sd;
  }
}

// The traits of the sweep's last pass: P columns (none without Y) over
// segments of samples, the folds (one segment of every sample without
// traits).
struct trait_view {
  explicit trait_view(const block_prep_args& a)
      : P(a.Y != nullptr ? a.Y->cols() : 0),
        Y(a.Y != nullptr ? a.Y->data() : nullptr),
        segments(a.Y != nullptr ? a.fold_sizes->size() : 1) {}
  Eigen::Index P;
  const double* Y;
  size_t segments;
};

// The sweep of one tile, rows v0 .. v0 + nv - 1, one lane at a time; src(k, g)
// gives sample k's 8 values. prior: the MAF prior's weights of the lanes, or
// null.
template <class Source>
void sweep_plain(const Source& src, int v0, int nv, const double* prior, const block_prep_args& a,
                 Eigen::MatrixXd& G, tile_scratch& s, block_prep_out& out) {
  const Eigen::Index N = G.cols(), bs = G.rows(), c = a.X->cols();
  const double* Xp = a.X->data();
  double* xtg = s.xtg.data();
  std::fill(s.xtg.begin(), s.xtg.end(), 0.0);
  double g[kLanes], r[kLanes];
  for (Eigen::Index k = 0; c > 0 && k < N; k++) {
    src(k, g);
    for (Eigen::Index j = 0; j < c; j++) {
      const double x = Xp[k + j * N];
      double* b = xtg + j * kLanes;
      for (int v = 0; v < kLanes; v++) b[v] += x * g[v];
    }
  }
  double ss[kLanes] = {};
  for (Eigen::Index k = 0; k < N; k++) {
    src(k, g);
    residual_of(Xp, N, c, k, xtg, g, r);
    for (int v = 0; v < kLanes; v++) ss[v] += r[v] * r[v];
  }
  double inv[kLanes];
  lane_scales(ss, a.dof, v0, nv, inv, out);
  const trait_view tv(a);
  const Eigen::Index P = tv.P;
  const double* Yp = tv.Y;
  double* gy = s.gy.data();
  Eigen::Index k = 0;
  for (size_t f = 0; f < tv.segments; f++) {
    const Eigen::Index end = a.Y != nullptr ? k + (*a.fold_sizes)[f] : N;
    std::fill(s.gy.begin(), s.gy.end(), 0.0);
    for (; k < end; k++) {
      src(k, g);
      residual_of(Xp, N, c, k, xtg, g, r);
      double val[kLanes];
      for (int v = 0; v < kLanes; v++) val[v] = r[v] * inv[v];
      if (prior != nullptr)
        for (int v = 0; v < kLanes; v++) val[v] *= prior[v];
      double* o = G.data() + v0 + k * bs;
      for (int v = 0; v < nv; v++) o[v] = val[v];
      for (Eigen::Index p = 0; p < P; p++) {
        const double y = Yp[k + p * N];
        double* acc = gy + p * kLanes;
        for (int v = 0; v < kLanes; v++) acc[v] += val[v] * y;
      }
    }
    for (Eigen::Index p = 0; p < P; p++)
      for (int v = 0; v < nv; v++) out.gty_folds[f](v0 + v, p) = gy[p * kLanes + v];
  }
}

#define Q_AVX2 __attribute__((target("avx2")))
#define Q_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// X'g for covariates j0 .. j0 + NJ - 1, the sums in registers.
template <int NJ, class Source>
Q_AVX2_INLINE void xtg_chunk(const Source& src, const double* Xp, Eigen::Index N, Eigen::Index j0, double* xtg) {
  __m256d bl[NJ], bh[NJ];
  for (int j = 0; j < NJ; j++) bl[j] = bh[j] = _mm256_setzero_pd();
  for (Eigen::Index k = 0; k < N; k++) {
    __m256d lo, hi;
    src.load(k, lo, hi);
    for (int j = 0; j < NJ; j++) {
      const __m256d x = _mm256_broadcast_sd(Xp + k + (j0 + j) * N);
      bl[j] = _mm256_add_pd(bl[j], _mm256_mul_pd(x, lo));
      bh[j] = _mm256_add_pd(bh[j], _mm256_mul_pd(x, hi));
    }
  }
  for (int j = 0; j < NJ; j++) {
    _mm256_storeu_pd(xtg + (j0 + j) * kLanes, bl[j]);
    _mm256_storeu_pd(xtg + (j0 + j) * kLanes + 4, bh[j]);
  }
}

Q_AVX2_INLINE void residual_avx2(const double* Xp, Eigen::Index N, Eigen::Index c, Eigen::Index k,
                                 const double* xtg, __m256d& lo, __m256d& hi) {
  __m256d tl = _mm256_setzero_pd(), th = _mm256_setzero_pd();
  for (Eigen::Index j = 0; j < c; j++) {
    const __m256d x = _mm256_broadcast_sd(Xp + k + j * N);
    tl = _mm256_add_pd(tl, _mm256_mul_pd(x, _mm256_loadu_pd(xtg + j * kLanes)));
    th = _mm256_add_pd(th, _mm256_mul_pd(x, _mm256_loadu_pd(xtg + j * kLanes + 4)));
  }
  lo = _mm256_sub_pd(lo, tl);
  hi = _mm256_sub_pd(hi, th);
}

// The sweep four lanes at a time (AVX2), the arithmetic of sweep_plain.
// stream: whole lines written past the cache (aligned, as tile_plan makes
// them where it can).
template <class Source>
Q_AVX2 void sweep_avx2(const Source& src, int v0, int nv, const double* prior, const block_prep_args& a,
                       Eigen::MatrixXd& G, tile_scratch& s, block_prep_out& out) {
  const bool stream = 8.0 * static_cast<double>(G.size()) >= stream_bytes &&
                      reinterpret_cast<uintptr_t>(G.data() + v0) % 64 == 0 && G.rows() % kLanes == 0;
  const Eigen::Index N = G.cols(), bs = G.rows(), c = a.X->cols();
  const double* Xp = a.X->data();
  double* xtg = s.xtg.data();
  for (Eigen::Index j0 = 0; j0 < c; j0 += 4) {
    switch (std::min<Eigen::Index>(4, c - j0)) {
      case 1: xtg_chunk<1>(src, Xp, N, j0, xtg); break;
      case 2: xtg_chunk<2>(src, Xp, N, j0, xtg); break;
      case 3: xtg_chunk<3>(src, Xp, N, j0, xtg); break;
      default: xtg_chunk<4>(src, Xp, N, j0, xtg); break;
    }
  }
  __m256d sl = _mm256_setzero_pd(), sh = _mm256_setzero_pd();
  for (Eigen::Index k = 0; k < N; k++) {
    __m256d lo, hi;
    src.load(k, lo, hi);
    residual_avx2(Xp, N, c, k, xtg, lo, hi);
    sl = _mm256_add_pd(sl, _mm256_mul_pd(lo, lo));
    sh = _mm256_add_pd(sh, _mm256_mul_pd(hi, hi));
  }
  alignas(32) double ss[kLanes], inv[kLanes];
  _mm256_store_pd(ss, sl);
  _mm256_store_pd(ss + 4, sh);
  lane_scales(ss, a.dof, v0, nv, inv, out);
  const __m256d il = _mm256_load_pd(inv), ih = _mm256_load_pd(inv + 4);
  const bool weighted = prior != nullptr;
  const __m256d pl = weighted ? _mm256_loadu_pd(prior) : il, ph = weighted ? _mm256_loadu_pd(prior + 4) : ih;
  const trait_view tv(a);
  const Eigen::Index P = tv.P;
  const double* Yp = tv.Y;
  double* gy = s.gy.data();
  Eigen::Index k = 0;
  for (size_t f = 0; f < tv.segments; f++) {
    const Eigen::Index end = a.Y != nullptr ? k + (*a.fold_sizes)[f] : N;
    std::fill(s.gy.begin(), s.gy.end(), 0.0);
    // One trait's sums in registers, more traits' in the scratch.
    __m256d yl = _mm256_setzero_pd(), yh = _mm256_setzero_pd();
    for (; k < end; k++) {
      __m256d lo, hi;
      src.load(k, lo, hi);
      residual_avx2(Xp, N, c, k, xtg, lo, hi);
      lo = _mm256_mul_pd(lo, il);
      hi = _mm256_mul_pd(hi, ih);
      if (weighted) {
        lo = _mm256_mul_pd(lo, pl);
        hi = _mm256_mul_pd(hi, ph);
      }
      double* o = G.data() + v0 + k * bs;
      if (nv == kLanes && stream) {
        _mm256_stream_pd(o, lo);
        _mm256_stream_pd(o + 4, hi);
      } else if (nv == kLanes) {
        _mm256_storeu_pd(o, lo);
        _mm256_storeu_pd(o + 4, hi);
      } else {
        alignas(32) double val[kLanes];
        _mm256_store_pd(val, lo);
        _mm256_store_pd(val + 4, hi);
        for (int v = 0; v < nv; v++) o[v] = val[v];
      }
      if (P == 1) {
        const __m256d y = _mm256_broadcast_sd(Yp + k);
        yl = _mm256_add_pd(yl, _mm256_mul_pd(lo, y));
        yh = _mm256_add_pd(yh, _mm256_mul_pd(hi, y));
      } else {
        for (Eigen::Index p = 0; p < P; p++) {
          const __m256d y = _mm256_broadcast_sd(Yp + k + p * N);
          double* acc = gy + p * kLanes;
          _mm256_storeu_pd(acc, _mm256_add_pd(_mm256_loadu_pd(acc), _mm256_mul_pd(lo, y)));
          _mm256_storeu_pd(acc + 4, _mm256_add_pd(_mm256_loadu_pd(acc + 4), _mm256_mul_pd(hi, y)));
        }
      }
    }
    if (P == 1) {
      _mm256_storeu_pd(gy, yl);
      _mm256_storeu_pd(gy + 4, yh);
    }
    for (Eigen::Index p = 0; p < P; p++)
      for (int v = 0; v < nv; v++) out.gty_folds[f](v0 + v, p) = gy[p * kLanes + v];
  }
  if (stream) _mm_sfence();
}

bool use_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && avx2_allowed;
}

template <class Source>
void sweep_tile(const Source& src, int v0, int nv, const double* prior, const block_prep_args& a,
                Eigen::MatrixXd& G, tile_scratch& s, block_prep_out& out) {
  if (use_avx2())
    sweep_avx2(src, v0, nv, prior, a, G, s, out);
  else
    sweep_plain(src, v0, nv, prior, a, G, s, out);
}

// Sizes the outputs and the scratch of `team` threads.
void size_outputs(Eigen::Index bs, const block_prep_args& a, int team, block_prep_out& out,
                  std::vector<tile_scratch>& scratch) {
  const Eigen::Index N = a.mask->size();
  if (a.X->rows() != N || (a.Y != nullptr && a.Y->rows() != N))
    throw std::string("internal error: block preparation with matrices of another sample count.");
  Eigen::Index in_folds = 0;
  if (a.Y != nullptr)
    for (int32_t n_k : *a.fold_sizes) in_folds += n_k;
  if (a.Y != nullptr && in_folds != N)
    throw std::string("internal error: block preparation with folds of another sample count.");
  out.sd.resize(bs);
  const Eigen::Index P = a.Y != nullptr ? a.Y->cols() : 0;
  out.gty_folds.resize(a.Y != nullptr ? a.fold_sizes->size() : 0);
  for (Eigen::MatrixXd& m : out.gty_folds) m.resize(bs, P);
  out.gty.resize(bs, P);
  scratch.resize(std::max(1, team));
  for (tile_scratch& s : scratch) {
    s.xtg.assign(static_cast<size_t>(a.X->cols()) * kLanes, 0.0);
    s.gy.assign(static_cast<size_t>(P) * kLanes, 0.0);
  }
}

// After the sweep: the fold totals and the low-variance check.
void finish_block(const block_prep_args& a, block_prep_out& out) {
  out.gty.setZero();
  for (const Eigen::MatrixXd& m : out.gty_folds) out.gty += m;
  check_block_scales(out.sd, a.tol, a.snps, a.first);
}

// The codes of a byte's 4 samples, each in its own 32-bit half of two words
// (samples 0 and 1, then 2 and 3).
struct byte_codes {
  uint64_t lo[256], hi[256];
  byte_codes() {
    for (int b = 0; b < 256; b++) {
      lo[b] = uint64_t(b & 3) | uint64_t((b >> 2) & 3) << 32;
      hi[b] = uint64_t((b >> 4) & 3) | uint64_t((b >> 6) & 3) << 32;
    }
  }
};
const byte_codes kByteCodes;

// Samples 0 .. n - 1 (n a multiple of 32) of the nv rows buf of a tile: each
// sample's word of 3 bits a variant (the 2-bit code, and 4 where the sample
// is analysed, as the sample-by-sample loop makes them) and the counts of
// the analysed samples' codes.
__attribute__((target("popcnt"))) void codes_by_words(const unsigned char* const* buf, int nv, Eigen::Index n, const bool* analysed,
                    const uint64_t* in_pairs, uint64_t n_in, uint32_t* words, uint64_t count[][4]) {
  uint32_t in_word = 0;
  for (int v = 0; v < nv; v++) in_word |= 4u << (3 * v);
  for (Eigen::Index b = 0; b < n / 4; b++) {
    uint64_t lo = 0, hi = 0;
    for (int v = 0; v < nv; v++) {
      const unsigned char byte = buf[v][b];
      lo |= kByteCodes.lo[byte] << (3 * v);
      hi |= kByteCodes.hi[byte] << (3 * v);
    }
    uint32_t* w = words + 4 * b;
    const bool* in = analysed + 4 * b;
    w[0] = static_cast<uint32_t>(lo) | (in[0] ? in_word : 0u);
    w[1] = static_cast<uint32_t>(lo >> 32) | (in[1] ? in_word : 0u);
    w[2] = static_cast<uint32_t>(hi) | (in[2] ? in_word : 0u);
    w[3] = static_cast<uint32_t>(hi >> 32) | (in[3] ? in_word : 0u);
  }
  for (int v = 0; v < nv; v++) {
    uint64_t c1 = 0, c2 = 0, c3 = 0;
    for (Eigen::Index j = 0; j < n / 32; j++) {
      uint64_t x;
      std::memcpy(&x, buf[v] + 8 * j, sizeof x);
      const uint64_t m = in_pairs[j], low = x & m, high = (x >> 1) & m;
      c1 += static_cast<uint64_t>(__builtin_popcountll(low & ~high));
      c2 += static_cast<uint64_t>(__builtin_popcountll(high & ~low));
      c3 += static_cast<uint64_t>(__builtin_popcountll(low & high));
    }
    count[v][0] += n_in - c1 - c2 - c3;
    count[v][1] += c1;
    count[v][2] += c2;
    count[v][3] += c3;
  }
}

void prior_weights(double alpha, const double* f, int nv, double w[kLanes]) {
  for (int v = 0; v < kLanes; v++) w[v] = v < nv ? std::pow(f[v] * (1 - f[v]), (alpha + 1) / 2) : 0;
}

}  // namespace

void check_block_scales(const Eigen::RowVectorXd& sd, double tol, const std::vector<snp>* snps, uint32_t first) {
  const Eigen::Index bs = sd.size();
  Eigen::Index bad = -1;
  double smallest = 0;
  for (Eigen::Index v = 0; v < bs; v++) {
    const double s = sd(v);
    if (std::isnan(s)) {
      bad = v;
      smallest = s;
      break;
    }
    if (bad < 0 || s < smallest) {
      bad = v;
      smallest = s;
    }
  }
  if (bs > 0 && !(smallest >= tol)) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%f", smallest);
    throw "!! Uh-oh, SNP " + (*snps)[first + bad].id + " has low variance (=" + buf + ").";
  }
}

std::vector<uint32_t> kept_file_positions(const ArrayXb& excluded) {
  std::vector<uint32_t> pos;
  pos.reserve(static_cast<size_t>(excluded.size()));
  for (Eigen::Index fs = 0; fs < excluded.size(); fs++)
    if (!excluded(fs)) pos.push_back(static_cast<uint32_t>(fs));
  return pos;
}

void bed_code_values(const std::vector<std::array<double, 4>>& table, bool ref_first, double code_value[4]) {
  for (int c = 0; c < 4; c++) {
    const double x = table[c][0];
    code_value[c] = ref_first && x != -3 ? 2 - x : x;
  }
}

double bed_values_from_counts(const uint64_t count[4], const double code_value[4], double value[4]) {
  double sum = 0;
  uint64_t n_obs = 0;
  for (int c = 0; c < 4; c++)
    if (code_value[c] != -3) {
      sum += code_value[c] * static_cast<double>(count[c]);
      n_obs += count[c];
    }
  const double mu = n_obs > 0 ? sum / static_cast<double>(n_obs) : std::numeric_limits<double>::quiet_NaN();
  // Missing values take the mean (mean_impute_g).
  for (int c = 0; c < 4; c++) value[c] = code_value[c] == -3 ? mu : code_value[c];
  return mu;
}

void prepare_decoded_block(Eigen::MatrixXd& G, const Eigen::MatrixXd& freqs, const block_prep_args& a,
                           block_prep_out& out) {
  const Eigen::Index bs = G.rows(), N = G.cols();
  if (a.mask->size() != N) throw std::string("internal error: block preparation with another sample count.");
  const tile_plan plan(G.data(), bs);
  const int n_tiles = plan.tiles();
  const int team = team_size(static_cast<double>(bs) * static_cast<double>(N), kDecodedPerThread, n_tiles);
  std::vector<tile_scratch> scratch;
  size_outputs(bs, a, team, out, scratch);
  const bool* mp = a.mask->data();
  error_carry errors("scaling the genotypes of a sample");
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (int t = 0; t < n_tiles; t++)
    errors.run(t, [&] {
      int v0, nv;
      plan.range(t, v0, nv);
      const decoded_source src{G.data(), bs, mp, v0, nv};
      double w[kLanes];
      if (a.alpha != -1) prior_weights(a.alpha, freqs.data() + v0, nv, w);
      sweep_tile(src, v0, nv, a.alpha != -1 ? w : nullptr, a, G, scratch[omp_get_thread_num()], out);
    });
  errors.rethrow();
  finish_block(a, out);
}

struct bed_prep_tasks::state {
  const std::vector<std::vector<unsigned char>>* rows = nullptr;
  block_prep_args a;
  Eigen::MatrixXd* G = nullptr;
  Eigen::MatrixXd* allele_freqs = nullptr;
  block_prep_out* out = nullptr;
  std::vector<uint32_t> file_pos;
  // Every sample of the file kept (sample k at file position k): the codes
  // are taken a byte (4 samples) and their counts a word (32 samples) at a
  // time, with in_pairs the analysed samples' bit pairs (01) of each word
  // and n_in_words the analysed samples of the whole words.
  bool whole_file = false;
  std::vector<uint64_t> in_pairs;
  uint64_t n_in_words = 0;
  double code_value[4] = {};
  std::unique_ptr<tile_plan> plan;
  int n_tiles = 0, team = 1;
  std::vector<tile_scratch> scratch;
  std::vector<std::atomic<bool>> done;
  std::atomic<int64_t> first_start{std::numeric_limits<int64_t>::max()}, last_end{0};  // steady-clock ns
  error_carry decoding{"decoding a group of PLINK 1 variants"};
  error_carry scaling{"scaling the genotypes of a sample"};
};

bed_prep_tasks::bed_prep_tasks() = default;
bed_prep_tasks::~bed_prep_tasks() = default;

void bed_prep_tasks::begin(const std::vector<std::vector<unsigned char>>& rows, int bs,
                           const std::vector<std::array<double, 4>>& table, const ArrayXb& excluded, bool ref_first,
                           const block_prep_args& a, Eigen::MatrixXd& G, Eigen::MatrixXd* allele_freqs,
                           block_prep_out& out, int threads) {
  s_ = std::make_unique<state>();
  state& s = *s_;
  s.rows = &rows;
  s.a = a;
  s.G = &G;
  s.allele_freqs = allele_freqs;
  s.out = &out;
  const ArrayXb& mask = *a.mask;
  const uint64_t n_file_samples = static_cast<uint64_t>(excluded.size());
  s.file_pos = kept_file_positions(excluded);
  const Eigen::Index N = static_cast<Eigen::Index>(s.file_pos.size());
  if (mask.size() != N) throw std::string("internal error: block preparation with another sample count.");
  G.resize(bs, N);
  advise_large_pages(G.data(), G.size());
  bed_code_values(table, ref_first, s.code_value);
  s.plan = std::make_unique<tile_plan>(G.data(), bs);
  s.n_tiles = s.plan->tiles();
  const double entries = static_cast<double>(bs) * static_cast<double>(n_file_samples);
  s.team = team_size(entries, kDecodedPerThread, s.n_tiles);
  size_outputs(bs, a, std::max(s.team, threads), out, s.scratch);
  if (a.alpha != -1 && allele_freqs == nullptr)
    throw std::string("internal error: MAF prior without allele frequencies.");
  for (tile_scratch& t : s.scratch) t.words.resize(static_cast<size_t>(N));
  static const bool has_popcnt = __builtin_cpu_supports("popcnt");
  s.whole_file = static_cast<uint64_t>(N) == n_file_samples && has_popcnt && words_allowed;
  if (s.whole_file) {
    s.in_pairs.assign(static_cast<size_t>(N / 32), 0);
    for (Eigen::Index k = 0; k < N / 32 * 32; k++)
      if (mask(k)) {
        s.in_pairs[static_cast<size_t>(k / 32)] |= uint64_t(1) << (2 * (k % 32));
        s.n_in_words++;
      }
  }
  s.done = std::vector<std::atomic<bool>>(static_cast<size_t>(s.n_tiles));
  for (auto& d : s.done) d.store(false);
}

int64_t bed_prep_tasks::count() const { return s_->n_tiles; }

int bed_prep_tasks::team() const { return s_->team; }

bool bed_prep_tasks::rows_ready(Eigen::Index r0, Eigen::Index n) const {
  const state& s = *s_;
  if (n <= 0) return true;
  for (int t = s.plan->tile_of(r0), last = s.plan->tile_of(r0 + n - 1); t <= last; t++)
    if (!s.done[t].load(std::memory_order_acquire)) return false;
  return true;
}

int64_t bed_prep_tasks::span_ms() const {
  const int64_t a = s_->first_start.load(), b = s_->last_end.load();
  return b > a ? (b - a) / 1000000 : 0;
}

void bed_prep_tasks::run(int64_t task) {
  state& s = *s_;
  const int64_t started = monotonic_ns();
  for (int64_t f = s.first_start.load(); started < f && !s.first_start.compare_exchange_weak(f, started);) {
  }
  const int t = static_cast<int>(task);
  const block_prep_args& a = s.a;
  Eigen::MatrixXd& G = *s.G;
  const Eigen::Index N = G.cols();
  const bool* mp = a.mask->data();
  int v0, nv;
  s.plan->range(t, v0, nv);
  // Each sample's codes of the tile, 3 bits a variant: the 2-bit code and
  // whether the sample is analysed; the analysed samples' codes counted
  // (exact integer sums for the means).
  double value[kLanes][2 * 4] = {};
  bool decoded = false;
  const size_t thread = static_cast<size_t>(omp_get_thread_num());
  tile_scratch* sp = thread < s.scratch.size() ? &s.scratch[thread] : nullptr;
  s.decoding.run(t, [&] {
    if (sp == nullptr) throw std::string("internal error: block preparation on more threads than it was sized for.");
    const unsigned char* buf[kLanes];
    for (int v = 0; v < nv; v++) buf[v] = (*s.rows)[v0 + v].data();
    uint64_t count[kLanes][4] = {};
    uint32_t* words = sp->words.data();
    const uint32_t* file_pos = s.file_pos.data();
    Eigen::Index k = 0;
    if (s.whole_file) {
      k = N / 32 * 32;
      codes_by_words(buf, nv, k, mp, s.in_pairs.data(), s.n_in_words, words, count);
    }
    for (; k < N; k++) {
      const uint32_t fs = file_pos[k], byte = fs >> 2, shift = 2 * (fs & 3);
      const uint32_t in = mp[k] ? 4u : 0u;
      uint32_t w = 0;
      for (int v = 0; v < nv; v++) {
        const uint32_t code = (buf[v][byte] >> shift) & 3u;
        count[v][code] += in >> 2;
        w |= (code | in) << (3 * v);
      }
      words[k] = w;
    }
    for (int v = 0; v < nv; v++) {
      const double mu = bed_values_from_counts(count[v], s.code_value, &value[v][4]);
      if (s.allele_freqs != nullptr) (*s.allele_freqs)(v0 + v) = mu / 2;
    }
    decoded = true;
  });
  if (decoded)
    s.scaling.run(t, [&] {
      // The values of every 6-bit index of each pair of variants.
      alignas(64) double pair[kLanes / 2][64][2];
      for (int q = 0; q < kLanes / 2; q++)
        for (int i = 0; i < 64; i++) {
          pair[q][i][0] = value[2 * q][i & 7];
          pair[q][i][1] = value[2 * q + 1][i >> 3];
        }
      const bed_source src{sp->words.data(), pair};
      double w[kLanes];
      if (a.alpha != -1) prior_weights(a.alpha, s.allele_freqs->data() + v0, nv, w);
      sweep_tile(src, v0, nv, a.alpha != -1 ? w : nullptr, a, G, *sp, *s.out);
    });
  const int64_t ended = monotonic_ns();
  for (int64_t l = s.last_end.load(); ended > l && !s.last_end.compare_exchange_weak(l, ended);) {
  }
  // Marked done even after a failure, so no task that waits for it waits for ever.
  s.done[t].store(true, std::memory_order_release);
}

void bed_prep_tasks::finish() {
  state& s = *s_;
  s.decoding.rethrow();
  s.scaling.rethrow();
  finish_block(s.a, *s.out);
}

void prepare_bed_block(const std::vector<std::vector<unsigned char>>& rows, int bs,
                       const std::vector<std::array<double, 4>>& table, const ArrayXb& excluded,
                       bool ref_first, const block_prep_args& a, Eigen::MatrixXd& G,
                       Eigen::MatrixXd* allele_freqs, block_prep_out& out) {
  bed_prep_tasks tasks;
  tasks.begin(rows, bs, table, excluded, ref_first, a, G, allele_freqs, out, 1);
  const int64_t n = tasks.count();
#pragma omp parallel for schedule(dynamic, 1) num_threads(tasks.team())
  for (int64_t t = 0; t < n; t++) tasks.run(t);
  tasks.finish();
}

void advise_large_pages(double* data, Eigen::Index n) {
  // Whole 2 MB pages inside the buffer only; smaller buffers gain little.
  constexpr uintptr_t kLarge = uintptr_t(1) << 21;
  if (data == nullptr || n <= 0) return;
  const uintptr_t a0 = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t a1 = reinterpret_cast<uintptr_t>(data + n) & ~(kLarge - 1);
  if (a1 > a0) madvise(reinterpret_cast<void*>(a0), a1 - a0, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
}

void block_prep_allow_avx2(bool allow) { avx2_allowed = allow; }

void block_prep_allow_words(bool allow) { words_allowed = allow; }

void block_prep_stream_from(double bytes) { stream_bytes = bytes; }
