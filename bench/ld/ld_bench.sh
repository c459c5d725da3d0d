#!/bin/bash
# LD-matrix speed against plink1.9 --r square (not a timed test).
# Data: plink2 --dummy 5,000 samples x 5,000 variants of one chromosome in
# $WORK (default /tmp/quorvel_bench_ld), 3% missing calls; every variant
# listed in --ld-extract.
# Usage: ld_bench.sh path/to/quorvel [repeats]
# Prints the load, then per repeat the wall seconds of:
#   plink1.9 --r square (text r matrix), plink1.9 --r2 square,
#   quorvel binary R^2 (default layout), quorvel --output-corr-text,
#   quorvel on the same data as an 8-bit BGEN file (dosage road, binary).
set -euo pipefail
Q=$(realpath "${1:?path to the quorvel binary}")
R=${2:-3}
W=${WORK:-/tmp/quorvel_bench_ld}
T=${THREADS:-8}
mkdir -p "$W"
cd "$W"
if [ ! -f d.bed ]; then
  plink2 --dummy 5000 5000 0.03 acgt --seed 5 --make-bed --out raw >/dev/null
  awk 'BEGIN{OFS="\t"} {print 1, $2, $3, NR, $5, $6}' raw.bim > d.bim
  cp raw.bed d.bed
  awk 'BEGIN{OFS="\t"} {print "f" NR, "i" NR, 0, 0, 2, -9}' raw.fam > d.fam
  awk '{print "sv", $2}' d.bim > list.txt
  plink2 --bfile d --export bgen-1.2 bits=8 ref-first --out d >/dev/null
fi
secs() { /usr/bin/time -f "%e" -o t.txt "$@" >/dev/null 2>&1; cat t.txt; }
echo "load: $(uptime)"
for i in $(seq 1 "$R"); do
  p=$(secs plink1.9 --bfile d --r square --threads "$T" --out pl)
  p2=$(secs plink1.9 --bfile d --r2 square --threads "$T" --out pl2)
  qb=$(secs "$Q" --bed d --compute-corr --ld-extract list.txt --bsize 1000 --threads "$T" --out qb)
  qt=$(secs "$Q" --bed d --compute-corr --ld-extract list.txt --bsize 1000 --output-corr-text --threads "$T" --out qt)
  qd=$(secs "$Q" --bgen d.bgen --sample d.sample --compute-corr --ld-extract list.txt --bsize 1000 --threads "$T" --out qd)
  echo "run $i: plink1.9 --r square ${p}s, --r2 square ${p2}s; quorvel binary ${qb}s, text ${qt}s, bgen dosages ${qd}s"
  awk -v p="$p" -v a="$qb" -v b="$qt" -v c="$qd" \
    'BEGIN{printf "  ratios to plink1.9 --r square: binary %.2f, text %.2f, bgen %.2f\n", a/p, b/p, c/p}'
done
echo "load: $(uptime)"
