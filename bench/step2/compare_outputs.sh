#!/bin/bash
# Step-2 runs of a table of cases over the fixtures of tests/data, with two
# quorvel binaries (e.g. one built from main and one under test), at 1 and 8
# threads; every result file but the log is compared byte for byte (gzip
# files by their contents). Prints one line per difference and a summary;
# status 1 when any output differs.
# Usage: compare_outputs.sh path/to/quorvel-A path/to/quorvel-B [name filter]
set -uo pipefail
A=$(realpath "${1:?first quorvel binary}")
B=$(realpath "${2:?second quorvel binary}")
F=${3:-}
D=$(realpath "$(dirname "$0")/../../tests/data")
W=$(mktemp -d /tmp/qv_compare.XXXXXX)
S=$D/step2
N=$D/step2_nonqt
M=$D/masks
# 8-bit BGEN copies of the genotypes (read by the fast path).
plink2 --bfile "$S/geno" --export bgen-1.2 bits=8 --out "$W/g8" >/dev/null 2>&1 &&
  true ||
  echo "plink2 failed: no 8-bit BGEN cases"
for j in 1 2 3; do echo "y$j $S/loco_y$j.loco"; done >"$W/pred_qt.list"
for j in 1 2; do echo "b$j $N/loco_b$j.loco"; done >"$W/pred_bt.list"
qt="--step 2 --phenoFile $S/pheno.txt --covarFile $S/covar.txt --bsize 50"
nq="--step 2 --covarFile $S/covar.txt --bsize 50"
mk="--step 2 --bed $M/geno --phenoFile $M/pheno.txt --covarFile $M/covar.txt --ignore-pred --set-list $M/sets.txt --anno-file $M/anno.txt --mask-def $M/masks.txt --aaf-bins 0.01,0.05"
mkb="--step 2 --bed $M/geno --covarFile $M/covar.txt --ignore-pred --set-list $M/sets.txt --anno-file $M/anno.txt --mask-def $M/masks.txt --aaf-bins 0.01,0.05"
cases=(
  "qt_bed|$qt --bed $S/geno --ignore-pred"
  "qt_bed_pred|$qt --bed $S/geno --pred $W/pred_qt.list"
  "qt_pgen|$qt --pgen $S/geno --ignore-pred"
  "qt_bgen|$qt --bgen $S/geno16.bgen --sample $S/geno16.sample --ignore-pred"
  "qt_bgen8|$qt --bgen $W/g8.bgen --sample $W/g8.sample --ignore-pred"
  "bt_spa_bgen8|$nq --bgen $W/g8.bgen --sample $W/g8.sample --phenoFile $N/pheno_bt.txt --bt --spa --pThresh 0.5 --ignore-pred"
  "qt_nosplit|$qt --bed $S/geno --ignore-pred --no-split"
  "qt_qlb|$qt --bed $S/geno --ignore-pred --qlb cohortA"
  "qt_gz|$qt --bed $S/geno --ignore-pred --gz"
  "qt_strict|$qt --bed $S/geno --ignore-pred --strict"
  "qt_mcc|$qt --bed $S/geno --ignore-pred --mcc --mcc-thr 1"
  "qt_mcc_pgen|$qt --pgen $S/geno --ignore-pred --mcc --mcc-thr 1 --no-split"
  "qt_mcc_nocov|$qt --bed $S/geno --ignore-pred --mcc --mcc-thr 1 --nocov-approx"
  "qt_dom|$qt --bed $S/geno --ignore-pred --test dominant"
  "qt_minmac|$qt --bed $S/geno --ignore-pred --minMAC 5 --af-cc"
  "bt|$nq --bed $S/geno --phenoFile $N/pheno_bt.txt --bt --ignore-pred"
  "bt_pred|$nq --bed $S/geno --phenoFile $N/pheno_bt.txt --bt --pred $W/pred_bt.list"
  "bt_spa|$nq --bed $S/geno --phenoFile $N/pheno_bt.txt --bt --spa --pThresh 0.5 --ignore-pred"
  "bt_spa_pgen|$nq --pgen $S/geno --phenoFile $N/pheno_bt.txt --bt --spa --pThresh 0.5 --ignore-pred --no-split"
  "bt_spa_bgen|$nq --bgen $S/geno16.bgen --sample $S/geno16.sample --phenoFile $N/pheno_bt.txt --bt --spa --pThresh 0.5 --ignore-pred --qlb cohortA"
  "bt_firth|$nq --bed $S/geno --phenoFile $N/pheno_bt.txt --bt --firth --approx --pThresh 0.5 --ignore-pred"
  "bt_firth_full|$nq --bed $S/geno --phenoFile $N/pheno_bt.txt --bt --firth --pThresh 0.5 --ignore-pred --af-cc"
  "bt_firth_bgen|$nq --bgen $S/geno16.bgen --sample $S/geno16.sample --phenoFile $N/pheno_bt.txt --bt --firth --approx --pThresh 0.5 --ignore-pred --no-split"
  "ct|$nq --bed $S/geno --phenoFile $N/pheno_ct.txt --ct --ignore-pred"
  "ct_part|$nq --pgen $S/geno --phenoFile $N/pheno_ct_part.txt --ct --ignore-pred --no-split"
  "ct_firth|$nq --bed $S/geno --phenoFile $N/pheno_ct.txt --ct --firth --approx --pThresh 0.5 --ignore-pred"
  "cox|$nq --bed $S/geno --phenoFile $N/pheno_t2e.txt --t2e --phenoColList time1 --eventColList event1 --ignore-pred"
  "cox_firth|$nq --bgen $S/geno16.bgen --sample $S/geno16.sample --phenoFile $N/pheno_t2e.txt --t2e --phenoColList time1 --eventColList event1 --firth --pThresh 0.5 --ignore-pred"
  "cox_exact|$nq --pgen $S/geno --phenoFile $N/pheno_t2e.txt --t2e --phenoColList time1 --eventColList event1 --ignore-pred --qlb cohortA"
  "mask_max|$mk --build-mask max"
  "mask_sum|$mk --build-mask sum --bsize 7"
  "mask_comphet_write|$mk --build-mask comphet --write-mask --write-mask-snplist"
  "mask_pgen|${mk/--bed $M\/geno/--pgen $M/geno} --build-mask max --no-split"
  "mask_bt_spa|$mkb --phenoFile $M/pheno_bt.txt --bt --spa --pThresh 0.5"
  "mask_bt_firth|$mkb --phenoFile $M/pheno_bt.txt --bt --firth --approx --pThresh 0.5"
  "mask_ct|$mkb --phenoFile $M/pheno_ct.txt --ct"
  "mask_cox|$mkb --phenoFile $M/pheno_t2e.txt --t2e --phenoColList time --eventColList event"
  "mask_lovo|$mk --mask-lovo GENE1,M1,0.01"
  "mask_qlb|$mk --qlb cohortA --build-mask max"
)
n=0; bad=0
for c in "${cases[@]}"; do
  name=${c%%|*}; args=${c#*|}
  [ -n "$F" ] && [[ "$name" != *$F* ]] && continue
  for t in 1 8; do
    for x in A B; do
      bin=$([ $x = A ] && echo "$A" || echo "$B")
      mkdir -p "$W/$x/${name}_t$t"
      # shellcheck disable=SC2086
      (cd "$W/$x/${name}_t$t" && "$bin" $args --threads $t --out o >stdout.txt 2>&1; echo "status $?" >status.txt)
    done
    n=$((n + 1))
    da=$W/A/${name}_t$t; db=$W/B/${name}_t$t
    for f in $( (ls "$da"; ls "$db") | sort -u); do
      case "$f" in *.log|stdout.txt) continue ;; esac
      if [ ! -e "$da/$f" ] || [ ! -e "$db/$f" ]; then echo "$name t$t: only one wrote $f"; bad=$((bad + 1)); continue; fi
      if ! cmp -s <(zcat -f "$da/$f") <(zcat -f "$db/$f"); then echo "$name t$t: $f differs"; bad=$((bad + 1)); fi
    done
    grep -q "^ERROR" "$da/stdout.txt" && echo "$name t$t: A: $(grep ^ERROR "$da/stdout.txt")"
  done
done
echo "runs: $n  differences: $bad  (outputs in $W)"
[ $bad -eq 0 ]
