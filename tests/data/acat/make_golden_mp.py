#!/usr/bin/python3
# Reference values of the Cauchy combination for p-values far below the range
# of doubles (log10 p of 300 and more), in arbitrary precision with mpmath.
# Run once from this folder: /usr/bin/python3 make_golden_mp.py  (writes golden_mp.csv)
#
# Same definition as make_golden.R: T = sum v_i tan((1/2 - p_i) pi) with
# p_i = min(10^-L_i, 0.999) and normalised weights v_i, result
# -log10 P(C > T) = -log10(1/2 - atan(T)/pi), both evaluated directly with
# enough digits to resolve 1/2 - p_i.
import mpmath as mp

cases = [
    ("p300_p320", [300, 320], None),
    ("p320_p400", [320, 400], None),
    ("p1000_p1000", [1000, 1000], None),
    ("p500_p2", [500, 2], None),
    ("p310_small", [310, 0.5, 0], None),
    ("p400_p350_w", [400, 350], [1, 5]),
    ("p2000_mixed", [2000, 10, 1, -1], None),
    ("p330_w", [330, 3, 331], [0.2, 5, 0.1]),
]


def acat_ref(L, w):
    if w is None:
        w = [1] * len(L)
    keep = [(mp.mpf(l), mp.mpf(x)) for l, x in zip(L, w) if l >= 0 and x != 0]
    W = sum(x for _, x in keep)
    T = mp.mpf(0)
    for l, x in keep:
        p = min(mp.power(10, -l), mp.mpf("0.999"))
        T += (x / W) * mp.tan((mp.mpf(1) / 2 - p) * mp.pi)
    q = mp.mpf(1) / 2 - mp.atan(T) / mp.pi
    return -mp.log10(q)



with open("golden_mp.csv", "w") as out:
    out.write("name,logp,weights,acat\n")
    for name, L, w in cases:
        mp.mp.dps = int(max(L)) + 60
        res = acat_ref(L, w)
        ws = w if w is not None else [1] * len(L)
        out.write("%s,%s,%s,%s\n" % (name, ";".join(repr(float(x)) for x in L),
                                     ";".join(repr(float(x)) for x in ws),
                                     mp.nstr(res, 17)))
