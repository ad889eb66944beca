# An allocation that fails inside a routine: in a child R process whose
# address space is limited, a marker whose allele count asks for gigabytes.
# The caller sees the vector library's out-of-memory text, on the console as
# for its other errors and as the R error.

test_that("a failed allocation reports the vector library's out-of-memory text", {
  # The sanitizer runtime reserves terabytes of address space up front.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "address space limits break the sanitizer")
  skip_if(Sys.which("bash") == "", "needs bash for ulimit")
  args <- file.path(tempdir(), "oom-args.rds")
  a <- enumerating_fixture(stutter = FALSE)
  a$nAllele[1] <- 500000000L  # 4 GB of heights, against a 3 GB address space
  saveRDS(a, args)
  code <- sprintf(paste0(
    "a <- readRDS('%s'); library(kestrova);",
    "r <- tryCatch(do.call(.C, c(list('contlikdropC'), a, list(PACKAGE = 'kestrova')))$lik,",
    "error = function(e) paste('R error:', conditionMessage(e))); cat(r, '\\n')"), args)
  out <- system2("bash", c("-c", shQuote(sprintf("ulimit -v 3000000; exec '%s' --vanilla -e \"%s\"",
                                                file.path(R.home("bin"), "Rscript"), code))),
                 stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_true(any(out == "error: arma::memory::acquire(): out of memory"), label = paste(out, collapse = "\n"))
  expect_true(any(grepl("R error: arma::memory::acquire(): out of memory", out, fixed = TRUE)))
  expect_false(any(grepl("bad_alloc", out)))
})
