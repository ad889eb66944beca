# Two PCR replicates of one sample against either alone: for N simulated
# two-person mixtures with a low-template minor (major C1 typed and
# undisputed, minor C2 the person of interest, its alleles near the
# threshold so that each replicate loses some; the 15 markers of the UK
# Caucasian frequencies shipped with the example case), the log10 LR of C2
# from replicate 1, from replicate 2 and from both as replicates, each with
# Hp and Hd fitted, and the ceiling log10 1/P(C2's genotype).
#   Rscript bench/replicates.R [N] [first seed] [mu] [minor proportion] [starts]
suppressPackageStartupMessages(library(kestrova))
source(file.path("tests", "testthat", "helper-rlayer.R"))
argv <- as.numeric(commandArgs(trailingOnly = TRUE))
N <- if (length(argv) >= 1) argv[1] else 20L
first <- if (length(argv) >= 2) argv[2] else 1L
options(kestrova.threads = 1L)

freqs <- utils::read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"),
                         colClasses = c(allele = "character"))[, c("marker", "allele", "frequency")]
markers <- unique(freqs$marker)
minor <- if (length(argv) >= 4) argv[4] else 0.15
starts <- if (length(argv) >= 5) argv[5] else 4
truth <- list(mx = c(1 - minor, minor), mu = if (length(argv) >= 3) argv[3] else 1000,
              scale = 20, stutter = 0.06, threshold = 50)

log10_lr_of <- function(peaks, refs) {
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = truth$threshold))
  hp <- fit_hypothesis(hypothesis(ev, 2, known = c("C1", "C2")), n_starts = starts)
  hd <- fit_hypothesis(hypothesis(ev, 2, known = "C1"), n_starts = starts)
  log10_lr(hp, hd)
}

rows <- lapply(first - 1L + seq_len(N), function(seed) {
  set.seed(seed)
  sim <- simulate_mixture(freqs, markers, truth$mx, truth$mu, truth$scale, truth$stutter,
                          truth$threshold, n_extra = 1, replicates = 2)
  pk <- sim$peaks
  one <- function(r) pk[pk$replicate == r, c("marker", "allele", "height")]
  g <- sim$refs[sim$refs$person == "C2", ]
  # Copies of C2's alleles with a peak (of its 2 x 15).
  minor_seen <- function(r) {
    p <- pk[pk$replicate == r, ]
    seen <- function(a) mapply(function(m, x) any(p$marker == m & p$allele == x), g$marker, a)
    sum(seen(g$allele1)) + sum(seen(g$allele2))
  }
  f <- function(m, a) freqs$frequency[freqs$marker == m & freqs$allele == a]
  ceiling <- -sum(mapply(function(m, a, b) log10(if (a == b) f(m, a)^2 else 2 * f(m, a) * f(m, b)),
                         g$marker, g$allele1, g$allele2))
  set.seed(1000 + seed)
  data.frame(seed = seed, log10_inverse_match = ceiling, minor_alleles_seen_R1 = minor_seen("R1"),
             minor_alleles_seen_R2 = minor_seen("R2"),
             log10_lr_R1 = log10_lr_of(one("R1"), sim$refs),
             log10_lr_R2 = log10_lr_of(one("R2"), sim$refs),
             log10_lr_both = log10_lr_of(pk, sim$refs))
})
tab <- do.call(rbind, rows)
tab$both_larger <- tab$log10_lr_both > pmax(tab$log10_lr_R1, tab$log10_lr_R2)
print(format(tab, digits = 4), row.names = FALSE)
cat(sprintf("\nboth replicates give a larger LR than either alone in %d of %d simulations\n",
            sum(tab$both_larger), nrow(tab)))
dir.create(file.path("out", "bench"), recursive = TRUE, showWarnings = FALSE)
utils::write.csv(tab, file.path("out", "bench", sprintf("replicates-mu%g-minor%g.csv", truth$mu, minor)),
                 row.names = FALSE)
