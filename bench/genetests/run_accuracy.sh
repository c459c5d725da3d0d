#!/bin/bash
# Accuracy of the contour integral on weights far apart (exact tails committed
# in tests/data/genetests/contour_table), of the SKAT-O integrand's tail table
# against the exact forms its nodes come from (4,000 points a kernel), and of
# its mixture tails against exact Imhof values
# (tail_oracle.py, python3-mpmath; slow: EVERY=n takes every n-th kernel).
# Usage: run_accuracy.sh build-dir
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")
B=$(realpath "${1:-$root/build}")
out=${OUT:-/tmp/quorvel_skato_accuracy}
"$here/build_tool.sh" skato_accuracy "$B" "$out"
"$here/build_tool.sh" contour_accuracy "$B" "$out"
"$out/contour_accuracy" "$root/tests/data/genetests/contour_table/exact.txt"   # contour integral: table
"$out/skato_accuracy" > "$out/cases.txt"   # SKAT-O p-values: table against cascade
"$out/skato_accuracy" dense > "$out/dense.txt"   # the table against its exact forms, densely
tail -n 1 "$out/dense.txt"
"$out/skato_accuracy" tails > "$out/tails.txt"
/usr/bin/python3 "$here/tail_oracle.py" "$out/tails.txt" "${EVERY:-2}"
