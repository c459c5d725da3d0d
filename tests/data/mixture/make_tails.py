# Exact upper tails P(sum_j lambda_j chi2_1 > q) of a table of weight vectors,
# by Imhof's inversion in mpmath (working digits: 25 more than the tail's exponent), and Liu's moment-matching tail
# computed by hand from its closed form. Writes tails_mp.txt as blocks
# "name nrow ncol values...": lam_<case>, q_<case>, exact_<case>, liu_<case>
# and, for equal weights, chisq_<case> (the scaled chi-square tail, closed form).
# Run: python3 make_tails.py   (python3-mpmath; the oracle is shared/tools/imhof_mp.py)
import sys, os
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../../shared/tools'))
sys.path.insert(0, '/work/shared/tools')
import mpmath as mp
import imhof_mp
from multiprocessing import Pool

cases = {
    'A': ([3, 1.5, .5, .2], [0.5, 5, 20, 60, 120]),
    'B': ([1, 1, 1], [1, 7.81, 30, 80]),
    'C': ([2] * 10, [20, 60, 150]),
    'D': ([1], [3.84, 40, 200]),
    'E': ([1, .5, .25, .1, .05, .01], [2, 10, 30, 80]),
    'F': ([mp.mpf('0.8') ** j for j in range(12)], [5, 25, 60, 110]),
    'G': ([5, 1, .2, .04, .008, .0016, .00032], [10, 50, 150, 300]),
}

def liu(q, lam):
    lam = [mp.mpf(x) for x in lam]
    c = [sum(l ** k for l in lam) for k in (1, 2, 3, 4)]
    s1 = c[2] / c[1] ** mp.mpf(1.5); s2 = c[3] / c[1] ** 2
    if s2 < s1 ** 2 * (1 - mp.mpf(10) ** (5 - mp.mp.dps)):  # not reached for positive weights
        raise SystemExit('non-central Liu case not expected')
    l = 1 / s2; a = mp.sqrt(l); d = 0
    x = (q - c[0]) / mp.sqrt(2 * c[1]) * mp.sqrt(2) * a + l + d
    if x < 0: return mp.mpf(-1)  # no Liu value
    return mp.gammainc(l / 2, x / 2, mp.inf, regularized=True)

def block(name, vals):
    return '%s 1 %d %s\n' % (name, len(vals), ' '.join(mp.nstr(mp.mpf(v), 17, min_fixed=-1, max_fixed=-1) for v in vals))

def exact(args):
    q, lam = args
    with mp.workdps(40):
        guess = liu(q, lam)
    dps = 25 + (int(-mp.log10(guess)) if guess > 0 else 0)
    with mp.workdps(dps):
        return imhof_mp.imhof(q, lam)

mp.mp.dps = 40
pool = Pool(3)
out = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'tails_mp.txt'), 'w')
out.write('# made by make_tails.py: exact (Imhof, mpmath 60 digits) and Liu (closed form) upper tails\n')
for name, (lam, qs) in cases.items():
    ex = pool.map(exact, [(q, lam) for q in qs])
    out.write(block('lam_' + name, lam))
    out.write(block('q_' + name, qs))
    out.write(block('exact_' + name, ex))
    out.write(block('liu_' + name, [liu(q, lam) for q in qs]))
    if len(set(float(x) for x in lam)) == 1:
        k = len(lam); s = mp.mpf(lam[0])
        cf = [mp.gammainc(mp.mpf(k) / 2, mp.mpf(q) / (2 * s), mp.inf, regularized=True) for q in qs]
        for a, b in zip(ex, cf):
            assert abs(a - b) <= mp.mpf('1e-14') * b, (name, a, b)
        out.write(block('chisq_' + name, cf))
    out.flush()
    print(name, [mp.nstr(e, 6) for e in ex], flush=True)
