#!/bin/sh
# Makes the BGEN fixtures of one small dummy dataset with the Debian plink2 package
# (2.00a3.5), their .sample files, the --export A truth, and the .bgi indexes.
# Run from anywhere: sh make_plink_fixtures.sh   (needs plink2, python3, sqlite3)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tools=$here
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# 24 samples, 30 variants, 5% missing calls, half the variants with dosages.
plink2 --dummy 24 30 0.05 acgt dosage-freq=0.5 --seed 7 --make-pgen psam-cols=fid,sex --out d0 >/dev/null
# Three chromosomes of 10 variants each (1, 2, 3), increasing positions; mixed sexes
# and family IDs so that sample keys and sex codes are not all alike.
awk 'BEGIN{OFS="\t"} NR==1{print; next} {i=NR-2; $1=int(i/10)+1; $2=1000+100*i; print}' d0.pvar > d.pvar
awk 'BEGIN{OFS="\t"} NR==1{print; next} {i=NR-2; $1="fam" int(i/2); $3=(i%3==0)?1:2; print}' d0.psam > d.psam
cp d0.pgen d.pgen

plink2 --pfile d --export bgen-1.1 ref-first --out d11 >/dev/null
plink2 --pfile d --export bgen-1.2 bits=8 ref-first --out d12_8 >/dev/null
plink2 --pfile d --export bgen-1.2 bits=16 ref-first --out d12_16 >/dev/null
plink2 --pfile d --export bgen-1.3 ref-first --out d13_16 >/dev/null
plink2 --pfile d --export bgen-1.3 bits=8 ref-first --out d13_8 >/dev/null
# Truth: expected count of the REF allele (the first allele of every BGEN record above).
plink2 --pfile d --export A --out truth >/dev/null

for f in d11 d12_8 d12_16 d13_16 d13_8; do
  cp "$f.bgen" "$here/"
  sh "$tools/make_bgi.sh" "$here/$f.bgen"
done
cp d12_8.sample "$here/d.sample"
cp truth.raw d.psam d.pvar "$here/"
