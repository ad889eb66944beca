# A start of the validation study of integrated against maximised LRs: N
# simulated two-person SGM Plus mixtures with degradation, the contributors
# drawn from the NIST 1036 Caucasian genotypes shipped with the package,
# minor proportions from 0.1 to 0.4; for each, the LR of the true minor
# contributor (Hp: major + minor) and of one NIST person who did not
# contribute (Hp: major + that person), both against Hd (major + unknown),
# maximised (Hp refitted for each person) and integrated (default priors).
# Writes the LRs (validation-integrated.csv) and their performance
# (lr_performance(): Cllr, Cllr_min, misleading rates, Tippett and
# cross-entropy plots) for both kinds of LR to the directory given, and
# prints the CPU time. Larger studies (3 and 4 persons, GlobalFiler) are
# not here yet.
#
# Usage: Rscript inst/scripts/validation-integrated.R out/validation-integrated [N] [seed]

suppressPackageStartupMessages(library(kestrova))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[1] else "."
n_mix <- if (length(args) >= 2) as.integer(args[2]) else 50L
seed <- if (length(args) >= 3) as.integer(args[3]) else 1L
dir.create(out, showWarnings = FALSE, recursive = TRUE)
x <- function(f) system.file("extdata", f, package = "kestrova")
wide <- read.csv(x("NIST1036_Caucasian_SGMPlus.csv"), colClasses = "character", check.names = FALSE)
markers <- unique(sub("\\.[12]$", "", names(wide)[-1]))
# The frequency table on the genotypes' markers (the kit's SGM Plus ones).
freqs <- read.csv(x("UKCaucasian_freqs.csv"))
freqs <- freqs[toupper(freqs$marker) %in% toupper(markers), ]
genotypes_of <- function(persons, labels = persons) {
  do.call(rbind, lapply(markers, function(m) {
    rows <- match(persons, wide$Sample)
    data.frame(contributor = labels, marker = if (m == "vWA") "VWA" else m,
               allele1 = wide[[paste0(m, ".1")]][rows], allele2 = wide[[paste0(m, ".2")]][rows])
  }))
}
as_refs <- function(g) setNames(g, c("person", "marker", "allele1", "allele2"))

set.seed(seed)
rows <- list()
cpu <- system.time(for (i in seq_len(n_mix)) {
  persons <- sample(wide$Sample, 3)
  minor <- runif(1, 0.1, 0.4)
  par <- list(mx = c(1 - minor, minor), mu = runif(1, 800, 2500), scale = runif(1, 15, 40),
              stutter = runif(1, 0.05, 0.1), beta = runif(2, 0.6, 0.95))
  g <- genotypes_of(persons[1:2], c("major", "minor"))
  peaks <- simulate_profile(freqs, par, genotypes = g, threshold = 50, kit = "SGM_Plus_v2",
                            degradation = TRUE)
  refs <- as_refs(genotypes_of(persons, c("major", "minor", "other")))
  ev <- suppressMessages(prepare_evidence(peaks[, c("marker", "allele", "height")], freqs, refs,
                                          threshold = 50, kit = "SGM_Plus_v2"))
  fit <- function(known, method)
    suppressWarnings(fit_hypothesis(hypothesis(ev, 2, known = known, degradation = TRUE),
                                    n_starts = 3, seed = i, method = method))
  hd <- lapply(c(ml = "optimise", ig = "integrate"), function(m) fit("major", m))
  for (who in c("minor", "other")) {
    hp <- lapply(c(ml = "optimise", ig = "integrate"), function(m) fit(c("major", who), m))
    lr <- log10_lr(hp$ig, hd$ig)
    rows[[length(rows) + 1]] <- data.frame(
      mixture = i, minor = minor, person = who, contributor = who == "minor",
      ml_log10_lr = log10_lr(hp$ml, hd$ml), integrated_log10_lr = as.numeric(lr),
      mc_se = attr(lr, "se"),
      # Whether both integrations reached their target (the fits' warnings
      # are silenced above).
      converged = hp$ig$integrated$converged && hd$ig$integrated$converged)
  }
  cat(sprintf("mixture %d of %d done\n", i, n_mix))
})
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(out, "validation-integrated.csv"), row.names = FALSE)
for (kind in c("ml", "integrated")) {
  v <- tab[[paste0(kind, "_log10_lr")]]
  perf <- lr_performance(v[tab$contributor], v[!tab$contributor])
  cat(sprintf("\n%s LRs:\n", kind))
  print(perf)
  plot(perf, "tippett", file = file.path(out, sprintf("tippett-%s.png", kind)))
  plot(perf, "ece", file = file.path(out, sprintf("ece-%s.png", kind)))
}
cat(sprintf("\n%d mixtures, %.0f s CPU\n", n_mix, cpu[["user.self"]]))
