#!/bin/bash
# Builds the reference results of the binary, count and time-to-event step-2
# tests on the genotypes of ../step2. Run once; the outputs are committed (CI
# has neither plink nor R).
#   pheno_bt.txt (b1; b2 with missing values), pheno_ct.txt (k1), pheno_t2e.txt (time1, event1)
#   loco_*.loco           hand-made step-1 predictions (one row per chromosome)
#   carriers_snp31.txt    rows (1-based) of the samples carrying the minor allele of snp31
#   pheno_ct_part.txt sparse_part.txt  k1 without its first 100 samples, and which variants are
#                         sparse by the rule (minor-allele carriers among all 400 kept samples)
#   golden.txt            R: score z of every trait and variant, with and without the
#                         predictions, and the dense saddle-point p-value where |z| > 1.96
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
plink1.9 --bfile ../step2/geno --keep-allele-order --recode A --out "$tmp/truth" >/dev/null
Rscript make_golden.R "$tmp/truth.raw"
Rscript -e 'r <- read.table(commandArgs(TRUE)[1], header = TRUE, check.names = FALSE); g <- r[, 6 + 31]; cat(which(g != (if (sum(g) > nrow(r)) 2 else 0)), sep = "\n")' "$tmp/truth.raw" > carriers_snp31.txt
rm -rf "$tmp"
