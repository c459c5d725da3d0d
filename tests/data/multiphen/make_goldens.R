# Fixture and reference p-values of the MultiPhen mode ("--multiphen"),
# computed once with R (stats glm and anova Rao, Debian r-cran-ordinal,
# r-cran-mass, r-cran-brglm2, and penalised likelihoods maximised by optim).
# Run from this folder:
#   Rscript make_goldens.R
# It writes the PLINK 1 fileset g.bed/g.bim/g.fam, pheno.txt, covar.txt and
# golden.txt: one line per (test, variant), "test variant p", p = NA for no
# result.
#
# The genotype category (the counted allele's dosage, 0/1/2) is the response
# and the traits are the predictors. The traits enter as their residuals on
# the covariates over the analysed samples (with --ignore-pred the program
# tests exactly these, scaled; p-values do not depend on the scale). Samples
# with a missing trait value are not analysed (--strict).
#
# Sign convention: clm and polr model logit P(Y <= k) = theta_k - x'beta; the
# program uses theta_k + x'beta, so its slopes are minus theirs. p-values do
# not depend on it, nor on the direction of the genotype coding.
#
# Firth: penalised log-likelihood l(b) + 1/2 log det I(b), I the expected
# information of the model's design; a null model with the trait
# coefficients held at 0 takes the penalty of the full design.
suppressMessages(library(ordinal))
suppressMessages(library(MASS))
suppressMessages(library(brglm2))
source("../ordinal/pom_parts.R")
set.seed(20261227)

n <- 320
c1 <- rnorm(n)
c2 <- rbinom(n, 1, 0.4)
y1 <- 0.3 * c1 + rnorm(n)
y2 <- 0.4 * y1 - 0.2 * c2 + rnorm(n)
y3 <- rnorm(n)
y3[sample(n, 12)] <- NA
ok <- !is.na(y3)

cat3 <- function(lp, t1, t2) {
  u <- runif(n)
  ifelse(u < plogis(t1 + lp), 0, ifelse(u < plogis(t2 + lp), 1, 2))
}
G <- cbind(
  cat3(0.2 * y1 - 0.1 * y2, -0.2, 1.5),          # three categories, weak
  cat3(0.9 * y1 + 0.6 * ifelse(ok, y3, 0), 0.3, 2.2),          # three categories, strong (second stage)
  cat3(0.3 * c1, -1.0, 0.8),                     # three categories, covariate only
  rbinom(n, 1, plogis(-0.6 + 0.3 * y2)),         # two categories: 0 and 1
  1 + rbinom(n, 1, plogis(0.2 - 0.9 * y1)),      # two categories: 1 and 2, strong
  rbinom(n, 1, plogis(-3.2 + 1.2 * y1)),         # two categories, rare (Firth matters)
  rep(0, n)                                      # no variation: not tested
)
G[sample(n, 1), 7] <- 0
m <- ncol(G)
ids <- paste0("v", 1:m)

# ---- files ----
fam <- data.frame(paste0("f", 1:n), paste0("i", 1:n), 0, 0, 0, -9)
write.table(fam, "g.fam", quote = FALSE, row.names = FALSE, col.names = FALSE)
bim <- data.frame(1, ids, 0, 1000 * (1:m), "A", "G")
write.table(bim, "g.bim", quote = FALSE, row.names = FALSE, col.names = FALSE)
# .bed: SNP-major, 2 bits per sample, first sample in the low bits: 00 two
# copies of the first .bim allele ("A"), 10 one copy, 11 none. The program
# counts "A", so the categories are the values of G.
code <- function(d) ifelse(d == 2, 0L, ifelse(d == 1, 2L, 3L))
con <- file("g.bed", "wb")
writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
nb <- ceiling(n / 4)
for (j in 1:m) {
  cd <- code(G[, j])
  bytes <- integer(nb)
  for (i in 1:n) {
    k <- (i - 1) %/% 4 + 1
    bytes[k] <- bytes[k] + cd[i] * 4^((i - 1) %% 4)
  }
  writeBin(as.raw(bytes), con)
}
close(con)
fmt <- function(v) ifelse(is.na(v), "NA", sprintf("%.10g", v))
write.table(data.frame(FID = fam[, 1], IID = fam[, 2], y1 = fmt(y1), y2 = fmt(y2), y3 = fmt(y3)),
            "pheno.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = fam[, 1], IID = fam[, 2], c1 = fmt(c1), c2 = c2),
            "covar.txt", quote = FALSE, row.names = FALSE)
# the values as the program reads them
ph <- read.table("pheno.txt", header = TRUE)
cv <- read.table("covar.txt", header = TRUE)

# ---- analysed samples and residual traits ----
a <- ok
X <- cbind(cv$c1[a], cv$c2[a])
Ym <- cbind(ph$y1[a], ph$y2[a], ph$y3[a])
R <- apply(Ym, 2, function(y) resid(lm(y ~ X)))
X1 <- cbind(1, X)
na <- sum(a)

out <- file("golden.txt", "w")
put <- function(test, id, p) cat(test, id, sprintf("%.17g", p), "\n", file = out)

ctl <- glm.control(epsilon = 1e-14, maxit = 100)
bctl <- brglmControl(epsilon = 1e-13, maxit = 500)
cctl <- clm.control(gradTol = 1e-12, maxIter = 1000)

# maximum of f over the free entries `free` of b (others fixed at b0)
maximise <- function(f, b0, free) {
  g <- function(bf) {
    b <- b0
    b[free] <- bf
    -f(b)
  }
  o <- optim(b0[free], g, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
  o <- optim(o$par, g, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
  o <- optim(o$par, g, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
  b <- b0
  b[free] <- o$par
  list(b = b, value = -o$value)
}
# penalised logistic log-likelihood with offset
bin_pll <- function(b, D, y, o = 0) {
  p <- plogis(drop(D %*% b) + o)
  w <- p * (1 - p)
  sum(y * log(p) + (1 - y) * log(1 - p)) + 0.5 * determinant(crossprod(D * sqrt(w)), logarithm = TRUE)$modulus[1]
}
# score test of G against the null fit of y on D (logistic), U' V^-1 U
score_binom <- function(D, Gm, y) {
  f <- glm(y ~ D - 1, family = binomial, control = ctl)
  p <- fitted(f)
  w <- p * (1 - p)
  A <- cbind(D, Gm)
  I <- t(A) %*% (A * w)
  k <- ncol(D)
  q <- ncol(Gm)
  U <- t(Gm) %*% (y - p)
  V <- I[k + 1:q, k + 1:q] - I[k + 1:q, 1:k, drop = FALSE] %*% solve(I[1:k, 1:k, drop = FALSE], I[1:k, k + 1:q, drop = FALSE])
  pchisq(drop(t(U) %*% solve(V, U)), q, lower.tail = FALSE)
}
score_pom <- function(Z, Gm, y) {
  yf <- factor(y, levels = 0:2, ordered = TRUE)
  f <- if (ncol(Z) > 0) clm(yf ~ Z, control = cctl) else clm(yf ~ 1, control = cctl)
  k <- 2 + ncol(Z)
  q <- ncol(Gm)
  pp <- pom_parts(c(f$alpha, if (is.null(f$beta)) numeric(0) else -f$beta, rep(0, q)), cbind(Z, Gm), y)
  U <- pp$U[k + 1:q]
  V <- pp$I[k + 1:q, k + 1:q] - pp$I[k + 1:q, 1:k] %*% solve(pp$I[1:k, 1:k], pp$I[1:k, k + 1:q])
  pchisq(drop(t(U) %*% solve(V, U)), q, lower.tail = FALSE)
}
lrt_p <- function(l1, l0, q = 3) {
  T <- 2 * (l1 - l0)
  if (T < 0) 1 else pchisq(T, q, lower.tail = FALSE)
}

for (j in 1:(m - 1)) {
  g <- G[a, j]
  cats <- sort(unique(g))
  id <- ids[j]
  if (length(cats) == 2) {
    yb <- as.numeric(g == cats[2])
    # score tests (anova's Rao test, and by hand at the exact null fit)
    put("nocov_score", id, score_binom(matrix(1, na, 1), R, yb))
    put("cov_score", id, score_binom(X1, R, yb))
    n0 <- glm(yb ~ X, family = binomial, control = ctl)
    n1 <- glm(yb ~ X + R, family = binomial, control = ctl)
    put("rao_cov_score", id, anova(n0, n1, test = "Rao")[2, "Pr(>Chi)"])
    # likelihood-ratio tests without penalty
    e0 <- glm(yb ~ 1, family = binomial, control = ctl)
    e1 <- glm(yb ~ R, family = binomial, control = ctl)
    put("nocov_lrt_plain", id, lrt_p(logLik(e1), logLik(e0)))
    put("cov_lrt_plain", id, lrt_p(logLik(n1), logLik(n0)))
    # Firth likelihood-ratio test with covariates: full fit by brglm2, null
    # maximum with the traits held at 0 under the full-design penalty
    D <- cbind(X1, R)
    ff <- glm(yb ~ D - 1, family = binomial, method = "brglmFit", type = "AS_mean", control = bctl)
    full <- maximise(function(b) bin_pll(b, D, yb), coef(ff), 1:6)
    held <- maximise(function(b) bin_pll(b, D, yb), c(coef(n0), 0, 0, 0), 1:3)
    put("cov_lrt_firth", id, lrt_p(full$value, held$value))
    # offset test, mode "offset", no penalty: the null predictor as offset,
    # the traits adjusted for the covariates in the null weights
    lp <- drop(X1 %*% coef(n0))
    w <- fitted(n0) * (1 - fitted(n0))
    TA <- R - X1 %*% solve(t(X1) %*% (X1 * w), t(X1) %*% (R * w))
    o1 <- glm(yb ~ TA - 1 + offset(lp), family = binomial, control = ctl)
    put("offset_plain", id, lrt_p(logLik(o1), logLik(n0)))
    # offset test, mode "offset_int", Firth: initial null model by brglm2,
    # then [1 | adjusted traits] with the covariate part of the predictor as
    # offset, traits held at 0 (full-design penalty) against free
    a0 <- glm(yb ~ X, family = binomial, method = "brglmFit", type = "AS_mean", control = bctl)
    lpa <- drop(X1 %*% coef(a0))
    pa <- plogis(lpa)
    wa <- pa * (1 - pa)
    TAa <- R - X1 %*% solve(t(X1) %*% (X1 * wa), t(X1) %*% (R * wa))
    oc <- lpa - coef(a0)[1]
    Di <- cbind(1, TAa)
    cf <- glm(yb ~ TAa + offset(oc), family = binomial, method = "brglmFit", type = "AS_mean", control = bctl)
    cfull <- maximise(function(b) bin_pll(b, Di, yb, oc), coef(cf), 1:4)
    bheld <- maximise(function(b) bin_pll(b, Di, yb, oc), c(coef(a0)[1], 0, 0, 0), 1)
    put("offset_int_firth", id, lrt_p(cfull$value, bheld$value))
  } else {
    gf <- factor(g, levels = 0:2, ordered = TRUE)
    put("nocov_score", id, score_pom(matrix(0, na, 0), R, g))
    put("cov_score", id, score_pom(X, R, g))
    c0 <- clm(gf ~ X, control = cctl)
    c1f <- clm(gf ~ X + R, control = cctl)
    p0 <- polr(gf ~ X, method = "logistic", control = list(reltol = 1e-14))
    stopifnot(abs(as.numeric(logLik(p0)) - as.numeric(logLik(c0))) < 1e-5)
    ce <- clm(gf ~ 1, control = cctl)
    ce1 <- clm(gf ~ R, control = cctl)
    put("nocov_lrt_plain", id, lrt_p(logLik(ce1), logLik(ce)))
    put("cov_lrt_plain", id, lrt_p(logLik(c1f), logLik(c0)))
    # Firth likelihood-ratio test with covariates (no package fits a Firth
    # cumulative-logit model: the penalised likelihood maximised by optim)
    Z <- cbind(X, R)
    full <- maximise(function(b) pom_pll(b, Z, g), c(c1f$alpha, -c1f$beta), 1:7)
    held <- maximise(function(b) pom_pll(b, Z, g), c(c0$alpha, -c0$beta, 0, 0, 0), 1:4)
    put("cov_lrt_firth", id, lrt_p(full$value, held$value))
    # offset test, mode "offset", no penalty: cut-points and covariate part
    # of the null fit fixed, trait slopes estimated
    lp <- -drop(X %*% c0$beta)
    off <- maximise(function(b) pom_parts(b, R, g, lp, c0$alpha, FALSE)$ll, c(0, 0, 0), 1:3)
    put("offset_plain", id, lrt_p(off$value, as.numeric(logLik(c0))))
    # offset test, mode "offset_int", Firth: the initial null model is the
    # Firth fit on the covariates; then the cut-points are re-estimated with
    # its covariate part as offset, traits held at 0 against free
    a0 <- maximise(function(b) pom_pll(b, X, g), c(c0$alpha, -c0$beta), 1:4)
    lpa <- drop(X %*% a0$b[3:4])
    bheld <- maximise(function(b) pom_pll(b, R, g, lpa), c(a0$b[1:2], 0, 0, 0), 1:2)
    cfull <- maximise(function(b) pom_pll(b, R, g, lpa), c(a0$b[1:2], 0, 0, 0), 1:5)
    put("offset_int_firth", id, lrt_p(cfull$value, bheld$value))
  }
}
close(out)
