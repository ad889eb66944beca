# Calibration and power of validate_fit() on simulated two-person SGM Plus
# profiles.
#
# The base model is the fit of MC15 (the example case, kit SGM_Plus_v2,
# threshold 50) under Hd: K1 and one unknown, stutter model with gamma
# heights, no degradation. Four sets of fits, each validated with a
# refitted parametric bootstrap of B replicates (each refit with as many
# starts as the fit, 2):
#
#   null:        N profiles simulated from the base fit (simulate_profile():
#                K1 at its genotype, the unknown drawn from the frequencies,
#                heights, stutter and drop-in at the fitted parameters),
#                each fitted with the same model (correctly specified);
#   null-fixed:  the same, with the unknown's genotypes fixed at K3's, the
#                genotypes of a real person (the check conditional on the
#                genotypes, as in casework where they are what they are);
#   degraded:    M profiles simulated from the base parameters with
#                degradation added (degradation = TRUE, beta per contributor
#                drawn from U(0.5, 0.8), the factor per 100 bases above the
#                kit's shortest fragment), fitted without degradation; the
#                gain in log-likelihood of the fit with degradation is
#                reported beside them;
#   degraded-fitted: K profiles simulated as the degraded ones, fitted with
#                degradation (correctly specified, with the two further
#                parameters).
#
# For each fit it records the p-values of the Anderson-Darling distance of
# the test's PITs (p_ad), of the sum of the markers' distances
# (p_marker_sum), of the size trend (p_trend, one-sided: heights falling
# with size), of the spread trend (p_spread, two-sided), and, for
# comparison, of the distance of the posterior
# predictive PITs that this check used before (p_posterior). It prints the
# deciles of each set of p-values, a Kolmogorov-Smirnov test against
# U(0, 1) and the rejection rates; and for the degraded set the rejection
# rates and the size-trend z.
#
# Cases and cost: N = 30, M = 10, B = 99, K = 0 on 4 workers, 70 fits and
# 6,930 refitted replicates, took 832 s wall and 3,134 s of the workers'
# time; K = 20, B = 49 (N = M = 0, seed 2), 20 fits and 980 replicates,
# took 538 s wall and 2,064 s of the workers' time.
#
# Then R profiles simulated from the base fit are transformed at its own
# parameters (no fit), where the test's statistics follow their reference
# laws exactly; R = 100 took 10 s on 4 workers.
#
# Usage: Rscript inst/scripts/validate-calibration.R [output directory] [N] [M] [B] [workers] [seed] [K] [R]
#        (defaults: the current directory, 30, 10, 99, 4, 1, 0, 100)

suppressPackageStartupMessages(library(kestrova))
args <- commandArgs(trailingOnly = TRUE)
arg <- function(i, default) if (length(args) >= i) args[i] else default
out <- arg(1, ".")
n_null <- as.integer(arg(2, 30))
n_degraded <- as.integer(arg(3, 10))
n_boot <- as.integer(arg(4, 99))
workers <- as.integer(arg(5, 4))
seed <- as.integer(arg(6, 1))
n_fitted <- as.integer(arg(7, 0))
dir.create(out, showWarnings = FALSE, recursive = TRUE)

x <- function(f) system.file("extdata", f, package = "kestrova")
case <- read.delim(x("MC15.tsv"))
freqs <- read_frequencies(x("UKCaucasian_freqs.csv"))
refs <- read_references(x("MC15.tsv"))
peaks <- case[case$height > 0, c("marker", "allele", "height")]
evidence <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50, kit = "SGM_Plus_v2"))
n_starts <- 2
base <- fit_hypothesis(hypothesis(evidence, 2, known = "K1"), n_starts = n_starts, seed = seed)
cat("base fit (MC15, Hd: K1 + unknown):\n")
print(round(coef(base), 4))

k3 <- refs[refs$person == "K3", ]
k3_genotypes <- data.frame(contributor = "U1", marker = k3$marker, allele1 = k3$allele1,
                           allele2 = k3$allele2)

set.seed(seed)
beta <- matrix(stats::runif(2 * n_degraded, 0.5, 0.8), ncol = 2)
beta_fitted <- matrix(stats::runif(2 * n_fitted, 0.5, 0.8), ncol = 2)
cases <- c(lapply(seq_len(n_null), function(i) list(set = "null", i = i)),
           lapply(seq_len(n_null), function(i) list(set = "null-fixed", i = i)),
           lapply(seq_len(n_degraded), function(i) list(set = "degraded", i = i, beta = beta[i, ])),
           lapply(seq_len(n_fitted), function(i)
             list(set = "degraded-fitted", i = i, beta = beta_fitted[i, ])))

one_case <- function(cs, base, evidence, k3_genotypes, n_boot, n_starts) {
  hyp <- base$hypothesis
  t0 <- proc.time()
  if (cs$set %in% c("degraded", "degraded-fitted")) {
    truth <- update(hyp, degradation = TRUE)
    par <- c(base$par, list(beta = cs$beta))
    pk <- simulate_profile(truth, par)
    if (cs$set == "degraded-fitted") hyp <- truth
  } else {
    pk <- simulate_profile(hyp, base$par,
                           genotypes = if (cs$set == "null-fixed") k3_genotypes)
  }
  ev <- kestrova:::simulated_evidence(evidence, pk)
  h <- update(hyp, evidence = ev)
  fit <- suppressWarnings(fit_hypothesis(h, n_starts = n_starts))
  gain <- if (cs$set == "degraded")
    as.numeric(suppressWarnings(fit_hypothesis(update(h, degradation = TRUE),
                                               n_starts = n_starts))$loglik) -
      as.numeric(fit$loglik) else NA_real_
  v <- suppressMessages(validate_fit(fit, n_boot = n_boot))
  data.frame(set = cs$set, case = cs$i, peaks = sum(v$pits$peak), tested = sum(v$pits$tested),
             ad = v$statistic, p_ad = v$p_value, p_ad_nominal = v$p_nominal,
             p_marker_sum = v$p_marker_sum, size_z = v$size_trend, p_trend = v$p_trend,
             p_trend_nominal = v$p_trend_nominal, spread_z = v$spread_trend, p_spread = v$p_spread,
             p_posterior = v$p_posterior,
             flag = v$degradation_flag, loglik_gain = gain, replicates = v$n_ok,
             cpu = (proc.time() - t0)[["elapsed"]])
}

future::plan(future::multisession, workers = workers)
wall <- system.time(
  rows <- kestrova:::parallel_map(cases, one_case, base = base, evidence = evidence,
                                  k3_genotypes = k3_genotypes, n_boot = n_boot,
                                  n_starts = n_starts, call = "validate-calibration",
                                  item = "case"))
# At the true parameters (no fit): R profiles simulated from the base fit
# and transformed at its own parameters. The test's statistics should then
# follow their reference laws exactly (nominal A^2 p-values uniform, the two
# trends standard normal); the posterior predictive PITs' nominal p-values
# show how far those PITs are from that.
n_known <- as.integer(arg(8, 100))
if (n_known > 0) {
  known <- kestrova:::parallel_map(seq_len(n_known), function(i, base, evidence) {
    hyp <- base$hypothesis
    pk <- simulate_profile(hyp, base$par)
    p <- kestrova:::position_pits(update(hyp, evidence = kestrova:::simulated_evidence(evidence, pk)),
                                  base$par)
    t <- p$tested
    c(p_ad = kestrova:::ad_p_value(kestrova:::anderson_darling(p$test_pit[t], p$test_upper[t])),
      p_posterior = kestrova:::ad_p_value(attr(p, "posterior_statistic")),
      size_z = kestrova:::size_trend(p), spread_z = kestrova:::spread_trend(p))
  }, base = base, evidence = evidence, call = "validate-calibration", item = "profile")
  known <- do.call(rbind, known)
  cat(sprintf("\n== at the true parameters: %d profiles simulated from the base fit\n", n_known))
  print(rbind(
    `nominal p, test's PITs` = c(stats::quantile(known[, "p_ad"], 1:9 / 10),
                                 ks_p = stats::ks.test(known[, "p_ad"], "punif")$p.value),
    `nominal p, posterior predictive PITs` = c(stats::quantile(known[, "p_posterior"], 1:9 / 10),
                                               ks_p = stats::ks.test(known[, "p_posterior"], "punif")$p.value),
    `size trend, Phi(z)` = c(stats::quantile(stats::pnorm(known[, "size_z"]), 1:9 / 10),
                             ks_p = stats::ks.test(known[, "size_z"], "pnorm")$p.value),
    `spread trend, Phi(z)` = c(stats::quantile(stats::pnorm(known[, "spread_z"]), 1:9 / 10),
                               ks_p = stats::ks.test(known[, "spread_z"], "pnorm")$p.value)),
    digits = 2)
}
future::plan(future::sequential)
tab <- do.call(rbind, rows)
if (is.null(tab)) quit(save = "no")
utils::write.csv(tab, file.path(out, "validate-calibration.csv"), row.names = FALSE)

p_cols <- c("p_ad", "p_marker_sum", "p_trend", "p_spread", "p_posterior")
for (s in c("null", "null-fixed", "degraded-fitted")) {
  d <- tab[tab$set == s, ]
  if (!nrow(d)) next
  cat(sprintf("\n== %s: %d correctly specified fits, %d replicates each\n", s, nrow(d), n_boot))
  dec <- t(vapply(p_cols, function(p) stats::quantile(d[[p]], 1:9 / 10, names = FALSE),
                  numeric(9)))
  colnames(dec) <- sprintf("q%d", 1:9 * 10)
  ks <- vapply(p_cols, function(p) suppressWarnings(stats::ks.test(d[[p]], "punif"))$p.value, 1)
  print(cbind(round(dec, 2), ks_p = signif(ks, 2),
              `p<=0.05` = vapply(p_cols, function(p) mean(d[[p]] <= 0.05), 1),
              `p<=0.10` = vapply(p_cols, function(p) mean(d[[p]] <= 0.10), 1),
              min = vapply(p_cols, function(p) min(d[[p]]), 1),
              max = vapply(p_cols, function(p) max(d[[p]]), 1)))
  cat(sprintf("size trend z: mean %.2f, sd %.2f\n", mean(d$size_z), stats::sd(d$size_z)))
}
d <- tab[tab$set == "degraded", ]
if (nrow(d)) {
  cat(sprintf("\n== degraded: %d fits without degradation of profiles simulated with it\n", nrow(d)))
  print(data.frame(case = d$case, beta1 = round(beta[d$case, 1], 2), beta2 = round(beta[d$case, 2], 2),
                   loglik_gain = round(d$loglik_gain, 1), size_z = round(d$size_z, 2),
                   p_trend = d$p_trend, p_ad = d$p_ad, p_marker_sum = d$p_marker_sum,
                   p_posterior = d$p_posterior, flag = d$flag), row.names = FALSE)
  cat("rejection rates:\n")
  print(rbind(`p<=0.05` = vapply(p_cols, function(p) mean(d[[p]] <= 0.05), 1),
              `p<=0.10` = vapply(p_cols, function(p) mean(d[[p]] <= 0.10), 1)))
}
cat(sprintf("\n%d fits, %d replicates each; %.0f s wall, %.0f s CPU in the workers (%d workers)\n",
            nrow(tab), n_boot, wall[["elapsed"]], sum(tab$cpu), workers))
