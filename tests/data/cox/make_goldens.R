# Reference values for the Cox fitters, computed once with R's survival package
# (Debian r-cran-survival). Run from this folder:
#   Rscript make_goldens.R
# It writes fixture.tsv (the samples) and golden.txt (the reference values).
# golden.txt: one value per line block "name nrow ncol" followed by the values
# in row-major order on the same line.
suppressMessages(library(survival))
set.seed(20261221)

# ---- fixture: 100 analysed samples, 12 excluded ones ------------------------
n_all <- 112
x1 <- rnorm(n_all)
x2 <- rbinom(n_all, 1, 0.4)
x3 <- runif(n_all, -1, 1)
g  <- rbinom(n_all, 2, 0.3)                     # a genotype-like column
off <- rnorm(n_all, 0, 0.3)                      # offset (a step-1 prediction)
lp <- 0.5 * x1 - 0.7 * x2 + 0.3 * x3 + off
t_ev <- rexp(n_all, 0.1 * exp(lp))
t_ce <- rexp(n_all, 0.04)
# integer times give many ties, and censorings at event times
time <- pmax(1, ceiling(pmin(t_ev, t_ce)))
status <- as.numeric(t_ev <= t_ce)
mask <- rep(1, n_all)
mask[sample(n_all, 12)] <- 0
# excluded samples with status 1 at a time shared by analysed events
ex <- which(mask == 0)
status[ex[1:4]] <- 1
time[ex[1:2]] <- time[which(mask == 1 & status == 1)[1:2]]
stopifnot(sum(mask) == 100)

fx <- data.frame(time = time, status = status, mask = mask, x1 = x1, x2 = x2,
                 x3 = x3, g = g, offset = off)
fxt <- as.data.frame(lapply(fx, function(v) sprintf("%.17g", v)))
write.table(fxt, "fixture.tsv", sep = "\t", quote = FALSE, row.names = FALSE)
# read back, so that R works on exactly the values the tests read
fx <- read.table("fixture.tsv", header = TRUE)
keep <- fx$mask == 1
d <- fx[keep, ]
X <- as.matrix(d[, c("x1", "x2", "x3")])
stopifnot(any(duplicated(d$time[d$status == 1])))               # tied events
stopifnot(length(intersect(d$time[d$status == 1], d$time[d$status == 0])) > 0)

out <- file("golden.txt", "w")
put <- function(name, v) {
  v <- as.matrix(v)
  cat(name, nrow(v), ncol(v), sprintf("%.17g", as.vector(t(v))),
      file = out)
  cat("\n", file = out)
}
ctl <- coxph.control(eps = 1e-14, iter.max = 200, toler.chol = 1e-15)

# ---- unpenalised fit with offset -----------------------------------------
fit <- coxph(Surv(time, status) ~ X + offset(offset), data = d, ties = "breslow",
             control = ctl)
eta <- as.vector(X %*% coef(fit) + d$offset)
mart <- residuals(fit, type = "martingale")
cumhaz <- (d$status - mart) / exp(eta)
# the same cumulative hazard straight from Breslow's formula
ut <- sort(unique(d$time[d$status == 1]))
s0 <- sapply(ut, function(u) sum(exp(eta[d$time >= u])))
dk <- sapply(ut, function(u) sum(d$status[d$time == u]))
H <- cumsum(dk / s0)
cum2 <- sapply(d$time, function(u) if (u < ut[1]) 0 else H[max(which(ut <= u))])
stopifnot(max(abs(cumhaz - cum2)) < 1e-10)
put("mle_beta", coef(fit))
put("mle_loglik", fit$loglik)                 # at beta 0 (offset only), at the fit
put("mle_var", fit$var)
mart_all <- rep(0, n_all); mart_all[keep] <- mart
cum_all <- rep(0, n_all); cum_all[keep] <- cumhaz
put("mle_mart", mart_all)                     # sample order, 0 for excluded
put("mle_cumhaz", cum_all)                    # sample order, 0 for excluded (not compared)
put("mle_resid_var", var(mart_all))
det <- coxph.detail(fit)
put("mle_event_times", det$time)
put("mle_xbar", det$means)                    # risk-set means at each event time
put("mle_event_count", det$nevent)

# score at beta 0 with the offset (sets the largest penalty of a path)
fit0 <- suppressWarnings(coxph(Surv(time, status) ~ X + offset(offset), data = d,
                               ties = "breslow", init = rep(0, 3), iter.max = 0))
put("score_at_zero", colSums(residuals(fit0, type = "score")))

# ---- ridge fits: loglik - theta/2 * sum(beta^2) ----------------------------
for (theta in c(2, 25)) {
  rf <- coxph(Surv(time, status) ~ ridge(x1, x2, x3, theta = theta, scale = FALSE) +
                offset(offset), data = d, ties = "breslow", control = ctl)
  put(sprintf("ridge_theta%g_beta", theta), coef(rf))
  put(sprintf("ridge_theta%g_loglik", theta), rf$loglik[2])
}

# ---- Firth: maximise log L + 1/2 log det I ---------------------------------
# log L and I from coxph at fixed coefficients (iter.max = 0)
at <- function(b, Z, o) {
  suppressWarnings(coxph(Surv(d$time, d$status) ~ Z + offset(o), ties = "breslow",
                         init = b, iter.max = 0))
}
pen_obj <- function(b, Z, o) {
  f <- at(b, Z, o)
  f$loglik[1] - 0.5 * as.numeric(determinant(as.matrix(f$var))$modulus)
}
logdet_info <- function(b, Z, o) -as.numeric(determinant(as.matrix(at(b, Z, o)$var))$modulus)
# exact score plus a central difference of the (small) log-determinant term;
# Newton steps with the information as the curvature
firth_fit <- function(Z, o, b) {
  Z <- as.matrix(Z)
  for (it in 1:200) {
    f <- at(b, Z, o)
    U <- colSums(as.matrix(residuals(f, type = "score")))
    h <- 1e-4
    dl <- sapply(seq_along(b), function(j) {
      e <- rep(0, length(b)); e[j] <- h
      (logdet_info(b + e, Z, o) - logdet_info(b - e, Z, o)) / (2 * h)
    })
    gr <- U + 0.5 * dl
    step <- as.vector(as.matrix(f$var) %*% gr)
    b <- b + step
    if (max(abs(step)) < 1e-12) break
  }
  stopifnot(max(abs(gr)) < 1e-8)
  b
}
bf <- firth_fit(X, d$offset, coef(fit))
put("firth_beta", bf)
put("firth_objective", pen_obj(bf, X, d$offset))
put("firth_objective_at_zero", pen_obj(rep(0, 3), X, d$offset))

# restricted fit of the leading two columns with the third held at 0: its
# score is the gradient of log L + 1/2 log det of the leading block of I, so its
# coefficients are the Firth fit of the two-column model; its reported objective
# uses the full 3 x 3 information at (b1, b2, 0)
b2 <- firth_fit(X[, 1:2], d$offset, coef(fit)[1:2])
put("firth_restricted_beta", b2)
put("firth_restricted_objective", pen_obj(c(b2, 0), X, d$offset))
# for comparison only (not used by the tests): the maximum over (b1, b2) of the
# full-information objective
o3 <- optim(b2, function(b) -pen_obj(c(b, 0), X, d$offset), method = "BFGS",
            control = list(reltol = 1e-14))
cat("full-penalty restricted maximum:", o3$par, -o3$value, "\n")
cat("restricted objective as fitted:  ", b2, pen_obj(c(b2, 0), X, d$offset), "\n")

# ---- one coefficient with an offset ---------------------------------------
gg <- d$g
o1 <- as.vector(d$offset + X %*% c(0.4, -0.5, 0.2))
f1 <- coxph(Surv(time, status) ~ gg + offset(o1), data = d, ties = "breslow",
            control = ctl)
put("fit1_mle_beta", coef(f1))
put("fit1_mle_loglik", f1$loglik)
obj1 <- function(b) pen_obj(b, gg, o1)
op <- optimize(obj1, c(-3, 3), maximum = TRUE, tol = 1e-12)
b1 <- firth_fit(gg, o1, op$maximum)
stopifnot(abs(b1 - op$maximum) < 1e-5)
put("fit1_firth_beta", b1)
put("fit1_firth_objective", obj1(b1))
put("fit1_firth_objective_at_zero", obj1(0))
put("fit1_firth_info", 1 / as.numeric(at(b1, gg, o1)$var))
close(out)
