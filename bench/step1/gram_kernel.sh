#!/bin/bash
# Builds and runs bench/step1/gram_kernel.cpp (arguments passed on; the
# binary goes to GRAM_BENCH_BIN, or to a scratch folder removed at the end).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -n "${GRAM_BENCH_BIN:-}" ]; then
  out=$GRAM_BENCH_BIN
else
  work=$(mktemp -d /tmp/gram_kernel.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  out=$work/gram_kernel
fi
g++ -std=c++17 -O2 -fopenmp -I"$root/src" "$root/bench/step1/gram_kernel.cpp" "$root/src/step1/l0_gram.cpp" "$root/src/firth/simd4.cpp" \
  -o "$out" -L/usr/lib/x86_64-linux-gnu/openblas-openmp -lopenblas \
  -Wl,-rpath,/usr/lib/x86_64-linux-gnu/openblas-openmp
OPENBLAS_NUM_THREADS=1 "$out" "$@"
