#!/bin/bash
# The PLINK 1 genotypes of the benchmarks, d.bed/d.bim/d.fam in the current
# folder: plink2 --dummy with ACGT alleles and the given seed and modifiers
# (pheno-ct=..., scalar-pheno, ...), positions renumbered 1..M and the
# samples named f<k> i<k> (plink2's own fileset is left as raw.*).
# Usage: make_dummy.sh samples variants seed [--dummy modifiers...]
set -euo pipefail
n=${1:?samples} m=${2:?variants} seed=${3:?seed}
shift 3
plink2 --dummy "$n" "$m" acgt "$@" --seed "$seed" --make-bed --out raw >/dev/null
awk 'BEGIN{OFS="\t"} {print $1, $2, $3, NR, $5, $6}' raw.bim > d.bim
cp raw.bed d.bed
awk 'BEGIN{OFS="\t"} {print "f" NR, "i" NR, 0, 0, 2, -9}' raw.fam > d.fam
