# Reference values for the Firth fitters and tests, computed once with R
# (Debian r-cran-brglm2, r-cran-survival) and plink2. Run from this folder:
#   Rscript make_goldens.R
# It writes fixture.tsv (the logistic samples), plink2_firth.txt (plink2 --glm
# firth on the same data without offset) and golden.txt: one value block per
# line, "name nrow ncol" followed by the values in row-major order.
#
# Penalised likelihood-ratio statistics are computed by hand: l*(b) = log L(b)
# + 1/2 log det I(b) with the information I of the full design; the null
# maximum keeps the tested coefficient at 0 under that same penalty.
# The Cox part reuses ../cox/fixture.tsv.
suppressMessages(library(brglm2))
suppressMessages(library(survival))
set.seed(20261227)

# ---- logistic fixture: 400 samples, 20 outside the mask --------------------
n <- 400
x1 <- rnorm(n)
x2 <- rbinom(n, 1, 0.4)
off <- rnorm(n, 0, 0.3)
g <- rbinom(n, 2, 0.15)
y <- rbinom(n, 1, plogis(-1.2 + 0.5 * x1 - 0.4 * x2 + off + 0.35 * g))
mask <- rep(1, n)
mask[sample(n, 20)] <- 0
# separated variant: five carriers, all of them cases
gsep <- rep(0, n)
gsep[sample(which(y == 1 & mask == 1), 5)] <- 1
# rare variant: seven carriers among analysed samples
grare <- rep(0, n)
grare[sample(which(mask == 1), 7)] <- c(1, 1, 1, 2, 1, 1, 1)
fx <- data.frame(y = y, mask = mask, x1 = x1, x2 = x2, offset = off, g = g,
                 gsep = gsep, grare = grare)
fxt <- as.data.frame(lapply(fx, function(v) sprintf("%.17g", v)))
write.table(fxt, "fixture.tsv", sep = "\t", quote = FALSE, row.names = FALSE)
fx <- read.table("fixture.tsv", header = TRUE)
d <- fx[fx$mask == 1, ]
X <- cbind(1, d$x1, d$x2)

out <- file("golden.txt", "w")
put <- function(name, v) {
  v <- as.matrix(v)
  cat(name, nrow(v), ncol(v), sprintf("%.17g", as.vector(t(v))), file = out)
  cat("\n", file = out)
}
ctl <- brglmControl(epsilon = 1e-12, maxit = 500)
bfit <- function(Xd, yv, o, start = NULL) {
  glm(yv ~ Xd - 1 + offset(o), family = binomial, method = "brglmFit",
      type = "AS_mean", control = ctl, start = start)
}
# penalised log-likelihood of a logistic model
pll <- function(b, Xd, yv, o) {
  eta <- drop(Xd %*% b) + o
  p <- plogis(eta)
  w <- p * (1 - p)
  sum(yv * log(p) + (1 - yv) * log(1 - p)) +
    0.5 * determinant(crossprod(Xd * sqrt(w)), logarithm = TRUE)$modulus[1]
}
# maximum of pll over the covariates with the last coefficient fixed at 0
null_max <- function(Xd, yv, o, start) {
  k <- ncol(Xd) - 1
  f <- function(bc) -pll(c(bc, 0), Xd, yv, o)
  r <- optim(start, f, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  r <- optim(r$par, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
  r <- optim(r$par, f, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  list(par = r$par, value = -r$value)
}

# null Firth model: covariates only, with offset
m0 <- bfit(X, d$y, d$offset)
put("null_coef", coef(m0))
null_eta <- drop(X %*% coef(m0)) + d$offset

for (v in c("g", "gsep")) {
  Xg <- cbind(X, d[[v]])
  # started from the null estimates: the maximum-likelihood start of a
  # separated variant is infinite
  m1 <- bfit(Xg, d$y, d$offset, start = c(coef(m0), 0))
  stopifnot(m1$converged)
  put(paste0(v, "_full_coef"), coef(m1))
  put(paste0(v, "_full_se"), sqrt(diag(vcov(m1))))
  l1 <- pll(coef(m1), Xg, d$y, d$offset)
  nm <- null_max(Xg, d$y, d$offset, coef(m0))
  put(paste0(v, "_null_coef"), nm$par)
  put(paste0(v, "_lrt"), 2 * (l1 - nm$value))

  # one coefficient with the null Firth predictor as offset
  gv <- d[[v]]
  pl1 <- function(b) {
    p <- plogis(null_eta + b * gv)
    sum(d$y * log(p) + (1 - d$y) * log(1 - p)) + 0.5 * log(sum(p * (1 - p) * gv^2))
  }
  o1 <- optimize(pl1, c(-20, 20), maximum = TRUE, tol = 1e-12)
  bh <- o1$maximum
  ph <- plogis(null_eta + bh * gv)
  put(paste0(v, "_approx"), c(bh, 1 / sqrt(sum(ph * (1 - ph) * gv^2)), 2 * (o1$objective - pl1(0))))
}
# rare variant: one coefficient fit (carriers only form is exact here)
gv <- d$grare
pl1 <- function(b) {
  p <- plogis(null_eta + b * gv)
  sum(d$y * log(p) + (1 - d$y) * log(1 - p)) + 0.5 * log(sum(p * (1 - p) * gv^2))
}
o1 <- optimize(pl1, c(-20, 20), maximum = TRUE, tol = 1e-12)
ph <- plogis(null_eta + o1$maximum * gv)
put("grare_approx", c(o1$maximum, 1 / sqrt(sum(ph * (1 - ph) * gv^2)), 2 * (o1$objective - pl1(0))))

# without offset, for the comparison with plink2
m2 <- bfit(cbind(X, d$g), d$y, rep(0, nrow(d)))
put("g_nooffset_coef", coef(m2))
put("g_nooffset_se", sqrt(diag(vcov(m2))))

# ---- plink2 --glm firth on the analysed samples, no offset -----------------
ids <- sprintf("s%d", seq_len(nrow(d)))
al <- ifelse(d$g == 0, "A A", ifelse(d$g == 1, "A C", "C C"))  # C counted
ped <- paste(ids, ids, 0, 0, 0, d$y + 1, al)
tmp <- tempfile()
writeLines(ped, paste0(tmp, ".ped"))
writeLines("1 v1 0 100", paste0(tmp, ".map"))
writeLines(c("#FID IID x1 x2", paste(ids, ids, d$x1, d$x2)), paste0(tmp, ".cov"))
invisible(system2("plink2", c("--pedmap", tmp, "--make-pgen", "--out", tmp), stdout = FALSE))
Sys.setenv(OPENBLAS_NUM_THREADS = "1")
invisible(system2("plink2", c("--pfile", tmp, "--covar", paste0(tmp, ".cov"),
                              "--glm", "firth", "hide-covar", "omit-ref", "--out", tmp), stdout = FALSE))
res <- list.files(dirname(tmp), pattern = paste0(basename(tmp), ".*glm.firth$"), full.names = TRUE)
pl <- read.table(res[1], header = TRUE, comment.char = "")
stopifnot(pl$A1 == "C")
put("plink2_g", c(log(pl$OR), pl[[which(names(pl) == "LOG.OR._SE")]]))  # plink2 reports the odds ratio
invisible(file.copy(res[1], "plink2_firth.txt", overwrite = TRUE))

# ---- Cox-Firth on ../cox/fixture.tsv ---------------------------------------
cx <- read.table("../cox/fixture.tsv", header = TRUE)
cd <- cx[cx$mask == 1, ]
CX <- as.matrix(cd[, c("x1", "x2", "x3", "g")])
cctl <- coxph.control(iter.max = 0)
# log partial likelihood and information at b (Breslow ties)
cox_at <- function(b, Xd, o) {
  f <- coxph(Surv(cd$time, cd$status) ~ Xd + offset(o), ties = "breslow", init = b,
             control = cctl)
  list(ll = f$loglik[1], info = solve(f$var))
}
cpl <- function(b, Xd, o) {
  a <- cox_at(b, Xd, o)
  a$ll + 0.5 * determinant(a$info, logarithm = TRUE)$modulus[1]
}
opt <- function(f, start) {
  r <- optim(start, f, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  r <- optim(r$par, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
  optim(r$par, f, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
}
full <- opt(function(b) -cpl(b, CX, cd$offset), rep(0, 4))
nul <- opt(function(b) -cpl(c(b, 0), CX, cd$offset), rep(0, 3))
bf <- full$par
put("cox_full_coef", bf)
put("cox_full_se", sqrt(solve(cox_at(bf, CX, cd$offset)$info)[4, 4]))
put("cox_null_coef", nul$par)
put("cox_lrt", 2 * (nul$value - full$value))
# one coefficient of g with the fixture offset
g1 <- matrix(cd$g, ncol = 1)
c1 <- function(b) cpl(b, g1, cd$offset)
o1 <- optimize(c1, c(-10, 10), maximum = TRUE, tol = 1e-12)
put("cox_approx", c(o1$maximum, 1 / sqrt(cox_at(o1$maximum, g1, cd$offset)$info[1, 1]),
                    2 * (o1$objective - c1(0))))
close(out)
