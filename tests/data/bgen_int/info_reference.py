#!/usr/bin/python3
"""INFO score, allele frequency, minor allele count and sample count of every
variant of the dosage fixture (tests/data/bgen: layout 1 and layout 2 with 8-
and 16-bit probabilities, zlib), computed with numpy from the probabilities
stored in each file; a reference for the step-2 BGEN decoders.

For each kept non-missing sample with probabilities p0, p1, p2 of 0, 1 and 2
copies of the record's second allele, the counted allele is the first one
(x = 2 - p1 - 2 p2, P(two copies) = p0) or, with ref_first, the second
(x = p1 + 2 p2, P(two copies) = p2). Over the ns such samples:
  af   = sum(x) / (2 ns)
  info = 1 - sum(4 P(two copies) + p1 - x^2) / (2 ns af (1 - af)), 1 when af is 0 or 1
  mac  = min(sum(x), 2 ns - sum(x))
Layout 2: p0 = a / (2^B - 1), p1 = b / (2^B - 1), p2 = 1 - p0 - p1 (0 when
p0 + p1 > 1); a sample flagged missing is left out. Layout 1: the three stored
values / 32768; three zeros mean a missing sample.

Output: one tab-separated line per file, case, ref_first and variant:
file case ref_first id ns af mac info   (case "all" or "remove": remove.txt left out)
"""
import os
import struct
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "bgen")


def records(path):
    b = open(path, "rb").read()
    off = struct.unpack_from("<I", b, 0)[0]
    L, M, N = struct.unpack_from("<III", b, 4)
    flags = struct.unpack_from("<I", b, 4 + L - 4)[0]
    comp, layout = flags & 3, (flags >> 2) & 15
    assert comp in (0, 1), "zlib or uncompressed only"
    p = off + 4
    for _ in range(M):
        if layout == 1:
            p += 4
        n = struct.unpack_from("<H", b, p)[0]; p += 2 + n
        n = struct.unpack_from("<H", b, p)[0]; rsid = b[p + 2:p + 2 + n].decode(); p += 2 + n
        n = struct.unpack_from("<H", b, p)[0]; p += 2 + n
        p += 4
        K = 2
        if layout == 2:
            K = struct.unpack_from("<H", b, p)[0]; p += 2
        for _k in range(K):
            n = struct.unpack_from("<I", b, p)[0]; p += 4 + n
        if layout == 1:
            C = struct.unpack_from("<I", b, p)[0] if comp else 6 * N
            if comp:
                p += 4
            raw = b[p:p + C]; p += C
            data = zlib.decompress(raw) if comp else raw
            v = np.frombuffer(data, dtype="<u2").reshape(N, 3).astype(np.float64)
            missing = (v == 0).all(axis=1)
            probs = v / 32768.0
        else:
            C = struct.unpack_from("<I", b, p)[0]; p += 4
            raw = b[p:p + C]; p += C
            data = zlib.decompress(raw[4:]) if comp else raw
            assert struct.unpack_from("<I", data, 0)[0] == N
            ploidy = np.frombuffer(data, dtype=np.uint8, count=N, offset=8)
            assert data[8 + N] == 0, "unphased only"
            bits = data[9 + N]
            assert bits in (8, 16) and (ploidy & 0x3F == 2).all()
            dt = np.uint8 if bits == 8 else np.dtype("<u2")
            ab = np.frombuffer(data, dtype=dt, count=2 * N, offset=10 + N).reshape(N, 2)
            denom = float((1 << bits) - 1)
            a = ab[:, 0].astype(np.float64) / denom
            c = ab[:, 1].astype(np.float64) / denom
            third = np.where(a + c > 1, 0.0, 1.0 - a - c)
            probs = np.stack([a, c, third], axis=1)
            missing = (ploidy & 0x80) != 0
        yield rsid, probs, missing


def sample_keys():
    lines = open(os.path.join(DATA, "d.sample")).read().split("\n")[2:]
    return [l.split()[0] + "_" + l.split()[1] for l in lines if l.strip()]


def main():
    keys = sample_keys()
    removed = set()
    for l in open(os.path.join(HERE, "remove.txt")):
        f = l.split()
        if f:
            removed.add(f[0] + "_" + f[1])
    kept_rm = np.array([k not in removed for k in keys])
    for name in ("d11.bgen", "d12_8.bgen", "d12_16.bgen"):
        for rsid, probs, missing in records(os.path.join(DATA, name)):
            for case, kept in (("all", np.ones(len(keys), bool)), ("remove", kept_rm)):
                use = kept & ~missing
                p0, p1, p2 = probs[use, 0], probs[use, 1], probs[use, 2]
                for ref_first in (0, 1):
                    if ref_first:
                        x, hom = p1 + 2.0 * p2, p2
                    else:
                        x, hom = 2.0 - (p1 + 2.0 * p2), p0
                    ns = int(use.sum())
                    xs = x.sum()
                    af = xs / (2.0 * ns)
                    if af == 0 or af == 1:
                        info = 1.0
                    else:
                        info = 1.0 - (4.0 * hom + p1 - x * x).sum() / (2.0 * ns * af * (1.0 - af))
                    mac = min(xs, 2.0 * ns - xs)
                    print("\t".join([name, case, str(ref_first), rsid, str(ns), repr(float(af)),
                                     repr(float(mac)), repr(float(info))]))


if __name__ == "__main__":
    main()
