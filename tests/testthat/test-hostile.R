# Hostile inputs found by the fuzz driver (tools/fuzz) that crashed a call or
# made a sanitizer report. Several of them misbehave only in the sanitizer
# build (make sanitize), where undefined behaviour stops the process; the
# ordinary build happens to give the value asserted here.

test_that("drop-out model: coancestry counts at the top of the integer range", {
  f <- c(0.3, 0.7); fst <- 0.01; d <- 0.1
  top <- .Machine$integer.max
  # One unknown contributor whose only genotype is a/a, the peak at a.
  marker <- function(count, n)
    drop_marker(f, obs = 0, h = 500, known = -1, geno = matrix(0L, 1, 2), gp = 0.09,
                count = c(count, 0L), n = n)
  args_of <- function(mk) drop_args(list(mk), mx = 1, scale = 0.05, dropout = d,
                                    fst = fst, modelType = 0L)

  # Both copies of a are drawn before its count would pass the top: the
  # value is the sampling formula in exact arithmetic.
  args <- args_of(marker(top - 1L, 5L))
  r <- run_drop(args)
  p <- (top - 1) * fst + (1 - fst) * f[1]
  p <- p / (4 * fst + 1) * (top * fst + (1 - fst) * f[1]) / (5 * fst + 1)
  expect_equal(r$lik, p * (1 - d^2), tolerance = 1e-12)
  expect_identical(r$alleleCount, args$alleleCount)
  expect_identical(r$nAlleleCount, args$nAlleleCount)

  # Counts that do pass the top, or whose total minus 1 passes the bottom
  # (NA is the smallest integer), still end the call normally, and the
  # caller's counts come back as they were.
  for (cn in list(c(top, 0L), c(0L, top), c(0L, NA), c(top, top))) {
    args <- args_of(marker(cn[1], cn[2]))
    r <- run_drop(args, NAOK = TRUE)
    expect_identical(r$alleleCount, args$alleleCount, info = toString(cn))
    expect_identical(r$nAlleleCount, args$nAlleleCount, info = toString(cn))
  }
})

test_that("stutter model: coancestry counts at the top of the integer range", {
  f <- c(0.3, 0.7); fst <- 0.01
  top <- .Machine$integer.max
  # One unknown contributor whose only genotype is a/a, the peak at a, no
  # height law: the marker's value is the genotype factor alone.
  args_of <- function(count, n)
    stutter_args(list(stutter_marker(f, obs = 0, height = 500, geno = matrix(0L, 1, 2),
                                     gprob = 0.09, counts = c(count, 0L), ncount = n)),
                 param = c(10, 0), model = 0, fst = fst)

  args <- args_of(top - 1L, 5L)
  r <- run_stutter(args)
  p <- (top - 1) * fst + (1 - fst) * f[1]
  p <- p / (4 * fst + 1) * (top * fst + (1 - fst) * f[1]) / (5 * fst + 1)
  expect_equal(r$lik, p, tolerance = 1e-12)
  expect_identical(r$alleleCount, args$alleleCount)
  expect_identical(r$nAlleleCount, args$nAlleleCount)

  for (cn in list(c(top, 0L), c(0L, top), c(0L, NA), c(top, top))) {
    args <- args_of(cn[1], cn[2])
    r <- run_stutter(args, NAOK = TRUE)
    expect_identical(r$alleleCount, args$alleleCount, info = toString(cn))
    expect_identical(r$nAlleleCount, args$nAlleleCount, info = toString(cn))
  }
})

# Very many contributors against a one-genotype table: contributor 0 unknown,
# all others known, so there is one combination, but the enumeration is
# nContr levels deep. The call either gives the value or, when the C stack
# cannot hold that many levels, an R error that says so; either way the
# session goes on and the caller's counts are as they were. With a single
# allele of frequency 1 and counts n(a) = n, every sampling factor is 1, and
# with no height law the value is (1 - d^(2 C)) (1 - c) for the drop-out
# model and 1 - c for the stutter model (c the drop-in probability).
deep_marker_checks <- function(res, args, expected) {
  if (is.null(res$error)) {
    expect_equal(res$args$lik, expected, tolerance = 1e-12)
  } else {
    expect_identical(res$error, "C stack usage is too close to the limit")
  }
  expect_identical(res$args$alleleCount, args$alleleCount)
  expect_identical(res$args$nAlleleCount, args$nAlleleCount)
}

test_that("drop-out model: 100000 contributors against a one-genotype table", {
  call_in_place <- in_place_caller("contlikdropC")
  C <- 100000L
  mk <- drop_marker(1, obs = 0, h = 500, known = c(-1L, rep(0L, C - 1L)),
                    geno = matrix(0L, 1, 2), gp = 0.5, count = 3L, n = 3L)
  args <- drop_args(list(mk), mx = rep(1 / C, C), scale = 0.05, dropout = rep(0.1, C),
                    dropin = 0.05, fst = 0.01, modelType = 0L)
  deep_marker_checks(call_in_place(args), args, 0.95)
})

test_that("stutter model: 100000 contributors against a one-genotype table", {
  C <- 100000L
  mk <- stutter_marker(1, obs = 0, height = 500, geno = matrix(0L, 1, 2), gprob = 0.5,
                       known = c(-1L, rep(0L, C - 1L)), counts = 3L, ncount = 3L)
  args <- stutter_args(list(mk), param = c(rep(1 / C, C - 1), 10, 0), model = 0,
                       dropinProb = 0.05, fst = 0.01)
  deep_marker_checks(in_place_caller("contlikstutterdropC")(args), args, 0.95)
})
