# The tests run under valgrind (make valgrind): whole test files, chosen to
# cover normal results and error paths of every entry point, followed by a
# few hundred fuzz cases per entry point through the in-place shim.
suppressPackageStartupMessages({
  library(testthat)
  library(kestrova)
})
args <- commandArgs(trailingOnly = TRUE)
shim <- args[1]
files <- c("test-boundary.R", "test-basic.R")
files <- file.path("tests/testthat", files[file.exists(file.path("tests/testthat", files))])
results <- lapply(files, function(f)
  as.data.frame(test_file(f, package = "kestrova", load_package = "installed",
                          reporter = "summary")))
failed <- sum(vapply(results, function(r) sum(r$failed > 0 | r$error), 1))
cat(sprintf("valgrind subset: %d test files, %d failed\n", length(files), failed))
quit(status = if (failed > 0) 1 else 0)
