#!/bin/bash
# Speed of the multi-trait mode (not a timed test): "--mt" on ten traits
# against the single-variant run of the same ten traits with "--strict".
# Data: plink2 --dummy 5,000 samples x 50,000 variants in $WORK (default
# /tmp/quorvel_bench_mt), 4 covariates, 10 traits; 8 threads.
# Runs the two modes in turn (A B A B ...), $REPS times each (default 3),
# and prints every wall time, the medians, their ratio and the load average.
# Usage: run_bench.sh path/to/quorvel
set -euo pipefail
DUMMY=$(realpath "$(dirname "$0")/../step2/make_dummy.sh")
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_mt}
T=${THREADS:-8}
REPS=${REPS:-3}
mkdir -p "$W"
cd "$W"
if [ ! -f d.bed ] || [ ! -f pheno10.txt ]; then
  "$DUMMY" 5000 50000 3 pheno-ct=1 scalar-pheno
  Rscript - <<'R'
set.seed(9)
n <- 5000
C <- matrix(rnorm(n * 4), n)
L <- chol(0.3 * matrix(1, 10, 10) + 0.7 * diag(10))
Y <- C %*% matrix(rnorm(40), 4) * 0.3 + matrix(rnorm(n * 10), n) %*% L
ids <- paste0("i", 1:n); fids <- paste0("f", 1:n)
f <- function(x) sprintf("%.6f", x)
write.table(data.frame(FID = fids, IID = ids, apply(C, 2, f)), "covar.txt", quote = FALSE, row.names = FALSE,
            col.names = c("FID", "IID", paste0("c", 1:4)))
write.table(data.frame(FID = fids, IID = ids, apply(Y, 2, f)), "pheno10.txt", quote = FALSE, row.names = FALSE,
            col.names = c("FID", "IID", paste0("y", 1:10)))
R
fi

common=(--step 2 --bed d --phenoFile pheno10.txt --covarFile covar.txt --ignore-pred --strict --bsize 1000
        --threads "$T")
wall() { /usr/bin/time -f "%e" -o time.txt "$@" >/dev/null 2>&1; cat time.txt; }
sv=(); mt=()
for r in $(seq "$REPS"); do
  sv+=("$(wall "$Q" "${common[@]}" --out sv)")
  mt+=("$(wall "$Q" "${common[@]}" --no-split --mt --out mt)")
done
median() { printf "%s\n" "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ms=$(median "${sv[@]}"); mm=$(median "${mt[@]}")
echo "single-variant --strict, 10 traits: ${sv[*]} s (median $ms)"
echo "--mt --strict --no-split, 10 traits: ${mt[*]} s (median $mm)"
echo "ratio --mt / single-variant: $(echo "scale=3; $mm / $ms" | bc)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
