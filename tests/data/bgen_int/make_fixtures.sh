#!/bin/sh
# BGEN exports of the PLINK 1 fixture (tests/data/plink1/geno) for the tests
# that check that the same data read as .bed and as BGEN give the same blocks
# and statistics, and the INFO reference of the dosage fixture (tests/data/bgen).
# Run once with Debian's plink2 (2.00a3.5), python3 and sqlite3; the outputs
# are committed:   sh make_fixtures.sh
#
# plink2 writes the males' chrX calls as haploid, which the readers refuse
# (every sample must be diploid). The g*.bgen files are therefore exported with
# every sample marked female, so males keep their homozygous diploid codes as
# in the .bed; g.sample comes from the export with the real sexes. hapx.bgen
# is that export itself (haploid males on chrX), for the refusal test.
#
# Every export uses ref-first: the first allele of a record is plink2's REF,
# the second .bim allele. So BGEN counts by default what the .bed counts with
# "--ref-first", and the other way round.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
plink1=$here/../plink1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

cp "$plink1/geno.bed" "$plink1/geno.bim" "$plink1/geno.fam" .
cp geno.bed geno_f.bed
cp geno.bim geno_f.bim
awk 'BEGIN{OFS=" "} {$5=2; print}' geno.fam > geno_f.fam

plink2 --bfile geno_f --export bgen-1.1 ref-first --out g11 >/dev/null
plink2 --bfile geno_f --export bgen-1.2 bits=8 ref-first --out g12_8 >/dev/null
plink2 --bfile geno_f --export bgen-1.2 bits=16 ref-first --out g12_16 >/dev/null
plink2 --bfile geno_f --export bgen-1.3 bits=8 ref-first --out g13_8 >/dev/null
plink2 --bfile geno_f --export bgen-1.3 ref-first --out g13_16 >/dev/null
plink2 --bfile geno --export bgen-1.2 bits=8 ref-first --out hapx >/dev/null

for f in g11 g12_8 g12_16 g13_8 g13_16 hapx; do
  cp "$f.bgen" "$here/"
done
for f in g11 g12_8 g12_16 g13_8 g13_16; do
  sh "$here/../bgen/make_bgi.sh" "$here/$f.bgen"
done
cp hapx.sample "$here/g.sample"

# INFO, allele frequency and allele count of every variant of the dosage
# fixture, computed with numpy from the probabilities in the files.
# remove.txt: samples 2, 6, 11, 18 and 23 of the dosage fixture's .sample file.
cd "$here"
awk 'NR>2 && (NR-2==2 || NR-2==6 || NR-2==11 || NR-2==18 || NR-2==23) {print $1, $2}' ../bgen/d.sample > remove.txt
/usr/bin/python3 info_reference.py > info_reference.tsv
