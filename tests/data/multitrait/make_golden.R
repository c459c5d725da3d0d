# Fixture and reference values of the multi-trait tests ("--mt").
#
# 400 samples, two covariates, three correlated traits (y3 log-normal, so
# that a principal component is skewed), 30 variants on chromosome 1:
# pleiotropic with effects of one sign, with opposite signs, and null, plus
# one monomorphic variant (ignored by the program). Written as PLINK 1 files
# (the first .bim allele is the counted one).
#
# Reference, computed here from the definitions: X = [1, c1, c2]; every
# trait residualised on X and scaled to sum of squares n - K; the genotype
# residualised on X and scaled to unit variance (n - K divisor). Per-trait z
# is the t value of lm(y ~ 0 + g); OMNIBUS0, SUMZ0 by matrix algebra;
# MANOVA from Wilks' lambda with T = -(n - 1 - q/2) ln(lambda); HOMNIBUS0 and
# NPMANOVA with survey::pchisqsum(method = "saddlepoint"); NNLS0 with
# nnls::nnls and the closed-form orthant weights of three dimensions; BAYES
# in closed form (P = S0 + E0 - B B'/v); principal components with eigen();
# rank-normal scores by Blom's rule. The moment-matching p-value of a skewed
# component (ACPC0) uses permutation moments estimated from 200000 random
# permutations: those lines are marked mcc = 1 and compared loosely.
#
# Run once: Rscript make_golden.R   (writes geno.*, pheno.txt, covar.txt,
# golden.txt with the three traits and golden_q1.txt with y1 alone).
suppressPackageStartupMessages({ library(survey); library(nnls) })
set.seed(20261227)
n <- 400; M <- 30
c1 <- rnorm(n); c2 <- rbinom(n, 1, 0.5)
R0 <- matrix(c(1, 0.5, 0.3, 0.5, 1, 0.2, 0.3, 0.2, 1), 3)
E <- matrix(rnorm(n * 3), n) %*% chol(R0)
maf <- runif(M, 0.1, 0.5)
G <- sapply(maf, function(p) rbinom(n, 2, p))
G <- cbind(G, 0)  # monomorphic
eff <- rbind(matrix(c(0.25, 0.2, 0.15), 10, 3, byrow = TRUE) * seq(0.4, 2, length.out = 10),
             matrix(c(0.25, -0.25, 0), 10, 3, byrow = TRUE) * seq(0.4, 2, length.out = 10),
             matrix(0, 11, 3))
Y <- cbind(y1 = 0.3 * c1 + E[, 1], y2 = -0.2 * c2 + E[, 2], y3 = exp(0.8 * E[, 3]))
Y <- Y + G %*% eff
ids <- paste0("i", 1:n)
fmt <- function(x) trimws(formatC(x, digits = 12, format = "g"))
write.table(data.frame(FID = ids, IID = ids, apply(Y, 2, fmt)), "pheno.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = ids, IID = ids, c1 = fmt(c1), c2 = c2), "covar.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(ids, ids, 0, 0, 1 + (1:n) %% 2, -9), "geno.fam", quote = FALSE, row.names = FALSE,
            col.names = FALSE, sep = "\t")
bim <- data.frame(1, paste0("v", 1:(M + 1)), 0, 1000 * (1:(M + 1)), "A", "G")
write.table(bim, "geno.bim", quote = FALSE, row.names = FALSE, col.names = FALSE, sep = "\t")
# .bed: 2 bits per sample, 00 = two copies of the first allele, 10 = one, 11 = none.
code <- c(3L, 2L, 0L)  # by count 0, 1, 2
con <- file("geno.bed", "wb")
writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
for (j in 1:(M + 1)) {
  cc <- code[G[, j] + 1]
  cc <- c(cc, rep(0L, (4 - n %% 4) %% 4))
  b <- matrix(cc, 4)
  writeBin(as.raw(b[1, ] + 4L * b[2, ] + 16L * b[3, ] + 64L * b[4, ]), con)
}
close(con)

X <- cbind(1, c1, c2); K <- ncol(X)
resid_on <- function(A) A - X %*% solve(crossprod(X), crossprod(X, A))
blom <- function(x) qnorm((rank(x) - 0.375) / (length(x) + 0.25))
orth3 <- function(V) { R <- cov2cor(V); 1/8 + (asin(R[1,2]) + asin(R[1,3]) + asin(R[2,3])) / (4 * pi) }
chibar_weights <- function(V) {
  q <- nrow(V)
  if (q == 1) return(c(0.5, 0.5))
  if (q == 2) { r <- cov2cor(V)[1, 2]; a <- 1/4 + asin(r) / (2 * pi); return(c(a, 0.5, 0.5 - a)) }
  a <- orth3(V); b <- orth3(solve(V)); c(a, 1/2 - b, 1/2 - a, b)  # by q, q-1, ..., 0 df
}
lp_chisq <- function(x, df) -pchisq(x, df, lower.tail = FALSE, log.p = TRUE) / log(10)
lp_mix <- function(x, lam) -log10(pchisqsum(x, rep(1, length(lam)), lam, lower.tail = FALSE, method = "saddlepoint"))
fisher <- function(lp) lp_chisq(2 * log(10) * sum(lp), 2 * length(lp))
acat <- function(lp) { p <- 10^(-lp); T <- mean(1 / tan(p * pi)); -log10(if (T > 0) atan(1 / T) / pi else 0.5 - atan(T) / pi) }
# Permutation moments of F = (g'y)^2 (both centred, unit norm), gamma tail.
mcc_p <- function(g, y, draws = 200000) {
  g <- g - mean(g); g <- g / sqrt(sum(g^2)); y <- y - mean(y); y <- y / sqrt(sum(y^2))
  Fo <- sum(g * y)^2; Fp <- numeric(0)
  for (k in 1:(draws / 5000)) Fp <- c(Fp, colSums(matrix(y[replicate(5000, sample.int(length(y)))], length(y)) * g)^2)
  m <- mean(Fp); v <- mean((Fp - m)^2); gam <- mean((Fp - m)^3) / v^1.5
  k <- 4 / gam^2; th <- sqrt(v) * gam / 2; lam <- m - 2 * sqrt(v) / gam
  if (Fo - lam < 0) 0.99999 else pgamma(Fo - lam, shape = k, scale = th, lower.tail = FALSE)
}

golden <- function(Yq, file) {
  q <- ncol(Yq)
  Yr <- resid_on(Yq); Yr <- sweep(Yr, 2, sqrt(colSums(Yr^2) / (n - K)), "/")
  E0 <- crossprod(Yr); Sy <- E0 / (n - 1)
  ev <- eigen(Sy, symmetric = TRUE); lam <- rev(ev$values); V <- ev$vectors[, q:1, drop = FALSE]
  PC <- Yr %*% V; RPC <- apply(PC, 2, blom)
  skew <- apply(PC, 2, function(x) { x <- x - mean(x); abs(mean(x^3) / mean(x^2)^1.5) })
  w <- chibar_weights(Sy)
  S0 <- 4 * diag(q); ld0 <- determinant(S0 + E0)$modulus
  out <- NULL
  for (j in 1:M) {
    g <- resid_on(G[, j]); g <- drop(g / sqrt(sum(g^2) / (n - K))); gg <- sum(g^2)
    zt <- function(Z) apply(Z, 2, function(y) summary(lm(y ~ 0 + g))$coefficients[1, 3])
    z <- zt(Yr); zpc <- zt(PC); zrpc <- zt(RPC)
    lpu <- lp_chisq(z^2, 1)
    minp <- max(lpu)
    omni <- lp_chisq(drop(t(z) %*% solve(Sy, z)), q)
    sumz <- lp_chisq(sum(z)^2 / sum(Sy), 1)
    homni <- lp_mix(sum(z^2), lam)
    Yg <- crossprod(Yr, g); H <- Yg %*% t(Yg) / gg; E1 <- E0 - H
    Tm <- -(n - 1 - q / 2) * log(det(E1) / det(E0))
    manova <- lp_chisq(Tm, q)
    npm <- lp_mix((n - 1) * sum(diag(H)) / sum(diag(E1)), lam / sum(lam))
    tau2 <- 0.02; v <- 1 / (gg + 1 / tau2); B <- v * Yg
    P <- S0 + E0 - B %*% t(B) / v
    bayes <- ((q / 2) * log(v / tau2) - ((n + 6 + q - 1) / 2) * (determinant(P)$modulus - ld0)) / log(10)
    Vi <- solve(Sy); A <- chol(Vi)
    pbar <- function(b) { s <- drop(t(b) %*% Vi %*% b); sum(w[1:q] * pchisq(s, q:1, lower.tail = FALSE)) }
    bp <- nnls(A, drop(A %*% z))$x; bn <- -nnls(A, -drop(A %*% z))$x
    nnls0 <- -log10(min(pbar(bp), pbar(bn)))
    cpc <- lp_chisq(sum(zpc^2), q)
    pvr <- lp_chisq(zrpc^2, 1)
    rs <- lp_chisq(sum(zrpc^2), q); rf <- fisher(pvr); ra <- acat(pvr)
    a <- zpc; pva <- lp_chisq(zpc^2, 1); mcc <- 0
    for (i in 1:q) if (skew[i] > 1 && zpc[i]^2 > 4) {
      pm <- mcc_p(g, PC[, i]); pva[i] <- -log10(pm)
      a[i] <- a[i] * sqrt(qchisq(pm, 1, lower.tail = FALSE) / zpc[i]^2); mcc <- 1
    }
    as <- lp_chisq(sum(a^2), q); af <- fisher(pva); aa <- acat(pva)
    row <- c(j, mcc, minp, max(0, minp - log10(q)), manova, omni, bayes, nnls0, sumz, npm, homni, cpc,
             rs, rf, ra, as, af, aa, max(0, nnls0 - log10(2)), z, zpc, zrpc, a)
    out <- rbind(out, row)
  }
  nm <- c("variant", "mcc", "LOG10P.MINP0", "LOG10Q.MINP0", "LOG10P.MANOVA", "LOG10P.OMNIBUS0", "LOG10BF.BAYES",
          "LOG10P.NNLS0", "LOG10P.SUMZ0", "LOG10P.NPMANOVA", "LOG10P.HOMNIBUS0", "LOG10P.CPC0",
          "LOG10P.RCPC0SUMCHI2", "LOG10P.RCPC0FISHER", "LOG10P.RCPC0ACAT", "LOG10P.ACPC0SUMCHI2",
          "LOG10P.ACPC0FISHER", "LOG10P.ACPC0ACAT", "LOG10Q.NNLS0",
          paste0("Z.Y0", 1:q), paste0("Z.PC0", 1:q), paste0("Z.RPC0", 1:q), paste0("Z.APC0", 1:q))
  colnames(out) <- nm
  write.table(formatC(out, digits = 15, format = "g"), file, quote = FALSE, row.names = FALSE)
}
golden(Y, "golden.txt")
golden(Y[, 1, drop = FALSE], "golden_q1.txt")
