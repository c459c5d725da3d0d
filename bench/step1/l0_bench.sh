#!/bin/bash
# Level-0 benchmark of step 1: 10,000 samples x 100,000 variants (plink2
# --dummy, written to a scratch folder under /tmp and removed at the end; a
# folder given by L0_BENCH_DIR is kept, and data already in it are reused),
# --bsize 1000, 5 folds, level 0 only (--early-exit), for 1 and for 10
# quantitative traits. Prints wall time, peak RSS, the program's own memory
# estimate, the floating-point operations level 0 executes
#   M [S N + 4 N c + 2 N P (L0 + 1) + K L0 (S^2 / 3 + S / 2 + 2 S P)]
# (per block: the Gram, the residuals, G Y and the held-out predictions; per
# fold and penalty the shifted training matrix, S^2 / 2, its Cholesky
# factorisation, S^3 / 3, and the solves, 2 S^2 P), the same rate for the
# work of a shared reduction to tridiagonal form per fold instead
#   M [S N + 4 N c + 2 N P (L0 + 1) + K (4/3 S^2 + 2 S P (L0 + 1))]
# (4/3 S^3 per fold and its reflectors applied to the right-hand sides and
# to the coefficients, 2 S^2 P (L0 + 1); the tridiagonal solves are linear
# in S) and the machine's measured dgemm rate. Targets: 10 traits < 2x one trait;
# the estimate within 0.9-1.5x of the peak RSS; level 0 at >= 60% of the dgemm rate. Peak
# RSS is printed in MB of 10^6 bytes, the estimate's unit (and in MiB).
#   usage: bench/step1/l0_bench.sh [quorvel binary]   (THREADS=8 by default;
#   L0_N and L0_M set other sample and variant counts than the targets' shape,
#   L0_TRAITS the trait counts to run, "1 10" by default)
# Needs plink2, /usr/bin/time and /usr/bin/python3 with numpy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/quorvel}")
threads=${THREADS:-8}
N=${L0_N:-10000} M=${L0_M:-100000} S=1000 K=5 L0=5
if [ -n "${L0_BENCH_DIR:-}" ]; then
  work=$L0_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/l0_bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

g++ -std=c++17 -O2 "$root/bench/step1/dgemm_rate.cpp" \
  -o dgemm_rate -L/usr/lib/x86_64-linux-gnu/openblas-openmp -lopenblas \
  -Wl,-rpath,/usr/lib/x86_64-linux-gnu/openblas-openmp
rate=$(./dgemm_rate 4000 "$threads")

if [ ! -s geno.bed ] || [ ! -s pheno1.txt ] || [ ! -s pheno10.txt ] ||
   [ "$(wc -l < geno.bim)" != "$M" ] || [ "$(wc -l < geno.fam)" != "$N" ]; then
  "$root/bench/step1/make_data.sh" "$N" "$M" "$threads"
fi

run() {  # $1 = number of traits
  local P=$1
  if ! /usr/bin/time -v "$bin" --step 1 --bed geno --phenoFile pheno$P.txt --bsize $S --cv $K \
    --threads "$threads" --early-exit --out run$P > run$P.out 2> run$P.time; then
    tail -n 5 run$P.out run$P.time
    exit 1
  fi
  local wall rss est
  wall=$(grep "Elapsed (wall clock)" run$P.time | awk '{print $NF}' |
         awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
  rss=$(grep "Maximum resident set size" run$P.time | awk '{print $NF}')
  est=$(grep "approximate memory usage" run$P.out | sed 's/.*: //')
  # Above 10^9 bytes the report rounds up to the whole GB: the estimate
  # itself comes from a --debug start of the same run (stopped once it has
  # printed it), taken only when that run reports the same figure.
  local exact=""
  if [[ $est == *GB ]]; then
    "$bin" --step 1 --bed geno --phenoFile pheno$P.txt --bsize $S --cv $K --threads "$threads" \
      --early-exit --debug --out dbg$P > dbg$P.out 2>&1 &
    local pid=$! i
    for i in $(seq 600); do
      grep -q "memory estimate" dbg$P.out 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if [ "$(grep "approximate memory usage" dbg$P.out | sed 's/.*: //')" = "$est" ]; then
      exact=$(grep "memory estimate" dbg$P.out | awk '{print $(NF-1)}')
    fi
    rm -f dbg$P.* dbg${P}_l0_Y*
  fi
  local flop flop_tri
  flop=$(/usr/bin/python3 -c "
M,N,S,K,L0,P,c=$M,$N,$S,$K,$L0,$P,1
print(M*(S*N+4*N*c+2*N*P*(L0+1)+K*L0*(S*S/3+S/2+2*S*P)))")
  flop_tri=$(/usr/bin/python3 -c "
M,N,S,K,L0,P,c=$M,$N,$S,$K,$L0,$P,1
print(M*(S*N+4*N*c+2*N*P*(L0+1)+K*(4/3*S*S+2*S*P*(L0+1))))")
  # /usr/bin/time reports KiB; the estimate is in MB (10^6 bytes) or GB.
  /usr/bin/python3 -c "
wall,rss,flop,flop_tri,rate,est='$wall $rss $flop $flop_tri $rate $est'.split()
wall,flop,flop_tri,rate=float(wall),float(flop),float(flop_tri),float(rate)
mb=int(rss)*1024/1e6
e=float(est[:-2])*(1000 if est.endswith('GB') else 1)
exact='$exact'
if exact:
    e=int(exact)/1e6
    est=f'{est} ({e:.1f} MB before the rounding)'
print(f'P={$P:2d}  wall {wall:8.2f} s  peak RSS {mb:8.1f} MB ({int(rss)/1024:.1f} MiB)  estimate {est}'
      f'  estimate/peak {e/mb:5.3f} (target 0.9-1.5)  level-0 flop {flop:.3e}  achieved {flop/wall/1e9:7.1f} GFLOP/s'
      f' ({100*flop/wall/1e9/rate:5.1f}% of dgemm {rate} GFLOP/s; with the tridiagonal count {flop_tri:.3e}:'
      f' {100*flop_tri/wall/1e9/rate:5.1f}%)')"
  echo "$wall" > wall$P
  rm -f run${P}_l0_Y*
}
traits=" ${L0_TRAITS:-1 10} "
for P in $traits; do run "$P"; done
# Only from this call's runs (a kept folder holds earlier ones).
if [[ $traits == *" 1 "* && $traits == *" 10 "* ]]; then
  /usr/bin/python3 -c "print(f'10 traits / 1 trait wall time: {$(cat wall10)/$(cat wall1):.2f} (target < 2)')"
fi
