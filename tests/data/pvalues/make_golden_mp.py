#!/usr/bin/env python3
"""Reference two-sided t-test tails where R cannot give them: many degrees of
freedom (R's pt turns to a normal approximation above 4e5) and tails far below
the smallest double. The tail 2 * integral_t^inf f(s) ds of the Student t
density f is integrated with mpmath, whose numbers have no exponent limit.
Run once from this folder: python3 make_golden_mp.py   (writes ttest_mp.csv)"""
import mpmath as mp

mp.mp.dps = 50


def logp_two_sided(t, d):
    t, d = mp.mpf(t), mp.mpf(d)
    logc = mp.loggamma((d + 1) / 2) - mp.loggamma(d / 2) - mp.log(d * mp.pi) / 2

    def f(s):  # t density
        return mp.exp(logc - (d + 1) / 2 * mp.log1p(s * s / d))

    L = (d + t * t) / ((d + 1) * t)  # decay length of the density beyond t
    points = [0] + [k * L for k in (0.5, 1, 2, 3, 5, 8, 12, 20, 35, 60, 100, 200)] + [mp.inf]
    tail = mp.quad(lambda u: f(t + u), points)
    return -mp.log10(2 * tail)


cases = [
    # checks of the method against R (ttest.csv)
    (150, 100000), (600, 400000), (45, 10000),
    # many degrees of freedom, t^2 <= d, around and beyond the double underflow
    (30, 500000), (38, 500000), (38.7, 500000), (40, 500000), (45, 500000),
    (60, 500000), (100, 500000), (300, 500000), (700, 500000),
    (39, 1000000), (50, 1000000), (200, 1000000), (1000, 1000000),
    (38, 2000000), (45, 2000000),
    # few degrees of freedom, t^2 > d, tail below the smallest double
    (60, 2500), (100, 3000), (1e3, 300), (1e4, 100),
]
with open("ttest_mp.csv", "w") as out:
    out.write("df,t,logp\n")
    for t, d in cases:
        out.write(f"{d},{t},{mp.nstr(logp_two_sided(t, d), 17)}\n")
