# replicates.R: several profiles of one sample (PCR replicates of one
# extract). They share the contributors, their genotypes and the model's
# parameters; with `replicate_level = TRUE` each replicate r has its own
# peak-height level mu * l_r, l_1 = 1. A marker's likelihood is then, inside
# the one sum over genotypes, the product over replicates of each
# replicate's terms: its own heights, its own probabilities of staying
# below the threshold and its own drop-in (1 - dropinProb for a replicate
# without a drop-in peak). Only the allele-wise sum evaluates this; the
# enumerating routines take one profile.

max_replicates <- 4L

# The replicate names of a peak table's `replicate` column in order of
# appearance; NULL without the column or with one replicate only (then the
# table is one profile).
peak_replicates <- function(peaks) {
  if (!("replicate" %in% names(peaks))) return(NULL)
  r <- as.character(peaks$replicate)
  if (anyNA(r) || any(!nzchar(trimws(r))))
    stop(sprintf("`peaks$replicate` is missing in row %d", which(is.na(r) | !nzchar(trimws(r)))[1]),
         call. = FALSE)
  r <- unique(r)
  if (length(r) < 2) NULL else r
}

# The number of replicate profiles of an evidence or a hypothesis.
n_replicates <- function(x) max(1L, length(x$replicates))

# Hypotheses on replicate profiles: the allele-wise sum, at most
# max_replicates replicates, levels only where there are heights.
check_replicate_settings <- function(evidence, model, peak, engine, replicate_level) {
  R <- n_replicates(evidence)
  if (R == 1) {
    if (replicate_level)
      stop("`replicate_level = TRUE` needs replicate profiles (a `replicate` column in the peaks)",
           call. = FALSE)
    return(invisible())
  }
  if (R > max_replicates)
    stop(sprintf("the evidence holds %d replicate profiles; the allele-wise sum takes at most %d",
                 R, max_replicates), call. = FALSE)
  if (engine == "enumerate")
    stop("replicate profiles need the allele-wise sum (engine \"auto\" or \"allelewise\"); ",
         "the enumerating routines take one profile", call. = FALSE)
  if (replicate_level && model == "drop")
    stop("the drop-out model has no peak heights, so no replicate levels (`replicate_level`)",
         call. = FALSE)
  invisible()
}

# After the engine is chosen: replicates cannot fall back to enumeration.
require_replicate_engine <- function(evidence, choice) {
  if (n_replicates(evidence) > 1 && choice$engine != "allelewise")
    stop(sprintf("replicate profiles need the allele-wise sum, which does not apply: %s",
                 choice$reason), call. = FALSE)
  invisible()
}

# The heights and peak counts of every replicate at the positions of one
# marker (positions x replicates), for the native sum.
replicate_marker_prep <- function(mk, R) {
  nA <- length(mk$alleles)
  cell <- (mk$obs_replicate - 1L) * nA + mk$obs_allele + 1L
  height <- numeric(nA * R)
  height[cell] <- mk$obs_height
  list(repHeight = as.double(height), repMult = tabulate(cell, nbins = nA * R))
}

# The compact list of the allele-wise sum extended by the replicates: each
# marker's repHeight and repMult, its height and obsMult those of the first
# replicate.
with_replicates <- function(prep, markers, R) {
  if (R == 1) return(prep)
  prep$nRep <- as.integer(R)
  prep$markers <- Map(function(p, mk) {
    rp <- replicate_marker_prep(mk, R)
    first <- seq_along(p$height)
    p$height <- rp$repHeight[first]
    p$obsMult <- rp$repMult[first]
    c(p, rp)
  }, prep$markers, markers)
  prep
}

# The levels of the replicates in `par` (all 1 without replicate levels,
# where `par$level` is dropped), checked: one per replicate, the first 1,
# all finite and positive.
check_replicate_par <- function(hyp, par) {
  R <- n_replicates(hyp)
  if (is.null(par$level)) stop("`par` lacks level (one per replicate)", call. = FALSE)
  if (!is.numeric(par$level) || length(par$level) != R)
    stop(sprintf("`par$level` must have %d levels, one per replicate, not %d", R,
                 length(par$level)), call. = FALSE)
  if (par$level[1] != 1)
    stop(sprintf("`par$level` must start with 1 (the first replicate's level is mu), not %s",
                 format(par$level[1])), call. = FALSE)
  check_positive(par$level, "par$level")
  par
}

# The native sum's levels: only with replicate levels.
replicate_level_par <- function(hyp, par) {
  if (isTRUE(hyp$spec$replicate_level)) list(level = as.double(par$level))
}

# Starts of the levels: each replicate's total height over the first's,
# jittered.
random_level_theta <- function(hyp) {
  k <- n_replicates(hyp) - 1L
  totals <- vapply(seq_len(n_replicates(hyp)), function(r)
    sum(vapply(hyp$markers, function(mk) sum(mk$obs_height[mk$obs_replicate == r]), 1)), 1)
  ratio <- totals[-1] / totals[1]
  ratio[!is.finite(ratio) | ratio <= 0] <- 1
  log(ratio) + stats::runif(k, -0.2, 0.2)
}

# Observed and expected heights per replicate: every open contributor takes
# its own most probable genotype at each marker (the mode of its
# deconvolution, under all replicates at once), the expected heights are
# those of the first replicate times each replicate's level.
replicate_expected_heights <- function(fit) {
  hyp <- fit$hypothesis
  par <- check_par(hyp, fit$par)
  R <- n_replicates(hyp)
  level <- if (is.null(par$level)) rep(1, R) else par$level
  rows <- lapply(seq_along(hyp$markers), function(m) {
    mk <- hyp$markers[[m]]
    kg <- hyp$args[[m]]$knownGeno
    for (k in which(kg < 0))
      kg[k] <- which.max(clamped_marker_loglik(hyp, par, m, k, seq_len(nrow(mk$geno)) - 1L)) - 1L
    dose <- matrix(dose_matrix(mk, kg), ncol = hyp$n_contributors)
    E <- expected_at(hyp, mk, dose, par)
    nA <- length(mk$alleles)
    do.call(rbind, lapply(seq_len(R), function(r) {
      obs <- numeric(nA)
      here <- mk$obs_replicate == r
      obs[mk$obs_allele[here] + 1L] <- mk$obs_height[here]
      data.frame(marker = mk$marker, replicate = hyp$replicates[r], allele = mk$alleles,
                 type = mk$type, observed = obs, expected = E * level[r],
                 carried = rowSums(dose), stringsAsFactors = FALSE)
    }))
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}
