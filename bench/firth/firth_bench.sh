#!/bin/bash
# Firth-corrected step 2 of one binary trait against plink2 (not a timed test).
# Data: plink2 --dummy 5,000 samples x 50,000 variants in $WORK (default
# /tmp/quorvel_bench_firth), one binary trait with about 10% cases, 4
# covariates, no step-1 predictions (plink2 has no offset), $THREADS threads
# (default 8), each pair run $REPS times (default 2), side by side:
#   gated:  quorvel --firth --approx                     vs plink2 --glm firth-fallback
#   approx: quorvel --firth --approx --pThresh 0.999999  vs plink2 --glm firth
#   full:   quorvel --firth --pThresh 0.999999           vs plink2 --glm firth
# Usage: firth_bench.sh path/to/quorvel
# Prints wall seconds of each run, the ratio quorvel / plink2 and the load.
set -euo pipefail
DUMMY=$(realpath "$(dirname "$0")/../step2/make_dummy.sh")
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_firth}
T=${THREADS:-8}
R=${REPS:-2}
mkdir -p "$W"
cd "$W"
if [ ! -f d.bed ]; then
  "$DUMMY" 5000 50000 5
  /usr/bin/python3 - <<'PY'
import numpy as np
rng = np.random.default_rng(11)
n = 5000
C = rng.standard_normal((n, 4))
lp = -2.4 + C @ np.array([0.3, -0.2, 0.1, 0.25])
y = rng.random(n) < 1 / (1 + np.exp(-lp))
with open("covar.txt", "w") as f:
    f.write("FID IID c1 c2 c3 c4\n")
    for i in range(n):
        f.write("f%d i%d %s\n" % (i + 1, i + 1, " ".join("%.6f" % v for v in C[i])))
with open("pheno.txt", "w") as f:
    f.write("FID IID b1\n")
    for i in range(n):
        f.write("f%d i%d %d\n" % (i + 1, i + 1, y[i]))
print("cases:", int(y.sum()))
PY
fi

wall() {
  /usr/bin/time -f "%e" -o time.txt "$@" >/dev/null 2>&1
  cat time.txt
}
q_args=(--step 2 --bed d --phenoFile pheno.txt --covarFile covar.txt --bt --ignore-pred --bsize 1000 --threads "$T")
p_args=(--bfile d --pheno pheno.txt --1 --covar covar.txt --threads "$T")
for rep in $(seq "$R"); do
  for mode in gated approx full; do
    case $mode in
      gated) qx=(--firth --approx); px=firth-fallback ;;
      approx) qx=(--firth --approx --pThresh 0.999999); px=firth ;;
      full) qx=(--firth --pThresh 0.999999); px=firth ;;
    esac
    qt=$(wall "$Q" "${q_args[@]}" "${qx[@]}" --out "q_$mode")
    pt=$(OPENBLAS_NUM_THREADS=1 wall plink2 "${p_args[@]}" --glm "$px" omit-ref hide-covar --out "p_$mode")
    echo "rep=$rep $mode: quorvel ${qt}s plink2 ($px) ${pt}s ratio $(echo "scale=3; $qt/$pt" | bc) load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
