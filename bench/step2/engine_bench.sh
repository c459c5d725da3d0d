#!/bin/bash
# Two quorvel binaries side by side (e.g. main's and one under test) on the
# step-2 runs that carry the speed: 1 and 10 quantitative traits, 1 and 10
# binary traits with the saddle-point correction and with Firth, and the
# mask run of bench/masks. Runs interleave (A then B, B then A the next
# round) so that both see the same machine load; prints per case the median
# wall time of each binary, the ratio B/A and the load, and whether the
# result files of the two are identical.
# Usage: engine_bench.sh quorvel-A quorvel-B [rounds] [case name filter]
# CPU seconds (user + system) are printed too: on a loaded machine they vary
# less than wall times.
# Needs the data of bench/step2/run_bench.sh ($WORK, default
# /tmp/quorvel_bench_step2) and of bench/masks/run_bench.sh ($MASKS, default
# /tmp/quorvel_bench_masks, GENES=20000).
set -uo pipefail
A=$(realpath "${1:?first quorvel binary}")
B=$(realpath "${2:?second quorvel binary}")
R=${3:-3}
CF=${4:-}
W=${WORK:-/tmp/quorvel_bench_step2}
MK=${MASKS:-/tmp/quorvel_bench_masks}
G=${GENES:-20000}
T=${THREADS:-8}
O=$(mktemp -d /tmp/qv_engine_bench.XXXXXX)
s2="--step 2 --bed $W/d --covarFile $W/covar.txt --ignore-pred --bsize 1000 --threads $T"
cases=(
  "qt1|$s2 --phenoFile $W/pheno1.txt"
  "qt10|$s2 --phenoFile $W/pheno10.txt"
  "bt1_spa|$s2 --phenoFile $W/pheno_bt1.txt --bt --spa"
  "bt10_spa|$s2 --phenoFile $W/pheno_bt10.txt --bt --spa"
  "bt1_firth|$s2 --phenoFile $W/pheno_bt1.txt --bt --firth --approx"
  "bt10_firth|$s2 --phenoFile $W/pheno_bt10.txt --bt --firth --approx"
  "masks|--step 2 --bed $MK/d$G --phenoFile $MK/pheno.txt --covarFile $MK/covar.txt --ignore-pred --threads $T --set-list $MK/sets$G.txt --anno-file $MK/anno$G.txt --mask-def $MK/masks.txt --aaf-bins 0.001,0.01"
)
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
run() {  # binary, case name, args, round -> wall seconds (CPU seconds appended to $O/cpu_<binary>)
  mkdir -p "$O/$2_$4_$(basename "$1")"
  # shellcheck disable=SC2086
  /usr/bin/time -f "%e %U %S" -o "$O/t.txt" "$1" $3 --out "$O/$2_$4_$(basename "$1")/o" >/dev/null 2>&1
  awk '{printf "%.2f\n", $2 + $3}' "$O/t.txt" >>"$O/cpu_$(basename "$1")"
  cut -d' ' -f1 "$O/t.txt"
}
[ "$(basename "$A")" = "$(basename "$B")" ] && { echo "give the binaries different file names"; exit 1; }
for c in "${cases[@]}"; do
  name=${c%%|*}; args=${c#*|}
  [ -n "$CF" ] && [[ "$name" != *$CF* ]] && continue
  rm -f "$O"/cpu_*
  ta=(); tb=(); loads=()
  for r in $(seq 1 "$R"); do
    if [ $((r % 2)) -eq 1 ]; then
      ta+=("$(run "$A" "$name" "$args" "$r")"); tb+=("$(run "$B" "$name" "$args" "$r")")
    else
      tb+=("$(run "$B" "$name" "$args" "$r")"); ta+=("$(run "$A" "$name" "$args" "$r")")
    fi
    loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  done
  ma=$(printf '%s\n' "${ta[@]}" | median); mb=$(printf '%s\n' "${tb[@]}" | median)
  ca=$(median <"$O/cpu_$(basename "$A")"); cb=$(median <"$O/cpu_$(basename "$B")")
  same=yes
  da="$O/${name}_1_$(basename "$A")"; db="$O/${name}_1_$(basename "$B")"
  for f in $(cd "$da" && ls | grep -v '\.log$'); do cmp -s "$da/$f" "$db/$f" || same="no ($f)"; done
  echo "$name: A ${ta[*]} (median $ma s)  B ${tb[*]} (median $mb s)  B/A $(echo "scale=3; $mb/$ma" | bc)  median CPU A ${ca}s B ${cb}s  load ${loads[*]}  identical: $same"
done
rm -rf "$O"
