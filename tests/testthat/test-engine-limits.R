# The allele-wise sum's size limits said out loud: beyond them engine =
# "auto" refuses with the limit and the cost of enumeration instead of
# enumerating for days; engine = "enumerate" still enumerates, and a model
# that itself needs enumeration still gets it from "auto".

test_that("auto takes the allele-wise sum up to its limit and refuses beyond it with the cost", {
  ev <- random_evidence(3)
  expect_identical(hypothesis(ev, 8)$spec$engine, "allelewise")
  err <- tryCatch(hypothesis(ev, 9), error = identity)
  expect_s3_class(err, "error")
  msg <- conditionMessage(err)
  expect_match(msg, "9 unknown contributors, more than the 8", fixed = TRUE)
  expect_match(msg, 'engine = "enumerate"', fixed = TRUE)
  # Enumeration's genotype combinations, counted here from the pooled
  # markers: n carriable alleles give n (n + 1) / 2 genotypes a contributor.
  n <- vapply(ev$markers, function(mk) sum(mk$type != "stutter"), 1)
  combos <- sum((n * (n + 1) / 2)^9)
  expect_match(msg, sprintf("%.3g genotype combinations", combos), fixed = TRUE)
})

test_that("enumeration asked for, or needed by the model, is still taken beyond the limit", {
  ev <- random_evidence(3)
  expect_identical(hypothesis(ev, 9, engine = "enumerate")$spec$engine, "enumerate")
  expect_identical(hypothesis(ev, 9, model = "drop", peak = "normal")$spec$engine, "enumerate")
  expect_error(hypothesis(ev, 9, engine = "allelewise"), "more than the 8")
})

test_that("forward stutter names its own limit", {
  ev <- random_evidence(3)
  expect_error(hypothesis(ev, 7, forward_stutter = TRUE),
               "7 unknown contributors, more than the 6 the allele-wise sum takes with forward stutter")
  expect_identical(hypothesis(ev, 6, forward_stutter = TRUE)$spec$engine, "allelewise")
})
