# SKAT-O p-values of a small kernel by an independent route: the rho kernels as
# R_rho^(1/2) K R_rho^(1/2) (matrix square root by eigen), eigenvalues by R's
# eigen, mixture tails by Ruben's series of chi-square tails, and the SKAT-O
# integral by integrate() plus the closed-form chi-square tail beyond the
# upper limit; the p-value is capped by the Bonferroni bound R * minP.
# Writes skato.txt as blocks "name nrow ncol values...".
# Run: Rscript make_skato.R
set.seed(11)
G <- matrix(rbinom(40 * 5, 2, 0.2), 40, 5)
G <- scale(G, scale = FALSE)
w <- c(1, 0.8, 0.6, 0.5, 0.3)
K <- diag(w) %*% crossprod(G) %*% diag(w)
m <- nrow(K)
rho <- c(0, 0.25, 0.5, 0.999)
R <- length(rho)
minPs <- c(0.2, 0.05, 0.003, 1e-5)

keep <- function(e, tol = 1e-5) { thr <- tol * sum(pmax(e, 0)) / sum(e >= 0); sort(e[e > thr]) }
# Upper tail of sum lam_j chi2_1 by Ruben's series in central chi-squares,
# P(Q > q) = sum_k c_k P(chi2_{n+2k} > q / beta), beta = min(lam); the terms
# shrink like (1 - beta / max(lam))^k.
mix_tail <- function(q, lam) {
  beta <- min(lam); n <- length(lam)
  K <- ceiling(log(1e-18) / log(1 - beta / max(lam))) + 50
  g <- sapply(1:K, function(j) sum((1 - beta / lam)^j))
  cc <- numeric(K + 1); cc[1] <- prod(sqrt(beta / lam))
  for (k in 1:K) cc[k + 1] <- sum(g[k:1] * cc[1:k]) / (2 * k)
  sum(cc * pchisq(q / beta, n + 2 * (0:K), lower.tail = FALSE))
}

r <- rowSums(K); S <- sum(r); R2 <- sum(r^2); rKr <- drop(t(r) %*% K %*% r)
lam <- keep(eigen(K - r %*% t(r) / S, symmetric = TRUE, only.values = TRUE)$values)
muQ <- sum(lam); v0 <- 2 * sum(lam^2); vq <- v0 + 4 * (rKr / S - (R2 / S)^2); f <- sqrt(v0 / vq)
tau <- rho * S + (1 - rho) * R2 / S
C <- matrix(0, R, 5)
for (k in 1:R) {
  Rr <- (1 - rho[k]) * diag(m) + rho[k] * matrix(1, m, m)
  e <- eigen(Rr, symmetric = TRUE)
  Rh <- e$vectors %*% diag(sqrt(pmax(e$values, 0))) %*% t(e$vectors)
  lk <- keep(eigen(Rh %*% K %*% Rh, symmetric = TRUE, only.values = TRUE)$values)
  cs <- sapply(1:4, function(j) sum(lk^j))
  s1 <- cs[3] / cs[2]^1.5; s2 <- cs[4] / cs[2]^2
  if (s2 < s1^2) { a <- 1 / (s1 - sqrt(s1^2 - s2)); d <- s1 * a^3 - a^2; l <- a^2 - 2 * d } else l <- 1 / s2
  C[k, ] <- c(cs, l)
}
out <- file("skato.txt", "w")
blk <- function(name, x) {
  x <- as.matrix(x)
  cat(name, nrow(x), ncol(x), formatC(as.vector(t(x)), digits = 17, format = "g"), "\n", file = out)
}
cat("# made by make_skato.R: SKAT-O pieces and p-values by an independent quadrature\n", file = out)
blk("K", K); blk("rho", t(rho)); blk("lambdas", t(lam)); blk("muQ_f", t(c(muQ, f)))
blk("tau", t(tau)); blk("C", C); blk("minP", t(minPs))
pv <- c(); up <- c(); Qm <- c()
for (minP in minPs) {
  Qmin <- C[, 1] + sqrt(C[, 2] / C[, 5]) * (qchisq(minP, C[, 5], lower.tail = FALSE) - C[, 5])
  upper <- min((Qmin + (1 - rho) * muQ * (1 - f) / f) / tau)
  # over t = sqrt(x), which takes away the density's pole at 0:
  # b(x) dchisq(x, 1) dx = b(t^2) 2 dnorm(t) dt
  g <- function(t) sapply(t, function(tt) {
    xx <- tt^2
    a <- min((Qmin - tau * xx) / (1 - rho)); o <- (a - muQ) * f + muQ
    b <- if (o <= 0) 1 else min(mix_tail(o, lam), 1)
    b * 2 * dnorm(tt) })
  p <- integrate(g, 0, sqrt(upper), rel.tol = 1e-10, abs.tol = 1e-16, subdivisions = 2000)$value + pchisq(upper, 1, lower.tail = FALSE)
  pv <- c(pv, min(p, R * minP)); up <- c(up, upper); Qm <- rbind(Qm, Qmin)
}
blk("upper", t(up)); blk("Qmin", Qm); blk("pvalue", t(pv))
close(out)
print(pv)
