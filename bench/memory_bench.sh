#!/bin/bash
# The memory report (" * approximate memory usage") of both steps against the
# peak resident memory of the run (/usr/bin/time), on the shapes of the step-1
# and step-2 benchmarks (not a timed test): step 1 at N = 500 and 5,000
# samples, --bsize 1000, a quantitative trait (5 folds) and a binary one
# (leave-one-out below 5,000 samples), in memory and with --lowmem, 1 and 8
# threads; step 2 at N = 5,000 (and the BGEN set of bgen_bench.sh when it is
# there): 1 and 10 quantitative traits, binary traits with --spa and with
# --firth --approx, a count trait, from .bed, .pgen and BGEN.
# Data: plink2 --dummy into $WORK (default /tmp/quorvel_bench_bgen/mem).
# Usage: memory_bench.sh path/to/quorvel     (environment: M1 = step-1
# variants, default 100000; M2 = step-2 variants, default 50000; STEP1_THREADS,
# default "1 8"; STEP1_LOWMEM=0 leaves out the --lowmem runs)
# Prints one line per shape: estimate, peak, estimate / peak.
set -euo pipefail
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_bgen/mem}
M1=${M1:-100000}
M2=${M2:-50000}
mkdir -p "$W"
cd "$W"

make_set() {  # prefix n m
  local p=$1 n=$2 m=$3
  [ -f "$p.bed" ] && [ "$(wc -l < "$p.bim")" = "$m" ] && return
  plink2 --dummy "$n" "$m" acgt pheno-ct=1 scalar-pheno dosage-freq=0.3 --seed 7 --make-pgen --out "$p" >/dev/null
  plink2 --pfile "$p" --make-bed --out "$p" >/dev/null
  awk 'BEGIN{OFS="\t"} {print "0", $2, 0, 0, 2, -9}' "$p.fam" > "$p.fam.tmp" && mv "$p.fam.tmp" "$p.fam"
  awk 'BEGIN{OFS="\t"; print "#FID", "IID", "SEX"} NR>1{print "0", $1, 2}' "$p.psam" > "$p.psam.tmp" && mv "$p.psam.tmp" "$p.psam"
  /usr/bin/python3 - "$p" <<'PY'
import random, sys
p = sys.argv[1]
random.seed(len(p))
ids = [l.split()[1] for l in open(p + ".fam")]
def table(name, header, row):
    with open(name, "w") as f:
        f.write("FID IID " + " ".join(header) + "\n")
        for i in ids:
            f.write("0 %s %s\n" % (i, " ".join(row())))
table(p + "_q1.txt", ["y1"], lambda: ["%.5f" % random.gauss(0, 1)])
table(p + "_q10.txt", ["y%d" % j for j in range(10)], lambda: ["%.5f" % random.gauss(0, 1) for _ in range(10)])
table(p + "_b1.txt", ["b1"], lambda: [str(int(random.random() < 0.2))])
table(p + "_b10.txt", ["b%d" % j for j in range(10)], lambda: [str(int(random.random() < 0.2)) for _ in range(10)])
table(p + "_c1.txt", ["k1"], lambda: [str(int(random.expovariate(1.0)))])
table(p + "_cov.txt", ["c1", "c2", "c3", "c4"], lambda: ["%.5f" % random.gauss(0, 1) for _ in range(4)])
PY
}

# estimate (bytes) and peak (bytes) of one run: label, then the arguments
measure() {
  local label=$1
  shift
  /usr/bin/time -f "%M" -o mem_time.txt "$Q" "$@" --out mem_run >/dev/null 2>&1 || { echo "$label: run failed"; return; }
  local peak est
  peak=$(( $(tail -1 mem_time.txt) * 1024 ))
  est=$(grep -o "approximate memory usage : [0-9]*[MG]B" mem_run.log | head -1 |
        awk '{v=$5; u=substr(v, length(v)-1); v=substr(v, 1, length(v)-2); print v * (u == "GB" ? 1e9 : 1e6)}')
  printf "%-58s estimate %8.1f MB  peak %8.1f MB  ratio %.2f\n" "$label" "$(echo "$est / 1000000" | bc -l)" \
    "$(echo "$peak / 1000000" | bc -l)" "$(echo "$est / $peak" | bc -l)"
}

make_set s1_500 500 "$M1"
make_set s1_5000 5000 "$M1"
for n in 500 5000; do
  for t in ${STEP1_THREADS:-1 8}; do
    for kind in q b; do
      flag=""
      [ $kind = b ] && flag="--bt"
      lows=("" "--lowmem")
      [ "${STEP1_LOWMEM:-1}" = 0 ] && lows=("")
      for low in "${lows[@]}"; do
        measure "step1 N=$n $kind threads=$t $low" --step 1 --bed s1_$n --phenoFile s1_${n}_${kind}1.txt \
          --covarFile s1_${n}_cov.txt $flag --bsize 1000 --threads $t $low
      done
    done
  done
done

make_set s2_5000 5000 "$M2"
common=(--step 2 --ignore-pred --bsize 1000 --threads 8 --covarFile s2_5000_cov.txt)
for fmt in bed pgen; do
  measure "step2 $fmt qt 1 trait" "${common[@]}" --$fmt s2_5000 --phenoFile s2_5000_q1.txt
  measure "step2 $fmt qt 10 traits" "${common[@]}" --$fmt s2_5000 --phenoFile s2_5000_q10.txt
  measure "step2 $fmt bt --spa 1 trait" "${common[@]}" --$fmt s2_5000 --phenoFile s2_5000_b1.txt --bt --spa
  measure "step2 $fmt bt --spa 10 traits" "${common[@]}" --$fmt s2_5000 --phenoFile s2_5000_b10.txt --bt --spa
  measure "step2 $fmt bt --firth --approx 10 traits" "${common[@]}" --$fmt s2_5000 --phenoFile s2_5000_b10.txt \
    --bt --firth --approx
  measure "step2 $fmt ct 1 trait" "${common[@]}" --$fmt s2_5000 --phenoFile s2_5000_c1.txt --ct
done
B=${BGEN_WORK:-/tmp/quorvel_bench_bgen}
if [ -f "$B/g8.bgen.bgi" ]; then
  measure "step2 bgen 8-bit N=10000 qt 1 trait" --step 2 --ignore-pred --bsize 1000 --threads 8 \
    --bgen "$B/g8.bgen" --sample "$B/g8.sample" --ref-first --phenoFile "$B/pheno.txt"
fi
echo "load: $(uptime)"
