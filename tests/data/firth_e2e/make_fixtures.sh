#!/bin/bash
# Binary traits for the end-to-end Firth runs on the step-2 genotypes
# (../step2/geno.*, 400 samples, 240 variants on chromosomes 1 and 2), and
# the plink2 --glm firth reference. Run once; outputs are committed.
#   pheno_bt.txt   b1 (about 12% cases, effects at snp10 and snp150), b2 (a few
#                  missing values; every carrier of the rare snp200 a case)
#                  tt, ev: a time-to-event trait (time, event) with an effect at snp10
#   bt_pred.list, loco_b*.loco   hand-made step-1 predictions (rows per chromosome)
#   ref_firth.b1.glm.firth       plink2 --glm firth (covariates, no offset) for b1
set -euo pipefail
cd "$(dirname "$0")"
export OPENBLAS_NUM_THREADS=1
tmp=$(mktemp -d)
plink1.9 --bfile ../step2/geno --keep-allele-order --recode A --out "$tmp/truth" >/dev/null
Rscript - "$tmp/truth.raw" <<'RS'
args <- commandArgs(TRUE)
set.seed(20261227)
g <- read.table(args[1], header = TRUE)
cv <- read.table("../step2/covar.txt", header = TRUE)
G <- as.matrix(g[, -(1:6)])
n <- nrow(G)
lp <- -2.3 + 0.4 * cv$c1 - 0.3 * cv$c2 + 1.1 * G[, 10] + 0.9 * G[, 150]
b1 <- rbinom(n, 1, plogis(lp))
b2 <- rbinom(n, 1, plogis(-2 + 0.3 * cv$c3))
mac <- pmin(colSums(G), 2 * n - colSums(G))
rare <- which(mac >= 3 & mac <= 15 & seq_len(ncol(G)) > 120)[1]
stopifnot(!is.na(rare))
minor <- if (sum(G[, rare]) > n) 2 - G[, rare] else G[, rare]
b2[minor > 0] <- 1
b2 <- as.character(b2)
b2[sample(which(minor == 0), 6)] <- "NA"
# time to event: hazard up with snp10, censoring at random
tev <- rexp(n, 0.1 * exp(0.3 * cv$c1 + 0.8 * G[, 10]))
tce <- rexp(n, 0.05)
tt <- round(pmin(tev, tce), 3)
ev <- as.numeric(tev <= tce)
write.table(data.frame(FID = g$FID, IID = g$IID, b1 = b1, b2 = b2, tt = tt, ev = ev), "pheno_bt.txt",
            quote = FALSE, row.names = FALSE)
cat("rare variant:", colnames(G)[rare], "cases b1:", sum(b1), "cases b2:", sum(b2 == "1"), "\n")
writeLines(colnames(G)[rare], "rare_variant.txt")
# step-1 predictions: smooth per-chromosome offsets
ids <- paste0(g$FID, "_", g$IID)
for (k in 1:2) {
  o1 <- 0.2 * sin(seq_len(n) / (7 + k))
  o2 <- 0.15 * cos(seq_len(n) / (5 + k))
  rows <- rbind(o1, o2, matrix(0, 21, n))  # one row per chromosome code 1..23, as step 1 writes
  lines <- c(paste(c("FID_IID", ids), collapse = " "),
             sapply(1:23, function(c) paste(c(c, sprintf("%.6f", rows[c, ])), collapse = " ")))
  writeLines(lines, sprintf("loco_b%d.loco", k))
}
writeLines(c("b1 loco_b1.loco", "b2 loco_b2.loco"), "bt_pred.list")
writeLines("tt loco_b1.loco", "t2e_pred.list")
RS
plink2 --bfile ../step2/geno --pheno pheno_bt.txt --pheno-name b1 --1 --covar ../step2/covar.txt \
  --glm firth omit-ref hide-covar cols=+beta --out "$tmp/ref" >/dev/null
cp "$tmp/ref.b1.glm.firth" ref_firth.b1.glm.firth
rm -rf "$tmp"
