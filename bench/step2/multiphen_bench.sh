#!/bin/bash
# MultiPhen mode speed (not a timed test): the default test
# ("nocov_score_offset") on 5,000 samples x 50,000 variants (plink2 --dummy,
# as run_bench.sh) with 4 covariates; 5 traits on 1 and $THREADS threads, and
# the time per variant for 1, 2, 5 and 10 traits.
# Data in $WORK (default /tmp/quorvel_bench_mphen). Runs are interleaved
# (1 thread, T threads, 1 thread, ...) $REPS times; medians are printed, with
# the load average before the runs.
# Usage: multiphen_bench.sh path/to/quorvel
set -euo pipefail
DUMMY=$(realpath "$(dirname "$0")/make_dummy.sh")
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_mphen}
T=${THREADS:-8}
REPS=${REPS:-3}
mkdir -p "$W"
cd "$W"
if [ ! -f d.bed ] || [ ! -f pheno10.txt ]; then
  "$DUMMY" 5000 50000 3 scalar-pheno
  /usr/bin/python3 - <<'PY'
import random
random.seed(9)
n = 5000
C = [[random.gauss(0, 1) for _ in range(4)] for _ in range(n)]
B = [[random.gauss(0, 1) for _ in range(10)] for _ in range(4)]
Y = [[0.3 * sum(C[i][k] * B[k][j] for k in range(4)) + random.gauss(0, 1) for j in range(10)] for i in range(n)]
with open("covar.txt", "w") as f:
    f.write("FID IID c1 c2 c3 c4\n")
    for i in range(n):
        f.write("f%d i%d %s\n" % (i + 1, i + 1, " ".join("%.6f" % v for v in C[i])))
for cols in (1, 2, 5, 10):
    with open("pheno%d.txt" % cols, "w") as f:
        f.write("FID IID " + " ".join("y%d" % (j + 1) for j in range(cols)) + "\n")
        for i in range(n):
            f.write("f%d i%d %s\n" % (i + 1, i + 1, " ".join("%.6f" % v for v in Y[i][:cols])))
PY
fi

run() {  # traits threads -> wall seconds (CPU seconds, user + system, in cpu.txt)
  /usr/bin/time -f "%e %U %S" -o time.txt "$Q" --step 2 --bed d --phenoFile "pheno$1.txt" --covarFile covar.txt \
    --ignore-pred --multiphen --strict --bsize 1000 --threads "$2" --out "m$1_t$2" >/dev/null 2>&1
  awk '{printf "%.2f\n", $2 + $3}' time.txt >>cpu.txt
  cut -d' ' -f1 time.txt
}
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
speedup() {
  one=() many=() cpu1=() cpuT=()
  for r in $(seq "$REPS"); do
    : >cpu.txt
    one+=("$(run 5 1)")
    many+=("$(run 5 "$T")")
    cpu1+=("$(sed -n 1p cpu.txt)")
    cpuT+=("$(sed -n 2p cpu.txt)")
  done
  t1=$(printf '%s\n' "${one[@]}" | median)
  tT=$(printf '%s\n' "${many[@]}" | median)
  cmp -s m5_t1.quorvel "m5_t$T.quorvel" && same=yes || same=NO
  echo "5 traits: 1 thread ${t1}s, $T threads ${tT}s, speed-up $(echo "scale=2; $t1/$tT" | bc)," \
    "same results: $same; per variant on $T threads: $(echo "scale=2; $tT*1000000/50000" | bc) us;" \
    "CPU seconds 1 thread $(printf '%s\n' "${cpu1[@]}" | median), $T threads $(printf '%s\n' "${cpuT[@]}" | median)"
}
[ "${SKIP_SPEEDUP:-0}" = 1 ] || speedup
for k in ${TRAITS:-1 2 5 10}; do
  ts=()
  : >cpu.txt
  for r in $(seq "$REPS"); do ts+=("$(run "$k" "$T")"); done
  tk=$(printf '%s\n' "${ts[@]}" | median)
  ck=$(median <cpu.txt)
  echo "traits=$k, $T threads: ${tk}s, $(echo "scale=2; $tk*1000000/50000" | bc) us per variant;" \
    "CPU ${ck}s, $(echo "scale=2; $ck*1000000/50000" | bc) CPU us per variant" \
    "($(awk 'NR > 1 && $9 != "NA" && $9 > 3' "m${k}_t$T.quorvel" | wc -l) with LOG10P above 3)"
done
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
