# A hypothesis whose count of contributors was edited after hypothesis()
# built it. The compiled form used to be built again for the edited count
# before the comparison that refuses it: 2^31 - 1 contributors had the rows
# of every contributor allocated at each marker (gigabytes, and a process
# killed for its memory). Now the count is compared first.

case <- example_case_files()
ev <- suppressMessages(prepare_evidence(case$peaks, case$freqs, case$refs, threshold = 50))
p_stutter <- list(mx = c(0.75, 0.25), mu = 1700, scale = 25, stutter = 0.08)

test_that("an edited count of contributors is refused before anything is compiled for it", {
  bases <- list(allelewise = hypothesis(ev, 2, known = "K1"),
                enumerate = hypothesis(ev, 2, known = "K1", engine = "enumerate"))
  edits <- list(
    huge = function(h) { h$n_contributors <- .Machine$integer.max; h },
    huge_double = function(h) { h$n_contributors <- 1e300; h },
    more = function(h) { h$n_contributors <- 3L; h },
    none = function(h) { h$n_contributors <- NULL; h },
    two = function(h) { h$n_contributors <- c(2L, 2L); h },
    text = function(h) { h$n_contributors <- "2"; h },
    known = function(h) { h$known <- c("K1", "K2", "K3"); h })
  for (engine in names(bases)) for (e in names(edits)) {
    bad <- edits[[e]](bases[[engine]])
    expect_error(loglik_hypothesis(bad, p_stutter),
                 "the contributors of `hyp` \\(.*\\) are not those hypothesis\\(\\) compiled it for",
                 info = paste(engine, e))
  }
  # Both counts edited alike: the unknowns leave no trace in the compiled
  # markers, but the parameters' layout is that of two contributors.
  both <- bases$allelewise
  both$n_contributors <- 3L
  both$compiled$nContr <- 3L
  expect_error(loglik_hypothesis(both, modifyList(p_stutter, list(mx = c(0.5, 0.3, 0.2)))),
               "the parameter layout of `hyp` is not the one of its contributors", fixed = TRUE)
  # So is a setting that changes the blocks but not the compiled form.
  eff <- bases$allelewise
  eff$spec$efficiency <- TRUE
  expect_error(loglik_hypothesis(eff, p_stutter), "the parameter layout of `hyp`", fixed = TRUE)
  # Unedited, both evaluate.
  for (h in bases) expect_true(is.finite(loglik_hypothesis(h, p_stutter)))
})
