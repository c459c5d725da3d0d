# Reference values of the NNLS burden test: non-negative least squares by
# nnls::nnls, orthant probabilities by mvtnorm::pmvnorm (at a far tighter
# error than the program's), chi-bar-square weights in closed form (p = 3)
# and by Monte Carlo (p = 4, 5), and a whole test with p = 3 in closed form.
# Run: Rscript make_nnls.R > nnls.txt   (needs r-cran-nnls, r-cran-mvtnorm)
suppressPackageStartupMessages({ library(nnls); library(mvtnorm) })
set.seed(20261227)
emit <- function(name, m) {
  m <- as.matrix(m)
  cat(name, nrow(m), ncol(m), formatC(as.vector(t(m)), digits = 17, format = "g"), "\n")
}
cat("# made by make_nnls.R\n")

# Sign-constrained fits.
fit_cases <- list(c(30, 3), c(25, 5), c(40, 6), c(12, 4))
for (i in seq_along(fit_cases)) {
  n <- fit_cases[[i]][1]; p <- fit_cases[[i]][2]
  X <- matrix(rnorm(n * p), n, p)
  X[, 2] <- X[, 2] + 0.6 * X[, 1]
  beta <- c(1, -0.5, rep(c(0.3, -0.2), length.out = p - 2))
  y <- drop(X %*% beta + rnorm(n))
  emit(paste0("fitX_", i), X); emit(paste0("fity_", i), y)
  emit(paste0("fitpos_", i), nnls(X, y)$x)
  emit(paste0("fitneg_", i), -nnls(X, -y)$x)
}

rand_corr <- function(p, s) {
  A <- matrix(rnorm(p * p), p, p) %*% diag(s, p) + diag(p)
  S <- crossprod(A); D <- diag(1 / sqrt(diag(S))); D %*% S %*% D
}

# Orthant probabilities P(X > 0).
dims <- c(3, 3, 4, 5, 6, 8, 12)
for (i in seq_along(dims)) {
  R <- rand_corr(dims[i], 0.7)
  v <- pmvnorm(lower = rep(0, dims[i]), upper = rep(Inf, dims[i]), corr = R,
               algorithm = GenzBretz(maxpts = 5e6, abseps = 1e-7, releps = 0))
  emit(paste0("orthR_", i), R); emit(paste0("orthP_", i), as.numeric(v))
}

# Closed-form weights for p = 3: w(3) = P(N(0,V) > 0), w(0) = same with V^-1,
# w(1) = 1/2 - w(3), w(2) = 1/2 - w(0); stored as (w3, w2, w1, w0).
orth3 <- function(V) { R <- cov2cor(V); 1/8 + (asin(R[1,2]) + asin(R[1,3]) + asin(R[2,3])) / (4 * pi) }
w3_closed <- function(V) { a <- orth3(V); b <- orth3(solve(V)); c(a, 1/2 - b, 1/2 - a, b) }
for (i in 1:3) {
  A <- matrix(rnorm(9), 3, 3) + diag(3); V <- crossprod(A)
  emit(paste0("w3V_", i), V); emit(paste0("w3_", i), w3_closed(V))
}

# Monte Carlo weights: the share of draws z ~ N(0, V) whose projection
# argmin (b - z)' V^-1 (b - z), b >= 0, has k positive entries.
mc_weights <- function(V, draws) {
  p <- nrow(V); L <- t(chol(V)); A <- chol(solve(V)); cnt <- numeric(p + 1)
  for (d in 1:draws) {
    z <- drop(L %*% rnorm(p)); b <- nnls(A, drop(A %*% z))$x
    k <- sum(b > 1e-10); cnt[p - k + 1] <- cnt[p - k + 1] + 1
  }
  cnt / draws
}
for (p in c(4, 5)) {
  A <- matrix(rnorm(p * p), p, p) * 0.6 + diag(p); V <- crossprod(A)
  emit(paste0("wmcV_", p), V); emit(paste0("wmc_", p), mc_weights(V, 200000))
}

# A whole test with p = 3: OLS, V = sigma2 (X'X)^-1, both sign fits, b'V^-1 b
# and the chi-bar-square p-values with the closed-form weights.
n <- 60; p <- 3
X <- matrix(rnorm(n * p), n, p); X[, 3] <- X[, 3] + 0.4 * X[, 1]
y <- drop(X %*% c(0.35, 0.2, -0.05) + rnorm(n))
XtX <- crossprod(X); bh <- solve(XtX, crossprod(X, y)); df <- n - p
s2 <- sum((y - X %*% bh)^2) / df; V <- s2 * solve(XtX); w <- w3_closed(V)
bp <- nnls(X, y)$x; bn <- -nnls(X, -y)$x
stat <- function(b) drop(t(b) %*% (XtX / s2) %*% b)
pbar <- function(s) sum(w[1:3] * pchisq(s, 3:1, lower.tail = FALSE))
emit("testX", X); emit("testy", y); emit("testV", V); emit("testw", w)
emit("testbpos", bp); emit("testbneg", bn)
emit("teststat", c(stat(bp), stat(bn))); emit("testpval", c(pbar(stat(bp)), pbar(stat(bn))))
