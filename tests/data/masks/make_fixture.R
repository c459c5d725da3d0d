# Builds the burden-mask fixture and the hand-made masks it is checked
# against. Run once with `Rscript make_fixture.R` in this folder; the outputs
# are committed (CI has no R).
#
#   geno.{bed,bim,fam}  200 samples (odd ones male); 60 variants on chromosome 1
#                       (singletons, ultra-rare, rare, common, a few missing
#                       calls) and 20 on the non-PAR part of chromosome X
#                       (males coded 0/2)
#   pheno.txt covar.txt one quantitative trait, two covariates
#   sets.txt anno.txt masks.txt  four genes (one with unknown and unannotated
#                       variants) and three masks over three categories
#   golden_masks.txt    per rule ("max", "sum", "comphet"), set, mask and bin:
#                       A1FREQ, N, MAC and the score test of the mask column
#   hand_max.{bed,bim}  the "max" masks that hold data, as PLINK rows, in the
#                       order the program writes them
set.seed(20261227)
n <- 200
male <- (seq_len(n) %% 2) == 1
n1 <- 60; nx <- 20
carriers <- c(rep(1, 10), sample(2:3, 15, TRUE), sample(4:16, 15, TRUE), sample(40:120, 10, TRUE),
              sample(1:12, 10, TRUE))
G1 <- matrix(0, n, n1)
for (v in seq_len(n1)) {
  k <- carriers[v]
  if (k <= n) {
    s <- sample(n, min(k, n))
    G1[s, v] <- 1
    if (v > 25 && k > 3) G1[sample(s, 1), v] <- 2  # one hom-ALT carrier
  }
}
# A few missing calls (never the only carrier of a singleton).
for (v in 41:60) {
  s <- sample(which(G1[, v] == 0), 3)
  G1[s, v] <- NA
}
GX <- matrix(0, n, nx)
for (v in seq_len(nx)) {
  k <- sample(1:8, 1)
  s <- sample(n, k)
  GX[s, v] <- ifelse(male[s], 2, 1)
}
GX[sample(n, 2), 3] <- NA
G <- cbind(G1, GX)
ids <- c(sprintf("v%d", seq_len(n1)), sprintf("x%d", seq_len(nx)))
chr <- c(rep(1, n1), rep(23, nx))
pos <- c(1000 * seq_len(n1), 3000000 + 1000 * seq_len(nx))

write_bed <- function(M, prefix) {
  # M: samples x variants, values 0/1/2/NA counted for the first .bim allele.
  code <- function(x) ifelse(is.na(x), 1L, ifelse(x == 2, 0L, ifelse(x == 1, 2L, 3L)))
  nb <- ceiling(nrow(M) / 4)
  con <- file(paste0(prefix, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
  for (v in seq_len(ncol(M))) {
    cd <- code(M[, v])
    cd <- c(cd, rep(0L, 4 * nb - length(cd)))
    b <- cd[seq(1, 4 * nb, 4)] + 4L * cd[seq(2, 4 * nb, 4)] + 16L * cd[seq(3, 4 * nb, 4)] + 64L * cd[seq(4, 4 * nb, 4)]
    writeBin(as.raw(b), con)
  }
  close(con)
}
write_bed(G, "geno")
write.table(data.frame(chr, ids, 0, pos, "A", "G"), "geno.bim", quote = FALSE, row.names = FALSE,
            col.names = FALSE, sep = "\t")
fam <- data.frame(sprintf("f%d", 1:n), sprintf("i%d", 1:n), 0, 0, ifelse(male, 1, 2), -9)
write.table(fam, "geno.fam", quote = FALSE, row.names = FALSE, col.names = FALSE, sep = "\t")

C <- cbind(c1 = rnorm(n), c2 = runif(n))
burden <- rowSums(G1[, 1:30], na.rm = TRUE)
y1 <- 0.6 * burden + 0.3 * C[, 1] + rnorm(n)
fmt <- function(x) trimws(formatC(x, digits = 10, format = "g"))
write.table(data.frame(FID = fam[, 1], IID = fam[, 2], y1 = fmt(y1)), "pheno.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = fam[, 1], IID = fam[, 2], c1 = fmt(C[, 1]), c2 = fmt(C[, 2])), "covar.txt",
            quote = FALSE, row.names = FALSE)

cats <- c("LoF", "missense", "synonymous")
cat_of <- setNames(cats[(seq_along(ids) %% 3) + 1], ids)
sets <- list(
  GENE1 = list(chr = 1, pos = 5000, vars = ids[1:30]),
  GENE2 = list(chr = 1, pos = 40000, vars = ids[20:60]),
  GENE3 = list(chr = 1, pos = 70000, vars = c("v5", "v35", "v45", "rsNOPE", "v12", "v13")),
  GENEX = list(chr = 23, pos = 3005000, vars = ids[61:80]))
lines <- sapply(names(sets), function(s) paste(s, sets[[s]]$chr, sets[[s]]$pos, paste(sets[[s]]$vars, collapse = ",")))
lines <- c(lines, "GENE4 1 90000 rsA,rsB")
writeLines(lines, "sets.txt")
anno <- NULL
for (s in names(sets)) for (v in setdiff(sets[[s]]$vars, c("rsNOPE", "v13")))
  anno <- rbind(anno, data.frame(v, s, cat_of[v]))
write.table(anno, "anno.txt", quote = FALSE, row.names = FALSE, col.names = FALSE)
masks <- list(M1 = "LoF", M2 = c("LoF", "missense"), M3 = cats)
writeLines(c("M1 LoF", "M2 LoF,missense", "M3 LoF,missense,synonymous"), "masks.txt")
cutoffs <- c(0.01, 0.05)

# Reference score test (as in the step-2 fixture): trait and mask column
# residualised on Q = orthonormal basis of [1, covariates].
X <- cbind(1, C); K <- ncol(X); Q <- qr.Q(qr(X))
r <- y1 - Q %*% crossprod(Q, y1)
pscale <- sqrt(sum(r^2) / (n - K))
r <- r / pscale
score <- function(g) {
  ga <- g - Q %*% crossprod(Q, g)
  rg <- sum(r * ga)
  c(chisq = (n - K) * rg^2 / (sum(r^2) * sum(ga^2)), beta = pscale * rg / sum(ga^2))
}

out <- NULL
hand <- NULL; hand_bim <- NULL
for (rule in c("max", "sum", "comphet")) {
  for (s in names(sets)) {
    vs <- intersect(sets[[s]]$vars, setdiff(ids, "v13"))
    vs <- vs[vs %in% anno$v[anno$s == s]]
    idx <- match(vs, ids)
    nonpar <- sets[[s]]$chr == 23
    for (m in names(masks)) {
      for (b in 0:length(cutoffs)) {
        keep <- NULL
        nsites <- 0
        for (j in idx) {
          g <- G[, j]
          if (!(cat_of[ids[j]] %in% masks[[m]])) next
          obs <- !is.na(g)
          S <- sum(g[obs]); cnt <- sum(obs)
          AC <- if (sets[[s]]$chr == 23 && chr[j] == 23) sum(ifelse(male[obs], g[obs] / 2, g[obs])) else S
          if (S == 0) next  # monomorphic
          single <- floor(AC + 0.5) == 1
          af <- S / (2 * cnt)
          inb <- if (b == 0) single else (single || af <= cutoffs[b])
          if (inb) keep <- c(keep, j)
        }
        if (length(keep) == 0) next
        M <- G[, keep, drop = FALSE]
        obs <- rowSums(!is.na(M)) > 0
        val <- if (rule == "max") apply(M, 1, function(x) if (all(is.na(x))) NA else max(x, na.rm = TRUE))
               else rowSums(M, na.rm = TRUE)
        val[!obs] <- NA
        if (rule == "comphet") val <- pmin(val, 2)
        if (all(is.na(val))) next
        bt <- if (b == 0) "singleton" else format(cutoffs[b])
        id <- paste(s, m, bt, sep = ".")
        if (rule == "max") {
          hand <- cbind(hand, val)
          hand_bim <- rbind(hand_bim, data.frame(sets[[s]]$chr, id, 0, sets[[s]]$pos, paste(m, bt, sep = "."), "ref"))
        }
        o <- !is.na(val)
        N <- sum(o); AC0 <- sum(val[o])
        if (nonpar) {
          AC <- sum(ifelse(male[o], val[o] / 2, val[o])); Mm <- sum(male[o])
          mac <- min(AC, 2 * N - Mm - AC)
        } else {
          mac <- min(AC0, 2 * N - AC0)
        }
        # The MAC filter drops "max" and "comphet" masks; under "sum" the
        # trait's test is skipped when the mask's allele count is below it.
        if (rule != "sum" && mac < 5) next
        if (rule == "sum" && (if (nonpar) AC else AC0) < 5) next
        af <- AC0 / (2 * N)
        if (rule == "sum") af <- af / length(keep)
        gi <- val; gi[!o] <- AC0 / N
        sc <- score(gi)
        out <- rbind(out, data.frame(rule, id, A1FREQ = af, N = N, MAC = mac, CHISQ = sc[["chisq"]],
                                     BETA = sc[["beta"]]))
      }
    }
  }
}
write.table(format(out, digits = 15), "golden_masks.txt", quote = FALSE, row.names = FALSE)
write_bed(hand, "hand_max")
write.table(hand_bim, "hand_max.bim", quote = FALSE, row.names = FALSE, col.names = FALSE, sep = "\t")
write.table(fam, "hand_max.fam", quote = FALSE, row.names = FALSE, col.names = FALSE, sep = "\t")
# plink2 reads the hand-made fileset: frequencies and least-squares fits of
# every mask (the program's written fileset is byte-identical to it).
system("plink2 --bfile hand_max --freq --out ref_hand_max >/dev/null")
system("plink2 --bfile hand_max --pheno pheno.txt --covar covar.txt --glm omit-ref hide-covar allow-no-covars --out ref_hand_max >/dev/null")
unlink(Sys.glob("ref_hand_max.log"))
# Traits of the other types (the masks of a set run must test as the same
# columns do in the single-variant mode).
set.seed(7)
yb <- rbinom(n, 1, plogis(-1 + 0.8 * pmin(burden, 2) + 0.3 * C[, 1]))
yc <- rpois(n, exp(0.2 + 0.3 * pmin(burden, 2)))
tt <- rexp(n, exp(-2 + 0.5 * pmin(burden, 2)))
cens <- rexp(n, 0.1)
write.table(data.frame(FID = fam[, 1], IID = fam[, 2], yb = yb), "pheno_bt.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = fam[, 1], IID = fam[, 2], yc = yc), "pheno_ct.txt", quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = fam[, 1], IID = fam[, 2], time = fmt(pmin(tt, cens)), event = as.integer(tt <= cens)),
            "pheno_t2e.txt", quote = FALSE, row.names = FALSE)
# A set of 130 rare variants for the batches of leave-one-out masks:
# big.{bed,bim,fam}, big_sets.txt (BIG128 and BIG129 list the first 128 and
# 129 of them), big_anno.txt (all LoF).
set.seed(11)
nb <- 130
GB <- matrix(0, n, nb)
for (v in seq_len(nb)) GB[sample(n, sample(2:3, 1)), v] <- 1
bids <- sprintf("b%d", seq_len(nb))
write_bed(GB, "big")
write.table(data.frame(1, bids, 0, 100 * seq_len(nb), "A", "G"), "big.bim", quote = FALSE, row.names = FALSE,
            col.names = FALSE, sep = "\t")
write.table(fam, "big.fam", quote = FALSE, row.names = FALSE, col.names = FALSE, sep = "\t")
writeLines(c(paste("BIG128 1 100", paste(bids[1:128], collapse = ",")),
             paste("BIG129 1 100", paste(bids[1:129], collapse = ","))), "big_sets.txt")
write.table(data.frame(c(bids[1:128], bids[1:129]), rep(c("BIG128", "BIG129"), c(128, 129)), "LoF"),
            "big_anno.txt", quote = FALSE, row.names = FALSE, col.names = FALSE)
