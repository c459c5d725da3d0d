#!/bin/bash
# Speed of the gene-based tests (not a timed test), on the data set of
# bench/masks/run_bench.sh (GENES genes of 5 to 100 rare variants on 5,000
# samples; made there if missing, which needs python3-numpy): "--vc-tests skato,acato" for one
# quantitative trait against the burden-only run of the same masks, ten
# traits against one, and THREADS threads against one.
# Usage: run_bench.sh path/to/quorvel   (GENES, THREADS in the environment)
# Prints wall time, peak RSS and CPU time of each run and the ratios. Wall
# times need an otherwise idle machine; `uptime` is printed with each figure.
set -euo pipefail
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_masks}
T=${THREADS:-8}
G=${GENES:-20000}
here=$(dirname "$(realpath "$0")")
if [ ! -f "$W/d$G.bed" ]; then
  WORK=$W GENES=$G REPEAT=0 bash "$here/../masks/run_bench.sh" "$Q"
fi
cd "$W"
if [ ! -f pheno10.txt ]; then
  awk 'BEGIN{srand(11)} NR==1{printf "FID IID"; for(i=1;i<=10;i++) printf " y%d", i; print ""; next}
       {printf "%s %s", $1, $2; for(i=1;i<=10;i++) printf " %.6f", $3 + rand() - 0.5; print ""}' pheno.txt > pheno10.txt
fi
measure() {
  /usr/bin/time -f "%e %M %U %S" -o time.txt "$@" >/dev/null 2>&1
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' time.txt
}
run() {  # threads pheno extra...
  local t=$1 ph=$2
  shift 2
  measure "$Q" --step 2 --bed d$G --phenoFile "$ph" --covarFile covar.txt --ignore-pred --threads "$t" \
    --set-list sets$G.txt --anno-file anno$G.txt --mask-def masks.txt --aaf-bins 0.001,0.01 --out vc "$@"
}
report() {  # name "wall rss cpu"
  read -r wt wm wc <<<"$2"
  echo "$1: ${wt}s peak ${wm}kB cpu ${wc}s (load $(uptime | sed 's/.*load average: //'))"
}
b=$(run "$T" pheno.txt); report "burden only, 1 trait, $T threads" "$b"
v=$(run "$T" pheno.txt --vc-tests skato,acato); report "skato,acato, 1 trait, $T threads" "$v"
v10=$(run "$T" pheno10.txt --vc-tests skato,acato); report "skato,acato, 10 traits, $T threads" "$v10"
v1=$(run 1 pheno.txt --vc-tests skato,acato); report "skato,acato, 1 trait, 1 thread" "$v1"
w() { echo "$1" | cut -d' ' -f1; }
echo "ratios: vc/burden $(echo "scale=2; $(w "$v")/$(w "$b")" | bc)  10 traits/1 $(echo "scale=2; $(w "$v10")/$(w "$v")" | bc)  1 thread/$T $(echo "scale=2; $(w "$v1")/$(w "$v")" | bc)"
