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
