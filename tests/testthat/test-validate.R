# Model validation: the simulator of profiles, the posterior predictive PITs
# of peaks and of positions without a peak, the Anderson-Darling statistic
# and its bootstrap calibration, the listing of badly explained peaks and
# markers, and the methods and plot of a validation.

sim_profile <- function(hyp, par, ...) kestrova:::simulate_profile(hyp, par, ...)
sim_evidence <- function(ev, peaks) kestrova:::simulated_evidence(ev, peaks)
pits_of <- function(hyp, par) kestrova:::position_pits(hyp, par)

# PITs of `n` profiles simulated from `hyp` at `par`, each scored at `par`.
pooled_pits <- function(hyp, par, n) {
  unlist(lapply(seq_len(n), function(i) {
    ev <- sim_evidence(hyp$evidence, sim_profile(hyp, par))
    pits_of(update(hyp, evidence = ev), par)$pit
  }))
}

small_markers <- c("D2S1338", "D3S1358", "D8S1179", "D18S51", "FGA")

test_that("the posterior weights of the genotype combinations carry the marker's likelihood", {
  ev <- mc15_evidence(markers = c("TH01", "VWA"))
  par2 <- list(mx = c(0.6, 0.4), mu = 1500, scale = 15, stutter = 0.07)
  par3 <- list(mx = c(0.5, 0.3, 0.2), mu = 1500, scale = 15, stutter = 0.07)
  cases <- list(
    list(h = hypothesis(ev, 2), par = par2),
    list(h = hypothesis(ev, 2, fst = 0.05), par = par2),
    list(h = hypothesis(ev, 3, known = "K1", fst = 0.03), par = par3),
    list(h = hypothesis(ev, 2, engine = "enumerate"), par = par2),
    list(h = hypothesis(ev, 2, model = "drop"), par = list(mx = c(0.6, 0.4), scale = 0.01,
                                                           dropout = c(0.1, 0.2))))
  for (cs in cases) {
    post <- kestrova:::genotype_posteriors(cs$h, cs$par)
    for (m in seq_along(cs$h$markers)) {
      cmb <- kestrova:::marker_combinations(cs$h, cs$par, m, post, 1e5)
      # Genotypes below 1e-9 of posterior are left out, nothing else.
      expect_equal(cmb$coverage, 1, tolerance = 1e-6)
      expect_equal(sum(cmb$weight), 1, tolerance = 1e-12)
      rows <- unname(cs$h$markers[[m]]$known[cs$h$known])
      typed <- seq_along(rows)
      expect_true(all(cmb$rows[, typed] == rep(rows, each = nrow(cmb$rows))))
      expect_true(all(cmb$rows[, setdiff(seq_len(ncol(cmb$rows)), typed)] >= 0))
    }
  }
})

test_that("PITs of profiles simulated from the fitted law are uniform", {
  set.seed(11)
  ev <- mc15_evidence()
  for (peak in c("gamma", "normal")) {
    # Typed contributors: no posterior over genotypes, so the PITs are
    # exactly uniform under the simulator's law.
    h <- hypothesis(ev, 2, known = c("K1", "K3"), peak = peak)
    par <- list(mx = c(0.7, 0.3), mu = 1500, scale = if (peak == "gamma") 15 else 10,
                stutter = 0.08)
    u <- pooled_pits(h, par, 25)
    expect_gt(length(u), 1000)
    expect_gt(suppressWarnings(ks.test(u, "punif"))$p.value, 0.001)
    # The tolerance is relative to the mean target, 0.5: the quantiles are
    # off by 0.03 on average at most (their standard errors are near 0.01).
    expect_equal(unname(quantile(u, c(0.05, 0.25, 0.5, 0.75, 0.95))),
                 c(0.05, 0.25, 0.5, 0.75, 0.95), tolerance = 0.03 / 0.5)
  }
  # One open contributor: its posterior has seen the heights, so the PITs
  # lean to the middle; still spread over the whole interval.
  h <- hypothesis(ev, 2, known = "K1")
  u <- pooled_pits(h, list(mx = c(0.7, 0.3), mu = 1500, scale = 15, stutter = 0.08), 10)
  q <- quantile(u, c(0.1, 0.5, 0.9))
  expect_true(q[1] > 0.05 && q[1] < 0.2 && abs(q[2] - 0.5) < 0.06 && q[3] > 0.8 && q[3] < 0.95)
})

test_that("a peak lies above its position's no-peak probability, a position without one below it", {
  ev <- mc15_evidence()
  fits <- list(fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2, seed = 3),
               fit_hypothesis(hypothesis(ev, 2, known = "K1", model = "drop"), n_starts = 2, seed = 3))
  for (f in fits) {
    p <- as.data.frame(validate_fit(f, n_boot = 0, seed = 1))
    expect_true(all(p$pit[p$peak] >= p$below[p$peak] - 1e-12))
    expect_true(all(p$pit[!p$peak] <= p$below[!p$peak]))
    expect_equal(p$pit + p$upper, rep(1, nrow(p)), tolerance = 1e-9)
    # Every observed peak is in the table once.
    peaks <- do.call(rbind, lapply(f$hypothesis$markers, function(mk)
      data.frame(marker = mk$marker, allele = mk$alleles[mk$obs_allele + 1L])))
    expect_setequal(paste(p$marker, p$allele)[p$peak], paste(peaks$marker, peaks$allele))
  }
  # The drop-out model's replicates are simulated, prepared and refitted too.
  v <- validate_fit(fits[[2]], n_boot = 2, n_starts = 1, seed = 2)
  expect_identical(v$n_ok, 2L)
  expect_true(all(v$boot_statistic > 0) && v$p_value >= 1 / 3)
})

test_that("the simulator keeps typed genotypes, honours given ones and draws the rest by the sampling formula", {
  ev <- mc15_evidence(markers = "TH01")
  h <- hypothesis(ev, 2, known = "K1", fst = 0.2)
  par <- list(mx = c(0.6, 0.4), mu = 1500, scale = 15, stutter = 0.08)
  set.seed(5)
  given <- data.frame(contributor = "U1", marker = "TH01", allele1 = "6", allele2 = "9.3")
  g <- attr(sim_profile(h, par, genotypes = given), "genotypes")
  ref <- ev$refs[ev$refs$person == "K1", ]
  expect_identical(g$contributor, c("K1", "U1"))
  expect_setequal(c(g$allele1[1], g$allele2[1]), c(ref$allele1, ref$allele2))
  expect_identical(c(g$allele1[2], g$allele2[2]), c("6", "9.3"))
  # The first allele of an open contributor: with coancestry, typed
  # persons' alleles (K1, K2, K3 here) are more likely than their frequency.
  mk <- kestrova:::unpooled_markers(ev)[[1]]
  draws <- replicate(3000, kestrova:::marker_genotype_rows(h, mk, "U1", NULL)[2])
  first <- mk$geno[draws + 1L, 1] + 1L
  second <- mk$geno[draws + 1L, 2] + 1L
  copies <- tabulate(c(first, second), length(mk$alleles)) / (2 * length(draws))
  n <- mk$n_count
  one <- (mk$count * 0.2 + 0.8 * mk$freq) / ((n - 1) * 0.2 + 1)
  # Expected share of copies of each allele: the mean of the first and the
  # second copy's probabilities, the second seeing the first among the counts.
  second_p <- (mk$count * 0.2 + 0.8 * mk$freq + 0.2 * one) / (n * 0.2 + 1)
  expected <- (one + second_p) / 2
  common <- expected > 0.05
  expect_equal(sum(expected), 1, tolerance = 1e-12)
  expect_equal(copies[common], expected[common], tolerance = 0.15)
  expect_gt(sum(copies[mk$count > 0]), sum(mk$freq[mk$count > 0]) + 0.05)

  expect_error(sim_profile(h, par, genotypes = transform(given, contributor = "K1")),
               "not an open contributor")
  expect_error(sim_profile(h, par, genotypes = transform(given, allele2 = "99")),
               "not alleles of its frequency table")
  expect_error(sim_profile(hypothesis(ev, 2, known = "K1", dropin_rate = 0), par),
               "dropin_rate = 0")
  expect_error(sim_profile(hypothesis(ev, 1, model = "drop", peak = "none"), list(dropout = 0.1)),
               "peak = \"none\"")
  # A hypothesis whose contributors are all typed names them and no one else.
  all_typed <- hypothesis(ev, 2, known = c("K1", "K3"))
  expect_identical(unique(attr(sim_profile(all_typed, par), "genotypes")$contributor),
                   c("K1", "K3"))
  fit <- fit_hypothesis(all_typed, n_starts = 1, seed = 1)
  expect_identical(names(coef(fit))[1:2], c("mx.K1", "mx.K3"))
})

test_that("the simulator's drop-in peaks come at the rate and with the height law of the hypothesis", {
  ev <- mc15_evidence()
  h <- hypothesis(ev, 1, known = "K1", dropin_prob = 0.1, dropin_rate = 0.05)
  par <- list(mx = 1, mu = 1500, scale = 15, stutter = 0)
  set.seed(9)
  extra <- unlist(lapply(1:100, function(i) {
    pk <- sim_profile(h, par)
    own <- vapply(seq_len(nrow(pk)), function(r) {
      mk <- h$markers[[pk$marker[r]]]
      pk$allele[r] %in% mk$alleles[mk$geno[mk$known["K1"] + 1L, ] + 1L]
    }, TRUE)
    pk$height[!own]
  }))
  # A marker has a first drop-in with probability 0.1 and each further one
  # with the same: 0.1 / 0.9 per marker and profile. Those landing on K1's
  # own alleles are not counted.
  not_own <- vapply(kestrova:::unpooled_markers(ev), function(mk) {
    w <- ifelse(mk$type == "stutter", 0, mk$freq)
    own <- unique(mk$geno[mk$known["K1"] + 1L, ] + 1L)
    1 - sum(w[own]) / sum(w)
  }, 1)
  expect_equal(length(extra), 100 * sum(not_own) * 0.1 / 0.9, tolerance = 0.25)
  expect_true(all(extra >= ev$threshold))
  expect_equal(mean(extra - ev$threshold), 1 / 0.05, tolerance = 0.3)
})

test_that("a profile whose markers amplify unequally is rejected by the refitted bootstrap", {
  ev <- mc15_evidence(markers = small_markers)
  set.seed(21)
  truth <- hypothesis(ev, 2, known = c("K1", "K3"))
  pk <- sim_profile(truth, list(mx = c(0.7, 0.3), mu = 2000, scale = 20, stutter = 0.08))
  fit_of <- function(pk) fit_hypothesis(hypothesis(sim_evidence(ev, pk), 2, known = "K1"),
                                        n_starts = 2)
  good <- validate_fit(fit_of(pk), n_boot = 19, seed = 1)
  bad_pk <- pk
  bad_pk$height[bad_pk$marker == "D2S1338"] <- 2 * bad_pk$height[bad_pk$marker == "D2S1338"]
  bad_pk$height[bad_pk$marker == "FGA"] <- 0.5 * bad_pk$height[bad_pk$marker == "FGA"]
  bad <- validate_fit(fit_of(bad_pk[bad_pk$height >= 50, ]), n_boot = 19, seed = 1)
  expect_equal(bad$n_ok, 19)
  # With 19 replicates the smallest p-value is 1/20: no replicate as far off.
  expect_equal(bad$p_marker_sum, 1 / 20)
  # The profile as simulated is not rejected where the distorted one is.
  expect_gt(good$p_marker_sum, 0.1)
  expect_gt(good$p_value, 1 / 20)
  worst <- bad$markers$marker[order(bad$markers$p_value, -bad$markers$statistic)][1:2]
  expect_setequal(worst, c("D2S1338", "FGA"))
  expect_lte(max(bad$markers$p_value[bad$markers$marker %in% worst]), 0.1)
})

test_that("a planted outlier is named among the peaks the model explains badly", {
  ev <- mc15_evidence(markers = small_markers)
  set.seed(4)
  h <- hypothesis(ev, 2, known = c("K1", "K3"))
  par <- list(mx = c(0.7, 0.3), mu = 2000, scale = 20, stutter = 0.08)
  pk <- sim_profile(h, par)
  i <- which(pk$marker == "D8S1179")[which.max(pk$height[pk$marker == "D8S1179"])]
  pk$height[i] <- 3 * pk$height[i]
  f <- fit_hypothesis(update(h, evidence = sim_evidence(ev, pk)),
                      n_starts = 2, seed = 1)
  v <- validate_fit(f, n_boot = 0, seed = 1)
  hit <- v$flagged_peaks$marker == "D8S1179" & v$flagged_peaks$allele == pk$allele[i]
  expect_true(any(hit))
  expect_gt(v$flagged_peaks$pit[hit], 0.995)
  expect_output(print(v), sprintf("D8S1179 +%s", pk$allele[i]))
  # Without the outlier the peak is not named.
  pk$height[i] <- pk$height[i] / 3
  f0 <- fit_hypothesis(update(h, evidence = sim_evidence(ev, pk)),
                       n_starts = 2, seed = 1)
  v0 <- validate_fit(f0, n_boot = 0, seed = 1)
  expect_false(any(v0$flagged_peaks$marker == "D8S1179" & v0$flagged_peaks$allele == pk$allele[i]))
})

test_that("the Anderson-Darling distance and its nominal p-value hold for independent uniforms", {
  set.seed(2)
  p <- replicate(2000, kestrova:::ad_p_value(kestrova:::anderson_darling(runif(50))))
  expect_equal(mean(p <= 0.05), 0.05, tolerance = 0.3)
  expect_equal(mean(p <= 0.5), 0.5, tolerance = 0.1)
  # The upper tail is taken from `upper`, not from 1 - u.
  u <- c(runif(20), 1 - 1e-20)
  far <- kestrova:::anderson_darling(u, c(1 - u[1:20], 1e-20))
  near <- kestrova:::anderson_darling(u, c(1 - u[1:20], 1e-10))
  expect_true(is.finite(far) && far > near)
})

test_that("the bootstrap envelope is simultaneous at its level", {
  set.seed(8)
  grid <- seq(0, 1, length.out = 101)
  env <- kestrova:::pit_envelope(lapply(1:199, function(i) runif(60)), 0.9, grid)
  expect_true(all(env$lower <= env$upper))
  fresh <- vapply(1:400, function(i) {
    e <- ecdf(runif(60))(grid)
    all(e >= env$lower & e <= env$upper)
  }, TRUE)
  # Within 0.06 of the level (400 fresh curves: a standard error of 0.015,
  # plus what 199 replicates leave uncertain in the band).
  expect_equal(mean(fresh), 0.9, tolerance = 0.06 / 0.9)
})

test_that("a validation prints, summarises, converts and plots; settings are checked", {
  ev <- mc15_evidence(markers = small_markers)
  f <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3"), peak = "normal"),
                      n_starts = 1, seed = 1)
  v <- validate_fit(f, n_boot = 4, seed = 1)
  expect_s3_class(v, "kestrova_validation")
  expect_identical(as.data.frame(v), v$pits)
  expect_identical(v$markers$marker, small_markers)
  expect_true(all(v$markers$p_value >= 1 / 5 & v$markers$p_value <= 1))
  expect_output(print(v), "parametric bootstrap, 4 of 4 replicates refitted")
  expect_output(print(summary(v)), "Per marker")
  png <- tempfile(fileext = ".png")
  plot(v, file = png, main = "test")
  expect_gt(file.size(png), 5000)
  noboot <- validate_fit(f, n_boot = 0, seed = 1)
  expect_null(noboot$envelope)
  expect_true(is.na(noboot$p_value))
  expect_equal(noboot$statistic, v$statistic)
  png0 <- tempfile(fileext = ".png")
  plot(noboot, file = png0)
  expect_gt(file.size(png0), 5000)

  expect_error(validate_fit(list()), "fit_hypothesis")
  expect_error(validate_fit(f, n_boot = -1), "n_boot")
  expect_error(validate_fit(f, level = 1), "`level`")
  expect_error(validate_fit(f, flag = 0.6), "`flag`")
  none <- fit_hypothesis(hypothesis(ev, 2, known = "K1", model = "drop", peak = "none"),
                         n_starts = 1, seed = 1)
  expect_error(validate_fit(none), "peak = \"none\"")
})

test_that("the bootstrap gives the same numbers in this session and on workers", {
  ev <- mc15_evidence(markers = small_markers)
  f <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 1, seed = 1)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_v <- validate_fit(f, n_boot = 3, seed = 7)
  future::plan(future::multisession, workers = 2)
  par_v <- validate_fit(f, n_boot = 3, seed = 7)
  expect_identical(par_v$boot_statistic, seq_v$boot_statistic)
  expect_identical(par_v$pits, seq_v$pits)
})
