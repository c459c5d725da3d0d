// The fold Gram's tile products alone: the program's own kernel against the
// library's one-thread dgemm / dsyrk on the same tiles, in GFLOP/s of the
// lower triangle's products (2 ni nj nc below the diagonal, ni (ni + 1) nc
// on it). Two settings: one tile over one run, repeated on one thread (its
// panels warm), and every (tile, run) of a block of S variants x N samples
// taken run by run by a team of T threads, as the level-0 fold products
// take them (the block far larger than the caches).
//   usage: gram_kernel [S=1000] [N=20000] [T=8] [tile=256] [run=2048] (T = 0: one tile only)
//   build: bench/step1/gram_kernel.sh
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "firth/exp_avx512.h"
#include "step1/l0_gram.h"

extern "C" void openblas_set_num_threads(int);

using tile_fn = void (*)(const double*, const double*, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t,
                         bool, bool, double*, std::ptrdiff_t);

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv) {
  const std::ptrdiff_t S = argc > 1 ? std::atol(argv[1]) : 1000, N = argc > 2 ? std::atol(argv[2]) : 20000;
  const int T = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::ptrdiff_t tile = argc > 4 ? std::atol(argv[4]) : 256, run = argc > 5 ? std::atol(argv[5]) : 2048;
  openblas_set_num_threads(1);
  // The block as the program holds it: from the allocator (16 bytes past a
  // page, for a block this large) on large pages where the system grants them.
  std::vector<double> Gv(static_cast<size_t>(S * N) + 64), C(static_cast<size_t>(S * S));
  const size_t shift = std::getenv("GK_SHIFT") ? std::atol(std::getenv("GK_SHIFT")) : 0;
  double* const Gp = Gv.data() + shift;
  madvise(reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(Gv.data()) + (1 << 21) - 1) & ~uintptr_t((1 << 21) - 1)),
          static_cast<size_t>(S * N) * 8 - (1 << 22), MADV_HUGEPAGE);
  struct view {
    double* p;
    double& operator[](size_t i) const { return p[i]; }
    double* data() const { return p; }
  } G{Gp};
  std::printf("block at %zu bytes past a cache line\n", static_cast<size_t>(reinterpret_cast<uintptr_t>(Gp) % 64));
  for (size_t i = 0; i < static_cast<size_t>(S * N); i++) G[i] = static_cast<double>((i * 2654435761u) % 1000) / 500.0 - 1.0;
  const tile_fn fns[2] = {l0gram::gram_tile_library, l0gram::gram_tile_kernel};
  const char* names[2] = {"library", "kernel"};
  if (!simd4::have_avx512()) std::printf("no AVX-512: the kernel's figures are the library's\n");

  // One tile, warm, one thread.
  for (int diag = 0; diag < 2; diag++)
    for (int f = 0; f < 2; f++) {
      const std::ptrdiff_t ni = tile, nj = tile, nc = std::min(run, N);
      const double* a = G.data();
      const double* b = diag ? a : a + tile;
      const double flops = diag ? double(ni) * (ni + 1) * nc : 2.0 * ni * nj * nc;
      double best = 1e30;
      for (int r = 0; r < 50; r++) {
        const double t0 = now();
        fns[f](a, b, S, ni, nj, nc, r > 0, diag == 1, C.data(), S);
        best = std::min(best, now() - t0);
      }
      std::printf("one %s tile %td x %td x %td, %s: %.1f GFLOP/s\n", diag ? "diagonal" : "off-diagonal", ni, nj, nc,
                  names[f], flops / best / 1e9);
    }

  if (T <= 0) return 0;  // the warm tile alone
  // Every (tile, run) of the block, run by run, on T threads.
  const std::ptrdiff_t gt = (S + tile - 1) / tile, runs = (N + run - 1) / run;
  std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> tiles;
  for (std::ptrdiff_t i = 0; i < gt; i++)
    for (std::ptrdiff_t j = 0; j <= i; j++) tiles.push_back({i, j});
  const std::ptrdiff_t nt = static_cast<std::ptrdiff_t>(tiles.size());
  double flops = 0;
  for (auto [i, j] : tiles) {
    const double ni = std::min(tile, S - i * tile), nj = std::min(tile, S - j * tile);
    flops += (i == j ? ni * (ni + 1) : 2 * ni * nj) * N;
  }
  for (int rep = 0; rep < 2; rep++)
    for (int f = 0; f < 2; f++) {
      const double t0 = now();
#pragma omp parallel for schedule(dynamic, 1) num_threads(T)
      for (std::ptrdiff_t q = 0; q < nt * runs; q++) {
        const std::ptrdiff_t r = q / nt, t = q % nt;
        const std::ptrdiff_t i0 = tiles[t].first * tile, j0 = tiles[t].second * tile;
        const std::ptrdiff_t ni = std::min(tile, S - i0), nj = std::min(tile, S - j0);
        const std::ptrdiff_t c0 = r * run, nc = std::min(run, N - c0);
        // Runs of a tile overlap in time here (no wait): the figure is the rate.
        fns[f](G.data() + c0 * S + i0, G.data() + c0 * S + j0, S, ni, nj, nc, true, i0 == j0,
               C.data() + i0 + j0 * S, S);
      }
      const double s = now() - t0;
      std::printf("block %td x %td, tiles %td, runs %td, %d threads, %s: %.3f s, %.1f GFLOP/s\n", S, N, tile, run, T,
                  names[f], s, flops / s / 1e9);
    }
  return 0;
}
