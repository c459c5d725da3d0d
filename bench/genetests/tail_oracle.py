# Exact tails (Imhof's formula in mpmath, from make_exact.py of the tail-table test)
# at the points printed by "skato_accuracy tails": relative errors of the
# tail table and of the cascade (coarse Davies first) against them.
# Usage: tail_oracle.py tails.txt [every-nth-kernel]
import os, sys
from multiprocessing import Pool
import mpmath as mp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../tests/data/genetests/tail_table'))
from make_exact import imhof  # noqa: E402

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
    worst_t = worst_c = worst_abs = 0
    with Pool(int(os.environ.get('NPROC', '3'))) as pool:
        for kid, r, q, ex, t, c in pool.imap(job, jobs):
            et, ec = abs(t - ex) / ex, abs(c - ex) / ex
            # the table's value serves only above 1e-5 (the cascade's switch)
            if ex > 1e-5:
                worst_t, worst_c = max(worst_t, et), max(worst_c, ec)
                worst_abs = max(worst_abs, abs(t - ex))
            print('kernel %d r=%d q=%.6g exact=%.12g table rel %.2e cascade rel %.2e' % (kid, r, q, ex, et, ec), flush=True)
    print('worst relative error where exact > 1e-5: table %.3e cascade %.3e' % (worst_t, worst_c))
    print('worst absolute error of the table where exact > 1e-5: %.3e' % worst_abs)
