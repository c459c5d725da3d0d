// The Gram tile kernel: 24 x 8 blocks of the tile held in 24 AVX-512
// registers, each sample adding three vectors of the row panel times eight
// broadcast values of the column panel (24 fused multiply-adds). Samples are
// taken in chunks of kChunk (the rows' chunk stays in L2, a block's column
// panel in L1), the loads prefetched kAhead samples ahead. Blocks start on
// cache lines (loads that straddle two lines cost about a sixth of the
// rate). A block's sums run through the samples in order, so every entry is
// C (or zero), then the products of samples 0, 1, 2, ... added one at a time
// by fused multiply-adds, whatever the tiling, the alignment or the thread.
#include "step1/l0_gram.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "firth/exp_avx512.h"

namespace l0gram {

namespace {

constexpr std::ptrdiff_t kChunk = 256;  // samples per pass over the tile
constexpr std::ptrdiff_t kRows = 24;    // rows of a register block
constexpr int kCols = 8;                // columns of a register block
constexpr std::ptrdiff_t kAhead = 8;    // samples the loads are prefetched ahead

// One block of MV vectors of rows by NR columns over kc samples: rows of
// the first vector outside the tile are masked off by `lo`, those of the
// last by `hi` (masked lanes are neither read nor written); FULL: no lane
// masked off.
template <int MV, int NR, bool FULL = false>
__attribute__((target("avx512f"))) void block(const double* a, const double* b, std::ptrdiff_t ld, std::ptrdiff_t kc,
                                              __mmask8 lo, __mmask8 hi, bool load_c, double* c, std::ptrdiff_t ldc) {
  __mmask8 m[MV];
#pragma GCC unroll 3
  for (int v = 0; v < MV; v++) m[v] = (v == 0 ? lo : 0xFF) & (v == MV - 1 ? hi : 0xFF);
  __m512d acc[MV][NR];
#pragma GCC unroll 8
  for (int j = 0; j < NR; j++)
#pragma GCC unroll 3
    for (int v = 0; v < MV; v++)
      acc[v][j] = !load_c ? _mm512_setzero_pd()
                  : FULL  ? _mm512_loadu_pd(c + j * ldc + 8 * v)
                          : _mm512_maskz_loadu_pd(m[v], c + j * ldc + 8 * v);
#pragma GCC unroll 2  // two samples a pass (about 3% faster)
  for (std::ptrdiff_t s = 0; s < kc; s++, a += ld, b += ld) {
    const double* pa = a + kAhead * ld;
#pragma GCC unroll 3
    for (int v = 0; v < MV; v++) _mm_prefetch(reinterpret_cast<const char*>(pa + 8 * v), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + kAhead * ld), _MM_HINT_T0);
    __m512d x[MV];
#pragma GCC unroll 3
    for (int v = 0; v < MV; v++)
      x[v] = !FULL && (v == 0 || v == MV - 1) ? _mm512_maskz_loadu_pd(m[v], a + 8 * v) : _mm512_loadu_pd(a + 8 * v);
#pragma GCC unroll 8
    for (int j = 0; j < NR; j++) {
      const __m512d y = _mm512_set1_pd(b[j]);
#pragma GCC unroll 3
      for (int v = 0; v < MV; v++) acc[v][j] = _mm512_fmadd_pd(x[v], y, acc[v][j]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < NR; j++)
#pragma GCC unroll 3
    for (int v = 0; v < MV; v++) {
      if (FULL)
        _mm512_storeu_pd(c + j * ldc + 8 * v, acc[v][j]);
      else
        _mm512_mask_storeu_pd(c + j * ldc + 8 * v, m[v], acc[v][j]);
    }
}

using block_fn = void (*)(const double*, const double*, std::ptrdiff_t, std::ptrdiff_t, __mmask8, __mmask8, bool,
                          double*, std::ptrdiff_t);

template <int MV>
constexpr block_fn by_cols(int nr) {
  switch (nr) {
    case 1: return block<MV, 1>;
    case 2: return block<MV, 2>;
    case 3: return block<MV, 3>;
    case 4: return block<MV, 4>;
    case 5: return block<MV, 5>;
    case 6: return block<MV, 6>;
    case 7: return block<MV, 7>;
    default: return block<MV, 8>;
  }
}

block_fn block_of(int mv, std::ptrdiff_t nr, bool full) {
  const int n = static_cast<int>(nr);
  if (full && mv == 3 && n == kCols) return block<3, kCols, true>;
  return mv == 1 ? by_cols<1>(n) : mv == 2 ? by_cols<2>(n) : by_cols<3>(n);
}

}  // namespace

void gram_tile_kernel(const double* a, const double* b, std::ptrdiff_t ld, std::ptrdiff_t ni, std::ptrdiff_t nj,
                      std::ptrdiff_t nc, bool accumulate, bool lower, double* c, std::ptrdiff_t ldc) {
  if (nc <= 0) {
    if (!accumulate)
      for (std::ptrdiff_t j = 0; j < nj; j++) std::fill(c + j * ldc, c + j * ldc + ni, 0.0);
    return;
  }
  // Blocks of rows and of columns start on cache lines where the column
  // stride keeps every sample's values at the same place in its lines: the
  // first block of rows starts up to 7 rows before the tile (those rows
  // masked off), the first block of columns is narrower.
  const auto lead = [ld](const double* p) {
    return ld % 8 == 0 ? static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(p) / sizeof(double) % 8) : 0;
  };
  const std::ptrdiff_t i_lead = lead(a), j_first = std::min<std::ptrdiff_t>(nj, kCols - lead(b));
  for (std::ptrdiff_t s0 = 0; s0 < nc; s0 += kChunk) {
    const std::ptrdiff_t kc = std::min(kChunk, nc - s0);
    const bool load_c = accumulate || s0 > 0;
    const double* as = a + s0 * ld;
    const double* bs = b + s0 * ld;
    for (std::ptrdiff_t j = 0; j < nj;) {
      const std::ptrdiff_t nr = j == 0 ? j_first : std::min<std::ptrdiff_t>(kCols, nj - j);
      // On a diagonal tile, the first block of rows that reaches row j.
      std::ptrdiff_t i = -i_lead;
      if (lower) i += (j + i_lead) / kRows * kRows;
      for (; i < ni; i += kRows) {
        const std::ptrdiff_t i1 = std::min(i + kRows, ni);  // rows [max(i, 0), i1) of the tile
        const int mv = static_cast<int>((i1 - i + 7) / 8);
        const __mmask8 lo = static_cast<__mmask8>(0xFFu << (i < 0 ? -i : 0));
        const __mmask8 hi = static_cast<__mmask8>(0xFFu >> (8 * mv - (i1 - i)));
        block_of(mv, nr, lo == 0xFF && hi == 0xFF)(as + i, bs + j, ld, kc, lo, hi, load_c, c + i + j * ldc, ldc);
      }
      j += nr;
    }
  }
}

void gram_tile_library(const double* a, const double* b, std::ptrdiff_t ld, std::ptrdiff_t ni, std::ptrdiff_t nj,
                       std::ptrdiff_t nc, bool accumulate, bool lower, double* c, std::ptrdiff_t ldc) {
  const double beta = accumulate ? 1.0 : 0.0;
  if (nc <= 0) {
    if (!accumulate)
      for (std::ptrdiff_t j = 0; j < nj; j++) std::fill(c + j * ldc, c + j * ldc + ni, 0.0);
  } else if (lower) {
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(ni), static_cast<int>(nc), 1.0, a,
                static_cast<int>(ld), beta, c, static_cast<int>(ldc));
  } else {
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, static_cast<int>(ni), static_cast<int>(nj),
                static_cast<int>(nc), 1.0, a, static_cast<int>(ld), b, static_cast<int>(ld), beta, c,
                static_cast<int>(ldc));
  }
}

void gram_tile(const double* a, const double* b, std::ptrdiff_t ld, std::ptrdiff_t ni, std::ptrdiff_t nj,
               std::ptrdiff_t nc, bool accumulate, bool lower, double* c, std::ptrdiff_t ldc) {
  if (simd4::have_avx512())
    gram_tile_kernel(a, b, ld, ni, nj, nc, accumulate, lower, c, ldc);
  else
    gram_tile_library(a, b, ld, ni, nj, nc, accumulate, lower, c, ldc);
}

}  // namespace l0gram
