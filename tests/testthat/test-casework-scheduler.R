# The casework functions on a batch scheduler: a fit's starts, refitted
# non-contributor draws and a database search's refits run as batchtools
# jobs, and must give the numbers of a sequential plan and leave the
# caller's random stream where a sequential plan leaves it. batchtools_local
# (each job an R process of its own, no scheduler) runs wherever
# future.batchtools is installed; batchtools_slurm with the shipped template
# runs where `make test-cluster` has started the one-node cluster of
# tools/slurm-localhost.sh and set KESTROVA_TEST_SLURM.

on_cluster <- function() identical(Sys.getenv("KESTROVA_TEST_SLURM"), "true")

slurm_template <- function() system.file("batchtools", "slurm.tmpl", package = "kestrova")

# Each scheduler: a function setting its plan with `resources`, the threads
# a job of it runs, and a function evaluating an expression with the jobs'
# library an empty folder (through the template's r_libs on Slurm, through
# the environment a local job inherits otherwise). `make test-cluster` runs
# the Slurm rows alone, `make test` the local ones.
schedulers <- function() {
  out <- list()
  if (!on_cluster() && batchtools_usable()) {
    set_local <- function(resources = list()) future::plan(future.batchtools::batchtools_local)
    out$batchtools_local <- list(
      plan = set_local, threads = 1L,
      without_library = function(dir, expr) {
        old <- Sys.getenv("R_LIBS")
        on.exit(Sys.setenv(R_LIBS = old), add = TRUE)
        Sys.setenv(R_LIBS = dir)
        with_plan(set_local, expr)
      })
  }
  if (on_cluster()) {
    set_slurm <- function(resources = list(ncpus = 2)) {
      future::plan(future.batchtools::batchtools_slurm, template = slurm_template(),
                   resources = resources, workers = 4)
    }
    out$batchtools_slurm <- list(
      plan = set_slurm, threads = 2L,
      without_library = function(dir, expr)
        with_plan(function() set_slurm(list(r_libs = dir)), expr))
  }
  out
}

scheduler_case <- function() {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "VWA", "FGA"))
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  refs <- mc15_refs(case, c("K2", "K3"))
  refs$person <- paste0("db", refs$person)
  list(ev = ev, refs = refs)
}

# One seed for the whole script, as casework scripts do: the second fit's
# start values, the non-contributor draws and what follows depend on the
# stream the first fit left.
scheduler_numbers <- function(cs) {
  set.seed(23)
  hd <- fit_hypothesis(hypothesis(cs$ev, 2, known = "K1"), n_starts = 3)
  hp <- fit_hypothesis(hypothesis(cs$ev, 2, known = c("K1", "K3")), n_starts = 3)
  nc <- noncontributor_test(hp, hd, n = 3)
  search <- database_search(hd, cs$refs, refit = 2)
  list(hd = c(hd$loglik, unlist(hd$par), hd$start_logliks),
       hp = c(hp$loglik, unlist(hp$par), hp$start_logliks),
       noncontributor = nc$log10_lr, search = search$log10_lr_refit,
       stream = stats::runif(3))
}

test_that("fits, refitted non-contributor draws and search refits under batchtools are those of a sequential plan, and so is the caller's stream", {
  sch <- schedulers()
  skip_if(!length(sch), "no batchtools jobs here")
  cs <- scheduler_case()
  seq_run <- with_plan(function() future::plan(future::sequential), scheduler_numbers(cs))
  expect_false(anyNA(seq_run$search))
  expect_length(seq_run$noncontributor, 3)
  for (nm in names(sch)) {
    run <- with_plan(sch[[nm]]$plan, scheduler_numbers(cs))
    for (part in names(seq_run))
      expect_identical(run[[part]], seq_run[[part]], label = paste(nm, part))
    threads <- with_plan(sch[[nm]]$plan, unlist(kestrova:::parallel_map(
      1:2, function(i) getOption("kestrova.threads", 0L), seed = FALSE)))
    expect_identical(threads, rep(sch[[nm]]$threads, 2), label = paste(nm, "threads"))
  }
})

test_that("a job that cannot load the package fails the casework call with its name and the elements of the job", {
  sch <- schedulers()
  skip_if(!length(sch), "no batchtools jobs here")
  cs <- scheduler_case()
  hd <- fit_hypothesis(hypothesis(cs$ev, 2, known = "K1"), n_starts = 1, seed = 1)
  hp <- fit_hypothesis(hypothesis(cs$ev, 2, known = c("K1", "K3")), n_starts = 1, seed = 1)
  empty <- tempfile("no-library-")
  dir.create(empty)
  calls <- list(
    list(run = function() fit_hypothesis(hypothesis(cs$ev, 2, known = "K1"), n_starts = 2),
         message = "^fit_hypothesis\\(\\), start "),
    list(run = function() noncontributor_test(hp, hd, n = 2),
         message = "^noncontributor_test\\(\\), draw "),
    list(run = function() database_search(hd, cs$refs, refit = 1),
         message = "^database_search\\(\\), candidate db(K2|K3): "))
  for (nm in names(sch)) for (cl in calls) {
    e <- sch[[nm]]$without_library(empty, tryCatch(cl$run(), error = identity))
    expect_s3_class(e, "kestrova_parallel_error")
    expect_match(conditionMessage(e), cl$message, label = nm)
    expect_match(conditionMessage(e), "Failed to load packages: kestrova", label = nm)
  }
})

test_that("a job cancelled on the scheduler names the element it held, and the call's other jobs are cancelled", {
  skip_if_not(on_cluster(), "no Slurm cluster (make test-cluster starts one)")
  sch <- schedulers()$batchtools_slurm
  queued <- function() {
    jobs <- system2("squeue", c("-h", "-o", "%j"), stdout = TRUE)
    jobs[grepl("noncontributor_test", jobs)]
  }
  # Draw 3's job cancels itself; the others would run for two minutes.
  e <- with_plan(function() sch$plan(), tryCatch(kestrova:::parallel_map(1:4, function(i) {
    if (i == 3) system2("scancel", Sys.getenv("SLURM_JOB_ID")) else Sys.sleep(120)
    Sys.sleep(60)
    i
  }, call = "noncontributor_test()", item = "draw"), error = identity))
  expect_s3_class(e, "kestrova_parallel_error")
  expect_match(conditionMessage(e), "^noncontributor_test\\(\\), draw 3: .*expired")
  expect_match(conditionMessage(e), "(3 other jobs cancelled)", fixed = TRUE)
  # scancel takes the jobs off the queue within seconds.
  for (i in 1:50) if (length(queued())) Sys.sleep(0.2) else break
  expect_identical(queued(), character())
})
