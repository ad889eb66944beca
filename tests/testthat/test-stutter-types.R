# Double-back and -2 bp stutter in the allele-wise sum: against the brute-
# force sum over genotype combinations (helper-stutter-types.R), alone and
# with back and forward stutter, through microvariant chains that -2 bp
# stutter joins; proportions of 0 against the back-stutter model; threads;
# the expected heights of R; a laboratory model; and the refusals.

test_that("each stutter type and their combinations agree with brute force to 1e-10", {
  all4 <- c("back", "forward", "double_back", "minus_2bp")
  cases <- list(
    list(types = c("back", "double_back"), unknown = 1, known = 0, peak = "gamma", fst = 0, dropin = 0.05),
    list(types = c("back", "double_back"), unknown = 2, known = 1, peak = "normal", fst = 0.02, dropin = 0.05),
    list(types = c("back", "double_back"), unknown = 3, known = 0, peak = "gamma", fst = 0, dropin = 0),
    list(types = c("back", "minus_2bp"), unknown = 1, known = 1, peak = "gamma", fst = 0.03, dropin = 0.05),
    list(types = c("back", "minus_2bp"), unknown = 2, known = 0, peak = "normal", fst = 0, dropin = 0.1),
    list(types = c("back", "minus_2bp"), unknown = 3, known = 0, peak = "gamma", fst = 0.01, dropin = 0.05),
    list(types = c("back", "double_back", "minus_2bp"), unknown = 2, known = 1, peak = "gamma", fst = 0, dropin = 0.05),
    list(types = all4, unknown = 1, known = 0, peak = "gamma", fst = 0, dropin = 0.05),
    list(types = all4, unknown = 2, known = 0, peak = "normal", fst = 0.02, dropin = 0),
    list(types = all4, unknown = 2, known = 1, peak = "gamma", fst = 0, dropin = 0.05),
    list(types = all4, unknown = 3, known = 0, peak = "gamma", fst = 0, dropin = 0.05),
    list(types = c("back", "forward", "minus_2bp"), unknown = 2, known = 0, peak = "gamma", fst = 0.01, dropin = 0.05))
  for (r in seq_along(cases)) {
    cs <- cases[[r]]
    # Three unknowns on one marker, to keep the brute force short.
    ev <- types_evidence(700 + r, n_known = cs$known,
                         markers = if (cs$unknown == 3) "D16S539" else c("D16S539", "TH01"))
    C <- cs$unknown + cs$known
    par <- list(mx = random_mx(C), mu = runif(1, 1500, 4000),
                scale = if (cs$peak == "gamma") runif(1, 5, 40) else runif(1, 5, 60),
                stutter = runif(1, 0.04, 0.1))
    if ("forward" %in% cs$types) par$forward <- runif(1, 0.01, 0.03)
    if ("double_back" %in% cs$types) par$double_back <- runif(1, 0.01, 0.04)
    if ("minus_2bp" %in% cs$types) par$minus_2bp <- runif(1, 0.01, 0.05)
    h <- hypothesis(ev, C, known = c("K1", "K2")[seq_len(cs$known)], peak = cs$peak, fst = cs$fst,
                    dropin_prob = cs$dropin, stutter_types = cs$types)
    v <- types_logs(h, par)
    label <- sprintf("case %d (%s)", r, paste(cs$types, collapse = "+"))
    expect_identical(is.finite(v$allelewise), is.finite(v$reference), label = label)
    fin <- is.finite(v$reference)
    expect_true(all(fin), label = label)
    expect_lt(max(abs(v$allelewise[fin] - v$reference[fin])), 1e-10, label = label)
  }
})

test_that("the products are positions and -2 bp stutter follows the repeat length", {
  ev <- types_evidence(801)
  h <- hypothesis(ev, 1, stutter_types = c("back", "double_back", "minus_2bp"))
  mk <- h$markers[[1]]
  at <- function(a) match(a, mk$alleles)
  # 16 -> 14 and 15.2; 16.2 -> 14.2 and 16; 17 -> 15 and 16.2; 15.2 -> 15.
  expect_equal(mk$double_to[at(c("16", "16.2", "17"))], at(c("14", "14.2", "15")))
  expect_equal(mk$minus2_to[at(c("16", "16.2", "17", "15.2"))], at(c("15.2", "16", "16.2", "15")))
  expect_true(all(diff(as.numeric(mk$alleles[mk$walk_order])) > 0))
  # Repeat length 5: 16 -> 15.3; 16.1 -> 15.4; 16.3 -> 16.1.
  expect_equal(kestrova:::minus_2bp_value(c(16, 16.1, 16.3, 16.2), 5), c(15.3, 15.4, 16.1, 16))
  expect_equal(kestrova:::minus_2bp_value(c(16, 16.1, 16.2, 16.3), 4), c(15.2, 15.3, 16, 16.1))
})

test_that("proportions of 0 give the numbers of back (and forward) stutter alone", {
  for (r in 1:3) {
    ev <- types_evidence(820 + r, n_known = 1)
    fw <- r == 3
    par <- list(mx = random_mx(3), mu = 2200, scale = 18, stutter = 0.07)
    if (fw) par$forward <- 0.02
    h0 <- hypothesis(ev, 3, known = "K1", fst = 0.02 * (r - 1), forward_stutter = fw)
    h1 <- hypothesis(ev, 3, known = "K1", fst = 0.02 * (r - 1), forward_stutter = fw,
                     stutter_types = c("back", "double_back", "minus_2bp"))
    base <- attr(loglik_hypothesis(h0, par), "per_marker")
    zero <- attr(loglik_hypothesis(h1, c(par, double_back = 0, minus_2bp = 0)), "per_marker")
    expect_lt(max(abs(base - zero)), 1e-12)
  }
})

test_that("results are bit-identical for any number of threads", {
  ev <- types_evidence(841)
  h <- hypothesis(ev, 3, stutter_types = c("back", "double_back", "minus_2bp"))
  par <- list(mx = c(0.5, 0.3, 0.2), mu = 2500, scale = 20, stutter = 0.08, double_back = 0.02,
              minus_2bp = 0.03)
  one <- loglik_hypothesis(h, par, threads = 1)
  expect_identical(loglik_hypothesis(h, par, threads = 3), one)
})

test_that("expected heights of R follow every type", {
  ev <- types_evidence(851)
  h <- hypothesis(ev, 2, stutter_types = c("back", "forward", "double_back", "minus_2bp"))
  par <- list(mx = c(0.6, 0.4), mu = 3000, scale = 20, stutter = 0.08, forward = 0.02,
              double_back = 0.03, minus_2bp = 0.04)
  for (m in seq_along(h$markers)) {
    mk <- h$markers[[m]]
    rows <- sample(nrow(mk$geno), 2) - 1L
    dose <- kestrova:::dose_matrix(mk, rows)
    expect_equal(kestrova:::expected_height(h, par, m, dose), types_expected(mk, dose, par),
                 tolerance = 1e-12)
  }
  # A simulated profile has the double-back and -2 bp peaks of a strong allele.
  g <- data.frame(contributor = rep(c("U1", "U2"), each = 2), marker = rep(c("D16S539", "TH01"), 2),
                  allele1 = c("16", "9", "16", "9"), allele2 = c("16", "9", "16", "9"))
  sim <- simulate_profile(h, modifyList(par, list(mu = 10000)), genotypes = g, seed = 3, dropin = FALSE)
  expect_true(all(c("14", "15.2") %in% sim$allele[sim$marker == "D16S539"]))
  expect_true(all(c("7", "8.2") %in% sim$allele[sim$marker == "TH01"]))
})

test_that("a laboratory model gives the double-back and -2 bp proportions r / (1 + sum r)", {
  ev <- types_evidence(861)
  tab <- data.frame(marker = rep(c("D16S539", "TH01"), each = 3),
                    type = rep(c("back", "double_back", "minus_2bp"), 2),
                    intercept = c(0.08, 0.01, 0.02, 0.05, 0.005, 0.03), slope = 0)
  types <- c("back", "double_back", "minus_2bp")
  hm <- hypothesis(ev, 2, stutter_types = types, stutter_model = tab)
  par <- list(mx = c(0.7, 0.3), mu = 2500, scale = 20)
  lab <- attr(loglik_hypothesis(hm, par), "per_marker")
  # Per marker, the proportions are constant: the parametric model with them.
  for (m in 1:2) {
    r <- tab[tab$marker == names(hm$markers)[m], ]
    p <- setNames(r$intercept / (1 + sum(r$intercept)), r$type)
    h <- hypothesis(ev, 2, stutter_types = types)
    ref <- attr(loglik_hypothesis(h, c(par, stutter = p[["back"]], double_back = p[["double_back"]],
                                       minus_2bp = p[["minus_2bp"]])), "per_marker")
    expect_equal(unname(lab[m]), unname(ref[m]), tolerance = 1e-12)
  }
  # A negative prediction is set to 0 with a message.
  neg <- tab
  neg$intercept[2] <- -0.5
  expect_message(hypothesis(ev, 2, stutter_types = types, stutter_model = neg), "below 0 set to 0")
  # A modelled type needs its regressions.
  expect_error(hypothesis(ev, 2, stutter_types = types, stutter_model = tab[tab$type != "minus_2bp", ]),
               "no minus_2bp-stutter regression")
})

test_that("stutter types are refused where they cannot be modelled", {
  ev <- types_evidence(871)
  no_kit <- forward_evidence(1)
  all4 <- c("back", "forward", "double_back", "minus_2bp")
  expect_error(hypothesis(no_kit, 1, stutter_types = c("back", "minus_2bp")), "needs each marker's repeat length")
  # Double-back stutter needs no kit.
  expect_s3_class(hypothesis(no_kit, 1, stutter_types = c("back", "double_back")), "kestrova_hypothesis")
  expect_error(hypothesis(ev, 1, stutter_types = c("back", "double_back"), engine = "enumerate"),
               "enumerating routines|enumeration has back stutter only")
  expect_error(hypothesis(ev, 1, stutter_types = c("back", "double_back"), pool = TRUE), "pooled allele")
  expect_error(hypothesis(replicate_evidence(1), 1, stutter_types = c("back", "double_back")),
               "replicate profiles are not available")
  expect_error(hypothesis(ev, 1, stutter_types = "double_back"), "must hold \"back\"")
  expect_error(hypothesis(ev, 1, stutter_types = c("back", "triple")), "stutter_types")
  expect_error(hypothesis(ev, 1, model = "drop", peak = "none", stutter_types = c("back", "double_back")),
               "belong to the stutter model")
  # The limits per combination of types, for engine "auto" and "allelewise".
  lim <- kestrova:::stutter_type_limits()
  expect_equal(lim$unknowns[lim$types == "back + double_back"], 6L)
  expect_equal(lim$unknowns[lim$types == paste(all4, collapse = " + ")], 4L)
  expect_error(hypothesis(ev, 5, stutter_types = all4), "more than the 4 the allele-wise sum takes")
  expect_error(hypothesis(ev, 7, stutter_types = c("back", "double_back")), "more than the 6")
  # A marker whose microvariants widen the window beyond the states the
  # engine keeps is refused by the engine, naming the marker.
  h <- hypothesis(ev, 4, stutter_types = all4)
  par <- list(mx = rep(0.25, 4), mu = 2500, scale = 20, stutter = 0.08, forward = 0.02,
              double_back = 0.02, minus_2bp = 0.02)
  expect_error(loglik_hypothesis(h, par), "marker 2 needs H = ")
  # The parameters: a block the hypothesis lacks, shares of 1 or more.
  h <- hypothesis(ev, 1, stutter_types = c("back", "double_back"))
  par <- list(mx = 1, mu = 2500, scale = 20, stutter = 0.08)
  expect_error(loglik_hypothesis(h, par), "lacks double_back")
  expect_error(loglik_hypothesis(h, c(par, double_back = 0.95)), class = "kestrova_domain_error")
  expect_error(loglik_hypothesis(h, c(par, double_back = 0.02, minus_2bp = 0.01)),
               "does not model minus_2bp stutter")
  native <- kestrova:::native_par(h, c(par, double_back = 0.5), 1:2)
  native$stutter <- 0.6
  expect_error(allelewise_native(h$compiled, native), "leaves the allele no share")
})

test_that("a fit with double-back stutter recovers a proportion near the simulated one", {
  ev0 <- types_evidence(881)
  types <- c("back", "double_back")
  h <- hypothesis(ev0, 1, stutter_types = types)
  truth <- list(mx = 1, mu = 4000, scale = 10, stutter = 0.08, double_back = 0.04)
  sim <- simulate_profile(h, truth, seed = 5, dropin = FALSE)
  ev <- suppressMessages(prepare_evidence(sim, ev0$freqs, threshold = 50, kit = "SGM_Plus_v2",
                                          markers = names(ev0$markers)))
  fit <- fit_hypothesis(hypothesis(ev, 1, stutter_types = types), n_starts = 2, seed = 1)
  expect_true(is.finite(fit$loglik))
  expect_gt(coef(fit)[["double_back"]], 0.005)
  expect_lt(coef(fit)[["double_back"]], 0.15)
})

test_that("proportions per marker and per allele of every type agree with brute force to 1e-10", {
  all4 <- c("back", "forward", "double_back", "minus_2bp")
  # `forms` by field of par; the proportions drawn per form.
  cases <- list(
    list(types = c("back", "double_back"), forms = list(stutter = "marker", double_back = "marker"),
         unknown = 2, known = 0, peak = "gamma", fst = 0),
    list(types = c("back", "double_back"), forms = list(double_back = "allele"),
         unknown = 2, known = 1, peak = "normal", fst = 0.02),
    list(types = c("back", "minus_2bp"), forms = list(stutter = "allele", minus_2bp = "marker"),
         unknown = 2, known = 0, peak = "gamma", fst = 0.01),
    list(types = c("back", "minus_2bp"), forms = list(minus_2bp = "allele"),
         unknown = 1, known = 1, peak = "gamma", fst = 0),
    # Forward stutter alone beside back: the forward walk, per position.
    list(types = c("back", "forward"), forms = list(forward = "marker"),
         unknown = 2, known = 0, peak = "gamma", fst = 0),
    list(types = c("back", "forward"), forms = list(stutter = "marker", forward = "allele"),
         unknown = 2, known = 1, peak = "normal", fst = 0.02),
    list(types = all4, forms = list(stutter = "marker", forward = "marker", double_back = "allele",
                                    minus_2bp = "marker"),
         unknown = 2, known = 0, peak = "gamma", fst = 0),
    list(types = all4, forms = list(forward = "allele", double_back = "marker", minus_2bp = "allele"),
         unknown = 1, known = 1, peak = "normal", fst = 0.03))
  draw <- function(form, lo, hi) {
    switch(form, one = runif(1, lo, hi), marker = runif(2, lo, hi),
           # b0 + b1 x between lo and hi over the fixtures' positions 3 .. 17.
           allele = { b1 <- runif(1, 0, (hi - lo) / 14); c(lo - 3 * b1, b1) })
  }
  ranges <- list(stutter = c(0.03, 0.1), forward = c(0.005, 0.03), double_back = c(0.005, 0.04),
                 minus_2bp = c(0.005, 0.05))
  fields <- c(back = "stutter", forward = "forward", double_back = "double_back", minus_2bp = "minus_2bp")
  for (r in seq_along(cases)) {
    cs <- cases[[r]]
    ev <- types_evidence(900 + r, n_known = cs$known)
    C <- cs$unknown + cs$known
    par <- list(mx = random_mx(C), mu = runif(1, 1500, 4000),
                scale = if (cs$peak == "gamma") runif(1, 5, 40) else runif(1, 5, 60))
    forms <- setNames(lapply(fields[cs$types], function(f) if (is.null(cs$forms[[f]])) "one" else cs$forms[[f]]),
                      fields[cs$types])
    for (f in names(forms)) par[[f]] <- draw(forms[[f]], ranges[[f]][1], ranges[[f]][2])
    stutter <- setNames(unlist(forms), names(fields)[match(names(forms), fields)])
    h <- hypothesis(ev, C, known = c("K1", "K2")[seq_len(cs$known)], peak = cs$peak, fst = cs$fst,
                    stutter_types = cs$types, stutter = stutter)
    v <- types_logs(h, par, forms = forms)
    label <- sprintf("case %d (%s)", r, paste(names(stutter), stutter, collapse = ", "))
    expect_true(all(is.finite(v$reference)), label = label)
    expect_lt(max(abs(v$allelewise - v$reference)), 1e-10, label = label)
    # The expected heights of R (simulation, PITs) follow the same shares.
    for (m in seq_along(h$markers)) {
      mk <- h$markers[[m]]
      dose <- kestrova:::dose_matrix(mk, sample(nrow(mk$geno), C, TRUE) - 1L)
      expect_equal(kestrova:::expected_height(h, par, m, dose),
                   types_expected(mk, dose, par, shares = types_shares(mk, m, par, forms)),
                   tolerance = 1e-12, label = label)
    }
  }
  # Proportions per marker that are equal at every marker are the one
  # proportion.
  ev <- types_evidence(931)
  par <- list(mx = c(0.6, 0.4), mu = 2500, scale = 20, stutter = 0.07, double_back = 0.02)
  one <- loglik_hypothesis(hypothesis(ev, 2, stutter_types = c("back", "double_back")), par)
  per <- loglik_hypothesis(hypothesis(ev, 2, stutter_types = c("back", "double_back"),
                                      stutter = c(double_back = "marker")),
                           modifyList(par, list(double_back = c(0.02, 0.02))))
  expect_equal(as.numeric(per), as.numeric(one), tolerance = 1e-12)
})

test_that("the forms are declared once, resolved in one way and refused with the argument named", {
  ev <- types_evidence(941)
  types <- c("back", "double_back", "minus_2bp")
  h1 <- hypothesis(ev, 1, stutter_types = types, stutter = c(back = "one", double_back = "marker"))
  h2 <- hypothesis(ev, 1, stutter_types = types, stutter = c(double_back = "marker", minus_2bp = "one"))
  expect_identical(h1$spec$stutter, c(back = "one", double_back = "marker"))
  expect_identical(h2$spec$stutter, h1$spec$stutter)
  expect_null(compatible(h1, h2))
  # Back's form alone when every other type has "one".
  h3 <- hypothesis(ev, 1, stutter_types = types, stutter = c(back = "marker", double_back = "one"))
  expect_identical(h3$spec$stutter, "marker")
  expect_match(compatible(h1, h3), "stutter back one, double_back marker against marker")
  # The recipe writes the forms back.
  expect_match(kestrova:::hypothesis_code(h1), 'stutter = c(back = "one", double_back = "marker")', fixed = TRUE)
  expect_identical(update(h3, stutter = c(minus_2bp = "allele"))$spec$stutter,
                   c(back = "one", minus_2bp = "allele"))
  # The blocks: one free proportion per marker, or an intercept and a slope.
  h4 <- hypothesis(ev, 1, stutter_types = types, stutter = c(double_back = "marker", minus_2bp = "allele"))
  expect_equal(kestrova:::n_theta(h4), 1 + 1 + 1 + 2 + 2)  # mu, scale, stutter, double_back, minus_2bp
  par <- list(mx = 1, mu = 2500, scale = 20, stutter = 0.08, double_back = c(0.02, 0.03),
              minus_2bp = c(0.001, 0.002))
  theta <- kestrova:::par_to_theta(h4, par)
  back <- kestrova:::theta_to_par(h4, theta)
  expect_equal(back$double_back, par$double_back, tolerance = 1e-12)
  expect_equal(back$minus_2bp, par$minus_2bp, tolerance = 1e-12)
  nat <- kestrova:::native_par(h4, kestrova:::check_par(h4, par), 1:2)
  expect_equal(nat$doubleBack, 0.03)
  expect_equal(nat$doubleBackAt, lapply(h4$markers, function(mk) rep(c(0.02, 0.03)[match(mk$marker, names(h4$markers))], length(mk$alleles))),
               ignore_attr = TRUE)
  expect_equal(nat$minus2At[[1]], 0.001 + 0.002 * as.numeric(h4$markers[[1]]$alleles))
  # Refusals.
  expect_error(hypothesis(ev, 1, stutter = c(double_back = "marker")),
               "`stutter` gives double_back stutter the form \"marker\", but the hypothesis does not model it")
  expect_error(hypothesis(ev, 1, stutter_types = types, stutter = c(double_back = "per allele")),
               "`stutter`: the form of double_back stutter must be one of \"one\", \"marker\", \"allele\", not \"per allele\"")
  expect_error(hypothesis(ev, 1, stutter_types = types, stutter = c(triple = "one")),
               "`stutter` must be one form or forms named by stutter type")
  expect_error(hypothesis(ev, 1, model = "drop", peak = "none", stutter = c(double_back = "marker")),
               "belong to the stutter model")
  tab <- data.frame(marker = rep(c("D16S539", "TH01"), each = 3), type = rep(types, 2),
                    intercept = 0.02, slope = 0)
  expect_error(hypothesis(ev, 1, stutter_types = types, stutter = c(double_back = "marker"),
                          stutter_model = tab), "leave `stutter` at \"one\"")
  expect_error(loglik_hypothesis(h4, modifyList(par, list(double_back = 0.02))),
               "`par\\$double_back` must be 2 numbers", class = "kestrova_domain_error")
  expect_error(loglik_hypothesis(h4, modifyList(par, list(minus_2bp = c(0.02, 0.07)))),
               "proportions at the markers' alleles are in \\[0, 1\\)", class = "kestrova_domain_error")
  # The shares of every type below 1: the largest of each, summed.
  hm <- hypothesis(ev, 1, stutter_types = c("back", "double_back"),
                   stutter = c(back = "marker", double_back = "marker"))
  p2 <- list(mx = 1, mu = 2500, scale = 20, stutter = c(0.6, 0.1), double_back = c(0.1, 0.45))
  expect_error(loglik_hypothesis(hm, p2), "the largest shares of par\\$stutter \\+ par\\$double_back` must be below 1",
               class = "kestrova_domain_error")
  expect_true(is.finite(loglik_hypothesis(hm, modifyList(p2, list(double_back = c(0.1, 0.3))))))
})

test_that("a fit recovers double-back proportions per marker, and reports them", {
  ev0 <- types_evidence(951)
  types <- c("back", "double_back")
  h <- hypothesis(ev0, 1, stutter_types = types, stutter = c(double_back = "marker"))
  truth <- list(mx = 1, mu = 8000, scale = 8, stutter = 0.08, double_back = c(0.06, 0.02))
  g <- data.frame(contributor = "U1", marker = c("D16S539", "TH01"), allele1 = c("13", "6"),
                  allele2 = c("16", "9"))
  sim <- simulate_profile(h, truth, genotypes = g, seed = 7, dropin = FALSE)
  # The double-back peaks of both alleles, the larger at D16S539.
  db <- function(m, a) sum(sim$height[sim$marker == m & sim$allele == a])
  expect_gt(db("D16S539", "14") / db("D16S539", "16"), 0.03)
  expect_lt(db("TH01", "7") / db("TH01", "9"), 0.06)
  ev <- suppressMessages(prepare_evidence(sim, ev0$freqs, threshold = 50, kit = "SGM_Plus_v2",
                                          markers = names(ev0$markers)))
  fit <- fit_hypothesis(hypothesis(ev, 1, stutter_types = types, stutter = c(double_back = "marker")),
                        n_starts = 2, seed = 1)
  est <- coef(fit)[c("double_back.D16S539", "double_back.TH01")]
  expect_true(all(est > truth$double_back / 2 & est < truth$double_back * 2), label = paste(est, collapse = ", "))
  tab <- as.data.frame(fit)
  expect_equal(tab$of[tab$block == "double_back"], c("D16S539", "TH01"))
  out <- capture.output(print(fit))
  expect_true(any(grepl("double-back stutter proportion per marker: D16S539 0\\.0", out)))
  expect_true(any(grepl("a double-back stutter proportion per marker", out)))
  expect_true(all(c("double_back.D16S539", "double_back.TH01") %in% names(summary(fit)$coefficients)))
})

test_that("repeat lengths given to prepare_evidence() serve -2 bp stutter without a kit", {
  types <- c("back", "minus_2bp")
  par <- list(mx = c(0.65, 0.35), mu = 2600, scale = 15, stutter = 0.07, minus_2bp = 0.03)
  kit <- hypothesis(types_evidence(961), 2, stutter_types = types)
  logs <- function(ev) loglik_hypothesis(hypothesis(ev, 2, stutter_types = types), par)
  # One number, or one per marker (names matched as marker names are): the
  # kit's repeat length of 4 at both markers.
  for (L in list(4, c(D16S539 = 4, th01 = 4))) {
    ev <- types_evidence(961, kit = NULL, repeat_length = L)
    expect_null(ev$kit)
    h <- hypothesis(ev, 2, stutter_types = types)
    expect_identical(lapply(h$markers, `[[`, "minus2_to"), lapply(kit$markers, `[[`, "minus2_to"))
    expect_identical(logs(ev), loglik_hypothesis(kit, par))
  }
  # Given beside a kit, a repeat length overrides the kit's: TH01 read with
  # 5 bases (9 -> 8.3, 9.3 -> 9.1), against brute force with L = 5.
  ev5 <- types_evidence(961, repeat_length = c(TH01 = 5))
  h5 <- hypothesis(ev5, 2, stutter_types = types)
  th <- h5$markers$TH01
  expect_equal(th$alleles[th$minus2_to[match(c("9", "9.3"), th$alleles)]], c("8.3", "9.1"))
  pm <- attr(loglik_hypothesis(h5, par), "per_marker")
  ref <- types_marker_logref(th, integer(), 2, par, 50, h5$spec$dropin_prob, h5$spec$dropin_rate, L = 5,
                             shares = types_shares(th, 2, par))
  expect_lt(abs(pm[["TH01"]] - ref), 1e-10)
  expect_identical(pm[["D16S539"]], attr(loglik_hypothesis(kit, par), "per_marker")[["D16S539"]])
  # Kept by the evidence: printed, written into its recipe, kept when it is
  # prepared again with another threshold.
  ev <- types_evidence(961, kit = NULL, repeat_length = c(D16S539 = 4, TH01 = 4))
  expect_match(paste(capture.output(print(ev)), collapse = "\n"), "repeat lengths \\(bases\\): D16S539 4, TH01 4")
  expect_match(kestrova:::evidence_code(ev), "repeat_length = c(D16S539 = 4L, TH01 = 4L)", fixed = TRUE)
  expect_identical(kestrova:::reprepare_evidence(ev, 60)$repeat_length, ev$repeat_length)
  # Refusals, naming the argument and the value.
  bad <- list(list("4", "`repeat_length` must be one whole number of bases or whole numbers named by marker, not \"4\""),
              list(4.5, "not 4.5"), list(0, "not 0"), list(NA_real_, "not NA"),
              list(c(4, 4), "`repeat_length` has 2 unnamed numbers"),
              list(c(D16S539 = 4, FGA = 4), "`repeat_length` names FGA, not typed markers \\(D16S539, TH01\\)"),
              list(c(D16S539 = 4, d16s539 = 5), "`repeat_length` must name each marker once"))
  for (b in bad)
    expect_error(types_evidence(961, kit = NULL, repeat_length = b[[1]]), b[[2]], label = deparse(b[[1]]))
  part <- types_evidence(961, kit = NULL, repeat_length = c(D16S539 = 4))
  expect_error(hypothesis(part, 1, stutter_types = types),
               "-2 bp stutter needs the repeat length of marker TH01, which `repeat_length` does not name")
  # Double-back stutter needs none; neither does a hypothesis without -2 bp.
  expect_s3_class(hypothesis(part, 1, stutter_types = c("back", "double_back")), "kestrova_hypothesis")
  expect_error(hypothesis(types_evidence(961, kit = NULL, repeat_length = 2), 1, stutter_types = types),
               "a repeat length of 3 or more bases, not 2, 2 at marker D16S539, TH01")
})

test_that("peak diagnostics name the double-back and -2 bp parents of a stutter peak", {
  freqs <- data.frame(marker = "D16S539", allele = c("11", "12", "13", "14", "15", "16", "17"),
                      frequency = c(0.05, 0.15, 0.2, 0.2, 0.15, 0.15, 0.1))
  refs <- data.frame(person = "K1", marker = "D16S539", allele1 = "13", allele2 = "16")
  # K1's alleles, their back stutter, the double-back peak of 16 (14) and its
  # -2 bp peak (15.2, repeat length 4).
  peaks <- data.frame(marker = "D16S539", allele = c("12", "13", "14", "15", "15.2", "16"),
                      height = c(150, 1800, 70, 140, 90, 1700))
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50, repeat_length = 4))
  types <- c("back", "double_back", "minus_2bp")
  fit <- fit_hypothesis(hypothesis(ev, 1, known = "K1", stutter_types = types), n_starts = 1, seed = 1)
  d <- peak_diagnostics(fit)
  why <- setNames(d$explanation, d$allele)
  expect_equal(unname(why[c("12", "13", "14", "15", "15.2", "16")]),
               c("stutter of 13 (back)", "allele", "stutter of 16 (double-back)", "stutter of 16 (back)",
                 "stutter of 16 (-2 bp)", "allele"))
  # K1 carries a parent of each stutter peak: none is a drop-in.
  stutter <- d$allele %in% c("12", "14", "15", "15.2")
  expect_equal(d$p_stutter[stutter], rep(1, 4))
  expect_equal(d$p_dropin[stutter], rep(0, 4))
  # With an unknown contributor (11 and 17), every parent a genotype can
  # carry is named (14 is the back stutter of 15 as well; 15 the double-back
  # stutter of 17 and the -2 bp stutter of the observed 15.2); the
  # stutter-only position 16.2 (the -2 bp product of 17) is no parent of 15.2.
  peaks2 <- rbind(peaks, data.frame(marker = "D16S539", allele = c("11", "17"), height = c(1000, 900)))
  peaks2$height[peaks2$allele == "15"] <- 200
  ev2 <- suppressMessages(prepare_evidence(peaks2, freqs, refs, threshold = 50, repeat_length = 4))
  fit2 <- fit_hypothesis(hypothesis(ev2, 2, known = "K1", stutter_types = types), n_starts = 2, seed = 1)
  d2 <- peak_diagnostics(fit2)
  why2 <- setNames(d2$explanation, d2$allele)
  expect_equal(unname(why2[c("11", "12", "14", "15", "15.2", "17")]),
               c("allele", "stutter of 13 (back) or 14 (double-back)", "stutter of 15 (back) or 16 (double-back)",
                 "stutter of 16 (back) or 17 (double-back) or 15.2 (-2 bp)", "stutter of 16 (-2 bp)", "allele"))
  expect_true(all(d2$p_dropin[d2$allele %in% c("12", "14", "15", "15.2")] == 0))
  expect_equal(d2$p_allelic + d2$p_stutter + d2$p_dropin, rep(1, nrow(d2)), tolerance = 1e-12)
})
