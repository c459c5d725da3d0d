#!/usr/bin/env bash
# Installs the dependencies, builds quorvel and runs step 1 and then step 2 on
# the example data in example/ (400 samples, 3,000 variants on chromosomes 1-3,
# two quantitative traits, covariates age and sex). Results go to example-out/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQUORVEL_TESTS=OFF
build="${BUILD_DIR:-$root/build}"
out="${EXAMPLE_OUT:-$root/example-out}"
mkdir -p "$out"
ex="$root/example"

echo
echo "== Step 1: whole-genome ridge regression, LOCO predictions =="
"$build/quorvel" --step 1 --bed "$ex/example" --phenoFile "$ex/phenotypes.txt" \
  --covarFile "$ex/covariates.txt" --bsize 200 --out "$out/step1"

echo
echo "== Step 2: single-variant tests with the step-1 predictions as offsets =="
"$build/quorvel" --step 2 --bed "$ex/example" --phenoFile "$ex/phenotypes.txt" \
  --covarFile "$ex/covariates.txt" --bsize 400 --pred "$out/step1_pred.list" --out "$out/step2"

echo
echo "Results: $out/step2_Y1.quorvel and $out/step2_Y2.quorvel (logs: $out/step1.log, $out/step2.log)"
head -4 "$out/step2_Y1.quorvel"
