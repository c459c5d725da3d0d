#!/bin/bash
# A binary trait with about 10% cases on 3,000 samples and 300 variants
# (plink2 --dummy genotypes), two covariates, and plink2's logistic
# regression without Firth on them: the reference for the ranks of the
# step-2 score-test p-values. Run once; the outputs are committed.
#   geno.{bed,bim,fam} pheno.txt (0/1) covar.txt   inputs
#   ref.b1.glm.logistic                            plink2 --glm no-firth
set -euo pipefail
cd "$(dirname "$0")"
export OPENBLAS_NUM_THREADS=1
tmp=$(mktemp -d)
plink2 --dummy 3000 300 acgt pheno-ct=1 scalar-pheno --seed 17 --make-bed --out "$tmp/raw" >/dev/null
cp "$tmp/raw.bed" geno.bed
awk 'BEGIN{OFS="\t"} {print 1, "v" NR, 0, 1000 * NR, $5, $6}' "$tmp/raw.bim" > geno.bim
awk 'BEGIN{OFS="\t"} {print "f" NR, "i" NR, 0, 0, 1 + NR % 2, -9}' "$tmp/raw.fam" > geno.fam
plink1.9 --bfile geno --keep-allele-order --recode A --out "$tmp/truth" >/dev/null
Rscript - "$tmp/truth.raw" <<'R'
raw <- read.table(commandArgs(TRUE)[1], header = TRUE, check.names = FALSE)
G <- as.matrix(raw[, -(1:6)])
n <- nrow(G)
set.seed(77)
C <- cbind(a1 = rnorm(n), a2 = rbinom(n, 1, 0.5))
eta <- -2.5 + 0.5 * C[, 1] - 0.3 * C[, 2] + 0.5 * G[, 10] + 0.4 * G[, 200]
b1 <- rbinom(n, 1, plogis(eta))
write.table(data.frame(FID = raw[, 1], IID = raw[, 2], b1 = b1), "pheno.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = raw[, 1], IID = raw[, 2], C), "covar.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = raw[, 1], IID = raw[, 2], b1 = b1 + 1), "pheno_12.txt", quote = FALSE,
            row.names = FALSE)
cat("cases:", sum(b1), "\n")
R
plink2 --bfile geno --pheno pheno_12.txt --covar covar.txt --glm no-firth omit-ref hide-covar --out ref >/dev/null
rm -f pheno_12.txt ref.log
rm -rf "$tmp"
