# Reference interaction tests (called by make_fixtures.sh with the --recode A
# file of ../step2). Each case mirrors one run of the end-to-end test; lines:
# case variant TEST BETA SE CHISQ LOG10P ("NA" where not available).
suppressPackageStartupMessages({ library(sandwich); library(brglm2) })
args <- commandArgs(TRUE)
raw <- read.table(args[1], header = TRUE, check.names = FALSE)
G <- as.matrix(raw[, 7:ncol(raw)])
ids <- sub("_.*", "", colnames(G))
cov <- read.table("../step2/covar.txt", header = TRUE)
ph <- read.table("../step2/pheno.txt", header = TRUE)
bt <- read.table("../step2_nonqt/pheno_bt.txt", header = TRUE)
stopifnot(all(cov$IID == raw$IID), all(ph$IID == raw$IID), all(bt$IID == raw$IID))
E <- cov$c1
C0 <- cbind(1, cov$c2, cov$c3, cov$c4)
n <- nrow(raw)
nv <- 40
floor_p <- 2.2250738585072014e-307

f <- function(x) if (is.na(x)) "NA" else sprintf("%.10g", x)
line <- function(case, id, test, beta, se, chisq, logp)
  cat(case, id, test, f(beta), f(se), f(chisq), f(logp), "\n")
logp1 <- function(x) -pchisq(x, 1, lower.tail = FALSE, log.p = TRUE) / log(10)
logpk <- function(x, k) -log10(max(pchisq(x, k, lower.tail = FALSE), floor_p))
wald <- function(b, V) abs(drop(t(b) %*% solve(V, b)))
resid_on <- function(v, X) drop(v - X %*% qr.solve(X, v))

# Wald lines of a design with m main-effect columns, G, one G x E column.
wald_lines <- function(case, id, b, V, m, mainnames) {
  for (j in seq_len(m)) line(case, id, paste0("ADD-INT_", mainnames[j]), b[j], sqrt(V[j, j]), b[j]^2 / V[j, j], logp1(b[j]^2 / V[j, j]))
  for (j in c(m + 1, m + 2)) {
    nm <- if (j == m + 1) "ADD-INT_SNP" else "ADD-INT_SNPxc1"
    line(case, id, nm, b[j], sqrt(V[j, j]), b[j]^2 / V[j, j], logp1(b[j]^2 / V[j, j]))
  }
  k <- (m + 1):(m + 2)
  x <- wald(b[k], V[k, k])
  line(case, id, "ADD-INT_2DF", NA, NA, x, logpk(x, 2))
}

# Quantitative trait, least squares on the adjusted design.
y <- ph$y1
qt_ls <- function(case, nocondtl, type) {
  X <- if (nocondtl) C0 else cbind(C0, E)
  main <- if (nocondtl) cbind(resid_on(E, X)) else NULL
  r <- resid_on(y, X)
  for (v in 1:nv) {
    g <- G[, v]
    H <- cbind(main, resid_on(g, X), resid_on(g * E, X))
    if (type == "plain") {
      fit <- lm(y ~ 0 + X + H)
      k <- ncol(X) + seq_len(ncol(H))
      b <- coef(fit)[k]; V <- vcov(fit)[k, k]
    } else {
      fit <- lm(r ~ 0 + H)
      b <- coef(fit); V <- vcovHC(fit, type = type)
    }
    wald_lines(case, ids[v], b, V, ncol(H) - 2, "c1")
  }
}
qt_ls("qt_hc3", FALSE, "HC3")
qt_ls("qt_hc4", FALSE, "HC4")
qt_ls("qt_plain", FALSE, "plain")
qt_ls("qt_nocondtl", TRUE, "HC3")

# Heteroskedastic linear model: log-variance linear in [1, E, E^2], mean in
# the covariates and E^2; profiled objective minimised by optim.
hlm_case <- function(case, nocondtl) {
  Xm <- if (nocondtl) cbind(C0, E^2) else cbind(C0, E, E^2)
  Vd <- cbind(1, E, E^2)
  prof <- function(a) {
    lv <- drop(Vd %*% a); w <- exp(-lv)
    beta <- lm.wfit(Xm, y, w)$coefficients
    r2 <- drop(y - Xm %*% beta)^2
    list(f = mean(lv + w * r2), g = drop(t(Vd) %*% (1 - w * r2)) / n, w = w)
  }
  o <- optim(rep(0, 3), function(a) prof(a)$f, function(a) prof(a)$g, method = "BFGS",
             control = list(reltol = 1e-16, maxit = 5000))
  w <- prof(o$par)$w
  for (v in 1:nv) {
    g <- G[, v]
    H <- cbind(if (nocondtl) E else NULL, g, g * E)
    Z <- sqrt(w) * cbind(Xm, H)
    Ai <- solve(crossprod(Z))
    bb <- drop(Ai %*% crossprod(Z, sqrt(w) * y))
    k <- ncol(Xm) + seq_len(ncol(H))
    wald_lines(case, ids[v], bb[k], Ai[k, k], ncol(H) - 2, "c1")
  }
}
hlm_case("qt_hlm", FALSE)
hlm_case("qt_hlm_nocondtl", TRUE)

# Binary trait: logistic regression with the null linear predictor as offset.
yb <- bt$b1
pdev <- function(beta, H, off) {
  eta <- off + drop(H %*% beta); p <- plogis(eta)
  -2 * (sum(yb * log(p) + (1 - yb) * log(1 - p)) + 0.5 * determinant(crossprod(H * sqrt(p * (1 - p))))$modulus[1])
}
# Penalised deviance minimised over the columns `free` (others 0), under the
# penalty of the whole design.
pen_min <- function(free, H, off, start) {
  if (length(free) == 0) return(pdev(rep(0, ncol(H)), H, off))
  fn <- function(b) { bb <- rep(0, ncol(H)); bb[free] <- b; pdev(bb, H, off) }
  o <- optim(start[free], fn, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
  if (length(free) > 1) o <- optim(o$par, fn, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
  o$value
}
bt_case <- function(case, nocondtl, rare_mac, force, firth) {
  X <- if (nocondtl) C0 else cbind(C0, E, E^2)
  main <- if (nocondtl) cbind(resid_on(E, X), resid_on(E^2, X)) else NULL
  eta0 <- glm(yb ~ 0 + X, family = binomial, control = glm.control(epsilon = 1e-14, maxit = 100))$linear.predictors
  etaF <- glm(yb ~ 0 + X, family = binomial, method = "brglmFit", type = "AS_mean",
              control = list(epsilon = 1e-12, maxit = 500))$linear.predictors
  m <- if (nocondtl) 2 else 0
  mainnames <- c("c1", "c1^2")
  for (v in 1:nv) {
    g <- G[, v]
    H <- cbind(main, resid_on(g, X), resid_on(g * E, X))
    fit <- glm(yb ~ 0 + H, offset = eta0, family = binomial, control = glm.control(epsilon = 1e-14, maxit = 100))
    b <- coef(fit); V <- vcov(fit)
    mac <- min(sum(g), 2 * n - sum(g))
    robust <- force
    if (mac > rare_mac) for (j in (m + 1):(m + 2)) if (logp1(b[j]^2 / V[j, j]) > 1.3010299956639813) robust <- TRUE
    if (robust) V <- vcovHC(fit, type = "HC3")
    if (firth && logp1(b[m + 2]^2 / V[m + 2, m + 2]) >= -log10(0.05)) {
      ff <- glm(yb ~ 0 + H, offset = etaF, family = binomial, method = "brglmFit", type = "AS_mean",
                control = list(epsilon = 1e-12, maxit = 500))
      bf <- coef(ff)
      p <- plogis(etaF + drop(H %*% bf))
      se <- sqrt(diag(solve(crossprod(H * sqrt(p * (1 - p))))))
      Dfull <- pdev(bf, H, etaF)
      D0 <- pen_min(seq_len(m), H, etaF, bf)
      DG <- pen_min(setdiff(1:(m + 2), m + 1), H, etaF, bf)
      DI <- pen_min(1:(m + 1), H, etaF, bf)
      for (j in seq_len(m)) line(case, ids[v], paste0("ADD-INT_", mainnames[j]), bf[j], se[j], NA, NA)
      line(case, ids[v], "ADD-INT_SNP", bf[m + 1], se[m + 1], DG - Dfull, logp1(DG - Dfull))
      line(case, ids[v], "ADD-INT_SNPxc1", bf[m + 2], se[m + 2], DI - Dfull, logp1(DI - Dfull))
      line(case, ids[v], "ADD-INT_2DF", NA, NA, D0 - Dfull, logpk(D0 - Dfull, 2))
      next
    }
    wald_lines(case, ids[v], b, V, m, mainnames)
  }
}
bt_case("bt", FALSE, 1000, FALSE, FALSE)
bt_case("bt_sandwich", FALSE, 10, FALSE, FALSE)
bt_case("bt_force", FALSE, 1000, TRUE, FALSE)
bt_case("bt_nocondtl", TRUE, 1000, FALSE, FALSE)
bt_case("bt_firth", FALSE, 1000, FALSE, TRUE)
bt_case("bt_firth_nocondtl", TRUE, 1000, FALSE, TRUE)

# An odd number of samples (the last one removed): the sums over the samples
# end on a single sample.
keep <- seq_len(n - 1)
G <- G[keep, , drop = FALSE]
E <- E[keep]
C0 <- C0[keep, , drop = FALSE]
y <- y[keep]
yb <- yb[keep]
n <- n - 1
qt_ls("odd_qt_hc3", FALSE, "HC3")
qt_ls("odd_qt_nocondtl", TRUE, "HC3")
bt_case("odd_bt", FALSE, 1000, FALSE, FALSE)
bt_case("odd_bt_nocondtl", TRUE, 1000, FALSE, FALSE)
