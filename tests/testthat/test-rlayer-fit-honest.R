# What fit_hypothesis() reports about its own result: one contributor,
# agreement and convergence of the starts, and the drop-out model's variance
# bound on a real profile where the unbounded fit degenerates.

test_that("one contributor: the fit reaches the maximum of a direct optim", {
  case <- example_case_files()
  ev <- suppressMessages(prepare_evidence(case$peaks, case$freqs, case$refs, threshold = 50))
  direct <- function(h, to_par, start) {
    f <- function(x) {
      v <- tryCatch(as.numeric(loglik_hypothesis(h, to_par(x))), error = function(e) -Inf)
      if (is.finite(v)) -v else 1e300
    }
    o <- optim(start, f, control = list(maxit = 5000, reltol = 1e-12))
    o <- optim(o$par, f, method = "BFGS", control = list(reltol = 1e-12))
    -o$value
  }
  cases <- list(
    list(h = hypothesis(ev, 1, model = "stutter"),
         to_par = function(x) list(mx = 1, mu = exp(x[1]), scale = exp(x[2]), stutter = plogis(x[3])),
         start = c(log(1700), log(100), qlogis(0.2))),
    list(h = hypothesis(ev, 1, known = "K1", model = "stutter"),
         to_par = function(x) list(mx = 1, mu = exp(x[1]), scale = exp(x[2]), stutter = plogis(x[3])),
         start = c(log(1700), log(100), qlogis(0.2))),
    list(h = hypothesis(ev, 1, known = "K1", model = "drop"),
         to_par = function(x) list(mx = 1, scale = exp(x[1]), dropout = plogis(x[2])),
         start = c(log(0.004), qlogis(0.05))),
    list(h = hypothesis(ev, 1, model = "drop"),
         to_par = function(x) list(mx = 1, scale = exp(x[1]), dropout = plogis(x[2])),
         start = c(log(0.004), qlogis(0.05))))
  for (cs in cases) {
    label <- paste(cs$h$spec$model, if (length(cs$h$known)) "known" else "unknown")
    fit <- suppressWarnings(fit_hypothesis(cs$h, n_starts = 3, seed = 1))
    expect_true(all(is.finite(unlist(fit$par))), label = label)
    expect_identical(fit$par$mx, 1)
    best <- direct(cs$h, cs$to_par, cs$start)
    expect_true(is.finite(best))
    expect_lt(abs(as.numeric(fit$loglik) - best), 0.01, label = label)
  }
})

test_that("the drop-out model's fit of the ESX17 mixture stays off its degenerate maximum", {
  cs <- esx17_case()
  ev <- suppressMessages(prepare_evidence(cs$peaks, cs$freqs, cs$refs, threshold = 200))
  # Unbounded, the variance goes to 0 while one contributor takes the whole
  # mixture and one homozygote explains one peak per marker: that start then
  # reached +2537 under Hd against -5.2 for the real maximum (seed 1).
  for (seed in 1:3) {
    hd <- fit_hypothesis(hypothesis(ev, 2, model = "drop"), seed = seed)
    expect_gt(hd$par$scale, 2 * kestrova:::drop_min_scale)
    expect_false(hd$at_bound)
    for (k in c("A2", "F2")) {
      hp <- fit_hypothesis(hypothesis(ev, 2, known = k, model = "drop"), seed = seed)
      expect_gt(log10_lr(hp, hd), 5, label = sprintf("log10 LR of %s, seed %d", k, seed))
    }
  }
  # At the bound the variance is fixed and the fit says so. A variance just
  # above the bound with one contributor explaining one peak per marker:
  # the log-likelihood there is far below the fit's.
  at_bound <- list(mx = c(1, 0), scale = kestrova:::drop_min_scale, dropout = c(0, 0.999))
  h <- hypothesis(ev, 2, model = "drop")
  expect_lt(as.numeric(loglik_hypothesis(h, at_bound)), as.numeric(hd$loglik) - 50)
})

test_that("the fit reports the agreement and the convergence of its starts", {
  case <- example_case_files()
  ev <- suppressMessages(prepare_evidence(case$peaks, case$freqs, case$refs, threshold = 50))
  h <- hypothesis(ev, 2, known = "K1")
  # Every start runs (start_tol = NULL): the first two would agree and
  # end the fit.
  fit <- fit_hypothesis(h, n_starts = 3, seed = 2, start_tol = NULL)
  expect_identical(fit$start_converged, rep(TRUE, 3))
  expect_identical(fit$n_at_best, sum(fit$start_logliks >= max(fit$start_logliks) - 0.01))
  expect_gte(fit$n_at_best, 1L)
  out <- capture.output(print(fit))
  expect_match(out, sprintf("%d of 3 starts within 0.01 of the best; the best converged",
                            fit$n_at_best), fixed = TRUE, all = FALSE)

  # A handful of iterations: no start converges, and the two end far
  # apart; the fit says both.
  warnings <- character()
  short <- withCallingHandlers(fit_hypothesis(h, n_starts = 2, maxit = 5, seed = 2),
                               warning = function(w) {
                                 warnings <<- c(warnings, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
  expect_identical(short$start_converged, c(FALSE, FALSE))
  expect_match(capture.output(print(short)), "(* did not converge)", fixed = TRUE, all = FALSE)
  expect_match(warnings, "the best start of the fit did not converge", fixed = TRUE, all = FALSE)
  expect_gt(short$start_spread, 1)
  expect_match(warnings, sprintf("the 2 starts of the fit end up to %.4g log units apart",
                                 short$start_spread), fixed = TRUE, all = FALSE)
})

test_that("a drop-out fit whose variance runs to its bound is flagged", {
  # One typed contributor with perfectly balanced heterozygotes: the
  # relative heights are exactly their expectation 0.5, and the likelihood
  # grows as the variance shrinks, down to the bound.
  markers <- c("M1", "M2", "M3")
  peaks <- data.frame(marker = rep(markers, each = 2), allele = rep(c("10", "12"), 3),
                      height = 800)
  freqs <- data.frame(marker = rep(markers, each = 4), allele = rep(c("10", "11", "12", "13"), 3),
                      frequency = 0.25)
  refs <- data.frame(person = "S", marker = markers, allele1 = "10", allele2 = "12")
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))
  expect_warning(fit <- fit_hypothesis(hypothesis(ev, 1, known = "S", model = "drop"),
                                       n_starts = 2, seed = 1),
                 "relative-height variance is at its lower bound 0.0001")
  expect_true(fit$at_bound)
  expect_equal(fit$par$scale, kestrova:::drop_min_scale, tolerance = 0.01)
  expect_match(capture.output(print(fit)), "the relative-height variance is at its lower bound",
               fixed = TRUE, all = FALSE)
})
