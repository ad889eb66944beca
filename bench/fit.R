# Times fit_hypothesis() on five contributors (one known, four unknown) over
# the 15 benchmark markers (NIST 1036 Caucasian frequencies, every allele of
# the table a position), with the default starts and all threads; prints the
# fit, its time and its number of evaluations. With --degradation, the
# case of bench/fit-case.R simulated with degradation, fitted with it.
#   Rscript bench/fit.R [threads] [--degradation]
suppressPackageStartupMessages(library(kestrova))
argv <- commandArgs(trailingOnly = TRUE)
source(file.path("bench", "fit-case.R"))
freq_path <- file.path("..", "shared", "data", "NIST1036freqs_long.csv")
degraded <- "--degradation" %in% argv
argv <- setdiff(argv, "--degradation")
if (length(argv)) options(kestrova.threads = as.integer(argv[1]))
mx <- c(0.35, 0.25, 0.2, 0.12, 0.08)
ev <- if (degraded) degraded_fit_case_evidence(freq_path) else fit_case_evidence(freq_path)
h <- hypothesis(ev, 5, known = "C1", degradation = degraded)
print(h)
par <- list(mx = mx, mu = 3000, scale = 12, stutter = 0.08,
            beta = if (degraded) c(0.8, 0.7, 0.9, 0.6, 0.75))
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
