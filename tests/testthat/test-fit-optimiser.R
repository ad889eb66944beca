# One start of a fit: Nelder-Mead, BFGS towards the top, a fresh simplex
# from BFGS's end point, Nelder-Mead at the tight tolerance where BFGS fails.

ctrl <- list(maxit = 2000, reltol = 1e-10, coarse_reltol = 1e-6, polish_maxit = 30,
             restarts = 3L, restart_gain = 1e-6)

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

test_that("where BFGS stops on a saddle, the fresh simplex leaves it for a minimum", {
  # A saddle at (1, 2) (value 1) between minima at (1, 1) and (1, 3): on
  # the line x[2] = 2 the central differences give no slope across it,
  # so BFGS from there ends on the saddle. The coarse run (three
  # evaluations at this tolerance) is held on that line by a penalty on
  # its evaluations alone.
  calls <- 0
  objective <- function(x) {
    calls <<- calls + 1
    (x[1] - 1)^2 + ((x[2] - 2)^2 - 1)^2 + if (calls <= 3) 10 * abs(x[2] - 2) else 0
  }
  loose <- modifyList(ctrl, list(coarse_reltol = 1e3))
  coarse <- stats::optim(c(1.5, 2), objective, control = list(reltol = 1e3))
  expect_identical(coarse$par, c(1.5, 2))
  stuck <- stats::optim(coarse$par, objective, method = "BFGS")
  expect_equal(stuck$value, 1, tolerance = 1e-8)
  calls <- 0
  o <- kestrova:::optimise_start(c(1.5, 2), objective, loose)
  expect_lt(o$value, 1e-8)
  expect_equal(c(o$par[1], abs(o$par[2] - 2)), c(1, 1), tolerance = 1e-3)
})
