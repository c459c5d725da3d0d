#!/bin/bash
# Builds the reference results of the binary, count and time-to-event step-2
# tests on the genotypes of ../step2. Run once; the outputs are committed (CI
# has neither plink nor R).
#   pheno_bt.txt (b1; b2 with missing values), pheno_ct.txt (k1), pheno_t2e.txt (time1, event1)
#   loco_*.loco           hand-made step-1 predictions (one row per chromosome)
#   golden.txt            R: score z of every trait and variant, with and without the
#                         predictions, and the dense saddle-point p-value where |z| > 1.96
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
plink1.9 --bfile ../step2/geno --keep-allele-order --recode A --out "$tmp/truth" >/dev/null
Rscript make_golden.R "$tmp/truth.raw"
rm -rf "$tmp"
