#!/bin/bash
# Reference results of the interaction tests on the genotypes of ../step2
# (traits y1 of ../step2, b1 of ../step2_nonqt, interaction covariate c1).
# Run once; the outputs are committed (CI has neither plink nor R).
#   geno_swap.bim   ../step2/geno.bim with the two alleles of snp5 exchanged
#   golden.txt      R: per case, variant and line, BETA SE CHISQ LOG10P
set -euo pipefail
cd "$(dirname "$0")"
export OPENBLAS_NUM_THREADS=1
tmp=$(mktemp -d)
plink1.9 --bfile ../step2/geno --keep-allele-order --recode A --out "$tmp/truth" >/dev/null
awk 'BEGIN{OFS="\t"} $2 == "snp5" {t = $5; $5 = $6; $6 = t} {print}' ../step2/geno.bim > geno_swap.bim
Rscript make_golden.R "$tmp/truth.raw" > golden.txt
rm -rf "$tmp"
