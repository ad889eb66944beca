# The log-likelihood of a hypothesis, marker by marker.

example_case <- function() {
  cs <- example_case_files()
  suppressMessages(prepare_evidence(cs$peaks, cs$freqs, cs$refs, threshold = 50))
}

stutter_par <- list(mx = c(0.75, 0.25), mu = 1700, scale = 25, stutter = 0.08)

test_that("per-marker logs are the logs of the markers' likelihoods in one call", {
  ev <- example_case()
  models <- list(list(model = "stutter", routine = "contlikstutterdropC", par = stutter_par),
                 list(model = "drop", routine = "contlikdropC",
                      par = list(mx = c(0.75, 0.25), scale = 0.01, dropout = c(0.05, 0.2))))
  for (m in models) {
    h <- hypothesis(ev, 2, known = "K1", model = m$model, engine = "enumerate")
    ll <- loglik_hypothesis(h, m$par)
    pm <- attr(ll, "per_marker")
    expect_identical(names(pm), names(ev$markers))
    expect_equal(as.numeric(ll), sum(pm))
    # One call over the first k markers, all slices at their offsets in the
    # concatenated vectors: the ratio of consecutive products is marker k.
    wrapper <- if (m$model == "stutter") contlik_stutter else contlik_drop
    prefix <- vapply(seq_along(h$args), function(k) {
      a <- concatenate_markers(h$args, k)
      a$param <- c(m$par$mx[1], m$par$scale, m$par$stutter)
      if (m$model == "stutter") a$markerMu <- rep(m$par$mu, k) else a$dropoutProb <- m$par$dropout
      do.call(wrapper, a)$lik
    }, 1)
    expect_true(all(prefix > 0))
    expect_equal(unname(pm), diff(c(0, log(prefix))), tolerance = 1e-10)
  }
  # The stutter model's markers from R's gamma densities and distribution
  # functions; the native incomplete gamma works in extended precision, so
  # agreement is to rounding, not to the last bit.
  # Both engines, on the pooled positions the reference is written for.
  for (engine in c("enumerate", "allelewise")) {
    h <- hypothesis(ev, 2, known = "K1", model = "stutter", engine = engine, pool = TRUE)
    pm <- attr(loglik_hypothesis(h, stutter_par), "per_marker")
    for (mk in ev$markers) {
      ref <- stutter_marker_reference(mk, mk$known["K1"], 2, stutter_par, 50, 0.05, 0.01)
      expect_equal(unname(pm[mk$marker]), log(ref), tolerance = 1e-9,
                   info = paste(engine, mk$marker))
    }
  }
})

test_that("24 markers and 4 contributors: finite log-likelihood where the product underflows", {
  freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  loci <- unique(freqs$marker)
  # 24 markers with the frequencies of the 15 loci taken in turn.
  markers <- sprintf("M%02d", 1:24)
  f24 <- do.call(rbind, lapply(seq_along(markers), function(i) {
    f <- freqs[freqs$marker == loci[(i - 1) %% length(loci) + 1], c("allele", "frequency")]
    cbind(marker = markers[i], f)
  }))
  set.seed(11)
  sim <- simulate_mixture(f24, markers, mx = c(0.4, 0.3, 0.2, 0.1), mu = 3000, scale = 10,
                          stutter = 0.08, threshold = 50)
  ev <- suppressMessages(prepare_evidence(sim$peaks, f24, sim$refs, threshold = 50))
  h <- hypothesis(ev, 4, known = c("C1", "C2"), engine = "enumerate")
  par <- list(mx = c(0.4, 0.3, 0.2, 0.1), mu = 3000, scale = 10, stutter = 0.08)
  ll <- loglik_hypothesis(h, par)
  a <- concatenate_markers(h$args)
  a$param <- c(0.4, 0.3, 0.2, 10, 0.08)
  a$markerMu <- rep(3000, 24)
  expect_identical(do.call(contlik_stutter, a)$lik, 0)
  expect_true(is.finite(ll))
  expect_lt(as.numeric(ll), log(.Machine$double.xmin))
  expect_true(all(is.finite(attr(ll, "per_marker"))))
})

test_that("parameters of the wrong shape are refused before any native call", {
  ev <- example_case()
  h <- hypothesis(ev, 2, known = "K1")
  expect_error(loglik_hypothesis(h, list(mx = 1, mu = 1, scale = 1, stutter = 0)),
               "`par$mx` must have 2 proportions, not 1", fixed = TRUE)
  expect_error(loglik_hypothesis(h, list(mx = c(0.5, 0.5), mu = 1, scale = 1)),
               "`par` lacks stutter", fixed = TRUE)
  expect_error(loglik_hypothesis(h, list(mx = c(0.5, 0.5), mu = 1:2, scale = 1, stutter = 0)),
               "`par$mu` must be one number", fixed = TRUE)
  expect_error(hypothesis(ev, 2, known = c("K1", "K9")), "names K9, not a typed person")
  expect_error(hypothesis(ev, 1, known = c("K1", "K3")), "2 known contributors but `n_contributors` is 1")
})
