# Times fit_hypothesis() on five contributors (one known, four unknown) over
# the 15 benchmark markers (NIST 1036 Caucasian frequencies, every allele of
# the table a position), with the default starts and all threads; prints the
# fit, its time and its number of evaluations.
#   Rscript bench/fit.R [threads]
suppressPackageStartupMessages(library(kestrova))
argv <- commandArgs(trailingOnly = TRUE)
if (length(argv)) options(kestrova.threads = as.integer(argv[1]))
source(file.path("bench", "scenarios.R"))
freqs <- utils::read.csv(file.path("..", "shared", "data", "NIST1036freqs_long.csv"),
                         colClasses = c(allele = "character"))
freqs <- freqs[freqs$population == "Cauc", c("marker", "allele", "frequency")]
tabs <- split(freqs[, c("allele", "frequency")], freqs$marker)
n_alleles <- vapply(tabs, nrow, 1L)
wide <- names(n_alleles)[n_alleles >= 10]
fifteen <- wide[order(n_alleles[wide])][seq_len(15)]
freqs <- freqs[freqs$marker %in% fifteen, ]

# Five contributors under the stutter model with gamma heights.
mx <- c(0.35, 0.25, 0.2, 0.12, 0.08)
set.seed(7)
peaks <- list(); refs <- list()
for (m in fifteen) {
  tab <- freqs[freqs$marker == m, ]
  geno <- lapply(seq_along(mx), function(k) sample(tab$allele, 2, TRUE, tab$frequency))
  refs[[m]] <- data.frame(person = "C1", marker = m, allele1 = geno[[1]][1], allele2 = geno[[1]][2])
  share <- numeric()
  for (k in seq_along(mx)) for (a in geno[[k]]) {
    b <- as.character(as.numeric(a) - 1)
    share[a] <- (if (is.na(share[a])) 0 else share[a]) + mx[k] * 0.92
    share[b] <- (if (is.na(share[b])) 0 else share[b]) + mx[k] * 0.08
  }
  E <- share * 3000 / 2
  h <- stats::rgamma(length(E), shape = E / 12, scale = 12)
  keep <- h >= 50
  peaks[[m]] <- data.frame(marker = m, allele = names(E)[keep], height = round(h[keep]))
}
ev <- suppressMessages(prepare_evidence(do.call(rbind, peaks), freqs, do.call(rbind, refs),
                                        threshold = 50))
h <- hypothesis(ev, 5, known = "C1")
print(h)
par <- list(mx = mx, mu = 3000, scale = 12, stutter = 0.08)
one <- system.time(for (i in 1:5) loglik_hypothesis(h, par))[["elapsed"]] / 5
cat(sprintf("one evaluation: %.4f s (%d threads)\n", one, kestrova:::kestrova_threads()))
# Evaluations counted through a trace of the log-likelihood (the fit's
# starts run in this session under the default sequential plan).
evaluations <- 0
trace(kestrova:::loglik_checked, quote(evaluations <<- evaluations + 1), print = FALSE,
      where = asNamespace("kestrova"))
fit <- fit_hypothesis(h, seed = 1)
untrace(kestrova:::loglik_checked, where = asNamespace("kestrova"))
print(fit)
cat(sprintf("fit: %.1f s, %d evaluations (%.2f ms each)\n", fit$elapsed, evaluations,
            1000 * fit$elapsed / evaluations))
cat(sprintf("true parameters: log-likelihood %.4f\n", as.numeric(loglik_hypothesis(h, par))))
