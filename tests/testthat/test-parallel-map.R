# parallel_map(), through which every casework function runs its
# independent pieces as futures: the random streams of its elements, the
# caller's stream afterwards, the threads of a worker and the errors of an
# element or of a whole future, under the plans of one machine (and
# batchtools_local, a batchtools job in a process of its own, where the
# package is installed).

pm <- kestrova:::parallel_map

# The plans, as functions that set them (with_plan() in helper-scheduler.R).
local_plans <- function() {
  plans <- list(
    sequential = function() future::plan(future::sequential),
    multisession = function() future::plan(future::multisession, workers = 2))
  if (batchtools_usable())
    plans$batchtools_local <- function() future::plan(future.batchtools::batchtools_local)
  plans
}

# Three uniforms of each element's stream, and the caller's next two after
# the call, from a caller state made by `seed_caller`.
stream_run <- function(seed_caller, seed = TRUE) {
  seed_caller()
  v <- pm(1:5, function(i) if (seed) stats::runif(3) else i, seed = seed)
  list(elements = v, after = stats::runif(2))
}

test_that("elements get future.apply's streams and the caller's stream ends where a sequential plan leaves it, under every plan", {
  callers <- list(
    mersenne = function() { RNGkind("Mersenne-Twister"); set.seed(3) },
    lecuyer = function() { RNGkind("L'Ecuyer-CMRG"); set.seed(3) })
  on.exit(RNGkind("default", "default", "default"), add = TRUE)
  for (cn in names(callers)) {
    # The oracle: future.apply's own streams for the same caller state, in
    # this session.
    expected <- with_plan(function() future::plan(future::sequential), {
      callers[[cn]]()
      future.apply::future_lapply(1:5, function(i) stats::runif(3), future.seed = TRUE)
    })
    # seed = TRUE moves the caller's stream by one draw; seed = FALSE leaves
    # it untouched.
    callers[[cn]](); stats::runif(1); one_on <- stats::runif(2)
    callers[[cn]](); untouched <- stats::runif(2)
    for (pn in names(local_plans())) {
      got <- with_plan(local_plans()[[pn]], list(with = stream_run(callers[[cn]]),
                                                 without = stream_run(callers[[cn]], FALSE)))
      lab <- paste(cn, pn)
      expect_identical(got$with$elements, expected, label = lab)
      expect_identical(got$without$elements, as.list(1:5), label = lab)
      expect_identical(got$with$after, one_on, label = lab)
      expect_identical(got$without$after, untouched, label = lab)
    }
  }
})

test_that("the chunks of a plan keep the elements' order and the streams do not depend on the number of workers", {
  set.seed(9)
  one <- with_plan(function() future::plan(future::sequential),
                   pm(as.list(letters[1:7]), function(x) paste(x, stats::runif(1))))
  set.seed(9)
  three <- with_plan(function() future::plan(future::multisession, workers = 3),
                     pm(as.list(letters[1:7]), function(x) paste(x, stats::runif(1))))
  expect_identical(three, one)
  expect_identical(substr(unlist(one), 1, 1), letters[1:7])
  expect_identical(pm(list(), identity), list())
})

test_that("a worker runs as many native threads as it was given CPUs, one where nothing gave it any", {
  wt <- kestrova:::worker_threads
  cases <- list(
    list(env = c(SLURM_CPUS_PER_TASK = "3"), opt = NULL, want = 3L),
    list(env = c(SLURM_CPUS_PER_TASK = ""), opt = 2L, want = 2L),
    list(env = c(SLURM_CPUS_PER_TASK = ""), opt = NULL, want = 1L),
    list(env = c(SLURM_CPUS_PER_TASK = "", "_R_CHECK_LIMIT_CORES_" = "TRUE"), opt = NULL, want = 2L))
  # What the machine allows this session where nothing else limits it
  # (cores, cgroups).
  machine <- as.integer(future::availableCores(methods = c("system", "cgroups.cpuset",
                                                           "cgroups.cpuquota", "nproc")))
  for (cs in cases) {
    old_env <- Sys.getenv(names(cs$env), unset = NA)
    old_opt <- options(mc.cores = cs$opt)
    do.call(Sys.setenv, as.list(cs$env))
    got <- wt()
    # The session's own default follows the same count, machine-wide where
    # nothing else limits it.
    default <- kestrova:::kestrova_threads()
    options(old_opt)
    for (nm in names(old_env))
      if (is.na(old_env[[nm]])) Sys.unsetenv(nm) else do.call(Sys.setenv, as.list(old_env[nm]))
    want <- min(cs$want, machine)
    expect_identical(got, want, label = paste(names(cs$env), cs$env, collapse = " "))
    expect_identical(default, if (cs$want == 1L) as.integer(machine) else want)
  }
  # In the plans' workers: none in this session, one in each worker.
  for (pn in names(local_plans())) {
    th <- with_plan(local_plans()[[pn]],
                    unlist(pm(1:2, function(i) getOption("kestrova.threads", 0L), seed = FALSE)))
    expect_identical(th, if (pn == "sequential") c(0L, 0L) else c(1L, 1L), label = pn)
  }
})

test_that("an element's error names the casework call and the element and keeps its classes", {
  fail_third <- function(i) {
    if (i == 3) stop(structure(class = c("kestrova_domain_error", "error", "condition"),
                               list(message = "scale out of range", call = NULL)))
    i
  }
  cases <- list(
    list(args = list(call = "noncontributor_test()", item = "draw"),
         message = "^noncontributor_test\\(\\), draw 3: scale out of range$"),
    list(args = list(call = "database_search()", labels = sprintf("candidate db%d", 11:15)),
         message = "^database_search\\(\\), candidate db13: scale out of range$"))
  for (pn in names(local_plans())) for (cs in cases) {
    e <- with_plan(local_plans()[[pn]],
                   tryCatch(do.call(pm, c(list(1:5, fail_third), cs$args)), error = identity))
    expect_match(conditionMessage(e), cs$message, label = pn)
    expect_s3_class(e, "kestrova_domain_error")
    expect_s3_class(e, "kestrova_parallel_error")
    expect_identical(e$index, 3L)
  }
})

test_that("a future that fails as a whole names the elements of its chunk", {
  skip_if_not(batchtools_usable(), "no batchtools jobs here")
  # The job's R process ends before it writes a result: batchtools declares
  # the job expired.
  e <- with_plan(function() future::plan(future.batchtools::batchtools_local),
                 tryCatch(pm(1:3, function(i) if (i == 2) quit("no", 1) else i,
                             call = "lr_sensitivity()", labels = c("point fst = 0", "point fst = 0.01",
                                                                 "point fst = 0.02")),
                          error = identity))
  expect_s3_class(e, "FutureError")
  expect_match(conditionMessage(e),
               "^lr_sensitivity\\(\\), point fst = 0 to point fst = 0.02 \\(3 of them\\): .*expired")
  # The label of the future itself names the call too.
  expect_match(conditionMessage(e), "kestrova lr_sensitivity\\(\\), future 1 of 1")
})
