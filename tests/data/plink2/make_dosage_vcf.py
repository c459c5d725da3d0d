#!/usr/bin/python3
# Writes dosage.vcf (GT and DS) and dosage.sex for make_fixtures.sh: 23 samples,
# 14 variants on chromosomes 1, 2 and X (non-PAR, hg38). Most dosages are
# multiples of 1/8, which the .pgen stores exactly and plink2 --export A
# prints exactly; one variant has 4-decimal dosages (stored to 1/16384).
# About 10% of the values are missing; one variant has dosage 0 everywhere and
# one dosage 2 everywhere (frequency 0 and 1: INFO 1); one variant has hard
# calls only; males carry dosages near 1 on X (no warning with dosages).
import random
import sys

random.seed(20240612)
N = 23
sexes = [1 if i % 3 == 0 else 2 for i in range(N)]
variants = []
for i in range(6):
    variants.append(("1", "d1_%d" % (i + 1), 20000 + 1000 * i))
for i in range(4):
    variants.append(("2", "d2_%d" % (i + 1), 7000 + 333 * i))
for i in range(4):
    variants.append(("X", "dX_%d" % (i + 1), 4000000 + 50000 * i))
bases = "ACGT"
out = open(sys.argv[1] if len(sys.argv) > 1 else "dosage.vcf", "w")
out.write("##fileformat=VCFv4.2\n")
out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
out.write('##FORMAT=<ID=DS,Number=A,Type=Float,Description="ALT dosage">\n')
for c in ("1", "2", "X"):
    out.write("##contig=<ID=%s>\n" % c)
out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
          "\t".join("F%d_I%d" % (s + 1, s + 1) for s in range(N)) + "\n")
for chrom, vid, pos in variants:
    ref, alt = random.sample(bases, 2)
    p = random.uniform(0.1, 0.7)
    vals = []
    for s in range(N):
        if vid == "d1_3":
            vals.append("0")
            continue
        if vid == "d2_2":
            vals.append("2")
            continue
        if random.random() < 0.1:
            vals.append(".")
            continue
        g = sum(random.random() < p for _ in range(2))
        if vid == "d1_5":                      # hard calls only
            vals.append(str(g))
            continue
        if vid == "d2_4":                      # arbitrary 4-decimal dosages
            vals.append("%.4f" % min(2.0, max(0.0, g + random.uniform(-0.45, 0.45))))
            continue
        d = g + random.choice([-3, -2, -1, 0, 0, 0, 1, 2, 3]) / 8.0
        d = min(2.0, max(0.0, d))
        vals.append(("%.3f" % d).rstrip("0").rstrip("."))
    fields = []
    for v in vals:  # GT: the dosage rounded to the nearest hard call
        if v == ".":
            fields.append("./.:.")
        else:
            g = int(float(v) + 0.5)
            fields.append(("0/0", "0/1", "1/1")[g] + ":" + v)
    out.write("\t".join([chrom, str(pos), vid, ref, alt, ".", "PASS", ".", "GT:DS"] + fields) + "\n")
out.close()
with open("dosage.sex", "w") as f:
    for s in range(N):
        f.write("F%d\tI%d\t%d\n" % (s + 1, s + 1, sexes[s]))
