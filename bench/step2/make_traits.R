# Traits and covariates of bench/step2/run_bench.sh for machines without
# numpy (the same design: 5,000 samples, 4 covariates, 10 quantitative
# traits with covariate effects, 10 binary traits with about 10% cases, a
# count trait). Run in the data folder after the genotypes are made.
set.seed(9)
n <- 5000
C <- matrix(rnorm(n * 4), n, 4)
Y <- C %*% matrix(rnorm(40), 4, 10) * 0.3 + matrix(rnorm(n * 10), n, 10)
ids <- data.frame(FID = paste0("f", 1:n), IID = paste0("i", 1:n))
w <- function(d, name) write.table(d, name, quote = FALSE, row.names = FALSE, sep = " ")
w(cbind(ids, setNames(as.data.frame(round(C, 6)), paste0("c", 1:4))), "covar.txt")
for (k in c(1, 10)) w(cbind(ids, setNames(as.data.frame(round(Y[, 1:k, drop = FALSE], 6)), paste0("y", 1:k))),
                      paste0("pheno", k, ".txt"))
B <- matrix(as.integer(runif(n * 10) < 1 / (1 + exp(-(-2.3 + 0.4 * Y)))), n, 10)
for (k in c(1, 10)) {
  w(cbind(ids, setNames(as.data.frame(B[, 1:k, drop = FALSE]), paste0("b", 1:k))), paste0("pheno_bt", k, ".txt"))
  w(cbind(ids, setNames(as.data.frame(B[, 1:k, drop = FALSE] + 1L), paste0("b", 1:k))), paste0("pheno_bt", k, "_p2.txt"))
}
w(cbind(ids, k1 = rpois(n, exp(0.3 + 0.2 * Y[, 1]))), "pheno_ct1.txt")
