#!/bin/bash
# Speed of the gene-based tests (not a timed test), on the data set of
# bench/masks/run_bench.sh (GENES genes of 5 to 100 rare variants on 5,000
# samples; made there if missing, which needs python3-numpy): "--vc-tests skato,acato" for one
# quantitative trait against the burden-only run of the same masks, ten
# traits against one, and THREADS threads against one. The gene-based tests
# add the masks of their own allele-frequency cut-off ("--vc-maxAAF", 1 by
# default) to those of "--aaf-bins", with their burden lines; the burden-only
# run of the same masks therefore takes that cut-off too (its burden lines are
# those of the gene-based run). The burden-only run of "--aaf-bins" alone is
# printed as well.
# Usage: run_bench.sh path/to/quorvel   (GENES, THREADS, SETS, OUT in the environment)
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
# Outputs go to $OUT (default: a new temporary directory); the data set is
# only read (SETS=n takes its first n genes, as a slice).
O=${OUT:-$(mktemp -d /tmp/quorvel_vc_bench.XXXXXX)}
mkdir -p "$O"
S="$W/sets$G.txt"
if [ -n "${SETS:-}" ]; then
  head -n "$SETS" "$S" > "$O/sets.txt"
  S="$O/sets.txt"
fi
P10="$W/pheno10.txt"
if [ ! -f "$P10" ]; then
  P10="$O/pheno10.txt"
  awk 'BEGIN{srand(11)} NR==1{printf "FID IID"; for(i=1;i<=10;i++) printf " y%d", i; print ""; next}
       {printf "%s %s", $1, $2; for(i=1;i<=10;i++) printf " %.6f", $3 + rand() - 0.5; print ""}' "$W/pheno.txt" > "$P10"
fi
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$O/time.txt" "$@" >/dev/null 2>&1
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$O/time.txt"
}
run() {  # threads pheno extra...
  local t=$1 ph=$2
  shift 2
  measure "$Q" --step 2 --bed "$W/d$G" --phenoFile "$ph" --covarFile "$W/covar.txt" --ignore-pred --threads "$t" \
    --set-list "$S" --anno-file "$W/anno$G.txt" --mask-def "$W/masks.txt" --out "$O/vc" "$@"
}
report() {  # name "wall rss cpu"
  read -r wt wm wc <<<"$2"
  echo "$1: ${wt}s peak ${wm}kB cpu ${wc}s (estimate$(grep -h "approximate memory" "$O/vc.log" | sed 's/.*://'); load $(uptime | sed 's/.*load average: //'))"
}
bins=0.001,0.01
b2=$(run "$T" "$W/pheno.txt" --aaf-bins $bins); report "burden only, --aaf-bins $bins, 1 trait, $T threads" "$b2"
b=$(run "$T" "$W/pheno.txt" --aaf-bins $bins,1); report "burden only, same masks (--aaf-bins $bins,1), 1 trait, $T threads" "$b"
awk '$8 == "ADD"' "$O/vc_y1.quorvel" > "$O/burden_lines.txt"
v=$(run "$T" "$W/pheno.txt" --aaf-bins $bins --vc-tests skato,acato); report "skato,acato, 1 trait, $T threads" "$v"
if awk '$8 == "ADD"' "$O/vc_y1.quorvel" | cmp -s - "$O/burden_lines.txt"; then
  echo "  (its burden lines are those of the burden-only run of the same masks)"
else
  echo "  WARNING: its burden lines differ from the burden-only run of the same masks"
fi
v10=$(run "$T" "$P10" --aaf-bins $bins --vc-tests skato,acato); report "skato,acato, 10 traits, $T threads" "$v10"
v1=$(run 1 "$W/pheno.txt" --aaf-bins $bins --vc-tests skato,acato); report "skato,acato, 1 trait, 1 thread" "$v1"
w() { echo "$1" | cut -d' ' -f1; }
echo "ratios: vc/burden of the same masks $(echo "scale=2; $(w "$v")/$(w "$b")" | bc) (vc/burden of --aaf-bins $bins $(echo "scale=2; $(w "$v")/$(w "$b2")" | bc))  10 traits/1 $(echo "scale=2; $(w "$v10")/$(w "$v")" | bc)  1 thread/$T $(echo "scale=2; $(w "$v1")/$(w "$v")" | bc)"
