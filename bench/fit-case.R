# The five-contributor cases of bench/fit.R and of the fit scenarios of
# bench/scenarios.R (one known, four unknown, 15 markers, NIST 1036
# Caucasian frequencies, every allele of the table a position).

# The 15 markers of at least 10 alleles with the fewest alleles, heights
# under the stutter model with gamma heights, no degradation.
fit_case_evidence <- function(path) {
  freqs <- utils::read.csv(path, colClasses = c(allele = "character"))
  freqs <- freqs[freqs$population == "Cauc", c("marker", "allele", "frequency")]
  tabs <- split(freqs[, c("allele", "frequency")], freqs$marker)
  n_alleles <- vapply(tabs, nrow, 1L)
  wide <- names(n_alleles)[n_alleles >= 10]
  fifteen <- wide[order(n_alleles[wide])][seq_len(15)]
  freqs <- freqs[freqs$marker %in% fifteen, ]
  mx <- c(0.35, 0.25, 0.2, 0.12, 0.08)
  set.seed(7)
  peaks <- list(); refs <- list()
  for (m in fifteen) {
    tab <- freqs[freqs$marker == m, ]
    geno <- lapply(seq_along(mx), function(k) sample(tab$allele, 2, TRUE, tab$frequency))
    refs[[m]] <- data.frame(person = "C1", marker = m, allele1 = geno[[1]][1], allele2 = geno[[1]][2])
    share <- numeric()
    for (k in seq_along(mx)) for (a in geno[[k]]) {
      b <- as.character(as.numeric(a) - 1)
      share[a] <- (if (is.na(share[a])) 0 else share[a]) + mx[k] * 0.92
      share[b] <- (if (is.na(share[b])) 0 else share[b]) + mx[k] * 0.08
    }
    E <- share * 3000 / 2
    h <- stats::rgamma(length(E), shape = E / 12, scale = 12)
    keep <- h >= 50
    peaks[[m]] <- data.frame(marker = m, allele = names(E)[keep], height = round(h[keep]))
  }
  suppressMessages(prepare_evidence(do.call(rbind, peaks), freqs, do.call(rbind, refs),
                                    threshold = 50))
}

# The same five contributors with degradation: the 15 markers of the
# PowerPlex Fusion kit with at least 8 alleles in the table and the fewest
# alleles (the kit gives the fragment sizes), a profile simulated with
# degradation, C1 typed.
degraded_fit_case_evidence <- function(path) {
  kit <- "PowerPlex_Fusion_Panels_IDX_v1.0"
  freqs <- utils::read.csv(path, colClasses = c(allele = "character"))
  freqs <- freqs[freqs$population == "Cauc", c("marker", "allele", "frequency")]
  in_kit <- unique(kestrova:::kit_table()$Marker[kestrova:::kit_table()$Panel == kit])
  freqs$marker <- in_kit[match(toupper(freqs$marker), toupper(in_kit))]
  freqs <- freqs[!is.na(freqs$marker) & is.finite(freqs$frequency) & freqs$frequency > 0, ]
  n_alleles <- table(freqs$marker)
  wide <- names(n_alleles)[n_alleles >= 8]
  fifteen <- wide[order(n_alleles[wide], wide)][seq_len(15)]
  freqs <- freqs[freqs$marker %in% fifteen, ]
  set.seed(11)
  sim <- kestrova:::simulate_degraded_mixture(freqs, fifteen, kit, mx = c(0.35, 0.25, 0.2, 0.12, 0.08),
                                              beta = c(0.8, 0.7, 0.9, 0.6, 0.75), mu = 3000,
                                              scale = 12, stutter = 0.08, threshold = 50, n_extra = 0)
  suppressMessages(prepare_evidence(sim$peaks, freqs, sim$refs[sim$refs$person == "C1", ],
                                    threshold = 50, kit = kit))
}

# A fit as a benchmark scenario: `make()` gives the hypothesis (made by
# `prepare`, before the timing); each call fits it with seed 1 on the threads of the session
# and counts the evaluations of the log-likelihood.
fit_scenario <- function(make) {
  hyp <- NULL
  list(entry = "kestrova_allelewise", reps = 1L, combinations = NA_real_,
       prepare = function() hyp <<- make(),
       call = function() {
         counted(function() {
           fit <- suppressWarnings(kestrova::fit_hypothesis(hyp, seed = 1))
           list(lik = exp(as.numeric(fit$loglik)), loglik = as.numeric(fit$loglik))
         })
       })
}

# A refitted draw of noncontributor_test() on the fits of Hp and Hd that
# `make()` gives (made by `prepare`): a call runs the test with 4 draws
# (seed 1), and its seconds and evaluations count per draw (the test's own
# set-up, shared by the draws, a quarter each); the mean log10 LR of the
# draws is reported in place of a log-likelihood.
refit_draw_scenario <- function(make) {
  fits <- NULL
  list(entry = "kestrova_allelewise", reps = 3L, combinations = NA_real_, per_call = 4L,
       prepare = function() fits <<- make(),
       call = function() {
         counted(function() {
           nc <- suppressWarnings(kestrova::noncontributor_test(fits$hp, fits$hd, n = 4, seed = 1))
           list(lik = exp(mean(nc$log10_lr)), loglik = mean(nc$log10_lr))
         })
       })
}

# FUN() with the number of evaluations of the log-likelihood it made
# (through a trace; the starts run in this session under the default
# sequential plan).
counted <- function(FUN) {
  n <- 0
  env <- environment()
  suppressMessages(trace(kestrova:::loglik_checked, bquote(assign("n", get("n", .(env)) + 1, .(env))),
                         print = FALSE, where = asNamespace("kestrova")))
  on.exit(suppressMessages(untrace(kestrova:::loglik_checked, where = asNamespace("kestrova"))))
  out <- FUN()
  out$evaluations <- n
  out
}

# Hp and Hd fits of a refitted-draw scenario: MC18 (three contributors,
# SGM Plus; Hd: K1, K3 and an unknown in place of K2), or a simulated
# mixture of four over the same markers (Hd: C1 to C3 and an unknown).
refit_draw_fits <- function(n_contributors) {
  x <- function(f) system.file("extdata", f, package = "kestrova")
  freqs <- kestrova::read_frequencies(x("UKCaucasian_freqs.csv"))
  if (n_contributors == 3) {
    ev <- suppressMessages(kestrova::prepare_evidence(kestrova::read_peaks(x("MC18.tsv")), freqs,
                                                      kestrova::read_references(x("MC18.tsv")),
                                                      threshold = 50, kit = "SGM_Plus_v2"))
    hp <- c("K1", "K2", "K3"); hd <- c("K1", "K3")
  } else {
    markers <- c("D3S1358", "VWA", "D16S539", "D2S1338", "D8S1179", "D21S11", "D18S51",
                 "D19S433", "TH01", "FGA")
    set.seed(3)
    sim <- kestrova:::simulate_degraded_mixture(freqs, markers, "SGM_Plus_v2", c(0.4, 0.3, 0.2, 0.1),
                                                rep(1, 4), 2000, 15, 0.06, 50, n_extra = 0)
    ev <- suppressMessages(kestrova::prepare_evidence(sim$peaks, freqs, sim$refs, threshold = 50,
                                                      kit = "SGM_Plus_v2"))
    hp <- c("C1", "C2", "C3", "C4"); hd <- c("C1", "C2", "C3")
  }
  fit <- function(known)
    suppressWarnings(kestrova::fit_hypothesis(kestrova::hypothesis(ev, n_contributors, known = known),
                                              seed = 1))
  list(hp = fit(hp), hd = fit(hd))
}
