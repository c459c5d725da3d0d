#!/bin/bash
# Thread scaling of the whole of step 1: 1 against 8 threads (THREADS) on
# plink2 --dummy data of N samples x 100,000 variants (BENCH_M), --bsize 1000,
# for a quantitative trait (5-fold level 0) and, at N = 500, a binary one
# (leave-one-out level 0, the automatic choice under 5,000 samples). The two
# thread counts run interleaved (1, 8, 1, 8, ...) REPS times each, for a
# shared machine; prints every wall time with its CPU time (on standard
# error), the medians, their ratio (target: 8 threads at most 0.25x of 1)
# and the load average before and after.
#   usage: bench/step1/threads_bench.sh N [quorvel binary]
#   environment: THREADS (8), REPS (3), BENCH_M (100000), BENCH_DIR (kept; a
#   scratch folder under /tmp otherwise), TRAITS ("qt bt" at N < 5000, else "qt")
# Needs plink2, /usr/bin/time and /usr/bin/python3 with numpy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
N=$1
bin=$(realpath "${2:-$root/build/quorvel}")
threads=${THREADS:-8} reps=${REPS:-3} M=${BENCH_M:-100000}
if [ "$N" -lt 5000 ]; then traits=${TRAITS:-qt bt}; else traits=${TRAITS:-qt}; fi
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/quorvel_bench_threads.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
if [ ! -s geno.bed ] || [ ! -s pheno1.txt ] || [ "$(wc -l < geno.bim)" != "$M" ] ||
   [ "$(wc -l < geno.fam)" != "$N" ]; then
  "$root/bench/step1/make_data.sh" "$N" "$M" 4
fi
if [ ! -s pheno_bt.txt ]; then  # cases: the upper 30% of the first trait
  /usr/bin/python3 - <<'PY'
rows = [l.split() for l in open("pheno1.txt")]
vals = sorted(float(r[2]) for r in rows[1:])
cut = vals[int(0.7 * len(vals))]
with open("pheno_bt.txt", "w") as f:
    f.write("FID IID B1\n")
    for r in rows[1:]:
        f.write(f"{r[0]} {r[1]} {int(float(r[2]) >= cut)}\n")
PY
fi
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
run() {  # trait, threads -> wall seconds
  local opt=(--phenoFile pheno1.txt --cv 5)
  [ "$1" = bt ] && opt=(--bt --phenoFile pheno_bt.txt)
  /usr/bin/time -f "%e %U %S" -o time.txt "$bin" --step 1 --bed geno "${opt[@]}" --bsize 1000 \
    --threads "$2" --out run_$1_$2 > run_$1_$2.out 2>&1 || { tail -5 run_$1_$2.out; exit 1; }
  awk '{print $1}' time.txt
  awk -v t="$2" -v tr="$1" '{printf "  %s at %s threads: wall %.2f s, CPU %.2f s (user %.2f, system %.2f)\n", tr, t, $1, $2 + $3, $2, $3}' time.txt >&2
}
for t in $traits; do
  one=() many=()
  for ((r = 0; r < reps; r++)); do
    one+=("$(run "$t" 1)")
    many+=("$(run "$t" "$threads")")
  done
  /usr/bin/python3 -c "
import statistics as s
a=[float(x) for x in '${one[*]}'.split()]; b=[float(x) for x in '${many[*]}'.split()]
print(f'N=$N $t: 1 thread {a} s, $threads threads {b} s; medians {s.median(a):.2f} / {s.median(b):.2f} s,'
      f' ratio {s.median(b)/s.median(a):.3f} (target <= 0.25)')"
  grep -h "blocks side by side" run_${t}_$threads.out || true
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
