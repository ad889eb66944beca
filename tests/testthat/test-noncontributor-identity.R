# The identity behind the fast non-contributor test: at the Hd parameters the
# LRs of all genotypes, weighted by their probabilities, sum to 1 on every
# marker. The reference sums LR(g) = p(E | Hp with g) / p(E | Hd) over the
# whole genotype table with the likelihood itself, and Hardy-Weinberg
# probabilities from the frequencies.

test_that("the expected LR of a random person at the Hd parameters is 1 on every marker", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01"))
  hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 2, seed = 1)
  hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2, seed = 1)
  nc <- noncontributor_test(hp, hd, n = 300, fast = TRUE, seed = 2)
  expect_identical(nc$identity$marker, names(ev$markers))
  expect_lt(nc$identity_error, 1e-10)
  for (m in seq_along(ev$markers)) {
    mk <- hd$hypothesis$markers[[m]]
    rows <- seq_len(nrow(mk$geno)) - 1L
    other <- rep(hp$hypothesis$markers[[3 - m]]$known[["K3"]], length(rows))
    lr <- vapply(rows, function(g) {
      r <- if (m == 1) c(g, other[1]) else c(other[1], g)
      hyp <- kestrova:::with_persons(hp$hypothesis, "K3", r)
      exp(attr(loglik_hypothesis(hyp, hd$par), "per_marker")[m] -
            attr(loglik_hypothesis(hd$hypothesis, hd$par), "per_marker")[m])
    }, 1)
    f <- mk$freq
    # The genotype table holds 0-based allele indices.
    p <- f[mk$geno[, 1] + 1] * f[mk$geno[, 2] + 1] * ifelse(mk$geno[, 1] == mk$geno[, 2], 1, 2)
    expect_equal(sum(p), 1, tolerance = 1e-12)
    expect_equal(sum(p * lr), 1, tolerance = 1e-10)
    expect_equal(nc$identity$expected_lr[m], sum(p * lr), tolerance = 1e-10)
  }
  # The draws' mean is only shown beside the exact sums.
  expect_equal(nc$mean_lr, mean(10^nc$log10_lr))
  expect_output(print(nc), "summed over genotypes: 1 within .*mean LR of the 300 draws")
  # With coancestry the identity holds under the sampling formula.
  hd_fst <- fit_hypothesis(hypothesis(ev, 2, known = "K1", fst = 0.03), n_starts = 1, seed = 1)
  hp_fst <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3"), fst = 0.03), n_starts = 1,
                           seed = 1)
  expect_lt(noncontributor_test(hp_fst, hd_fst, n = 10, fast = TRUE, seed = 1)$identity_error, 1e-10)
})
