# Median time of one contlikdropC evaluation: 3 unknown contributors on 15
# markers of 10 to 16 alleles, with every genotype of each marker enumerated.
# Usage: Rscript tools/bench-drop.R FREQS.csv [POPULATION] [RUNS]
# FREQS.csv has columns marker, allele, frequency (and optionally population).
# Markers with more than 16 alleles keep their 16 most frequent ones,
# renormalised; the 15 smallest markers of at least 10 alleles are used.
args <- commandArgs(trailingOnly = TRUE)
freqs <- read.csv(args[1])
if (length(args) >= 2 && "population" %in% names(freqs))
  freqs <- freqs[which(freqs$population == args[2]), ]
runs <- if (length(args) >= 3) as.integer(args[3]) else 7L
suppressPackageStartupMessages(library(kestrova))

tab <- split(freqs$frequency, freqs$marker)
tab <- lapply(tab, function(f) prop.table(head(sort(f, decreasing = TRUE), 16)))
n <- vapply(tab, length, 1L)
tab <- tab[n >= 10][order(n[n >= 10])][1:15]
stopifnot(!anyNA(names(tab)))

set.seed(1)
mx <- c(0.6, 0.3, 0.1)
build <- function(dropin, fst) {
  mk <- lapply(tab, function(f) {
    nA <- length(f)
    g <- which(upper.tri(diag(nA), diag = TRUE), arr.ind = TRUE) - 1L
    alleles <- sample(nA, 6, TRUE, prob = f)        # three true genotypes
    dose <- tabulate(alleles, nA)
    w <- as.vector(rep(mx, each = 2) %*% outer(alleles, seq_len(nA), "=="))
    obs <- which(dose > 0 & w > 0.05) - 1L         # the smallest peaks drop out
    list(f = f, geno = g, gp = ifelse(g[, 1] == g[, 2], f[g[, 1] + 1]^2,
                                      2 * f[g[, 1] + 1] * f[g[, 2] + 1]),
         obs = obs, h = 1000 * w[obs + 1] * exp(rnorm(length(obs), 0, 0.1)))
  })
  nObs <- vapply(mk, function(m) length(m$obs), 1L)
  nA <- vapply(mk, function(m) length(m$f), 1L)
  nG <- vapply(mk, function(m) nrow(m$geno), 1L)
  off <- function(k) as.integer(cumsum(c(0L, k))[seq_along(k)])
  list(lik = 1, param = c(mx[1:2], 0.01), modelType = 1L, nContr = 3L,
       nMarker = 15L, nObs = nObs, obsHeight = unlist(lapply(mk, `[[`, "h")),
       obsAllele = unlist(lapply(mk, `[[`, "obs")), obsOffset = off(nObs),
       markerMu = rep(1, 15), nAllele = nA, alleleOffset = off(nA),
       genoAllele = unlist(lapply(mk, function(m) as.vector(m$geno))),
       nGeno = nG, genoProbOffset = off(nG), genoOffset = off(2L * nG),
       genoProb = unlist(lapply(mk, `[[`, "gp")),
       alleleFreq = unlist(lapply(mk, `[[`, "f")),
       dropoutProb = c(0.05, 0.1, 0.2), dropinProb = dropin,
       knownGeno = rep(-1L, 45), noPeakHeight = 0, fst = fst,
       alleleCount = integer(sum(nA)), nAlleleCount = integer(15))
}
cat(sprintf("alleles per marker: %s\n", paste(vapply(tab, length, 1L), collapse = " ")))
cat(sprintf("combinations: %.0f\n", sum(choose(vapply(tab, length, 1L) + 1, 2)^3)))
for (cfg in list(c(0.05, 0), c(0.05, 0.01), c(0, 0))) {
  a <- build(cfg[1], cfg[2])
  t <- replicate(runs, system.time(r <<- do.call(.C, c("contlikdropC", a,
                                                       PACKAGE = "kestrova")))[["elapsed"]])
  cat(sprintf("dropin %.2f fst %.2f: median %.3f s over %d runs (min %.3f, max %.3f), log lik %.4f\n",
              cfg[1], cfg[2], median(t), runs, min(t), max(t), log(r$lik)))
}
