#!/usr/bin/env bash
# Makes the example data set of this folder (run once; the files are committed):
#   example.bed/.bim/.fam  400 samples, 3,000 variants on chromosomes 1-3
#                          (plink2 --dummy, MAF >= 5%, then cut into three
#                          chromosomes)
#   phenotypes.txt         FID IID Y1 Y2: two quantitative traits with
#                          heritability about 0.4 (150 causal variants), a few NA
#   covariates.txt         FID IID age sex
# Needs plink2 and /usr/bin/python3 with numpy.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
plink2 --dummy 400 3300 0.01 acgt --seed 11 --make-bed --out "$tmp/dummy0" > /dev/null
# Variants with a minor allele frequency of at least 5% (the first 3,000).
plink2 --bfile "$tmp/dummy0" --maf 0.05 --make-bed --out "$tmp/dummy1" > /dev/null
head -n 3000 "$tmp/dummy1.bim" | cut -f2 > "$tmp/keep.txt"
plink2 --bfile "$tmp/dummy1" --extract "$tmp/keep.txt" --make-bed --out "$tmp/dummy" > /dev/null
# FID = IID from the dummy sample names; chromosomes 1 (1,200 variants), 2 (1,000), 3 (800).
awk '{print $2, $2, 0, 0, $5, $6}' "$tmp/dummy.fam" > example.fam
awk 'BEGIN{OFS="\t"} {i=NR-1; c=(i<1200)?1:((i<2200)?2:3); s=(c==1)?0:((c==2)?1200:2200);
     print c, "snp" NR, 0, 10000 + 500*(i-s), $5, $6}' "$tmp/dummy.bim" > example.bim
cp "$tmp/dummy.bed" example.bed
plink2 --bfile example --export A --out "$tmp/geno" > /dev/null
/usr/bin/python3 - "$tmp/geno.raw" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(7)
rows = [l.split() for l in open(sys.argv[1])]
ids = [(r[0], r[1]) for r in rows[1:]]
G = np.array([[np.nan if v == "NA" else float(v) for v in r[6:]] for r in rows[1:]])
G = np.where(np.isnan(G), np.nanmean(G, 0), G)
G = (G - G.mean(0)) / np.maximum(G.std(0), 1e-8)
n, m = G.shape
age = rng.uniform(40, 70, n)
sex = rng.integers(0, 2, n)
with open("covariates.txt", "w") as f:
    f.write("FID IID age sex\n")
    for (fid, iid), a, s in zip(ids, age, sex):
        f.write(f"{fid} {iid} {a:.1f} {s}\n")
Y = []
for t in range(2):
    b = np.zeros(m)
    causal = rng.choice(m, 150, replace=False)
    b[causal] = rng.normal(size=150)
    g = G @ b
    g = g / g.std() * np.sqrt(0.4)
    Y.append(g + rng.normal(scale=np.sqrt(0.6), size=n) + 0.02 * (age - 55) + 0.3 * sex)
na = rng.choice(n, 6, replace=False)
with open("phenotypes.txt", "w") as f:
    f.write("FID IID Y1 Y2\n")
    for i, (fid, iid) in enumerate(ids):
        y2 = "NA" if i in na else f"{Y[1][i]:.4f}"
        f.write(f"{fid} {iid} {Y[0][i]:.4f} {y2}\n")
PY
echo "example data written to $(pwd)"
