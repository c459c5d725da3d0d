"""Level 0 of a step-1 log split by part: the seconds of the block reads
(" block [b] : ... (<n>ms)"), the residualisation and scaling, the working
matrices (the fold Grams and G Y) and the fold fits ("-calc level 0 ridge"),
summed over the blocks, with their shares. Where level 0 reads each block
ahead (the log says so), the fold Grams of block b + 1 run in block b's fits'
loop and count as fits; "working matrices" is then only what is left of them
after that loop.
usage: l0_split.py LOG [LOG ...]"""
import re
import sys

parts = [("read", r"block \[\d+\] : \d+ snps\s+\((\d+)ms\)"),
         ("residualise", r"residualizing and scaling genotypes\.\.\.done \((\d+)ms"),
         ("working matrices", r"working matrices\.\.\.done \((\d+)ms"),
         ("fold fits", r"level 0 ridge\.\.\.done \((\d+)ms")]
for name in sys.argv[1:]:
    total = {p: 0 for p, _ in parts}
    blocks = 0
    for line in open(name):
        for p, pattern in parts:
            m = re.search(pattern, line)
            if m:
                total[p] += int(m.group(1))
                blocks += p == "read"
                break
    s = sum(total.values()) or 1
    print(f"{name}: {blocks} blocks, " +
          ", ".join(f"{p} {v / 1000:.2f} s ({100 * v / s:.0f}%)" for p, v in total.items()) +
          f"; sum {s / 1000:.2f} s")
