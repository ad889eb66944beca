# The gamma law's terms of the allele-wise sum against R's own pgamma() and
# dgamma() on the log scale, across the places where the engine changes how
# it computes them: the threshold at half the expected height (a series on
# the log scale below it), P near 1 (from the complement), P near 1e-290
# with a large shape (long double below it), and the far tail.

# Per element, against the larger magnitude of 1 and the reference (a log
# term near 0 is held to an absolute 1e-12).
relative_error <- function(got, want) abs(got - want) / pmax(1, abs(want))

# One known contributor, homozygous at the first of two positions, so that
# a marker's log-likelihood is the one term of that position: below the
# threshold (height 0) or the density of its peak. One marker per case.
known_homozygote <- function(cases) {
  markers <- lapply(cases$height, function(y)
    list(height = c(y, 0), obsMult = c(as.integer(y > 0), 0L), freq = c(0.5, 0.5),
         count = integer(2), nCount = 0L, carriable = c(1L, 1L), stutterTo = c(0L, 0L),
         knownAllele = c(0L, 0L)))
  list(model = 2L, nContr = 1L, known = 0L, dropinProb = 0, dropinRate = 0,
       threshold = cases$threshold[1], fst = 0, markers = markers)
}

test_that("the probability below the threshold agrees with pgamma() on either side of every switch", {
  threshold <- 50
  # Expected height E = mu (two copies of mu / 2), shape E / scale, x = 50 / scale.
  cases <- rbind(
    data.frame(scale = 15, E = c(5, 30, 49.9, 50, 60)),             # P near 1 and above 1/2
    data.frame(scale = 15, E = 2 * threshold * c(0.999, 1, 1.001)),  # x = shape / 2
    data.frame(scale = 15, E = c(150, 800, 3000, 2e4, 1e5)),         # series, down to P ~ e^-7000
    # Large shapes with x > shape / 2: E = threshold / 0.6, log P about
    # -0.11 shape, across P = 1e-290 (log -668) at shape about 6000.
    data.frame(scale = threshold / 0.6 / c(3000, 5800, 6000, 6100, 6300, 9000), E = threshold / 0.6),
    data.frame(scale = threshold / 0.9 / c(5e4, 2e5), E = threshold / 0.9))
  cases$threshold <- threshold
  cases$height <- 0
  got <- vapply(seq_len(nrow(cases)), function(i) {
    par <- list(mx = 1, scale = cases$scale[i], stutter = 0, mu = cases$E[i])
    allelewise_native(known_homozygote(cases[i, ]), par)
  }, 1)
  want <- stats::pgamma(threshold, shape = cases$E / cases$scale, scale = cases$scale, log.p = TRUE)
  expect_true(all(is.finite(got)))
  expect_lt(max(relative_error(got, want)), 1e-12)
})

test_that("a matched peak's density agrees with dgamma() for small and large shapes", {
  cases <- data.frame(scale = c(15, 15, 15, 0.5, 40), E = c(60, 800, 5000, 3000, 55),
                      height = c(75, 760, 5100, 2990, 300), threshold = 50)
  got <- vapply(seq_len(nrow(cases)), function(i) {
    par <- list(mx = 1, scale = cases$scale[i], stutter = 0, mu = cases$E[i])
    allelewise_native(known_homozygote(cases[i, ]), par)
  }, 1)
  want <- stats::dgamma(cases$height, shape = cases$E / cases$scale, scale = cases$scale, log = TRUE)
  expect_lt(max(relative_error(got, want)), 1e-12)
})
