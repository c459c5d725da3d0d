#!/bin/bash
# Makes the .pgen fixtures of tests/geno/pgen_*_test.cpp and their truths.
# Needs the Debian plink2 package (2.00a3.5, with pgen_compress) and
# /usr/bin/python3. Run from anywhere; writes into this folder.
#
# Every fixture X comes with X.raw.gz = `plink2 --pfile X --export A` (one row
# per sample, REF allele counts or dosages, NA = missing). Fixtures with
# dosages also get X.hc.raw.gz, the export of the same file after
# `--make-pgen erase-dosage` (the stored hard calls alone).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
py=/usr/bin/python3
p2() { plink2 --silent --threads 1 "$@"; }

# VCF imports: controlled hard calls (every main-track type), N = 101 and
# 1003 (2-byte sample IDs, difflists of two groups); dosages (DS only);
# phase with haplotype dosages; multiallelic rows; 70001 variants (2 blocks);
# 70000 samples with sparse rows.
for f in hc101 hc1003 multi twoblock wide dosage phase; do $py "$here/make_vcfs.py" $f $f.vcf; done
for f in hc101 hc1003 multi twoblock wide; do p2 --vcf $f.vcf --make-pgen --out $f; done
p2 --vcf dosage.vcf dosage=DS --make-pgen --out dosage
p2 --vcf phase.vcf dosage=HDS --make-pgen --out phase
# Random data: many dosage/LD combinations; phase + dosage phase; 5 samples.
p2 --dummy 29 400 0.02 dosage-freq=0.1 --seed 3 --make-pgen --out dummy29
p2 --dummy 37 150 0.1 phase-freq=0.5 dosage-freq=0.2 --seed 4 --make-pgen --out phased37
p2 --dummy 5 40 0.2 dosage-freq=0.3 --seed 5 --make-pgen --out five
# Other storage modes of the same hard calls: fixed width (0x02), a PLINK 1
# .bed used as a .pgen (0x01), a separate .pgi index (0x20), and per-variant
# provisional-REF flags (R = 3) in variable and fixed width.
p2 --pfile hc101 --make-pgen format=2 --out hc101_fixed
p2 --pfile hc101 --make-bed --out hc101_b
cp hc101_b.bed hc101_bed.pgen; cp hc101_b.bim hc101_bed.pvar; cp hc101_b.fam hc101_bed.psam
pgen_compress -i hc101.pgen hc101_pgi.pgen >/dev/null
cp hc101.pvar hc101_pgi.pvar; cp hc101.psam hc101_pgi.psam
awk 'NR % 3 == 0 {print $2, $5}' hc101_b.bim > flip.txt
p2 --bfile hc101_b --ref-allele force flip.txt 2 1 --make-pgen --out hc101_nr
p2 --pfile hc101_nr --make-pgen format=2 --out hc101_nrfixed
# Dense dosages of every sample (mode 0x03) and dense dosage phase (0x04),
# re-packed from the dosage fixture; plink2 reads them back for the truth.
p2 --pfile dosage --export Av --out dosage
for m in 3 4; do
  $py "$here/repack_fixed.py" $m dosage.traw mode$m.pgen
  cp dosage.pvar mode$m.pvar; cp dosage.psam mode$m.psam
done

# 70000 samples (3-byte sample IDs): the variant-major dump is the smaller one;
# its header keeps the six leading column names only (samples are in file order).
p2 --pfile wide --export Av --out wide
awk -F'\t' 'BEGIN {OFS = "\t"} NR == 1 {print $1, $2, $3, $4, $5, $6; next} {print}' wide.traw | gzip -9 -n > "$here/wide.traw.gz"
cp wide.pgen "$here/"

out=(hc101 hc1003 multi twoblock dosage phase dummy29 phased37 five hc101_fixed hc101_bed hc101_pgi hc101_nr
     hc101_nrfixed mode3 mode4)
for f in "${out[@]}"; do
  if [ "$f" = multi ]; then
    p2 --pfile $f --max-alleles 2 --export A --out $f   # the biallelic rows only
  else
    p2 --pfile $f --export A --out $f
  fi
  gzip -9 -n -c $f.raw > "$here/$f.raw.gz"
  if [ "$f" = twoblock ]; then gzip -9 -n -c $f.pgen > "$here/$f.pgen.gz"; else cp $f.pgen "$here/"; fi
  if [ -f $f.pgen.pgi ]; then cp $f.pgen.pgi "$here/"; fi
  case $f in
    dosage|phase|dummy29|phased37|five|mode3|mode4)
      p2 --pfile $f --make-pgen erase-dosage --out ${f}_e
      p2 --pfile ${f}_e --export A --out ${f}_e
      gzip -9 -n -c ${f}_e.raw > "$here/$f.hc.raw.gz" ;;
  esac
done
echo "fixtures written to $here"
