# The non-contributor test and the sensitivity of the LR on the demo case.

demo_fits <- function(...) {
  ev <- mc15_evidence()
  list(hp = fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3"), ...), n_starts = 3, seed = 1),
       hd = fit_hypothesis(hypothesis(ev, 2, known = "K1", ...), n_starts = 3, seed = 1))
}

test_that("non-contributor test on the demo: no random profile reaches the observed LR", {
  f <- demo_fits()
  png <- tempfile(fileext = ".png")
  fast <- noncontributor_test(f$hp, f$hd, n = 5000, fast = TRUE, seed = 3, plot = png)
  expect_equal(fast$observed, log10_lr(f$hp, f$hd))
  expect_lt(max(fast$log10_lr), fast$observed)
  expect_equal(fast$proportion, 0)
  # At the Hd parameters the LR of a random profile has mean 1, so the
  # proportion at or above x stays under 1/x.
  expect_true(all(fast$exceedance$proportion <= fast$exceedance$bound))
  # That mean is exactly 1 marker by marker: the ratios weighted by the
  # genotype probabilities sum to 1, with coancestry too.
  for (fst in c(0, 0.03)) {
    hyp <- hypothesis(f$hd$hypothesis$evidence, 3, known = "K1", fst = fst)
    par <- list(mx = c(0.7, 0.2, 0.1), mu = 1800, scale = 40, stutter = 0.1)
    ratios <- kestrova:::genotype_log_ratios(hyp, par)
    expect_length(ratios, 2)
    for (r in ratios) for (m in 1:2) {
      a <- hyp$args[[m]]
      prior <- kestrova:::genotype_prior(a, seq_len(a$nGeno) - 1L)
      expect_equal(sum(prior * exp(r[[m]])), 1, tolerance = 1e-12)
      if (fst == 0) expect_equal(prior, a$genoProb)
    }
  }
  expect_true(file.exists(png) && file.size(png) > 1000)
  expect_output(print(fast), "Turing bound")
  # The observed LR at the Hd parameters is K3's posterior-to-prior ratio.
  s <- database_search(f$hd, mc15_refs(read.delim(system.file("extdata", "MC15.tsv",
                                                              package = "kestrova")), "K3"),
                       refit = 0)
  expect_equal(fast$observed_at_hd, s$log10_lr)

  refit <- noncontributor_test(f$hp, f$hd, n = 3, seed = 3)
  expect_length(refit$log10_lr, 3)
  expect_lt(max(refit$log10_lr), refit$observed)
  # The same seed draws the same profiles: each refitted LR is that of the
  # fit of Hp with the drawn person in K3's place.
  draws <- withr_seed(3, kestrova:::draw_profiles(f$hd$hypothesis, 3))
  hp1 <- kestrova:::replace_person(f$hp$hypothesis, 2,
                                   vapply(f$hp$hypothesis$args, function(a) a$knownGeno[2], 1L),
                                   draws[1, ])
  expect_equal(refit$log10_lr[1],
               log10_lr(fit_hypothesis(hp1, n_starts = 3), f$hd), tolerance = 1e-3)

  expect_error(noncontributor_test(f$hd, f$hd), "exactly one known contributor")
  expect_error(noncontributor_test(f$hp, f$hd, n = 0), "`n` must be at least 1")
  expect_error(noncontributor_test(f$hp, f$hd, fast = NA), "`fast` must be TRUE or FALSE")
})

test_that("the LR over a grid of settings is the LR of fits made at those settings", {
  f <- demo_fits()
  png <- tempfile(fileext = ".png")
  s <- lr_sensitivity(f$hp, f$hd, dropin_prob = c(0.05, 0.01), plot = png)
  expect_equal(s$table$dropin_prob, c(0.05, 0.01))
  expect_equal(s$table$log10_lr[1], s$observed, tolerance = 1e-3)
  low <- demo_fits(dropin_prob = 0.01)
  expect_equal(s$table$log10_lr[2], log10_lr(low$hp, low$hd), tolerance = 1e-3)
  expect_true(file.exists(png))
  expect_output(print(s), "LR sensitivity")
  expect_error(lr_sensitivity(f$hp, f$hd), "give values for at least one")
  expect_error(lr_sensitivity(f$hp, f$hd, fst = -0.1), "`fst` must hold finite non-negative")
})

test_that("a changed threshold prepares the evidence again from the peaks it kept", {
  ev100 <- mc15_evidence(threshold = 100)
  ev50 <- mc15_evidence(threshold = 50)
  again <- kestrova:::reprepare_evidence(ev100, threshold = 50)
  expect_equal(again$markers, ev50$markers)
  expect_gt(sum(lengths(lapply(ev50$markers, `[[`, "obs_height"))),
            sum(lengths(lapply(ev100$markers, `[[`, "obs_height"))))
  old <- ev50
  old$input <- NULL
  expect_error(kestrova:::reprepare_evidence(old, 60), "does not keep its inputs")
})
