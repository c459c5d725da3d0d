#!/usr/bin/env python3
# The power-basis coefficients of Schonfelder's Chebyshev series for erfc
# (the 25 coefficients that Genz's MVPHI uses), as the lattice rules of
# src/joint/mvn_orthant.cpp sum it: with t = (8x - 30) / (4x + 15),
#   sum_k a_k T_k(t / 2) - a_0 / 2 = sum_j c_j t^j   (Clenshaw's (b0 - b2) / 2),
# computed exactly in rational arithmetic from the decimal coefficients and
# rounded once to double. Prints the C++ initialiser, even powers then odd.
from fractions import Fraction as F

A = ["6.10143081923200417926465815756e-1", "-4.34841272712577471828182820888e-1",
     "1.76351193643605501125840298123e-1", "-6.0710795609249414860051215825e-2",
     "1.7712068995694114486147141191e-2", "-4.321119385567293818599864968e-3",
     "8.54216676887098678819832055e-4", "-1.27155090609162742628893940e-4",
     "1.1248167243671189468847072e-5", "3.13063885421820972630152e-7",
     "-2.70988068537762022009086e-7", "3.0737622701407688440959e-8",
     "2.515620384817622937314e-9", "-1.028929921320319127590e-9",
     "2.9944052119949939363e-11", "2.6051789687266936290e-11",
     "-2.634839924171969386e-12", "-6.43404509890636443e-13",
     "1.12457401801663447e-13", "1.7281533389986098e-14",
     "-4.264101694942375e-15", "-5.45371977880191e-16",
     "1.58697607761671e-16", "2.0899837844334e-17", "-5.900526869409e-18"]
a = [F(x) for x in A]
T = [[F(1)], [F(0), F(1, 2)]]  # T_k(t / 2) in powers of t: T_{k+1} = t T_k - T_{k-1}
for k in range(1, len(a) - 1):
    nxt = [F(0)] * (k + 2)
    for j, v in enumerate(T[k]):
        nxt[j + 1] += v
    for j, v in enumerate(T[k - 1]):
        nxt[j] -= v
    T.append(nxt)
c = [F(0)] * len(a)
for k, ak in enumerate(a):
    for j, v in enumerate(T[k]):
        c[j] += ak * v
c[0] -= a[0] / 2
for name, part in (("kErfcEven", c[0::2]), ("kErfcOdd", c[1::2])):
    print("constexpr double %s[%d] = {%s};" % (name, len(part), ", ".join("%.17g" % float(v) for v in part)))
