#!/bin/bash
# Reference results of the interaction tests on the genotypes of ../step2
# (traits y1 of ../step2, b1 of ../step2_nonqt, interaction covariate c1).
# Run once; the outputs are committed (CI has neither plink nor R).
#   covar_int.txt   ../step2/covar.txt with cst (constant), c1dup (2 c1) and e_snp1 (1 where snp1 is 0)
#   pheno_sep.txt   b1 and bsep (1 exactly where snp2 is not 0: separated by snp2)
#   golden.txt      R: per case, variant and line, BETA SE CHISQ LOG10P
#   (remove_last.txt, written by hand, names the sample the "odd_" cases leave out)
set -euo pipefail
cd "$(dirname "$0")"
export OPENBLAS_NUM_THREADS=1
tmp=$(mktemp -d)
plink1.9 --bfile ../step2/geno --keep-allele-order --recode A --out "$tmp/truth" >/dev/null
Rscript -e 'r <- read.table(commandArgs(TRUE)[1], header = TRUE, check.names = FALSE)
  cv <- read.table("../step2/covar.txt", header = TRUE); cv$cst <- 1; cv$c1dup <- 2 * cv$c1; cv$e_snp1 <- as.integer(r[, 7] == 0)
  write.table(cv, "covar_int.txt", quote = FALSE, row.names = FALSE)
  b <- read.table("../step2_nonqt/pheno_bt.txt", header = TRUE)
  write.table(data.frame(FID = b$FID, IID = b$IID, b1 = b$b1, bsep = as.integer(r[, 8] != 0)), "pheno_sep.txt",
              quote = FALSE, row.names = FALSE)' "$tmp/truth.raw"
Rscript make_golden.R "$tmp/truth.raw" > golden.txt
rm -rf "$tmp"
