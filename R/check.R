# check.R: the argument checks shared by the three checked wrappers. The
# native routines trust every count, offset and index they are given, so the
# wrappers establish, before any call, that every slice a routine will form
# lies inside its vector and that every position it will look up is below
# the count it is checked against. Each failure stops with a message naming
# the argument and, where it applies, the marker (1-based, as R users count).

arg_fail <- function(arg, what, marker = NULL) {
  where <- if (is.null(marker)) "" else sprintf(" (marker %d)", marker)
  stop(sprintf("`%s`%s %s", arg, where, what), call. = FALSE)
}

check_numeric_length <- function(x, arg, len, min_len) {
  if (!is.numeric(x) && !is.logical(x))
    arg_fail(arg, "must be numeric")
  # The lengths asked for may exceed the integer range (nContr near its top
  # plus the extra parameters), so they are printed as doubles.
  if (!is.null(len) && length(x) != len)
    arg_fail(arg, sprintf("must have length %.0f, not %.0f", len, length(x)))
  if (!is.null(min_len) && length(x) < min_len)
    arg_fail(arg, sprintf("must have length at least %.0f, not %.0f", min_len, length(x)))
}

# A double argument: any numeric vector, NA and infinities allowed (the
# models define what they do with them).
as_double_arg <- function(x, arg, len = NULL, min_len = NULL) {
  check_numeric_length(x, arg, len, min_len)
  storage.mode(x) <- "double"
  as.vector(x)
}

# An integer argument: numeric, free of NA, integer-valued and inside the
# range of a 32-bit signed integer.
as_int_arg <- function(x, arg, len = NULL, min_len = NULL) {
  check_numeric_length(x, arg, len, min_len)
  if (anyNA(x)) arg_fail(arg, "must not contain NA")
  if (!is.integer(x)) {
    if (any(!is.finite(x)) || any(x != round(x)))
      arg_fail(arg, "must hold integer values")
    if (any(abs(x) > .Machine$integer.max))
      arg_fail(arg, "holds a value outside the integer range")
  }
  storage.mode(x) <- "integer"
  as.vector(x)
}

check_nonneg <- function(x, arg) {
  bad <- which(x < 0)
  if (length(bad)) arg_fail(arg, sprintf("must not be negative (%d)", x[bad[1]]), bad[1])
}

# Marker m reads vec[off[m] + 0 .. off[m] + len[m] - 1]. With len[m] = 0 the
# routine still forms the address vec + off[m], so the offset must lie in
# 0 .. length(vec) then too.
check_slices <- function(off, len, vec_len, off_arg, vec_arg) {
  for (m in seq_along(off)) {
    if (off[m] < 0)
      arg_fail(off_arg, sprintf("is negative (%d)", off[m]), m)
    end <- as.numeric(off[m]) + len[m]
    if (end > vec_len)
      arg_fail(vec_arg, sprintf(
        "is too short: the slice given by `%s` ends at element %.0f, but it has %d",
        off_arg, end, vec_len), m)
  }
}

# Every entry of each marker's slice must lie in lo .. hi[m].
check_slice_values <- function(vec, off, len, lo, hi, arg, what) {
  for (m in seq_along(off)) {
    if (len[m] == 0) next
    v <- vec[off[m] + seq_len(len[m])]
    bad <- which(v < lo | v > hi[m])
    if (length(bad))
      arg_fail(arg, sprintf("holds %s %d, outside %d .. %d", what, v[bad[1]], lo, hi[m]), m)
  }
}

# knownGeno: markers x contributors, column by column; each entry a row of
# the marker's genotype table (0 .. nGeno[m] - 1) or negative for unknown.
check_known_geno <- function(knownGeno, nMarker, nContr, nGeno) {
  if (is.matrix(knownGeno) &&
      !identical(as.integer(dim(knownGeno)), as.integer(c(nMarker, nContr))))
    arg_fail("knownGeno", sprintf("must be a %d x %d matrix (markers x contributors), not %d x %d",
                                  nMarker, nContr, nrow(knownGeno), ncol(knownGeno)))
  kg <- as_int_arg(knownGeno, "knownGeno", len = nMarker * nContr)
  if (nMarker > 0) {
    km <- matrix(kg, nMarker, nContr)
    for (m in seq_len(nMarker)) {
      bad <- which(km[m, ] >= nGeno[m])
      if (length(bad))
        arg_fail("knownGeno", sprintf(
          "gives contributor %d genotype %d, but the marker has %d genotypes (0-based rows)",
          bad[1], km[m, bad[1]], nGeno[m]), m)
    }
  }
  kg
}

# lik, modelType, nContr and nMarker: the scalars every routine reads first.
check_scalar_args <- function(a) {
  a$lik <- as_double_arg(a$lik, "lik", len = 1)
  a$modelType <- as_int_arg(a$modelType, "modelType", len = 1)
  a$nContr <- as_int_arg(a$nContr, "nContr", len = 1)
  if (a$nContr < 1) arg_fail("nContr", sprintf("must be at least 1, not %d", a$nContr))
  a$nMarker <- as_int_arg(a$nMarker, "nMarker", len = 1)
  if (a$nMarker < 0) arg_fail("nMarker", sprintf("must not be negative (%d)", a$nMarker))
  a
}

# The checks of the arguments that the drop-out and the stutter routine share
# (their evidence has the same shape). `a` is the named argument list; the
# coerced list is returned. The routine reads nContr + `param_extra` values
# from param.
check_enumerating_args <- function(a, param_extra, stutter) {
  a <- check_scalar_args(a)
  C <- a$nContr
  M <- a$nMarker
  a$param <- as_double_arg(a$param, "param", min_len = C + param_extra)

  for (nm in c("nObs", "obsOffset", "nAllele", "alleleOffset", "nGeno",
               "genoProbOffset", "genoOffset", "nAlleleCount")) {
    a[[nm]] <- as_int_arg(a[[nm]], nm, len = M)
  }
  a$markerMu <- as_double_arg(a$markerMu, "markerMu", len = M)
  for (nm in c("nObs", "nAllele", "nGeno")) check_nonneg(a[[nm]], nm)

  a$obsHeight <- as_double_arg(a$obsHeight, "obsHeight")
  a$obsAllele <- as_int_arg(a$obsAllele, "obsAllele")
  a$genoAllele <- as_int_arg(a$genoAllele, "genoAllele")
  a$genoProb <- as_double_arg(a$genoProb, "genoProb")
  a$alleleFreq <- as_double_arg(a$alleleFreq, "alleleFreq")
  a$alleleCount <- as_int_arg(a$alleleCount, "alleleCount")
  for (nm in c("dropinProb", "fst"))
    a[[nm]] <- as_double_arg(a[[nm]], nm, len = 1)

  check_slices(a$obsOffset, a$nObs, length(a$obsHeight), "obsOffset", "obsHeight")
  check_slices(a$obsOffset, a$nObs, length(a$obsAllele), "obsOffset", "obsAllele")
  check_slices(a$alleleOffset, a$nAllele, length(a$alleleFreq), "alleleOffset", "alleleFreq")
  check_slices(a$alleleOffset, a$nAllele, length(a$alleleCount), "alleleOffset", "alleleCount")
  check_slices(a$genoOffset, 2 * a$nGeno, length(a$genoAllele), "genoOffset", "genoAllele")
  check_slices(a$genoProbOffset, a$nGeno, length(a$genoProb), "genoProbOffset", "genoProb")

  check_slice_values(a$obsAllele, a$obsOffset, a$nObs, 0L, a$nAllele - 1L,
                     "obsAllele", "allele position")
  check_slice_values(a$genoAllele, a$genoOffset, 2 * a$nGeno, 0L, a$nAllele - 1L,
                     "genoAllele", "allele position")
  if (stutter) {
    a$stutterPos <- as_int_arg(a$stutterPos, "stutterPos")
    check_slices(a$alleleOffset, a$nAllele, length(a$stutterPos), "alleleOffset", "stutterPos")
    check_slice_values(a$stutterPos, a$alleleOffset, a$nAllele, 0L, a$nAllele,
                       "stutterPos", "stutter position")
  }
  a$knownGeno <- check_known_geno(a$knownGeno, M, C, a$nGeno)
  a
}

call_native <- function(name, a, order) {
  do.call(.C, c(list(name), a[order], list(NAOK = TRUE, PACKAGE = "kestrova")))
}

# The wrapper's arguments as a list, after making sure that none is missing.
collect_args <- function(order, env) {
  fm <- formals(sys.function(sys.parent()))
  no_default <- vapply(order, function(n) identical(fm[[n]], quote(expr = )), TRUE)
  miss <- order[no_default &
                vapply(order, function(n) eval(call("missing", as.name(n)), env), TRUE)]
  if (length(miss))
    stop(sprintf("argument%s missing: %s", if (length(miss) > 1) "s" else "",
                 paste0("`", miss, "`", collapse = ", ")), call. = FALSE)
  mget(order, envir = env)
}
