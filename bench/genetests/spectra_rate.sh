#!/bin/bash
# Eigenvalue passes of a SKAT-O grid, one kernel's passes alone against the
# batch (not a timed test; see spectra_rate.cpp). Run it under the benchmark
# lock at normal priority for figures.
# Usage: spectra_rate.sh build-dir [reps]   (OUT: where the tool is built)
set -euo pipefail
out=${OUT:-/tmp/quorvel_spectra_rate}
"$(dirname "$(realpath "$0")")/build_tool.sh" spectra_rate "${1:?build folder}" "$out"
OPENBLAS_NUM_THREADS=1 "$out/spectra_rate" "${2:-3}"
