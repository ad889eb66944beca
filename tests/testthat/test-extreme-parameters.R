# Parameters and settings at the far ends of what the domains used to
# accept: where the enumerating routines (whose numbers stay as they are)
# could not compute the model, the R layer now refuses the value with its
# reason; where the two engines read one vector differently, the allele-wise
# sum now reads it as the enumeration does.

case <- example_case_files()
ev <- suppressMessages(prepare_evidence(case$peaks, case$freqs, case$refs, threshold = 50))
p_stutter <- list(mx = c(0.75, 0.25), mu = 1700, scale = 25, stutter = 0.08)
p_drop <- list(mx = c(0.75, 0.25), scale = 0.01, dropout = c(0.05, 0.2))
engines <- function(...) list(
  enumerate = hypothesis(ev, 2, known = "K1", engine = "enumerate", pool = FALSE, ...),
  allelewise = hypothesis(ev, 2, known = "K1", engine = "allelewise", pool = FALSE, ...))

test_that("a drop-in rate or a scale the kernels cannot compute is refused with the reason", {
  h_drop <- hypothesis(ev, 2, known = "K1", model = "drop")
  h_stutter <- hypothesis(ev, 2, known = "K1")
  # 1e16 per RFU gave -15.4 by enumeration and -331.6 by the allele-wise sum;
  # the scales gave NaN.
  cases <- list(
    list(call = function() hypothesis(ev, 2, known = "K1", dropin_rate = 1e16),
         msg = "`dropin_rate` must be at most 1000 per RFU"),
    list(call = function() hypothesis(ev, 2, known = "K1", dropin_rate = 1e13),
         msg = "lose the digits of the drop-in term), not 1e+13"),
    list(call = function() hypothesis(ev, 2, known = "K1", dropin_rate = 1001),
         msg = "`dropin_rate` must be at most 1000 per RFU"),
    list(call = function() hypothesis(ev, 2, known = "K1", dropin_rate = Inf),
         msg = "`dropin_rate` must be finite and not negative, not Inf"),
    list(call = function() loglik_hypothesis(h_stutter, modifyList(p_stutter, list(scale = 1e-300))),
         msg = "`par$scale` must be at least 1e-100 (below it the density's terms y / scale overflow"),
    list(call = function() loglik_hypothesis(h_stutter, modifyList(p_stutter, list(scale = 1e-320))),
         msg = "`par$scale` must be at least 1e-100"),
    list(call = function() loglik_hypothesis(h_drop, modifyList(p_drop, list(scale = 1e-300))),
         msg = "`par$scale` must be at least 1e-100"),
    list(call = function() loglik_hypothesis(h_drop, modifyList(p_drop, list(scale = 5e-101))),
         msg = "`par$scale` must be at least 1e-100"))
  for (cs in cases) {
    err <- expect_error(cs$call(), cs$msg, fixed = TRUE, info = cs$msg)
    expect_s3_class(err, "kestrova_domain_error")
  }
  # At the edges of the domains both engines give one number (or both -Inf),
  # never NaN.
  for (peak in c("gamma", "normal")) {
    edge <- lapply(engines(peak = peak, dropin_rate = 1000), loglik_hypothesis, par = p_stutter)
    expect_equal(as.numeric(edge$enumerate), as.numeric(edge$allelewise), tolerance = 1e-12,
                 info = peak)
    tiny <- suppressWarnings(lapply(engines(peak = peak), loglik_hypothesis,
                                    par = modifyList(p_stutter, list(scale = 1e-100))),
                             classes = "kestrova_underflow")
    expect_identical(as.numeric(tiny$enumerate), -Inf, info = peak)
    expect_identical(as.numeric(tiny$allelewise), -Inf, info = peak)
  }
  expect_false(is.nan(suppressWarnings(
    loglik_hypothesis(h_drop, modifyList(p_drop, list(scale = 1e-100))), classes = "kestrova_underflow")))
})

test_that("a proportion below the rounding of the others' sum is 0 in both engines", {
  # mx = (1 - 1e-17, 1e-17): the enumerating routines take the last
  # proportion as 1 minus the first, exactly 0; the allele-wise sum took the
  # limit of a vanishing share. At 0 a peak of the second contributor's
  # alleles alone is drop-in, near 0 it is a height of almost nothing, so the
  # model jumps there and the two numbers differed by about 10.
  for (peak in c("gamma", "normal")) {
    h <- engines(peak = peak)
    at <- function(eng, share)
      as.numeric(loglik_hypothesis(h[[eng]], modifyList(p_stutter, list(mx = c(1 - share, share)))))
    zero <- at("enumerate", 0)
    expect_equal(at("allelewise", 1e-17), zero, tolerance = 1e-12, info = peak)
    expect_equal(at("enumerate", 1e-17), zero, tolerance = 1e-12, info = peak)
    expect_equal(at("allelewise", 0), zero, tolerance = 1e-12, info = peak)
    # Just above the rounding the share counts, in both engines alike.
    expect_gt(abs(at("allelewise", 1e-15) - zero), 1)
    expect_equal(at("allelewise", 1e-15), at("enumerate", 1e-15), tolerance = 1e-12, info = peak)
  }
  # Proportions that sum to 1 only within the tolerance: the last one is the
  # remainder in both engines.
  h <- engines()
  off <- modifyList(p_stutter, list(mx = c(0.75, 0.25 + 5e-9)))
  expect_equal(as.numeric(loglik_hypothesis(h$allelewise, off)),
               as.numeric(loglik_hypothesis(h$enumerate, off)), tolerance = 1e-12)
})

test_that("a marker's likelihood below the smallest double is said to underflow in the enumeration", {
  # A level far below the heights: seven markers' likelihoods lie between
  # exp(-1500) and exp(-745). The enumeration sums them on the linear scale
  # and gives 0; the allele-wise sum keeps their logs.
  h <- engines()
  poor <- modifyList(p_stutter, list(mu = 200, scale = 1))
  logs <- attr(loglik_hypothesis(h$allelewise, poor), "per_marker")
  expect_true(all(is.finite(logs)))
  low <- names(logs)[logs < -745]
  expect_gte(length(low), 2)
  w <- expect_warning(e <- loglik_hypothesis(h$enumerate, poor), class = "kestrova_underflow")
  expect_match(conditionMessage(w), paste(low, collapse = ", "), fixed = TRUE)
  expect_setequal(names(which(attr(e, "per_marker") == -Inf)), low)
  # Where it does not underflow the two engines agree, and nothing is said.
  fine <- setdiff(names(logs), low)
  expect_equal(attr(e, "per_marker")[fine], logs[fine], tolerance = 1e-9)
  expect_no_warning(loglik_hypothesis(h$enumerate, p_stutter))
  # Without drop-in a 0 may be an exclusion: no warning then.
  h0 <- hypothesis(ev, 2, known = "K1", engine = "enumerate", pool = FALSE, dropin_prob = 0)
  expect_no_warning(loglik_hypothesis(h0, poor))
})

test_that("a contributor degraded to an expected height below the smallest normal double keeps a finite likelihood", {
  # Proposal draws of the integration reach degradation slopes like 1e-258:
  # at the long fragments the unknown's expected height over the scale is
  # subnormal, where the double-precision below-threshold probability
  # overflowed in Gamma(shape) (an error ending the fit) or gave NaN.
  ev <- kit_evidence()
  h <- hypothesis(ev, 2, known = "K1", degradation = TRUE)
  par <- list(mx = c(0.6, 0.4), mu = 2000, scale = 15, stutter = 0.06)
  subnormal <- 0
  for (b in 10^-c(100, 145, 150, 155, 160, 165, 200, 300)) {
    p <- modifyList(par, list(beta = c(0.9, b)))
    shapes <- unlist(lapply(h$markers, function(mk) p$mx[2] * b^mk$size_exp * p$mu / 2 / p$scale))
    subnormal <- subnormal + sum(shapes > 0 & shapes < .Machine$double.xmin)
    got <- attr(loglik_hypothesis(h, p, threads = 1), "per_marker")
    want <- vapply(seq_along(h$markers), function(m) {
      mk <- h$markers[[m]]
      heights_marker_reference(mk, unname(mk$known["K1"]), 2, p$mx, mu = p$mu, scale = p$scale,
                               xi = kestrova:::stutter_at(h, p, m), beta = p$beta,
                               size_exp = mk$size_exp, threshold = 50)
    }, 1)
    expect_true(all(is.finite(got)), info = b)
    expect_lt(max(abs(got - want)), 1e-10, label = sprintf("beta %g", b))
  }
  # The fixture reaches the subnormal shapes it is about.
  expect_gt(subnormal, 10)
})
