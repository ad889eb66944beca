# The two SGM Plus casework mixtures shipped (MC15, MC18) fitted with and
# without degradation and marker efficiencies: maximum log-likelihood,
# penalty, parameter count, AIC and BIC of each hypothesis, and the log10 LR
# of each true contributor.
#   MC15: two contributors, K1 and K3; LR of K3 (Hd: K1 + unknown).
#   MC18: three contributors, K1, K2 and K3; LR of K2 (Hd: K1, K3 + unknown)
#         and of K3 (Hd: K1, K2 + unknown).
#
# Usage: Rscript bench/heights-casework.R   (from the repository, after make install)

suppressPackageStartupMessages(library(kestrova))
x <- function(f) system.file("extdata", f, package = "kestrova")
freqs <- read_frequencies(x("UKCaucasian_freqs.csv"))
evidence <- function(file) {
  suppressMessages(prepare_evidence(read_peaks(x(file)), freqs, read_references(x(file)),
                                    threshold = 50, kit = "SGM_Plus_v2"))
}
cases <- list(
  MC15 = list(ev = evidence("MC15.tsv"), nContr = 2, hp = c("K1", "K3"),
              hd = list(K3 = "K1")),
  MC18 = list(ev = evidence("MC18.tsv"), nContr = 3, hp = c("K1", "K2", "K3"),
              hd = list(K2 = c("K1", "K3"), K3 = c("K1", "K2"))))
models <- list(plain = list(degradation = FALSE, efficiency = FALSE),
               heights = list(degradation = TRUE, efficiency = TRUE))

fit_one <- function(cs, known, model, seed) {
  h <- do.call(hypothesis, c(list(cs$ev, cs$nContr, known = known), model))
  suppressWarnings(fit_hypothesis(h, n_starts = 4, seed = seed))
}

rows <- list()
for (case in names(cases)) {
  cs <- cases[[case]]
  for (m in names(models)) {
    hp <- fit_one(cs, cs$hp, models[[m]], 1)
    ll <- logLik(hp)
    lrs <- vapply(names(cs$hd), function(poi)
      log10_lr(hp, fit_one(cs, cs$hd[[poi]], models[[m]], 2)), 1)
    rows[[length(rows) + 1]] <- data.frame(
      case = case, model = m, loglik = as.numeric(ll), penalty = hp$penalty,
      df = attr(ll, "df"), AIC = AIC(ll), BIC = BIC(ll),
      log10_lr = paste(sprintf("%s %.2f", names(lrs), lrs), collapse = ", "),
      beta = if (is.null(hp$par$beta)) "" else paste(sprintf("%.2f", hp$par$beta), collapse = "/"))
  }
}
out <- do.call(rbind, rows)
print(format(out, digits = 5), row.names = FALSE)
