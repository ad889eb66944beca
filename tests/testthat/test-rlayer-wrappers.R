# The checked wrappers: broken argument sets are refused with a message that
# names the argument (and the marker), before any native call; good ones give
# exactly what a raw .C call gives.

expect_refused <- function(call_wrapper, good, cases) {
  for (case in cases) {
    bad <- case$edit(good)
    expect_error(call_wrapper(bad), case$msg, fixed = TRUE, info = case$msg)
  }
}

edit <- function(f, msg) list(edit = f, msg = msg)
set <- function(name, value) function(a) { a[[name]] <- value; a }

# Cases that hold for both enumerating routines (the fixture's marker 1 has 4
# allele positions and 6 genotypes, marker 2 has 3 positions and 6 genotypes).
shared_cases <- list(
  edit(set("nObs", 3L), "`nObs` must have length 2, not 1"),
  edit(set("nGeno", c(6, 5.5)), "`nGeno` must hold integer values"),
  edit(set("nAlleleCount", c(0L, NA)), "`nAlleleCount` must not contain NA"),
  edit(set("nAllele", c(4L, -3L)), "`nAllele` (marker 2) must not be negative"),
  edit(set("nContr", 0L), "`nContr` must be at least 1, not 0"),
  edit(set("nMarker", 3L), "`nObs` must have length 3, not 2"),
  edit(set("obsOffset", c(0L, 4L)),
       "`obsHeight` (marker 2) is too short: the slice given by `obsOffset` ends at element 6, but it has 5"),
  edit(set("obsOffset", c(-1L, 3L)), "`obsOffset` (marker 1) is negative (-1)"),
  edit(function(a) { a$obsAllele[5] <- 3L; a },
       "`obsAllele` (marker 2) holds allele position 3, outside 0 .. 2"),
  edit(function(a) { a$obsAllele[1] <- -1L; a },
       "`obsAllele` (marker 1) holds allele position -1, outside 0 .. 3"),
  edit(function(a) { a$genoAllele[13 + 6] <- 3L; a },
       "`genoAllele` (marker 2) holds allele position 3, outside 0 .. 2"),
  edit(set("genoOffset", c(0L, 13L)),
       "`genoAllele` (marker 2) is too short: the slice given by `genoOffset` ends at element 25"),
  edit(function(a) { a$genoProb <- a$genoProb[-12]; a },
       "`genoProb` (marker 2) is too short"),
  edit(set("alleleOffset", c(0L, 5L)), "`alleleFreq` (marker 2) is too short"),
  edit(function(a) { a$alleleCount <- integer(6); a }, "`alleleCount` (marker 2) is too short"),
  edit(set("knownGeno", matrix(0L, 2, 1)),
       "`knownGeno` must be a 2 x 2 matrix (markers x contributors), not 2 x 1"),
  edit(set("knownGeno", c(0L, 0L, -1L)), "`knownGeno` must have length 4, not 3"),
  edit(set("knownGeno", c(1L, 6L, -1L, -1L)),
       "`knownGeno` (marker 2) gives contributor 1 genotype 6, but the marker has 6 genotypes"),
  edit(set("param", 0.7), "`param` must have length at least"),
  edit(set("modelType", c(1L, 2L)), "`modelType` must have length 1, not 2"),
  edit(set("dropinProb", numeric()), "`dropinProb` must have length 1, not 0"),
  edit(set("obsHeight", "700"), "`obsHeight` must be numeric"),
  edit(function(a) a[names(a) != "alleleFreq"], "argument missing: `alleleFreq`")
)

test_that("contlik_stutter refuses broken inputs with their messages", {
  good <- enumerating_fixture()
  call <- function(a) do.call(contlik_stutter, a)
  expect_refused(call, good, c(shared_cases, list(
    edit(set("param", c(0.7, 20)), "`param` must have length at least 3, not 2"),
    edit(function(a) { a$stutterPos[2] <- 5L; a },
         "`stutterPos` (marker 1) holds stutter position 5, outside 0 .. 4"),
    edit(function(a) { a$stutterPos[7] <- 4L; a },
         "`stutterPos` (marker 2) holds stutter position 4, outside 0 .. 3"),
    edit(function(a) { a$stutterPos <- a$stutterPos[1:6]; a }, "`stutterPos` (marker 2) is too short"),
    edit(set("threshold", c(50, 60)), "`threshold` must have length 1, not 2"),
    edit(set("dropinRate", NULL), "argument missing: `dropinRate`"))))
})

test_that("contlik_drop refuses broken inputs with their messages", {
  good <- enumerating_fixture(stutter = FALSE)
  call <- function(a) do.call(contlik_drop, a)
  expect_refused(call, good, c(shared_cases, list(
    edit(set("param", 0.7), "`param` must have length at least 2, not 1"),
    edit(set("dropoutProb", 0.1), "`dropoutProb` must have length at least 2, not 1"),
    edit(set("noPeakHeight", c(1, 2)), "`noPeakHeight` must have length 1, not 2"))))
})

test_that("contlik_basic refuses broken inputs with their messages", {
  markers <- list(single_source(c(400, 600), 1000, list(c(1, 1)), 0.4),
                  list(h = c(500, 250, 250), b = 1000,
                       A = list(cbind(c(1, 0, 1), c(1, 1, 0)), cbind(c(2, 0, 0), c(0, 1, 1))),
                       w = c(0.1, 0.2)))
  good <- basic_args(markers, param = c(0.5, 20), model = 1)
  call <- function(a) do.call(contlik_basic, a)
  expect_refused(call, good, list(
    edit(set("nComb", c(1L, 2L, 1L)), "`nComb` must have length 2, not 3"),
    edit(set("nComb", c(1L, -2L)), "`nComb` (marker 2) must not be negative"),
    edit(set("combProbOffset", c(0L, 2L)), "`combProb` (marker 2) is too short"),
    edit(set("obsOffset", c(0L, 3L)), "`obsHeight` (marker 2) is too short"),
    edit(set("combMatOffset", c(0L, 4L)), "`combMatOffset` must have one entry per combination (3), not 2"),
    edit(function(a) { a$combMatOffset[3] <- 11L; a }, "`combMat` (marker 2) is too short"),
    edit(function(a) { a$combMatOffset[1] <- -2L; a }, "`combMatOffset` (marker 1) is negative"),
    edit(set("nObs", c(2L, 4L)), "`obsHeight` (marker 2) is too short"),
    edit(set("markerMu", 1000), "`markerMu` must have length 2, not 1"),
    edit(set("nContr", 1L), "`nContr` must be at least 2 for peak-height model 1, not 1"),
    edit(set("param", numeric()), "`param` must have length at least 2, not 0"),
    edit(set("modelType", NA_integer_), "`modelType` must not contain NA")))
  # Model 0 reads only the weights: heights and matrices may be absent, but
  # the weights' slices are still checked.
  w_only <- modifyList(good, list(modelType = 0L, obsHeight = numeric(), combMat = numeric(),
                                  combMatOffset = integer(), markerMu = numeric()))
  expect_equal(call(w_only)$lik, 0.4 * 0.3)
  expect_error(call(modifyList(w_only, list(combProbOffset = c(0L, 2L)))),
               "`combProb` (marker 2) is too short", fixed = TRUE)
})

test_that("good input to contlik_basic gives the raw .C result, coerced and with non-finite doubles", {
  markers <- list(single_source(c(400, 600), 1000, list(c(1, 1)), 0.4))
  b <- basic_args(markers, param = c(0.5, 20), model = 1)
  b_double <- lapply(b, as.numeric)   # integer arguments given as doubles
  expect_identical(do.call(contlik_basic, b_double), raw_C("contlikC", b))
  b$param[2] <- NaN
  expect_identical(do.call(contlik_basic, b)$lik, raw_C("contlikC", b)$lik)
})

for (routine in c("contlikdropC", "contlikstutterdropC")) {
  test_that(paste("good input to the wrapper of", routine, "gives the raw .C result"), {
    stutter <- routine == "contlikstutterdropC"
    wrapper <- if (stutter) contlik_stutter else contlik_drop
    a <- enumerating_fixture(stutter)
    a$fst <- 0.02
    a$alleleCount <- c(0L, 1L, 1L, 0L, 2L, 0L, 0L)
    a$nAlleleCount <- c(2L, 2L)
    ref <- raw_C(routine, a)
    got <- do.call(wrapper, lapply(a, function(x) if (is.integer(x)) as.numeric(x) else x))
    expect_identical(got, ref)
    expect_true(is.finite(got$lik) && got$lik > 0)
    # The counts come back as they went in.
    expect_identical(got$alleleCount, a$alleleCount)
    # A matrix knownGeno of the right shape is the same as its vector.
    a_m <- a
    a_m$knownGeno <- matrix(a$knownGeno, 2, 2)
    expect_identical(do.call(wrapper, a_m)$lik, ref$lik)
    a$obsHeight[2] <- NA
    expect_identical(do.call(wrapper, a)$lik, raw_C(routine, a)$lik)
  })
}

# Random damage to one integer argument of a good set: the wrapper either
# refuses it with its own message or the routine runs to the end. Reaching a
# bounds check of the native code would mean that a wrapper check let an
# inconsistent argument through.
for (routine in c("contlikdropC", "contlikstutterdropC")) {
  test_that(paste("damaged integer arguments never reach a native bounds check of", routine), {
    stutter <- routine == "contlikstutterdropC"
    wrapper <- if (stutter) contlik_stutter else contlik_drop
    good <- enumerating_fixture(stutter)
    ints <- names(good)[vapply(good, is.integer, TRUE)]
    set.seed(3)
    outcomes <- character()
    for (i in 1:400) {
      a <- good
      nm <- sample(ints, 1)
      j <- sample(length(a[[nm]]), 1)
      a[[nm]][j] <- a[[nm]][j] + sample(c(-3L, -2L, -1L, 1L, 2L, 5L, 20L), 1)
      res <- tryCatch({ do.call(wrapper, a); "ran" },
                      error = function(e) if (startsWith(conditionMessage(e), "`")) "refused"
                                          else conditionMessage(e))
      outcomes <- c(outcomes, res)
    }
    expect_setequal(unique(outcomes), c("ran", "refused"))
  })
}
