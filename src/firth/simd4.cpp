// The run-time choice of the four-wide passes.
#include <atomic>

#include "firth/exp_avx2.h"

namespace simd4 {

namespace {
std::atomic<bool> allowed{true};
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && allowed.load(std::memory_order_relaxed);
}

void allow_avx2(bool allow) { allowed.store(allow, std::memory_order_relaxed); }

}  // namespace simd4
