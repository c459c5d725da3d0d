"""Seconds of level 0 and of level 1 in a step-1 log: the "(<n>ms)" timings
of every line before the first " Level 1 ridge" heading count for level 0,
the rest for level 1. Prints the two numbers.
usage: level_split.py LOG"""
import re
import sys

l0 = l1 = 0.0
level1 = False
for line in open(sys.argv[1]):
    if line.startswith(" Level 1 ridge"):
        level1 = True
    ms = sum(int(x) for x in re.findall(r"\((\d+)ms\)", line))
    if level1:
        l1 += ms / 1000
    else:
        l0 += ms / 1000
print(f"{l0:.3f} {l1:.3f}")
