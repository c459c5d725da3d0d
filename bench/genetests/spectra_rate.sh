#!/bin/bash
# Eigenvalue passes of a SKAT-O grid, one kernel's passes alone against the
# batch (not a timed test; see spectra_rate.cpp). Run it under the benchmark
# lock at normal priority for figures.
# Usage: spectra_rate.sh build-dir [reps]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")
B=$(realpath "${1:-$root/build}")
out=${OUT:-/tmp/quorvel_spectra_rate}
mkdir -p "$out"
g++ -std=c++17 -O2 -I"$root/src" -I/usr/include/eigen3 "$here/spectra_rate.cpp" -o "$out/spectra_rate" \
  "$B/libq_genetests.a" "$B/libq_frame.a" -llapacke -lopenblas -fopenmp
OPENBLAS_NUM_THREADS=1 "$out/spectra_rate" "${2:-3}"
