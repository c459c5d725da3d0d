# Joint tests from their definitions (see make_joint_ref.sh).
suppressPackageStartupMessages(library(nnls))
args <- commandArgs(TRUE)
raw <- read.table(args[1], header = TRUE, check.names = FALSE)
G <- as.matrix(raw[, -(1:6)])
# plink2 counts the first (reference) allele of the mask files: count the mask.
if (all(grepl("_ref$", colnames(G)))) G <- 2 - G
colnames(G) <- sub("_[^_]*$", "", colnames(G))
cv <- read.table("../vc/covar.txt", header = TRUE)
ph <- read.table("pheno.txt", header = TRUE)
X <- cbind(1, as.matrix(cv[, c("c1", "c2")]))
Q <- qr.Q(qr(X)); N <- nrow(X); K <- ncol(X)
adj <- function(g) { r <- g - Q %*% crossprod(Q, g); r / sqrt(sum(r^2) / (N - K)) }
acat <- function(lp, w = rep(1, length(lp))) {
  p <- 10^-lp; keep <- w > 0; w <- w[keep] / sum(w[keep]); p <- p[keep]
  T <- sum(w * tan((0.5 - p) * pi)); -log10(0.5 - atan(T) / pi)
}
gates_f <- function(r) 0.7723*r^6 - 1.5659*r^5 + 1.201*r^4 - 0.2355*r^3 + 0.2184*r^2 + 0.6086*r
me <- function(M) { if (ncol(M) == 1) return(1); e <- eigen(M, symmetric = TRUE, only.values = TRUE)$values
  ncol(M) - sum(e[e > 1] - 1) }
chibar_w <- function(V) {  # weights of p (<= 2) .. 0 degrees of freedom
  if (ncol(V) == 1) return(c(0.5, 0.5))
  r <- V[1, 2] / sqrt(V[1, 1] * V[2, 2]); c(1/4 + asin(r) / (2 * pi), 1/2, 1/4 - asin(r) / (2 * pi))
}
pbar <- function(s, w) { p <- length(w) - 1; sum(w[1:p] * pchisq(s, p:1, lower.tail = FALSE)) }
cat("## set trait test log10p df, from make_joint_ref.R\n")
for (tr in c("yq", "yq2")) {
  res <- read.table(args[if (tr == "yq") 2 else 3], header = TRUE, comment.char = "#")
  y <- ph[[tr]]; r <- y - Q %*% crossprod(Q, y); y <- r * sqrt((N - K) / sum(r^2))
  for (gene in unique(sub("\\..*", "", res$ID[grepl("\\.", res$ID)]))) {
    rows <- res[startsWith(res$ID, paste0(gene, ".")), ]
    lp <- rows$LOG10P; names(lp) <- rows$ID
    Ga <- sapply(rows$ID, function(id) adj(G[, id]))
    # kept columns: a greedy independent subset in pivot order (distinct columns here)
    keep <- !duplicated(round(t(Ga), 10)); Xk <- Ga[, keep, drop = FALSE]; k <- ncol(Xk)
    emit <- function(test, v, df) cat(gene, tr, test, formatC(v, digits = 15, format = "g"), df, "\n")
    emit("MINP", max(lp), length(lp))
    f <- rows$A1FREQ; maf <- pmin(f, 1 - f); w <- maf * (1 - maf) * dbeta(maf, 1, 25)^2
    emit("ACAT", acat(lp, w), length(lp))
    fit0 <- lm(y ~ 0 + X); fit1 <- lm(y ~ 0 + X + Xk)
    emit("F", -log10(anova(fit0, fit1)$`Pr(>F)`[2]), k)
    pk <- 10^-lp[keep]; o <- order(pk); R <- gates_f(crossprod(Xk[, o, drop = FALSE]) / (N - K))
    m <- me(R); pg <- min(sapply(1:k, function(j) m * pk[o][j] / me(R[1:j, 1:j, drop = FALSE])))
    emit("GATES", -log10(min(1, pg)), k)
    d <- N - K - k; XtX <- crossprod(Xk); bh <- solve(XtX, crossprod(Xk, y))
    s2 <- sum((y - Xk %*% bh)^2) / d; wts <- chibar_w(s2 * solve(XtX))
    bp <- nnls(Xk, y)$x; bn <- -nnls(Xk, -y)$x
    st <- function(b) drop(t(b) %*% (XtX / s2) %*% b)
    pp <- pbar(st(bp), wts); pn <- pbar(st(bn), wts)
    emit("SBAT", acat(c(-log10(pp), -log10(pn))), k)
    emit("SBAT_POS", -log10(pp), k); emit("SBAT_NEG", -log10(pn), k)
  }
}
