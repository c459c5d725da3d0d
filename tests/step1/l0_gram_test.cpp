// Gram tiles of matrices held variants x samples: the program's own kernel
// gives, to the bit, each entry as C (or zero) followed by the products of
// samples 0, 1, 2, ... added one at a time by fused multiply-adds, over tile
// edges that are not multiples of the register block, single rows and
// samples, odd and aligned strides, tiles starting at any place in a cache
// line, and diagonal tiles (computed on and below the diagonal only), and
// writes nothing outside the tile; the library's path agrees within its
// rounding against sums in long double; the dispatch takes the kernel only
// where it is allowed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "firth/exp_avx512.h"
#include "step1/l0_gram.h"

namespace {

struct tile_case {
  const char* name;
  std::ptrdiff_t ld, i0, j0, ni, nj, nc;  // stride, the rows' and columns' first variant, sizes
  bool lower;                             // a diagonal tile (i0 == j0, ni == nj)
};

// The block (ld x samples) with a guard of distinct values around each
// output tile, so a stray store shows.
struct fixture {
  std::vector<double> G;
  std::vector<double> C;
  std::ptrdiff_t ldc;
  explicit fixture(const tile_case& t, unsigned seed) : ldc(t.ni + 11) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    // One double of slack at each end, so the tile can start anywhere in
    // its cache line whatever the allocator's alignment.
    G.resize(static_cast<size_t>(t.ld * std::max<std::ptrdiff_t>(t.nc, 1) + 16));
    for (double& x : G) x = u(rng);
    C.resize(static_cast<size_t>(ldc * (t.nj + 4)));
    for (size_t i = 0; i < C.size(); i++) C[i] = 1000.0 + static_cast<double>(i);
  }
  double* tile() { return C.data() + 5 + 2 * ldc; }
};

// Entry (r, s) of the tile by one chain of fused multiply-adds.
double chain(const double* a, const double* b, std::ptrdiff_t ld, std::ptrdiff_t nc, std::ptrdiff_t r,
             std::ptrdiff_t s, double start) {
  double acc = start;
  for (std::ptrdiff_t k = 0; k < nc; k++) acc = std::fma(a[r + k * ld], b[s + k * ld], acc);
  return acc;
}

long double exact(const double* a, const double* b, std::ptrdiff_t ld, std::ptrdiff_t nc, std::ptrdiff_t r,
                  std::ptrdiff_t s, double start, long double* abs_sum) {
  long double acc = start, mag = std::fabs(start);
  for (std::ptrdiff_t k = 0; k < nc; k++) {
    const long double p = static_cast<long double>(a[r + k * ld]) * b[s + k * ld];
    acc += p;
    mag += std::fabs(p);
  }
  *abs_sum = mag;
  return acc;
}

const std::vector<tile_case>& cases() {
  static const std::vector<tile_case> t = {
      {"one entry, one sample", 1, 0, 0, 1, 1, 1, false},
      {"one entry, diagonal", 3, 2, 2, 1, 1, 5, true},
      {"one sample", 40, 3, 20, 17, 9, 1, false},
      {"no samples", 40, 3, 20, 17, 9, 0, false},
      {"full register blocks", 64, 0, 32, 24, 8, 40, false},
      {"edges off the blocks", 101, 7, 60, 25, 17, 33, false},
      {"one row, many columns", 50, 11, 0, 1, 45, 70, false},
      {"many rows, one column", 90, 0, 77, 61, 1, 70, false},
      {"odd stride", 203, 1, 100, 100, 37, 300, false},
      {"chunks of samples and a part chunk", 64, 8, 40, 30, 20, 600, false},
      {"diagonal, block edges", 64, 16, 16, 48, 48, 50, true},
      {"diagonal, off the blocks", 120, 13, 13, 61, 61, 300, true},
      {"diagonal, odd stride", 77, 2, 2, 31, 31, 259, true},
      {"diagonal, under one vector", 16, 5, 5, 7, 7, 9, true},
      {"level-0 shape", 1000, 256, 0, 256, 256, 520, false},
      {"level-0 diagonal", 1000, 488, 488, 256, 256, 300, true},
  };
  return t;
}

}  // namespace

TEST(Level0Gram, KernelIsOneFusedChainPerEntry) {
  if (!simd4::have_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  for (const tile_case& t : cases())
    for (std::ptrdiff_t shift = 0; shift < 8; shift += (t.ld % 8 == 0 ? 1 : 7))
      for (bool accumulate : {false, true}) {
        SCOPED_TRACE(std::string(t.name) + " shift " + std::to_string(shift) + (accumulate ? " adding" : ""));
        fixture f(t, 7 + static_cast<unsigned>(shift));
        const std::vector<double> before = f.C;
        const double* g = f.G.data() + shift;
        l0gram::gram_tile_kernel(g + t.i0, g + t.j0, t.ld, t.ni, t.nj, t.nc, accumulate, t.lower, f.tile(), f.ldc);
        int wrong = 0, outside = 0;
        for (std::ptrdiff_t s = 0; s < t.nj + 4; s++)
          for (std::ptrdiff_t r = 0; r < f.ldc; r++) {
            const std::ptrdiff_t tr = r - 5, ts = s - 2;
            const size_t at = static_cast<size_t>(r + s * f.ldc);
            const bool in = tr >= 0 && tr < t.ni && ts >= 0 && ts < t.nj;
            if (!in) {
              outside += f.C[at] != before[at];
            } else if (!t.lower || tr >= ts) {
              const double start = accumulate ? before[at] : 0.0;
              wrong += f.C[at] != chain(g + t.i0, g + t.j0, t.ld, t.nc, tr, ts, start);
            }
          }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(outside, 0);
      }
}

TEST(Level0Gram, BothPathsAgreeWithLongDoubleSums) {
  for (bool kernel : {true, false})
    for (const tile_case& t : cases()) {
      SCOPED_TRACE(std::string(t.name) + (kernel ? " kernel" : " library"));
      fixture f(t, 3);
      const std::vector<double> before = f.C;
      const double* g = f.G.data() + 1;
      simd4::allow_avx512(kernel);
      l0gram::gram_tile(g + t.i0, g + t.j0, t.ld, t.ni, t.nj, t.nc, true, t.lower, f.tile(), f.ldc);
      simd4::allow_avx512(true);
      double worst = 0;
      for (std::ptrdiff_t s = 0; s < t.nj; s++)
        for (std::ptrdiff_t r = t.lower ? s : 0; r < t.ni; r++) {
          const size_t at = static_cast<size_t>(5 + r + (2 + s) * f.ldc);
          long double mag = 0;
          const long double want = exact(g + t.i0, g + t.j0, t.ld, t.nc, r, s, before[at], &mag);
          worst = std::max(worst, static_cast<double>(std::fabs(f.C[at] - want) / mag));
        }
      // Recursive summation: at most (nc + 1) unit roundoffs of the sum of magnitudes.
      EXPECT_LE(worst, (static_cast<double>(t.nc) + 1) * 1.2e-16);
    }
}

TEST(Level0Gram, DispatchFollowsTheSwitch) {
  const tile_case t = {"off the blocks", 101, 7, 60, 25, 17, 700, false};
  fixture lib(t, 5), dispatched(t, 5), own(t, 5);
  const double* g = lib.G.data();
  l0gram::gram_tile_library(g + t.i0, g + t.j0, t.ld, t.ni, t.nj, t.nc, false, false, lib.tile(), lib.ldc);
  simd4::allow_avx512(false);
  EXPECT_FALSE(simd4::have_avx512());
  l0gram::gram_tile(g + t.i0, g + t.j0, t.ld, t.ni, t.nj, t.nc, false, false, dispatched.tile(), dispatched.ldc);
  simd4::allow_avx512(true);
  EXPECT_TRUE(dispatched.C == lib.C);
  if (!simd4::have_avx512()) return;
  l0gram::gram_tile(g + t.i0, g + t.j0, t.ld, t.ni, t.nj, t.nc, false, false, own.tile(), own.ldc);
  for (std::ptrdiff_t s = 0; s < t.nj; s++)
    for (std::ptrdiff_t r = 0; r < t.ni; r++)
      ASSERT_EQ(own.tile()[r + s * own.ldc], chain(g + t.i0, g + t.j0, t.ld, t.nc, r, s, 0.0)) << r << " " << s;
}
