# A user interrupt (SIGINT, Ctrl-C) during a long enumeration, in a child R
# session: the call ends soon as an R interrupt, and the session goes on to
# give right answers.

test_that("an interrupt stops a seven-unknown enumeration and the session stays usable", {
  skip_if_not_installed("callr")
  case <- example_case_files()
  set_up <- function(case, model) {
    library(kestrova)
    ev <- suppressMessages(prepare_evidence(case$peaks, case$freqs, case$refs, threshold = 50))
    # Seven unknown contributors on the marker with the most genotypes (36):
    # 36^7 combinations, many minutes of enumeration for either model.
    one <- function(d) d[d$marker == "D8S1179", , drop = FALSE]
    ev1 <- suppressMessages(prepare_evidence(one(case$peaks), case$freqs, one(case$refs),
                                             threshold = 50))
    long <- hypothesis(ev1, 8, known = "K1", model = model, engine = "enumerate")
    assign("long", long, globalenv())
    assign("short", hypothesis(ev, 2, known = "K1", model = model, engine = "enumerate"),
           globalenv())
    invisible()
  }
  for (model in c("stutter", "drop")) {
    par_long <- if (model == "stutter")
      list(mx = rep(1 / 8, 8), mu = 1700, scale = 25, stutter = 0.08)
    else list(mx = rep(1 / 8, 8), scale = 0.01, dropout = rep(0.1, 8))
    par_short <- if (model == "stutter") list(mx = c(0.75, 0.25), mu = 1700, scale = 25, stutter = 0.08)
    else list(mx = c(0.75, 0.25), scale = 0.01, dropout = c(0.05, 0.2))
    ev <- suppressMessages(prepare_evidence(case$peaks, case$freqs, case$refs, threshold = 50))
    expected <- loglik_hypothesis(hypothesis(ev, 2, known = "K1", model = model,
                                             engine = "enumerate"), par_short)

    rs <- callr::r_session$new()
    rs$run(set_up, list(case, model))
    rs$call(function(p) kestrova::loglik_hypothesis(long, p), list(par_long))
    Sys.sleep(1)  # well inside the native enumeration by now
    expect_identical(rs$get_state(), "busy")
    sent <- Sys.time()
    rs$interrupt()
    res <- NULL
    while (is.null(res) && difftime(Sys.time(), sent, units = "secs") < 10) {
      rs$poll_process(100)
      res <- rs$read()
    }
    ended <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
    expect_lt(ended, 2, label = sprintf("%s model: seconds from SIGINT to the end of the call", model))
    expect_s3_class(res$error, "callr_timeout_error")  # callr's class for an interrupted call
    expect_match(conditionMessage(res$error), "interrupted")
    # The next call in the same session gives the value computed here.
    again <- rs$run(function(p) kestrova::loglik_hypothesis(short, p), list(par_short))
    expect_identical(again, expected)
    rs$close()
  }
})
