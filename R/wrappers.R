# wrappers.R: checked calls of the three native routines. Each wrapper takes
# the routine's arguments by name as ordinary R vectors, checks them against
# one another (check.R), coerces their storage types and calls the routine
# through .C. Non-finite doubles are passed on; integer arguments must be
# free of NA. The value is the list that .C returns (copies of all arguments,
# `lik` holding the result).

basic_order <- c("lik", "param", "modelType", "nContr", "nMarker", "nObs",
                 "nComb", "combProb", "combProbOffset", "obsHeight",
                 "obsOffset", "combMat", "combMatOffset", "markerMu")

drop_order <- c("lik", "param", "modelType", "nContr", "nMarker", "nObs",
                "obsHeight", "obsAllele", "obsOffset", "markerMu", "nAllele",
                "alleleOffset", "genoAllele", "nGeno", "genoProbOffset",
                "genoOffset", "genoProb", "alleleFreq", "dropoutProb",
                "dropinProb", "knownGeno", "noPeakHeight", "fst",
                "alleleCount", "nAlleleCount")

stutter_order <- c("lik", "param", "modelType", "nContr", "nMarker", "nObs",
                   "obsHeight", "obsAllele", "obsOffset", "markerMu",
                   "stutterPos", "nAllele", "alleleOffset", "genoAllele",
                   "nGeno", "genoProbOffset", "genoOffset", "genoProb",
                   "alleleFreq", "dropinProb", "knownGeno", "threshold", "fst",
                   "alleleCount", "nAlleleCount", "dropinRate")

check_basic_args <- function(a) {
  a <- check_scalar_args(a)
  C <- a$nContr
  M <- a$nMarker
  a$param <- as_double_arg(a$param, "param", min_len = C)
  for (nm in c("nObs", "nComb", "combProbOffset", "obsOffset"))
    a[[nm]] <- as_int_arg(a[[nm]], nm, len = M)
  for (nm in c("nObs", "nComb")) check_nonneg(a[[nm]], nm)
  a$combProb <- as_double_arg(a$combProb, "combProb")
  check_slices(a$combProbOffset, a$nComb, length(a$combProb), "combProbOffset", "combProb")

  # Models 1 to 5 read the heights, the genotype matrices and (all but the
  # Dirichlet law) the marker levels; model 0 only the weights; other codes
  # return before any marker is read.
  a$obsHeight <- as_double_arg(a$obsHeight, "obsHeight")
  a$combMat <- as_double_arg(a$combMat, "combMat")
  a$combMatOffset <- as_int_arg(a$combMatOffset, "combMatOffset")
  heights <- a$modelType %in% 1:5
  a$markerMu <- as_double_arg(a$markerMu, "markerMu",
                              len = if (heights && a$modelType != 4) M)
  if (heights) {
    if (C < 2 && any(a$nComb > 0))
      arg_fail("nContr", sprintf("must be at least 2 for peak-height model %d, not %d",
                                 a$modelType, C))
    check_slices(a$obsOffset, a$nObs, length(a$obsHeight), "obsOffset", "obsHeight")
    nTotal <- sum(a$nComb)
    if (length(a$combMatOffset) != nTotal)
      arg_fail("combMatOffset", sprintf(
        "must have one entry per combination (%.0f), not %d", nTotal, length(a$combMatOffset)))
    # Combinations are numbered over the whole profile; marker m's matrices
    # are n(m) x C each.
    first <- cumsum(c(0, a$nComb))
    for (m in seq_len(M)) {
      for (r in first[m] + seq_len(a$nComb[m])) {
        off <- a$combMatOffset[r]
        if (off < 0) arg_fail("combMatOffset", sprintf("is negative (%d)", off), m)
        end <- as.numeric(off) + as.numeric(a$nObs[m]) * C
        if (end > length(a$combMat))
          arg_fail("combMat", sprintf(
            "is too short: combination %.0f ends at element %.0f, but it has %d",
            r, end, length(a$combMat)), m)
      }
    }
  }
  a
}

contlik_basic <- function(lik = 1, param, modelType, nContr, nMarker, nObs,
                          nComb, combProb, combProbOffset, obsHeight,
                          obsOffset, combMat, combMatOffset, markerMu) {
  a <- check_basic_args(collect_args(basic_order, environment()))
  call_native("contlikC", a, basic_order)
}

check_drop_args <- function(a) {
  a <- check_enumerating_args(a, param_extra = 0, stutter = FALSE)
  a$dropoutProb <- as_double_arg(a$dropoutProb, "dropoutProb", min_len = a$nContr)
  a$noPeakHeight <- as_double_arg(a$noPeakHeight, "noPeakHeight", len = 1)
  a
}

contlik_drop <- function(lik = 1, param, modelType, nContr, nMarker, nObs,
                         obsHeight, obsAllele, obsOffset, markerMu, nAllele,
                         alleleOffset, genoAllele, nGeno, genoProbOffset,
                         genoOffset, genoProb, alleleFreq, dropoutProb,
                         dropinProb, knownGeno, noPeakHeight, fst,
                         alleleCount, nAlleleCount) {
  a <- check_drop_args(collect_args(drop_order, environment()))
  call_native("contlikdropC", a, drop_order)
}

check_stutter_args <- function(a) {
  a <- check_enumerating_args(a, param_extra = 1, stutter = TRUE)
  for (nm in c("threshold", "dropinRate"))
    a[[nm]] <- as_double_arg(a[[nm]], nm, len = 1)
  a
}

contlik_stutter <- function(lik = 1, param, modelType, nContr, nMarker, nObs,
                            obsHeight, obsAllele, obsOffset, markerMu,
                            stutterPos, nAllele, alleleOffset, genoAllele,
                            nGeno, genoProbOffset, genoOffset, genoProb,
                            alleleFreq, dropinProb, knownGeno, threshold, fst,
                            alleleCount, nAlleleCount, dropinRate) {
  a <- check_stutter_args(collect_args(stutter_order, environment()))
  call_native("contlikstutterdropC", a, stutter_order)
}
