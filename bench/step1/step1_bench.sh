#!/bin/bash
# Whole-of-step-1 benchmark for quantitative traits: 10,000 samples x 100,000
# variants by default (plink2 --dummy in a scratch folder under /tmp, removed
# at the end; a folder given by STEP1_BENCH_DIR is kept and its data of the
# same size reused), --bsize 1000, 5 folds, 1 and 10 traits. One run of step 1 per
# case; the log's timings split it into level 0 (block reads, residualisation,
# cross-products, level-0 ridge) and level 1 (per-trait level-1 fits,
# predictions and LOCO files). Prints the wall time, both parts and the
# level-1 share. Target: level 1 adds less than 20% to level 0's time.
#   usage: bench/step1/step1_bench.sh [quorvel binary]
#   environment: THREADS (8), BENCH_N (10000), BENCH_M (100000)
# Needs plink2, /usr/bin/time and /usr/bin/python3 with numpy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/quorvel}
threads=${THREADS:-8}
N=${BENCH_N:-10000} M=${BENCH_M:-100000} S=1000 K=5
if [ -n "${STEP1_BENCH_DIR:-}" ]; then  # a given folder is kept, its data reused
  work=$STEP1_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/step1_bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

if [ ! -s geno.bed ] || [ ! -s pheno1.txt ] || [ ! -s pheno10.txt ] ||
   [ "$(wc -l < geno.bim)" != "$M" ] || [ "$(wc -l < geno.fam)" != "$N" ]; then
  "$root/bench/step1/make_data.sh" "$N" "$M" "$threads"
fi

run() {  # $1 = number of traits
  local P=$1
  /usr/bin/time -v "$bin" --step 1 --bed geno --phenoFile pheno$P.txt --bsize $S --cv $K \
    --threads "$threads" --out run$P > run$P.out 2> run$P.time ||
    { tail -5 run$P.out run$P.time; exit 1; }
  local wall
  wall=$(grep "Elapsed (wall clock)" run$P.time | awk '{print $NF}' |
         awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
  read -r l0 l1 < <(/usr/bin/python3 "$root/bench/step1/level_split.py" run$P.log)
  awk -v P="$P" -v w="$wall" -v a="$l0" -v b="$l1" 'BEGIN {
    printf "P=%2d  wall %8.2f s  level 0 %8.2f s  level 1 %6.2f s  level 1 / level 0 = %5.1f%% (target < 20%%)\n",
      P, w, a, b, 100 * b / a }'
}
run 1
run 10
