# The number of contributors: fits of 1..max unknown contributors side by
# side, their criteria against logLik() of each fit and against the hand
# formulas, and the peak counts against the peak table.

noc_fixture <- function(mx, seed, markers = c("D3S1358", "TH01", "D16S539", "FGA")) {
  freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  set.seed(seed)
  sim <- simulate_mixture(freqs, markers, mx = mx, mu = 1500, scale = 8, stutter = 0.06,
                          threshold = 50, n_extra = 0)
  list(sim = sim, ev = suppressMessages(prepare_evidence(sim$peaks, freqs, threshold = 50)))
}

test_that("two to three contributors: each row is the fit of that many unknowns", {
  fx <- noc_fixture(c(0.7, 0.3), seed = 3)
  # Three contributors for a two-person profile leave a flat, many-topped
  # likelihood, of which the fit warns; the table is what is checked here.
  tab <- suppressWarnings(number_of_contributors(fx$ev, min = 2, max = 3, n_starts = 4, seed = 1))
  expect_s3_class(tab, "kestrova_noc")
  expect_s3_class(tab, "data.frame")
  expect_identical(tab$contributors, 2:3)
  fits <- attr(tab, "fits")
  expect_identical(vapply(fits, function(f) f$hypothesis$n_contributors, 1L), c(`2` = 2L, `3` = 3L))
  expect_true(all(vapply(fits, function(f) length(f$hypothesis$known) == 0, TRUE)))
  n <- length(fx$ev$markers)
  for (i in 1:2) {
    ll <- as.numeric(loglik_hypothesis(fits[[i]]$hypothesis, fits[[i]]$par))
    k <- i + 3                        # C - 1 proportions, mu, scale, stutter
    expect_equal(tab$loglik[i], ll, tolerance = 1e-12)
    expect_identical(tab$df[i], k)
    expect_equal(tab$AIC[i], -2 * ll + 2 * k, tolerance = 1e-12)
    expect_equal(tab$BIC[i], -2 * ll + log(n) * k, tolerance = 1e-12)
  }
  expect_identical(tab$min_mx, vapply(fits, function(f) min(f$par$mx), 1, USE.NAMES = FALSE))
  # A third contributor can take a vanishing share, so its maximum is not
  # below that of two (up to the optimiser's tolerance).
  expect_gt(tab$loglik[2], tab$loglik[1] - 0.05)

  # The peak counts against the simulated table.
  counts <- table(fx$sim$peaks$marker)
  expect_identical(attr(tab, "peaks"), setNames(as.integer(counts[names(fx$ev$markers)]),
                                                names(fx$ev$markers)))
  most <- max(counts)
  expect_identical(attr(tab, "min_by_peaks"), as.integer(ceiling(most / 2)))
  expect_identical(tab$enough_alleles, 2 * (2:3) >= most)

  out <- capture.output(print(tab))
  expect_true(any(grepl("stutter model \\(gamma peak heights\\), all contributors unknown, 4 markers", out)))
  expect_true(any(grepl(sprintf("Most peaks at one marker: %d", most), out)))
  best_aic <- tab$contributors[which.min(tab$AIC)]
  best_bic <- tab$contributors[which.min(tab$BIC)]
  expect_true(any(grepl(sprintf("Smallest AIC: %d contributors; smallest BIC: %d contributors",
                                best_aic, best_bic), out)))
  # A share below 1e-4 is reported as a collapse onto fewer contributors.
  shares <- tab
  shares$min_mx <- c(0.3, 2e-4)
  expect_false(any(grepl("collapsed", capture.output(print(shares)))))
  shares$min_mx <- c(0.3, 1e-6)
  expect_true(any(grepl("With 3 contributors some share is below 0.0001: the fit has collapsed",
                        capture.output(print(shares)))))
})

test_that("the model and the hypothesis settings reach every fit", {
  fx <- noc_fixture(c(0.7, 0.3), seed = 3, markers = c("D3S1358", "TH01"))
  tab <- number_of_contributors(fx$ev, min = 2, max = 2, model = "drop", dropin_prob = 0.01,
                                n_starts = 1, seed = 1)
  hyp <- attr(tab, "fits")[[1]]$hypothesis
  expect_identical(hyp$spec$model, "drop")
  expect_identical(hyp$args[[1]]$dropinProb, 0.01)
  expect_identical(tab$df, 4)                # 1 proportion, scale, 2 drop-outs
  tab <- number_of_contributors(fx$ev, min = 2, max = 2, peak = "normal", n_starts = 1, seed = 1)
  expect_identical(attr(tab, "fits")[[1]]$hypothesis$spec$peak, "normal")
})

test_that("a single-source profile is best explained by one contributor", {
  fx <- noc_fixture(1, seed = 4)
  tab <- number_of_contributors(fx$ev, max = 2, n_starts = 2, seed = 1)
  expect_identical(tab$contributors, 1:2)
  expect_true(all(is.finite(tab$loglik)))
  expect_identical(tab$df, c(3, 4))
  expect_equal(tab$AIC, -2 * tab$loglik + 2 * tab$df, tolerance = 1e-12)
  expect_identical(tab$contributors[which.min(tab$BIC)], 1L)
})

test_that("bad arguments stop with their names", {
  fx <- noc_fixture(c(0.7, 0.3), seed = 3, markers = "TH01")
  expect_error(number_of_contributors(fx$sim$peaks), "`evidence` must come from prepare_evidence")
  expect_error(number_of_contributors(fx$ev, max = 2, min = 3), "`max` \\(2\\) must be at least `min` \\(3\\)")
  expect_error(number_of_contributors(fx$ev, max = 2, min = 0), "`min` must be at least 1, not 0")
  expect_error(number_of_contributors(fx$ev, max = 2.5), "max")
  expect_error(number_of_contributors(fx$ev, max = 2, model = "basic"), "should be one of")
})
