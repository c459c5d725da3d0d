#!/bin/bash
# The PLINK 2 fileset geno.{pgen,pvar,psam}: the PLINK 1 fixture geno.* as
# plink2 writes it (the set-based mode must read both alike).
set -euo pipefail
cd "$(dirname "$0")"
plink2 --bfile geno --make-pgen --out geno
rm -f geno.log
