// The run-time choice of the four- and eight-wide passes.
#include <atomic>

#include "firth/exp_avx2.h"
#include "firth/exp_avx512.h"

namespace simd4 {

namespace {
// Each switch can only turn its pass off: the functions below also require processor support, so
// storing true cannot enable instructions the processor lacks.
std::atomic<bool> allowed{true}, allowed512{true};
}

bool have_avx2() {
  // The processor is asked once, at the first call; the switch is read anew each time.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && allowed.load(std::memory_order_relaxed);
}

void allow_avx2(bool allow) { allowed.store(allow, std::memory_order_relaxed); }

bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes && allowed512.load(std::memory_order_relaxed);
}

void allow_avx512(bool allow) { allowed512.store(allow, std::memory_order_relaxed); }

}  // namespace simd4
