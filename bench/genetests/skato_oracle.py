# Independent SKAT-O p-values for the cases printed by skato_accuracy:
# p = P(chi2_1 > upper) + int_0^upper P(Q > o(x)) f_1(x) dx, the mixture tail
# by Imhof's formula (mpmath quadosc), the outer integral by Gauss-Legendre
# rules on the pieces between the kinks of o(x) (x = t^2 on the first piece).
# Usage: skato_oracle.py cases.txt [case ids...]; prints relative errors.
import sys
from multiprocessing import Pool
import mpmath as mp

mp.mp.dps = 18

def imhof_tail(q, lam):
    q = mp.mpf(q)
    def f(u):
        if u == 0:
            return (sum(lam) - q) / 2
        th = sum(mp.atan(l * u) for l in lam) / 2 - q * u / 2
        rho = mp.fprod((1 + (l * u) ** 2) ** mp.mpf(0.25) for l in lam)
        return mp.sin(th) / (u * rho)
    return mp.mpf(0.5) + mp.quadosc(f, [0, mp.inf], omega=q / 2) / mp.pi

def skato_p(c):
    lam = [mp.mpf(x) for x in c['lam']]
    tau, qmin, rho = c['tau'], c['qmin'], c['rho']
    mu, fd, upper = mp.mpf(c['muQ']), mp.mpf(c['f']), mp.mpf(c['upper'])
    R = len(rho)
    def a_of(x):
        return min((mp.mpf(qmin[k]) - mp.mpf(tau[k]) * x) / (1 - mp.mpf(rho[k])) for k in range(R))
    def g(x):
        a = a_of(x)
        if a > 10000 * mu:
            return mp.mpf(0)
        o = (a - mu) * fd + mu
        b = mp.mpf(1) if o <= 0 else min(imhof_tail(o, lam), mp.mpf(1))
        return b * mp.exp(-x / 2) / mp.sqrt(2 * mp.pi * x)
    # kinks of the lower envelope and the points where o = 0
    pts = {mp.mpf(0), upper}
    for k in range(R):
        for l in range(k + 1, R):
            d = mp.mpf(tau[k]) / (1 - rho[k]) - mp.mpf(tau[l]) / (1 - rho[l])
            if d != 0:
                x = (mp.mpf(qmin[k]) / (1 - rho[k]) - mp.mpf(qmin[l]) / (1 - rho[l])) / d
                if 0 < x < upper:
                    pts.add(x)
    pts = sorted(pts)
    # o(x) = 0 inside a piece: split there too
    more = []
    for x0, x1 in zip(pts[:-1], pts[1:]):
        o0 = (a_of(x0) - mu) * fd + mu
        o1 = (a_of(x1) - mu) * fd + mu
        if o0 > 0 > o1:
            more.append(mp.findroot(lambda x: (a_of(x) - mu) * fd + mu, (x0, x1), solver='bisect'))
    pts = sorted(pts + more)
    total = mp.mpf(0)
    for i, (x0, x1) in enumerate(zip(pts[:-1], pts[1:])):
        if i == 0:  # x = t^2 removes the 1/sqrt(x) of the density
            total += mp.quad(lambda t: 2 * t * g(t * t), [mp.sqrt(x0), mp.sqrt(x1)], method='gauss-legendre', maxdegree=4)
        else:
            total += mp.quad(g, [x0, x1], method='gauss-legendre', maxdegree=4)
    tail = mp.erfc(mp.sqrt(upper / 2))
    p = tail + total
    return min(p, R * mp.mpf(c['minP']))

def parse(path):
    cases, cur = [], None
    for line in open(path):
        w = line.split()
        if w[0] == 'case':
            cur = {'id': int(w[1])}
            for kv in w[2:]:
                k, v = kv.split('=')
                cur[k] = float(v)
            cases.append(cur)
        else:
            cur[w[0]] = [float(x) for x in w[1:]]
    return cases

def run(c):
    ex = skato_p(c)
    return c, ex

if __name__ == '__main__':
    cases = parse(sys.argv[1])
    want = sys.argv[2:]
    if want:
        sel = set(want)
        cases = [c for c in cases if '%d:%g' % (c['id'], c['minP']) in sel]
    with Pool(int(__import__('os').environ.get('NPROC', '3'))) as pool:
        for c, ex in pool.imap(run, cases):
            rt = abs(c['table'] - ex) / ex
            rc = abs(c['cascade'] - ex) / ex
            print('%d:%g m=%d shape=%d r=%d exact=%s table=%.10g (rel %.2e) cascade=%.10g (rel %.2e)' % (
                c['id'], c['minP'], c['m'], c['shape'], len(c['lam']), mp.nstr(ex, 12), c['table'], rt, c['cascade'], rc), flush=True)
