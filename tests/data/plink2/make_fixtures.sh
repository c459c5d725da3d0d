#!/bin/bash
# Makes the PLINK 2 fixtures of tests/geno/plink2_*_test.cpp and their
# reference outputs. Run once with Debian's plink2 (2.00a3.5) and
# /usr/bin/python3 (numpy); the outputs are committed.
#   bash make_fixtures.sh        (from anywhere)
#
# geno.*      : the PLINK 1 fixture of ../plink1 as a hard-call fileset
#               (plink2 --bfile ... --make-pgen: ALT = first .bim allele, the
#               allele a PLINK 1 run counts by default).
# geno_vzs.*  : the same with a zstd-compressed variant file (.pvar.zst).
# dosage.*    : 23 samples, 14 variants on 1, 2 and X with dosages
#               (make_dosage_vcf.py), sexes from dosage.sex.
# dosage_hc.* : the same after erase-dosage (hard calls only; males with
#               heterozygous calls on X).
# dosage.raw / dosage_hc.raw : plink2 --export A of both (REF counts).
# dosage.afreq : plink2 --freq with MACH_R2 (the same INFO on autosomes).
# dosage_info.txt            : per variant, from dosage.raw by numpy
#               (info_reference.py): ALT frequency and INFO of all samples and
#               of the samples kept by remove.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
p2() { plink2 --silent --threads 1 "$@"; }

p2 --bfile "$here/../plink1/geno" --make-pgen --out geno
p2 --pfile geno --make-pgen vzs --out geno_vzs

/usr/bin/python3 "$here/make_dosage_vcf.py" dosage.vcf
p2 --vcf dosage.vcf dosage=DS --id-delim _ --update-sex dosage.sex --make-pgen --out dosage
p2 --pfile dosage --make-pgen erase-dosage --out dosage_hc
p2 --pfile dosage --export A --out dosage
p2 --pfile dosage_hc --export A --out dosage_hc
p2 --pfile dosage --freq cols=+machr2 --out dosage

# Samples dropped by the subset tests.
printf 'F2 I2\nF3 I3\nF9 I9\nF17 I17\nF23 I23\n' > remove.txt

/usr/bin/python3 "$here/info_reference.py" dosage.raw remove.txt > dosage_info.txt

for f in geno dosage dosage_hc; do cp $f.pgen $f.pvar $f.psam "$here/"; done
cp geno_vzs.pgen geno_vzs.pvar.zst geno_vzs.psam "$here/"
cp dosage.raw dosage_hc.raw dosage.afreq remove.txt dosage_info.txt "$here/"
echo "fixtures written to $here"
