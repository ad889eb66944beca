# contlikC, the basic continuous model: its six peak-height laws against R's
# own densities, the accumulation over markers, and its error path.

f1 <- c(0.2, 0.3, 0.1)
f2 <- c(0.25, 0.15, 0.4, 0.2)
two_person_markers <- function(scale_heights = identity) {
  m1 <- explaining_combinations(f1, 2)
  m2 <- explaining_combinations(f2, 2)
  list(
    c(list(h = scale_heights(c(720, 310, 980)), b = 2000), m1),
    c(list(h = scale_heights(c(650, 700, 280, 330)), b = 2000), m2))
}

test_that("each peak-height law matches R's densities on a two-person profile", {
  mix <- c(0.7, 0.3)
  cases <- data.frame(model = 0:5, s = c(NA, 20, 0.05, 30, 400, 25))
  for (i in seq_len(nrow(cases))) {
    model <- cases$model[i]; s <- cases$s[i]
    markers <- if (model == 4) {
      two_person_markers(function(h) h / sum(h))
    } else two_person_markers()
    args <- basic_args(markers, param = c(mix[1], if (is.na(s)) 0 else s), model)
    got <- call_contlikC(args)
    want <- basic_reference(markers, mix, s, model)
    expect_gt(want, 0)
    expect_equal(got, want, tolerance = 1e-12, label = sprintf("model %d", model))
  }
})

test_that("three contributors use the last column with weight 1", {
  mix <- c(0.5, 0.3, 0.2)
  mk <- c(list(h = c(480, 510, 300, 190), b = 1000),
          explaining_combinations(c(0.1, 0.2, 0.3, 0.4), 3))
  for (model in c(1, 2, 3, 5)) {
    s <- c(`1` = 40, `2` = 0.1, `3` = 25, `5` = 40)[[as.character(model)]]
    got <- call_contlikC(basic_args(list(mk), c(mix[1:2], s), model))
    expect_equal(got, basic_reference(list(mk), mix, s, model), tolerance = 1e-12)
  }
})

test_that("models 2 and 3 fold the sum into lik before dividing by N and P", {
  # With tiny heights P underflows towards the subnormal range; forming
  # S / (N P) first would overflow, folding S into lik first does not.
  mk <- single_source(h = c(1e-155, 1e-155), b = 2e-155, dose = list(c(1, 1)),
                      w = 0.5)
  for (model in 2:3) {
    s <- if (model == 2) 0.5 else 1e-155
    got <- call_contlikC(basic_args(list(mk), param = c(1, s), model,
                                    lik = 1e-300))
    # The term is 1 (heights equal their expectations); N and P in logs.
    logN <- if (model == 2) 2 * log(sqrt(s) * sqrt(2 * pi)) else 2 * log(sqrt(2 * pi))
    want <- exp(log(1e-300) + log(0.5) - logN - 2 * log(1e-155))
    expect_true(is.finite(got))
    expect_equal(got, want, tolerance = 1e-10)
  }
})

test_that("the truncated normal renormalises each allele to positive heights", {
  # One allele expected at 0 gets the factor 1/2, doubling model 1's term;
  # expectations far above 0 make every factor exactly 1.
  mk0 <- single_source(h = c(5, 30), b = 100, dose = list(c(0, 2)))
  l1 <- call_contlikC(basic_args(list(mk0), c(1, 9), 1))
  l5 <- call_contlikC(basic_args(list(mk0), c(1, 9), 5))
  expect_gt(l1, 0)
  expect_equal(l5, 2 * l1 / pnorm(0, 100, sqrt(900), lower.tail = FALSE),
               tolerance = 1e-14)
  far <- single_source(h = c(900, 1100), b = 2000, dose = list(c(1, 1)), w = 0.3)
  expect_identical(call_contlikC(basic_args(list(far), c(1, 5), 5)),
                   call_contlikC(basic_args(list(far), c(1, 5), 1)))
})

test_that("degenerate markers follow the closed forms", {
  none <- list(h = numeric(0), b = 1000, A = list(matrix(0, 0, 2), matrix(0, 0, 2)),
               w = c(0.25, 0.5))
  for (model in c(1, 2, 3, 5))
    expect_equal(call_contlikC(basic_args(list(none), c(0.6, 3), model)), 0.75)
  # Dirichlet with no allele: every term is exp(lgamma(s)) = Gamma(3) = 2.
  expect_equal(call_contlikC(basic_args(list(none), c(0.6, 3), 4)), 1.5,
               tolerance = 1e-14)
  # Dirichlet with alpha = (1, 1): the density is 1 for any heights.
  flat <- single_source(h = c(0.2, 0.8), b = 1, dose = list(c(1, 1)), w = 0.4)
  expect_equal(call_contlikC(basic_args(list(flat), c(1, 2), 4)), 0.4,
               tolerance = 1e-14)
  # Log-normal of one allele at its expectation with s = 1: 1 / sqrt(2 pi).
  one <- single_source(h = 1, b = 1, dose = list(2, 2), w = c(0.1, 0.3))
  expect_equal(call_contlikC(basic_args(list(one), c(1, 1), 2)),
               0.4 / sqrt(2 * pi), tolerance = 1e-14)
})

test_that("lik is multiplied, unknown codes and no markers leave it alone", {
  w_only <- list(list(h = 1, b = 1, A = list(matrix(1, 1, 2), matrix(1, 1, 2)),
                      w = c(0.2, 0.3)),
                 list(h = 1, b = 1, A = list(matrix(1, 1, 2)), w = 0.5))
  expect_equal(call_contlikC(basic_args(w_only, c(0.5, 1), 0)), 0.25)
  expect_equal(call_contlikC(basic_args(w_only, c(0.5, 1), 0, lik = 2)), 0.5)
  for (model in c(-1, 6, 100))
    expect_identical(call_contlikC(basic_args(w_only, c(0.5, 1), model, lik = 3)), 3)
  empty <- basic_args(w_only, c(0.5, 10), 1, lik = 7)
  for (model in 0:5) {
    empty$modelType <- as.integer(model)
    empty$nMarker <- 0L
    expect_identical(call_contlikC(empty), 7)
  }
})

test_that("model 0 reads neither heights nor matrices", {
  mk <- list(h = c(100, 200), b = 1000,
             A = list(matrix(1, 2, 2), matrix(2, 2, 2)), w = c(0.125, 0.5))
  a <- basic_args(list(mk), c(0.5, 1), 0)
  b <- a
  b$obsHeight[] <- NaN; b$combMat[] <- Inf; b$markerMu[] <- -1; b$param[] <- NaN
  expect_identical(call_contlikC(a), 0.625)
  expect_identical(call_contlikC(b, NAOK = TRUE), 0.625)
})

test_that("a marker without combinations zeroes lik and keeps the running number", {
  empty <- list(h = c(0.5, 0.5), b = 2000, A = list(), w = numeric(0))
  for (model in 1:5) {
    s <- c(20, 0.05, 30, 400, 25)[model]
    markers <- if (model == 4) two_person_markers(function(h) h / sum(h)) else
      two_person_markers()
    args <- basic_args(list(markers[[1]], empty, markers[[2]]), c(0.7, s), model)
    expect_identical(call_contlikC(args), 0)
    # One running number past the last combination points at a matrix of
    # NaN: a marker that read it (running number advanced by the empty
    # marker) would turn lik into NaN instead of 0.
    args$combMatOffset <- c(args$combMatOffset, length(args$combMat))
    args$combMat <- c(args$combMat, rep(NaN, 2 * length(markers[[2]]$h)))
    expect_identical(call_contlikC(args, NAOK = TRUE), 0)
    # Without the empty marker the same storage gives the product.
    both <- call_contlikC(basic_args(markers, c(0.7, s), model))
    expect_gt(both, 0)
    expect_equal(both, basic_reference(markers, c(0.7, 0.3), s, model),
                 tolerance = 1e-12)
  }
})

test_that("only combMatOffset says where each matrix starts", {
  markers <- two_person_markers()
  n <- sum(vapply(markers, function(m) length(m$w), 1L))
  set.seed(11)
  for (model in c(1, 3)) {
    s <- if (model == 1) 20 else 30
    plain <- call_contlikC(basic_args(markers, c(0.7, s), model))
    shuffled <- call_contlikC(basic_args(markers, c(0.7, s), model,
                                         comb_order = sample.int(n)))
    expect_identical(shuffled, plain)
  }
})

test_that("proportions are used as weights without completion", {
  mk <- list(h = c(900, 400), b = 1000, A = list(matrix(c(1, 1, 2, 0), 2, 2)), w = 1)
  # Column 1 holds A1 - A2 = (-1, 1), column 2 holds A2 = (2, 0).
  # Column 1 enters with param[1] = 1.2 (summing past 1), column 2 with weight 1.
  got <- call_contlikC(basic_args(list(mk), c(1.2, 50), 1))
  G <- code_combination(mk$A[[1]])
  E <- 0.5 * 1000 * (G[, 1] * 1.2 + G[, 2])
  expect_equal(got, prod(dnorm(mk$h, E, sqrt(50 * 1000))), tolerance = 1e-12)
})

test_that("a negative allele count is read as 0", {
  # The marker then has no heights: each term is 1 under the normal laws, so
  # its value is the sum of the weights, as for a marker with no alleles.
  mk <- list(h = numeric(0), b = 1000, A = list(matrix(0, 0, 2), matrix(0, 0, 2)),
             w = c(0.25, 0.5))
  for (model in c(1, 2, 3, 5)) {
    args <- basic_args(list(mk), c(0.6, 3), model)
    args$nObs <- -3L
    expect_equal(call_contlikC(args), 0.75)
  }
})

# The Dirichlet law has no level: markerMu may be shorter than the markers
# or empty, and is never read. Under valgrind (make valgrind, whose -O0
# build keeps every load) a read of it for 100 markers is an invalid read:
# .C hands the routine a copy with 64 guard elements on either side, and
# the reads of markers 82 to 100 lie beyond them.
test_that("the Dirichlet law gives the same value whatever markerMu holds, even nothing", {
  markers <- rep(two_person_markers(function(h) h / sum(h)), 50)
  args <- basic_args(markers, param = c(0.7, 400), 4)
  want <- call_contlikC(args)
  expect_gt(want, 0)
  for (mu in list(numeric(0), rep(1, 17), c(-5, 1e300))) {
    args$markerMu <- mu
    expect_identical(call_contlikC(args), want)
    expect_identical(do.call(contlik_basic, args)$lik, want)
  }
})
