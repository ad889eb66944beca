# Inputs outside the models' domains, and the messages users get for them.
# Each value here used to give a finite number that looked like a
# likelihood (or a wrong fit, or an R error unrelated to the mistake).

case <- example_case_files()
ev <- suppressMessages(prepare_evidence(case$peaks, case$freqs, case$refs, threshold = 50))
h_stutter <- hypothesis(ev, 2, known = "K1")
h_drop <- hypothesis(ev, 2, known = "K1", model = "drop")
p_stutter <- list(mx = c(0.75, 0.25), mu = 1700, scale = 25, stutter = 0.08)
p_drop <- list(mx = c(0.75, 0.25), scale = 0.01, dropout = c(0.05, 0.2))

test_that("parameters outside their domains are errors naming the parameter and its value", {
  cases <- list(
    list(par = list(mu = -1), msg = "`par$mu` must be finite and positive, not -1"),
    list(par = list(mu = NA_real_), msg = "`par$mu` must be finite and positive, not NA"),
    list(par = list(mu = Inf), msg = "`par$mu` must be finite and positive, not Inf"),
    list(par = list(scale = NaN), msg = "`par$scale` must be finite and positive, not NaN"),
    list(par = list(scale = 0), msg = "`par$scale` must be finite and positive, not 0"),
    list(par = list(mx = c(NA, 0.25)), msg = "`par$mx` must be finite, not NA, 0.25"),
    list(par = list(mx = c(1.2, -0.2)), msg = "`par$mx` must be non-negative, not 1.2, -0.2"),
    list(par = list(mx = c(0.6, 0.3)),
         msg = "`par$mx` must be summing to 1 (within 1e-8; the sum is 0.9), not 0.6, 0.3"),
    list(par = list(stutter = NA_real_), msg = "`par$stutter` must be in [0, 1), not NA"),
    list(par = list(stutter = -0.1), msg = "`par$stutter` must be in [0, 1), not -0.1"),
    list(par = list(stutter = 1), msg = "`par$stutter` must be in [0, 1), not 1"),
    list(model = "drop", par = list(dropout = c(0.1, 1)),
         msg = "`par$dropout` must be in [0, 1), not 0.1, 1"),
    list(model = "drop", par = list(dropout = c(NA, 0.1)),
         msg = "`par$dropout` must be in [0, 1), not NA, 0.1"),
    list(model = "drop", par = list(scale = -0.01),
         msg = "`par$scale` must be finite and positive, not -0.01"),
    list(model = "drop", par = list(mx = c(0.5, 0.5 + 1e-7)),
         msg = "`par$mx` must be summing to 1"))
  for (cs in cases) {
    drop <- identical(cs$model, "drop")
    par <- modifyList(if (drop) p_drop else p_stutter, cs$par)
    err <- expect_error(loglik_hypothesis(if (drop) h_drop else h_stutter, par),
                        cs$msg, fixed = TRUE, info = cs$msg)
    expect_s3_class(err, "kestrova_domain_error")
  }
  # Within the domain, and at its closed edges, the value is a number.
  expect_true(is.finite(loglik_hypothesis(h_stutter, modifyList(p_stutter, list(stutter = 0)))))
  expect_true(is.finite(loglik_hypothesis(h_stutter, modifyList(p_stutter,
                                                                list(mx = c(0.75, 0.25 + 1e-9))))))
  expect_true(is.finite(loglik_hypothesis(h_drop, modifyList(p_drop, list(dropout = c(0, 0))))))
})

test_that("settings outside their domains are refused when the hypothesis is built", {
  cases <- list(
    list(args = list(dropin_rate = -1), msg = "`dropin_rate` must be finite and not negative, not -1"),
    list(args = list(dropin_rate = NA_real_), msg = "`dropin_rate` must be finite and not negative, not NA"),
    list(args = list(dropin_prob = NA_real_), msg = "`dropin_prob` must be in [0, 1), not NA"),
    list(args = list(dropin_prob = -0.1), msg = "`dropin_prob` must be in [0, 1), not -0.1"),
    list(args = list(dropin_prob = 1), msg = "`dropin_prob` must be in [0, 1), not 1"),
    list(args = list(fst = NA_real_), msg = "`fst` must be in [0, 1), not NA"),
    list(args = list(fst = -0.01), msg = "`fst` must be in [0, 1), not -0.01"),
    list(args = list(fst = 1), msg = "`fst` must be in [0, 1), not 1"),
    list(args = list(fst = c(0.01, 0.02)), msg = "`fst` must be one number, not 0.01, 0.02"),
    list(args = list(model = "drop", no_peak_height = -5),
         msg = "`no_peak_height` must be finite and not negative, not -5"))
  for (cs in cases)
    expect_error(do.call(hypothesis, c(list(ev, 2, known = "K1"), cs$args)), cs$msg,
                 fixed = TRUE, info = cs$msg)
  # A drop-in rate of 0 keeps its meaning: drop-in without a height law.
  h0 <- hypothesis(ev, 2, known = "K1", dropin_rate = 0)
  expect_true(is.finite(loglik_hypothesis(h0, p_stutter)))
})

test_that("bad profiles and tables are refused with messages naming rows and values", {
  freqs <- case$freqs
  th01 <- which(freqs$marker == "TH01")
  dup <- rbind(freqs, transform(freqs[th01[1], ], frequency = 0.5))
  na_allele <- freqs
  na_allele$allele[th01[2]] <- NA
  empty_allele <- freqs
  empty_allele$allele <- as.character(empty_allele$allele)
  empty_allele$allele[th01[3]] <- " "
  refs3 <- cbind(case$refs, allele3 = "12")
  cases <- list(
    list(args = list(threshold = 0), msg = "`threshold` must be one finite positive number"),
    list(args = list(threshold = -1), msg = "not -1"),
    list(args = list(threshold = 20000), msg = "`peaks` has no peak at or above the detection threshold 20000"),
    list(args = list(peaks = case$peaks[0, ]), msg = "`peaks` holds no peaks"),
    list(args = list(freqs = dup),
         msg = sprintf("`freqs` lists TH01 allele %s more than once (%s and 0.5)",
                       freqs$allele[th01[1]], format(freqs$frequency[th01[1]]))),
    list(args = list(freqs = na_allele),
         msg = sprintf("`freqs` has a missing allele (NA or empty) in column allele, row %d", th01[2])),
    list(args = list(freqs = empty_allele),
         msg = sprintf("`freqs` has a missing allele (NA or empty) in column allele, row %d", th01[3])),
    list(args = list(refs = refs3),
         msg = "`refs` has the allele column allele3 besides allele1 and allele2"),
    list(args = list(freqs = cbind(freqs, allele2 = "1")),
         msg = "`freqs` has the allele column allele2 besides allele"),
    list(args = list(coancestry = "K7"), msg = "`coancestry` names K7, not a typed person"))
  for (cs in cases) {
    args <- list(peaks = case$peaks, freqs = freqs, refs = case$refs, threshold = 50)
    args[names(cs$args)] <- cs$args
    expect_error(suppressMessages(do.call(prepare_evidence, args)), cs$msg, fixed = TRUE,
                 info = cs$msg)
  }
})

test_that("a decimal comma is a decimal point in every table", {
  comma <- function(x) sub(".", ",", as.character(x), fixed = TRUE)
  freqs <- transform(case$freqs, allele = comma(allele))
  peaks <- transform(case$peaks, allele = comma(allele))
  refs <- transform(case$refs, allele1 = comma(allele1), allele2 = comma(allele2))
  expect_true(any(grepl(",", freqs$allele)))
  ev_comma <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))
  expect_identical(without_inputs(ev_comma), without_inputs(ev))
})

test_that("the coancestry counts condition on the chosen typed persons", {
  ev_k1 <- suppressMessages(prepare_evidence(case$peaks, case$freqs, case$refs, threshold = 50,
                                             coancestry = "K1"))
  expect_identical(ev$coancestry, c("K1", "K2", "K3"))
  for (m in names(ev$markers)) {
    mk <- ev$markers[[m]]
    expect_identical(mk$n_count, 6L)  # three persons, two copies each
    k1 <- ev_k1$markers[[m]]
    expect_identical(k1$n_count, 2L)
    g <- mk$geno[mk$known[["K1"]] + 1L, ] + 1L
    expect_identical(k1$count, tabulate(g, length(mk$alleles)))
  }
})

test_that("fits: bad counts, impossible hypotheses and mismatched fits are refused", {
  expect_error(fit_hypothesis(h_stutter, maxit = 0),
               "`maxit` must be a whole number of at least 1, not 0", fixed = TRUE)
  expect_error(fit_hypothesis(h_stutter, n_starts = 0),
               "`n_starts` must be a whole number of at least 1, not 0", fixed = TRUE)
  expect_error(fit_hypothesis(h_stutter, n_starts = 1.5), "not 1.5", fixed = TRUE)

  # K1 and K2 alone leave peaks of seven markers unexplained: without drop-in
  # no combination has probability above 0.
  impossible <- hypothesis(ev, 2, known = c("K1", "K2"), dropin_prob = 0)
  expect_error(fit_hypothesis(impossible, n_starts = 1),
               "explains every peak at markers D2S1338 (peaks 16, 17; no unknown contributor); D3S1358 (peaks 19;",
               fixed = TRUE)
  expect_error(fit_hypothesis(impossible, n_starts = 1), "a positive dropin_prob lets them be drop-in",
               fixed = TRUE)
  expect_identical(as.numeric(loglik_hypothesis(impossible, p_stutter)), -Inf)

  fit <- function(h) suppressWarnings(fit_hypothesis(h, n_starts = 1, maxit = 30, seed = 1))
  f_stutter <- fit(h_stutter)
  expect_error(log10_lr(f_stutter, h_stutter),
               "`hd` must come from fit_hypothesis(), not be a kestrova_hypothesis", fixed = TRUE)
  expect_error(log10_lr(f_stutter, fit(h_drop)),
               "different models (model stutter against drop; peak gamma against normal", fixed = TRUE)
  expect_error(log10_lr(f_stutter, fit(hypothesis(ev, 2, known = "K1", peak = "normal"))),
               "different models", fixed = TRUE)
  expect_error(log10_lr(f_stutter, fit(hypothesis(ev, 2, known = "K1", fst = 0.01))),
               "different models (fst 0 against 0.01)", fixed = TRUE)
  ev60 <- suppressMessages(prepare_evidence(case$peaks, case$freqs, case$refs, threshold = 60))
  expect_error(log10_lr(f_stutter, fit(hypothesis(ev60, 2, known = "K1"))),
               "different evidence", fixed = TRUE)
  expect_identical(log10_lr(f_stutter, f_stutter), 0)
})

test_that("an edited hypothesis object is an error, not a read outside a vector", {
  edits <- list(
    function(a) { a$obsOffset <- 5L; a },
    function(a) { a$nObs <- a$nObs + 3L; a },
    function(a) { a$nAllele <- 40L; a },
    function(a) { a$obsAllele[1] <- 99L; a },
    function(a) { a$genoAllele <- a$genoAllele[-1]; a },
    function(a) { a$knownGeno[1] <- 500L; a },
    function(a) { a$alleleOffset <- -1L; a },
    function(a) { a$markerMu <- numeric(0); a })
  for (h in list(h_stutter, h_drop)) {
    par <- if (h$spec$model == "stutter") p_stutter else p_drop
    for (i in seq_along(edits)) {
      bad <- h
      bad$args[["D8S1179"]] <- edits[[i]](bad$args[["D8S1179"]])
      expect_error(loglik_hypothesis(bad, par),
                   "the native arguments of marker D8S1179 of `hyp` were changed", fixed = TRUE,
                   info = paste(h$spec$model, "edit", i))
      expect_error(fit_hypothesis(bad, n_starts = 1), "were changed", info = paste(h$spec$model, "edit", i))
    }
  }
})

test_that("a count beyond the integer range is named in the wrapper's message", {
  a <- enumerating_fixture(TRUE)
  a$nContr <- .Machine$integer.max
  expect_error(do.call(contlik_stutter, a),
               "`param` must have length at least 2147483648, not 3", fixed = TRUE)
})

test_that("a marker left without peaks and typed persons is named in a warning", {
  peaks <- rbind(case$peaks, data.frame(marker = "MX1", allele = "8", height = 30))
  freqs <- rbind(case$freqs[c("marker", "allele", "frequency")],
                 data.frame(marker = "MX1", allele = c("8", "9"), frequency = c(0.5, 0.4)))
  expect_warning(ev_mx1 <- suppressMessages(prepare_evidence(peaks, freqs, case$refs, threshold = 50)),
                 "marker MX1 has no peak at or above the threshold and no typed person", fixed = TRUE)
  expect_identical(length(ev_mx1$markers$MX1$obs_height), 0L)
  # With a typed person there, the marker's genotypes are known: no warning.
  refs <- rbind(case$refs, data.frame(person = "K1", marker = "MX1", allele1 = "8", allele2 = "9"))
  expect_no_warning(suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50)))
})
