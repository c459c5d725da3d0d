# Traits, hand-made step-1 predictions and reference score tests of step 2
# for binary, count and time-to-event traits on the genotypes of ../step2
# (called by make_fixtures.sh with the --recode A file of that fixture).
#
# Binary and count: the null glm with the step-1 prediction of the variant's
# chromosome as offset; U = g'(y - mu), V = g'Wg - g'WX (X'WX)^-1 X'Wg.
# Time-to-event: survival::coxph with init = c(b0, 0), iter.max = 0 and
# Breslow ties gives the exact score statistic; its sign is that of the
# genotype's inner product with the null martingale residuals.
# Saddle point: the dense CGF of the standardised score, Newton root and the
# Barndorff-Nielsen tail, both tails, written out by hand.
suppressMessages(library(survival))
args <- commandArgs(trailingOnly = TRUE)
raw <- read.table(args[1], header = TRUE, check.names = FALSE)
G <- as.matrix(raw[, -(1:6)])
ids <- raw[, 1:2]
n <- nrow(G)
cv <- read.table("../step2/covar.txt", header = TRUE)
C <- as.matrix(cv[, 3:6])
X <- cbind(1, C)
chr <- rep(1:2, each = 120)
set.seed(20261227)
lin <- 0.5 * C[, 1] - 0.4 * C[, 4]
b1 <- rbinom(n, 1, plogis(-1.2 + lin + 0.6 * G[, 5] + 0.8 * G[, 130]))
b2 <- rbinom(n, 1, plogis(-2.4 + 0.3 * C[, 2] + 0.9 * G[, 20]))
b2[sample(n, 40)] <- NA
c1 <- rpois(n, exp(0.2 + 0.3 * C[, 1] + 0.25 * G[, 5]))
tt <- rexp(n, exp(-1 + 0.4 * C[, 2] + 0.5 * G[, 130]))
cens <- rexp(n, 0.3)
time1 <- round(pmin(tt, cens), 2) + 0.01   # rounded: tied event times
event1 <- as.integer(tt <= cens)
fmt <- function(x) ifelse(is.na(x), "NA", trimws(formatC(x, digits = 10, format = "g")))
ph <- data.frame(FID = ids[, 1], IID = ids[, 2], b1 = fmt(b1), b2 = fmt(b2))
write.table(ph, "pheno_bt.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = ids[, 1], IID = ids[, 2], k1 = fmt(c1)), "pheno_ct.txt", quote = FALSE,
            row.names = FALSE)
write.table(data.frame(FID = ids[, 1], IID = ids[, 2], time1 = fmt(time1), event1 = event1), "pheno_t2e.txt",
            quote = FALSE, row.names = FALSE)

# Step-1 predictions: one row per chromosome.
loco <- list()
for (tr in c("b1", "b2", "k1", "time1")) {
  L <- rbind(rnorm(n, sd = 0.3), rnorm(n, sd = 0.3))
  loco[[tr]] <- L
  out <- rbind(c("FID_IID", paste0(ids[, 1], "_", ids[, 2])), cbind(1:2, matrix(fmt(L), 2)))
  write.table(out, paste0("loco_", tr, ".loco"), quote = FALSE, row.names = FALSE, col.names = FALSE)
}

glm_score <- function(y, fam, pred) {
  ok <- !is.na(y)
  z <- numeric(ncol(G))
  fits <- list()
  for (c in 1:2) {
    off <- if (pred) loco[[tr]][c, ok] else rep(0, sum(ok))
    fit <- glm(y[ok] ~ C[ok, ], family = fam, offset = off)
    fits[[c]] <- fit
    mu <- fitted(fit)
    w <- if (fam$family == "binomial") mu * (1 - mu) else mu
    Xo <- X[ok, ]
    A <- solve(t(Xo) %*% (w * Xo))
    for (k in which(chr == c)) {
      g <- G[ok, k]
      U <- sum(g * (y[ok] - mu))
      b <- t(Xo) %*% (w * g)
      z[k] <- U / sqrt(sum(w * g^2) - t(b) %*% A %*% b)
    }
  }
  list(z = z, fits = fits, ok = ok)
}

# Saddle point of the standardised score (dense form).
spa_p <- function(g, mu, z) {
  sigma <- sqrt(sum(mu * (1 - mu) * g^2))
  cc <- sum(mu * g)
  K <- function(t) sum(log(1 - mu + mu * exp(t * g / sigma))) - t * cc / sigma
  K1 <- function(t) sum(mu * g / (sigma * (mu + (1 - mu) * exp(-t * g / sigma)))) - cc / sigma
  K2 <- function(t) { e <- exp(-t * g / sigma); sum(mu * (1 - mu) * g^2 * e / (sigma * (mu + (1 - mu) * e))^2) }
  tail <- function(s) {   # P(s S / sigma < -|z|)
    target <- -abs(z)
    f <- function(t) s * K1(s * t) - target
    r <- uniroot(f, c(-50, 50), tol = 1e-12)$root
    w <- sign(r) * sqrt(2 * (r * target - K(s * r)))
    v <- r * sqrt(K2(s * r))
    pnorm(w + log(v / w) / w)
  }
  tail(1) + tail(-1)
}

rows <- list()
for (pred in c(FALSE, TRUE)) {
  for (tr in c("b1", "b2", "k1")) {
    y <- switch(tr, b1 = b1, b2 = b2, k1 = c1)
    fam <- if (tr == "k1") poisson() else binomial()
    s <- glm_score(y, fam, pred)
    spa <- rep(NA, ncol(G))
    if (tr != "k1")
      for (k in which(abs(s$z) > qnorm(0.975))) {
        g0 <- G[s$ok, k]
        fit <- s$fits[[chr[k]]]
        mu <- fitted(fit)
        w <- mu * (1 - mu)
        Xo <- X[s$ok, ]
        gadj <- g0 - Xo %*% solve(t(Xo) %*% (w * Xo), t(Xo) %*% (w * g0))
        spa[k] <- spa_p(as.vector(gadj), mu, s$z[k])
      }
    rows[[length(rows) + 1]] <- data.frame(trait = tr, pred = as.integer(pred), id = colnames(G),
                                           z = s$z, spa_p = spa)
  }
  # Cox.
  zc <- numeric(ncol(G))
  for (c in 1:2) {
    off <- if (pred) loco[["time1"]][c, ] else rep(0, n)
    fit0 <- coxph(Surv(time1, event1) ~ C + offset(off), ties = "breslow")
    mres <- residuals(fit0, type = "martingale")
    for (k in which(chr == c)) {
      g <- G[, k]
      fit <- coxph(Surv(time1, event1) ~ C + g + offset(off), ties = "breslow", init = c(coef(fit0), 0),
                   control = coxph.control(iter.max = 0))
      zc[k] <- sign(sum(g * mres)) * sqrt(fit$score)
    }
  }
  rows[[length(rows) + 1]] <- data.frame(trait = "time1", pred = as.integer(pred), id = colnames(G), z = zc,
                                         spa_p = NA)
}
out <- do.call(rbind, rows)
out$z <- formatC(out$z, digits = 12, format = "g")
out$spa_p <- ifelse(is.na(out$spa_p), "NA", formatC(out$spa_p, digits = 12, format = "g"))
write.table(out, "golden.txt", quote = FALSE, row.names = FALSE)

# The count trait with its first 100 samples missing (kept in the genotype
# data, not analysed), and the variants held sparse under the default
# threshold: at most half of all 400 kept samples carry the minor allele
# (minor among the analysed samples).
k1p <- c1
k1p[1:100] <- NA
write.table(data.frame(FID = ids[, 1], IID = ids[, 2], k1 = fmt(k1p)), "pheno_ct_part.txt", quote = FALSE,
            row.names = FALSE)
A <- G[101:n, ]
minor_carriers <- sapply(1:ncol(A), function(k) {
  g <- A[, k]
  if (sum(g) > nrow(A)) sum(g != 2) else sum(g != 0)
})
write.table(data.frame(id = sub("_.*", "", colnames(G)), carriers = minor_carriers,
                       sparse = as.integer(minor_carriers <= 0.5 * n)),
            "sparse_part.txt", quote = FALSE, row.names = FALSE)
