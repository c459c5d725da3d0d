# The proportional-odds model with three categories (0, 1, 2) in the
# program's parameters b = (theta_1, theta_2, beta): logit P(Y <= k) =
# theta_k + cc_k + z'beta + o. Sourced by the reference scripts of this
# folder and of ../multiphen.

# Expected information I, score U and log-likelihood ll at b on design Z (no
# constant; it may have no columns), sample offset o and cut offsets cc;
# without cut-points in b when with_cuts is false.
pom_parts <- function(b, Z, y, o = 0, cc = c(0, 0), with_cuts = TRUE) {
  th <- if (with_cuts) b[1:2] else c(0, 0)
  be <- if (with_cuts) b[-(1:2)] else b
  lp <- (if (ncol(Z) > 0) drop(Z %*% be) else 0) + o
  E <- cbind(th[1] + cc[1] + lp, th[2] + cc[2] + lp)
  Fm <- plogis(E)
  fm <- Fm * (1 - Fm)
  P <- cbind(Fm[, 1], Fm[, 2] - Fm[, 1], 1 - Fm[, 2])
  ll <- sum(log(P[cbind(seq_along(y), y + 1)]))
  nb <- length(b)
  I <- matrix(0, nb, nb)
  U <- rep(0, nb)
  for (i in seq_along(y)) {
    # derivatives of the three category probabilities by b
    zi <- if (ncol(Z) > 0) Z[i, ] else numeric(0)
    dz <- if (with_cuts) rbind(c(1, 0, zi), c(0, 1, zi)) else rbind(zi, zi)
    dP <- rbind(fm[i, 1] * dz[1, ], fm[i, 2] * dz[2, ] - fm[i, 1] * dz[1, ], -fm[i, 2] * dz[2, ])
    I <- I + t(dP) %*% diag(1 / P[i, ]) %*% dP
    U <- U + dP[y[i] + 1, ] / P[i, y[i] + 1]
  }
  list(I = I, U = U, ll = ll)
}

# Firth-penalised log-likelihood ll + 1/2 log det I at b.
pom_pll <- function(b, Z, y, o = 0, cc = c(0, 0), with_cuts = TRUE) {
  pp <- pom_parts(b, Z, y, o, cc, with_cuts)
  pp$ll + 0.5 * determinant(pp$I, logarithm = TRUE)$modulus[1]
}
