#!/usr/bin/python3
"""Closed-form reference of the level-1 ridge of quantitative traits.

Input: the level-0 fixture of ../step1_l0 (40 samples of which 5 are not
analysed, one more masked for trait 2; 4 blocks on chromosomes 1 and 2, two
blocks each; 5 level-0 penalties, so 20 level-1 predictors; prepared traits
y.txt, masks masks.txt, the level-0 matrices l0_Y1.txt / l0_Y2.txt). The
level-1 grid is the default 0.01, 0.25, 0.5, 0.75, 0.99, penalty
K (1 - h) / h with K = 20 predictors.

K-fold (5 contiguous folds of 7 analysed samples, the last one the rest):
for every fold a direct solve of (X_t'X_t + lambda I) b = X_t'y_t over the
training samples only (masked samples dropped), held-out predictions of the
fold's analysed samples, the five sums S_p, S_y, S_pp, S_yy, S_py and the
index of the smallest (S_pp + S_yy - 2 S_py) / n; the LOCO predictions of
every sample at that index (whole-genome prediction minus the chromosome's
share, share = the chromosome's columns times the held-out fold's
coefficients).

Leave-one-out (the same matrix used as the leave-one-out level-0 matrix):
for every analysed sample an explicit refit without it; S_yy is n - 2 (two
covariate columns), S_y is 0; LOCO predictions from the leave-one-out
coefficients.

Writes kfold_sums_Y<k>.txt / loocv_sums_Y<k>.txt (5 rows S_p S_y S_pp S_yy
S_py, one column per penalty), best.txt (trait, scheme, index) and
kfold_loco_Y<k>.txt / loocv_loco_Y<k>.txt (40 rows, 23 columns, 0 where
masked). Run once: /usr/bin/python3 make_reference.py (in this folder).
"""
import numpy as np

src = "../step1_l0/"
Y = np.loadtxt(src + "y.txt")
masks = np.loadtxt(src + "masks.txt") > 0.5
X_all = [np.loadtxt(src + "l0_Y1.txt"), np.loadtxt(src + "l0_Y2.txt")]
N, P = Y.shape
analysed = masks.any(1)
K = 5
C = 23
n_cov = 2
grid = np.array([0.01, 0.25, 0.5, 0.75, 0.99])
chrom_cols = {1: range(0, 10), 2: range(10, 20)}

# Contiguous folds of q analysed samples (sample positions, analysed or not).
q = analysed.sum() // K
fold = np.zeros(N, int)
k, count = 0, 0
for s in range(N):
    fold[s] = k
    if analysed[s]:
        count += 1
        if count == q and k < K - 1:
            k, count = k + 1, 0


def loco_from_parts(parts, m):
    w = parts.sum(1)
    out = np.tile(w[:, None], (1, C))
    for g, c in enumerate(sorted(chrom_cols)):
        out[:, c - 1] -= parts[:, g]
    out[~m] = 0  # masked samples: "NA" in the file, 0 here
    return out


best_lines = []
for p in range(P):
    X = X_all[p] * masks[:, p][:, None]
    y = Y[:, p] * masks[:, p]
    m = masks[:, p]
    n = m.sum()
    Q = X.shape[1]
    lam = Q * (1 - grid) / grid

    # ---- K-fold
    sums = np.zeros((5, len(grid)))
    betas = {}
    for j, l in enumerate(lam):
        for k in range(K):
            tr = m & (fold != k)
            te = m & (fold == k)
            b = np.linalg.solve(X[tr].T @ X[tr] + l * np.eye(Q), X[tr].T @ y[tr])
            betas[(k, j)] = b
            yh = X[te] @ b
            sums[0, j] += yh.sum()
            sums[1, j] += y[te].sum()
            sums[2, j] += (yh ** 2).sum()
            sums[3, j] += (y[te] ** 2).sum()
            sums[4, j] += (yh * y[te]).sum()
    np.savetxt(f"kfold_sums_Y{p+1}.txt", sums, fmt="%.17g")
    mse = (sums[2] + sums[3] - 2 * sums[4]) / n
    best = int(np.argmin(mse))
    best_lines.append(f"{p+1} kfold {best}")
    parts = np.zeros((N, len(chrom_cols)))
    for s in range(N):
        b = betas[(fold[s], best)]
        for g, c in enumerate(sorted(chrom_cols)):
            cols = list(chrom_cols[c])
            parts[s, g] = X[s, cols] @ b[cols]
    np.savetxt(f"kfold_loco_Y{p+1}.txt", loco_from_parts(parts, m), fmt="%.17g")

    # ---- leave-one-out
    sums = np.zeros((5, len(grid)))
    sums[3, :] = n - n_cov
    loo_b = {}
    for j, l in enumerate(lam):
        for r in np.where(m)[0]:
            tr = m.copy()
            tr[r] = False
            b = np.linalg.solve(X[tr].T @ X[tr] + l * np.eye(Q), X[tr].T @ y[tr])
            loo_b[(r, j)] = b
            yh = X[r] @ b
            sums[0, j] += yh
            sums[2, j] += yh ** 2
            sums[4, j] += yh * y[r]
    np.savetxt(f"loocv_sums_Y{p+1}.txt", sums, fmt="%.17g")
    mse = (sums[2] + sums[3] - 2 * sums[4]) / n
    best = int(np.argmin(mse))
    best_lines.append(f"{p+1} loocv {best}")
    parts = np.zeros((N, len(chrom_cols)))
    for r in np.where(m)[0]:
        b = loo_b[(r, best)]
        for g, c in enumerate(sorted(chrom_cols)):
            cols = list(chrom_cols[c])
            parts[r, g] = X[r, cols] @ b[cols]
    np.savetxt(f"loocv_loco_Y{p+1}.txt", loco_from_parts(parts, m), fmt="%.17g")

with open("best.txt", "w") as f:
    f.write("\n".join(best_lines) + "\n")
