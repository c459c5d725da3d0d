#!/bin/sh
# Fixtures of the conditioning / interaction variant readers, all made with the
# Debian plink2 package (2.00a3.5) from one dummy dataset:
#   main file  d.*   : 30 samples (per0..per29), 12 variants on chromosomes 1 and 2
#                      (d.pgen with dosages; d.bed/.bim/.fam its hard calls;
#                      d8.bgen 8-bit and d16.bgen 16-bit BGEN v1.2, with .bgi)
#   separate   e.*   : the same variants for 28 samples (per4..per31, in reverse
#                      order): per0..per3 of the main file are absent, per30 and
#                      per31 are not in the main file. e.bed, e.pgen, e8.bgen
#                      (with .bgi), e16.bgen (no index), e.sample.
#   truth_pgen.raw, truth_bed.raw: plink2 --export A of the main file (REF counts);
#   truth_ad.raw: --export AD (REF count and heterozygote probability per variant).
# Variant 5 is named "rs5'q" (a quote inside an ID). Variant 12 is missing for
# per4..per31 except per0..per3, so no sample of the separate file observes it.
# Run from anywhere: sh make_fixtures.sh   (needs plink2, python3, sqlite3)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tools=$(cd "$here/../bgen" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

plink2 --dummy 32 12 0.05 acgt dosage-freq=0.5 --seed 11 --make-pgen psam-cols=fid,sex --out a0 >/dev/null
awk 'BEGIN{OFS="\t"} NR==1{print; next} {i=NR-2; $1=(i<6)?1:2; $2=1000+100*i;
     $3=(i==4)?"rs5'"'"'q":"rs" (i+1); print}' a0.pvar > a.pvar
awk 'BEGIN{OFS="\t"} NR==1{print; next} {i=NR-2; $1="fam" int(i/2); $3=(i%3==0)?1:2; print}' a0.psam > a.psam
cp a0.pgen a.pgen
# Variant rs12: missing for every sample but per0..per3.
printf 'fam0\tper0\nfam0\tper1\nfam1\tper2\nfam1\tper3\n' > first4.txt
plink2 --pfile a --export vcf vcf-dosage=DS --out a >/dev/null
/usr/bin/python3 - <<'PY'
lines = open('a.vcf').read().splitlines()
out = []
keep = {'fam0_per0', 'fam0_per1', 'fam1_per2', 'fam1_per3'}
names = None
for ln in lines:
    if ln.startswith('#CHROM'):
        names = ln.split('\t')[9:]
    if ln.startswith('#') or ln.split('\t')[2] != 'rs12':
        out.append(ln); continue
    f = ln.split('\t')
    fmt = f[8].split(':')
    for j, s in enumerate(names):
        if s not in keep:
            f[9 + j] = ':'.join('./.' if k == 'GT' else '.' for k in fmt)
    out.append('\t'.join(f))
open('b.vcf', 'w').write('\n'.join(out) + '\n')
PY
plink2 --vcf b.vcf dosage=DS --make-pgen --out b0 >/dev/null
# Restore IDs, families and sexes of the pfile (the VCF keeps IIDs only).
cp a.pvar b.pvar
cp a.psam b.psam
cp b0.pgen b.pgen

printf 'fam15\tper30\nfam15\tper31\n' > last2.txt
plink2 --pfile b --remove last2.txt --make-pgen --out d >/dev/null
plink2 --pfile d --make-bed --out d >/dev/null
plink2 --pfile d --export bgen-1.2 bits=8 ref-first --out d8 >/dev/null
plink2 --pfile d --export bgen-1.2 bits=16 ref-first --out d16 >/dev/null
plink2 --pfile d --export A --out truth_pgen >/dev/null
plink2 --bfile d --export A --out truth_bed >/dev/null
# Additive and heterozygote (HET) columns: the probabilities of the BGEN exports.
plink2 --pfile d --export AD --out truth_ad >/dev/null

# Separate file: per4..per31 in reverse order.
awk 'NR>1{print $1 "\t" $2}' b.psam | sed -n '5,32p' | tac > rev.txt
plink2 --pfile b --keep rev.txt --indiv-sort f rev.txt --make-pgen --out e >/dev/null
plink2 --pfile e --make-bed --out e >/dev/null
plink2 --pfile e --export bgen-1.2 bits=8 ref-first --out e8 >/dev/null
plink2 --pfile e --export bgen-1.2 bits=16 ref-first --out e16 >/dev/null

for f in d.pgen d.pvar d.psam d.bed d.bim d.fam d8.bgen d16.bgen truth_pgen.raw truth_bed.raw truth_ad.raw \
         e.pgen e.pvar e.psam e.bed e.bim e.fam e8.bgen e16.bgen; do
  cp "$f" "$here/"
done
cp d8.sample "$here/d.sample"
cp e8.sample "$here/e.sample"
for f in d8 d16 e8; do sh "$tools/make_bgi.sh" "$here/$f.bgen"; done
