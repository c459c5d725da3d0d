# A binary trait with 20 cases among 400 samples and rare variants whose
# carriers are nearly all cases (the strongest signals a saddle-point
# correction meets), and the reference saddle-point p-values from a
# cumulant generating function written out here. Run once from this folder
# (Rscript make_fixtures.R); the outputs are committed:
#   geno.bed/.bim/.fam, pheno.txt, covar.txt   the fileset of the step-2 runs
#   null_inputs.txt    per sample: fitted mean of the null logistic model,
#                      its square-root weight, and per variant the weighted
#                      covariate-adjusted genotype and the carrier flag
#   golden_spa.txt     per variant: z, V, and -log10 p of the dense CGF and
#                      of the sparse form (carriers exact, the other samples
#                      as one normal term)
set.seed(34)
n <- 400
x1 <- round(rnorm(n), 4)
x2 <- round(runif(n), 4)
cases <- sort(sample(n, 20))
y <- rep(0L, n); y[cases] <- 1L
ctrl <- setdiff(seq_len(n), cases)
G <- matrix(0L, n, 8)
put <- function(j, in_cases, in_ctrl, hom = 0) {
  idx <- c(sample(cases, in_cases), sample(ctrl, in_ctrl))
  G[idx, j] <<- 1L
  if (hom > 0) G[idx[seq_len(hom)], j] <<- 2L
}
put(1, 1, 0)          # a case singleton
put(2, 3, 0)          # three carriers, all cases
put(3, 5, 0, hom = 1) # five carriers, all cases, one homozygous
put(4, 7, 1)          # eight carriers, seven cases
put(5, 9, 3)          # twelve carriers, nine cases
put(6, 0, 6)          # six carriers, all controls
G[, 7] <- rbinom(n, 2, 0.3)   # a common variant without effect
put(8, 2, 1)          # three carriers, two cases
ids <- sprintf("s%03d", seq_len(n))
write.table(data.frame(FID = ids, IID = ids, y = y), "pheno.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = ids, IID = ids, x1 = x1, x2 = x2), "covar.txt", quote = FALSE, row.names = FALSE)
writeLines(paste(ids, ids, 0, 0, 0, -9), "geno.fam")
M <- ncol(G)
writeLines(sprintf("1\tv%d\t0\t%d\tA\tC", seq_len(M), 1000 * seq_len(M)), "geno.bim")
# .bed, SNP-major; the first allele (A) counted: 0 copies -> 11, 1 -> 10, 2 -> 00
code <- c(3L, 2L, 0L)
bytes <- c(as.raw(0x6c), as.raw(0x1b), as.raw(0x01))
for (j in seq_len(M)) {
  cj <- code[G[, j] + 1]
  cj <- c(cj, rep(0L, (4 - n %% 4) %% 4))
  m <- matrix(cj, nrow = 4)
  bytes <- c(bytes, as.raw(colSums(m * c(1L, 4L, 16L, 64L))))
}
writeBin(bytes, "geno.bed")

# Null logistic model on the covariates.
X <- cbind(1, x1, x2)
fit <- glm(y ~ x1 + x2, family = binomial, control = glm.control(epsilon = 1e-14, maxit = 100))
mu <- as.vector(fitted(fit))
w <- mu * (1 - mu)

# log(1 - mu + mu exp(s)) without overflow
log1m <- function(s, mu) ifelse(s > 0, s + log(mu + (1 - mu) * exp(-s)), log(1 - mu + mu * exp(s)))
# CGF of S = sum g (y - mu) under independent Bernoulli(mu), and its derivatives,
# over the samples idx, plus a normal term of variance rest.
cgf <- function(g, idx, rest) {
  c0 <- sum(mu[idx] * g[idx])
  list(
    K = function(t) sum(log1m(t * g[idx], mu[idx])) - t * c0 + t^2 * rest / 2,
    K1 = function(t) sum(mu[idx] * g[idx] / (mu[idx] + (1 - mu[idx]) * exp(-t * g[idx]))) - c0 + t * rest,
    K2 = function(t) {
      s <- t * g[idx]
      e <- exp(-abs(s))
      # mu (1 - mu) g^2 e^s / (1 - mu + mu e^s)^2 in the form that does not overflow
      den <- ifelse(s > 0, mu[idx] + (1 - mu[idx]) * e, (1 - mu[idx]) + mu[idx] * e)
      sum(w[idx] * g[idx]^2 * e / den^2) + rest
    },
    lo = if (rest > 0) -Inf else sum(pmin(g[idx], 0)) - c0,
    hi = if (rest > 0) Inf else sum(pmax(g[idx], 0)) - c0)
}
# log of the tail probability P(S >= q) (upper) or P(S <= q) (lower),
# Barndorff-Nielsen; 0 probability beyond the attainable range.
log_tail <- function(f, q, upper) {
  if (upper && q >= f$hi) return(-Inf)
  if (!upper && q <= f$lo) return(-Inf)
  r <- uniroot(function(t) f$K1(t) - q, c(-1, 1), extendInt = "upX", tol = 1e-13, maxiter = 10000)
  t <- r$root
  w0 <- sign(t) * sqrt(2 * (t * q - f$K(t)))
  v <- t * sqrt(f$K2(t))
  u <- w0 + log(v / w0) / w0
  pnorm(u, lower.tail = !upper, log.p = TRUE)
}
spa_log10p <- function(f, q) {
  l1 <- log_tail(f, -abs(q), FALSE)
  l2 <- log_tail(f, abs(q), TRUE)
  m <- max(l1, l2)
  -(m + log(exp(l1 - m) + exp(l2 - m))) / log(10)
}

out <- data.frame(mu = sprintf("%.17g", mu), wsqrt = sprintf("%.17g", sqrt(w)))
gold <- NULL
for (j in seq_len(M)) {
  gadj <- as.vector(G[, j] - X %*% solve(t(X) %*% (w * X), t(X) %*% (w * G[, j])))
  S <- sum(gadj * (y - mu))
  V <- sum(w * gadj^2)
  z <- S / sqrt(V)
  carriers <- which(G[, j] != 0)
  dense <- spa_log10p(cgf(gadj, seq_len(n), 0), S)
  rest <- V - sum(w[carriers] * gadj[carriers]^2)
  sparse <- spa_log10p(cgf(gadj, carriers, rest), S)
  out[[sprintf("gw%d", j)]] <- sprintf("%.17g", sqrt(w) * gadj)
  out[[sprintf("nz%d", j)]] <- as.integer(G[, j] != 0)
  gold <- rbind(gold, data.frame(variant = sprintf("v%d", j), z = sprintf("%.17g", z), V = sprintf("%.17g", V),
                                 log10p_dense = sprintf("%.10g", dense), log10p_sparse = sprintf("%.10g", sparse),
                                 log10p_normal = sprintf("%.10g", -pchisq(z^2, 1, lower.tail = FALSE, log.p = TRUE) / log(10))))
}
write.table(out, "null_inputs.txt", quote = FALSE, row.names = FALSE)
write.table(gold, "golden_spa.txt", quote = FALSE, row.names = FALSE)
print(gold)
