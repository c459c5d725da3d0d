#!/usr/bin/env python3
"""Hand-made BGEN edge-case files (standard library only).

Run from anywhere: python3 make_edge_fixtures.py   (writes into edge/ beside this
script, then builds the .bgi indexes it needs with make_bgi.sh).
bits_generic.expected holds, for the file bits_generic.bgen, the probability list
of every sample as decoded here from the stored integers (an independent decoder).
"""
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, 'edge')


def u16(x): return struct.pack('<H', x)
def u32(x): return struct.pack('<I', x)


def header(N, M, layout, comp, sample_ids=None, magic=b'bgen', L=None, id_count=None):
    free = b'quorvel test'
    if L is None:
        L = 20 + len(free)
    flags = comp | (layout << 2) | ((1 << 31) if sample_ids else 0)
    hdr = u32(L) + u32(M) + u32(N) + magic + free[:max(L - 20, 0)] + u32(flags)
    sblock = b''
    if sample_ids:
        ids = b''.join(u16(len(s)) + s.encode() for s in sample_ids)
        n = len(sample_ids) if id_count is None else id_count
        sblock = u32(8 + len(ids)) + u32(n) + ids
    offset = max(L, 20) + len(sblock)
    return u32(offset) + hdr + sblock


def ident(layout, N, vid, rsid, chrom, pos, alleles):
    out = b''
    if layout == 1:
        out += u32(N)
    for s in (vid, rsid, chrom):
        b = s.encode()
        out += u16(len(b)) + b
    out += u32(pos)
    if layout == 2:
        out += u16(len(alleles))
    for a in alleles:
        out += u32(len(a)) + a.encode()
    return out


def pack_bits(values, B):
    acc, n, out = 0, 0, bytearray()
    for v in values:
        assert 0 <= v < (1 << B)
        acc |= v << n
        n += B
        while n >= 8:
            out.append(acc & 255)
            acc >>= 8
            n -= 8
    if n:
        out.append(acc & 255)
    return bytes(out)


def data2(N, K, ploidies, missing, phased, B, values, n_field=None, minmax=None):
    """Layout-2 probability data (before compression)."""
    pl = bytes((p | (0x80 if m else 0)) for p, m in zip(ploidies, missing))
    lo, hi = minmax if minmax else (min(ploidies), max(ploidies))
    return (u32(N if n_field is None else n_field) + u16(K) + bytes([lo, hi]) + pl +
            bytes([1 if phased else 0, B]) + pack_bits(values, B))


def store2(data, comp, D=None):
    """Stored layout-2 genotype block: C, then (compressed: D and the stream)."""
    if comp == 0:
        return u32(len(data)) + data
    z = zlib.compress(data)
    return u32(len(z) + 4) + u32(len(data) if D is None else D) + z


def diploid8(pairs, missing=None, phased=False, n_field=None):
    N = len(pairs)
    missing = missing or [False] * N
    vals = [v for p in pairs for v in p]
    return data2(N, 2, [2] * N, missing, phased, 8, vals, n_field=n_field)


def write(name, content):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(content)


def record2(rsid, chrom, pos, data, comp=1, alleles=('A', 'G'), D=None, N=4):
    return ident(2, N, 'v_' + rsid, rsid, chrom, pos, list(alleles)) + store2(data, comp, D)


def simple_file(records, N=4, comp=1, sample_ids=None, magic=b'bgen', M=None):
    body = b''.join(records)
    return header(N, len(records) if M is None else M, 2, comp, sample_ids, magic) + body


S4 = ['s1', 's2', 's3', 's4']
OK8 = diploid8([(255, 0), (0, 255), (0, 0), (100, 50)])


def main():
    # Layout 2 without compression, 16 bits, named samples.
    recs = [
        record2('rsA', '1', 100, data2(4, 2, [2] * 4, [False, True, False, False], False, 16,
                                       [65535, 0, 0, 0, 32768, 16384, 0, 65535]), comp=0),
        record2('rsB', '1', 200, data2(4, 2, [2] * 4, [False] * 4, False, 16,
                                       [0, 0, 65535, 0, 13107, 26214, 1, 2]), comp=0),
        record2('rsC', '1', 300, data2(4, 2, [2] * 4, [True] * 4, False, 16, [0] * 8), comp=0),
    ]
    write('l2_none_16.bgen', simple_file(recs, comp=0, sample_ids=S4))

    # Layout 2, zlib, 8 bits, anonymous: a pair summing above 1, the missing bit.
    recs = [
        record2('rs1', '1', 100, diploid8([(200, 100), (255, 0), (7, 9), (0, 0)],
                                          missing=[False, False, True, False])),
        record2('rs2', '1', 200, diploid8([(1, 2), (3, 4), (128, 127), (0, 255)])),
        record2('rs3', '2', 50, diploid8([(10, 20), (30, 40), (50, 60), (70, 80)])),
    ]
    good8 = simple_file(recs)
    write('l2_zlib_8.bgen', good8)
    write('zero_magic.bgen', simple_file(recs, magic=b'\0\0\0\0'))
    write('bad_magic.bgen', simple_file(recs, magic=b'BGEN'))
    write('count_mismatch.bgen', simple_file(recs, M=5))
    # Cut inside the rsid of the second record, and inside the last genotype block.
    first = len(header(4, 3, 2, 1)) + len(recs[0])
    write('truncated_rsid.bgen', good8[:first + 2 + len('v_rs2') + 2 + 1])
    write('truncated_block.bgen', good8[:len(good8) - 5])
    write('bad_header.bgen', header(4, 3, 2, 1, L=16) + b''.join(recs))
    write('bad_sample_count.bgen', header(4, 3, 2, 1, sample_ids=S4, id_count=5) + b''.join(recs))
    write('dup_samples.bgen', simple_file(recs, sample_ids=['s1', 's2', 's1', 's4']))
    write('unknown_chr.bgen', simple_file(recs[:2] + [record2('rsM', 'MT', 5, OK8)]))
    write('chr_order.bgen', simple_file([record2('c1', '1', 10, OK8), record2('c2', '2', 10, OK8),
                                         record2('c3', '1', 20, OK8)]))
    write('quote_id.bgen', simple_file([record2('rs1', '1', 10, OK8),
                                        record2("rs'2;DROP TABLE Variant;--", '1', 20, OK8),
                                        record2('rs3', '2', 30, OK8)]))
    write('alias_chr.bgen', simple_file([record2('a1', 'chr01', 10, OK8), record2('a2', '02', 20, OK8),
                                         record2('a3', 'X', 30, OK8), record2('a4', 'chrX', 40, OK8)]))

    # First record phased / haploid: refused at set-up.
    write('phased_first.bgen', simple_file([
        record2('p1', '1', 1, diploid8([(255, 0), (0, 255), (51, 102), (0, 0)], phased=True)),
        record2('p2', '1', 2, OK8)]))
    write('haploid_first.bgen', simple_file([
        record2('h1', '1', 1, data2(4, 2, [1] * 4, [False] * 4, False, 8, [255, 0, 10, 20])),
        record2('h2', '1', 2, OK8)]))

    # A good first record followed by records that do not fit the first one.
    bad = [
        record2('ok1', '1', 1, OK8),
        record2('phased2', '1', 2, diploid8([(255, 0), (0, 255), (51, 102), (0, 0)], phased=True)),
        record2('haploid3', '1', 3, data2(4, 2, [1] * 4, [False] * 4, False, 8, [255, 0, 10, 20])),
        record2('triallelic4', '1', 4, data2(4, 3, [2] * 4, [False] * 4, False, 8, list(range(20))),
                alleles=('A', 'C', 'G')),
        record2('bits16_5', '1', 5, data2(4, 2, [2] * 4, [False] * 4, False, 16, [65535, 0] * 4)),
        record2('ok6', '1', 6, OK8),
        record2('nsamples7', '1', 7, diploid8([(1, 2), (3, 4), (5, 6)], n_field=3)),
        record2('badD8', '1', 8, OK8, D=len(OK8) + 7),
        record2('ploidy9', '1', 9, data2(4, 2, [2, 3, 2, 2], [False] * 4, False, 8, [1] * 8,
                                         minmax=(2, 2))),
        record2('hugeD10', '1', 10, OK8, D=0xFFFFFFF0),
        record2('mixed11', '1', 11, data2(4, 2, [2, 1, 2, 2], [False] * 4, False, 8, [9] * 7)),
    ]
    write('later_bad.bgen', simple_file(bad))

    # Layout 1 without compression, and with zlib.
    trip = [[(0, 32768, 0), (0, 0, 0), (32768, 0, 0)],
            [(16384, 16384, 0), (1, 2, 3), (0, 0, 32768)]]
    for comp, name in ((0, 'l1_none.bgen'), (1, 'l1_zlib.bgen')):
        body = b''
        for i, t in enumerate(trip):
            data = b''.join(u16(a) + u16(b) + u16(c) for a, b, c in t)
            blk = data if comp == 0 else (lambda z: u32(len(z)) + z)(zlib.compress(data))
            body += ident(1, 3, 'v%d' % i, 'l%d' % (i + 1), '3', 10 * (i + 1), ['T', 'C']) + blk
        write(name, header(3, 2, 1, comp) + body)

    # Bit depths and shapes for the generic decoder, with the expected lists.
    N = 3
    cases = [
        # (B, K, ploidies, missing, phased)
        (3, 2, [2, 2, 2], [False, True, False], False),
        (10, 2, [2, 2, 2], [False, False, False], False),
        (32, 2, [2, 2, 2], [False, False, False], False),
        (5, 3, [2, 2, 2], [False, False, False], False),
        (7, 2, [1, 2, 3], [False, False, True], False),
        (8, 3, [2, 2, 2], [False, True, False], True),
        (1, 2, [2, 2, 2], [False, False, False], True),
        (16, 2, [2, 2, 2], [False, False, False], True),
    ]
    body, expected = b'', []
    seed = 12345
    for ci, (B, K, pl, miss, phased) in enumerate(cases):
        vals, lists = [], []
        for i in range(N):
            Z = pl[i]
            if phased:
                per = [K - 1] * Z
            else:
                from math import comb
                per = [comb(Z + K - 1, K - 1) - 1]
            sample_vals, lst = [], []
            for group in per:
                left = (1 << B) - 1
                g = []
                for _ in range(group):
                    seed = (seed * 1103515245 + 12345) % (1 << 31)
                    v = seed % (left + 1) if left > 0 else 0
                    left -= v
                    g.append(v)
                sample_vals += g
                den = (1 << B) - 1
                if miss[i]:
                    lst += [-1.0] * (group + 1)
                else:
                    ps = [v / den for v in g]
                    if K == 2 and not phased and pl == [2] * N:
                        c = 0.0 if ps[0] + ps[1] > 1.0 else 1.0 - ps[0] - ps[1]
                        lst += ps + [c]
                    else:
                        s = 0.0
                        for p in ps:
                            s += p
                        lst += ps + [1.0 - s]
            vals += sample_vals
            lists.append(lst)
        data = data2(N, K, pl, miss, phased, B, vals)
        alleles = ['A', 'C', 'G'][:K]
        body += ident(2, N, 'g%d' % ci, 'g%d' % ci, '1', ci + 1, alleles) + store2(data, 0)
        expected.append('g%d %s' % (ci, ' | '.join(' '.join(repr(x) for x in l) for l in lists)))
    write('bits_generic.bgen', header(N, len(cases), 2, 0) + body)
    with open(os.path.join(OUT, 'bits_generic.expected'), 'w') as f:
        f.write('\n'.join(expected) + '\n')

    # Sample files for the 4-sample files.
    samples = {
        'edge.sample': 'ID_1 ID_2 missing sex\n0 0 0 D\nf1 i1 0 1\nf2 i2 0 2\nf3 i3 0 NA\nf4 i4 0 0\n',
        'short_line.sample': 'ID_1 ID_2 missing sex\n0 0 0 D\nf1 i1 0 1\nf2 i\nf3 i3 0 1\nf4 i4 0 1\n',
        'crlf.sample': 'ID_1 ID_2 missing sex\r\n0 0 0 D\r\nf1 i1 0 1\r\nf2 i2 0 2\r\nf3 i3 0 0\r\nf4 i4 0 2\r\n',
        'bad_header.sample': 'ID1 ID2\n0 0\nf1 i1\nf2 i2\nf3 i3\nf4 i4\n',
        'bad_second.sample': 'ID_1 ID_2\n0 1\nf1 i1\nf2 i2\nf3 i3\nf4 i4\n',
        'blank_line.sample': 'ID_1 ID_2\n0 0\n\nf2 i2\nf3 i3\nf4 i4\n',
        'short.sample': 'ID_1 ID_2\n0 0\nf1 i1\nf2 i2\nf3 i3\n',
        'bad_sex.sample': 'ID_1 ID_2 missing sex\n0 0 0 D\nf1 i1 0 1\nf2 i2 0 M\nf3 i3 0 1\nf4 i4 0 1\n',
    }
    for name, text in samples.items():
        write(name, text.encode())

    for name in ('chr_order.bgen', 'quote_id.bgen', 'alias_chr.bgen', 'l2_zlib_8.bgen'):
        subprocess.run(['sh', os.path.join(HERE, 'make_bgi.sh'), os.path.join(OUT, name)], check=True)


if __name__ == '__main__':
    main()
