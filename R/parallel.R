# parallel.R: the independent pieces of the casework functions (random starts
# of a fit, refits of database candidates, non-contributor draws, points of a
# sensitivity grid) run as futures, so that the user's future::plan() decides
# where: in this session, in background sessions, on a cluster of machines or
# through a scheduler. The package never sets a plan.

# lapply() over X as futures, with a progress signal per element. With
# `seed = TRUE` every element gets its own random-number stream derived from
# the session's seed, the same whatever the plan and the number of workers.
# Native threads default to one inside a worker: options do not travel to
# workers, and a pool of threads in every worker oversubscribes the machine.
parallel_map <- function(X, FUN, ..., seed = TRUE) {
  in_worker <- !inherits(future::plan("next"), "sequential")
  p <- progressr::progressor(along = X)
  future.apply::future_lapply(X, function(x, ...) {
    if (in_worker) {
      old <- options(kestrova.threads = 1L)
      on.exit(options(old), add = TRUE)
    }
    r <- FUN(x, ...)
    p()
    r
  }, ..., future.seed = if (seed) TRUE else NULL, future.packages = "kestrova")
}

# The optimisations of fit_hypothesis(), one per start value. The start
# values are drawn before, in the calling session, so that the fit does not
# depend on the plan.
run_starts <- function(thetas, objective, ctrl) {
  parallel_map(thetas, function(theta) optimise_start(theta, objective, ctrl), seed = FALSE)
}

# One start: Nelder-Mead to the neighbourhood of a maximum, BFGS (with
# finite-difference gradients) towards its top, and Nelder-Mead again from
# the better of the two end points with the tight tolerance. Near the top
# Nelder-Mead creeps: on five contributors it spent half or more of its
# evaluations within 0.1 log units of the top, where a few quasi-Newton
# steps get closer. The last run confirms the top (a few hundred
# evaluations), moves on along directions where the likelihood still rises
# too slowly for finite differences (a drop-out probability going to 0),
# and its fresh simplex may leave a lesser local maximum. BFGS may fail (a
# point at the edge of a domain) or creep along such flat directions, so
# its iterations are capped and its result taken only when it is higher.
optimise_start <- function(theta, objective, ctrl) {
  coarse <- stats::optim(theta, objective, method = "Nelder-Mead",
                         control = list(maxit = ctrl$maxit, reltol = ctrl$coarse_reltol))
  polished <- tryCatch(
    stats::optim(coarse$par, objective, method = "BFGS",
                 control = list(maxit = min(ctrl$maxit, ctrl$polish_maxit), reltol = ctrl$reltol)),
    error = function(e) NULL)
  best <- if (!is.null(polished) && polished$value < coarse$value) polished else coarse
  stats::optim(best$par, objective, method = "Nelder-Mead",
               control = list(maxit = ctrl$maxit, reltol = ctrl$reltol))
}
