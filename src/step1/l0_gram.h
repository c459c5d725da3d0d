// One tile of a Gram matrix over a run of samples, for matrices held
// variants x samples (column-major): every sample's values of a tile's rows
// are contiguous, so a register-blocked product reads them where they are,
// with no packing copy. With AVX-512 the program's own kernel computes the
// tile; otherwise, or where the eight-wide passes are refused
// (simd4::allow_avx512), the library does, on the calling thread.
#pragma once

#include <cstddef>

namespace l0gram {

// C = [C +] sum over samples s < nc of A_s B_s' for the ni x nj tile C
// (column stride ldc), where A_s is the ni values at a + s * ld and B_s the
// nj values at b + s * ld. accumulate: add to C, else overwrite it. lower:
// a diagonal tile (a == b, ni == nj) whose entries on and below the
// diagonal are computed; those above it are left unspecified. Every entry
// is summed in the same fixed order whatever thread calls it.
void gram_tile(const double* a, const double* b, std::ptrdiff_t ld, std::ptrdiff_t ni, std::ptrdiff_t nj,
               std::ptrdiff_t nc, bool accumulate, bool lower, double* c, std::ptrdiff_t ldc);

// The same by the library's rank-k update (lower) or general product, and
// by the kernel alone (where simd4::have_avx512() holds): for tests and benches.
void gram_tile_library(const double* a, const double* b, std::ptrdiff_t ld, std::ptrdiff_t ni, std::ptrdiff_t nj,
                       std::ptrdiff_t nc, bool accumulate, bool lower, double* c, std::ptrdiff_t ldc);
void gram_tile_kernel(const double* a, const double* b, std::ptrdiff_t ld, std::ptrdiff_t ni, std::ptrdiff_t nj,
                      std::ptrdiff_t nc, bool accumulate, bool lower, double* c, std::ptrdiff_t ldc);

}  // namespace l0gram
