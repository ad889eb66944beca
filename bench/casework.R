# Benchmark of the casework functions on the example case MC15:
#   - the database search at the Hd parameters on a database of profiles
#     drawn from the UK Caucasian frequencies (profiles per minute);
#   - the non-contributor test in fast mode, and with refits in this session
#     and on all cores through plan(multisession) (speed-up).
#   Rscript bench/casework.R [--profiles 1e6] [--draws 1000] [--seq-draws 50]
#                            [--workers N]
# The refits in this session run on --seq-draws draws and are scaled to
# --draws; the run on all cores takes all --draws.
opt <- list(profiles = "1e6", draws = "1000", `seq-draws` = "50",
            workers = as.character(parallel::detectCores()))
argv <- commandArgs(trailingOnly = TRUE)
for (i in seq_len(length(argv) / 2) * 2 - 1) opt[[sub("^--", "", argv[i])]] <- argv[i + 1]
suppressPackageStartupMessages(library(kestrova))

source(file.path("bench", "mc15.R"))
freqs <- mc15_freqs()
ev <- mc15_evidence()
hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 4, seed = 2024)
hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 4, seed = 2024)
cat(sprintf("MC15, stutter model: log10 LR of K3 %.3f\n", log10_lr(hp, hd)))

# A database of profiles drawn from the frequencies, as a reference table.
n_prof <- as.integer(as.numeric(opt$profiles))
set.seed(1)
markers <- names(ev$markers)
t0 <- proc.time()[["elapsed"]]
db <- do.call(rbind, lapply(markers, function(m) {
  f <- freqs[freqs$marker == m, ]
  draw <- function() sample(as.character(f$allele), n_prof, TRUE, f$frequency)
  data.frame(person = sprintf("P%07d", seq_len(n_prof)), marker = m,
             allele1 = draw(), allele2 = draw(), stringsAsFactors = FALSE)
}))
cat(sprintf("database of %d profiles x %d markers drawn in %.1f s\n", n_prof, length(markers),
            proc.time()[["elapsed"]] - t0))
t <- system.time(s <- database_search(hd, db, refit = 0))[["elapsed"]]
cat(sprintf("database search at the Hd parameters: %.1f s, %.3g profiles per minute\n",
            t, n_prof / t * 60))
cat(sprintf("  best log10 LR %.3f; profiles with log10 LR > 0: %d\n", s$log10_lr[1],
            sum(s$log10_lr > 0)))
rm(db, s)

draws <- as.integer(opt$draws)
t <- system.time(fast <- noncontributor_test(hp, hd, n = draws, fast = TRUE, seed = 1))[["elapsed"]]
cat(sprintf("non-contributor test, fast mode, %d draws: %.2f s; max log10 LR %.3f\n",
            draws, t, max(fast$log10_lr)))
print(fast$exceedance, row.names = FALSE)

seq_draws <- as.integer(opt[["seq-draws"]])
future::plan(future::sequential)
t_seq <- system.time(noncontributor_test(hp, hd, n = seq_draws, seed = 1))[["elapsed"]]
per_draw <- t_seq / seq_draws
workers <- as.integer(opt$workers)
future::plan(future::multisession, workers = workers)
t_par <- system.time(refit <- noncontributor_test(hp, hd, n = draws, seed = 1))[["elapsed"]]
future::plan(future::sequential)
cat(sprintf(paste0("non-contributor test with refits: %.2f s per draw in this session (%d draws), ",
                   "%d draws scaled: %.0f s; on %d workers: %.1f s; speed-up %.1f\n"),
            per_draw, seq_draws, draws, per_draw * draws, workers, t_par,
            per_draw * draws / t_par))
cat(sprintf("  refitted: max log10 LR %.3f, proportion at or above the observed %g\n",
            max(refit$log10_lr), refit$proportion))
print(refit$exceedance, row.names = FALSE)
