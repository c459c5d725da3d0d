#!/bin/bash
# Instruction counts of the gene-based tests by function (not a timed test):
# callgrind on the first SETS genes (default 300) of the data set of
# run_bench.sh, one quantitative trait, "--vc-tests skato,acato", one thread,
# then the inclusive counts of the program's main phases and of the pieces of
# the gene-based tests. Needs valgrind; run it niced, it takes minutes.
# Usage: profile_slice.sh path/to/quorvel   (SETS, OUT, WORK in the environment)
set -euo pipefail
Q=$(realpath "${1:?path to the quorvel binary}")
W=${WORK:-/tmp/quorvel_bench_masks}
G=20000
N=${SETS:-300}
O=${OUT:-$(mktemp -d /tmp/quorvel_vc_profile.XXXXXX)}
mkdir -p "$O"
head -n "$N" "$W/sets$G.txt" > "$O/sets.txt"
valgrind --tool=callgrind --callgrind-out-file="$O/callgrind.out" "$Q" --step 2 --bed "$W/d$G" \
  --phenoFile "$W/pheno.txt" --covarFile "$W/covar.txt" --ignore-pred --threads 1 --set-list "$O/sets.txt" \
  --anno-file "$W/anno$G.txt" --mask-def "$W/masks.txt" --aaf-bins 0.001,0.01 --out "$O/vc" \
  --vc-tests skato,acato > "$O/callgrind.log" 2>&1
callgrind_annotate --inclusive=yes "$O/callgrind.out" 2>/dev/null > "$O/inclusive.txt"
total=$(grep "PROGRAM TOTALS" "$O/inclusive.txt" | awk '{gsub(",", "", $1); print $1}')
echo "total instructions: $total"
for f in 'Data::file_read_initialization' 'Data::set_groups_for_testing' 'Data::test_set_group' \
  'compute_vc_masks(' 'update_vc_gmat(' 'get_skato_pv(' 'build_tail_table(' 'InversionSum::tails(' \
  'compute_fixed_skato_p(' 'contour_tail(' 'get_lambdas(' 'RhoSpectra::' 'TridiagonalBatch::run' 'dsterf_' \
  'dsytrd_' 'dsyevd_' 'compute_vc_mats_qt(' 'prep_ultra_rare_mask(' \
  'gsl_integration_qags' 'compute_tests_mt'; do
  awk -v f="$f" -v t="$total" 'index($0, f) {n = $1; gsub(",", "", n); if (n + 0 > best) best = n + 0}
       END {if (best > 0) printf "%-32s %15.0f  %5.1f%%\n", f, best, 100 * best / t}' "$O/inclusive.txt"
done
