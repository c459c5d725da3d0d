#!/usr/bin/env bash
# Step 1 and then step 2 on the example data: the prediction list, one LOCO
# file per trait with a row per chromosome, and one result line per variant;
# the results do not depend on the thread count.
set -u
bin=$1; ex=$(cd "$2/../../example" && pwd); out=$3
rm -rf "$out"; mkdir -p "$out"; cd "$out"
fail() { echo "FAIL: $*"; exit 1; }
common=(--bed "$ex/example" --phenoFile "$ex/phenotypes.txt" --covarFile "$ex/covariates.txt")
"$bin" --step 1 "${common[@]}" --bsize 200 --threads 2 --out s1 > s1.out 2>&1 || { cat s1.out; fail "step 1"; }
[ "$(wc -l < s1_pred.list)" -eq 2 ] || fail "pred list"
for i in 1 2; do
  # a row for each of the 23 chromosomes, with or without variants
  [ "$(wc -l < s1_$i.loco)" -eq 24 ] || fail "s1_$i.loco rows"
  head -c 8 s1_$i.loco | grep -q '^FID_IID ' || fail "s1_$i.loco header"
done
nvar=$(wc -l < "$ex/example.bim")
for t in 1 4; do
  "$bin" --step 2 "${common[@]}" --bsize 400 --pred s1_pred.list --threads $t --out s2_t$t > s2_t$t.out 2>&1 \
    || { cat s2_t$t.out; fail "step 2 with $t threads"; }
done
for y in Y1 Y2; do
  [ "$(wc -l < s2_t1_$y.quorvel)" -eq $((nvar + 1)) ] || fail "$y result lines"
  cmp -s s2_t1_$y.quorvel s2_t4_$y.quorvel || fail "$y results differ between 1 and 4 threads"
done
echo ok
