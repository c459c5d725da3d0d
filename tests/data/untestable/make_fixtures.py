#!/usr/bin/env python3
"""Traits that no test can use, on the step-2 genotypes (../step2/geno.*,
400 samples). Run once; the outputs are committed.
  covar.txt   c1, c2 (from ../step2/covar.txt) and s, a covariate that
              separates the binary trait bsep
  pheno_bt.txt   bok (a usable binary trait), bsep (cases exactly where s > 0)
  pheno_ct.txt   cok (counts), czero (0 for every sample)
  pheno_t2e.txt  tok/eok (a usable time-to-event pair), tnone/enone (no event)
  pheno_qt.txt   qok, qflat (1 + 2 c1 - c2: no variation left after the covariates)
"""
import math
import random

random.seed(3434)
rows = [l.split() for l in open("../step2/covar.txt")][1:]
ids = [(r[0], r[1]) for r in rows]
c1 = [float(r[2]) for r in rows]
c2 = [float(r[3]) for r in rows]
n = len(ids)
s = [round(random.gauss(0, 1), 4) for _ in range(n)]
with open("covar.txt", "w") as f:
    f.write("FID IID c1 c2 s\n")
    for i in range(n):
        f.write(f"{ids[i][0]} {ids[i][1]} {c1[i]} {c2[i]} {s[i]}\n")


def write(name, cols, values):
    with open(name, "w") as f:
        f.write("FID IID " + " ".join(cols) + "\n")
        for i in range(n):
            f.write(f"{ids[i][0]} {ids[i][1]} " + " ".join(str(v[i]) for v in values) + "\n")


bok = [1 if random.random() < 1 / (1 + math.exp(1.5 - 0.5 * c1[i])) else 0 for i in range(n)]
bsep = [1 if s[i] > 0 else 0 for i in range(n)]
write("pheno_bt.txt", ["bok", "bsep"], [bok, bsep])
cok = [min(9, int(random.expovariate(0.7))) for _ in range(n)]
write("pheno_ct.txt", ["cok", "czero"], [cok, [0] * n])
tok = [round(random.expovariate(0.1) + 0.01, 3) for _ in range(n)]
eok = [1 if random.random() < 0.4 else 0 for _ in range(n)]
tnone = [round(random.expovariate(0.1) + 0.01, 3) for _ in range(n)]
write("pheno_t2e.txt", ["tok", "eok", "tnone", "enone"], [tok, eok, tnone, [0] * n])
qok = [round(random.gauss(0, 1) + 0.3 * c1[i], 5) for i in range(n)]
qflat = [repr(1 + 2 * c1[i] - c2[i]) for i in range(n)]
write("pheno_qt.txt", ["qok", "qflat"], [qok, qflat])
