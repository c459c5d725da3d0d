#!/usr/bin/python3
"""Re-packs a variant-major dump (plink2 --export Av, REF counts) into a
fixed-width .pgen of storage mode 3 (hard calls + a dosage for every sample)
or mode 4 (also a dosage-phase value for every sample), which plink2 reads
but cannot write. Hard calls follow plink2's 0.1 threshold; a missing value
gets code 3 and dosage 65535 (phase -32768).

usage: repack_fixed.py MODE in.traw out.pgen
"""
import random
import struct
import sys

mode, src, dst = int(sys.argv[1]), sys.argv[2], sys.argv[3]
rows = []
with open(src) as f:
    next(f)
    for line in f:
        rows.append(line.rstrip("\n").split("\t")[6:])
m, n = len(rows), len(rows[0])
rng = random.Random(7)
with open(dst, "wb") as out:
    out.write(bytes([0x6C, 0x1B, mode]) + struct.pack("<II", m, n) + bytes([0x40]))
    for r in rows:
        codes, dos, ph = [], [], []
        for x in r:
            if x == "NA":
                codes.append(3); dos.append(65535); ph.append(-32768)
                continue
            d = 32768 - round(float(x) * 16384)      # ALT dosage, 1/16384 units
            near = round(d / 16384)
            codes.append(near if abs(d - near * 16384) <= 1638 else 3)
            dos.append(d)
            lim = min(d, 32768 - d)
            ph.append(rng.choice([0, lim // 2, -(lim // 3)]))
        packed = bytearray((n + 3) // 4)
        for s, c in enumerate(codes):
            packed[s // 4] |= c << (2 * (s % 4))
        out.write(bytes(packed) + struct.pack("<%dH" % n, *dos))
        if mode == 4:
            out.write(struct.pack("<%dh" % n, *ph))
