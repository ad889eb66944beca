# domain.R: the ranges in which the models' settings and parameters mean
# something. The native routines compute with whatever they are given (a
# negative level or a proportion above 1 gives a finite number that is no
# likelihood), so the R layer refuses values outside these ranges with an
# error that names the value. The errors carry the class
# kestrova_domain_error, so that an optimiser's objective can tell them from
# other failures and score such a point as very poor.

domain_fail <- function(arg, value, rule) {
  shown <- paste(vapply(value, format, "", digits = 15), collapse = ", ")
  msg <- sprintf("`%s` must be %s, not %s", arg, rule, shown)
  stop(structure(class = c("kestrova_domain_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

check_number <- function(x, arg, len = 1) {
  if (!is.numeric(x) || length(x) != len)
    domain_fail(arg, if (is.numeric(x)) x else class(x)[1],
                if (len == 1) "one number" else sprintf("%d numbers", len))
}

# Finite and positive: mu, scale.
check_positive <- function(x, arg) {
  if (any(!is.finite(x) | x <= 0)) domain_fail(arg, x, "finite and positive")
}

# A probability that may be 0 but not 1: stutter, drop-out, drop-in, fst.
check_unit_interval <- function(x, arg) {
  if (any(is.na(x) | x < 0 | x >= 1)) domain_fail(arg, x, "in [0, 1)")
}

# Mixture proportions: finite, non-negative, summing to 1. The native
# routines take the last one as 1 minus the others, so a vector that does not
# sum to 1 would silently have its last entry replaced.
check_proportions <- function(mx, arg = "par$mx") {
  if (any(!is.finite(mx))) domain_fail(arg, mx, "finite")
  if (any(mx < 0)) domain_fail(arg, mx, "non-negative")
  if (abs(sum(mx) - 1) > 1e-8)
    domain_fail(arg, mx, sprintf("summing to 1 (within 1e-8; the sum is %.10g)", sum(mx)))
}

# The native arguments of one marker of a hypothesis as hypothesis() built
# them: one marker at offset 0, every slice as long as its count says, every
# position inside the marker. Cheap enough to run before every evaluation,
# so that an edited hypothesis object gives an error rather than a read
# outside a vector. Types are checked by R at the .C call (the routines are
# registered with theirs).
marker_args_intact <- function(a, nContr, stutter) {
  ints <- c(a$nMarker, a$nContr, a$nObs, a$nAllele, a$nGeno, a$obsOffset, a$alleleOffset,
            a$genoOffset, a$genoProbOffset, a$nAlleleCount)
  if (length(ints) != 10 || anyNA(ints) || !is.numeric(ints)) return(FALSE)
  nO <- a$nObs; nA <- a$nAllele; nG <- a$nGeno
  ok <- a$nMarker == 1 && a$nContr == nContr && all(ints[6:9] == 0) &&
    nO >= 0 && nA >= 0 && nG >= 0 &&
    length(a$obsHeight) == nO && length(a$obsAllele) == nO &&
    length(a$alleleFreq) == nA && length(a$alleleCount) == nA &&
    length(a$genoAllele) == 2 * nG && length(a$genoProb) == nG &&
    length(a$knownGeno) == nContr && !anyNA(a$knownGeno) && all(a$knownGeno < nG) &&
    !anyNA(a$obsAllele) && all(a$obsAllele >= 0 & a$obsAllele < nA) &&
    !anyNA(a$genoAllele) && all(a$genoAllele >= 0 & a$genoAllele < nA) &&
    !anyNA(a$alleleCount) && length(a$lik) == 1 && length(a$markerMu) == 1 &&
    length(a$fst) == 1 && length(a$dropinProb) == 1 && length(a$modelType) == 1
  if (!isTRUE(ok)) return(FALSE)
  if (stutter)
    isTRUE(length(a$stutterPos) == nA && !anyNA(a$stutterPos) &&
           all(a$stutterPos >= 0 & a$stutterPos <= nA) &&
           length(a$threshold) == 1 && length(a$dropinRate) == 1)
  else
    isTRUE(length(a$noPeakHeight) == 1)
}

# Stops, naming the first marker whose arguments were changed after the
# hypothesis was built; the wrapper's full check then says what is wrong.
check_hypothesis_args <- function(hyp) {
  stutter <- hyp$spec$model == "stutter"
  for (m in seq_along(hyp$args)) {
    a <- hyp$args[[m]]
    if (marker_args_intact(a, hyp$n_contributors, stutter)) next
    detail <- tryCatch({
      if (stutter) check_stutter_args(a) else check_drop_args(a)
      "they no longer describe one marker at offset 0"
    }, error = function(e) conditionMessage(e))
    stop(sprintf("the native arguments of marker %s of `hyp` were changed after hypothesis() built them: %s",
                 names(hyp$args)[m], detail), call. = FALSE)
  }
}
