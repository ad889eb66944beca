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
  parallel_map(thetas, function(theta) {
    o <- stats::optim(theta, objective, method = "Nelder-Mead", control = ctrl)
    # A restart from the end point moves the simplex off a flat region.
    stats::optim(o$par, objective, method = "Nelder-Mead", control = ctrl)
  }, seed = FALSE)
}
