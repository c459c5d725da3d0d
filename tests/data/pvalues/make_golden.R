# Reference tail probabilities for the p-value helpers, computed by R's own
# distribution functions in log space (exact far past double underflow).
# Run once from this folder: Rscript make_golden.R
# Writes chisq.csv, ttest.csv, chisq_from_p.csv and chisq_from_logp.csv.

fmt <- function(x) sprintf("%.17g", x)

# -log10 P(X > x), X chi-square with df degrees of freedom.
xs <- c(1e-4, 0.5, 1, 3.841458820694124, 10, 50, 100, 300, 700, 1000, 1300,
        1400, 1450, 1480, 1500, 1550, 1600, 2000, 5000, 20000, 1e5)
dfs <- c(1, 2, 3, 5, 10, 20, 50, 100)
g <- expand.grid(x = xs, df = dfs)
g$logp <- -pchisq(g$x, g$df, lower.tail = FALSE, log.p = TRUE) / log(10)
write.csv(data.frame(df = fmt(g$df), x = fmt(g$x), logp = fmt(g$logp)),
          "chisq.csv", row.names = FALSE, quote = FALSE)

# Two-sided -log10 p of a Student t statistic: 2 P(T > |t|).
ts <- c(0.25, 1, 2, 3, 5, 10, 30, 45, 100, 1e3, 1e5, 1e10, 1e30, 1e60, 1e100, 1e150, 1e200)
tdfs <- c(1, 2, 3, 5, 10, 30, 100, 1000, 5000, 10000)
h <- expand.grid(t = ts, df = tdfs)
# Many degrees of freedom with a tail beyond extended precision (t^2 <= df;
# R turns to a normal approximation above 4e5 degrees of freedom, so stay below).
h <- rbind(h, data.frame(t = c(150, 200, 300, 250, 500, 250, 600), df = c(1e5, 1e5, 1e5, 3e5, 3e5, 4e5, 4e5)))
h$logp <- -(pt(-h$t, h$df, log.p = TRUE) + log(2)) / log(10)
write.csv(data.frame(df = fmt(h$df), t = fmt(h$t), logp = fmt(h$logp)),
          "ttest.csv", row.names = FALSE, quote = FALSE)

# 1-degree-of-freedom chi-square whose upper tail is p.
ps <- c(1, 0.999, 0.5, 0.05, 1e-3, 1e-5, 1e-10, 1e-20, 1e-50, 1e-100, 1e-200, 1e-300,
        2.2250738585072014e-307)
write.csv(data.frame(p = fmt(ps), chisq = fmt(qchisq(ps, 1, lower.tail = FALSE))),
          "chisq_from_p.csv", row.names = FALSE, quote = FALSE)

# 1-degree-of-freedom chi-square whose upper tail is 10^-L (log space, so L
# may lie far past the range of doubles).
ls <- c(0, 0.5, 2, 10, 50, 100, 200, 300, 306, 306.6526555685888, 307, 310, 400,
        1000, 5000, 1e5)
write.csv(data.frame(logp = fmt(ls),
                     chisq = fmt(qchisq(-ls * log(10), 1, lower.tail = FALSE, log.p = TRUE))),
          "chisq_from_logp.csv", row.names = FALSE, quote = FALSE)
