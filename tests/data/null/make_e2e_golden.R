# Reference covariate effects for the end-to-end run of
#   quorvel --step 2 --bed ../pheno/geno --phenoFile ../pheno/pheno_qt.txt
#     --covarFile ../pheno/covar.txt --covarColList age,sex --strict
#     --ignore-pred --print-cov-betas
# computed once with R's lm on the samples of the genotype data with complete
# traits and covariates ("--strict"). Run from this folder:
#   Rscript make_e2e_golden.R
# It writes e2e_qt_cov_betas.txt: COVAR PHENO BETA SE PVALUE (1-df chi-square).
fam <- read.table("../pheno/geno.fam", stringsAsFactors = FALSE)
ph <- read.table("../pheno/pheno_qt.txt", header = TRUE, stringsAsFactors = FALSE)
cv <- read.table("../pheno/covar.txt", header = TRUE, stringsAsFactors = FALSE)
d <- merge(merge(data.frame(FID = fam$V1, IID = fam$V2), ph), cv)
d <- d[complete.cases(d[, c("y1", "y2", "age", "sex")]), ]
out <- NULL
fits <- lapply(c("y1", "y2"), function(y) summary(lm(as.formula(paste(y, "~ age + sex")), data = d))$coefficients)
for (i in 1:3) for (j in 1:2) {
  b <- fits[[j]][i, 1]; s <- fits[[j]][i, 2]
  out <- rbind(out, data.frame(COVAR = c("Intercept", "age", "sex")[i], PHENO = c("y1", "y2")[j],
                               BETA = sprintf("%.17g", b), SE = sprintf("%.17g", s),
                               PVALUE = sprintf("%.17g", pchisq((b / s)^2, 1, lower.tail = FALSE))))
}
cat("samples:", nrow(d), "\n")
write.table(out, "e2e_qt_cov_betas.txt", sep = "\t", quote = FALSE, row.names = FALSE)
