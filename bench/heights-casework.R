# The two SGM Plus casework mixtures shipped (MC15, MC18) and an ESX17
# two-person mixture (10-A2_F2.2) fitted without and with degradation and
# marker efficiencies, and with a stutter proportion per marker besides:
# maximum log-likelihood,
# penalty, parameter count, AIC and BIC of each hypothesis, and the log10 LR
# of each true contributor.
#   MC15: two contributors, K1 and K3; LR of K3 (Hd: K1 + unknown).
#   MC18: three contributors, K1, K2 and K3; LR of K2 (Hd: K1, K3 + unknown)
#         and of K3 (Hd: K1, K2 + unknown).
#   ESX17: two contributors, A2 and F2; LR of F2 (Hd: A2 + unknown).
#
# Usage: Rscript bench/heights-casework.R   (from the repository, after make install)

suppressPackageStartupMessages(library(kestrova))
x <- function(f) system.file("extdata", f, package = "kestrova")
freqs <- read_frequencies(x("UKCaucasian_freqs.csv"))
evidence <- function(file) {
  suppressMessages(prepare_evidence(read_peaks(x(file)), freqs, read_references(x(file)),
                                    threshold = 50, kit = "SGM_Plus_v2"))
}
esx17 <- suppressMessages(prepare_evidence(
  read_peaks(x("strvalidator_set5.csv"), samples = "10-A2_F2.2"),
  read_frequencies(x("strvalidator_database_ESX17Hill_SGMNorway.txt"), population = "ESX 17 Hill"),
  read_references(x(c("strvalidator_ref51.csv", "strvalidator_ref52.csv"))),
  threshold = 50, kit = "ESX17"))
cases <- list(
  MC15 = list(ev = evidence("MC15.tsv"), n_contributors = 2, hp = c("K1", "K3"),
              hd = list(K3 = "K1")),
  MC18 = list(ev = evidence("MC18.tsv"), n_contributors = 3, hp = c("K1", "K2", "K3"),
              hd = list(K2 = c("K1", "K3"), K3 = c("K1", "K2"))),
  ESX17 = list(ev = esx17, n_contributors = 2, hp = c("A2", "F2"), hd = list(F2 = "A2")))
models <- list(plain = list(degradation = FALSE, efficiency = FALSE),
               heights = list(degradation = TRUE, efficiency = TRUE),
               stutter = list(degradation = TRUE, efficiency = TRUE, stutter = "marker"))

fit_one <- function(cs, known, model, seed) {
  h <- do.call(hypothesis, c(list(cs$ev, cs$n_contributors, known = known), model))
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
