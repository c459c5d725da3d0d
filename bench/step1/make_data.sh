#!/usr/bin/env bash
# Step-1 benchmark data in the current directory: geno.{bed,bim,fam} with N
# samples and exactly M variants (rare ones dropped: a monomorphic variant
# would stop step 1) and pheno1.txt / pheno10.txt with 1 and 10 traits.
# Usage: make_data.sh N M THREADS
set -euo pipefail
N=$1 M=$2 threads=$3
plink2 --silent --threads "$threads" --dummy "$N" $((M + M / 20)) 0.01 --seed 1 --maf 0.01 --make-bed --out tmp
plink2 --silent --threads "$threads" --bfile tmp --thin-count "$M" --seed 1 --make-bed --out geno
rm -f tmp.*
/usr/bin/python3 - <<PY
import numpy as np
rng = np.random.default_rng(3)
ids = [l.split()[:2] for l in open("geno.fam")]
for P in (1, 10):
    y = rng.normal(size=(len(ids), P))
    with open(f"pheno{P}.txt", "w") as f:
        f.write("FID IID " + " ".join(f"Y{i+1}" for i in range(P)) + "\n")
        for (fid, iid), r in zip(ids, y):
            f.write(f"{fid} {iid} " + " ".join(f"{v:.6f}" for v in r) + "\n")
PY
