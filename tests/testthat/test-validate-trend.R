# The test's PITs of validate_fit() (each position under genotypes drawn
# from their posterior), their Anderson-Darling distance, their trend
# against fragment size, which finds degradation missing from a model, and
# the trend of their spread against the expected height, which finds a
# peak-height law whose variance grows too slowly or too fast with it.

trend_markers <- c("D2S1338", "D3S1358", "D8S1179", "D18S51", "FGA", "VWA")

# MC15 on six markers, prepared with the SGM Plus kit (fragment sizes).
kit_evidence <- function(markers = trend_markers) {
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  case <- case[case$marker %in% markers, ]
  freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  suppressMessages(prepare_evidence(case[case$height > 0, c("marker", "allele", "height")], freqs,
                                    mc15_refs(case, c("K1", "K3")), threshold = 50,
                                    kit = "SGM_Plus_v2", markers = markers))
}

# Anderson-Darling distance of u from uniform, written out.
ad_by_hand <- function(u) {
  u <- sort(u)
  n <- length(u)
  -n - sum((2 * seq_len(n) - 1) * (log(u) + log(1 - rev(u)))) / n
}

test_that("with every contributor typed, the test's PITs are the gamma law's at hand-computed heights", {
  ev <- kit_evidence()
  h <- hypothesis(ev, 2, known = c("K1", "K3"))
  par <- list(mx = c(0.7, 0.3), mu = 1200, scale = 25, stutter = 0.09)
  set.seed(3)
  p <- kestrova:::position_pits(h, par)
  thr <- 50
  refs <- ev$refs
  for (m in trend_markers) {
    # Expected heights: mu / 2 per copy times the person's proportion, the
    # share 1 - stutter at the allele and the stutter share one repeat down.
    E <- numeric()
    add <- function(a, x) E[a] <<- (if (is.na(E[a])) 0 else E[a]) + x
    for (k in 1:2) {
      r <- refs[refs$person == c("K1", "K3")[k] & refs$marker == m, ]
      for (a in c(r$allele1, r$allele2)) {
        add(a, par$mu / 2 * par$mx[k] * (1 - par$stutter))
        add(as.character(as.numeric(a) - 1), par$mu / 2 * par$mx[k] * par$stutter)
      }
    }
    below <- pgamma(thr, shape = E / par$scale, scale = par$scale)
    want <- sort(names(E)[1 - below >= 0.01])
    pm <- p[p$marker == m & p$tested, ]
    expect_identical(sort(pm$allele), want, label = m)
    i <- match(pm$allele, names(E))
    expect_equal(pm$expected, unname(E[i]), tolerance = 1e-10, label = m)
    y <- pm$height
    pk <- pm$peak
    expect_equal(pm$test_pit[pk], pgamma(y[pk], shape = E[i][pk] / par$scale, scale = par$scale),
                 tolerance = 1e-10, label = m)
    # A position without a peak: randomised below its probability of none.
    expect_true(all(pm$test_pit[!pk] <= below[i][!pk]), label = m)
    expect_equal(pm$test_peak_prob, unname(1 - below[i]), tolerance = 1e-10, label = m)
    expect_equal(pm$test_expected, unname(E[i]), tolerance = 1e-10, label = m)
    # A position left to drop-in is not tested.
    expect_false(any(p$tested[p$marker == m & !(p$allele %in% names(E))]), label = m)
  }
  expect_equal(p$test_pit + p$test_upper, ifelse(p$tested, 1, NA), tolerance = 1e-12)

  # The statistics of a fit, against the same quantities written out.
  f <- fit_hypothesis(h, n_starts = 1, seed = 1)
  # (MC15's own heights fall with size: the message suggests degradation.)
  v <- suppressMessages(validate_fit(f, n_boot = 0, seed = 2))
  t <- v$pits[v$pits$tested, ]
  expect_equal(v$statistic, ad_by_hand(t$test_pit), tolerance = 1e-10)
  expect_equal(v$markers$statistic,
               vapply(trend_markers, function(m) ad_by_hand(t$test_pit[t$marker == m]), 1),
               tolerance = 1e-10, ignore_attr = TRUE)
  # The size trend: the weighted least-squares slope of the normal scores on
  # size, over its standard error for unit-variance scores.
  z <- qnorm(t$test_pit)
  w <- t$test_peak_prob
  b <- unname(coef(lm(z ~ t$size, weights = w))[2])
  d <- t$size - weighted.mean(t$size, w)
  expect_equal(v$size_trend, b * sum(w * d^2) / sqrt(sum(w^2 * d^2)), tolerance = 1e-8)
  expect_equal(v$p_trend_nominal, pnorm(v$size_trend))
  # The spread trend: the same slope for z^2 - 1 on log E, over sqrt(2).
  le <- log(t$test_expected)
  b2 <- unname(coef(lm(I(z^2 - 1) ~ le, weights = w))[2])
  d2 <- le - weighted.mean(le, w)
  expect_equal(v$spread_trend, b2 * sum(w * d2^2) / sqrt(2 * sum(w^2 * d2^2)), tolerance = 1e-8)
  expect_equal(v$p_spread_nominal, 2 * pnorm(-abs(v$spread_trend)))
  # Sizes rise with the repeat number within a marker.
  for (m in trend_markers) {
    s <- t[t$marker == m, ]
    expect_true(all(diff(s$size[order(as.numeric(s$allele))]) > 0), label = m)
  }
})

test_that("at the true parameters the test's PITs are uniform with an open contributor, the posterior predictive ones are not", {
  # A low minor (about 70 RFU an allele) leaves its genotype uncertain.
  ev <- mc15_evidence(markers = trend_markers)
  h <- hypothesis(ev, 2, known = "K1")
  par <- list(mx = c(0.8, 0.2), mu = 700, scale = 20, stutter = 0.08)
  set.seed(1)
  draws <- lapply(1:25, function(i) {
    pk <- kestrova:::simulate_profile(h, par)
    p <- kestrova:::position_pits(update(h, evidence = kestrova:::simulated_evidence(ev, pk)), par)
    list(test = p$test_pit[p$tested], posterior = p$pit)
  })
  u <- unlist(lapply(draws, `[[`, "test"))
  post <- unlist(lapply(draws, `[[`, "posterior"))
  expect_gt(length(u), 700)
  expect_gt(suppressWarnings(ks.test(u, "punif"))$p.value, 0.01)
  # 12 var(u) is 1 for uniforms, within 0.1 here (its standard error is
  # about 0.03); PITs leaning to the middle have less.
  expect_lt(abs(12 * var(u) - 1), 0.1)
  expect_equal(unname(quantile(u, c(0.05, 0.25, 0.5, 0.75, 0.95))),
               c(0.05, 0.25, 0.5, 0.75, 0.95), tolerance = 0.03 / 0.5)
  expect_lt(12 * var(post), 0.92)
})

test_that("the size trend flags a degraded profile fitted without degradation, and neither a clean one nor the degraded one fitted with it", {
  ev <- kit_evidence()
  h <- hypothesis(ev, 2, known = "K1")
  par <- list(mx = c(0.7, 0.3), mu = 1500, scale = 20, stutter = 0.08)
  fit_of <- function(pk, hyp = h) fit_hypothesis(update(hyp, evidence = kestrova:::simulated_evidence(ev, pk)),
                                                 n_starts = 1, seed = 1)
  # A factor 0.5 per 100 bases for both persons; the seed is one where the
  # statistics lie far from the levels: z near -3.8 degraded, near 0 for
  # the clean profile and for the degraded one fitted with degradation.
  degraded <- simulate_profile(update(h, degradation = TRUE), c(par, list(beta = c(0.5, 0.5))), seed = 4)
  clean <- simulate_profile(h, par, seed = 4)
  f_deg <- fit_of(degraded)
  expect_message(v_deg <- validate_fit(f_deg, n_boot = 0, seed = 1),
                 "fall with fragment size.*refit with `degradation = TRUE`")
  expect_true(v_deg$degradation_flag)
  expect_lt(v_deg$size_trend, -3)
  expect_lt(v_deg$p_trend_nominal, 0.002)
  expect_output(print(v_deg), "heights fall with size \\(p <= 0.05\\): refit with `degradation = TRUE`")
  # The level fitted between short and long fragments also leaves the
  # spread trend (z near 3.4); the printout sends to degradation first.
  expect_true(v_deg$spread_flag)
  expect_output(print(v_deg), "expected height.*refit with degradation first")

  v_clean <- validate_fit(fit_of(clean), n_boot = 0, seed = 1)
  expect_false(v_clean$degradation_flag)
  expect_gt(v_clean$p_trend_nominal, 0.3)
  f_fitted <- fit_hypothesis(update(f_deg$hypothesis, degradation = TRUE), n_starts = 1, seed = 1)
  v_fitted <- validate_fit(f_fitted, n_boot = 0, seed = 1)
  expect_false(v_fitted$degradation_flag)
  expect_gt(v_fitted$p_trend_nominal, 0.2)

  # Calibrated by the refitted bootstrap: no replicate of the fit without
  # degradation trends as steeply, so p is its least, 1 / (9 + 1).
  expect_message(v_boot <- validate_fit(f_deg, n_boot = 9, trend_level = 0.1, seed = 1), "degradation")
  expect_identical(v_boot$n_ok, 9L)
  expect_equal(v_boot$p_trend, 0.1)
  expect_true(all(v_boot$boot_trend > v_boot$size_trend))
  expect_true(v_boot$degradation_flag)
  expect_output(print(v_boot), "bootstrap p 0.1\\)")
  png <- tempfile(fileext = ".png")
  plot(v_boot, file = png)
  expect_gt(file.size(png), 5000)
})

test_that("the spread trend flags gamma heights fitted with the normal law, not with the gamma law", {
  ev <- mc15_evidence()
  truth <- hypothesis(ev, 2, known = c("K1", "K3"))
  # A wide range of heights (a 0.9 major at level 5000) shows how the
  # gamma variance grows with the expected height; the normal law's does
  # not. The seed is one where the normal fit's z is near 3.7 and the gamma
  # fit's near -1.1.
  pk <- simulate_profile(truth, list(mx = c(0.9, 0.1), mu = 5000, scale = 100, stutter = 0.08),
                         seed = 4)
  sim <- kestrova:::simulated_evidence(ev, pk)
  v_normal <- validate_fit(fit_hypothesis(hypothesis(sim, 2, known = "K1", peak = "normal"),
                                          n_starts = 1, seed = 1), n_boot = 0, seed = 1)
  v_gamma <- validate_fit(fit_hypothesis(hypothesis(sim, 2, known = "K1"), n_starts = 1, seed = 1),
                          n_boot = 0, seed = 1)
  expect_gt(v_normal$spread_trend, 3)
  expect_true(v_normal$spread_flag)
  expect_output(print(v_normal), "scatter more around their expected values.*normal law")
  expect_false(v_gamma$spread_flag)
  expect_gt(v_gamma$p_spread_nominal, 0.2)
})

test_that("without a kit there is no size trend, and its level is checked", {
  ev <- mc15_evidence(markers = trend_markers)
  f <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 1, seed = 1)
  v <- validate_fit(f, n_boot = 2, seed = 1)
  expect_true(all(is.na(v$pits$size)))
  expect_true(is.na(v$size_trend) && is.na(v$p_trend) && !v$degradation_flag)
  expect_output(print(v), "trend against fragment size: none \\(no kit")
  for (bad in list(0, 1, -0.1, "0.05", c(0.01, 0.05), NA_real_))
    expect_error(validate_fit(f, n_boot = 0, trend_level = bad), "`trend_level` must be one number")
})
