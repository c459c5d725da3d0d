# Traits, covariates, hand-made step-1 predictions and the reference score
# statistics of the step-2 quantitative test (called by make_fixtures.sh with
# the --recode A file of the fixture).
#
# Reference: with Q an orthonormal basis of [1, covariates] over the analysed
# samples, the trait is residualised on Q (a missing value counts as 0 and is
# then masked out), scaled, optionally reduced by its step-1 prediction of the
# variant's chromosome; the genotype is residualised on Q over all analysed
# samples. Then CHISQ = (N_j - K) (r'g)^2 / (r'r g'g) over the trait's samples
# and BETA = sd (r'g) / (g'g) in trait units.
args <- commandArgs(trailingOnly = TRUE)
raw <- read.table(args[1], header = TRUE, check.names = FALSE)
G <- as.matrix(raw[, -(1:6)])
n <- nrow(G)
set.seed(20261221)
C <- cbind(c1 = rnorm(n), c2 = rnorm(n), c3 = runif(n), c4 = rbinom(n, 1, 0.4))
y1 <- 0.35 * G[, 5] + 0.4 * C[, 1] - 0.2 * C[, 4] + rnorm(n)
y2 <- 0.8 * G[, 130] + 0.3 * C[, 2] + rnorm(n, sd = 2)   # strong signal on chromosome 2
y3 <- 0.25 * G[, 20] + 0.5 * C[, 3] + rnorm(n)
miss3 <- sample(n, 30)
y3[miss3] <- NA
Y <- cbind(y1 = y1, y2 = y2, y3 = y3)
ids <- raw[, 1:2]
fmt <- function(x) ifelse(is.na(x), "NA", trimws(formatC(x, digits = 10, format = "g")))
write.table(cbind(FID = ids[, 1], IID = ids[, 2], apply(Y, 2, fmt)), "pheno.txt", quote = FALSE,
            row.names = FALSE)
write.table(cbind(FID = ids[, 1], IID = ids[, 2], apply(C, 2, fmt)), "covar.txt", quote = FALSE,
            row.names = FALSE)

X <- cbind(1, C)
K <- ncol(X)
Q <- qr.Q(qr(X))
chrom <- ifelse(seq_len(ncol(G)) <= 120, 1, 2)
mask <- !is.na(Y)

# Prepared traits: residualised on Q, masked, scaled to sum of squares N_j - K.
Y0 <- Y
Y0[is.na(Y0)] <- 0
R <- Y0 - Q %*% crossprod(Q, Y0)
R[!mask] <- 0
pheno_scale <- sqrt(colSums(R^2) / (colSums(mask) - K))
Ys <- sweep(R, 2, pheno_scale, "/")

# Step-1 predictions of the scaled traits, one row per chromosome (1..23).
loco <- list()
for (j in 1:3) {
  L <- matrix(0, 23, n)
  L[1, ] <- 0.3 * scale(C[, 1] + rnorm(n))[, 1]
  L[2, ] <- 0.2 * rnorm(n)
  loco[[j]] <- L
  lines <- c(paste(c("FID_IID", paste(ids[, 1], ids[, 2], sep = "_")), collapse = " "))
  for (c in 1:23) {
    v <- fmt(L[c, ])
    v[!mask[, j]] <- "NA"
    lines <- c(lines, paste(c(c, v), collapse = " "))
  }
  writeLines(lines, sprintf("loco_y%d.loco", j))
}
writeLines(sprintf("y%d loco_y%d.loco", 1:3, 1:3), "pred.list")

Ga <- G - Q %*% crossprod(Q, G)
golden <- function(with_pred, file) {
  out <- NULL
  for (j in 1:3) {
    m <- mask[, j]
    for (v in seq_len(ncol(G))) {
      r <- Ys[, j]
      if (with_pred) r <- r - loco[[j]][chrom[v], ]
      r <- r[m]
      g <- Ga[m, v]
      rg <- sum(r * g)
      chisq <- (sum(m) - K) * rg^2 / (sum(r^2) * sum(g^2))
      # Effect: residual scale of the chromosome times the trait scale.
      sj <- sqrt(sum(r^2) / (sum(m) - K))
      beta <- pheno_scale[j] * rg / sum(g^2)
      out <- rbind(out, data.frame(trait = colnames(Y)[j], id = colnames(G)[v], chisq = chisq,
                                   beta = beta))
    }
  }
  out$id <- sub("_[^_]*$", "", out$id)
  write.table(format(out, digits = 15), file, quote = FALSE, row.names = FALSE)
}
golden(FALSE, "golden_nopred.txt")
golden(TRUE, "golden_pred.txt")
