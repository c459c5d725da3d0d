#!/bin/bash
# A binary trait that one rare variant separates completely: its cases are
# exactly the carriers of that variant (on the step-2 genotypes ../step2/geno.*,
# 400 samples, covariates ../step2/covar.txt). Its Firth estimate is finite but
# far out, and the fits need many iterations. Run once; outputs are committed:
#   pheno.txt        y (1 for the carriers of the variant in separating_variant.txt)
#   separating_variant.txt
#   ref_firth.txt    brglm2's Firth fit (y ~ c1 + c2 + c3 + c4 + minor-allele count):
#                    BETA and SE of the variant, and the penalised likelihood-ratio
#                    statistic against the covariate-only fit with the penalty of
#                    the whole design (the variant's coefficient held at 0)
set -euo pipefail
cd "$(dirname "$0")"
export OPENBLAS_NUM_THREADS=1
tmp=$(mktemp -d)
plink1.9 --bfile ../step2/geno --keep-allele-order --recode A --out "$tmp/truth" >/dev/null
Rscript - "$tmp/truth.raw" <<'RS'
suppressMessages(library(brglm2))
args <- commandArgs(TRUE)
g <- read.table(args[1], header = TRUE)
cv <- read.table("../step2/covar.txt", header = TRUE)
G <- as.matrix(g[, -(1:6)])
n <- nrow(G)
mac <- pmin(colSums(G), 2 * n - colSums(G))
j <- which(mac >= 8 & mac <= 14 & apply(G, 2, function(x) all(x <= 1) || all(x >= 1)))[1]
stopifnot(!is.na(j))
minor <- if (sum(G[, j]) > n) 2 - G[, j] else G[, j]
y <- as.integer(minor > 0)
write.table(data.frame(FID = g$FID, IID = g$IID, y = y), "pheno.txt", quote = FALSE, row.names = FALSE)
id <- sub("_[^_]*$", "", colnames(G)[j])
writeLines(id, "separating_variant.txt")
# the tested allele is ALLELE1 (the .bim's first allele), counted as in the .raw column
x <- G[, j]
X <- cbind(1, as.matrix(cv[, c("c1", "c2", "c3", "c4")]))
X <- X[, apply(X, 2, function(v) length(unique(v)) > 1) | seq_len(ncol(X)) == 1, drop = FALSE]
full <- glm(y ~ X[, -1] + x, family = binomial, method = "brglmFit", type = "AS_mean",
            control = list(maxit = 10000, epsilon = 1e-12))
pll <- function(b, D) {  # penalised log-likelihood
  eta <- drop(D %*% b)
  p <- plogis(eta)
  w <- p * (1 - p)
  sum(y * eta - log1p(exp(eta))) + 0.5 * determinant(crossprod(D * sqrt(w)), logarithm = TRUE)$modulus
}
D <- cbind(X, x)
k <- ncol(X)
nullfit <- optim(rep(0, k), function(b) -pll(c(b, 0), D), method = "BFGS",
                 control = list(maxit = 10000, reltol = 1e-14))
lrt <- 2 * (pll(coef(full), D) - (-nullfit$value))
se <- sqrt(diag(solve(crossprod(D * sqrt(fitted(full) * (1 - fitted(full)))))))[ncol(D)]
write.table(data.frame(ID = id, BETA = sprintf("%.8g", coef(full)[ncol(D)]), SE = sprintf("%.8g", se),
                       CHISQ = sprintf("%.8g", lrt), cases = sum(y), iterations = full$iter),
            "ref_firth.txt", quote = FALSE, row.names = FALSE)
print(read.table("ref_firth.txt", header = TRUE))
RS
rm -rf "$tmp"
