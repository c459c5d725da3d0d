#!/bin/bash
# The step-2 genotypes (../step2/geno.*, 400 samples, 240 variants) with the
# variants of chromosome 2 moved to chromosome X, so that the last chromosome
# code (23) has blocks of its own in step 1. Run once; outputs are committed.
set -euo pipefail
cd "$(dirname "$0")"
cp ../step2/geno.bed ../step2/geno.fam .
awk 'BEGIN{OFS="\t"} $1 == 2 {$1 = "X"} {print}' ../step2/geno.bim > geno.bim
