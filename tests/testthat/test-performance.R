# Cllr, Cllr_min and the rates of misleading evidence against values worked
# out by hand.

test_that("Cllr, its PAV minimum and the misleading rates match hand-worked values", {
  cases <- list(
    # Cllr straight from the definition; the PAV fit of (-1:0, 0.5:1, 1:0,
    # 2:1) is (0, 1/2, 1/2, 1): calibrated LRs 0, 1, 1, Inf.
    list(lp = c(2, 0.5), ld = c(1, -1), cllr_min = 0.5, misleading = c(0, 0.5)),
    # A tie between sets: the tied group {0 (Hp), 0 (Hp), 0 (Hd)} pools to
    # 2/3, posterior odds 2, LR 2 at even data odds; -1 (Hd) gets 0.
    list(lp = c(0, 0), ld = c(0, -1),
         cllr_min = 0.5 * (log2(1.5) + 0.5 * log2(3)), misleading = c(0, 0)),
    # Perfect separation: recalibrated LRs of Inf and 0 cost nothing.
    list(lp = c(3, 5, Inf), ld = c(-2, -Inf, 1), cllr_min = 0, misleading = c(0, 1 / 3)),
    # Unequal counts: 3 Hp, 1 Hd, all tied at log10 LR 1: the fit is 3/4,
    # odds 3 over data odds 3, so the calibrated LR is 1 and Cllr_min is 1.
    list(lp = c(1, 1, 1), ld = 1, cllr_min = 1, misleading = c(0, 1)))
  for (cs in cases) {
    perf <- lr_performance(cs$lp, cs$ld)
    by_hand <- 0.5 * (mean(log2(1 + 10^-cs$lp)) + mean(log2(1 + 10^cs$ld)))
    expect_equal(perf$cllr, by_hand)
    expect_equal(perf$cllr_min, cs$cllr_min)
    expect_lte(perf$cllr_min, perf$cllr + 1e-12)
    expect_equal(unname(perf$misleading), cs$misleading)
  }
  # Far out on either side the cost is computed without overflow.
  far <- lr_performance(c(400, -400), c(-400, 400))
  expect_equal(far$cllr, 0.5 * (400 * log2(10) / 2 + 400 * log2(10) / 2))
  # LR = 1 everywhere is the neutral system: Cllr 1.
  expect_equal(lr_performance(c(0, 0), 0)$cllr, 1)
})

test_that("the calibrated LRs are a monotone map of the LRs and the methods show them", {
  set.seed(4)
  lp <- round(rnorm(60, 2, 2), 1)
  ld <- round(rnorm(90, -2, 2), 1)
  perf <- lr_performance(lp, ld)
  d <- as.data.frame(perf)
  expect_identical(names(d), c("hp_true", "log10_lr", "log10_lr_calibrated"))
  expect_identical(d$log10_lr, c(lp, ld))
  # Monotone and one value per distinct LR.
  o <- order(d$log10_lr)
  expect_false(is.unsorted(d$log10_lr_calibrated[o]))
  expect_true(all(tapply(d$log10_lr_calibrated, d$log10_lr, function(v) length(unique(v))) == 1))
  # Brute force over a few monotone step maps: none beats the PAV minimum.
  for (k in 1:20) {
    cut <- sort(runif(1, -3, 3))
    step <- ifelse(c(lp, ld) >= cut, runif(1, 0, 4), -runif(1, 0, 4))
    alt <- lr_performance(step[seq_along(lp)], step[-seq_along(lp)])$cllr
    expect_gte(alt, perf$cllr_min - 1e-12)
  }
  s <- summary(perf)
  expect_equal(s$cllr, perf$cllr)
  expect_equal(s$n_noncontributors, 90)
  expect_output(print(perf), "Cllr_min")
  for (type in c("tippett", "ece")) {
    png <- tempfile(fileext = ".png")
    expect_identical(plot(perf, type = type, file = png), png)
    expect_gt(file.size(png), 1000)
  }
  expect_error(lr_performance(c(1, NA), 0), "`lr_contributors` has 1 missing")
  expect_error(lr_performance(1, character()), "`lr_noncontributors` must be a non-empty numeric")
  expect_error(plot(perf, type = "roc"), "should be one of")
})
