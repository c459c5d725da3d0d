#!/bin/bash
# Speed of the set-based mode (not a timed test): GENES genes of 5 to 100
# rare variants (default 20,000 genes, about a million variants) on 5,000
# samples, 3 masks and 3 AAF bins, against the single-variant run of step 2
# over the same variants. Data in $WORK (default /tmp/quorvel_bench_masks).
# With DATA=step2 the data are instead the 5,000 x 50,000 set of
# bench/step2/run_bench.sh (mostly common variants; run that script first,
# $STEP2_WORK, default /tmp/quorvel_bench_step2) cut into 1,800 genes, in
# $WORK (default /tmp/quorvel_bench_masks_step2).
# Usage: run_bench.sh path/to/quorvel   (GENES, THREADS, REPEAT, DATA in the environment)
# Prints wall time, peak RSS and CPU time of each run and the ratios set / single;
# the two runs alternate. Wall times need an otherwise idle machine; the load
# average is printed with each figure.
set -euo pipefail
Q=$(realpath "${1:?path to the quorvel binary}")
if [ "${DATA:-genes}" = step2 ]; then W=${WORK:-/tmp/quorvel_bench_masks_step2}; else W=${WORK:-/tmp/quorvel_bench_masks}; fi
T=${THREADS:-8}
G=${GENES:-20000}
R=${REPEAT:-2}
mkdir -p "$W"
cd "$W"
if [ "${DATA:-genes}" = step2 ]; then
  S2=$(realpath "${STEP2_WORK:-/tmp/quorvel_bench_step2}")
  [ -f "$S2/d.bed" ] || { echo "no $S2/d.bed: run bench/step2/run_bench.sh first"; exit 1; }
  G=step2
  for e in bed bim fam; do ln -sf "$S2/d.$e" "d$G.$e"; done
  cp "$S2/covar.txt" covar.txt
  cp "$S2/pheno1.txt" pheno.txt
  printf 'M1 LoF\nM2 LoF,missense\nM3 LoF,missense,synonymous\n' > masks.txt
  /usr/bin/python3 - <<'PY'
import random
random.seed(7)
bim = [l.split() for l in open("dstep2.bim")]
V, G = len(bim), 1800
cuts = [0] + sorted(random.sample(range(1, V), G - 1)) + [V]
cats = ["LoF", "missense", "synonymous"]
with open("setsstep2.txt", "w") as s, open("annostep2.txt", "w") as a:
    for g in range(G):
        lo, hi = cuts[g], cuts[g + 1]
        s.write("G%d %s %s %s\n" % (g + 1, bim[lo][0], bim[lo][3], ",".join(b[1] for b in bim[lo:hi])))
        for b in bim[lo:hi]:
            a.write("%s G%d %s\n" % (b[1], g + 1, random.choice(cats)))
PY
elif [ ! -f d$G.bed ]; then
  /usr/bin/python3 - "$G" <<'PY'
import sys
import numpy as np
G = int(sys.argv[1])
n = 5000
rng = np.random.default_rng(5)
sizes = rng.integers(5, 101, G)
V = int(sizes.sum())
nb = (n + 3) // 4
cats = ["LoF", "missense", "synonymous"]
with open("d%d.bed" % G, "wb") as bed, open("d%d.bim" % G, "w") as bim, \
     open("sets%d.txt" % G, "w") as sets, open("anno%d.txt" % G, "w") as anno:
    bed.write(bytes([0x6C, 0x1B, 0x01]))
    v = 0
    for g in range(G):
        ids = []
        for k in range(sizes[g]):
            v += 1
            af = min(0.2, rng.beta(0.3, 60))
            x = rng.binomial(2, af, n)
            x[rng.random(n) < 0.002] = -1
            code = np.where(x == -1, 1, np.where(x == 2, 0, np.where(x == 1, 2, 3))).astype(np.uint8)
            code = np.concatenate([code, np.zeros(4 * nb - n, np.uint8)]).reshape(nb, 4)
            bed.write((code[:, 0] | (code[:, 1] << 2) | (code[:, 2] << 4) | (code[:, 3] << 6)).astype(np.uint8).tobytes())
            vid = "v%d" % v
            ids.append(vid)
            bim.write("1\t%s\t0\t%d\tA\tG\n" % (vid, v))
            anno.write("%s G%d %s\n" % (vid, g + 1, cats[rng.integers(0, 3)]))
        sets.write("G%d 1 %d %s\n" % (g + 1, v, ",".join(ids)))
with open("d%d.fam" % G, "w") as f:
    for i in range(n):
        f.write("f%d\ti%d\t0\t0\t%d\t-9\n" % (i + 1, i + 1, 1 + i % 2))
C = rng.standard_normal((n, 4))
y = C @ rng.standard_normal(4) * 0.3 + rng.standard_normal(n)
with open("covar.txt", "w") as f:
    f.write("FID IID c1 c2 c3 c4\n")
    for i in range(n):
        f.write("f%d i%d %s\n" % (i + 1, i + 1, " ".join("%.6f" % c for c in C[i])))
with open("pheno.txt", "w") as f:
    f.write("FID IID y1\n")
    for i in range(n):
        f.write("f%d i%d %.6f\n" % (i + 1, i + 1, y[i]))
with open("masks.txt", "w") as f:
    f.write("M1 LoF\nM2 LoF,missense\nM3 LoF,missense,synonymous\n")
PY
fi

measure() {
  /usr/bin/time -f "%e %M %U %S" -o time.txt "$@" >/dev/null 2>&1
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' time.txt
}
common=(--step 2 --bed d$G --phenoFile pheno.txt --covarFile covar.txt --ignore-pred --threads "$T")
for r in $(seq "$R"); do
  s=$(measure "$Q" "${common[@]}" --set-list sets$G.txt --anno-file anno$G.txt --mask-def masks.txt \
      --aaf-bins 0.001,0.01 --out set)
  l1=$(uptime | sed 's/.*load average: //')
  v=$(measure "$Q" "${common[@]}" --bsize 1000 --out single)
  l2=$(uptime | sed 's/.*load average: //')
  read st sm sc <<<"$s"
  read vt vm vc <<<"$v"
  echo "genes=$G run $r  set: ${st}s ${sm}kB cpu ${sc}s (load $l1)  single: ${vt}s ${vm}kB cpu ${vc}s (load $l2)  wall ratio set/single: $(echo "scale=3; $st/$vt" | bc)  peak RSS ratio: $(echo "scale=3; $sm/$vm" | bc)"
done
