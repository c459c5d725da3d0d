#!/bin/bash
# Thread-count benchmark of steps 1 and 2 on a small cohort: 371 samples x
# 50,000 variants (plink2 --dummy, in a scratch folder under /tmp removed at
# the end; a folder given by THREADS_BENCH_DIR is kept and its data reused),
# one quantitative trait, --bsize 500, default OpenMP settings.
#  1. Each step alone at each thread count of COUNTS: wall and CPU time (user
#     + system) and their ratios to one thread. Targets: the wall time never
#     grows with the thread count (the largest count at most 1.0x one
#     thread), and CPU time at most 2x that of one thread.
#  2. RUNS runs of each step side by side at SIDE threads each, against one
#     such run alone: the slowest of them over the one alone. Target: 2.5x on
#     15 cores for 3 x 8 threads, whose ideal is 24 / 15 = 1.6x; elsewhere
#     the same headroom over the ideal, (2.5 / 1.6) x max(1, RUNS x SIDE /
#     cores): 4.7x for 3 x 8 threads on 8 cores.
#  3. The prediction and result files are compared byte for byte across all
#     thread counts and runs.
# The load average (uptime) is printed before and after: other work on the
# node changes every figure.
#   usage: bench/threads/threads_bench.sh [quorvel binary]
#   environment: COUNTS ("1 4 8 15"), RUNS (3), SIDE (8), BENCH_N (371),
#                BENCH_M (50000)
# Needs plink2, /usr/bin/time and /usr/bin/python3 with numpy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/quorvel}")
counts=${COUNTS:-"1 4 8 15"}
runs=${RUNS:-3} side=${SIDE:-8}
N=${BENCH_N:-371} M=${BENCH_M:-50000} S=500
if [ -n "${THREADS_BENCH_DIR:-}" ]; then
  work=$THREADS_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/threads_bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
if [ ! -s geno.bed ] || [ ! -s pheno1.txt ] ||
   [ "$(wc -l < geno.bim)" != "$M" ] || [ "$(wc -l < geno.fam)" != "$N" ]; then
  "$root/bench/step1/make_data.sh" "$N" "$M" 4 > /dev/null
fi
echo "load before: $(uptime)"

args() {  # $1 step, $2 threads, $3 output prefix: the run's arguments
  if [ "$1" = step1 ]; then
    echo --step 1 --bed geno --phenoFile pheno1.txt --bsize $S --threads "$2" --out "$3"
  else
    echo --step 2 --bed geno --phenoFile pheno1.txt --pred ref1_pred.list --bsize $S \
      --threads "$2" --out "$3"
  fi
}
timed() {  # $1 step, $2 threads, $3 prefix: prints "wall cpu"
  # shellcheck disable=SC2046
  /usr/bin/time -f "%e %U %S" -o "$3.time" "$bin" $(args "$@") > /dev/null ||
    { echo "FAIL: $1 at $2 threads" >&2; tail -3 "$3.log" >&2; exit 1; }
  awk '{ print $1, $2 + $3 }' "$3.time"
}
result_of() {  # the files a run's results are compared by
  if [ "$1" = step1 ]; then echo "$2_1.loco"; else echo "$2_Y1.quorvel"; fi
}

"$bin" $(args step1 1 ref1) > /dev/null  # the predictions step 2 reads
status=0
for st in step1 step2; do
  echo "== $st alone (threads: wall s, cpu s, wall / 1 thread, cpu / 1 thread)"
  w1=0 c1=0 ref=""
  for t in $counts; do
    read -r w c < <(timed $st "$t" "${st}_t$t")
    if [ -z "$ref" ]; then w1=$w c1=$c ref=$(result_of $st "${st}_t$t"); fi
    same=same
    cmp -s "$ref" "$(result_of $st "${st}_t$t")" || { same=DIFFERENT; status=1; }
    /usr/bin/python3 -c "print(f'  {$t:3d} threads: wall {$w:7.2f}  cpu {$c:7.2f}  wall x{$w/$w1:5.2f}  cpu x{$c/$c1:5.2f}  results $same')"
  done
  read -r wa ca < <(timed $st "$side" "${st}_alone")
  pids=()
  for r in $(seq 1 "$runs"); do
    timed $st "$side" "${st}_side$r" > "${st}_side$r.wc" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  worst=$(cat "${st}_side"*.wc | awk 'BEGIN { m = 0 } { if ($1 > m) m = $1 } END { print m }')
  for r in $(seq 1 "$runs"); do
    cmp -s "$ref" "$(result_of $st "${st}_side$r")" || { echo "  side-by-side run $r: results DIFFERENT"; status=1; }
  done
  /usr/bin/python3 - "$wa" "$worst" "$runs" "$side" "$(nproc)" <<'PY'
import sys
alone, worst, runs, side, cores = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
target = 2.5 / 1.6 * max(1.0, runs * side / cores)
print(f"  {runs} runs x {side} threads side by side: slowest {worst:.2f} s, one alone {alone:.2f} s: "
      f"x{worst / alone:.2f} (target <= {target:.2f} on {cores} cores)")
PY
done
echo "load after: $(uptime)"
exit $status
