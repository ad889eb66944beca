# enumerate.R: the enumerating engine on the R side. It compiles one
# marker of a hypothesis (markers.R) into the argument list of the .C
# routine of its model (contlikstutterdropC or contlikdropC: one marker at
# offset 0, the contributors' genotype rows as knownGeno) and evaluates it.
# The parameters' slots (param, markerMu, dropoutProb) are filled at each
# evaluation.

# The arguments of the routine for marker `mk` with the contributors at
# genotype rows `rows` (-1 for an unknown one), in the routine's order and
# storage types, so that the checked wrapper would leave them as they are.
enumeration_marker_args <- function(hyp, mk, rows = contributor_rows(hyp, mk)) {
  only <- allelewise_only_terms(mk)
  if (!is.null(only))
    stop(sprintf("%s, which only the allele-wise sum evaluates (engine = \"allelewise\")", only),
         call. = FALSE)
  o <- hyp$spec
  C <- hyp$n_contributors
  stutter <- o$model == "stutter"
  a <- list(lik = 1, param = rep(0.5, C + 1),
            modelType = if (stutter) (if (o$peak == "gamma") 2L else 1L)
                        else if (o$peak == "none") 0L else 1L,
            nContr = as.integer(C), nMarker = 1L, nObs = length(mk$obs_height),
            obsHeight = as.double(mk$obs_height), obsAllele = as.integer(mk$obs_allele),
            obsOffset = 0L, markerMu = 1,
            stutterPos = if (stutter) as.integer(mk$stutter),
            nAllele = length(mk$alleles), alleleOffset = 0L,
            genoAllele = as.integer(c(mk$geno[, 1], mk$geno[, 2])), nGeno = nrow(mk$geno),
            genoProbOffset = 0L, genoOffset = 0L, genoProb = as.double(mk$geno_prob),
            alleleFreq = as.double(mk$freq),
            dropoutProb = if (!stutter) rep(0.1, C),
            dropinProb = as.double(o$dropin_prob), knownGeno = as.integer(rows),
            threshold = if (stutter) as.double(mk$threshold),
            noPeakHeight = if (!stutter) as.double(o$no_peak_height),
            fst = as.double(o$fst), alleleCount = as.integer(mk$count),
            nAlleleCount = as.integer(mk$n_count),
            dropinRate = if (stutter) as.double(o$dropin_rate))
  a[if (stutter) stutter_order else drop_order]
}

# The routine's arguments of every marker of a hypothesis; with `check`, each
# passed through the checked wrapper's checks.
enumeration_args <- function(hyp, check = TRUE) {
  stutter <- hyp$spec$model == "stutter"
  lapply(hyp$markers, function(mk) {
    a <- enumeration_marker_args(hyp, mk)
    if (check) {
      if (stutter) check_stutter_args(a) else check_drop_args(a)
    }
    a
  })
}

# The parameter vector of the enumerating routines.
native_param <- function(hyp, par) {
  mx <- as.double(par$mx[-hyp$n_contributors])
  if (stutter_model(hyp)) c(mx, par$scale, par$stutter)
  else c(mx, if (has_heights(hyp)) par$scale else 1)
}

# Likelihood of one marker on the linear scale from its compiled arguments.
enumeration_lik <- function(hyp, a, param, par) {
  a$param <- param
  if (stutter_model(hyp)) {
    a$markerMu <- as.double(par$mu)
    call_native("contlikstutterdropC", a, stutter_order)$lik
  } else {
    a$dropoutProb <- as.double(par$dropout)
    call_native("contlikdropC", a, drop_order)$lik
  }
}

# The log-likelihood of every marker of a hypothesis from its compiled form.
enumeration_loglik <- function(hyp, par) {
  param <- as.double(native_param(hyp, par))
  v <- vapply(hyp$compiled, function(a) log(enumeration_lik(hyp, a, param, par)), 1)
  names(v) <- names(hyp$markers)
  v
}

# The log-likelihood of marker m in each state of hold_states(): the
# marker compiled once (through the wrapper's checks), each state with its
# contributors' rows and counts (which hold_states() checked).
enumeration_states_loglik <- function(hyp, par, m, states) {
  param <- as.double(native_param(hyp, par))
  a <- enumeration_marker_args(hyp, states$marker, states$rows[1, ])
  if (stutter_model(hyp)) check_stutter_args(a) else check_drop_args(a)
  vapply(seq_len(nrow(states$rows)), function(i) {
    counts <- state_counts(states, i)
    a$knownGeno <- states$rows[i, ]
    a$alleleCount <- counts$count
    a$nAlleleCount <- counts$n_count
    log(enumeration_lik(hyp, a, param, par))
  }, 1)
}
