#!/usr/bin/env bash
# "--print-cov-betas" writes the covariate effects for every trait type, even
# while the variant tests of that trait type end the run afterwards.
set -u
bin=$1; data=$2/pheno; out=$3
rm -rf "$out"; mkdir -p "$out"; cd "$out"
fail=0
run() {  # name, expected line count, extra options...
  local name=$1 expected=$2; shift 2
  "$bin" --step 2 --bed "$data/geno" --covarFile "$data/covar.txt" --covarColList age,sex \
    --ignore-pred --print-cov-betas --bsize 10 --out "$name" "$@" > "$name.stdout" 2>&1
  local f="${name}_cov_betas.txt"
  if [ ! -s "$f" ]; then echo "$name: no $f"; cat "$name.stdout"; fail=1; return; fi
  if [ "$(head -1 "$f")" != "$(printf 'COVAR\tPHENO\tBETA\tSE\tPVALUE')" ]; then
    echo "$name: bad header"; fail=1
  fi
  # Intercept, age and sex for each trait.
  local n; n=$(($(wc -l < "$f") - 1))
  if [ "$n" -ne "$expected" ]; then echo "$name: $n lines, expected $expected"; fail=1; fi
}
run bt 6 --bt --phenoFile "$data/pheno_bt.txt"
run ct 6 --ct --phenoFile "$data/pheno_ct.txt"
run qt 3 --qt --phenoFile "$data/pheno_qt.txt" --phenoCol y1
exit $fail
