# Two PCR replicates of one sample against either alone: for N simulated
# two-person mixtures with a low-template minor (major C1 typed and
# undisputed, minor C2 the person of interest, its alleles near the
# threshold so that each replicate loses some; the 15 markers of the UK
# Caucasian frequencies shipped with the example case), the log10 LR of C2
# from replicate 1, from replicate 2 and from both as replicates, each with
# Hp and Hd fitted and at the true parameters, and the ceiling
# log10 1/P(C2's genotype).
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

# The log10 LR of C2 with fitted parameters and at the true ones.
log10_lr_of <- function(peaks, refs) {
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = truth$threshold))
  hp <- hypothesis(ev, 2, known = c("C1", "C2"))
  hd <- hypothesis(ev, 2, known = "C1")
  par <- truth[c("mx", "mu", "scale", "stutter")]
  at_truth <- (as.numeric(loglik_hypothesis(hp, par)) - as.numeric(loglik_hypothesis(hd, par))) /
    log(10)
  c(fitted = log10_lr(fit_hypothesis(hp, n_starts = starts), fit_hypothesis(hd, n_starts = starts)),
    truth = at_truth)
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
  r1 <- log10_lr_of(one("R1"), sim$refs)
  r2 <- log10_lr_of(one("R2"), sim$refs)
  both <- log10_lr_of(pk, sim$refs)
  data.frame(seed = seed, log10_inverse_match = ceiling, seen_R1 = minor_seen("R1"),
             seen_R2 = minor_seen("R2"), R1 = r1[["fitted"]], R2 = r2[["fitted"]],
             both = both[["fitted"]], R1_true = r1[["truth"]], R2_true = r2[["truth"]],
             both_true = both[["truth"]])
})
tab <- do.call(rbind, rows)
tab$larger <- tab$both > pmax(tab$R1, tab$R2)
tab$larger_true <- tab$both_true > pmax(tab$R1_true, tab$R2_true)
cat(sprintf("mu %g, proportions %s, %d starts per fit; log10 LR of C2 (seen: copies of C2's alleles with a peak)\n",
            truth$mu, paste(truth$mx, collapse = "/"), starts))
print(format(tab, digits = 4), row.names = FALSE)
cat(sprintf("\nboth replicates give a larger LR than either alone in %d of %d simulations (%d of %d at the true parameters)\n",
            sum(tab$larger), nrow(tab), sum(tab$larger_true), nrow(tab)))
dir.create(file.path("out", "bench"), recursive = TRUE, showWarnings = FALSE)
utils::write.csv(tab, file.path("out", "bench", sprintf("replicates-mu%g-minor%g.csv", truth$mu, minor)),
                 row.names = FALSE)
