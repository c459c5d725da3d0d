#!/bin/bash
# Cost of step-2 PLINK 1 decoding, for comparing builds on a busy machine
# (not a timed test). Uses the data of run_bench.sh (made by it in $WORK).
#  1. CPU seconds (user + system) of single-thread runs, 1 and 10 traits.
#  2. With valgrind: instructions of the whole run and of the decoding
#     functions over the first two blocks (2,000 variants), 1 trait.
# Usage: decode_profile.sh path/to/quorvel [more builds to compare ...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 quorvel [quorvel ...]" >&2; exit 1; }
W=${WORK:-/tmp/quorvel_bench_step2}
[ -f "$W/d.bed" ] || { echo "run bench/step2/run_bench.sh first (no $W/d.bed)" >&2; exit 1; }
cd "$W"
for Q in "$@"; do
  Q=$(readlink -f "$Q")
  echo "== $Q"
  for k in 1 10; do
    /usr/bin/time -f "%U %S" -o dp_time.txt "$Q" --step 2 --bed d --phenoFile pheno$k.txt \
      --covarFile covar.txt --ignore-pred --bsize 1000 --threads 1 --out dp$k >/dev/null 2>&1
    awk -v k=$k '{printf "traits=%s single-thread cpu %.2fs\n", k, $1 + $2}' dp_time.txt
  done
  if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file=dp.callgrind "$Q" --step 2 --bed d \
      --phenoFile pheno1.txt --covarFile covar.txt --ignore-pred --bsize 1000 --nb 2 --threads 1 \
      --out dpcg >/dev/null 2>&1
    callgrind_annotate dp.callgrind 2>/dev/null |
      grep -E "PROGRAM TOTALS|parseSnpfromBed|accumulate_sample|check_sparse_G|mean_impute_g|write_column|count_codes|memset" |
      sed -E 's/^ *([0-9,]+) .*(PROGRAM TOTALS|parseSnpfromBed|accumulate_sample|check_sparse_G|mean_impute_g|write_column|count_codes|memset).*/\1 \2/' |
      grep -E '^[0-9]' | awk '!seen[$2 $3]++'
    rm -f dp.callgrind
  fi
done
