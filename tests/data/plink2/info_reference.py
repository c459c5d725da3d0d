#!/usr/bin/python3
# Independent reference of the step-2 statistics of a PLINK 2 dosage file:
# reads plink2 --export A (REF counts; NA = missing), turns them into ALT
# dosages x and prints, per variant, for all samples and for the samples not
# in the removal list (FID IID per line):
#   ns    number of non-missing samples
#   af    ALT frequency            = sum(x) / (2 ns)
#   info  INFO score               = (mean(x^2) - mean(x)^2) / (2 af (1 - af)),
#                                    1 when af is 0 or 1
#   mac   minor allele count       = min(sum(x), 2 ns - sum(x))
# usage: info_reference.py export.raw removed.txt
import sys

import numpy as np

raw, removed = sys.argv[1], sys.argv[2]
drop = set()
for line in open(removed):
    f = line.split()
    if len(f) >= 2:
        drop.add((f[0], f[1]))
lines = [l.split() for l in open(raw) if l.strip()]
header = lines[0]
ids = ["_".join(h.split("_")[:-1]) for h in header[6:]]
keys = [(r[0], r[1]) for r in lines[1:]]
G = np.array([[np.nan if v == "NA" else float(v) for v in r[6:]] for r in lines[1:]])
X = 2.0 - G  # ALT dosages


def stats(x):
    x = x[~np.isnan(x)]
    ns = x.size
    s = x.sum()
    af = s / (2 * ns)
    if af == 0 or af == 1:
        info = 1.0
    else:
        info = (np.mean(x * x) - np.mean(x) ** 2) / (2 * af * (1 - af))
    return ns, af, info, min(s, 2 * ns - s)


kept = np.array([k not in drop for k in keys])
print("ID NS AF INFO MAC NS_SUB AF_SUB INFO_SUB MAC_SUB")
for j, vid in enumerate(ids):
    a = stats(X[:, j])
    b = stats(X[kept, j])
    print(vid, a[0], "%.17g %.17g %.17g" % a[1:], b[0], "%.17g %.17g %.17g" % b[1:])
