# Starts that stop once two agree, start values given to the fit, and
# refits started from the fitted parameters of another hypothesis.

test_that("the starts stop at the first start where two reach the best value", {
  cases <- list(
    list(v = c(-10, -10), k = 2L),
    list(v = c(-10, -12, -10 + 5e-6), k = 3L),
    # the first two agree on a lesser maximum only once the better one is
    # seen: two at the best are needed
    list(v = c(-10, -9, -10, -9), k = 4L),
    list(v = c(-10, -9, -9.5, -9 - 2e-5), k = NA_integer_),
    list(v = c(-Inf, -Inf, -3), k = NA_integer_),
    list(v = -1, k = NA_integer_))
  for (cs in cases)
    expect_identical(kestrova:::agreed_starts(cs$v, 1e-5), cs$k, info = paste(cs$v, collapse = " "))
})

# Two maxima, at x = (0, 0) (value 0) and at x = (6, 6) (value -2 as an
# objective to minimise); every start lies near one of them.
two_modes <- function(x) {
  calls <<- calls + 1
  min(sum(x^2), sum((x - 6)^2) - 2)
}
ctrl <- list(maxit = 2000, reltol = 1e-10, coarse_reltol = 1e-6, polish_maxit = 30,
             restarts = 3L, restart_gain = 1e-6)

test_that("agreeing starts stop early and still reach the maximum the starts disagree on", {
  near_low <- list(c(0.3, -0.2), c(-0.4, 0.1))
  near_top <- list(c(6.2, 5.9), c(5.7, 6.3))
  starts <- list(near_low[[1]], near_top[[1]], near_low[[2]], near_top[[2]], c(6.1, 6.1))
  calls <<- 0
  runs <- kestrova:::run_starts(function(i) starts[i], 5, two_modes, ctrl, start_tol = 1e-5)
  # start 2 alone reaches the better maximum at start 3: the fit goes on to
  # start 4, where two starts agree on it, and never runs start 5
  expect_length(runs, 4)
  v <- kestrova:::run_logliks(runs)
  expect_equal(max(v), 2, tolerance = 1e-6)
  expect_equal(runs[[which.max(v)]]$par, c(6, 6), tolerance = 1e-3)
  agreeing <- calls
  calls <<- 0
  all_runs <- kestrova:::run_starts(function(i) starts[i], 5, two_modes, ctrl, start_tol = NULL)
  expect_length(all_runs, 5)
  expect_lt(agreeing, calls)
  expect_equal(max(kestrova:::run_logliks(all_runs)), max(v), tolerance = 1e-9)
})

test_that("fit_hypothesis refuses bad start values and tolerances", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01"))
  h <- hypothesis(ev, 2, known = "K1")
  good <- list(mx = c(0.6, 0.4), mu = 1000, scale = 0.1, stutter = 0.05)
  expect_error(fit_hypothesis(h, start_tol = -1), "`start_tol` must be NULL or one non-negative number, not -1")
  expect_error(fit_hypothesis(h, start_tol = c(1, 2)), "`start_tol`")
  expect_error(fit_hypothesis(h, start_tol = "a"), "`start_tol`")
  expect_error(fit_hypothesis(h, n_starts = 1, start = list(good, good)),
               "`start` gives 2 start values, more than `n_starts` \\(1\\)")
  expect_error(fit_hypothesis(h, start = list(mx = c(0.6, 0.4), scale = 0.1)),
               "`start` 1 is not a parameter list of the hypothesis: `par` lacks mu")
  expect_error(fit_hypothesis(h, start = list(good, replace(good, "scale", list(-1)))),
               "`start` 2")
  expect_error(fit_hypothesis(h, start = "mx"), "`start` must be a list")
})

test_that("a fit is the same with the same seed, and a given start is run first", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "D8S1179"))
  h <- hypothesis(ev, 2, known = "K1")
  a <- fit_hypothesis(h, seed = 3)
  b <- fit_hypothesis(h, seed = 3)
  expect_identical(a$start_logliks, b$start_logliks)
  expect_identical(a$par, b$par)
  # From the maximum itself the first start stays there.
  s <- fit_hypothesis(h, seed = 4, start = a$par, n_starts = 2)
  expect_equal(s$start_logliks[1], as.numeric(a$loglik), tolerance = 1e-8)
  expect_equal(as.numeric(s$loglik), as.numeric(a$loglik), tolerance = 1e-6)
})

test_that("a typed person replacing an unknown takes that unknown's entries, one start per unknown", {
  ev <- mc15_evidence()
  hd <- hypothesis(ev, 3, known = "K1")
  hp <- hypothesis(ev, 3, known = c("K1", "K2"))
  fit_hd <- list(hypothesis = hd, par = list(mx = c(0.5, 0.3, 0.2), mu = 900, scale = 0.2,
                                             stutter = 0.07))
  starts <- kestrova:::mapped_starts(hp, list(fit_hd))
  # K2 in place of U1, then in place of U2; the unknown left keeps the rest
  expect_equal(lapply(starts, `[[`, "mx"), list(c(0.5, 0.3, 0.2), c(0.5, 0.2, 0.3)))
  expect_identical(vapply(starts, `[[`, 1, "mu"), c(900, 900))
  # the same contributors: one start, the parameters as they are
  same <- kestrova:::mapped_starts(hd, list(fit_hd))
  expect_length(same, 1)
  expect_identical(same[[1]]$mx, c(0.5, 0.3, 0.2))
  # another number of contributors or other blocks: no start
  expect_length(kestrova:::mapped_starts(hypothesis(ev, 2, known = "K1"), list(fit_hd)), 0)
  deg <- hypothesis(kit_evidence(), 3, known = c("K1", "K2"), degradation = TRUE)
  expect_length(kestrova:::mapped_starts(deg, list(fit_hd)), 0)
  fit_deg <- list(hypothesis = hypothesis(kit_evidence(), 3, known = "K1", degradation = TRUE),
                  par = c(fit_hd$par, list(beta = c(0.9, 0.8, 0.7))))
  expect_equal(lapply(kestrova:::mapped_starts(deg, list(fit_deg)), `[[`, "beta"),
               list(c(0.9, 0.8, 0.7), c(0.9, 0.7, 0.8)))
})

test_that("a refitted non-contributor draw started from the Hd fit reaches the maximum of a full fit", {
  ev <- mc15_evidence(markers = c("D3S1358", "VWA", "TH01", "D8S1179"))
  fit_hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), seed = 1)
  fit_hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), seed = 1)
  draws <- withr_seed(2, kestrova:::draw_profiles(fit_hd$hypothesis, 3))
  for (i in 1:3) {
    h <- kestrova:::with_persons(fit_hp$hypothesis, "K3", draws[i, ])
    quick <- kestrova:::refit_like(h, fit_hp, from = list(fit_hd, fit_hp))
    full <- fit_hypothesis(h, n_starts = 8, seed = 10 + i, start_tol = NULL)
    expect_lt(abs(as.numeric(quick$loglik) - as.numeric(full$loglik)), 1e-6)
    expect_lte(length(quick$start_logliks), 4)
  }
})
