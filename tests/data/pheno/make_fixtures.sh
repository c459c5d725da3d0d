#!/bin/bash
# Makes the fixtures of the phenotype-input tests. Run once (Debian plink1.9 and
# /usr/bin/python3); the outputs are committed.
#   bash make_fixtures.sh        (from this folder)
# geno.*: 60 samples per0..per59 (FID = IID), 30 variants on chromosomes 1 and 2.
# pheno_<type>.txt: traits of each type; covar.txt: a quantitative and two
# categorical covariates. expected_<type>.txt: the summary lines a step-1 run
# writes, counted here directly from the generated values.
set -euo pipefail
cd "$(dirname "$0")"

plink1.9 --dummy 60 30 0.02 --seed 7 --make-bed --out raw >/dev/null
/usr/bin/python3 - <<'PY'
import random
random.seed(8)
# Variants: 15 on chromosome 1, 15 on chromosome 2, increasing positions.
lines = open("raw.bim").read().split("\n")
with open("raw.bim", "w") as f:
    for k, l in enumerate(x for x in lines if x):
        t = l.split("\t")
        t[0] = "1" if k < 15 else "2"
        t[3] = str(1000 * (k + 1))
        f.write("\t".join(t) + "\n")

N = 60
ids = ["per%d" % i for i in range(N)]
# Phenotype files hold per1..per59 and one sample absent from the genotype data.
pheno_ids = ids[1:] + ["extra1"]
NA = "NA"

def write(name, header, rows):
    with open(name, "w") as f:
        f.write(" ".join(header) + "\n")
        for r in rows:
            f.write(" ".join(r) + "\n")

# Covariates: age (per40 missing), sex 1/2 (categorical), group A/B/C (categorical).
cov = {}
rows = []
for s in ids:
    age = NA if s == "per40" else "%.1f" % random.uniform(20, 70)
    sex = random.choice(["1", "2"])
    grp = random.choice(["A", "B", "C"])
    cov[s] = (age, sex, grp)
    rows.append([s, s, age, sex, grp])
write("covar.txt", ["FID", "IID", "age", "sex", "group"], rows)
has_cov = {s: cov[s][0] != NA for s in ids}

def summarise(name, values, kind, names):
    # values: sample -> list of tokens per trait. Step 1, two traits (not strict).
    obs = {s: [v != NA for v in values[s]] for s in values}
    # A time-to-event line counts as phenotyped through its times only.
    step = 2 if kind == "t2e" else 1
    phenotyped = [s for s in values if s in ids and any(obs[s][::step])]
    analysed = [s for s in phenotyped if has_cov[s]]
    out = ["n_pheno = %d" % (len(names) if kind != "t2e" else len(names) // 2)]
    out.append("   -number of phenotyped individuals  = %d" % len(phenotyped))
    out.append("   -number of individuals with covariate data = %d" % sum(has_cov.values()))
    out.append(" * number of individuals used in analysis = %d" % len(analysed))
    if kind == "qt" or kind == "ct":
        out.append(" * number of observations for each trait:")
        for j, t in enumerate(names):
            # Missing QT values are imputed in step 1; count values are masked.
            c = len(analysed) if kind == "qt" else sum(obs[s][j] for s in analysed)
            out.append("   - '%s': %d observations" % (t, c))
    elif kind == "bt":
        out.append(" * case-control counts for each trait:")
        for j, t in enumerate(names):
            cases = sum(obs[s][j] and values[s][j] == "1" for s in analysed)
            ctrls = sum(obs[s][j] and values[s][j] == "0" for s in analysed)
            out.append("   - '%s': %d cases and %d controls" % (t, cases, ctrls))
    else:
        out.append(" * number of observations for each trait:")
        for j in range(0, len(names), 2):
            ev = sum(obs[s][j] and values[s][j + 1] == "1" for s in analysed)
            ce = sum(obs[s][j] and values[s][j + 1] == "0" for s in analysed)
            out.append("   - '%s': %d events and %d censors" % (names[j], ev, ce))
    open(name, "w").write("\n".join(out) + "\n")

# Quantitative: y2 missing for five samples; per30 missing everywhere.
vals = {}
for s in pheno_ids:
    y1 = "%.4f" % random.gauss(0, 1)
    y2 = "%.4f" % random.gauss(1, 2)
    if s in ("per5", "per10", "per15", "per20", "per25"): y2 = NA
    if s == "per30": y1 = y2 = NA
    vals[s] = [y1, y2]
write("pheno_qt.txt", ["FID", "IID", "y1", "y2"], [[s, s] + vals[s] for s in pheno_ids])
summarise("expected_qt.txt", vals, "qt", ["y1", "y2"])

# Binary 0/1 with a few missing values.
vals = {}
for s in pheno_ids:
    b1 = random.choice(["0", "1"])
    b2 = random.choice(["0", "0", "1"])
    if s in ("per7", "per8"): b1 = NA
    if s in ("per30",): b1 = b2 = NA
    vals[s] = [b1, b2]
write("pheno_bt.txt", ["FID", "IID", "b1", "b2"], [[s, s] + vals[s] for s in pheno_ids])
summarise("expected_bt.txt", vals, "bt", ["b1", "b2"])

# Counts.
vals = {}
for s in pheno_ids:
    c1 = str(random.choice([0, 0, 1, 2, 3, 5]))
    c2 = str(random.choice([0, 1, 1, 2, 4]))
    if s in ("per3", "per9"): c2 = NA
    if s == "per30": c1 = c2 = NA
    vals[s] = [c1, c2]
write("pheno_ct.txt", ["FID", "IID", "c1", "c2"], [[s, s] + vals[s] for s in pheno_ids])
summarise("expected_ct.txt", vals, "ct", ["c1", "c2"])

# Time to event: two (time, event) pairs; a missing time masks its pair.
vals = {}
for s in pheno_ids:
    t1 = "%.3f" % random.uniform(0.5, 10)
    e1 = random.choice(["0", "1"])
    t2 = "%.3f" % random.uniform(0.5, 10)
    e2 = random.choice(["0", "1", "1"])
    if s in ("per12", "per13"): t2 = NA
    if s == "per30": t1 = t2 = NA
    vals[s] = [t1, e1, t2, e2]
write("pheno_t2e.txt", ["FID", "IID", "time1", "event1", "time2", "event2"], [[s, s] + vals[s] for s in pheno_ids])
summarise("expected_t2e.txt", vals, "t2e", ["time1", "event1", "time2", "event2"])
PY
plink1.9 --bfile raw --make-bed --out geno >/dev/null
rm -f raw.* geno.log geno.nosex
