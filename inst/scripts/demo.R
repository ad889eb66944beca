# The example case: a two-person bloodstain mixture over 10 SGM Plus markers
# (MC15), UK Caucasian allele frequencies, and three typed persons K1, K2, K3.
# K1 is taken as an undisputed contributor (the victim, say) and K3 as the
# suspect:
#   Hp: the contributors are K1 and K3
#   Hd: the contributors are K1 and an unknown person
# The script fits both hypotheses under the stutter model with gamma peak
# heights, prints the fitted
# parameters, the maximum log-likelihoods and the log10 likelihood ratio,
# repeats the comparison with K2 as the suspect, fits Hp and Hd again with
# degradation (SGM Plus fragment sizes) and per-marker amplification
# efficiencies, and writes a plot of observed against expected peak heights
# under Hp for both models; last, the LRs against relatives of K3 and the
# 99% lower bound of the LR for the sampling uncertainty of the frequencies.
#
# Usage: Rscript demo.R [output directory]   (default: the current directory)

suppressPackageStartupMessages(library(kestrova))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# The file gives the peaks and, as allele copies per row, the references;
# rows of height 0 are alleles of the references that were not seen.
case_file <- system.file("extdata", "MC15.tsv", package = "kestrova")
peaks <- read_peaks(case_file)
refs <- read_references(case_file)
freqs <- read_frequencies(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))

threshold <- 50
evidence <- prepare_evidence(peaks, freqs, refs, threshold = threshold, kit = "SGM_Plus_v2")
print(evidence)

cat("\nmodel: stutter, drop-out below the threshold, drop-in; gamma peak heights\n")

set.seed(2024)
fit <- function(known, label, degradation = FALSE, efficiency = FALSE) {
  h <- hypothesis(evidence, n_contributors = 2, known = known, model = "stutter", peak = "gamma",
                  dropin_prob = 0.05, dropin_rate = 0.01, degradation = degradation,
                  efficiency = efficiency)
  f <- fit_hypothesis(h, n_starts = 4)
  cat(sprintf("\n%s\n", label))
  print(f)
  f
}
hp <- fit(c("K1", "K3"), "Hp: K1 and the suspect K3")
hd <- fit("K1", "Hd: K1 and an unknown person")
hp2 <- fit(c("K1", "K2"), "Hp': K1 and K2 (K2 as the suspect instead)")

lr <- log10_lr(hp, hd)
lr2 <- log10_lr(hp2, hd)
cat(sprintf("\nlog10 LR, suspect K3: %.3f  (LR = %.3g)\n", lr, 10^lr))
cat(sprintf("log10 LR, suspect K2: %.3f\n", lr2))
cat(sprintf("per-marker log10 LR, suspect K3:\n"))
print(round((attr(hp$loglik, "per_marker") - attr(hd$loglik, "per_marker")) / log(10), 3))
cat(sprintf("total fitting time: %.1f s\n", hp$elapsed + hd$elapsed + hp2$elapsed))

cat("\nThe same with degradation and per-marker amplification efficiencies:\n")
hp_h <- fit(c("K1", "K3"), "Hp: K1 and K3, degradation and efficiencies", TRUE, TRUE)
hd_h <- fit("K1", "Hd: K1 and an unknown person, degradation and efficiencies", TRUE, TRUE)
lr_h <- log10_lr(hp_h, hd_h)
cat(sprintf("\nlog10 LR, suspect K3, with degradation and efficiencies: %.3f\n", lr_h))
print(round((attr(hp_h$loglik, "per_marker") - attr(hd_h$loglik, "per_marker")) / log(10), 3))
print(AIC(hp, hp_h))

# Observed (bars) against expected peak heights under the fitted Hp: red
# points without the height factors, blue triangles with degradation and
# efficiencies.
eh <- expected_heights(hp)
eh_h <- expected_heights(hp_h)
png_file <- file.path(out_dir, "demo-expected-heights.png")
type <- if (capabilities("cairo")) "cairo" else if (capabilities("png")) "Xlib" else "cairo"
grDevices::png(png_file, width = 1600, height = 900, res = 110, type = type)
op <- graphics::par(mfrow = c(2, 5), mar = c(4, 3.2, 2.2, 0.5), mgp = c(2, 0.6, 0),
                    oma = c(0, 0, 2.5, 0))
for (m in unique(eh$marker)) {
  d <- eh[eh$marker == m, ]
  dh <- eh_h[eh_h$marker == m, ]
  ymax <- max(c(d$observed, d$expected, dh$expected, threshold)) * 1.12
  col <- ifelse(d$carried > 0, "grey55", "grey85")
  x <- graphics::barplot(d$observed, names.arg = d$allele, col = col, border = NA,
                         ylim = c(0, ymax), main = m, las = 2, cex.names = 0.85,
                         ylab = if (m == eh$marker[1]) "height (RFU)" else "")
  graphics::points(x, d$expected, pch = 19, col = "firebrick", cex = 1.1)
  graphics::points(x, dh$expected, pch = 17, col = "navy", cex = 1.1)
  graphics::abline(h = threshold, lty = 2, col = "steelblue")
}
graphics::mtext(sprintf(
  "MC15 under Hp (K1 + K3): observed (bars; dark = allele carried); expected: plain model (red, log10 LR %.2f), with degradation and efficiencies (blue, log10 LR %.2f)",
  lr, lr_h), outer = TRUE, cex = 0.9)
graphics::par(op)
invisible(grDevices::dev.off())
cat(sprintf("plot written to %s\n", png_file))

# Who the unknown contributor of Hd is likely to be: its most probable
# genotypes under the fitted Hd parameters.
cat("\nDeconvolution under Hd:\n")
print(deconvolve(hd, top = 3))

# K3 among the 361 NIST Caucasians (MC15's markers) as a database: the LR
# of every profile at the Hd parameters, the best three refitted.
nist <- read.csv(system.file("extdata", "NIST1036_Caucasian_SGMPlus.csv", package = "kestrova"),
                 colClasses = "character", check.names = FALSE)
db <- do.call(rbind, lapply(unique(sub("\\.[12]$", "", names(nist)[-1])), function(m)
  data.frame(person = nist$Sample, marker = toupper(m),
             allele1 = nist[[paste0(m, ".1")]], allele2 = nist[[paste0(m, ".2")]])))
db <- rbind(db, refs[refs$person == "K3", ])
cat("\nDatabase search, NIST Caucasians and K3:\n")
print(database_search(hd, db, refit = 3), n = 5)

# 1000 random persons in place of K3, at the Hd parameters.
nc_file <- file.path(out_dir, "demo-noncontributors.png")
cat("\n")
print(noncontributor_test(hp, hd, n = 1000, fast = TRUE, seed = 1, plot = nc_file))

# The alternative donor a relative of K3 instead of an unrelated person:
# Hd fitted again with its unknown contributor related to K3.
cat("\nLikelihood ratios against an unrelated person and relatives of K3:\n")
print(lr_relatives(hp, hd, of = "K3"))

# The sampling uncertainty of the UK Caucasian frequencies (the file gives
# the allele counts): the 99% one-sided lower bound of the LR.
cat("\n")
print(lr_interval(hp, hd, level = 0.99, n = 1000, seed = 1))
