# Fitting on data simulated from known parameters, and the likelihood ratio
# of a true contributor and of a non-contributor.

test_that("the fit recovers the mixture and the LR tells contributor from non-contributor", {
  freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  markers <- unique(freqs$marker)            # 15 loci
  truth <- list(mx = c(0.7, 0.3), mu = 2000, scale = 10, stutter = 0.07)
  set.seed(5)
  sim <- simulate_mixture(freqs, markers, truth$mx, truth$mu, truth$scale, truth$stutter,
                          threshold = 50)
  ev <- suppressMessages(prepare_evidence(sim$peaks, freqs, sim$refs, threshold = 50))

  hp <- fit_hypothesis(hypothesis(ev, 2, known = c("C1", "C2")), n_starts = 3, seed = 1)
  hd <- fit_hypothesis(hypothesis(ev, 2, known = "C1"), n_starts = 3, seed = 1)
  hn <- fit_hypothesis(hypothesis(ev, 2, known = c("C1", "N1")), n_starts = 3, seed = 1)

  # Tolerance: a minor allele copy has expected height 0.3 x 1000 = 300 RFU
  # with gamma standard deviation sqrt(300 x 10), about 55 RFU (18 %); its
  # share is estimated from about 30 peaks of each contributor, so the
  # standard error of the proportion is near 0.3 x 0.18 / sqrt(30), about
  # 0.01. 0.04 is four standard errors.
  expect_lt(max(abs(hp$par$mx - truth$mx)), 0.04)
  expect_lt(max(abs(hd$par$mx - truth$mx)), 0.04)
  expect_lt(abs(hp$par$mu / truth$mu - 1), 0.1)
  # About 45 stutter peaks of 7 % of their parents: within 0.02.
  expect_lt(abs(hp$par$stutter - truth$stutter), 0.02)

  # The fitted maximum is a maximum: no start did better, and nudging the
  # mixture away from it lowers the log-likelihood.
  expect_equal(as.numeric(hp$loglik), max(hp$start_logliks))
  for (d in c(-0.02, 0.02)) {
    nudged <- modifyList(hp$par, list(mx = hp$par$mx + c(d, -d)))
    expect_lt(as.numeric(loglik_hypothesis(hp$hypothesis, nudged)), as.numeric(hp$loglik))
  }
  # Under Hd the unknown's genotypes are summed over with their population
  # probabilities; over 15 markers a chance match of the minor contributor's
  # profile has a probability of the order of 1e-15, so the LR of the true
  # contributor is large even after the uncertainty of the minor peaks. A
  # random person from the same population is excluded at some marker.
  expect_gt(log10_lr(hp, hd), 8)
  expect_lt(log10_lr(hn, hd), 0)
})
