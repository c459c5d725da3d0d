#!/bin/bash
# Step-2 speed against plink2 --glm (not a timed test): quantitative traits,
# binary traits with the saddle-point correction (plink2 with its Firth
# fallback) and a count trait.
# Data: plink2 --dummy 5,000 samples x 50,000 variants in $WORK (default
# /tmp/quorvel_bench_step2), 4 covariates, 1 and 10 traits, 8 threads.
# Usage: run_bench.sh path/to/quorvel
# Prints wall time, peak RSS and CPU time of each run and the ratios quorvel / plink2.
# Wall times need an otherwise idle machine.
set -euo pipefail
DUMMY=$(realpath "$(dirname "$0")/make_dummy.sh")
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_step2}
T=${THREADS:-8}
mkdir -p "$W"
cd "$W"
if [ ! -f d.bed ] || [ ! -f pheno_bt10.txt ]; then
  "$DUMMY" 5000 50000 3 pheno-ct=14 scalar-pheno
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
# Binary traits with about 10% cases (0/1 for quorvel, 1/2 for plink2) and a count trait.
Bin = (rng.random((n, 10)) < 1 / (1 + np.exp(-(-2.3 + 0.4 * Y)))).astype(int)
K = rng.poisson(np.exp(0.3 + 0.2 * Y[:, 0]))
for name, cols, add in (("pheno_bt1.txt", 1, 0), ("pheno_bt10.txt", 10, 0), ("pheno_bt1_p2.txt", 1, 1),
                        ("pheno_bt10_p2.txt", 10, 1)):
    with open(name, "w") as f:
        f.write("FID IID " + " ".join("b%d" % (j + 1) for j in range(cols)) + "\n")
        for i in range(n):
            f.write("f%d i%d %s\n" % (i + 1, i + 1, " ".join(str(v + add) for v in Bin[i, :cols])))
with open("pheno_ct1.txt", "w") as f:
    f.write("FID IID k1\n")
    for i in range(n):
        f.write("f%d i%d %d\n" % (i + 1, i + 1, K[i]))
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

# Binary traits with the saddle-point correction against plink2's logistic
# regression with its Firth fallback; a count trait. Ratios against the
# 1-trait binary run of each tool.
b1=""
for k in 1 10; do
  q=$(measure "$Q" --step 2 --bed d --phenoFile pheno_bt$k.txt --covarFile covar.txt --ignore-pred --bt --spa \
      --bsize 1000 --threads "$T" --out qb$k)
  p=$(OPENBLAS_NUM_THREADS=1 measure plink2 --bfile d --pheno pheno_bt${k}_p2.txt --covar covar.txt \
      --glm firth-fallback omit-ref hide-covar --threads "$T" --out pb$k)
  read qt qm qc <<<"$q"
  read pt pm pc <<<"$p"
  [ -z "$b1" ] && b1=$qt
  echo "binary traits=$k quorvel --spa: ${qt}s ${qm}kB cpu ${qc}s  plink2 firth-fallback: ${pt}s ${pm}kB cpu ${pc}s  wall ratio: $(echo "scale=3; $qt/$pt" | bc)  vs 1 binary trait: $(echo "scale=3; $qt/$b1" | bc)"
done
q=$(measure "$Q" --step 2 --bed d --phenoFile pheno_ct1.txt --covarFile covar.txt --ignore-pred --ct \
    --bsize 1000 --threads "$T" --out qc1)
read qt qm qc <<<"$q"
echo "count traits=1 quorvel: ${qt}s ${qm}kB cpu ${qc}s  vs 1 binary trait: $(echo "scale=3; $qt/$b1" | bc)"
echo "load: $(uptime)"
