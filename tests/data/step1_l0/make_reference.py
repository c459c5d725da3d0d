#!/usr/bin/python3
"""Fixture and closed-form reference of the K-fold level-0 ridge.

40 samples (5 not analysed, interleaved; one more masked for trait 2 only),
an intercept and one covariate, 30 variants on two chromosomes (18 and 12),
block size 10, K = 5 folds, the default grid of 5 shrinkage values and two
prepared traits. Writes the PLINK 1 fileset "geno.*", the prepared inputs
(y.txt, x.txt, masks.txt) and, per trait, the level-0 matrix the program
keeps (l0_Y1.txt, l0_Y2.txt: N rows, one column per block and penalty).

The reference works from the definitions: masking, projection on the
covariates, scaling by the residual SD with N_a - c degrees of freedom; for
every fold a direct solve of (G_t G_t' + lambda I) b = G_t y_t over the
training samples; the held-out predictions masked per trait and standardised
over the trait's analysed samples (sample SD), masked samples 0.
For the end-to-end checks it also writes a phenotype file (pheno.txt: the
traits before preparation, NA where masked), and "mono.*", the same
fileset with variant rs12 monomorphic among the analysed samples.
Run once: /usr/bin/python3 make_reference.py (in this folder).
"""
import numpy as np

rng = np.random.default_rng(20261221)
N, P, K, BS = 40, 2, 5, 10
chrom_sizes = [18, 12]
M = sum(chrom_sizes)
grid = np.array([0.01, 0.25, 0.5, 0.75, 0.99])
lam = M * (1 - grid) / grid

not_analysed = [3, 11, 12, 25, 38]
analysed = np.ones(N, bool)
analysed[not_analysed] = False
masks = np.tile(analysed[:, None], (1, P))
masks[20, 1] = False  # analysed, but not for trait 2

# Genotypes: counts of the first .bim allele, a few missing calls.
freqs = rng.uniform(0.1, 0.5, M)
G = rng.binomial(2, freqs[:, None], size=(M, N)).astype(float)
missing = np.zeros((M, N), bool)
missing[rng.integers(0, M, 6), rng.integers(0, N, 6)] = True

def write_plink(prefix="geno"):
    with open(prefix + ".fam", "w") as f:
        for i in range(N):
            f.write(f"s{i+1} s{i+1} 0 0 0 -9\n")
    with open(prefix + ".bim", "w") as f:
        v = 0
        for c, n in enumerate(chrom_sizes, start=1):
            for j in range(n):
                f.write(f"{c}\trs{v+1}\t0\t{1000 + 10*j}\tA\tG\n")
                v += 1
    code = {2: 0b00, 1: 0b10, 0: 0b11}
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        for v in range(M):
            row = bytearray((N + 3) // 4)
            for i in range(N):
                bits = 0b01 if missing[v, i] else code[int(G[v, i])]
                row[i // 4] |= bits << (2 * (i % 4))
            f.write(bytes(row))

write_plink()

# Mean imputation over analysed non-missing samples; 0 where not analysed.
Gi = G.copy()
for v in range(M):
    ok = analysed & ~missing[v]
    Gi[v, missing[v]] = Gi[v, ok].mean()
Gi[:, ~analysed] = 0

# Orthonormal covariate basis (zero rows where not analysed).
cov = np.column_stack([np.ones(N), rng.normal(size=N)])
cov[~analysed] = 0
X, _ = np.linalg.qr(cov)
X[~analysed] = 0
c = X.shape[1]
Na = analysed.sum()

Y = rng.normal(size=(N, P)) + 0.4 * Gi[:5].sum(0)[:, None]
Y_raw = Y.copy()

# Prepared traits: residualised on the covariates, scaled, 0 where masked.
for p in range(P):
    m = masks[:, p]
    Xp, _ = np.linalg.qr(cov * m[:, None])
    r = (Y[:, p] - Xp @ (Xp.T @ Y[:, p])) * m
    Y[:, p] = r / np.sqrt((r ** 2).sum() / (m.sum() - c))

# Folds: q = floor(Na/K) analysed samples each, the last takes the rest.
q = Na // K
fold = np.empty(N, int)
k, cnt = 0, 0
for i in range(N):
    fold[i] = k
    if analysed[i] and k < K - 1:
        cnt += 1
        if cnt == q:
            k, cnt = k + 1, 0

out = [[] for _ in range(P)]
start = 0
for n_c in chrom_sizes:
    nb = -(-n_c // BS)
    for j in range(nb):
        rows = range(start + j * BS, start + min((j + 1) * BS, n_c))
        g = Gi[list(rows)]
        g = g - (g @ X) @ X.T
        sd = np.sqrt((g ** 2).sum(1) / (Na - c))
        g = g / sd[:, None]
        pred = np.zeros((P, len(lam), N))
        for f in range(K):
            tr, te = fold != f, fold == f
            A = g[:, tr] @ g[:, tr].T
            for l, lm in enumerate(lam):
                b = np.linalg.solve(A + lm * np.eye(len(rows)), g[:, tr] @ Y[tr])
                pred[:, l, te] = (b.T @ g[:, te])
        for p in range(P):
            m = masks[:, p]
            for l in range(len(lam)):
                w = pred[p, l] * m
                mu = w[m].mean()
                s = w[m].std(ddof=1)
                out[p].append(np.where(m, (w - mu) / s, 0.0))
    start += n_c

for p in range(P):
    np.savetxt(f"l0_Y{p+1}.txt", np.column_stack(out[p]), fmt="%.17g")
np.savetxt("y.txt", Y, fmt="%.17g")
np.savetxt("x.txt", X, fmt="%.17g")
np.savetxt("masks.txt", masks.astype(int), fmt="%d")

with open("pheno.txt", "w") as f:
    f.write("FID IID Y1 Y2\n")
    for i in range(N):
        vals = ["%.6f" % Y_raw[i, p] if masks[i, p] else "NA" for p in range(P)]
        f.write(f"s{i+1} s{i+1} " + " ".join(vals) + "\n")
G[11, :] = 1
missing[11, :] = False
write_plink("mono")
