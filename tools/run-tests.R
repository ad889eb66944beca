# Runs the testthat suite against the installed package and ends with one
# line "N passed, M failed"; exits non-zero on any failure or error.
suppressPackageStartupMessages({
  library(testthat)
  library(kestrova)
})
results <- as.data.frame(test_dir("tests/testthat", package = "kestrova",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed > 0 | results$error)
passed <- nrow(results) - failed - sum(results$skipped > 0 & !(results$failed > 0 | results$error))
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
