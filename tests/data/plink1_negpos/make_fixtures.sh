#!/bin/bash
# Makes the fixture of the negative-position tests: the PLINK 1 fileset of
# ../plink1 with four variants marked as left out by a negative position (one
# of them on chromosome 0, one the last record), and what plink1.9 reads of it.
# Run once with Debian's plink1.9; the outputs are committed.
#   bash make_fixtures.sh        (from this folder)
set -euo pipefail
cd "$(dirname "$0")"
cp ../plink1/geno.bed neg.bed
cp ../plink1/geno.fam neg.fam
awk 'BEGIN { OFS = "\t" }
     $2 == "rs1_2" { $4 = -1 }
     $2 == "rs1_5" { $4 = -16000 }
     $2 == "rs2_1" { $1 = 0; $4 = -9 }
     $2 == "rs1_6" { $1 = 0; $4 = -9 }
     $2 == "rsX_4" { $4 = -300 }
     { print }' ../plink1/geno.bim > neg.bim
# plink1.9 leaves the same variants out.
plink1.9 --bfile neg --recode A --keep-allele-order --out truth_neg --silent
rm -f truth_neg.log truth_neg.nosex
