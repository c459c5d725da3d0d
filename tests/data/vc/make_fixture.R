# Builds the fixture of the gene-based tests and their reference values.
# Run once with `Rscript make_fixture.R` in this folder; the outputs are
# committed (CI has no R).
#
#   geno.{bed,bim,fam}   400 samples, 19 variants on chromosome 1 (first .bim
#                        allele counted), a few missing calls
#   pheno.txt            yq (quantitative), yb (binary); covar.txt c1, c2
#   sets.txt anno.txt masks.txt   three genes, masks M1 (LoF,missense), M2 (LoF)
#   ref_vc.txt           per gene, mask and trait: the SKAT, SKAT-O, ACAT-V,
#                        SKATO-ACAT and ACAT-O -log10 p-values and chi-squares,
#                        computed here from the definitions:
#                          U = W G'(I - XX')r, K = W G'(I - XX')G W,
#                          W = diag(Beta(MAF; 1, 25)) (ultra-rare variants,
#                          MAC <= 10, collapsed per mask into one column),
#                        QT: r the covariate residuals scaled to r'r = N - K;
#                        BT: U and K from a glm null fit (r = y - p, X the
#                        basis of diag(sqrt(p(1-p))) [1 c1 c2]);
#                        mixture tails by Imhof's formula, the SKAT-O
#                        integral by integrate().
set.seed(20261228)
n <- 400
mac_target <- c(14, 20, 25, 31, 18, 12, 40, 22, 16, 28,   # GENE1
                1, 2, 3, 5, 15, 24, 33, 19,               # GENE2 (4 ultra-rare)
                30)                                        # GENE3
nv <- length(mac_target)
G <- matrix(0, n, nv)
for (v in seq_len(nv)) {
  k <- mac_target[v]
  hom <- if (k > 20) 1 else 0
  s <- sample(n, k - hom)
  G[s, v] <- 1
  if (hom) G[sample(s, 1), v] <- 2
}
for (v in c(3, 9, 16)) G[sample(which(G[, v] == 0), 4), v] <- NA
c1 <- rnorm(n); c2 <- rbinom(n, 1, 0.4)
g0 <- ifelse(is.na(G), 0, G)
yq <- 0.4 * c1 - 0.3 * c2 + 0.5 * g0[, 1] - 0.4 * g0[, 4] + 0.6 * g0[, 7] + 0.3 * g0[, 15] + rnorm(n)
eta <- -1 + 0.5 * c1 + 0.4 * c2 + 0.9 * g0[, 2] + 0.7 * g0[, 7] + 1.2 * g0[, 19] + 0.8 * g0[, 16]
yb <- rbinom(n, 1, 1 / (1 + exp(-eta)))

ids <- sprintf("v%d", seq_len(nv))
fid <- sprintf("f%d", seq_len(n)); iid <- sprintf("i%d", seq_len(n))
write.table(data.frame(fid, iid, 0, 0, 1 + (seq_len(n) %% 2), -9), "geno.fam", quote = FALSE,
            row.names = FALSE, col.names = FALSE)
write.table(data.frame(1, ids, 0, 1000 * seq_len(nv), "A", "G"), "geno.bim", quote = FALSE, sep = "\t",
            row.names = FALSE, col.names = FALSE)
code <- function(x) ifelse(is.na(x), 1L, ifelse(x == 2, 0L, ifelse(x == 1, 2L, 3L)))
nb <- ceiling(n / 4)
con <- file("geno.bed", "wb")
writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
for (v in seq_len(nv)) {
  cd <- c(code(G[, v]), rep(0L, 4 * nb - n))
  b <- cd[seq(1, 4 * nb, 4)] + 4L * cd[seq(2, 4 * nb, 4)] + 16L * cd[seq(3, 4 * nb, 4)] + 64L * cd[seq(4, 4 * nb, 4)]
  writeBin(as.raw(b), con)
}
close(con)
write.table(data.frame(FID = fid, IID = iid, yq = sprintf("%.10g", yq), yb = yb), "pheno.txt", quote = FALSE,
            row.names = FALSE)
write.table(data.frame(FID = fid, IID = iid, c1 = sprintf("%.10g", c1), c2 = c2), "covar.txt", quote = FALSE,
            row.names = FALSE)

cat_of <- c("missense", "LoF", "missense", "LoF", "missense", "missense", "LoF", "missense", "LoF", "missense",
            "LoF", "missense", "LoF", "missense", "LoF", "missense", "missense", "LoF", "LoF")
gene_of <- c(rep("GENE1", 10), rep("GENE2", 8), "GENE3")
genes <- list(GENE1 = 1:10, GENE2 = 11:18, GENE3 = 19)
writeLines(sprintf("%s %s %s", ids, gene_of, cat_of), "anno.txt")
writeLines(c(sprintf("GENE1 1 1000 %s", paste(ids[1:10], collapse = ",")),
             sprintf("GENE2 1 11000 %s", paste(ids[11:18], collapse = ",")),
             "GENE3 1 19000 v19"), "sets.txt")
writeLines(c("M1 LoF,missense", "M2 LoF"), "masks.txt")

# ---------------------------------------------------------------- reference
X0 <- cbind(1, c1, c2)
mac_thr <- 10
grid <- c(0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 0.999)

minor <- function(g) {
  f <- mean(g, na.rm = TRUE) / 2
  if (f > 0.5) { g <- 2 - g; f <- 1 - f }
  g[is.na(g)] <- 2 * f
  list(g = g, f = f)
}

# Columns of a mask: its variants above the ultra-rare count, then the
# collapsed ultra-rare column (largest minor-allele dosage, missing counted 0,
# samples missing at every ultra-rare variant imputed at the column mean).
mask_columns <- function(vars) {
  cols <- list(); w <- c(); wa <- c()
  ur <- c()
  for (v in vars) {
    g <- G[, v]
    mac <- sum(g, na.rm = TRUE); mac <- min(mac, 2 * sum(!is.na(g)) - mac)
    if (mac <= mac_thr) { ur <- c(ur, v); next }
    m <- minor(g)
    cols[[length(cols) + 1]] <- m$g
    w <- c(w, dbeta(m$f, 1, 25)); wa <- c(wa, m$f * (1 - m$f) * dbeta(m$f, 1, 25)^2)
  }
  if (length(ur)) {
    D <- apply(G[, ur, drop = FALSE], 1, function(x) max(c(0, x), na.rm = TRUE))
    obs <- apply(G[, ur, drop = FALSE], 1, function(x) any(!is.na(x)))
    mu <- sum(D) / sum(obs)
    D[!obs] <- mu
    f <- min(mu / 2, 1 - mu / 2)
    cols[[length(cols) + 1]] <- D
    w <- c(w, dbeta(f, 1, 25)); wa <- c(wa, f * (1 - f) * dbeta(f, 1, 25)^2)
  }
  list(G = do.call(cbind, cols), w = w, wa = wa)
}

# Upper tail of sum(lambda_j chi2_1) at q by Imhof's inversion formula
# (weights scaled to a largest value of 1; the integral cut where its
# envelope 1 / (u rho(u)) falls below 1e-10).
davies <- function(q, lambda) {
  s <- max(lambda); lambda <- lambda / s; q <- q / s
  env <- function(u) 1 / (u * exp(0.25 * sum(log1p(lambda^2 * u^2))))
  top <- 1
  while (env(top) > 1e-10) top <- top * 2
  f <- function(u) {
    th <- 0.5 * colSums(atan(outer(lambda, u))) - 0.5 * q * u
    rh <- exp(0.25 * colSums(log1p(outer(lambda^2, u^2))))
    ifelse(u == 0, 0.5 * (sum(lambda) - q), sin(th) / (u * rh))
  }
  0.5 + integrate(f, 0, top, rel.tol = 1e-8, abs.tol = 1e-12, subdivisions = 50000,
                  stop.on.error = FALSE)$value / pi
}
lam_of <- function(K) {
  e <- eigen(K, symmetric = TRUE, only.values = TRUE)$values
  if (length(e) == 1) return(e)
  thr <- mean(e[e >= 0]) * 1e-5
  e[e > thr]
}
acat <- function(p, w = rep(1, length(p))) {
  keep <- w > 0 & p >= 0
  p <- pmin(p[keep], 0.999); w <- w[keep] / sum(w[keep])
  0.5 - atan(sum(w * tan((0.5 - p) * pi))) / pi
}
logp <- function(p) -log10(p)
chisq_of <- function(p) qchisq(p, 1, lower.tail = FALSE)

# The SKAT-O p-value of one mask: minimum of the per-rho p-values, its
# distribution by a one-dimensional integral over a chi-square(1).
skato <- function(Q_s, Q_b, K) {
  m <- nrow(K)
  r <- rowSums(K); S <- sum(r); R2 <- sum(r^2); rKr <- sum(r * (K %*% r))
  L <- lam_of(K - r %*% t(r) / S)
  muQ <- sum(L); vl <- 2 * sum(L^2); vq <- vl + 4 * (rKr / S - (R2 / S)^2)
  fac <- sqrt(vl / vq)
  tau <- grid * S + (1 - grid) * R2 / S
  p_rho <- c(); qmin <- c()
  pmin_all <- NULL
  lams <- list()
  for (k in seq_along(grid)) {
    rho <- grid[k]
    Rr <- (1 - rho) * diag(m) + rho * matrix(1, m, m)
    e <- eigen(Rr, symmetric = TRUE)
    Rh <- e$vectors %*% diag(sqrt(pmax(e$values, 0))) %*% t(e$vectors)
    lk <- lam_of(Rh %*% K %*% Rh)
    lams[[k]] <- lk
    p_rho[k] <- davies((1 - rho) * Q_s + rho * Q_b, lk)
  }
  minP <- min(p_rho)
  for (k in seq_along(grid)) {
    lk <- lams[[k]]
    c1 <- sum(lk); c2 <- sum(lk^2); c3 <- sum(lk^3); c4 <- sum(lk^4)
    s1 <- c3 / c2^1.5; s2 <- c4 / c2^2
    df <- if (s1^2 > s2) { a <- 1 / (s1 - sqrt(s1^2 - s2)); d <- s1 * a^3 - a^2; a^2 - 2 * d } else 1 / s2
    qmin[k] <- c1 + sqrt(c2 / df) * (qchisq(minP, df, lower.tail = FALSE) - df)
  }
  upper <- min((qmin + (1 - grid) * muQ * (1 - fac) / fac) / tau)
  o_of <- function(xx) (min((qmin - tau * xx) / (1 - grid)) - muQ) * fac + muQ
  # The tail P(kappa > o) is smooth in o: exact values at 41 Chebyshev
  # points of the range that the integral visits, a spline between them.
  lo <- max(o_of(upper), 0); hi <- o_of(0)
  nodes <- (lo + hi) / 2 + (hi - lo) / 2 * cos(pi * (0:40) / 40)
  tail_at <- splinefun(nodes, sapply(nodes, function(o) if (o <= 0) 1 else davies(o, L)), method = "natural")
  integrand <- function(x) sapply(x, function(xx) {
    o <- o_of(xx)
    b <- if (o <= 0) 1 else min(tail_at(o), 1)
    b * dchisq(xx, 1)
  })
  I <- integrate(integrand, 0, upper, rel.tol = 1e-6, subdivisions = 2000)$value
  p <- I + pchisq(upper, 1, lower.tail = FALSE)
  list(p = min(p, length(grid) * minP), p_rho = p_rho)
}

rows <- list()
add <- function(gene, mask, trait, test, p) {
  rows[[length(rows) + 1]] <<- data.frame(gene = gene, mask = mask, trait = trait, test = test,
                                          logp = sprintf("%.10g", logp(p)), chisq = sprintf("%.10g", chisq_of(p)))
}

traits <- list(yq = "qt", yb = "bt")
Xq <- qr.Q(qr(X0))
rq <- resid(lm(yq ~ c1 + c2)); rq <- rq * sqrt((n - 3) / sum(rq^2))
fit <- glm(yb ~ c1 + c2, family = binomial)
pb <- fitted(fit); sw <- sqrt(pb * (1 - pb))
Bb <- qr.Q(qr(sw * X0))
for (gene in names(genes)) for (mask in c("M1", "M2")) {
  cat(gene, mask, format(Sys.time()), "\n")
  vars <- genes[[gene]]
  if (mask == "M2") vars <- vars[cat_of[vars] == "LoF"]
  if (!length(vars)) next
  mc <- mask_columns(vars)
  Gw <- mc$G %*% diag(mc$w, length(mc$w))
  for (trait in names(traits)) {
    if (traits[[trait]] == "qt") {
      Pg <- Gw - Xq %*% crossprod(Xq, Gw)
      U <- as.vector(crossprod(Pg, rq)); K <- crossprod(Pg)
    } else {
      Gs <- sw * Gw
      Ps <- Gs - Bb %*% crossprod(Bb, Gs)
      U <- as.vector(crossprod(Gw, yb - pb)); K <- crossprod(Ps)
    }
    Q_s <- sum(U^2); Q_b <- sum(U)^2
    lam0 <- lam_of(K)
    p_skat <- if (ncol(K) == 1) pchisq(Q_s / K[1, 1], 1, lower.tail = FALSE) else davies(Q_s, lam0)
    add(gene, mask, trait, "SKAT", p_skat)
    p_sv <- pchisq(U^2 / diag(K), 1, lower.tail = FALSE)
    p_acatv <- acat(p_sv, mc$wa)
    add(gene, mask, trait, "ACATV", p_acatv)
    if (ncol(K) > 1) {
      so <- skato(Q_s, Q_b, K)
      add(gene, mask, trait, "SKATO", so$p)
      add(gene, mask, trait, "SKATO-ACAT", acat(so$p_rho))
      add(gene, mask, trait, "ACATO", acat(c(p_acatv, so$p_rho)))
    } else {
      # One column: every rho gives the same test.
      for (t in c("SKATO", "SKATO-ACAT", "ACATO")) add(gene, mask, trait, t, p_skat)
    }
  }
}
ref <- do.call(rbind, rows)
con <- file("ref_vc.txt", "w")
writeLines(c("## gene mask trait test -log10p chisq, from make_fixture.R",
             "## SKAT/SKATO/ACATV/SKATO-ACAT/ACATO of --vc-tests skato,skato-acat,acato (grid 0..0.999)"), con)
write.table(ref, con, quote = FALSE, row.names = FALSE)
close(con)
