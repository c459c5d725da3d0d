# Exact tails (Imhof's formula in mpmath, shared/tools/imhof_mp.py's form)
# at the points printed by "skato_accuracy tails": relative errors of the
# tail table and of the cascade (coarse Davies first) against them.
# Usage: tail_oracle.py tails.txt [every-nth-kernel]
import os, sys
from multiprocessing import Pool
import mpmath as mp

mp.mp.dps = 20

def imhof(q, lam):
    q = mp.mpf(q)
    lam = [mp.mpf(x) for x in lam]
    def f(u):
        if u == 0:
            return (sum(lam) - q) / 2
        th = sum(mp.atan(l * u) for l in lam) / 2 - q * u / 2
        rho = mp.fprod((1 + (l * u) ** 2) ** mp.mpf(0.25) for l in lam)
        return mp.sin(th) / (u * rho)
    return mp.mpf(0.5) + mp.quadosc(f, [0, mp.inf], omega=q / 2) / mp.pi

def job(a):
    kid, lam, q, t, c = a
    ex = imhof(q, lam)
    return kid, len(lam), q, float(ex), t, c

if __name__ == '__main__':
    step = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    lam, jobs = {}, []
    for line in open(sys.argv[1]):
        w = line.split()
        if w[0] == 'kernel':
            lam[int(w[1])] = [float(x) for x in w[5:]]
        elif w[0] == 'point' and int(w[1]) % step == 0:
            kv = dict(x.split('=') for x in w[2:])
            jobs.append((int(w[1]), lam[int(w[1])], float(kv['q']), float(kv['table']), float(kv['cascade'])))
    worst_t = worst_c = 0
    with Pool(int(os.environ.get('NPROC', '3'))) as pool:
        for kid, r, q, ex, t, c in pool.imap(job, jobs):
            et, ec = abs(t - ex) / ex, abs(c - ex) / ex
            # the table's value serves only above 1e-5 (the cascade's switch)
            if ex > 1e-5:
                worst_t, worst_c = max(worst_t, et), max(worst_c, ec)
            print('kernel %d r=%d q=%.6g exact=%.12g table rel %.2e cascade rel %.2e' % (kid, r, q, ex, et, ec), flush=True)
    print('worst relative error where exact > 1e-5: table %.3e cascade %.3e' % (worst_t, worst_c))
