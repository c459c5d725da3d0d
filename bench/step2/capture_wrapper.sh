#!/bin/bash
# Stand-in for the quorvel binary while the test suite runs (see
# compare_suite.sh): runs the real binary as asked, then a reference binary
# on the same arguments with its --out moved into a capture folder, and keeps
# the files each run wrote there (new/ and ref/) for a byte comparison.
# Environment: QV_REAL (binary under test), QV_REF (reference binary),
# QV_CAPTURE (capture folder).
set -u
args=("$@")
out=""
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[$i]}" = "--out" ] && [ $((i + 1)) -lt ${#args[@]} ]; then out="${args[$((i + 1))]}"; oi=$((i + 1)); fi
done
if [ -z "$out" ] || [ -z "${QV_CAPTURE:-}" ]; then exec "$QV_REAL" "$@"; fi
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
run=$(mktemp -d "$QV_CAPTURE/run.XXXXXX")
touch "$run/marker"
sleep 0.01
"$QV_REAL" "$@"
status=$?
outdir=$(dirname "$out")
base=$(basename "$out")
mkdir -p "$run/new" "$run/ref"
find "$outdir" -maxdepth 1 -name "${base}*" -newer "$run/marker" -type f -exec cp {} "$run/new/" \; 2>/dev/null
ref_args=("${args[@]}")
ref_args[$oi]="$run/ref/$base"
"$QV_REF" "${ref_args[@]}" </dev/null >"$run/ref_stdout" 2>&1
ref_status=$?
{
  printf '%s\n' "$PWD"
  printf '%q ' "$@"
  printf '\n%s %s %s\n' "$status" "$ref_status" "$out"
} >"$run/cmd"
exit $status
