#!/bin/bash
# Step-1 level 0 through the program: split jobs whose level-0 files,
# concatenated, equal the single "--lowmem" run's files byte for byte; and the
# messages of bad input (low-variance variant, bad master file, --print with
# two traits, unwritable --lowmem-prefix).
# Arguments: quorvel binary, tests/data folder, scratch folder.
set -u
bin=$1
data=$2/step1_l0
work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
fail=0
common=(--step 1 --phenoFile "$data/pheno.txt" --bsize 10 --threads 1)

expect_error() {  # message, then the arguments
  local msg=$1
  shift
  "$bin" "$@" > out.txt 2>&1
  local rc=$?
  if [ $rc -ne 1 ] || ! grep -qF -- "ERROR: $msg" out.txt; then
    echo "FAIL: expected status 1 and 'ERROR: $msg' (status $rc)"
    tail -5 out.txt
    fail=1
  fi
}

# Single run, predictions on disk, stopped after level 0.
"$bin" "${common[@]}" --bed "$data/geno" --lowmem --early-exit --out single > single.out 2>&1 ||
  { echo "FAIL: single run"; tail -5 single.out; exit 1; }

# Three jobs.
"$bin" "${common[@]}" --bed "$data/geno" --split-l0 split,3 --out split > split.out 2>&1 ||
  { echo "FAIL: --split-l0"; tail -5 split.out; exit 1; }
[ "$(head -1 split.master)" = "30 10" ] || { echo "FAIL: master header"; fail=1; }
[ "$(cat split_job1.snplist split_job2.snplist split_job3.snplist | wc -l)" = 30 ] ||
  { echo "FAIL: job variant lists"; fail=1; }
for k in 1 2 3; do
  "$bin" "${common[@]}" --bed "$data/geno" --run-l0 split.master,$k --out job$k > job$k.out 2>&1 ||
    { echo "FAIL: --run-l0 job $k"; tail -5 job$k.out; exit 1; }
done
for y in 1 2; do
  # each job file starts with its 64-byte identification
  for k in 1 2 3; do tail -c +65 split_job${k}_l0_Y$y; done > joined_Y$y
  cmp -s joined_Y$y single_l0_Y$y || { echo "FAIL: jobs differ from the single run (trait $y)"; fail=1; }
done

# Bad input.
expect_error '!! Uh-oh, SNP rs12 has low variance (=0.000000).' \
  "${common[@]}" --bed "$data/mono" --early-exit --out mono
printf '30 20\nsplit_job1 2 18\n' > bad.master
expect_error 'invalid header line in master file.' \
  "${common[@]}" --bed "$data/geno" --run-l0 bad.master,1 --out bad
printf '30 10\nsplit_job1 2 18\n' > short.master
expect_error 'could not read line 3 (check number of lines in file).' \
  "${common[@]}" --bed "$data/geno" --run-l0 short.master,2 --out short
expect_error 'cannot have run --print in multi-trait mode!' \
  "${common[@]}" --bed "$data/geno" --print --early-exit --out print
expect_error "cannot write file : $work/no/such/dir/x_l0_Y1" \
  "${common[@]}" --bed "$data/geno" --lowmem --lowmem-prefix "$work/no/such/dir/x" --early-exit --out nodir
exit $fail
