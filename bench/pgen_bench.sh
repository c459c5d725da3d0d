#!/bin/bash
# Benchmark of the .pgen decoder against a table-driven .bed decoder on the
# same genotypes: 10,000 samples x 50,000 variants, 8 threads.
#   1. "dummy": plink2 --dummy data written by --make-pgen;
#   2. "ld": strongly linked variants (each a copy of the previous with 1% of
#      the calls redrawn), so that --make-pgen stores mostly LD-compressed
#      records.
# Needs plink2 and /usr/bin/python3 with numpy. Files go to a scratch folder
# under /tmp (about 1 GB), removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${PGEN_BENCH_DIR:-$(mktemp -d /tmp/pgen_bench.XXXXXX)}
threads=${THREADS:-8}
trap 'rm -rf "$work"' EXIT
cd "$work"
g++ -std=c++17 -O2 -fopenmp -I"$root/src" "$root/bench/pgen_decode.cpp" "$root"/src/geno/pgen/*.cpp -o pgen_decode

plink2 --silent --threads "$threads" --dummy 10000 50000 0.01 --seed 1 --make-pgen --out dummy
plink2 --silent --threads "$threads" --pfile dummy --make-bed --out dummy

/usr/bin/python3 - <<'PY'
import numpy as np
n, m = 10000, 50000
rng = np.random.default_rng(2)
row = (n + 3) // 4
with open("ld.bed", "wb") as out:
    out.write(bytes([0x6C, 0x1B, 0x01]))
    cur = rng.choice(np.array([3, 2, 0, 1], dtype=np.uint8), n, p=[0.5, 0.35, 0.14, 0.01])
    for v in range(m):
        if v % 200 == 0:
            cur = rng.choice(np.array([3, 2, 0, 1], dtype=np.uint8), n, p=[0.5, 0.35, 0.14, 0.01])
        else:
            k = rng.choice(n, n // 100, replace=False)
            cur[k] = rng.choice(np.array([3, 2, 0, 1], dtype=np.uint8), k.size, p=[0.5, 0.35, 0.14, 0.01])
        pad = np.zeros(row * 4, dtype=np.uint8)
        pad[:n] = cur
        q = pad.reshape(-1, 4)
        out.write((q[:, 0] | (q[:, 1] << 2) | (q[:, 2] << 4) | (q[:, 3] << 6)).astype(np.uint8).tobytes())
with open("ld.bim", "w") as f:
    for v in range(m):
        f.write("1\tv%d\t0\t%d\tA\tG\n" % (v + 1, v + 1))
with open("ld.fam", "w") as f:
    for s in range(n):
        f.write("s%d\ts%d\t0\t0\t0\t-9\n" % (s + 1, s + 1))
PY
plink2 --silent --threads "$threads" --bfile ld --make-pgen --out ld

for f in dummy ld; do
  echo "== $f: $(stat -c %s $f.pgen) bytes .pgen, $(stat -c %s $f.bed) bytes .bed"
  ./pgen_decode $f "$threads" 5
done
