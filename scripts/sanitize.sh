#!/usr/bin/env bash
# Builds the test suite with AddressSanitizer and UBSan and runs it, then
# builds the coverage-guided fuzz targets (clang, libFuzzer) and runs each for
# a bounded time on its seed corpus.
#
#   ASAN_BUILD_DIR  build folder of the sanitized suite (default build-asan/)
#   FUZZ_BUILD_DIR  build folder of the fuzz targets (default build-fuzz/)
#   FUZZ_SECONDS    length of each fuzz run (default 10)
#   JOBS            parallel build and test jobs (default: all cores)
#   SKIP_ASAN=1 / SKIP_FUZZ=1 leave out one half.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
asan_build="${ASAN_BUILD_DIR:-$root/build-asan}"
fuzz_build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
"$root/scripts/install-deps.sh"

# Idle OpenMP threads sleep. A sanitizer finding ends the process with status
# 86, never 1 (the status of a refused input, which tests expect), and UBSan
# stops at its first finding instead of printing it and going on. A malloc
# that cannot be met returns null, as without the sanitizers, so that the
# tests of refused huge allocations see the program's own error.
export OMP_WAIT_POLICY=passive
export ASAN_OPTIONS="exitcode=86:detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86"

if [ "${SKIP_ASAN:-0}" != 1 ]; then
  echo "sanitize: test suite under AddressSanitizer and UBSan in $asan_build"
  BUILD_DIR="$asan_build" JOBS="$jobs" "$root/scripts/build.sh" -DQUORVEL_TESTS=ON -DQUORVEL_SANITIZE=ON
  # Scratch files in a folder of the build, removed once the suite has passed.
  rm -rf "$asan_build/test-tmp" && mkdir -p "$asan_build/test-tmp"
  (cd "$asan_build" && TMPDIR="$PWD/test-tmp" ctest --output-on-failure -j "$jobs")
  rm -rf "$asan_build/test-tmp"
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  echo "sanitize: coverage-guided fuzz targets in $fuzz_build"
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUORVEL_LIBFUZZER=ON -DQUORVEL_FUZZ_SECONDS="${FUZZ_SECONDS:-10}"
  cmake --build "$fuzz_build" -j "$jobs"
  (cd "$fuzz_build" && ctest --output-on-failure -j "$jobs")
fi
