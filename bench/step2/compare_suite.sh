#!/bin/bash
# Runs the test suite with the binary under test standing in a wrapper that
# also runs a reference binary (e.g. one built from main) on every command
# with an --out, then compares every result file the two wrote byte for byte
# (logs aside; the output prefix is replaced in texts that name it).
# Usage: compare_suite.sh build-dir reference-binary [ctest -R filter]
set -uo pipefail
B=$(realpath "${1:?build folder}")
REF=$(realpath "${2:?reference binary}")
F=${3:-.}
here=$(dirname "$(realpath "$0")")
cap=$(mktemp -d /tmp/qv_capture.XXXXXX)
mv "$B/quorvel" "$B/quorvel.real"
trap 'mv "$B/quorvel.real" "$B/quorvel"' EXIT
cp "$here/capture_wrapper.sh" "$B/quorvel"
chmod +x "$B/quorvel"
(cd "$B" && QV_REAL="$B/quorvel.real" QV_REF="$REF" QV_CAPTURE="$cap" OMP_WAIT_POLICY=passive \
  ctest -j4 -R "$F" >"$cap/ctest.txt" 2>&1)
tail -3 "$cap/ctest.txt"
"$here/compare_capture.sh" "$cap"
