#!/bin/bash
# A run whose screen output goes to a pipe that is closed early (`| head -1`)
# still writes every result file and its whole log, and ends with status 0.
# Arguments: quorvel binary, tests/data folder, scratch folder.
set -u
bin=$1
data=$2/pheno
work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
fail=0

for step in 1 2; do
  args=(--step $step --bed "$data/geno" --phenoFile "$data/pheno_qt.txt" --bsize 5 --threads 1 --out "s$step")
  [ $step -eq 2 ] && args+=(--pred s1_pred.list)
  "$bin" "${args[@]}" | head -1 > /dev/null
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "FAIL: step $step ended with status $rc with its screen output piped into head -1"
    fail=1
  fi
  if ! grep -q "^End time: " "s$step.log"; then
    echo "FAIL: step $step log is not complete"
    tail -3 "s$step.log"
    fail=1
  fi
done
for f in s1_pred.list s1_1.loco s1_2.loco s2_y1.quorvel s2_y2.quorvel; do
  [ -s "$f" ] || { echo "FAIL: $f missing"; fail=1; }
done
exit $fail
