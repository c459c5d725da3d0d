#!/bin/bash
# Step-2 speed of quantitative traits against plink2 --glm (not a timed test).
# Data: plink2 --dummy 5,000 samples x 50,000 variants in $WORK (default
# /tmp/quorvel_bench_step2), 4 covariates, 1 and 10 traits, 8 threads.
# Usage: run_bench.sh path/to/quorvel
# Prints wall time, peak RSS and CPU time of each run and the ratios quorvel / plink2.
# Wall times need an otherwise idle machine.
set -euo pipefail
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_step2}
T=${THREADS:-8}
mkdir -p "$W"
cd "$W"
if [ ! -f d.bed ]; then
  plink2 --dummy 5000 50000 acgt pheno-ct=14 scalar-pheno --seed 3 --make-bed --out raw >/dev/null
  awk 'BEGIN{OFS="\t"} {print $1, $2, $3, NR, $5, $6}' raw.bim > d.bim
  cp raw.bed d.bed
  awk 'BEGIN{OFS="\t"} {print "f" NR, "i" NR, 0, 0, 2, -9}' raw.fam > d.fam
  # Traits (with covariate effects) and covariates.
  /usr/bin/python3 - <<'PY'
import numpy as np
rng = np.random.default_rng(9)
n = 5000
C = rng.standard_normal((n, 4))
Y = C @ rng.standard_normal((4, 10)) * 0.3 + rng.standard_normal((n, 10))
with open("covar.txt", "w") as f:
    f.write("FID IID c1 c2 c3 c4\n")
    for i in range(n):
        f.write("f%d i%d %s\n" % (i + 1, i + 1, " ".join("%.6f" % v for v in C[i])))
for name, cols in (("pheno1.txt", 1), ("pheno10.txt", 10)):
    with open(name, "w") as f:
        f.write("FID IID " + " ".join("y%d" % (j + 1) for j in range(cols)) + "\n")
        for i in range(n):
            f.write("f%d i%d %s\n" % (i + 1, i + 1, " ".join("%.6f" % v for v in Y[i, :cols])))
PY
fi

# wall seconds, peak RSS (kB) and CPU seconds (user + system) of a command
measure() {
  /usr/bin/time -f "%e %M %U %S" -o time.txt "$@" >/dev/null 2>&1
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' time.txt
}
for k in 1 10; do
  q=$(measure "$Q" --step 2 --bed d --phenoFile pheno$k.txt --covarFile covar.txt --ignore-pred \
      --bsize 1000 --threads "$T" --out q$k)
  p=$(OPENBLAS_NUM_THREADS=1 measure plink2 --bfile d --pheno pheno$k.txt --covar covar.txt \
      --glm omit-ref hide-covar --threads "$T" --out p$k)
  read qt qm qc <<<"$q"
  read pt pm pc <<<"$p"
  echo "traits=$k quorvel: ${qt}s ${qm}kB cpu ${qc}s  plink2: ${pt}s ${pm}kB cpu ${pc}s  wall ratio: $(echo "scale=3; $qt/$pt" | bc)  RSS ratio: $(echo "scale=3; $qm/$pm" | bc)"
done
