#!/bin/bash
# Level-0 and LOCO outputs of two quorvel binaries on the same data: step 1
# with "--lowmem --keep-l0" for K-fold and leave-one-out fits of several
# trait types, then the largest difference of the level-0 values (binary
# doubles) and of the LOCO predictions (text), absolute and relative to the
# largest magnitude of each file, and whether the files are byte-identical.
#   usage: bench/step1/compare_l0.sh A B [out dir]
#   (CMP_DATA=prefix of a .bed set with CMP_PHENO, CMP_COVAR optional, and
#   CMP_MODES a subset of "qt ct t2e qt_loo bt_loo ct_loo"; the example data
#   and all six modes by default; CMP_THREADS=8, CMP_BSIZE=200)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
A=$(realpath "$1") B=$(realpath "$2")
out=${3:-$(mktemp -d /tmp/compare_l0.XXXXXX)}
mkdir -p "$out"
ex=$root/example
data=${CMP_DATA:-$ex/example}
threads=${CMP_THREADS:-8} bsize=${CMP_BSIZE:-200}
covar=()
if [ -n "${CMP_DATA:-}" ]; then
  [ -n "${CMP_COVAR:-}" ] && covar=(--covarFile "$CMP_COVAR")
else
  covar=(--covarFile "$ex/covariates.txt")
fi
mode_args() {
  case $1 in
    qt) echo "--phenoFile ${CMP_PHENO:-$ex/phenotypes.txt}" ;;
    ct) echo "--ct --phenoFile $ex/phenotypes_ct.txt" ;;
    t2e) echo "--t2e --phenoFile $ex/phenotypes_t2e.txt --phenoColList T1 --eventColList E1" ;;
    qt_loo) echo "--loocv --phenoFile ${CMP_PHENO:-$ex/phenotypes.txt}" ;;
    bt_loo) echo "--bt --loocv --phenoFile $ex/phenotypes_bt.txt" ;;
    ct_loo) echo "--ct --loocv --phenoFile $ex/phenotypes_ct.txt" ;;
  esac
}
for m in ${CMP_MODES:-qt ct t2e qt_loo bt_loo ct_loo}; do
  for side in A B; do
    bin=$A; [ $side = B ] && bin=$B
    # shellcheck disable=SC2046
    "$bin" --step 1 --bed "$data" "${covar[@]}" $(mode_args "$m") --bsize "$bsize" --lowmem --keep-l0 \
      --threads "$threads" --out "$out/${m}_$side" > "$out/${m}_$side.log" 2>&1 ||
      { echo "$m $side failed"; tail -n 5 "$out/${m}_$side.log"; exit 1; }
  done
  /usr/bin/python3 - "$out" "$m" <<'PY'
import array, glob, os, sys
out, m = sys.argv[1], sys.argv[2]
def doubles(p):
    a = array.array("d"); a.frombytes(open(p, "rb").read()); return a
def loco(p):
    v = []
    for line in open(p).read().split("\n")[1:]:
        v += [float(x) for x in line.split()[1:]]
    return v
res = []
for kind, pat, read in (("level-0", "_l0_Y*", doubles), ("LOCO", "_*.loco", loco)):
    da = dr = 0.0; same = True; n = 0
    for pa in sorted(glob.glob(f"{out}/{m}_A{pat}")):
        pb = pa.replace(f"{m}_A", f"{m}_B")
        same &= open(pa, "rb").read() == open(pb, "rb").read()
        a, b = read(pa), read(pb)
        assert len(a) == len(b), (pa, len(a), len(b))
        top = max((abs(x) for x in a), default=0) or 1
        d = max((abs(x - y) for x, y in zip(a, b)), default=0)
        da, dr, n = max(da, d), max(dr, d / top), n + len(a)
    res.append(f"{kind}: {n} values, max abs diff {da:.3g}, relative to max |value| {dr:.3g}, files identical {same}")
print(f"{m:7s} " + "; ".join(res))
PY
done
