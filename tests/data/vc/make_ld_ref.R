# Reference of the saved LD matrix of GENE1 for yq (run after make_fixture.R,
# `Rscript make_ld_ref.R` in this folder): the covariance (I - XX')G of the
# gene's ten variants as minor-allele dosages (missing calls at 2 x MAF),
# X the orthonormal basis of [1 c1 c2]; lower triangle row by row.
G <- matrix(0, 400, 10)
bed <- readBin("geno.bed", "raw", 3 + 100 * 19)
for (v in 1:10) {
  b <- as.integer(bed[3 + (v - 1) * 100 + 1:100])
  code <- as.vector(rbind(b %% 4, (b %/% 4) %% 4, (b %/% 16) %% 4, b %/% 64))[1:400]
  g <- c(2, NA, 1, 0)[code + 1]
  f <- mean(g, na.rm = TRUE) / 2
  g[is.na(g)] <- 2 * f
  G[, v] <- g
}
cv <- read.table("covar.txt", header = TRUE)
X <- qr.Q(qr(cbind(1, cv$c1, cv$c2)))
P <- G - X %*% crossprod(X, G)
V <- crossprod(P)
writeLines(sprintf("%.10g", V[lower.tri(V, diag = TRUE)][order(row(V)[lower.tri(V, diag = TRUE)])]), "ref_ld_gene1.txt")
