#!/bin/bash
# Cost of the joint tests (not a timed test): the mask benchmark set of
# run_bench.sh (run it first to make the data) tested with burden masks only
# and with "--joint minp,acat,ftest,gates,sbat", interleaved (A B A B ...),
# one quantitative trait, THREADS threads (default 8), REPEAT pairs (default 3).
# Prints each run's wall time, peak RSS and CPU time with the load average,
# then the medians and the ratio joint / burden.
# NB (default all) limits the run to the first NB sets; JOINT (default
# minp,acat,ftest,gates,sbat) sets the joint tests; outputs go to OUT
# (default a new temporary directory), the data set is only read. CPUS (a
# taskset list, e.g. 0-7) confines both runs to those processors, to see the
# runs on a machine of that size beside other work.
# Usage: run_joint_bench.sh path/to/quorvel   (GENES, THREADS, REPEAT, NB, JOINT, CPUS, WORK, OUT in the environment)
set -euo pipefail
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_masks}
T=${THREADS:-8}
G=${GENES:-20000}
R=${REPEAT:-3}
J=${JOINT:-minp,acat,ftest,gates,sbat}
O=${OUT:-$(mktemp -d /tmp/joint_bench.XXXXXX)}
mkdir -p "$O"
[ -f "$W"/d$G.bed ] || { echo "no data in $W: run bench/masks/run_bench.sh first" >&2; exit 1; }
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$O"/time.txt "${pin[@]}" "$@" >/dev/null 2>&1
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$O"/time.txt
}
common=(--step 2 --bed "$W"/d$G --phenoFile "$W"/pheno.txt --covarFile "$W"/covar.txt --ignore-pred --threads "$T"
        --set-list "$W"/sets$G.txt --anno-file "$W"/anno$G.txt --mask-def "$W"/masks.txt --aaf-bins 0.001,0.01 --seed 1)
[ -n "${NB:-}" ] && common+=(--nb "$NB")
bw=(); jw=()
for r in $(seq "$R"); do
  read bt bm bc <<<"$(measure "$Q" "${common[@]}" --out "$O"/burden)"
  echo "run $r burden: ${bt}s ${bm}kB cpu ${bc}s (load $(uptime | sed 's/.*load average: //'))"
  read jt jm jc <<<"$(measure "$Q" "${common[@]}" --joint "$J" --out "$O"/joint)"
  echo "run $r joint:  ${jt}s ${jm}kB cpu ${jc}s (load $(uptime | sed 's/.*load average: //'))"
  bw+=("$bt"); jw+=("$jt")
done
med() { printf "%s\n" "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
mb=$(med "${bw[@]}"); mj=$(med "${jw[@]}")
echo "genes=$G sets=${NB:-all} threads=$T cpus=${CPUS:-all} median burden ${mb}s joint ${mj}s ratio joint/burden $(echo "scale=3; $mj/$mb" | bc) (joint $J; outputs in $O)"
