# Exact upper tails P(sum_j lambda_j chi2_1 > q) by Imhof's formula in mpmath
# (the form of shared/tools/imhof_mp.py) for the tail-table test: one line per
# value, "lambdas(comma-separated) q exact". Run: python3 make_exact.py > exact.txt
import mpmath as mp
mp.mp.dps = 30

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

if __name__ == '__main__':
    kernels = [
        [0.7],
        [0.2, 0.5, 1.0],
        [0.001, 0.01, 0.3, 0.3, 1.0],
        [0.05 * (i + 1) for i in range(20)],
        [0.02, 0.03, 0.05, 0.1, 0.2, 0.2, 0.4, 0.8, 1.5, 3.0],
    ]
    for lam in kernels:
        mu = sum(lam)
        sd = mp.sqrt(2 * sum(l * l for l in lam))
        for q in [0.2 * mu, mu, mu + 2 * sd, mu + 5 * sd, mu + 8 * sd]:
            q = float(q)
            print(','.join(repr(x) for x in lam), repr(q), mp.nstr(imhof(q, lam), 20))
