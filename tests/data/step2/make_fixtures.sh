#!/bin/bash
# Builds the step-2 fixture and its reference results. Run once; the outputs
# are committed (CI has neither plink2 nor R).
#   geno.{bed,bim,fam}   400 samples, 240 variants (120 on chromosome 1, 120 on 2), no missing calls
#   geno.{pgen,pvar,psam}, geno16.{bgen,sample,bgen.bgi}  the same genotypes as PLINK 2 and 16-bit BGEN
#   geno8.{bgen,sample,bgen.bgi}  and as 8-bit BGEN
#   pheno.txt covar.txt   three quantitative traits (y3 with missing values), four covariates
#   loco_y*.loco pred.list  hand-made step-1 predictions (rows per chromosome)
#   ref_glm.*.glm.linear  plink2 --glm (ordinary least-squares t) for y1 and y2
#   ref_glm_{dominant,recessive}.y1.glm.linear  the same for the dominant and recessive codings
#   ref_freq.afreq ref_counts.gcount  plink2 --freq / --geno-counts
#   golden_*.txt          R: score statistics of the residualised trait and genotype
set -euo pipefail
cd "$(dirname "$0")"
export OPENBLAS_NUM_THREADS=1
tmp=$(mktemp -d)
plink2 --dummy 400 240 acgt pheno-ct=1 scalar-pheno --seed 11 --make-bed --out "$tmp/raw" >/dev/null
cp "$tmp/raw.bed" geno.bed
awk 'BEGIN{OFS="\t"} {c = (NR <= 120) ? 1 : 2; p = (NR <= 120) ? NR : NR - 120; print c, "snp" NR, 0, 1000 * p, $5, $6}' "$tmp/raw.bim" > geno.bim
awk 'BEGIN{OFS="\t"} {print "f" NR, "i" NR, 0, 0, 1 + NR % 2, -9}' "$tmp/raw.fam" > geno.fam
# The same genotypes as PLINK 2 and 16-bit BGEN (second allele = ALT, the tested one).
plink2 --bfile geno --make-pgen --out geno >/dev/null
plink2 --bfile geno --export bgen-1.2 bits=16 ref-first --out geno16 >/dev/null
bash ../../../../shared/tools/make_bgi.sh geno16.bgen >/dev/null
# And as 8-bit BGEN (read by the fast BGEN path).
plink2 --bfile geno --export bgen-1.2 bits=8 ref-first --out geno8 >/dev/null
bash ../../../../shared/tools/make_bgi.sh geno8.bgen >/dev/null
# Genotypes as counts of the first allele of the .bim (the allele tested).
plink1.9 --bfile geno --keep-allele-order --recode A --out "$tmp/truth" >/dev/null
Rscript make_golden.R "$tmp/truth.raw"
plink2 --bfile geno --pheno pheno.txt --covar covar.txt --pheno-name y1,y2 \
  --glm omit-ref hide-covar --out ref_glm >/dev/null
for m in dominant recessive; do
  plink2 --bfile geno --pheno pheno.txt --covar covar.txt --pheno-name y1 \
    --glm omit-ref hide-covar $m --out ref_glm_$m >/dev/null
done
plink2 --bfile geno --freq --out ref_freq >/dev/null
plink2 --bfile geno --geno-counts --out ref_counts >/dev/null
rm -f ref_*.log geno.log geno16.log geno8.log
rm -rf "$tmp"
