#!/bin/bash
# Two quorvel binaries side by side on the binary-trait runs of run_bench.sh
# (1 and 10 traits, --spa, 8 threads), alternating run by run so that both
# see the same machine load; each round prints wall and CPU seconds, the
# ratio 10 traits / 1 trait of each binary and the load, and the result
# files of the two binaries are compared byte for byte.
# Usage: compare_binary.sh path/to/quorvel-A path/to/quorvel-B [rounds]
# Needs the data of run_bench.sh in $WORK (default /tmp/quorvel_bench_step2).
set -euo pipefail
A=$(realpath "${1:?first quorvel binary}")
B=$(realpath "${2:?second quorvel binary}")
R=${3:-3}
W=${WORK:-/tmp/quorvel_bench_step2}
T=${THREADS:-8}
cd "$W"
[ -f pheno_bt10.txt ] || { echo "run bench/step2/run_bench.sh first (it writes the data)"; exit 1; }
run() {  # binary, traits, output prefix -> "wall cpu"
  /usr/bin/time -f "%e %U %S" -o cmp_time.txt "$1" --step 2 --bed d --phenoFile "pheno_bt$2.txt" \
    --covarFile covar.txt --ignore-pred --bt --spa --bsize 1000 --threads "$T" --out "$3" >/dev/null 2>&1
  awk '{printf "%s %.2f", $1, $2 + $3}' cmp_time.txt
}
for r in $(seq 1 "$R"); do
  line=""
  for name in A B; do
    bin=$([ $name = A ] && echo "$A" || echo "$B")
    read w1 c1 <<<"$(run "$bin" 1 "cmp_${name}1")"
    read w10 c10 <<<"$(run "$bin" 10 "cmp_${name}10")"
    line+="$name: 1 trait ${w1}s (cpu ${c1}s), 10 traits ${w10}s (cpu ${c10}s), ratio $(echo "scale=2; $w10/$w1" | bc)  "
  done
  echo "$line load $(cut -d' ' -f1 /proc/loadavg)"
done
same=yes
for f in cmp_A1_b1.quorvel $(ls cmp_A10_b*.quorvel); do
  cmp -s "$f" "${f/cmp_A/cmp_B}" || { same=no; echo "differs: $f"; }
done
echo "result files identical: $same"
