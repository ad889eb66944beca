# The .C boundary: registered argument types, lookup by name, and errors
# raised inside the library reaching R as ordinary R errors.

one_marker <- function(C, model, s = 20) {
  A <- matrix(c(1, 1), 2, C)
  basic_args(list(list(h = c(400, 600), b = 1000, A = list(A), w = 0.5)),
             param = c(rep(1 / C, C - 1), s), model = model, nContr = C)
}

test_that("an index error becomes an R error and the session goes on", {
  args <- one_marker(1, 1)
  out <- capture.output(
    err <- tryCatch(call_contlikC(args), error = function(e) e))
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err),
               "Mat::cols(): indices out of bounds or incorrectly used", fixed = TRUE)
  # The console shows an empty line, the message, and another empty line.
  expect_identical(out, c("", "error: Mat::cols(): indices out of bounds or incorrectly used", ""))
  good <- one_marker(2, 1)
  expect_equal(call_contlikC(good),
               0.5 * prod(dnorm(c(400, 600), 500, sqrt(20 * 1000))), tolerance = 1e-12)
})

test_that("no contributor: model 0 runs, the height laws fail before any marker", {
  args <- one_marker(1, 0)
  args$nContr <- 0L
  expect_identical(call_contlikC(args), 0.5)
  for (model in 1:5) {
    args$modelType <- as.integer(model)
    args$nMarker <- 0L
    expect_error(capture.output(call_contlikC(args)),
                 "Mat::col(): index out of bounds", fixed = TRUE)
  }
})

test_that("R checks the argument types of every registered routine", {
  args <- one_marker(2, 1)
  args$modelType <- 1.0
  expect_error(call_contlikC(args), "type")
  args <- one_marker(2, 1)
  args$lik <- 1L
  expect_error(call_contlikC(args), "type")
  expect_true(is.loaded("contlikC", PACKAGE = "kestrova"))
  expect_false(is.loaded("basicLikelihood", PACKAGE = "kestrova"))
})

test_that("the shared object works when loaded by hand", {
  so <- system.file("libs", paste0("kestrova", .Platform$dynlib.ext),
                    package = "kestrova")
  skip_if_not(file.exists(so))
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf("dyn.load('%s')", so),
    "r <- .C('contlikC', lik = 1, param = c(0.5, 1), modelType = 0L, nContr = 2L,",
    "        nMarker = 1L, nObs = 1L, nComb = 2L, combProb = c(0.25, 0.5),",
    "        combProbOffset = 0L, obsHeight = 1, obsOffset = 0L, combMat = c(1, 1),",
    "        combMatOffset = c(0L, 0L), markerMu = 1)",
    "cat(r$lik)"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  expect_identical(tail(out, 1), "0.75")
})
