#!/bin/bash
# Step-2 speed from BGEN against the same genotypes as .bed and .pgen, and
# against plink2 --glm on the same BGEN file (not a timed test).
# Data: plink2 --dummy 10,000 samples x 50,000 variants with dosages, written
# as an 8-bit zlib BGEN (layout 2) with its .bgi index, a .bed and a .pgen, in
# $WORK (default /tmp/quorvel_bench_bgen); one quantitative trait, 8 threads.
# The runs are interleaved (quorvel on each format, then plink2, REPS times)
# and the medians reported, with the nanoseconds per genotype of each format
# and the CPU seconds (steadier than the wall time on a busy machine).
# Usage: bgen_bench.sh path/to/quorvel [path/to/another/quorvel]
set -euo pipefail
Q=$(realpath "${1:?path to the quorvel binary}")
Q2=${2:+$(realpath "$2")}
W=${WORK:-/tmp/quorvel_bench_bgen}
T=${THREADS:-8}
REPS=${REPS:-5}
N=10000
M=50000
mkdir -p "$W"
cd "$W"
if [ ! -f g8.bgen.bgi ] || [ ! -f pheno.txt ] || [ ! -f p.pgen ]; then
  plink2 --dummy $N $M acgt pheno-ct=1 scalar-pheno dosage-freq=0.5 --seed 5 --make-pgen --out raw >/dev/null
  plink2 --pfile raw --export bgen-1.2 bits=8 ref-first --out g8 >/dev/null
  plink2 --pfile raw --make-bed --out g >/dev/null
  "${BGI_TOOL:-/work/shared/tools/make_bgi.sh}" g8.bgen
  awk 'BEGIN{print "FID IID y1"} NR>1{print "0", $1, $3}' raw.psam > pheno.txt
  awk 'BEGIN{print "#FID\tIID\tSEX\tPHENO1"} NR>1{print "0\t" $1 "\t" $2 "\t" $3}' raw.psam > p.psam
  cp raw.pgen p.pgen
  cp raw.pvar p.pvar
fi

# wall seconds, peak resident kB and CPU seconds (user + system) of a command
wall() {
  /usr/bin/time -f "%e %M %U %S" -o time.txt "$@" >/dev/null 2>&1
  awk '{print $1, $2, $3 + $4}' time.txt
}
median() { sort -g | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

common=(--step 2 --phenoFile pheno.txt --ignore-pred --bsize 1000 --threads "$T")
bins=("$Q")
[ -n "$Q2" ] && bins+=("$Q2")
: > runs.txt
for r in $(seq "$REPS"); do
  for b in "${!bins[@]}"; do
    B=${bins[$b]}
    echo "q$b bgen $(wall "$B" --bgen g8.bgen --sample g8.sample --ref-first "${common[@]}" --out qb$b)" >> runs.txt
    echo "q$b bed $(wall "$B" --bed g "${common[@]}" --out qd$b)" >> runs.txt
    echo "q$b pgen $(wall "$B" --pgen p "${common[@]}" --out qp$b)" >> runs.txt
  done
  echo "plink2 bgen $(OPENBLAS_NUM_THREADS=1 wall plink2 --bgen g8.bgen ref-first --sample g8.sample \
    --pheno pheno.txt --glm omit-ref allow-no-covars --threads "$T" --out pb)" >> runs.txt
done
p2=$(awk '$1=="plink2"{print $3}' runs.txt | median)
p2cpu=$(awk '$1=="plink2"{print $5}' runs.txt | median)
echo "plink2 --glm on the BGEN: ${p2}s, cpu ${p2cpu}s (median of $REPS)"
for b in "${!bins[@]}"; do
  echo "quorvel ${bins[$b]}:"
  for f in bgen bed pgen; do
    t=$(awk -v q="q$b" -v f=$f '$1==q && $2==f{print $3}' runs.txt | median)
    rss=$(awk -v q="q$b" -v f=$f '$1==q && $2==f{print $4}' runs.txt | median)
    cpu=$(awk -v q="q$b" -v f=$f '$1==q && $2==f{print $5}' runs.txt | median)
    echo "  $f: ${t}s  $(echo "scale=3; $t * 1000000000 / ($N * $M)" | bc) ns/genotype  peak ${rss} kB  vs plink2: $(echo "scale=3; $t / $p2" | bc)  cpu ${cpu}s"
  done
done
echo "load: $(uptime)"
