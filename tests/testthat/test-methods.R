# Fits as model objects: logLik() with the free-parameter count and the
# number of markers, AIC() and BIC() through them, coef(), nobs() and
# summary(), checked against the log-likelihood recomputed at the fitted
# parameters and against the criteria computed by hand.

methods_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
      set.seed(11)
      sim <- simulate_mixture(freqs, c("D3S1358", "TH01", "D8S1179", "FGA", "VWA"),
                              mx = c(0.75, 0.25), mu = 1500, scale = 10, stutter = 0.06,
                              threshold = 50)
      ev <- suppressMessages(prepare_evidence(sim$peaks, freqs, sim$refs, threshold = 50))
      cache <<- list(ev = ev, sim = sim,
                     stutter = fit_hypothesis(hypothesis(ev, 2, known = "C1"),
                                              n_starts = 3, seed = 2),
                     drop = fit_hypothesis(hypothesis(ev, 2, model = "drop"),
                                           n_starts = 3, seed = 2))
    }
    cache
  }
})

test_that("logLik is the log-likelihood at the fitted parameters, with df and nobs", {
  fx <- methods_fixture()
  for (fit in fx[c("stutter", "drop")]) {
    ll <- logLik(fit)
    expect_s3_class(ll, "logLik")
    again <- loglik_hypothesis(fit$hypothesis, fit$par)
    expect_equal(as.numeric(ll), as.numeric(again), tolerance = 1e-12)
    expect_true(is.finite(as.numeric(ll)))
    # Two contributors: one free proportion and the scale, plus the level
    # and the stutter proportion, or two drop-out probabilities.
    expect_identical(attr(ll, "df"), 4)
    expect_identical(attr(ll, "nobs"), 5L)
    expect_identical(nobs(fit), 5L)
  }
  expect_equal(sum(table(fx$sim$peaks$marker)), sum(summary(fx$stutter)$markers$peaks))
})

test_that("the parameter count is the dimension the optimiser searches", {
  fx <- methods_fixture()
  ev <- fx$ev
  cases <- data.frame(model = c("stutter", "stutter", "stutter", "stutter", "drop", "drop", "drop"),
                      nContr = c(1, 2, 3, 3, 1, 2, 3),
                      known = c(0, 0, 0, 2, 0, 1, 0),
                      df = c(3, 4, 5, 5, 2, 4, 6))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    hyp <- hypothesis(ev, cs$nContr, known = head(c("C1", "C2"), cs$known), model = cs$model)
    fit <- structure(list(hypothesis = hyp, loglik = -1), class = "kestrova_fit")
    label <- sprintf("%s model, %d contributors, %d known", cs$model, cs$nContr, cs$known)
    expect_identical(attr(logLik(fit), "df"), cs$df, label = label)
    expect_equal(attr(logLik(fit), "df"), length(kestrova:::random_theta(hyp)), label = label)
  }
})

test_that("AIC() and BIC() give the criteria computed by hand", {
  fx <- methods_fixture()
  for (fit in fx[c("stutter", "drop")]) {
    ll <- as.numeric(fit$loglik)
    k <- 4
    n <- length(fit$hypothesis$markers)
    expect_equal(AIC(fit), -2 * ll + 2 * k, tolerance = 1e-12)
    expect_equal(BIC(fit), -2 * ll + log(n) * k, tolerance = 1e-12)
    expect_equal(AIC(fit, k = 3), -2 * ll + 3 * k, tolerance = 1e-12)
  }
  both <- AIC(fx$stutter, fx$drop)
  expect_identical(both$df, c(4, 4))
  expect_equal(both$AIC, c(AIC(fx$stutter), AIC(fx$drop)))
})

test_that("coef names the fitted parameters by contributor", {
  fx <- methods_fixture()
  s <- coef(fx$stutter)
  expect_identical(names(s), c("mx.C1", "mx.U1", "mu", "scale", "stutter"))
  p <- fx$stutter$par
  expect_identical(unname(s), c(p$mx, p$mu, p$scale, p$stutter))
  expect_equal(sum(s[c("mx.C1", "mx.U1")]), 1)
  d <- coef(fx$drop)
  expect_identical(names(d), c("mx.U1", "mx.U2", "scale", "dropout.U1", "dropout.U2"))
  expect_identical(unname(d), with(fx$drop$par, c(mx, scale, dropout)))
  # The coefficients are a parameter set loglik_hypothesis() accepts.
  back <- list(mx = unname(s[1:2]), mu = s[["mu"]], scale = s[["scale"]], stutter = s[["stutter"]])
  expect_equal(as.numeric(loglik_hypothesis(fx$stutter$hypothesis, back)),
               as.numeric(logLik(fx$stutter)), tolerance = 1e-12)
})

test_that("summary reports the parameters, criteria, per-marker terms and the starts", {
  fx <- methods_fixture()
  fit <- fx$stutter
  s <- summary(fit)
  expect_s3_class(s, "summary.kestrova_fit")
  expect_identical(s$coefficients, coef(fit))
  expect_equal(c(s$loglik, s$AIC, s$BIC), c(as.numeric(logLik(fit)), AIC(fit), BIC(fit)))
  expect_identical(s$markers$marker, names(fit$hypothesis$markers))
  expect_equal(sum(s$markers$loglik), s$loglik, tolerance = 1e-12)
  expect_identical(s$markers$peaks,
                   as.integer(table(fx$sim$peaks$marker)[s$markers$marker]))
  expect_identical(s$starts_at_best,
                   sum(fit$start_logliks >= max(fit$start_logliks) - 1e-3))
  expect_gte(s$starts_at_best, 1)

  out <- capture.output(print(s))
  expect_true(any(grepl("log-likelihood .*4 free parameters, 5 markers", out)))
  expect_true(any(grepl(sprintf("AIC %.2f, BIC %.2f", AIC(fit), BIC(fit)), out, fixed = TRUE)))
  for (m in s$markers$marker) expect_true(any(grepl(paste0("^ *", m, " "), out)), label = m)
  # The fit was given 3 starts and stops once two agree.
  expect_true(any(grepl(sprintf("%d of %d reached the best maximum", s$starts_at_best,
                                length(fit$start_logliks)), out)))
  expect_true(any(grepl("mx.C1", out, fixed = TRUE)))

  # Starts that stopped short are counted as such.
  short <- fit
  short$start_logliks <- c(max(fit$start_logliks), max(fit$start_logliks) - c(0.5, 7))
  expect_identical(summary(short)$starts_at_best, 1L)
})
