# The same numbers whatever the plan: in this session, in two background
# sessions, and on a two-worker socket cluster on this machine.

casework_numbers <- function(ev) {
  hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2, seed = 1)
  hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 2, seed = 1)
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  refs <- rbind(mc15_refs(case, c("K2", "K3")))
  refs$person <- paste0("db", refs$person)
  set.seed(11)
  list(fit = c(hd$loglik, unlist(hd$par)),
       threads = unlist(kestrova:::parallel_map(1:2, function(i) getOption("kestrova.threads", 0L))),
       search = database_search(hd, refs, refit = 2)$log10_lr_refit,
       noncontributor = noncontributor_test(hp, hd, n = 2)$log10_lr,
       sensitivity = lr_sensitivity(hp, hd, fst = c(0, 0.02))$table$log10_lr)
}

test_that("fits, searches, non-contributor draws and sensitivity points do not depend on the plan", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "VWA", "FGA"))
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_run <- casework_numbers(ev)
  # A sequential plan runs in this session and leaves its threads alone.
  expect_equal(seq_run$threads, c(0L, 0L))

  future::plan(future::multisession, workers = 2)
  multi <- casework_numbers(ev)

  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  future::plan(future::cluster, workers = cl)
  cluster <- casework_numbers(ev)
  future::plan(future::sequential)

  for (run in list(multi, cluster)) {
    expect_equal(run$threads, c(1L, 1L))
    for (nm in c("fit", "search", "noncontributor", "sensitivity"))
      expect_identical(run[[nm]], seq_run[[nm]], label = nm)
  }
  expect_false(anyNA(seq_run$search))
})
