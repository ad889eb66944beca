# The coverage of lr_interval()'s lower bound. A small case (four markers of
# the example case MC15, Hp: K1 + K3 against Hd: K1 + an unknown person) at
# fixed parameters (the fits of Hp and Hd with the UK Caucasian frequencies,
# taken as the population's); databases of N persons drawn from that
# population (2N allele copies per marker, multinomial), each giving the
# frequencies, the counts and min_freq = "5/2N" for an allele it lacks;
# for each database the 99% lower bound of the log10 LR at the same
# parameters. The bound should lie below the log10 LR at the population's
# frequencies in at least 99% of databases (97.5% to 100% is the range
# the check accepts).
#
# Usage: Rscript interval-coverage.R [databases per size] [draws per bound] [workers] [output csv]
#   (defaults 1000, 500, 4, no file)

suppressPackageStartupMessages(library(kestrova))
args <- commandArgs(trailingOnly = TRUE)
n_db <- if (length(args) >= 1) as.integer(args[1]) else 1000L
n_draws <- if (length(args) >= 2) as.integer(args[2]) else 500L
workers <- if (length(args) >= 3) as.integer(args[3]) else 4L
out_csv <- if (length(args) >= 4) args[4] else NULL
sizes <- c(200, 1000)
level <- 0.99

case <- example_case()
markers <- c("D8S1179", "D21S11", "D18S51", "FGA")
peaks <- case$peaks[case$peaks$marker %in% markers, ]
refs <- case$refs[case$refs$marker %in% markers, ]
population <- case$freqs[case$freqs$marker %in% markers, c("marker", "allele", "frequency")]
options(kestrova.threads = 1)

# Pooled positions: the same positions (the profile's and references'
# alleles, the rest pooled) whatever alleles a database happens to hold.
evidence_of <- function(freqs)
  suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = case$threshold,
                                    min_freq = "5/2N"))
side <- function(ev, known) hypothesis(ev, 2, known = known, pool = TRUE)

# A fit at fixed parameters: the hypothesis on another database's evidence
# evaluated at the parameters of the population's fit.
fixed_fit <- function(hyp, par)
  structure(list(hypothesis = hyp, par = par, loglik = loglik_hypothesis(hyp, par),
                 start_logliks = 0), class = "kestrova_fit")

pop_freqs <- population
pop_freqs$count <- pop_freqs$frequency * 1e6
ev_pop <- evidence_of(pop_freqs)
set.seed(2024)
hp_pop <- fit_hypothesis(side(ev_pop, c("K1", "K3")), n_starts = 3)
hd_pop <- fit_hypothesis(side(ev_pop, "K1"), n_starts = 3)
true_lr <- log10_lr(hp_pop, hd_pop)
cat(sprintf("population log10 LR at the fitted parameters: %.4f\n", true_lr))

one_database <- function(N) {
  db <- do.call(rbind, lapply(markers, function(m) {
    p <- population[population$marker == m, ]
    cnt <- as.vector(stats::rmultinom(1, 2 * N, p$frequency))
    keep <- cnt > 0
    data.frame(marker = m, allele = p$allele[keep], frequency = cnt[keep] / (2 * N),
               count = cnt[keep])
  }))
  ev <- evidence_of(db)
  hp <- fixed_fit(side(ev, c("K1", "K3")), hp_pop$par)
  hd <- fixed_fit(side(ev, "K1"), hd_pop$par)
  iv <- lr_interval(hp, hd, level = level, n = n_draws)
  c(point = iv$point, lower = iv$lower, se = iv$se)
}

future::plan(future::multisession, workers = workers)
set.seed(1)
rows <- lapply(sizes, function(N) {
  t <- system.time(res <- do.call(rbind, future.apply::future_lapply(
    seq_len(n_db), function(i) one_database(N), future.seed = TRUE)))
  covered <- res[, "lower"] < true_lr
  ci <- stats::binom.test(sum(covered), n_db)$conf.int
  data.frame(N = N, databases = n_db, draws = n_draws, covered = sum(covered),
             coverage = mean(covered), ci_low = ci[1], ci_high = ci[2],
             point_below_true = mean(res[, "point"] < true_lr),
             mean_point = mean(res[, "point"]), mean_lower = mean(res[, "lower"]),
             mean_se = mean(res[, "se"]), true_log10_lr = true_lr, seconds = t[["elapsed"]])
})
future::plan(future::sequential)
tab <- do.call(rbind, rows)
print(tab, digits = 4, row.names = FALSE)
ok <- tab$coverage >= 0.975
cat(sprintf("coverage in [0.975, 1]: %s\n", paste(sprintf("N = %d %s", tab$N,
                                                          ifelse(ok, "yes", "NO")), collapse = ", ")))
if (!is.null(out_csv)) utils::write.csv(tab, out_csv, row.names = FALSE)
