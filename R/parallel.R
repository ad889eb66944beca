# parallel.R: the independent pieces of the casework functions (random starts
# of a fit, refits of database candidates, non-contributor draws, points of a
# sensitivity grid) run as futures, so that the user's future::plan() decides
# where: in this session, in background sessions, on a cluster of machines or
# through a scheduler. The package never sets a plan.

# lapply() over X as futures, with a progress signal per element.
#
# Chunks: the elements are split into as many contiguous chunks as the plan
# has workers (one future, on a scheduler one job, per chunk), so that the
# number of futures, and with it the scheduler's latency, follows the plan's
# `workers`, not the number of elements.
#
# Random numbers: with `seed = TRUE` every element gets its own stream
# (L'Ecuyer-CMRG, the streams future.apply would give for the same caller
# state), the same whatever the plan and the number of workers. The
# caller's stream is left where a sequential plan leaves it: one draw on
# with `seed = TRUE`, untouched with `seed = FALSE`, whatever a plan's
# machinery draws meanwhile (batchtools draws a seed for every registry).
#
# Threads: inside a worker the native code runs as many threads as the
# worker was given CPUs (a Slurm job's --cpus-per-task, a worker's mc.cores
# option), one where nothing gave it any; in this session (a sequential
# plan) kestrova_threads() decides as for any other call.
#
# Errors name the casework call (`call`, e.g. "noncontributor_test()") and
# the element: `labels`, one per element ("candidate db17"), else `item` and
# the element's number ("draw 1", "draw 2", ...). An error inside FUN keeps
# its classes and message after that prefix; a future that fails as a whole
# (a job cancelled or out of time, a worker that died, a package a job
# cannot load) names the elements of its chunk. The first failure ends the
# call, and the jobs of its other futures are cancelled where the backend
# can (batchtools).
parallel_map <- function(X, FUN, ..., seed = TRUE, call = "parallel_map()", item = "item",
                         labels = NULL) {
  n <- length(X)
  if (n == 0) return(list())
  labels <- if (is.null(labels)) sprintf("%s %d", item, seq_len(n)) else as.character(labels)
  stopifnot(length(labels) == n)
  streams <- if (seed) element_streams(n)
  # One draw on (seed = TRUE) or as it was, once the futures are done.
  after <- random_state()
  on.exit(set_random_state(after), add = TRUE)

  in_worker <- !inherits(future::plan("next"), "sequential")
  workers <- future::nbrOfWorkers()
  workers <- if (is.finite(workers)) max(1L, min(n, as.integer(workers))) else n
  idx <- parallel::splitIndices(n, workers)
  if (!is.list(idx)) idx <- list(idx)
  chunks <- lapply(idx, function(i) list(index = i, x = X[i], streams = streams[i],
                                         labels = labels[i]))
  future_labels <- sprintf("kestrova %s, future %d of %d", call, seq_along(idx), length(idx))
  run_chunk <- chunk_runner(FUN, list(...), call, in_worker, progressr::progressor(steps = n))
  futures <- vector("list", length(idx))
  # The first failure ends the call.
  fail <- function(e, k) {
    cancelled <- cancel_futures(futures[-k])
    if (inherits(e, "kestrova_parallel_error")) stop(e)
    note <- if (cancelled) sprintf(" (%d other job%s cancelled)", cancelled,
                                   if (cancelled > 1) "s" else "") else ""
    stop(parallel_error(sprintf("%s, %s: %s%s", call, describe_items(labels[idx[[k]]]),
                                conditionMessage(e), note), e, call, idx[[k]]))
  }
  # future() waits while every worker is busy, so the futures start as
  # workers free up.
  for (k in seq_along(idx)) {
    futures[[k]] <- tryCatch(future::future(
      run_chunk(chunk),
      globals = list(run_chunk = run_chunk, chunk = chunks[[k]]), packages = "kestrova",
      seed = if (seed) streams[[idx[[k]][1]]] else FALSE, label = future_labels[k]),
      error = function(e) fail(e, k))
  }
  collect_futures(futures, fail)
}

# The values of `futures` in their order, each collected as soon as it is
# resolved (so that a failure is seen while the others still run); fail(e,
# k) handles the error of future k.
collect_futures <- function(futures, fail) {
  values <- vector("list", length(futures))
  pending <- seq_along(futures)
  wait <- 0.005
  while (length(pending)) {
    done <- pending[vapply(futures[pending], future::resolved, TRUE)]
    for (k in done)
      values[[k]] <- tryCatch(future::value(futures[[k]]), error = function(e) fail(e, k))
    pending <- setdiff(pending, done)
    if (length(pending)) {
      wait <- if (length(done)) 0.005 else min(2 * wait, 0.5)
      Sys.sleep(wait)
    }
  }
  unlist(values, recursive = FALSE, use.names = FALSE)
}

# Cancels the jobs of the unresolved batchtools futures among `futures`
# (other backends have no way to stop a future: their results are
# dropped); the number cancelled.
cancel_futures <- function(futures) {
  n <- 0L
  for (f in futures) {
    if (!inherits(f, "BatchtoolsFuture") || !requireNamespace("batchtools", quietly = TRUE)) next
    if (isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))) next
    ok <- tryCatch({
      suppressMessages(batchtools::killJobs(ids = f$config$jobid, reg = f$config$reg))
      TRUE
    }, error = function(e) FALSE)
    n <- n + ok
  }
  n
}

# The function a future runs on its chunk, made here so that it carries
# FUN and its further arguments, the call's name, the progressor and
# whether it runs in a worker, and not the frame of parallel_map() with
# every element.
chunk_runner <- function(FUN, args, call, in_worker, p) {
  force(FUN); force(args); force(call); force(in_worker); force(p)
  function(chunk) {
    if (in_worker) {
      old <- options(kestrova.threads = worker_threads())
      on.exit(options(old), add = TRUE)
    }
    out <- vector("list", length(chunk$x))
    for (j in seq_along(chunk$x)) {
      if (!is.null(chunk$streams)) assign(".Random.seed", chunk$streams[[j]], envir = globalenv())
      out[[j]] <- tryCatch(do.call(FUN, c(list(chunk$x[[j]]), args)), error = function(e)
        stop(parallel_error(sprintf("%s, %s: %s", call, chunk$labels[j], conditionMessage(e)),
                            e, call, chunk$index[j])))
      p()
    }
    out
  }
}

# "draw 3", "draw 3, draw 4", or "draw 3 to draw 9 (7 of them)".
describe_items <- function(labels) {
  n <- length(labels)
  if (n <= 2) paste(labels, collapse = ", ")
  else sprintf("%s to %s (%d of them)", labels[1], labels[n], n)
}

# The error of element(s) `index` of casework call `call`, with the classes
# of the error it replaces (and, for a FutureError, its future, where the
# future's machinery keeps it: a batchtools future's registry is kept when
# it fails).
parallel_error <- function(message, parent, call, index) {
  classes <- setdiff(class(parent), c("kestrova_parallel_error", "error", "condition"))
  structure(class = c("kestrova_parallel_error", classes, "error", "condition"),
            list(message = message, call = NULL, parent = parent, casework_call = call,
                 index = index), future = attr(parent, "future"))
}

# The session's random-number state (NULL before the first draw), and back.
random_state <- function() get0(".Random.seed", envir = globalenv(), inherits = FALSE)

set_random_state <- function(state) {
  if (is.null(state)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else assign(".Random.seed", state, envir = globalenv())
}

# n L'Ecuyer-CMRG streams from the caller's random state, as future.apply
# makes them (the caller's state itself when it is L'Ecuyer-CMRG, else the
# L'Ecuyer-CMRG state R seeds from it; element i takes the first substream
# of the i-th stream), then the caller's stream one draw on, so that the
# next call gets other streams.
element_streams <- function(n) {
  if (is.null(random_state())) stats::runif(1)
  caller <- random_state()
  if (length(caller) == 7L && caller[1] %% 10000L == 407L) {
    s <- caller
  } else {
    RNGkind("L'Ecuyer-CMRG")
    s <- random_state()
    set_random_state(caller)
  }
  streams <- vector("list", n)
  for (i in seq_len(n)) {
    streams[[i]] <- parallel::nextRNGSubStream(s)
    s <- parallel::nextRNGStream(s)
  }
  stats::runif(1)
  streams
}

# The threads of a worker: the CPUs it was given (parallelly's count from
# Slurm's SLURM_CPUS_PER_TASK, other schedulers' variables, the mc.cores
# option, R CMD check's limit), never more than the machine's own limits;
# one where only the machine's count is known (a socket-cluster worker, a
# batchtools_local job), since its siblings share those cores.
worker_threads <- function() {
  n <- future::availableCores(which = "all")
  machine <- c("system", "cgroups.cpuset", "cgroups.cpuquota", "cgroups2.cpu.max", "nproc")
  if (all(names(n) %in% machine)) 1L else as.integer(max(1L, min(n)))
}

# The number of threads of the native code: the argument, else the option
# kestrova.threads (parallel_map() sets it in every worker), else the CPUs
# this session may use as future::availableCores() counts them (a Slurm
# job's --cpus-per-task, the mc.cores option, at most 2 when R CMD check
# limits the cores, else every core). Counting takes milliseconds and an
# evaluation of a small hypothesis microseconds, so the count is kept and
# asked again only when a setting it reads changes.
core_count <- local({
  key <- NULL
  n <- NULL
  function() {
    now <- c(format(getOption("mc.cores", "")),
             Sys.getenv(c("SLURM_CPUS_PER_TASK", "SLURM_CPUS_ON_NODE", "_R_CHECK_LIMIT_CORES_")))
    if (is.null(n) || !identical(now, key)) {
      n <<- tryCatch(as.integer(future::availableCores()), error = function(e) NA_integer_)
      if (length(n) != 1 || is.na(n) || n < 1) n <<- 1L
      key <<- now
    }
    n
  }
})

kestrova_threads <- function(threads = NULL) {
  if (is.null(threads)) threads <- getOption("kestrova.threads")
  if (is.null(threads)) threads <- core_count()
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) || threads < 1 ||
      threads != round(threads))
    stop(sprintf("`threads` must be one positive whole number, not %s",
                 paste(format(threads), collapse = " ")), call. = FALSE)
  as.integer(threads)
}

# The optimisations of fit_hypothesis(), one per start value, in waves:
# `starts(i)` gives the start values of the starts i (drawn in the calling
# session, in start order, so that the fit does not depend on the plan).
# With a tolerance the waves stop once the starts agree (agreed_starts());
# the first wave has two starts or as many as the plan has workers, the
# later ones as many as it has workers. The runs kept are those up to the
# first start at which the rule holds, whatever the waves ran beyond it,
# so the fit is the same under every plan.
#
# The first `n_given` starts are values given to the fit (another fit's
# parameters): they are near a maximum already, and BFGS starts from them
# without the coarse simplex before it.
run_starts <- function(starts, n_starts, objective, ctrl, start_tol = NULL, n_given = 0L) {
  run <- function(i) parallel_map(Map(list, theta = starts(i), coarse = i > n_given),
                                  function(s) optimise_start(s$theta, objective, ctrl, s$coarse),
                                  seed = FALSE, call = "fit_hypothesis()",
                                  labels = sprintf("start %d", i))
  if (is.null(start_tol)) return(run(seq_len(n_starts)))
  workers <- future::nbrOfWorkers()
  workers <- if (is.finite(workers)) max(1L, as.integer(workers)) else n_starts
  runs <- list()
  while (length(runs) < n_starts) {
    size <- if (length(runs)) workers else max(2L, workers)
    runs <- c(runs, run(seq.int(length(runs) + 1L, min(n_starts, length(runs) + size))))
    k <- agreed_starts(run_logliks(runs), start_tol)
    if (!is.na(k)) return(runs[seq_len(k)])
  }
  runs
}

# The log-likelihoods (penalised) of runs of optim() on the objective of
# fit_hypothesis(); -Inf where no start found a finite point.
run_logliks <- function(runs) {
  values <- -vapply(runs, `[[`, 1, "value")
  values[values <= -1e300] <- -Inf
  values
}

# The first start k at which two of the starts 1..k reach log-likelihoods
# within `tol` of the best of them (the same maximum), NA if none does.
agreed_starts <- function(values, tol) {
  for (k in seq_along(values)[-1]) {
    v <- values[seq_len(k)]
    best <- max(v)
    if (is.finite(best) && sum(best - v <= tol) >= 2) return(k)
  }
  NA_integer_
}

# One start: Nelder-Mead to the neighbourhood of a maximum, then BFGS (with
# finite-difference gradients) to its top. Near the top Nelder-Mead creeps:
# on five contributors it spent half or more of its evaluations within 0.1
# log units of the top, where a few quasi-Newton steps get closer. BFGS
# converges on saddles and ridges too: on the five-contributor benchmark
# two starts stopped at the same point a log unit below the maximum. So a
# fresh simplex at the coarse tolerance restarts from BFGS's end point:
# where it gains more than `restart_gain` the point was no maximum, and
# BFGS continues from the simplex's (at most `restarts` times); where it
# gains less, the start is done. BFGS may also fail (a point at the edge of
# a domain) or stop at its iteration limit while it still climbs along a
# flat direction (a drop-out probability going to 0, where the likelihood
# rises too slowly for finite differences): then Nelder-Mead runs at the
# tight tolerance from the best point. A run at the tight tolerance after
# every start costs several hundred evaluations and gained nothing on 29 of
# 41 traced starts; the restart at the coarse tolerance costs about a third
# of that. Without `coarse`, BFGS starts from `theta`
# itself.
optimise_start <- function(theta, objective, ctrl, coarse = TRUE) {
  nelder_mead <- function(par, reltol)
    stats::optim(par, objective, method = "Nelder-Mead",
                 control = list(maxit = ctrl$maxit, reltol = reltol))
  bfgs <- function(par) tryCatch(
    stats::optim(par, objective, method = "BFGS",
                 control = list(maxit = min(ctrl$maxit, ctrl$polish_maxit), reltol = ctrl$reltol)),
    error = function(e) NULL)
  best <- if (coarse) nelder_mead(theta, ctrl$coarse_reltol)
          else list(par = theta, value = objective(theta), convergence = 0L)
  for (round in seq_len(ctrl$restarts + 1L)) {
    polished <- bfgs(best$par)
    if (is.null(polished) || polished$convergence != 0) break
    if (polished$value <= best$value) best <- polished
    again <- nelder_mead(best$par, ctrl$coarse_reltol)
    gain <- best$value - again$value
    if (gain > 0) best <- again
    if (gain <= ctrl$restart_gain) return(best)
  }
  if (!is.null(polished) && polished$value < best$value) best <- polished
  nelder_mead(best$par, ctrl$reltol)
}
