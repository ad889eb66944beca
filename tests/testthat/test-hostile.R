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
