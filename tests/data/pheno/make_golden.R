# Reference values of the phenotype-input tests, computed once with R
# (Rscript make_golden.R, from this folder); the outputs are committed.
#  rint_golden.csv      rank-inverse-normal scores qnorm((rank(x)-0.375)/(n+0.25))
#                       of the masked entries (ties: mean rank)
#  skew_golden.csv      population skewness mean((x-m)^3) / mean((x-m)^2)^1.5
#  covar_cat.txt        a covariate file with categorical columns, and
#  model_matrix.csv     R's model.matrix of its complete lines (treatment
#                       contrasts, levels in order of first appearance)
#  qr_input_<k>.csv     matrices for the covariate scaling, and
#  qr_golden.csv        kept columns by the pivoted-QR rank rule of qr(X, LAPACK=TRUE)
#                       and the SDs of the kept columns
options(digits = 17)
set.seed(20240612)

# ---------------------------------------------------------------- RINT, skewness
cases <- list(
  c(3, 1, 2),
  c(5, 5, 1),
  c(2.5),
  round(rnorm(25), 1),                 # ties from rounding
  rexp(40),
  c(rep(1, 6), rep(2, 3), 7, 7, 10)
)
masks <- list(
  rep(TRUE, 3), rep(TRUE, 3), TRUE,
  runif(25) > 0.2, runif(40) > 0.1, rep(TRUE, 12)
)
rint <- NULL
skew <- NULL
for (k in seq_along(cases)) {
  x <- cases[[k]]; m <- masks[[k]]
  xm <- x[m]
  r <- rep(NA, length(x))
  r[m] <- qnorm((rank(xm) - 0.375) / (length(xm) + 0.25))
  rint <- rbind(rint, data.frame(case = k, index = seq_along(x) - 1, x = x, mask = as.integer(m),
                                 expected = ifelse(m, r, x)))
  d <- xm - mean(xm)
  skew <- rbind(skew, data.frame(case = k, expected = mean(d^3) / mean(d^2)^1.5))
}
write.csv(rint, "rint_golden.csv", row.names = FALSE)
write.csv(skew, "skew_golden.csv", row.names = FALSE)

# ------------------------------------------------------------ categorical coding
# Samples s0..s29 (the test builds a genotype sample list from them, without s29).
n <- 30
ids <- paste0("s", 0:(n - 1))
age <- sprintf("%.2f", runif(n, 20, 70))
grp <- sample(c("b", "a", "c"), n, replace = TRUE)
sex <- sample(c("M", "F"), n, replace = TRUE)
grp[1] <- "b"; grp[2] <- "a"; grp[3] <- "c"
age[5] <- "NA"                  # incomplete: nothing of this line registers
grp[8] <- "d"; sex[8] <- "NA"   # level d only on an incomplete line (all-zero column)
sex[12] <- "nan"
age[20] <- "-999"
covar <- data.frame(FID = ids, IID = ids, age = age, grp = grp, sex = sex)
write.table(covar, "covar_cat.txt", quote = FALSE, row.names = FALSE, sep = " ")

in_geno <- ids != "s29"
miss <- function(v) v %in% c("NA", "nan", "inf") | suppressWarnings(as.numeric(v)) %in% -999
# Levels in order of first appearance, over genotyped lines and fields left of
# the line's first missing value (columns in header order age, grp, sex).
lv_grp <- character(0); lv_sex <- character(0)
for (i in which(in_geno)) {
  if (miss(age[i])) next
  if (miss(grp[i])) next
  if (!(grp[i] %in% lv_grp)) lv_grp <- c(lv_grp, grp[i])
  if (miss(sex[i])) next
  if (!(sex[i] %in% lv_sex)) lv_sex <- c(lv_sex, sex[i])
}
complete <- in_geno & !miss(age) & !miss(grp) & !miss(sex)
df <- data.frame(age = as.numeric(age[complete]),
                 grp = factor(grp[complete], levels = lv_grp),
                 sex = factor(sex[complete], levels = lv_sex))
mm <- model.matrix(~ age + grp + sex, df)
out <- data.frame(IID = ids[complete], mm, check.names = FALSE)
write.csv(out, "model_matrix.csv", row.names = FALSE)

# -------------------------------------------------------------- covariate scaling
rank_rule <- function(X) {
  q <- qr(X, LAPACK = TRUE)
  d <- abs(diag(qr.R(q)))
  r <- sum(d > max(d) * min(dim(X)) * .Machine$double.eps)
  sort(q$pivot[seq_len(r)])
}
m <- 40
x1 <- rnorm(m); x2 <- rnorm(m); x3 <- runif(m)
mats <- list(
  cbind(1, x1, x2, x3),                         # full rank
  cbind(1, x1, x2, x1 + 2 * x2, x3),            # one linear combination
  cbind(1, x1, 0, x2),                          # a zero column
  cbind(1, x1, x1, x2, 3 * x2 - x1 + 1)         # duplicate and a combination with the intercept
)
qr_out <- NULL
for (k in seq_along(mats)) {
  X <- mats[[k]]
  write.table(X, sprintf("qr_input_%d.csv", k), sep = ",", row.names = FALSE, col.names = FALSE)
  kept <- rank_rule(X)
  sds <- apply(X[, kept, drop = FALSE], 2, sd)
  qr_out <- rbind(qr_out, data.frame(case = k, column = kept - 1, sd = sds))
}
write.csv(qr_out, "qr_golden.csv", row.names = FALSE)
