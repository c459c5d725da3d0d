#!/bin/bash
# Interaction-test speed against plink2 --glm interaction (not a timed test):
# GxE of one quantitative trait with one covariate (quorvel's defaults: HC3,
# the heteroskedastic model below MAC 1000), and of one binary trait with
# "--firth" against plink2's firth-fallback.
# Data: plink2 --dummy 5,000 samples x 50,000 variants in $WORK (default
# /tmp/quorvel_bench_inter), the genotypes made as bench/step2/run_bench.sh makes
# them; the traits (about 10% cases) and the covariate drawn by R.
# The binaries run interleaved (A B A B ...) $REPS times; medians are printed
# with the load average, as the machine may be shared.
# SPLIT=1: instead, quorvel's wall split of both runs at 1 and $THREADS threads
# (wall, CPU, CPU/wall, the block loop as the sum of its block times, the null
# fits, and the rest: start-up, reading the inputs, the last writes).
# Usage: run_bench.sh path/to/quorvel
set -euo pipefail
DUMMY=$(realpath "$(dirname "$0")/../step2/make_dummy.sh")
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_inter}
T=${THREADS:-8}
REPS=${REPS:-3}
mkdir -p "$W"
cd "$W"
if [ ! -f d.bed ] || [ ! -f pheno_bt1_p2.txt ]; then
  "$DUMMY" 5000 50000 3 pheno-ct=14 scalar-pheno
  Rscript - <<'RS'
set.seed(9)
n <- 5000
C <- matrix(rnorm(n * 4), n)
y <- drop(C %*% rnorm(4)) * 0.3 + rnorm(n)
b <- as.integer(runif(n) < 1 / (1 + exp(-(-2.3 + 0.4 * y))))
id <- data.frame(FID = paste0("f", 1:n), IID = paste0("i", 1:n))
w <- function(d, f) write.table(d, f, quote = FALSE, row.names = FALSE)
w(cbind(id, c1 = sprintf("%.6f", C[, 1])), "covar1.txt")
w(cbind(id, y1 = sprintf("%.6f", y)), "pheno1.txt")
w(cbind(id, b1 = b), "pheno_bt1.txt")
w(cbind(id, b1 = b + 1), "pheno_bt1_p2.txt")
RS
fi

measure() {
  /usr/bin/time -f "%e %M %U %S" -o time.txt "$@" >/dev/null 2>&1
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' time.txt
}
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

run_pair() {  # label, quorvel arguments, plink2 arguments
  local label=$1 qa=$2 pa=$3 qs="" ps="" qc="" pc="" qm pm
  for r in $(seq "$REPS"); do
    read -r qt qm qu <<<"$(measure "$Q" $qa)"
    read -r pt pm pu <<<"$(OPENBLAS_NUM_THREADS=1 measure plink2 $pa)"
    qs="$qs $qt"
    ps="$ps $pt"
    qc="$qc $qu"
    pc="$pc $pu"
  done
  local q p cq cp
  q=$(echo $qs | tr ' ' '\n' | median)
  p=$(echo $ps | tr ' ' '\n' | median)
  cq=$(echo $qc | tr ' ' '\n' | median)
  cp=$(echo $pc | tr ' ' '\n' | median)
  # CPU seconds (user + system) are less sensitive to a loaded machine than the wall.
  echo "$label quorvel: ${q}s (${qs# }) ${qm}kB  plink2: ${p}s (${ps# }) ${pm}kB  wall ratio: $(echo "scale=3; $q/$p" | bc)  cpu: ${cq}s vs ${cp}s  load: $(cut -d' ' -f1-3 /proc/loadavg)"
}

split() {  # label, quorvel arguments (without --threads and --out)
  local label=$1 qa=$2 t w u s loop null
  for t in 1 "$T"; do
    /usr/bin/time -f "%e %U %S" -o time.txt "$Q" $qa --threads "$t" --out split >split.txt 2>&1
    read -r w u s <time.txt
    loop=$(grep -o 'done ([0-9]*ms)' split.txt | grep -o '[0-9]*' | awk '{x += $1} END {print x + 0}')
    null=$(grep 'fitting null' split.txt | grep -o '([0-9]*ms)' | grep -o '[0-9]*' | awk '{x += $1} END {print x + 0}')
    echo "$label threads $t: wall ${w}s cpu $(echo "$u + $s" | bc)s cpu/wall $(echo "scale=2; ($u + $s) / $w" | bc)" \
      "loop ${loop}ms null ${null}ms rest $(echo "$w * 1000 - $loop - $null" | bc | cut -d. -f1)ms load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
}
if [ "${SPLIT:-0}" = 1 ]; then
  split "GxE quantitative" "--step 2 --bed d --phenoFile pheno1.txt --covarFile covar1.txt --interaction c1 --ignore-pred --bsize 1000"
  split "GxE binary --firth" "--step 2 --bed d --phenoFile pheno_bt1.txt --covarFile covar1.txt --interaction c1 --bt --firth --ignore-pred --bsize 1000"
  exit 0
fi

run_pair "GxE quantitative" \
  "--step 2 --bed d --phenoFile pheno1.txt --covarFile covar1.txt --interaction c1 --ignore-pred --bsize 1000 --threads $T --out qi" \
  "--bfile d --pheno pheno1.txt --covar covar1.txt --glm omit-ref interaction --threads $T --out pi"
run_pair "GxE binary --firth" \
  "--step 2 --bed d --phenoFile pheno_bt1.txt --covarFile covar1.txt --interaction c1 --bt --firth --ignore-pred --bsize 1000 --threads $T --out qbi" \
  "--bfile d --pheno pheno_bt1_p2.txt --covar covar1.txt --glm omit-ref interaction firth-fallback --threads $T --out pbi"
