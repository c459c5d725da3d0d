#!/bin/bash
# Accuracy of the SKAT-O p-value against an independent quadrature
# (skato_oracle.py: python3-scipy, python3-mpmath). Usage: run_accuracy.sh build-dir
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")
B=$(realpath "${1:-$root/build}")
out=${OUT:-/tmp/quorvel_skato_accuracy}
mkdir -p "$out"
g++ -std=c++17 -O2 -I"$root/src" -I/usr/include/eigen3 "$here/skato_accuracy.cpp" -o "$out/skato_accuracy" \
  "$B/libq_genetests.a" "$B/libq_frame.a" -lgsl -lgslcblas -llapacke -lopenblas -fopenmp
"$out/skato_accuracy" > "$out/cases.txt"
python3 "$here/skato_oracle.py" "$out/cases.txt"
