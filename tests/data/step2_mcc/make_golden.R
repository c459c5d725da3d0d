# Exact permutation moments of the MCC statistic F = (g'y)^2 on tiny samples,
# every permutation of the trait enumerated, and the upper tail of the gamma
# distribution with the same mean, variance and skewness at the observed F
# (pgamma, lower.tail = FALSE). Normalisation as the test does it without
# covariates: both vectors centred on their mean over the analysed samples
# and scaled to unit norm; samples outside the mask are 0.
# Run once: Rscript make_golden.R (writes golden.txt).
perms <- function(n) {
  if (n == 1) return(matrix(1L, 1, 1))
  p <- perms(n - 1)
  do.call(rbind, lapply(1:n, function(i) cbind(i, ifelse(p >= i, p + 1L, p))))
}
norm1 <- function(x) { x <- x - mean(x); x / sqrt(sum(x^2)) }
set.seed(4321)
cases <- list(
  list(y = rexp(8), g = rbinom(8, 2, 0.3), mask = rep(1, 8)),
  list(y = rexp(8)^2, g = c(0, 0, 0, 0, 0, 1, 1, 2), mask = rep(1, 8)),
  list(y = rnorm(9), g = runif(9, 0, 2), mask = c(rep(1, 8), 0)),
  list(y = -rexp(7)^1.5, g = rbinom(7, 2, 0.5), mask = rep(1, 7)))
out <- NULL
for (ci in seq_along(cases)) {
  cs <- cases[[ci]]
  a <- which(cs$mask == 1)
  y <- norm1(cs$y[a]); g <- norm1(cs$g[a])
  P <- perms(length(a))
  Fp <- apply(P, 1, function(p) sum(g * y[p])^2)
  m <- mean(Fp); v <- mean((Fp - m)^2); mu3 <- mean(Fp^3)
  gam <- mean((Fp - m)^3) / v^1.5
  Fo <- sum(g * y)^2
  k <- 4 / gam^2; th <- sqrt(v) * gam / 2; lam <- m - 2 * sqrt(v) / gam
  p <- if (Fo - lam < 0) 0.99999 else pgamma(Fo - lam, shape = k, scale = th, lower.tail = FALSE)
  f <- function(x) paste(trimws(formatC(x, digits = 17, format = "g")), collapse = ",")
  out <- rbind(out, data.frame(case = ci, y = f(cs$y), g = f(cs$g), mask = paste(cs$mask, collapse = ","),
                               mean = f(m), var = f(v), mu3 = f(mu3), skew = f(gam), stat = f(Fo), p = f(p)))
}
write.table(out, "golden.txt", quote = FALSE, row.names = FALSE)
