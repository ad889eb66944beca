# Model validation on the example case and on deliberately misspecified fits.
#
#   demo-hp / demo-hd:  MC15 (see demo.R) under Hp (K1 + K3) and Hd (K1 + an
#                       unknown), stutter model with gamma heights;
#   demo-hd-normal:     the same Hd with the normal law;
#   demo-hd-drop:       the same Hd under the drop-out model (normal law on
#                       relative heights);
#   gamma-as-normal:    a profile simulated from the gamma fit of Hp
#                       (K1 and K3's genotypes), fitted with the normal law;
#   gamma-as-gamma:     the same profile fitted with the gamma law;
#   wide-as-normal:     a profile of a wider range of heights (proportions
#                       0.9 and 0.1, level 5000, gamma scale 100) fitted
#                       with the normal law, and wide-as-gamma, with the
#                       gamma law;
#   unequal-markers:    a profile simulated from the same parameters whose
#                       D2S1338 heights are doubled and FGA's halved (markers
#                       that amplify unequally), fitted without that.
# Every fit is validated with a refitted parametric bootstrap; the script
# prints a table of the statistics and p-values and writes one PNG per case.
#
# Usage: Rscript validation.R [output directory] [bootstrap replicates] [workers]
#        (defaults: the current directory, 99, 4)

suppressPackageStartupMessages(library(kestrova))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else "."
n_boot <- if (length(args) >= 2) as.integer(args[2]) else 99L
workers <- if (length(args) >= 3) as.integer(args[3]) else 4L
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
future::plan(future::multisession, workers = workers)

case_file <- system.file("extdata", "MC15.tsv", package = "kestrova")
peaks <- read_peaks(case_file)
refs <- read_references(case_file)
freqs <- read_frequencies(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
evidence <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))

set.seed(2024)
fit <- function(ev, known, peak = "gamma")
  fit_hypothesis(hypothesis(ev, n_contributors = 2, known = known, peak = peak), n_starts = 4)

hp <- fit(evidence, c("K1", "K3"))
hd <- fit(evidence, "K1")
hd_normal <- fit(evidence, "K1", "normal")

# Profiles simulated from the gamma fit of Hp: K1 and K3 at their genotypes.
simulated <- kestrova:::simulate_profile(hp$hypothesis, hp$par, seed = 7)
sim_ev <- kestrova:::simulated_evidence(evidence, simulated)
unequal <- simulated
amplify <- c(D2S1338 = 2, FGA = 0.5)
for (m in names(amplify))
  unequal$height[unequal$marker == m] <- amplify[[m]] * unequal$height[unequal$marker == m]
unequal <- unequal[unequal$height >= evidence$threshold, ]
uneq_ev <- kestrova:::simulated_evidence(evidence, unequal)
wide <- kestrova:::simulate_profile(hp$hypothesis, list(mx = c(0.9, 0.1), mu = 5000, scale = 100,
                                                        stutter = 0.08), seed = 7)
wide_ev <- kestrova:::simulated_evidence(evidence, wide)

cases <- list(
  "demo-hp" = list(fit = hp, what = "MC15, Hp: K1 + K3, gamma"),
  "demo-hd" = list(fit = hd, what = "MC15, Hd: K1 + unknown, gamma"),
  "demo-hd-normal" = list(fit = hd_normal, what = "MC15, Hd: K1 + unknown, normal"),
  "demo-hd-drop" = list(fit = fit_hypothesis(hypothesis(evidence, n_contributors = 2, known = "K1",
                                                        model = "drop"), n_starts = 4),
                        what = "MC15, Hd: K1 + unknown, drop-out model"),
  "gamma-as-gamma" = list(fit = fit(sim_ev, "K1"),
                          what = "gamma-simulated, K1 + unknown, fitted gamma"),
  "gamma-as-normal" = list(fit = fit(sim_ev, "K1", "normal"),
                           what = "gamma-simulated, K1 + unknown, fitted normal"),
  "wide-as-gamma" = list(fit = fit(wide_ev, "K1"),
                        what = "wide range, gamma-simulated, K1 + unknown, fitted gamma"),
  "wide-as-normal" = list(fit = fit(wide_ev, "K1", "normal"),
                         what = "wide range, gamma-simulated, K1 + unknown, fitted normal"),
  "unequal-markers" = list(fit = fit(uneq_ev, "K1"),
                           what = "D2S1338 x2, FGA x0.5, K1 + unknown, gamma"))

rows <- list()
for (nm in names(cases)) {
  cs <- cases[[nm]]
  t0 <- Sys.time()
  v <- progressr::with_progress(validate_fit(cs$fit, n_boot = n_boot, seed = 1))
  secs <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  png <- file.path(out_dir, sprintf("validation-%s.png", nm))
  plot(v, file = png, main = sprintf("%s: A2 %.2f (bootstrap p %.3g), markers' sum %.1f (p %.3g)",
                                     cs$what, v$statistic, v$p_value, v$marker_sum,
                                     v$p_marker_sum))
  cat(sprintf("\n== %s (%s), %.0f s\n", nm, cs$what, secs))
  print(summary(v))
  rows[[nm]] <- data.frame(case = nm, loglik = round(as.numeric(cs$fit$loglik), 2),
                           peaks = sum(v$pits$peak), no_peak = sum(!v$pits$peak),
                           A2 = round(v$statistic, 3), p_nominal = signif(v$p_nominal, 3),
                           p_boot = signif(v$p_value, 3), marker_sum = round(v$marker_sum, 2),
                           p_marker_sum = signif(v$p_marker_sum, 3),
                           flagged_peaks = nrow(v$flagged_peaks),
                           flagged_markers = paste(v$flagged_markers, collapse = " "),
                           replicates = v$n_ok, seconds = round(secs))
}

# The bootstrap at the fitted parameters only (no refits), for comparison.
plug_in <- validate_fit(hd, n_boot = n_boot, refit = FALSE, seed = 1)
cat(sprintf("\nMC15 Hd without refits: p %.3g (refitted: %.3g); markers' sum p %.3g (refitted: %.3g)\n",
            plug_in$p_value, rows[["demo-hd"]]$p_boot, plug_in$p_marker_sum,
            rows[["demo-hd"]]$p_marker_sum))

table <- do.call(rbind, rows)
rownames(table) <- NULL
cat("\n")
print(table, row.names = FALSE)
utils::write.csv(table, file.path(out_dir, "validation.csv"), row.names = FALSE)
cat(sprintf("\nplots and validation.csv written to %s\n", out_dir))
