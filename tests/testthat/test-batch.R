# Batch runs: samples of one export against proposition pairs, a table and
# a report per sample and pair, a failing piece a row with its error.

batch_inputs <- function() {
  x <- function(f) system.file("extdata", f, package = "kestrova")
  suppressMessages(list(
    peaks = x("strvalidator_set5.csv"),
    refs = read_references(x(c("strvalidator_ref51.csv", "strvalidator_ref52.csv"))),
    freqs = read_frequencies(x("strvalidator_database_ESX17Hill_SGMNorway.txt"),
                             population = "ESX 17 Hill")))
}

test_that("run_batch() fits every sample and pair, writes the table and the reports, and keeps going past failures", {
  inp <- batch_inputs()
  out <- tempfile("batch-")
  on.exit(unlink(out, recursive = TRUE))
  props <- list(F2 = list(hp = list(n_contributors = 2, known = c("A2", "F2")),
                          hd = list(n_contributors = 2, known = "A2")),
                nobody = list(hp = list(n_contributors = 2, known = c("A2", "Z9")),
                              hd = list(n_contributors = 2, known = "A2")))
  steps <- 0
  res <- progressr::with_progress(withCallingHandlers(
    suppressMessages(run_batch(inp$peaks, samples = c("10-A2_F2.2", "no-such-sample"),
                               propositions = props, refs = inp$refs, freqs = inp$freqs,
                               out_dir = out, n_starts = 2, seed = 1, case = list(analyst = "J. Doe"))),
    progression = function(p) steps <<- steps + 1), handlers = progressr::handler_void(), enable = TRUE)
  expect_s3_class(res, "kestrova_batch")
  expect_equal(as.data.frame(res)[c("sample", "propositions")],
               data.frame(sample = rep(c("10-A2_F2.2", "no-such-sample"), each = 2),
                          propositions = rep(c("F2", "nobody"), 2), stringsAsFactors = FALSE))
  expect_gte(steps, 4)
  # The one piece that can run gives the LR of the same fits made by hand.
  peaks <- suppressMessages(read_peaks(inp$peaks, samples = "10-A2_F2.2"))
  ev <- suppressMessages(prepare_evidence(peaks, inp$freqs, inp$refs, threshold = 50))
  fits <- fit_case(ev, props$F2$hp, props$F2$hd, n_starts = 2, seed = 1)
  ok <- res$propositions == "F2" & res$sample == "10-A2_F2.2"
  expect_equal(res$log10_lr[ok], log10_lr(fits$hp, fits$hd), tolerance = 1e-8)
  expect_equal(res$verbal[ok], verbal_scale(res$log10_lr[ok]))
  expect_true(res$converged[ok])
  expect_identical(res$error[ok], "")
  # The others are rows with their errors, and no report.
  expect_true(all(is.na(res$log10_lr[!ok])))
  expect_match(res$error[res$sample == "no-such-sample"], "sample no-such-sample is not in strvalidator_set5.csv")
  expect_match(res$error[res$sample == "10-A2_F2.2" & !ok], "Z9")
  expect_identical(res$report[!ok], rep("", 3))
  # The table on disk is the one returned; the report names the sample.
  written <- utils::read.csv(file.path(out, "batch.csv"), stringsAsFactors = FALSE)
  expect_equal(written$log10_lr, res$log10_lr, tolerance = 1e-12)
  expect_identical(written$error, res$error)
  expect_setequal(list.files(out), c("batch.csv", res$report[ok]))
  html <- paste(readLines(file.path(out, res$report[ok])), collapse = "\n")
  expect_match(html, "<td>sample</td><td>10-A2_F2.2</td>", fixed = TRUE)
  expect_match(html, "<td>analyst</td><td>J. Doe</td>", fixed = TRUE)
  expect_match(html, sprintf("log10 LR = %.3f", res$log10_lr[ok]), fixed = TRUE)
  expect_output(print(res), "2 samples x 2 proposition pairs, 3 failed")
})

test_that("run_batch() refuses arguments it cannot run, naming them", {
  inp <- batch_inputs()
  good <- list(F2 = list(hp = list(n_contributors = 2, known = c("A2", "F2")),
                         hd = list(n_contributors = 2, known = "A2")))
  out <- tempfile("batch-")
  cases <- list(
    list(list(peaks_file = tempfile()), "`peaks_file` must be the name of one existing file"),
    list(list(propositions = list()), "`propositions` must be a list of proposition pairs"),
    list(list(propositions = list(a = list(hp = good$F2$hp))), "`propositions\\$a` must be a list with `hp` and `hd`"),
    list(list(propositions = list(a = list(hp = list(known = "A2"), hd = good$F2$hd))),
         "`propositions\\$a\\$hp` must be a list with `n_contributors`"),
    list(list(refs = 3), "`refs` must be a data frame or the name of an existing file"),
    list(list(out_dir = c("a", "b")), "`out_dir` must be one folder name"),
    list(list(format = "txt"), "`format` must be \"html\" or \"pdf\""))
  base <- list(peaks_file = inp$peaks, propositions = good, refs = inp$refs, freqs = inp$freqs,
               out_dir = out)
  for (cs in cases) {
    args <- base
    args[names(cs[[1]])] <- cs[[1]]
    expect_error(do.call(run_batch, args), cs[[2]])
  }
  expect_false(dir.exists(out))
})
