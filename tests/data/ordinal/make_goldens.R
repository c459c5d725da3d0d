# Reference values for the ordinal fitter, its score tests and the standalone
# ordinal model, computed once with R (stats glm, Debian r-cran-ordinal,
# r-cran-mass, r-cran-brglm2). Run from this folder:
#   Rscript make_goldens.R
# It writes fixture.tsv (the samples) and golden.txt: one value block per
# line, "name nrow ncol" followed by the values in row-major order.
#
# Sign convention: clm and polr model logit P(Y <= k) = theta_k - x'beta; the
# fitter under test uses theta_k + x'beta, so its slopes are minus theirs.
# Offsets enter clm the same way, so a fitter offset o is clm's offset(-o).
#
# Penalised log-likelihoods are l(b) + 1/2 log det I(b) with I the expected
# information of the full design; the Firth null maximum holds the trait
# coefficients at 0 under that same penalty.
suppressMessages(library(ordinal))
suppressMessages(library(MASS))
suppressMessages(library(brglm2))
source("pom_parts.R")
set.seed(20261231)

n <- 300
x1 <- rnorm(n)
x2 <- rbinom(n, 1, 0.5)
y1 <- rnorm(n)
y2 <- 0.5 * y1 + rnorm(n)
mask <- rep(1, n)
mask[sample(n, 30)] <- 0
off <- rnorm(n, 0, 0.4)
eta <- 0.3 * x1 - 0.4 * x2 + 0.45 * y1 - 0.25 * y2
u <- runif(n)
g3 <- ifelse(u < plogis(-0.3 + eta), 0, ifelse(u < plogis(1.4 + eta), 1, 2))
g2 <- rbinom(n, 1, plogis(-0.8 + 0.4 * x1 + 0.3 * x2 + 0.5 * y1 - 0.3 * y2))
# completely separated by y1: the five analysed samples with the largest y1 are the events
gsep <- rep(0, n)
gsep[order(ifelse(mask == 1, y1, -Inf), decreasing = TRUE)[1:5]] <- 1
fx <- data.frame(mask = mask, x1 = x1, x2 = x2, y1 = y1, y2 = y2, off = off, g2 = g2, g3 = g3, gsep = gsep)
fxt <- as.data.frame(lapply(fx, function(v) sprintf("%.17g", v)))
write.table(fxt, "fixture.tsv", sep = "\t", quote = FALSE, row.names = FALSE)
fx <- read.table("fixture.tsv", header = TRUE)
d <- fx[fx$mask == 1, ]

out <- file("golden.txt", "w")
put <- function(name, v) {
  v <- as.matrix(v)
  cat(name, nrow(v), ncol(v), sprintf("%.17g", as.vector(t(v))), file = out)
  cat("\n", file = out)
}

# ---- logistic model ---------------------------------------------------------
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
b0 <- glm(g2 ~ x1 + x2, family = binomial, data = d, control = ctl)
b1 <- glm(g2 ~ x1 + x2 + y1 + y2, family = binomial, data = d, control = ctl)
put("bin_null_coef", coef(b0))
put("bin_null_loglik", as.numeric(logLik(b0)))
put("bin_full_coef", coef(b1))
put("bin_full_loglik", as.numeric(logLik(b1)))
rao <- anova(b0, b1, test = "Rao")
put("bin_rao_p", rao[2, "Pr(>Chi)"])
put("bin_lrt_p", pchisq(2 * (logLik(b1) - logLik(b0)), 2, lower.tail = FALSE))
n0 <- glm(g2 ~ 1, family = binomial, data = d, control = ctl)
n1 <- glm(g2 ~ y1 + y2, family = binomial, data = d, control = ctl)
put("bin_nocov_rao_p", anova(n0, n1, test = "Rao")[2, "Pr(>Chi)"])
# the same statistic by hand, U' V^-1 U at the exact null fit (anova refits
# with glm's default tolerance, good to about 1e-7 here)
score_by_hand <- function(X0, G, y) {
  f <- glm(y ~ X0 - 1, family = binomial, control = ctl)
  p <- fitted(f)
  w <- p * (1 - p)
  U <- t(G) %*% (y - p)
  A <- cbind(X0, G)
  I <- t(A) %*% (A * w)
  k <- ncol(X0)
  q <- ncol(G)
  V <- I[k + 1:q, k + 1:q] - I[k + 1:q, 1:k, drop = FALSE] %*% solve(I[1:k, 1:k, drop = FALSE], I[1:k, k + 1:q, drop = FALSE])
  pchisq(drop(t(U) %*% solve(V, U)), q, lower.tail = FALSE)
}
put("bin_nocov_score_p", score_by_hand(matrix(1, nrow(d), 1), cbind(d$y1, d$y2), d$g2))
o1 <- glm(g2 ~ y1 + y2 - 1 + offset(off), family = binomial, data = d, control = ctl)
put("bin_off_coef", coef(o1))
put("bin_off_loglik", as.numeric(logLik(o1)))
o2 <- glm(g2 ~ y1 + y2 + offset(off), family = binomial, data = d, control = ctl)
put("bin_offint_coef", coef(o2))
put("bin_offint_loglik", as.numeric(logLik(o2)))

# ---- Firth logistic ---------------------------------------------------------
bctl <- brglmControl(epsilon = 1e-13, maxit = 500)
pll <- function(b, Xd, yv) {
  p <- plogis(drop(Xd %*% b))
  w <- p * (1 - p)
  sum(yv * log(p) + (1 - yv) * log(1 - p)) +
    0.5 * determinant(crossprod(Xd * sqrt(w)), logarithm = TRUE)$modulus[1]
}
# maximum of pll with the last k coefficients held at 0 (full-design penalty)
held_max <- function(Xd, yv, k, start) {
  free <- seq_len(ncol(Xd) - k)
  f <- function(bf) -pll(c(bf, rep(0, k)), Xd, yv)
  o <- optim(start, f, method = "BFGS", control = list(reltol = 1e-16, maxit = 5000))
  o <- optim(o$par, f, method = "Nelder-Mead", control = list(reltol = 1e-16, maxit = 20000))
  o <- optim(o$par, f, method = "BFGS", control = list(reltol = 1e-16, maxit = 5000))
  list(coef = o$par, pll = -o$value)
}
Xf <- cbind(1, d$x1, d$x2, d$y1, d$y2)
X0 <- cbind(1, d$x1, d$x2)
for (resp in c("g2", "gsep")) {
  yv <- d[[resp]]
  ff <- glm(yv ~ Xf - 1, family = binomial, method = "brglmFit", type = "AS_mean", control = bctl)
  put(paste0("firth_", resp, "_full_coef"), coef(ff))
  put(paste0("firth_", resp, "_full_pll"), pll(coef(ff), Xf, yv))
  hm <- held_max(Xf, yv, 2, coef(ff)[1:3])
  put(paste0("firth_", resp, "_held_coef"), hm$coef)
  put(paste0("firth_", resp, "_held_pll"), hm$pll)
  fo <- glm(yv ~ X0 - 1, family = binomial, method = "brglmFit", type = "AS_mean", control = bctl)
  put(paste0("firth_", resp, "_own_coef"), coef(fo))
  put(paste0("firth_", resp, "_own_pll"), pll(coef(fo), X0, yv))
}

# ---- proportional odds ------------------------------------------------------
d$g3f <- factor(d$g3, levels = 0:2, ordered = TRUE)
cctl <- clm.control(gradTol = 1e-12, maxIter = 1000)
c0 <- clm(g3f ~ x1 + x2, data = d, control = cctl)
c1 <- clm(g3f ~ x1 + x2 + y1 + y2, data = d, control = cctl)
p0 <- polr(g3f ~ x1 + x2, data = d, method = "logistic", control = list(reltol = 1e-14))
stopifnot(abs(as.numeric(logLik(p0)) - as.numeric(logLik(c0))) < 1e-6)
put("pom_null_theta", c0$alpha)
put("pom_null_beta", -c0$beta)
put("pom_null_loglik", as.numeric(logLik(c0)))
put("pom_full_theta", c1$alpha)
put("pom_full_beta", -c1$beta)
put("pom_full_loglik", as.numeric(logLik(c1)))
put("pom_lrt_p", pchisq(2 * (logLik(c1) - logLik(c0)), 2, lower.tail = FALSE))

Z0 <- cbind(d$x1, d$x2)
Zf <- cbind(d$x1, d$x2, d$y1, d$y2)
bnull <- c(c0$alpha, -c0$beta, 0, 0)
pp <- pom_parts(bnull, Zf, d$g3)
put("pom_info_at_null", pp$I)
Ug <- pp$U[5:6]
V <- pp$I[5:6, 5:6] - pp$I[5:6, 1:4] %*% solve(pp$I[1:4, 1:4], pp$I[1:4, 5:6])
Tsc <- drop(t(Ug) %*% solve(V, Ug))
put("pom_score_T", Tsc)
put("pom_score_p", pchisq(Tsc, 2, lower.tail = FALSE))
put("pom_pll_at_null", pp$ll + 0.5 * determinant(pp$I, logarithm = TRUE)$modulus[1])
# score test without covariates
ce <- clm(g3f ~ 1, data = d, control = cctl)
pe <- pom_parts(c(ce$alpha, 0, 0), cbind(d$y1, d$y2), d$g3)
Ue <- pe$U[3:4]
Ve <- pe$I[3:4, 3:4] - pe$I[3:4, 1:2] %*% solve(pe$I[1:2, 1:2], pe$I[1:2, 3:4])
put("pom_nocov_score_p", pchisq(drop(t(Ue) %*% solve(Ve, Ue)), 2, lower.tail = FALSE))
put("pom_empty_theta", ce$alpha)
# offset fits: cut-points estimated (clm offset is -o), and cut-points fixed at c
co <- clm(g3f ~ y1 + y2 + offset(-off), data = d, control = cctl)
put("pom_off_theta", co$alpha)
put("pom_off_beta", -co$beta)
put("pom_off_loglik", as.numeric(logLik(co)))
cfix <- c(-0.25, 1.3)
fcut <- function(be) -pom_parts(be, cbind(d$y1, d$y2), d$g3, d$off, cfix, FALSE)$ll
oc <- optim(c(0, 0), fcut, method = "BFGS", control = list(reltol = 1e-16))
oc <- optim(oc$par, fcut, method = "Nelder-Mead", control = list(reltol = 1e-16, maxit = 20000))
oc <- optim(oc$par, fcut, method = "BFGS", control = list(reltol = 1e-16))
put("pom_offcut_cuts", cfix)
put("pom_offcut_beta", oc$par)
put("pom_offcut_loglik", -oc$value)
close(out)
