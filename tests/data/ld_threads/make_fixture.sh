#!/bin/bash
# Makes the LD fixture large enough for teams of several threads: 2,000
# samples x 512 variants on chromosome 1, as PLINK 2 files with dosages
# (dosage road) and as a PLINK 1 fileset of the hard calls (hard-call road),
# with two covariates. Run once with plink2 and python3; the outputs are
# committed.
#   bash make_fixture.sh        (from anywhere)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
plink2 --dummy 2000 512 0.02 dosage-freq=0.1 --seed 7 --make-pgen --out big > /dev/null
# The reader wants a #FID column.
awk 'NR==1{print "#FID\tIID\tSEX"; next}{print $1"\t"$1"\t"$2}' big.psam > b.psam
mv b.psam big.psam
plink2 --pfile big --make-bed --out big > /dev/null
cp big.pgen big.pvar big.psam big.bed big.bim big.fam "$here"/
awk 'NR>1{print "sv",$3}' big.pvar > "$here"/list.txt
python3 - > "$here"/covar.txt <<'PY'
import random
random.seed(3)
print('FID IID c1 c2')
for i in range(2000):
    print('per%d per%d %.4f %.4f' % (i, i, random.gauss(0, 1), random.random()))
PY
