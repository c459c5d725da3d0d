#!/bin/bash
# Level-1 benchmark of binary traits: step 1 on 10,000 samples x 100,000
# variants by default (the data of make_data.sh, in a scratch folder under
# /tmp removed at the end; a folder given by STEP1_BENCH_DIR is kept and its
# data of the same size reused), --bsize 1000, one binary trait (about 10%
# cases: the top tenth of a normal trait), in K-fold (5 folds) and
# leave-one-out form. The log's timings split each run into level 0 and
# level 1 (level-1 fits, predictions and LOCO files). Prints the wall time,
# both parts and the level-1 share, with the machine's load.
# Targets: level 1 adds at most 50% to level 0 in K-fold form, at most 2x
# with --loocv.
#   usage: bench/step1/l1_bench.sh [quorvel binary]
#   environment: THREADS (8), BENCH_N (10000), BENCH_M (100000), REPEAT (1)
# Needs plink2, /usr/bin/time and /usr/bin/python3 with numpy (make_data.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/quorvel}
threads=${THREADS:-8}
N=${BENCH_N:-10000} M=${BENCH_M:-100000} S=1000 K=5 R=${REPEAT:-1}
if [ -n "${STEP1_BENCH_DIR:-}" ]; then
  work=$STEP1_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/l1_bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
if [ ! -s geno.bed ] || [ ! -s pheno1.txt ] ||
   [ "$(wc -l < geno.bim)" != "$M" ] || [ "$(wc -l < geno.fam)" != "$N" ]; then
  "$root/bench/step1/make_data.sh" "$N" "$M" "$threads"
fi
awk 'NR == 1 { print "FID IID B"; next } { print $1, $2, ($3 > 1.2815516 ? 1 : 0) }' pheno1.txt > bt.txt

run() {  # $1 = label, then extra options
  local label=$1; shift
  /usr/bin/time -v "$bin" --step 1 --bed geno --phenoFile bt.txt --bt --bsize $S --cv $K \
    --threads "$threads" --out "$label" "$@" > "$label.out" 2> "$label.time" ||
    { tail -5 "$label.out" "$label.time"; exit 1; }
  local wall
  wall=$(grep "Elapsed (wall clock)" "$label.time" | awk '{print $NF}' |
         awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
  read -r l0 l1 < <(/usr/bin/python3 "$root/bench/step1/level_split.py" "$label.log")
  awk -v L="$label" -v w="$wall" -v a="$l0" -v b="$l1" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    printf "%-8s wall %8.2f s  level 0 %8.2f s  level 1 %7.2f s  level 1 / level 0 = %6.1f%%  (load %s)\n",
      L, w, a, b, 100 * b / a, load }'
}
for r in $(seq 1 "$R"); do
  run kfold
  run loocv --loocv
done
