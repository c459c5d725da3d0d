#!/usr/bin/env python3
"""Makes the extra example inputs of this folder from example.bim and
phenotypes.txt (run once from this folder; the files are committed):
  phenotypes_bt.txt   FID IID B1: a binary trait (about 30% cases) from Y1
  phenotypes_ct.txt   FID IID C1: counts, Poisson with log-rate 0.5 Y1
  phenotypes_t2e.txt  FID IID T1 E1: times with hazard exp(0.5 Y1), censored
                      at 3 (E1 = 0) or by random drop-out
  sets.txt            120 genes of 25 consecutive variants each
  anno.txt            one category per variant and gene: LoF, missense or
                      synonymous
  masks.txt           three masks over these categories
  ld_list.txt         four variants and one mask of chromosome 1 for LD mode
Only the Python standard library is used. The allele-frequency file aaf.afreq
was made with plink2: plink2 --bfile example --freq --out aaf"""
import math
import random

rng = random.Random(2026)

pheno = [l.split() for l in open("phenotypes.txt")][1:]
ids = [(r[0], r[1]) for r in pheno]
y1 = [float(r[2]) for r in pheno]
s = sorted(y1)
cut = s[int(0.7 * len(s))]

with open("phenotypes_bt.txt", "w") as f:
    f.write("FID IID B1\n")
    for (fid, iid), y in zip(ids, y1):
        # the top 30% of Y1, with 10% of the labels switched
        b = 1 if y > cut else 0
        if rng.random() < 0.1:
            b = 1 - b
        f.write(f"{fid} {iid} {b}\n")

def poisson(mu):
    l, k, p = math.exp(-mu), 0, 1.0
    while True:
        p *= rng.random()
        if p <= l:
            return k
        k += 1

with open("phenotypes_ct.txt", "w") as f:
    f.write("FID IID C1\n")
    for (fid, iid), y in zip(ids, y1):
        f.write(f"{fid} {iid} {poisson(math.exp(0.5 * y))}\n")

with open("phenotypes_t2e.txt", "w") as f:
    f.write("FID IID T1 E1\n")
    for (fid, iid), y in zip(ids, y1):
        t = rng.expovariate(0.5 * math.exp(0.5 * y))
        c = min(3.0, rng.expovariate(0.1))
        f.write(f"{fid} {iid} {min(t, c):.4f} {1 if t <= c else 0}\n")

bim = [l.split() for l in open("example.bim")]
cats = ["LoF", "missense", "synonymous"]
with open("sets.txt", "w") as sets, open("anno.txt", "w") as anno:
    for g in range(120):
        vs = bim[25 * g:25 * g + 25]
        name = f"GENE{g + 1}"
        sets.write(f"{name} {vs[0][0]} {vs[0][3]} {','.join(v[1] for v in vs)}\n")
        for v in vs:
            u = rng.random()
            cat = cats[0] if u < 0.15 else (cats[1] if u < 0.55 else cats[2])
            anno.write(f"{v[1]} {name} {cat}\n")

with open("masks.txt", "w") as f:
    f.write("M1 LoF\nM2 LoF,missense\nM3 LoF,missense,synonymous\n")

with open("ld_list.txt", "w") as f:
    for v in ["snp5", "snp6", "snp7", "snp20"]:
        f.write(f"sv {v}\n")
    f.write("mask GENE1.M3.0.2 GENE1\n")
