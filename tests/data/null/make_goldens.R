# Reference values for the null models, the covariate effects and the
# residualised traits, computed once with R (glm, lm) and the survival package
# (coxph, Breslow ties). Run from this folder:
#   Rscript make_goldens.R
# It writes fixture.tsv (the samples, excluded ones with mask 0) and
# golden.txt: blocks "name nrow ncol" followed by the values, row-major, on
# the same line. Models are fitted on the analysed samples (mask 1).
suppressMessages(library(survival))
set.seed(20240917)

n_all <- 120
x1 <- rnorm(n_all)
x2 <- rbinom(n_all, 1, 0.45)
x3 <- runif(n_all, 0, 5)           # SD well away from 1
off <- rnorm(n_all, 0, 0.4)        # a step-1 prediction (offset)
yb <- rbinom(n_all, 1, plogis(-0.3 + 0.8 * x1 - 0.5 * x2 + 0.2 * x3 + off))
yc <- rpois(n_all, exp(0.2 + 0.3 * x1 + 0.4 * x2 - 0.1 * x3 + off))
yq <- 1 + 0.5 * x1 - 0.3 * x2 + 0.2 * x3 + rnorm(n_all)
t_ev <- rexp(n_all, 0.1 * exp(0.5 * x1 - 0.6 * x2 + 0.2 * x3 + off))
t_ce <- rexp(n_all, 0.05)
time <- pmax(1, ceiling(pmin(t_ev, t_ce)))   # integer times: tied events
status <- as.numeric(t_ev <= t_ce)
mask <- rep(1, n_all)
mask[sample(n_all, 10)] <- 0

fx <- data.frame(mask = mask, x1 = x1, x2 = x2, x3 = x3, offset = off, yb = yb, yc = yc,
                 yq = yq, time = time, status = status)
fxt <- as.data.frame(lapply(fx, function(v) sprintf("%.17g", v)))
write.table(fxt, "fixture.tsv", sep = "\t", quote = FALSE, row.names = FALSE)
fx <- read.table("fixture.tsv", header = TRUE)
d <- fx[fx$mask == 1, ]
stopifnot(nrow(d) == 110, any(duplicated(d$time[d$status == 1])))

out <- file("golden.txt", "w")
put <- function(name, v) {
  v <- as.matrix(v)
  cat(name, nrow(v), ncol(v), sprintf("%.17g", as.vector(t(v))), "\n", file = out)
}
f <- yb ~ x1 + x2 + x3

# ---- binary ----------------------------------------------------------------
b0 <- glm(f, family = binomial, data = d, control = glm.control(epsilon = 1e-14, maxit = 100))
put("bt_nooff_coef", summary(b0)$coefficients[, 1:2])          # BETA, SE
put("bt_nooff_eta", b0$linear.predictors)
b1 <- glm(yb ~ x1 + x2 + x3 + offset(offset), family = binomial, data = d,
          control = glm.control(epsilon = 1e-14, maxit = 100))
put("bt_off_fitted", fitted(b1))

# ---- count -----------------------------------------------------------------
c0 <- glm(yc ~ x1 + x2 + x3, family = poisson, data = d, control = glm.control(epsilon = 1e-14, maxit = 100))
put("ct_nooff_coef", summary(c0)$coefficients[, 1:2])
put("ct_nooff_eta", c0$linear.predictors)
c1 <- glm(yc ~ x1 + x2 + x3 + offset(offset), family = poisson, data = d,
          control = glm.control(epsilon = 1e-14, maxit = 100))
put("ct_off_fitted", fitted(c1))

# ---- quantitative: lm effects (p-value from the 1-df chi-square) and residuals
q0 <- lm(yq ~ x1 + x2 + x3, data = d)
cq <- summary(q0)$coefficients[, 1:2]
put("qt_coef", cbind(cq, pchisq((cq[, 1] / cq[, 2])^2, 1, lower.tail = FALSE)))
put("qt_resid_scaled", resid(q0) / summary(q0)$sigma)

# ---- time to event -----------------------------------------------------------
ctl <- coxph.control(eps = 1e-12, iter.max = 100)
x0 <- coxph(Surv(time, status) ~ x1 + x2 + x3, data = d, ties = "breslow", control = ctl)
put("t2e_nooff_coef", cbind(coef(x0), sqrt(diag(vcov(x0)))))
put("t2e_nooff_eta", predict(x0, type = "lp", reference = "zero"))
x1f <- coxph(Surv(time, status) ~ x1 + x2 + x3 + offset(offset), data = d, ties = "breslow", control = ctl)
put("t2e_off_loglik", x1f$loglik[2])
put("t2e_off_mresid", residuals(x1f, type = "martingale"))
close(out)
