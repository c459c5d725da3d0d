#!/usr/bin/python3
"""Writes the VCFs the .pgen fixtures are imported from (see make_fixtures.sh).

Each generator emits rows chosen to make plink2 use a particular record form:
LD copies (types 2/3), rare variants (type 4), mostly-ALT (6), mostly-missing
(7), two dominant codes (type 1, every code pair), dosage lists, bitarrays and
dense dosages, phased calls and haplotype dosages, multiallelic rows.
"""
import random
import sys

GT = {0: "0/0", 1: "0/1", 2: "1/1", 3: "./."}


def header(out, n, fmt_lines):
    out.write("##fileformat=VCFv4.2\n##contig=<ID=1,length=100000000>\n##contig=<ID=2,length=100000000>\n")
    for l in fmt_lines:
        out.write(l + "\n")
    out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
              "\t".join("s%d" % (i + 1) for i in range(n)) + "\n")


def hardcall_rows(rng, n, rounds):
    """Lists of codes per variant, cycling through every main-track form."""
    rows = []
    few = max(2, n // 40)
    for _ in range(rounds):
        base = [rng.choices([0, 1, 2, 3], [0.5, 0.3, 0.15, 0.05])[0] for _ in range(n)]
        rows.append(base)
        ld = list(base)
        for s in rng.sample(range(n), few):
            ld[s] = rng.randrange(4)
        rows.append(ld)                                   # type 2
        inv = [{0: 2, 2: 0}.get(c, c) for c in base]
        for s in rng.sample(range(n), few):
            inv[s] = rng.randrange(4)
        rows.append(inv)                                  # type 3
        rows.append(list(base))                           # exact copy (empty LD list)
        for const in (0, 2, 3):                           # types 4, 6, 7
            r = [const] * n
            for s in rng.sample(range(n), few):
                r[s] = rng.choice([c for c in range(4) if c != const])
            rows.append(r)
        rows.append([0] * n)                              # all hom REF
        for lo, hi in ((0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)):   # type 1
            others = [c for c in range(4) if c not in (lo, hi)]
            r = [rng.choice((lo, hi)) for _ in range(n)]
            for s in rng.sample(range(n), max(1, n // 30)):
                r[s] = rng.choice(others)
            rows.append(r)
        rows.append([rng.choices([0, 3], [0.2, 0.8])[0] for _ in range(n)])  # many missing
        rows.append([3] * n)
        rows.append([1] * n)
    return rows


def write_hardcalls(path, n, rounds, seed):
    rng = random.Random(seed)
    with open(path, "w") as out:
        header(out, n, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'])
        for i, r in enumerate(hardcall_rows(rng, n, rounds)):
            out.write("1\t%d\tv%d\tA\tG\t.\t.\t.\tGT\t" % (1000 + 10 * i, i + 1) + "\t".join(GT[c] for c in r) + "\n")


def write_dosages(path, n, seed):
    """FORMAT DS only: hard calls come from plink2's 0.1 threshold."""
    rng = random.Random(seed)
    rows = []
    for rnd in range(4):
        base = [rng.choice([0.0, 1.0, 2.0]) for _ in range(n)]
        for frac in (0.03, 0.3, 0.7, 1.0):       # few -> list, many -> bitarray, all -> dense
            r = list(base) if rnd % 2 else [rng.choice([0.0, 1.0, 2.0]) for _ in range(n)]
            for s in rng.sample(range(n), max(1, int(frac * n))):
                r[s] = round(rng.uniform(0, 2), 4)
            rows.append(r)
        r = list(base)
        for s in rng.sample(range(n), n // 5):
            r[s] = "."                              # missing dosage
        rows.append(r)
        r = [1.5 if s % 3 == 0 else round(rng.uniform(0.3, 0.7), 3) for s in range(n)]
        rows.append(r)                              # dosages with missing hard calls
        rows.append([0.0] * n)
        r = [0.0] * n
        r[rng.randrange(n)] = 0.05                  # one tiny dosage
        rows.append(r)
    with open(path, "w") as out:
        header(out, n, ['##FORMAT=<ID=DS,Number=A,Type=Float,Description="Dosage">'])
        for i, r in enumerate(rows):
            out.write("1\t%d\td%d\tA\tC\t.\t.\t.\tDS\t" % (500 + 7 * i, i + 1) +
                      "\t".join(x if x == "." else ("%g" % x) for x in r) + "\n")


def write_phase(path, n, seed):
    """Phased GT (all phased, or mixed with unphased hets) and haplotype dosages."""
    rng = random.Random(seed)
    with open(path, "w") as out:
        header(out, n, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
                        '##FORMAT=<ID=HDS,Number=2,Type=Float,Description="Haplotype dosages">'])
        for i in range(40):
            kind = i % 4
            cells = []
            for s in range(n):
                a, b = rng.choices([0, 1], [0.6, 0.4])[0], rng.choices([0, 1], [0.6, 0.4])[0]
                if rng.random() < 0.05:
                    cells.append("./.:.,.")
                    continue
                sep = "/" if (kind == 1 and rng.random() < 0.3) else "|"
                if kind >= 2 and rng.random() < (0.2 if kind == 2 else 1.0):
                    h1 = round(min(1, max(0, a + rng.uniform(-0.3, 0.3))), 3)
                    h2 = round(min(1, max(0, b + rng.uniform(-0.3, 0.3))), 3)
                else:
                    h1, h2 = float(a), float(b)
                cells.append("%d%s%d:%g,%g" % (a, sep, b, h1, h2))
            out.write("1\t%d\tp%d\tA\tT\t.\t.\t.\tGT:HDS\t" % (100 + 5 * i, i + 1) + "\t".join(cells) + "\n")


def write_multiallelic(path, n, seed):
    """Biallelic rows around triallelic rows with ALT2 carriers, phased."""
    rng = random.Random(seed)
    with open(path, "w") as out:
        header(out, n, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'])
        for i in range(24):
            multi = i % 3 == 1
            cells = []
            for s in range(n):
                if multi:
                    a = rng.choices([0, 1, 2], [0.5, 0.3, 0.2])[0]
                    b = rng.choices([0, 1, 2], [0.5, 0.3, 0.2])[0]
                else:
                    a, b = rng.randrange(2), rng.randrange(2)
                cells.append("%d|%d" % (a, b))
            out.write("1\t%d\tm%d\tA\t%s\t.\t.\t.\tGT\t" % (100 + i, i + 1, "C,G" if multi else "C") + "\t".join(cells) + "\n")


def write_two_blocks(path, n, m, seed):
    """m > 65536 rows repeating a short cycle, so the files compress well."""
    rng = random.Random(seed)
    cycle = hardcall_rows(rng, n, 2)
    with open(path, "w") as out:
        header(out, n, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'])
        for i in range(m):
            chrom = 1 if i < 40000 else 2
            r = cycle[i % len(cycle)]
            out.write("%d\t%d\t.\tA\tG\t.\t.\t.\tGT\t" % (chrom, 1 + i, ) + "\t".join(GT[c] for c in r) + "\n")


def write_wide(path, n, seed):
    """N >= 65536 (3-byte sample IDs): sparse rows whose difflists have many
    groups and deltas of one to three varint bytes."""
    rng = random.Random(seed)
    with open(path, "w") as out:
        header(out, n, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'])
        for i, (const, ct) in enumerate([(0, 40), (0, 300), (0, 3000), (2, 200), (3, 500), (0, 2)]):
            r = [const] * n
            for s in sorted(rng.sample(range(n), ct)):
                r[s] = rng.choice([c for c in range(4) if c != const])
            out.write("1\t%d\tw%d\tA\tG\t.\t.\t.\tGT\t" % (10 + i, i + 1) + "\t".join(GT[c] for c in r) + "\n")


if __name__ == "__main__":
    what, path = sys.argv[1], sys.argv[2]
    if what == "hc101":
        write_hardcalls(path, 101, 3, 11)
    elif what == "hc1003":
        write_hardcalls(path, 1003, 2, 12)
    elif what == "dosage":
        write_dosages(path, 61, 13)
    elif what == "phase":
        write_phase(path, 43, 14)
    elif what == "multi":
        write_multiallelic(path, 20, 15)
    elif what == "wide":
        write_wide(path, 70000, 17)
    elif what == "twoblock":
        write_two_blocks(path, 40, 70001, 16)
    else:
        sys.exit("unknown fixture " + what)
