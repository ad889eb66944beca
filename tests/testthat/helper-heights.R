# Fixtures of the height factors: a brute-force R evaluation of one marker of
# the stutter model (gamma law) with degradation, a level per marker, a
# stutter proportion per position and the marker's own threshold, summed over
# every genotype combination of the unknown contributors; and small evidence
# from the example case, typed with its kit.

# `size_exp`: (size - s0) / 100 per position; `beta`: per contributor;
# `xi`: the proportion each position loses to its stutter product; `mu`: the
# marker's level (mu times its efficiency).
heights_marker_reference <- function(mk, known_rows, nContr, mx, mu, scale, xi, beta,
                                     size_exp, threshold, dropin = 0.05, rate = 0.01) {
  nA <- length(mk$alleles)
  obs <- numeric(nA)
  obs[mk$obs_allele + 1] <- mk$obs_height
  unknown <- nContr - length(known_rows)
  grid <- as.matrix(expand.grid(rep(list(seq_len(nrow(mk$geno))), max(unknown, 1))))
  if (unknown == 0) grid <- grid[1, , drop = FALSE]
  total <- 0
  for (r in seq_len(nrow(grid))) {
    rows <- c(known_rows + 1, if (unknown > 0) grid[r, ])
    E <- numeric(nA)
    for (c in seq_len(nContr)) {
      for (a in mk$geno[rows[c], ] + 1) {
        copy <- mx[c] * beta[c]^size_exp[a] * mu / 2
        E[a] <- E[a] + (1 - xi[a]) * copy
        if (mk$stutter[a] > 0) E[mk$stutter[a]] <- E[mk$stutter[a]] + xi[a] * copy
      }
    }
    match <- obs > 0 & E > 0
    drop <- obs == 0 & E > 0
    din <- obs > 0 & E == 0
    f <- sum(dgamma(obs[match], shape = E[match] / scale, scale = scale, log = TRUE)) +
      sum(pgamma(threshold, shape = E[drop] / scale, scale = scale, log.p = TRUE))
    dfac <- if (any(din)) prod(dropin * mk$freq[din] * rate * exp(-rate * (obs[din] - threshold)))
            else 1 - dropin
    gp <- if (unknown > 0) prod(mk$geno_prob[grid[r, ]]) else 1
    total <- total + gp * dfac * exp(f)
  }
  log(total)
}

# Three markers of the example case (short, middle and long fragments),
# typed with SGM Plus; `threshold` as for prepare_evidence().
kit_evidence <- function(threshold = 50, markers = c("D16S539", "D3S1358", "D2S1338")) {
  ex <- example_case_files()
  keep <- function(d) d[d$marker %in% markers, , drop = FALSE]
  suppressMessages(prepare_evidence(keep(ex$peaks), ex$freqs, keep(ex$refs),
                                    threshold = threshold, kit = "SGM_Plus_v2",
                                    markers = markers))
}
