# expected.R: observed against expected peak heights of a fitted hypothesis.
# Contributors whose genotype the hypothesis does not fix take, marker by
# marker, the genotype combination of highest posterior probability under
# the fitted parameters, or, past `max_combinations`, each its own most
# probable genotype. The expected heights are those of formulas.R.

expected_heights <- function(fit, max_combinations = 1e5) {
  if (!inherits(fit, "kestrova_fit")) stop("`fit` must come from fit_hypothesis()", call. = FALSE)
  hyp <- fit$hypothesis
  check_compiled(hyp)
  par <- check_par(hyp, fit$par)
  if (identical(hyp$spec$peak, "none"))
    stop("a hypothesis without a peak-height law has no expected heights", call. = FALSE)
  rows <- lapply(seq_along(hyp$markers), function(m) {
    mk <- hyp$markers[[m]]
    kg <- modal_rows(hyp, par, m, max_combinations)
    dose <- matrix(dose_matrix(mk, kg), ncol = hyp$n_contributors)
    list(mk = mk, E = expected_height(hyp, par, m, dose), carried = rowSums(dose))
  })
  if (n_replicates(hyp) > 1) return(replicate_expected_heights(hyp, par, rows))
  out <- lapply(rows, function(r) {
    data.frame(marker = r$mk$marker, allele = r$mk$alleles, type = r$mk$type,
               observed = observed_heights(r$mk), expected = r$E, carried = r$carried,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, out)
}

# The genotype rows of every contributor at marker m: the typed ones' own,
# the open ones' the combination of highest posterior probability (held
# together, each with its genotype probability), or, when the combinations
# number more than `max_combinations` (and always with degradation,
# efficiencies, stutter per marker or allele, forward stutter or replicate
# profiles), each open contributor's own most probable genotype, summed
# over the others (the mode of its deconvolution).
modal_rows <- function(hyp, par, m, max_combinations) {
  mk <- hyp$markers[[m]]
  kg <- contributor_rows(hyp, mk)
  free <- which(kg < 0)
  if (!length(free)) return(kg)
  G <- nrow(mk$geno)
  joint <- !has_height_factors(hyp) && !has_forward(hyp) && !has_general_stutter(hyp) &&
    n_replicates(hyp) == 1
  if (!joint || G^length(free) > max_combinations) {
    kg[free] <- vapply(free, function(k) {
      which.max(marker_loglik(hyp, par, m, hold = hold_matrix(hyp, k, seq_len(G) - 1L))) - 1L
    }, 1L)
    return(kg)
  }
  grid <- as.matrix(expand.grid(rep(list(seq_len(G) - 1L), length(free))))
  hold <- matrix(kg, nrow(grid), length(kg), byrow = TRUE)
  hold[, free] <- grid
  kg[free] <- as.integer(grid[which.max(marker_loglik(hyp, par, m, hold = hold)), ])
  kg
}
