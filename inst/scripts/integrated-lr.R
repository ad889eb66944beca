# The integrated LR (fit_hypothesis(method = "integrate"), default priors)
# beside the maximum-likelihood LR on the cases shipped with the package:
#   MC15 (the demo): two contributors, K1 and K3; LR of K3 (Hd: K1 + unknown).
#   ESX17 10-A2_F2.2 (the README's case): A2 and F2; LR of F2 (Hd: A2 + unknown).
#   MC18: three contributors K1, K2, K3; LR of K2 (Hd: K1, K3 + unknown)
#         and of K3 (Hd: K1, K2 + unknown).
# Each with the plain stutter model and with degradation. Per case: ML and
# integrated log10 LR, its Monte Carlo standard error, the Laplace log10 LR,
# the importance draws and likelihood evaluations of both integrations, and
# the elapsed seconds of the ML fits and of the integrated ones (which
# include their ML fits). Writes integrated-lr.csv to the directory given.
#
# Usage: Rscript inst/scripts/integrated-lr.R out/integrated   (after make install)

suppressPackageStartupMessages(library(kestrova))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "."
dir.create(out, showWarnings = FALSE, recursive = TRUE)
x <- function(f) system.file("extdata", f, package = "kestrova")
freqs <- read_frequencies(x("UKCaucasian_freqs.csv"))
sgm <- function(file) suppressMessages(prepare_evidence(read_peaks(x(file)), freqs, read_references(x(file)),
                                                        threshold = 50, kit = "SGM_Plus_v2"))
esx17 <- suppressMessages(prepare_evidence(
  read_peaks(x("strvalidator_set5.csv"), samples = "10-A2_F2.2"),
  read_frequencies(x("strvalidator_database_ESX17Hill_SGMNorway.txt"), population = "ESX 17 Hill"),
  read_references(x(c("strvalidator_ref51.csv", "strvalidator_ref52.csv"))),
  threshold = 50, kit = "ESX17"))
cases <- list(
  list(case = "MC15", ev = sgm("MC15.tsv"), C = 2, hp = c("K1", "K3"), hd = "K1", poi = "K3"),
  list(case = "ESX17", ev = esx17, C = 2, hp = c("A2", "F2"), hd = "A2", poi = "F2"),
  list(case = "MC18", ev = sgm("MC18.tsv"), C = 3, hp = c("K1", "K2", "K3"), hd = c("K1", "K3"), poi = "K2"),
  list(case = "MC18", ev = sgm("MC18.tsv"), C = 3, hp = c("K1", "K2", "K3"), hd = c("K1", "K2"), poi = "K3"))

rows <- list()
for (cs in cases) for (degradation in c(FALSE, TRUE)) {
  h <- lapply(list(cs$hp, cs$hd), function(k) hypothesis(cs$ev, cs$C, known = k, degradation = degradation))
  t_ml <- system.time(ml <- lapply(h, fit_hypothesis, n_starts = 4, seed = 1))[["elapsed"]]
  t_ig <- system.time(ig <- lapply(h, fit_hypothesis, n_starts = 4, seed = 1,
                                   method = "integrate"))[["elapsed"]]
  lr <- log10_lr(ig[[1]], ig[[2]])
  rows[[length(rows) + 1]] <- data.frame(
    case = cs$case, person = cs$poi, degradation = degradation,
    n_par_hd = length(ig[[2]]$theta),
    ml_log10_lr = log10_lr(ml[[1]], ml[[2]]), integrated_log10_lr = as.numeric(lr),
    mc_se = attr(lr, "se"), laplace_log10_lr = attr(lr, "laplace"),
    draws = sum(vapply(ig, function(f) f$integrated$n_draws, 1)),
    evaluations = sum(vapply(ig, function(f) f$integrated$n_eval, 1)),
    seconds_ml = t_ml, seconds_integrated = t_ig)
  print(rows[[length(rows)]], digits = 4)
}
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(out, "integrated-lr.csv"), row.names = FALSE)
print(tab, digits = 4)
