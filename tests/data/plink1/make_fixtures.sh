#!/bin/bash
# Makes the PLINK 1 fixtures of the genotype-input tests and their reference
# outputs. Run once with Debian's plink1.9 and plink2; the outputs are committed.
#   bash make_fixtures.sh        (from this folder)
# The dataset: 11 samples (not a multiple of 4), 5 males and 6 females,
# 15 variants on chromosomes 1, 2 and X (non-PAR positions, hg38), about 10%
# missing genotypes, one monomorphic variant, one variant missing in every
# sample, males homozygous on X.
set -euo pipefail
cd "$(dirname "$0")"

/usr/bin/python3 - <<'PY'
import random
random.seed(20240611)
N = 11
sexes = [1, 2, 2, 1, 2, 1, 2, 2, 1, 1, 2]
variants = []  # (chrom, id, pos)
for i in range(6):
    variants.append(("1", "rs1_%d" % (i + 1), 10000 + 1500 * i))
for i in range(5):
    variants.append(("2", "rs2_%d" % (i + 1), 5000 + 777 * i))
for i in range(4):
    variants.append(("X", "rsX_%d" % (i + 1), 3000000 + 100000 * i))
bases = "ACGT"
geno = []  # per variant: list of per-sample allele pairs or None (missing)
for v, (chrom, vid, pos) in enumerate(variants):
    a, b = random.sample(bases, 2)
    p = random.uniform(0.15, 0.6)
    row = []
    for s in range(N):
        if vid == "rs1_4":                      # monomorphic
            row.append((a, a) if random.random() > 0.1 else None)
            continue
        if vid == "rs2_3":                      # missing everywhere
            row.append(None)
            continue
        if random.random() < 0.1:
            row.append(None)
            continue
        if chrom == "X" and sexes[s] == 1:      # males: haploid calls
            x = a if random.random() < p else b
            row.append((x, x))
            continue
        row.append(tuple(a if random.random() < p else b for _ in range(2)))
    geno.append(row)
with open("raw.map", "w") as f:
    for chrom, vid, pos in variants:
        f.write("%s %s 0 %d\n" % (chrom, vid, pos))
with open("raw.ped", "w") as f:
    for s in range(N):
        fields = ["F%d" % (s + 1), "I%d" % (s + 1), "0", "0", str(sexes[s]), "-9"]
        for row in geno:
            g = row[s]
            fields += ["0", "0"] if g is None else [g[0], g[1]]
        f.write(" ".join(fields) + "\n")
PY

plink1.9 --file raw --make-bed --out geno --allow-no-sex --silent
rm -f raw.ped raw.map geno.log geno.nosex geno.hh

# Sample and variant lists used by the selection tests.
printf 'F2 I2\nF5 I5\nF11 I11\n' > remove.txt
printf 'F1 I1\nF3 I3\nF4 I4\nF7 I7\nF8 I8\nF10 I10\n' > keep.txt
printf 'rs1_2\nrs2_4\nrsX_1\nrs1_5\n' > extract.txt
printf 'rs1_1\nrs2_2\n' > exclude.txt

# Truth of every genotype: count of the first .bim allele (default) and of the
# second one ("--ref-first": plink2 counts REF, which is the second allele here).
plink1.9 --bfile geno --recode A --keep-allele-order --out truth_a1 --silent
plink2 --bfile geno --export A --out truth_a2 --silent
# Allele counts (first allele, males once on X) and genotype counts.
plink1.9 --bfile geno --freq counts --keep-allele-order --out stats_all --silent
plink2 --bfile geno --geno-counts --out stats_all --silent
plink1.9 --bfile geno --remove remove.txt --freq counts --keep-allele-order --out stats_rm --silent
plink2 --bfile geno --remove remove.txt --geno-counts --out stats_rm --silent
rm -f ./*.log ./*.nosex
