# Reference values of the Cauchy combination of p-values, from R's pcauchy.
# Run once from this folder: Rscript make_golden.R  (writes golden.csv)
#
# For log10 p-values L_i and weights w_i (zero weights and negative L_i are
# dropped, the rest normalised to sum 1), T = sum v_i cot(pi p_i) with
# p_i = min(10^-L_i, 0.999); the result is -log10 P(C > T), C standard Cauchy.
# cot(pi p) is taken as 1 / tanpi(p), exact in double for tiny p, so this
# covers statistics up to about 1e308 (log10 p up to about 300); larger ones
# are in make_golden_mp.py.

fmt <- function(x) sprintf("%.17g", x)

acat_ref <- function(L, w = rep(1, length(L))) {
  keep <- L >= 0 & w != 0
  L <- L[keep]; w <- w[keep]
  v <- w / sum(w)
  p <- pmin(10^(-L), 0.999)
  T <- sum(v / tanpi(p))
  -pcauchy(T, lower.tail = FALSE, log.p = TRUE) / log(10)
}

cases <- list(
  list("equal_2",            c(2, 2)),
  list("equal_20",           c(20, 20)),
  list("equal_5x3",          c(5, 5, 5)),
  list("one_three",          c(1, 3)),
  list("one_three_w13",      c(1, 3), c(1, 3)),
  list("large_small",        c(20, 1)),
  list("one_zero_large",     c(0, 20)),
  list("two_ones",           c(0, 0)),
  list("edge_15",            c(15, 1)),
  list("below_15",           c(14.999, 1)),
  list("small_only_mixed",   c(0.1, 0.5, 1.2, 4, 7.5)),
  list("small_only_weights", c(0.1, 0.5, 1.2, 4, 7.5), c(0.5, 2, 1, 0.25, 3)),
  list("small_huge_stat",    c(10, 12)),
  list("small_huge_stat_w",  c(8, 9.5, 0.2), c(1, 2, 5)),
  list("missing_entries",    c(-1, 3, 0.5, -1, 2)),
  list("zero_weight_entry",  c(3, 0.5, 2), c(1, 0, 2)),
  list("large_neg_small",    c(16, 0, 0, 0)),
  list("large_pos_small",    c(18, 0.3, 2)),
  list("large_many",         c(15, 17, 25, 40, 80)),
  list("large_many_w",       c(15, 17, 25, 40, 80), c(1, 0.1, 3, 0.01, 2)),
  list("large_tiny_weight",  c(15, 1), c(1e-9, 1)),
  list("large_outweighed",   c(15, 0), c(1, 1e13)),
  list("large_nearly_even",  c(15, 0), c(1, 1e12)),
  list("p300_p305",          c(300, 305)),
  list("p300_small",         c(300, 5, 0.1)),
  list("p250_w",             c(250, 280, 1), c(2, 1, 1))
)

out <- data.frame(name = character(), logp = character(), weights = character(),
                  acat = character(), stringsAsFactors = FALSE)
for (cs in cases) {
  L <- cs[[2]]
  w <- if (length(cs) >= 3) cs[[3]] else rep(1, length(L))
  out[nrow(out) + 1, ] <- list(cs[[1]], paste(fmt(L), collapse = ";"),
                               paste(fmt(w), collapse = ";"), fmt(acat_ref(L, w)))
}
write.csv(out, "golden.csv", row.names = FALSE, quote = FALSE)
