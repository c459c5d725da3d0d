#!/bin/bash
# Makes the fixtures of the LD-matrix tests and their reference matrices.
# Run once with Debian's plink1.9, plink2, python3 and R; the outputs are
# committed (the test machines have none of these tools).
#   bash make_fixtures.sh        (from anywhere)
# The dataset: 83 samples (not a multiple of 4); chromosome 1 holds twelve
# variants in blocks of linkage (r1 .. r12) and one variant fixed for its
# second allele (mono); chromosome 2 holds two more (s1, s2).
#   hc.*      hard calls, no missing genotype
#   hcm.*     the same with about 6% missing calls
#   hc.bgen   hc as an 8-bit BGEN file (dosage mode, exact 0/1/2 values, the
#             same allele counted)
#   dos.*     PLINK 2 files with dosages (and missing dosages)
#   covar.txt two covariates, one sample missing one (left out of the analysis)
# References (variants r1 .. r12 in file order):
#   plink_r.ld, plink_r2.ld     plink1.9 --r square / --r2 square on hc
#   R_miss_r.txt                R cor() of the mean-imputed hcm dosages
#   R_dos_r.txt                 R cor() of the mean-imputed dos dosages
#   R_cov_r.txt, R_cov_gtg.txt  hcm with covar.txt: cor() of the lm()
#                               residuals and their cross-products t(E) %*% E
#   R_dos_cov_r.txt             the same correlations for the dos dosages
#   R_mask_r.txt                hc: cor() of r2, the "max" masks (largest
#                               minor-allele count) of geneA
#                               (M1: r1 r3; M2: r1 .. r4), r6, the M2 mask of
#                               geneB (r5 r6 r8) and r11, in this order
# Burden inputs: sets.txt, anno.txt, masks.txt (categories lof and mis).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools=$here/../bgen   # make_bgi.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

/usr/bin/python3 - <<'PY'
import math, random
random.seed(20261227)
N = 83
ids = [("fam%d" % (s // 3), "ind%d" % s) for s in range(N)]
# chromosome, id, position, alleles
var = [("1", "r%d" % (i + 1), 1000 + 250 * i) for i in range(12)]
var.insert(6, ("1", "mono", 2400))
var += [("2", "s1", 500), ("2", "s2", 900)]
alleles = {}
bases = "ACGT"
for _, vid, _ in var:
    alleles[vid] = random.sample(bases, 2)
# Haplotypes: a latent chain per block of four variants, so that nearby
# variants are correlated; allele 2 where the latent value passes a cut.
def haplotype():
    h = {}
    for b in range(3):
        z = random.gauss(0, 1)
        for k in range(4):
            i = 4 * b + k
            z = 0.8 * z + 0.6 * random.gauss(0, 1)
            cut = [-0.3, 0.2, 0.6, -0.8][k]
            h["r%d" % (i + 1)] = 1 if z > cut else 0
    h["s1"] = 1 if random.random() < 0.3 else 0
    h["s2"] = h["s1"] if random.random() < 0.7 else 1 - h["s1"]
    h["mono"] = 1
    return h
geno = []
for s in range(N):
    h1, h2 = haplotype(), haplotype()
    geno.append({v: h1[v] + h2[v] for v in h1})
miss = [[random.random() < 0.06 for _ in var] for _ in range(N)]
for s in range(N):
    miss[s][[v[1] for v in var].index("mono")] = False

def ped(name, with_missing):
    with open(name + ".ped", "w") as f:
        for s in range(N):
            row = [ids[s][0], ids[s][1], "0", "0", str(1 + s % 2), "-9"]
            for j, (_, vid, _) in enumerate(var):
                a, b = alleles[vid]
                if with_missing and miss[s][j]:
                    row += ["0", "0"]
                    continue
                g = geno[s][vid]
                row += [[a, a], [a, b], [b, b]][g]
            f.write(" ".join(row) + "\n")
    with open(name + ".map", "w") as f:
        for c, vid, pos in var:
            f.write("%s %s 0 %d\n" % (c, vid, pos))
ped("hc", False)
ped("hcm", True)

# Dosages: the hard calls moved towards their neighbours, some missing.
with open("dos.txt", "w") as f:
    for j, (c, vid, pos) in enumerate(var):
        a, b = alleles[vid]
        vals = []
        for s in range(N):
            if vid != "mono" and random.random() < 0.05:
                vals.append("NA")
                continue
            g = geno[s][vid]
            d = min(2.0, max(0.0, g + random.uniform(-0.35, 0.35))) if vid != "mono" else 2.0
            # On a grid of 1/16: held exactly by the .pgen and by its export.
            vals.append("%.4f" % (round(16 * d) / 16))
        # The dosage is that of the first allele named (counted as ALT).
        f.write(" ".join([vid, b, a, c, str(pos)] + vals) + "\n")
with open("dos.fam", "w") as f:
    for s in range(N):
        f.write("%s %s 0 0 %d -9\n" % (ids[s][0], ids[s][1], 1 + s % 2))
with open("covar.txt", "w") as f:
    f.write("FID IID age score\n")
    for s in range(N):
        age = "NA" if s == 10 else "%.2f" % random.uniform(20, 70)
        f.write("%s %s %s %.3f\n" % (ids[s][0], ids[s][1], age, random.gauss(0, 1) + 0.3 * geno[s]["r2"]))
with open("poly.txt", "w") as f:
    for i in range(12):
        f.write("r%d\n" % (i + 1))
PY

plink1.9 --file hc --make-bed --keep-allele-order --out hc >/dev/null
plink1.9 --file hcm --make-bed --keep-allele-order --out hcm >/dev/null
plink2 --import-dosage dos.txt noheader format=1 skip2=2 chr-col-num=4 pos-col-num=5 --fam dos.fam \
  --make-pgen --out dos >/dev/null
# ALT (the .bim first allele) first in every record: counted as in hc.bed.
plink2 --bfile hc --export bgen-1.2 bits=8 --out hc >/dev/null
sh "$tools/make_bgi.sh" hc.bgen

plink1.9 --bfile hc --extract poly.txt --r square --out plink_r >/dev/null
plink1.9 --bfile hc --extract poly.txt --r2 square --out plink_r2 >/dev/null
plink2 --bfile hcm --export A --out hcm_A >/dev/null
plink2 --bfile hc --export A --out hc_A >/dev/null
printf "geneA 1 1000 r1,r2,r3,r4\ngeneB 1 2200 r5,r6,r8\n" > sets.txt
printf "r1 geneA lof\nr2 geneA mis\nr3 geneA lof\nr4 geneA mis\nr5 geneB lof\nr6 geneB mis\nr8 geneB mis\n" > anno.txt
printf "M1 lof\nM2 lof,mis\n" > masks.txt
plink2 --pfile dos --export A --out dos_A >/dev/null

Rscript - <<'R'
cols <- paste0("r", 1:12)
dosages <- function(f) {
  d <- read.table(f, header = TRUE, check.names = FALSE)
  names(d) <- sub("_.*$", "", names(d))
  d
}
impute <- function(G) apply(G, 2, function(g) { g[is.na(g)] <- mean(g, na.rm = TRUE); g })
out <- function(M, f) write.table(format(M, digits = 15), f, quote = FALSE, row.names = FALSE, col.names = FALSE)
hcm <- dosages("hcm_A.raw")
out(cor(impute(as.matrix(hcm[, cols]))), "R_miss_r.txt")
dos <- dosages("dos_A.raw")
out(cor(impute(as.matrix(dos[, cols]))), "R_dos_r.txt")
cv <- read.table("covar.txt", header = TRUE)
stopifnot(all(cv$IID == hcm$IID))
keep <- !is.na(cv$age)
G <- impute(as.matrix(hcm[keep, cols]))
E <- apply(G, 2, function(g) residuals(lm(g ~ cv$age[keep] + cv$score[keep])))
out(cor(E), "R_cov_r.txt")
out(t(E) %*% E, "R_cov_gtg.txt")
stopifnot(all(cv$IID == dos$IID))
D <- impute(as.matrix(dos[keep, cols]))
out(cor(apply(D, 2, function(g) residuals(lm(g ~ cv$age[keep] + cv$score[keep])))), "R_dos_cov_r.txt")
# Variants as the program counts them (the first allele of the .bim: 2 minus
# the REF count of --export A); a mask is the largest minor-allele count of
# its variants.
hc <- 2 - dosages("hc_A.raw")[, cols]
minor <- function(g) if (mean(g) > 1) 2 - g else g
mx <- function(v) apply(sapply(v, function(x) minor(hc[[x]])), 1, max)
M <- cbind(hc$r2, mx(c("r1", "r3")), mx(paste0("r", 1:4)), hc$r6, mx(c("r5", "r6", "r8")), hc$r11)
out(cor(M), "R_mask_r.txt")
R

cp hc.bed hc.bim hc.fam hcm.bed hcm.bim hcm.fam hc.bgen hc.bgen.bgi hc.sample dos.pgen dos.pvar dos.psam \
   covar.txt plink_r.ld plink_r2.ld R_miss_r.txt R_dos_r.txt R_cov_r.txt R_cov_gtg.txt R_mask_r.txt R_dos_cov_r.txt \
   sets.txt anno.txt masks.txt "$here/"
