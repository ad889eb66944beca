# One start of a fit: Nelder-Mead, BFGS towards the top, Nelder-Mead again.

ctrl <- list(maxit = 2000, reltol = 1e-10, coarse_reltol = 1e-6, polish_maxit = 30)

test_that("a start reaches the top of a smooth surface and BFGS saves evaluations", {
  top <- c(1, -2, 0.5, 3, -1, 0.2, 2)
  scale <- c(1, 4, 0.5, 2, 1, 3, 0.7)
  calls <- 0
  objective <- function(x) {
    calls <<- calls + 1
    z <- (x - top) * scale
    sum(z^2) + 0.1 * sum(z^4)
  }
  set.seed(1)
  start <- top + rnorm(7, sd = 2)
  o <- kestrova:::optimise_start(start, objective, ctrl)
  expect_identical(o$convergence, 0L)
  expect_lt(max(abs(o$par - top)), 1e-3)
  with_bfgs <- calls
  # The former procedure: two Nelder-Mead runs at the tight tolerance.
  calls <- 0
  o1 <- stats::optim(start, objective, control = list(maxit = 2000, reltol = 1e-10))
  o2 <- stats::optim(o1$par, objective, control = list(maxit = 2000, reltol = 1e-10))
  expect_lte(o$value, o2$value)
  expect_lt(with_bfgs, calls)
})

test_that("where BFGS fails at the edge of a domain, Nelder-Mead carries on alone", {
  # The minimum lies on the edge x[1] = 1, outside which the objective is
  # not finite: a finite-difference step across the edge stops BFGS with
  # an error.
  objective <- function(x) if (x[1] > 1) Inf else (x[1] - 1.5)^2 + (x[2] + 1)^2
  expect_error(stats::optim(c(0.9999, -1), objective, method = "BFGS"), "finite")
  o <- kestrova:::optimise_start(c(-2, 2), objective, ctrl)
  expect_true(is.finite(o$value))
  expect_lte(o$par[1], 1)
  expect_lt(max(abs(o$par - c(1, -1))), 0.01)
})
