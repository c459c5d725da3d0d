#!/bin/bash
# Builds one of this folder's tools against a build's libraries.
# Usage: build_tool.sh name build-dir out-dir   (compiles name.cpp to out-dir/name)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")
mkdir -p "$3"
g++ -std=c++17 -O2 -I"$root/src" -I/usr/include/eigen3 "$here/$1.cpp" -o "$3/$1" \
  "$(realpath "$2")/libq_genetests.a" "$(realpath "$2")/libq_firth.a" "$(realpath "$2")/libq_frame.a" -lgsl -lgslcblas -llapacke -lopenblas -fopenmp
