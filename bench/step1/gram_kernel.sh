#!/bin/bash
# Builds and runs bench/step1/gram_kernel.cpp (arguments passed on).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${GRAM_BENCH_BIN:-$(mktemp -d /tmp/gram_kernel.XXXXXX)/gram_kernel}
g++ -std=c++17 -O2 -fopenmp -I"$root/src" "$root/bench/step1/gram_kernel.cpp" "$root/src/step1/l0_gram.cpp" \
  -o "$out" -L/usr/lib/x86_64-linux-gnu/openblas-openmp -lopenblas \
  -Wl,-rpath,/usr/lib/x86_64-linux-gnu/openblas-openmp
OPENBLAS_NUM_THREADS=1 "$out" "$@"
