# Exact upper tails P(sum_j lambda_j chi2_1 > q) for weights far apart (few
# weights spread over decades, where neither Ruben's series nor the midpoint
# inversion sum fits a small budget), one line per value:
# "lambdas(comma-separated) q exact source". Sources, independent of the
# contour integral they check:
#   imhof  Imhof's formula by mpmath's oscillatory quadrature, with the
#          working precision raised with the depth of the tail;
#   pairs  weights in equal pairs: sums of 2-df terms, in closed form
#          sum_j prod_(k != j) mu_j / (mu_j - mu_k) exp(-q / (2 mu_j));
#   chisq  equal weights: the chi-square tail of k degrees of freedom;
#   lower  points far below the mean: one minus Ruben's series for the
#          distribution function, sum_k c_k P(chi2_(r+2k) <= q / min lambda),
#          summed until a term is below 1e-30 of the sum (Imhof's quadrature
#          loses digits there).
# Run: python3 make_exact.py > exact.txt   (python3-mpmath; a few minutes)
import os
import sys
from multiprocessing import Pool
import mpmath as mp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../tail_table'))
from make_exact import imhof as tail_table_imhof  # noqa: E402  (Imhof's formula, the same as there)

mp.mp.dps = 15  # the points below are made at the default precision (that import sets 30)


def imhof(q, lam, dps):
    with mp.workdps(dps):
        return tail_table_imhof(q, lam)


def pairs(q, mu):
    with mp.workdps(60):
        q = mp.mpf(q)
        mu = [mp.mpf(x) for x in mu]
        return mp.fsum(mp.fprod(mj / (mj - mk) for k, mk in enumerate(mu) if k != j) * mp.exp(-q / (2 * mj))
                       for j, mj in enumerate(mu))


def chisq(q, lam):
    with mp.workdps(60):
        return mp.gammainc(mp.mpf(len(lam)) / 2, mp.mpf(q) / (2 * lam[0]), mp.inf, regularized=True)


def lower(q, lam):
    with mp.workdps(40):
        lam = [mp.mpf(x) for x in lam]
        q = mp.mpf(q)
        r, beta = len(lam), min(lam)
        g = [1 - beta / l for l in lam]
        c, G = [mp.fprod(mp.sqrt(beta / l) for l in lam)], [0]
        tot = mp.mpf(0)
        for k in range(20000):
            if k > 0:
                G.append(mp.fsum(gj ** k for gj in g))
                c.append(mp.fsum(G[k - i] * c[i] for i in range(k)) / (2 * k))
            term = c[k] * mp.gammainc(mp.mpf(r) / 2 + k, 0, q / (2 * beta), regularized=True)
            tot += term
            if k > 10 and term < mp.mpf(10) ** -30 * tot:
                return 1 - tot
        raise RuntimeError('no convergence')


def job(a):
    lam, q, src = a
    if src == 'imhof':
        ex = imhof(q, lam, 40)
    elif src == 'pairs':
        ex = pairs(q, lam[::2])
    elif src == 'lower':
        ex = lower(q, lam)
    else:
        ex = chisq(q, lam)
    return ','.join(repr(x) for x in lam) + ' ' + repr(q) + ' ' + mp.nstr(ex, 20) + ' ' + src


if __name__ == '__main__':
    far = [
        [1e-4, 1.0],
        [2e-4, 1.0],
        [1e-3, 0.02, 1.0],
        [1e-5, 1e-3, 0.1, 1.0],
        [3e-4, 3e-4, 0.5, 1.0],
        [1e-6, 1e-5, 1e-4, 1e-3, 0.3, 1.0],
        [0.004, 0.9, 1.0],
        [1e-3, 1e-3, 1e-3, 1.0],
    ]
    jobs = []
    for lam in far:
        mu = sum(lam)
        sd = mp.sqrt(2 * sum(l * l for l in lam))
        for q in [0.01 * mu, 0.3 * mu, mu, mu + 2 * sd, mu + 5 * sd, mu + 10 * sd, mu + 25 * sd]:
            jobs.append((lam, float(q), 'imhof'))
    # extreme tails by closed forms, down to about 1e-300
    for mu in [[1e-4, 1.0], [1e-3, 0.05, 1.0], [0.2, 1.0]]:
        lam = sorted(mu + mu)
        for q in [0.05, 1.0, 30.0, 200.0, 700.0, 1370.0]:
            jobs.append((lam, q, 'pairs'))
    for lam in [[1.0], [1.0] * 3]:
        for q in [0.05, 2.0, 50.0, 400.0, 1360.0]:
            jobs.append((lam, q, 'chisq'))
    for lam, q in [([1e-4, 1.0], 1e-3), ([1e-3, 0.02, 1.0], 2e-3), ([1e-6, 1e-5, 1e-4, 1e-3, 0.3, 1.0], 1e-5),
                   ([1e-3, 1e-3, 1e-3, 1.0], 5e-3)]:
        jobs.append((lam, q, 'lower'))
    with Pool(int(sys.argv[1]) if len(sys.argv) > 1 else 3) as pool:
        for line in pool.imap(job, jobs):
            print(line, flush=True)
