# The tests run under valgrind (make valgrind): a copy of the test directory
# with every helper and, of the test files, the tests whose descriptions
# contain one of the `keep` texts below (everything else at the top level
# of a kept file, such as local builders, stays too). The choice covers the
# normal results and the error paths of every entry point, while leaving out
# the large randomised comparisons, whose cost under valgrind is R's own.
keep <- list(
  "test-boundary.R" = "",  # all of it
  "test-basic.R" = "",
  "test-drop.R" = c("drop-out factor of a/b", "heights 300 and 100", "drop-in: explained",
                    "coancestry probabilities match", "bad indices raise",
                    "a failing call leaves", "a genotype probability of 0"),
  "test-stutter.R" = c("stutter moves a share", "drop-in: the worked factor",
                       "coancestry factors", "height terms match", "pruning applies only",
                       "index errors carry", "Boost's errors reach R",
                       "the caller's counts are restored", "a zero genotype factor"),
  "test-hostile.R" = "coancestry counts at the top",
  "test-allelewise.R" = c("bad input to the native entry", "a marker below the smallest double",
                          "bit-identical for any number of threads"))

# With file names as arguments, only those files.
only <- commandArgs(trailingOnly = TRUE)
if (length(only)) keep <- keep[names(keep) %in% only]

suppressPackageStartupMessages({
  library(testthat)
  library(kestrova)
})
from <- "tests/testthat"
to <- file.path(tempfile("vgtests"), "testthat")
dir.create(to, recursive = TRUE)
invisible(file.copy(list.files(from, "^helper.*\\.R$", full.names = TRUE), to))

description <- function(e) {
  if (is.call(e) && identical(e[[1]], as.name("test_that")) && is.character(e[[2]])) e[[2]] else NA
}
for (f in names(keep)) {
  path <- file.path(from, f)
  if (!file.exists(path)) next
  exprs <- parse(path, keep.source = TRUE)
  src <- attr(exprs, "srcref")
  chosen <- vapply(seq_along(exprs), function(i) {
    d <- description(exprs[[i]])
    is.na(d) || any(vapply(keep[[f]], grepl, TRUE, x = d, fixed = TRUE))
  }, TRUE)
  writeLines(unlist(lapply(src[chosen], as.character)), file.path(to, f))
  cat(sprintf("%s: %d of %d tests\n", f, sum(chosen & !is.na(sapply(exprs, description))),
              sum(!is.na(sapply(exprs, description)))))
}
results <- as.data.frame(test_dir(to, package = "kestrova", load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed > 0 | results$error)
cat(sprintf("valgrind subset: %d tests, %d failed\n", nrow(results), failed))
quit(status = if (failed > 0) 1 else 0)
