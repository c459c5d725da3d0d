#!/bin/sh
# Reference values of the joint tests on the gene-based fixture (../vc):
# writes pheno.txt (a second quantitative trait), then, from the program's
# own mask lines and its written masks (exported by plink2), ref_joint.txt
# with MINP, ACAT, the F-test (R anova), GATES (R eigen) and SBAT (R nnls with
# closed-form chi-bar-square weights, exact for up to two kept masks).
# Usage: sh make_joint_ref.sh /path/to/quorvel   (needs Rscript, r-cran-nnls, plink2)
set -e
Q=$1
cd "$(dirname "$0")"
T=$(mktemp -d)
Rscript -e 'set.seed(7); p <- read.table("../vc/pheno.txt", header = TRUE);
  p$yq2 <- round(0.6 * p$yq + rnorm(nrow(p)), 6); write.table(p[, c("FID","IID","yq","yq2","yb")],
  "pheno.txt", quote = FALSE, row.names = FALSE)'
"$Q" --step 2 --bed ../vc/geno --phenoFile pheno.txt --phenoCol yq --phenoCol yq2 --covarFile ../vc/covar.txt \
  --ignore-pred --set-list ../vc/sets.txt --anno-file ../vc/anno.txt --mask-def ../vc/masks.txt \
  --aaf-bins 0.05,0.2 --write-mask --out "$T/m" > /dev/null
plink2 --bfile "$T/m_masks" --export A --out "$T/m_masks" > /dev/null
Rscript make_joint_ref.R "$T/m_masks.raw" "$T/m_yq.quorvel" "$T/m_yq2.quorvel" > ref_joint.txt
rm -rf "$T"
