#!/bin/bash
# Step-2 files from BGEN input written by two builds, compared byte for byte
# (not a timed test): 8-bit zlib and 8-bit zstd (fast reader) and 16-bit zlib
# (general reader); every trait type, with missing phenotypes (samples not
# analysed), a --keep subset, the dominant and recessive codings, the first
# allele counted, every sample analysed, 1 and 3 threads.
# Data: plink2 --dummy 2,000 x 3,000 with 5% missing genotypes and dosages
# into $WORK (default /tmp/quorvel_bench_bgen/cmp).
# Usage: compare_bgen.sh path/to/quorvel-before path/to/quorvel-after
set -euo pipefail
A=$(realpath "${1:?first quorvel binary}")
B=$(realpath "${2:?second quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_bgen/cmp}
mkdir -p "$W"
cd "$W"
if [ ! -f z8.bgen.bgi ] || [ ! -f keep.txt ]; then
  plink2 --dummy 2000 3000 0.05 acgt pheno-ct=1 scalar-pheno dosage-freq=0.5 --seed 11 --make-pgen --out raw >/dev/null
  plink2 --pfile raw --export bgen-1.2 bits=8 ref-first --out g8 >/dev/null
  plink2 --pfile raw --export bgen-1.2 bits=16 ref-first --out g16 >/dev/null
  plink2 --pfile raw --export bgen-1.3 bits=8 ref-first --out z8 >/dev/null
  for f in g8 g16 z8; do "${BGI_TOOL:-/work/shared/tools/make_bgi.sh}" $f.bgen; done
  /usr/bin/python3 - <<'PY'
import random
random.seed(3)
ids = [l.split()[0] for l in open("raw.psam") if not l.startswith("#")]
def na(v):
    return v if random.random() > 0.05 else "NA"
with open("q.txt", "w") as f:
    f.write("FID IID y1 y2\n")
    for i in ids: f.write("0 %s %s %.5f\n" % (i, na("%.5f" % random.gauss(0, 1)), random.gauss(0, 1)))
with open("b.txt", "w") as f:
    f.write("FID IID b1 b2\n")
    for i in ids: f.write("0 %s %s %d\n" % (i, na(str(int(random.random() < 0.2))), int(random.random() < 0.1)))
with open("c.txt", "w") as f:
    f.write("FID IID k1\n")
    for i in ids: f.write("0 %s %d\n" % (i, int(random.expovariate(1.0))))
with open("cov.txt", "w") as f:
    f.write("FID IID c1 c2\n")
    for i in ids: f.write("0 %s %.5f %.5f\n" % (i, random.gauss(0, 1), random.gauss(0, 1)))
with open("keep.txt", "w") as f:
    for i in ids:
        if random.random() < 0.7: f.write("0 %s\n" % i)
PY
fi

fail=0
n=0
run_case() {  # name, then the arguments
  local name=$1
  shift
  rm -rf out_a out_b
  mkdir -p out_a out_b
  "$A" "$@" --out out_a/r >/dev/null 2>&1 || true
  "$B" "$@" --out out_b/r >/dev/null 2>&1 || true
  n=$((n + 1))
  local files
  files=$(cd out_a && ls | grep -v '\.log$' || true)
  if [ -z "$files" ]; then
    echo "NO OUTPUT $name"
    fail=$((fail + 1))
    return
  fi
  for f in $files; do
    if ! cmp -s "out_a/$f" "out_b/$f"; then
      echo "DIFFERS $name: $f"
      fail=$((fail + 1))
      return
    fi
  done
}

for file in g8 z8 g16; do
  base=(--step 2 --bgen $file.bgen --sample $file.sample --ref-first --ignore-pred --bsize 200 --covarFile cov.txt)
  for t in 1 3; do
    run_case "$file qt t=$t" "${base[@]}" --phenoFile q.txt --threads $t
    run_case "$file bt spa t=$t" "${base[@]}" --phenoFile b.txt --bt --spa --threads $t
    run_case "$file bt firth approx t=$t" "${base[@]}" --phenoFile b.txt --bt --firth --approx --threads $t
    run_case "$file ct t=$t" "${base[@]}" --phenoFile c.txt --ct --threads $t
  done
  run_case "$file qt keep" "${base[@]}" --phenoFile q.txt --keep keep.txt --threads 3
  run_case "$file bt keep" "${base[@]}" --phenoFile b.txt --bt --keep keep.txt --threads 3
  run_case "$file qt dominant" "${base[@]}" --phenoFile q.txt --test dominant --threads 3
  run_case "$file qt recessive" "${base[@]}" --phenoFile q.txt --test recessive --threads 3
  run_case "$file qt no ref-first" --step 2 --bgen $file.bgen --sample $file.sample --ignore-pred --bsize 200 \
    --phenoFile q.txt --threads 3
  # Every sample analysed (no missing trait value): the vectorised sample loop.
  run_case "$file qt all analysed" "${base[@]}" --phenoFile c.txt --threads 3
  run_case "$file qt all analysed no ref-first" --step 2 --bgen $file.bgen --sample $file.sample --ignore-pred \
    --bsize 200 --phenoFile c.txt --threads 1
done
echo "$n cases, $fail differ"
[ $fail -eq 0 ]
