# Fixture and reference values of the level-1 logistic, Poisson and Cox
# ridge fits (run once; the outputs are committed next to this script).
#
# Fixture: N = 300 samples, Q = 10 level-1 predictors (2 blocks x 5), a
# null-model offset, 24 samples not analysed for the trait (their rows of X
# are 0, their y is -999 as in the program's raw matrix), 3 contiguous folds
# of floor(N_a / 3) analysed samples (the last takes the rest).
#
# Scale of the penalties: the program minimises NLL + lambda / 2 |beta|^2
# (NLL summed over the training samples); glmnet minimises NLL / n + lambda_g
# / 2 |beta|^2, so lambda_g = lambda / n_train. The program's Cox fit uses
# weights 1 / n_train, that is -loglik / n_train + lambda / 2 |beta|^2; coxph
# with ridge(theta, scale = FALSE) maximises loglik - theta / 2 |beta|^2, so
# theta = lambda * n_train.
suppressMessages({library(glmnet); library(survival)})
set.seed(20261227)
N <- 300; Q <- 10; K <- 3
h <- c(0.01, 0.25, 0.5, 0.75, 0.99)
Z <- matrix(rnorm(N * Q), N, Q)
X <- Z %*% chol(0.5 * diag(Q) + 0.5)            # correlated predictors
X <- scale(X)
b_true <- rnorm(Q, sd = 0.15)
o <- rnorm(N, sd = 0.3) - 1
mask <- rep(TRUE, N); mask[sample(N, 24)] <- FALSE
X[!mask, ] <- 0
eta <- drop(o + X %*% b_true)
ybt <- rbinom(N, 1, plogis(eta))
yct <- rpois(N, exp(eta + 0.8))
oct <- o + 0.8
tt <- round(rweibull(N, shape = 1.5, scale = exp(-eta / 1.5)), 3) + 0.001
cens <- rexp(N, 0.3)
ev <- as.numeric(tt <= cens); tt <- pmin(tt, round(cens, 3) + 0.001)
ybt[!mask] <- -999; yct[!mask] <- -999; tt[!mask] <- -999; ev[!mask] <- -999

na <- sum(mask); q <- floor(na / K)
fold <- integer(N); pos <- 1
for (k in 1:(K - 1)) { cnt <- 0; while (cnt < q) { fold[pos] <- k - 1; if (mask[pos]) cnt <- cnt + 1; pos <- pos + 1 } }
fold[pos:N] <- K - 1

w <- function(m, f) write.table(m, f, row.names = FALSE, col.names = FALSE)
w(X, "X.txt")
w(cbind(mask * 1, ybt, o, yct, oct, tt, ev, fold), "data.txt")

bt_lambda <- Q * (1 - h) / h * 3 / pi^2
mean_ct <- sum(yct[mask]) / na
ct_lambda <- Q / log(1 + h / ((1 - h) * mean_ct))
g <- function(x) format(x, digits = 17)
out <- file("golden.txt", "w")
put <- function(key, v) cat(key, g(as.vector(v)), "\n", file = out)

for (fam in c("binomial", "poisson")) {
  yy <- if (fam == "binomial") ybt else yct
  oo <- if (fam == "binomial") o else oct
  lam <- if (fam == "binomial") bt_lambda else ct_lambda
  sums <- matrix(0, 6, 5)
  for (k in 0:(K - 1)) {
    tr <- mask & fold != k; te <- mask & fold == k
    fit <- glmnet(X[tr, ], yy[tr], family = fam, offset = oo[tr], alpha = 0, lambda = lam / sum(tr),
                  intercept = FALSE, standardize = FALSE, thresh = 1e-14, maxit = 1e7)
    B <- as.matrix(coef(fit))[-1, ]
    put(sprintf("%s_fold%d_beta", fam, k), B)      # Q x 5, column-major
    for (j in 1:5) {
      et <- drop(oo[te] + X[te, ] %*% B[, j]); y <- yy[te]
      if (fam == "binomial") { m <- pmin(pmax(plogis(et), 1e-5), 1 - 1e-5); nll <- ifelse(y != 0, -log(m), -log1p(-m)) }
      else { m <- pmax(exp(et), 1e-5); nll <- m - y * log(m) }
      sums[, j] <- sums[, j] + c(sum(m), sum(y), sum(m^2), sum(y^2), sum(m * y), sum(nll))
    }
  }
  put(sprintf("%s_kfold_sums", fam), t(sums))       # 5 x 6 written column-major: sum s, penalty j at [s*5+j]
  # Whole-sample fit (the refit of the leave-one-out predictions)
  fit <- glmnet(X[mask, ], yy[mask], family = fam, offset = oo[mask], alpha = 0, lambda = lam / na,
                intercept = FALSE, standardize = FALSE, thresh = 1e-14, maxit = 1e7)
  put(sprintf("%s_full_beta", fam), as.matrix(coef(fit))[-1, ])
}

# Cox: largest penalty from the martingale residuals of the offset-only model
# (the gradient of the normalised log partial likelihood is M / N_a).
sv <- Surv(tt[mask], ev[mask])
m0 <- coxph(sv ~ offset(o[mask]), ties = "breslow")
M <- numeric(N); M[mask] <- residuals(m0, type = "martingale")
lmax <- 1000 * max(abs(t(X) %*% M)) / na
cox_lambda <- lmax * exp((0:4) * log(1e-6) / 4)
put("cox_lambda", cox_lambda)
breslow_loglik <- function(t, e, eta) {
  ll <- 0
  for (u in unique(t[e == 1])) { d <- t == u & e == 1; ll <- ll + sum(eta[d]) - sum(d) * log(sum(exp(eta[t >= u]))) }
  ll
}
dev <- numeric(5)
for (k in 0:(K - 1)) {
  tr <- mask & fold != k; te <- mask & fold == k
  B <- matrix(0, Q, 5)
  for (j in 1:5) {
    theta <- cox_lambda[j] * sum(tr)
    f <- coxph(Surv(tt[tr], ev[tr]) ~ ridge(X[tr, ], theta = theta, scale = FALSE) + offset(o[tr]),
               ties = "breslow", control = coxph.control(eps = 1e-14, iter.max = 200, toler.chol = 1e-15, toler.inf = 1))
    B[, j] <- coef(f)
    # held-out deviance with weights 1 / n_test: -2 (loglik_w + sum_k p_k log p_k)
    n <- sum(te); et <- drop(o[te] + X[te, ] %*% B[, j]); ti <- tt[te]; ei <- ev[te]
    ll <- breslow_loglik(ti, ei, et); d <- sum(ei == 1)
    llw <- (ll + d * log(n)) / n
    pk <- table(ti[ei == 1]) / n
    dev[j] <- dev[j] - 2 * (llw + sum(pk * log(pk)))
  }
  put(sprintf("cox_fold%d_beta", k), B)
}
put("cox_kfold_dev", dev)
close(out)
