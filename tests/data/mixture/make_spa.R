# Saddle-point tails of the weight vectors of tails_mp.txt by R survey's
# saddle() (Kuonen's formula with uniroot; NA when the root is near 0, written
# as -1). Writes tails_spa.txt as blocks spa_<case>.
# Run after make_tails.py: Rscript make_spa.R
library(survey)
lines <- readLines("tails_mp.txt")
get_block <- function(name) {
  l <- grep(paste0("^", name, " "), lines, value = TRUE)
  f <- strsplit(l, " +")[[1]]
  as.numeric(f[-(1:3)])
}
out <- file("tails_spa.txt", "w")
cat("# made by make_spa.R: survey:::saddle upper tails (-1 = none)\n", file = out)
for (l in grep("^lam_", lines, value = TRUE)) {
  id <- sub("^lam_([^ ]+) .*", "\\1", l)
  lam <- get_block(paste0("lam_", id)); qs <- get_block(paste0("q_", id))
  p <- sapply(qs, function(q) { v <- tryCatch(survey:::saddle(q, lam), error = function(e) NA); if (is.na(v)) -1 else v })
  cat("spa_", id, " 1 ", length(p), " ", paste(formatC(p, digits = 17, format = "g"), collapse = " "), "\n", sep = "", file = out)
}
close(out)
