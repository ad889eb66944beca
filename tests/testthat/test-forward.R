# Forward stutter in the allele-wise sum: against the brute-force sum over
# genotype combinations, the back-stutter model where its proportion is 0,
# its threads, its parameter and its refusals.

test_that("with forward stutter the per-marker logs agree with brute force to 1e-12", {
  cases <- data.frame(
    unknown = c(1, 2, 3, 1, 2, 3, 1, 2, 2, 1, 3, 2),
    known   = c(0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1),
    peak    = c("gamma", "normal", "gamma", "gamma", "gamma", "normal",
                "normal", "gamma", "gamma", "normal", "gamma", "gamma"),
    fst     = c(0, 0, 0.02, 0, 0.03, 0, 0.01, 0, 0.02, 0, 0, 0.05),
    dropin  = c(0.05, 0, 0.05, 0.1, 0, 0.05, 0.05, 0.05, 0.05, 0, 0.05, 0.05),
    rate    = c(0.01, 0.01, 0, 0.01, 0.01, 0.02, 0.01, 0, 0.01, 0.01, 0.01, 0.01),
    stutter = c(0.07, 0.05, 0.08, 0, 0.1, 0.06, 0.07, 0.05, 0.09, 0.06, 0.07, 0),
    forward = c(0.02, 0.03, 0.01, 0.04, 0.02, 0.015, 0.05, 0.02, 0.03, 0.01, 0.02, 0.03),
    stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    ev <- forward_evidence(300 + r, n_known = cs$known)
    C <- cs$unknown + cs$known
    par <- list(mx = random_mx(C), mu = runif(1, 1500, 4000),
                scale = if (cs$peak == "gamma") runif(1, 5, 40) else runif(1, 5, 60),
                stutter = cs$stutter, forward = cs$forward)
    h <- hypothesis(ev, C, known = c("K1", "K2")[seq_len(cs$known)], peak = cs$peak,
                    fst = cs$fst, dropin_prob = cs$dropin, dropin_rate = cs$rate,
                    forward_stutter = TRUE)
    v <- forward_logs(h, par)
    label <- sprintf("case %d", r)
    expect_identical(is.finite(v$allelewise), is.finite(v$reference), label = label)
    fin <- is.finite(v$reference)
    expect_true(any(fin), label = label)
    expect_lt(max(abs(v$allelewise[fin] - v$reference[fin])), 1e-12, label = label)
  }
})

test_that("the random markers of the engine tests, microvariant chains and a non-numeric allele", {
  for (r in 1:4) {
    ev <- random_evidence(400 + r, n_known = r %% 2, no_peaks_marker = r == 4)
    C <- 1 + r %% 3 + r %% 2
    par <- list(mx = random_mx(C), mu = 2500, scale = 20, stutter = 0.08, forward = 0.025)
    h <- hypothesis(ev, C, known = c("K1", "K2")[seq_len(r %% 2)], fst = 0.01 * (r %% 2),
                    forward_stutter = TRUE)
    # Every allele's forward product is a position, carried by no genotype.
    for (mk in h$markers) {
      v <- suppressWarnings(as.numeric(mk$alleles[mk$type == "allele"]))
      up <- as.character(v[!is.na(v)] + 1)
      expect_true(all(up %in% mk$alleles))
      expect_true(all(mk$type[match(up, mk$alleles)] != "pooled"))
    }
    v <- forward_logs(h, par)
    expect_lt(max(abs(v$allelewise - v$reference)), 1e-12, label = sprintf("case %d", r))
  }
})

test_that("a forward proportion of 0 gives the back-stutter model's numbers", {
  for (r in 1:3) {
    ev <- forward_evidence(500 + r, n_known = 1)
    par <- list(mx = random_mx(3), mu = 2200, scale = 18, stutter = 0.07)
    h0 <- hypothesis(ev, 3, known = "K1", fst = 0.02 * (r - 1))
    h1 <- hypothesis(ev, 3, known = "K1", fst = 0.02 * (r - 1), forward_stutter = TRUE)
    back <- attr(loglik_hypothesis(h0, par), "per_marker")
    zero <- attr(loglik_hypothesis(h1, c(par, forward = 0)), "per_marker")
    # The forward hypothesis has more positions (the x + 1 products), which
    # carry nothing when the proportion is 0.
    expect_gt(sum(lengths(lapply(h1$markers, `[[`, "alleles"))),
              sum(lengths(lapply(h0$markers, `[[`, "alleles"))))
    expect_lt(max(abs(back - zero)), 1e-12)
    # The native call with the proportion 0 is the back-stutter walk itself.
    prep <- kestrova:::allelewise_prep(h0)
    p <- kestrova:::native_par(h0, par, seq_along(prep$markers))
    expect_identical(allelewise_native(prep, c(p, forward = 0)), allelewise_native(prep, p))
  }
})

test_that("results with forward stutter are bit-identical for any number of threads", {
  # Whole markers to threads (3 unknowns, 8 markers) and every thread on each
  # position of one marker (5 unknowns, 2 markers).
  for (k in c(3, 5)) {
    s <- synthetic_prep(k, n_marker = if (k == 3) 8 else 2, n_pos = if (k == 3) 20 else 12)
    par <- c(s$par, forward = 0.02)
    one <- allelewise_native(s$prep, par, 1L)
    expect_true(all(is.finite(one)))
    expect_false(identical(one, allelewise_native(s$prep, s$par, 1L)))
    for (th in c(2L, 3L, 7L)) expect_identical(allelewise_native(s$prep, par, th), one)
  }
})

test_that("expected heights add the forward share of the allele one repeat shorter", {
  ev <- forward_evidence(21, n_known = 1)
  h <- hypothesis(ev, 1, known = "K1", forward_stutter = TRUE)
  par <- list(mx = 1, mu = 2000, scale = 15, stutter = 0.08, forward = 0.03)
  eh <- expected_heights(structure(list(hypothesis = h, par = par), class = "kestrova_fit"))
  for (m in names(h$markers)) {
    mk <- h$markers[[m]]
    e <- eh[eh$marker == m, ]
    g <- mk$alleles[mk$geno[mk$known[["K1"]] + 1, ] + 1]
    v <- suppressWarnings(as.numeric(mk$alleles))
    want <- numeric(length(mk$alleles))
    for (a in g) {
      x <- match(a, mk$alleles)
      want[x] <- want[x] + 1000 * (1 - 0.08 - 0.03)
      if (!is.na(v[x])) {
        down <- which(abs(v - (v[x] - 1)) < 1e-6)
        up <- which(abs(v - (v[x] + 1)) < 1e-6)
        want[down] <- want[down] + 1000 * 0.08
        want[up] <- want[up] + 1000 * 0.03
      }
    }
    expect_equal(e$expected, want, tolerance = 1e-12, info = m)
  }
})

test_that("the forward proportion is a fitted parameter with its own domain", {
  ev <- forward_evidence(31, n_known = 1)
  h <- hypothesis(ev, 2, known = "K1", forward_stutter = TRUE)
  par <- list(mx = c(0.6, 0.4), mu = 2000, scale = 15, stutter = 0.07)
  expect_error(loglik_hypothesis(h, par), "lacks forward")
  expect_error(loglik_hypothesis(h, c(par, forward = -0.1)), class = "kestrova_domain_error")
  expect_error(loglik_hypothesis(h, c(par, forward = 1)), "par\\$forward")
  expect_error(loglik_hypothesis(h, modifyList(par, list(stutter = 0.6, forward = 0.45))),
               "par\\$stutter \\+ par\\$forward", class = "kestrova_domain_error")
  h0 <- hypothesis(ev, 2, known = "K1")
  expect_error(loglik_hypothesis(h0, c(par, forward = 0.02)), "no forward stutter")
  # On the real line it is one more logit, after the back-stutter one.
  set.seed(2)
  theta <- kestrova:::random_theta(h)
  expect_length(theta, length(kestrova:::random_theta(h0)) + 1)
  p <- kestrova:::theta_to_par(h, theta)
  expect_equal(qlogis(p$forward), theta[length(theta)])
  expect_true(p$forward > 0 && p$forward < 1)
  expect_true(is.finite(loglik_hypothesis(h, p)))
  expect_identical(kestrova:::n_free_par(h), kestrova:::n_free_par(h0) + 1)
  # The native entry checks it too.
  s <- synthetic_prep(2)
  expect_error(allelewise_native(s$prep, c(s$par, forward = NaN)), "par\\$forward")
  expect_error(allelewise_native(s$prep, c(s$par, forward = 0.95)), "par\\$stutter \\+ par\\$forward` must be below 1")
  big <- synthetic_prep(7, n_marker = 1, n_pos = 3)
  expect_error(allelewise_native(big$prep, c(big$par, forward = 0.01)), "at most 6 unknown")
})

test_that("the R layer and the native entry refuse stutter + forward from 1 on, both", {
  ev <- forward_evidence(32, n_known = 1)
  hyps <- list(one = hypothesis(ev, 2, known = "K1", forward_stutter = TRUE),
               marker = hypothesis(ev, 2, known = "K1", forward_stutter = TRUE, stutter = "marker"))
  # x less its last bit (x in [0.5, 1)): 0.25 + below(0.75) = 1 - 2^-53, the
  # largest double below 1.
  below <- function(x) x - 2^-53
  # The largest proportion (of either marker with stutter per marker) and
  # the forward one; `sum` is their sum in doubles.
  cases <- data.frame(hyp = c("one", "one", "one", "one", "one", "marker", "marker", "marker"),
                      stutter = c(0.25, 0.25, 0.5, 0.5, 0, 0.25, 0.25, 0.6),
                      forward = c(0.75, below(0.75), 0.5, below(0.5), below(1), 0.75,
                                  below(0.75), 0.3),
                      refused = c(TRUE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE),
                      stringsAsFactors = FALSE)
  refuses <- function(expr) inherits(tryCatch(expr, error = function(e) e), "error")
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    h <- hyps[[cs$hyp]]
    stutter <- if (cs$hyp == "one") cs$stutter else c(cs$stutter / 2, cs$stutter)
    par <- list(mx = c(0.7, 0.3), mu = 2000, scale = 15, stutter = stutter, forward = cs$forward)
    label <- sprintf("%s stutter %.17g + forward %.17g", cs$hyp, cs$stutter, cs$forward)
    r_refuses <- refuses(loglik_hypothesis(h, par, threads = 1))
    native <- kestrova:::native_par(h, par, seq_along(h$compiled$markers))
    native_refuses <- refuses(allelewise_native(h$compiled, native))
    expect_identical(r_refuses, cs$refused, label = label)
    expect_identical(native_refuses, r_refuses, label = label)
    if (cs$refused)
      expect_error(allelewise_native(h$compiled, native), "par\\$stutter \\+ par\\$forward` must be below 1")
  }
})

test_that("forward stutter is refused where it cannot be modelled", {
  ev <- forward_evidence(41, n_known = 1)
  expect_error(hypothesis(ev, 2, forward_stutter = TRUE, engine = "enumerate"),
               "enumeration has back stutter only")
  expect_error(hypothesis(ev, 2, forward_stutter = TRUE, pool = TRUE), "pooled allele")
  expect_error(hypothesis(ev, 2, model = "drop", peak = "none", forward_stutter = TRUE),
               "drop-out model has no stutter")
  expect_error(hypothesis(ev, 7, forward_stutter = TRUE), "more than the 6")
  expect_error(hypothesis(ev, 2, forward_stutter = NA), "forward_stutter")
  # The setting survives a rebuild (another known person, another evidence).
  h <- hypothesis(ev, 2, forward_stutter = TRUE)
  expect_identical(h$spec$engine, "allelewise")
  expect_output(print(h), "forward stutter")
  expect_true(update(h, known = "K1")$spec$forward_stutter)
  expect_error(update(h, engine = "enumerate"), "back stutter only")
})

test_that("forward-stutter peaks of a simulated mixture are explained without drop-in", {
  freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  markers <- unique(freqs$marker)[1:8]
  set.seed(4)
  sim <- simulate_mixture(freqs, markers, mx = c(0.88, 0.12), mu = 6000, scale = 10,
                          stutter = 0.08, threshold = 50, forward = 0.03)
  # Peaks that neither an allele of the two contributors nor its back
  # stutter explains, but its forward stutter does.
  only_forward <- unlist(lapply(markers, function(m) {
    g <- suppressWarnings(as.numeric(unlist(sim$refs[sim$refs$marker == m &
                                                      sim$refs$person %in% c("C1", "C2"), 3:4])))
    a <- sim$peaks$allele[sim$peaks$marker == m]
    a[!(a %in% as.character(c(g, g - 1))) & a %in% as.character(g + 1)]
  }))
  expect_gt(length(only_forward), 2)
  ev <- suppressMessages(prepare_evidence(sim$peaks, freqs, sim$refs, threshold = 50))
  fits <- lapply(c(back = FALSE, forward = TRUE), function(fw) list(
    hp = fit_hypothesis(hypothesis(ev, 2, known = c("C1", "C2"), forward_stutter = fw),
                        n_starts = 2, seed = 1),
    # Hd has a lesser local maximum (the starts say so in a warning); more
    # starts reach the same top, which is what the comparison below needs.
    hd = suppressWarnings(fit_hypothesis(hypothesis(ev, 2, known = "C1", forward_stutter = fw),
                                         n_starts = 2, seed = 1))))
  ll <- vapply(fits, function(f) as.numeric(f$hp$loglik), 1)
  # Under back stutter alone each of those peaks is a drop-in, a factor of
  # at most dropinProb x rate = 5e-4 (about -7.6 on the log scale) before its
  # allele frequency: one more parameter buys far more than a criterion asks.
  expect_gt(ll[["forward"]] - ll[["back"]], 3 * length(only_forward))
  expect_lt(abs(fits$forward$hp$par$forward - 0.03), 0.015)
  expect_named(coef(fits$forward$hp), c("mx.C1", "mx.C2", "mu", "scale", "stutter", "forward"))
  expect_identical(attr(logLik(fits$forward$hp), "df"), attr(logLik(fits$back$hp), "df") + 1)
  lr <- vapply(fits, function(f) log10_lr(f$hp, f$hd), 1)
  expect_gte(lr[["forward"]], lr[["back"]])
  # Without drop-in only forward stutter explains those peaks.
  expect_error(fit_hypothesis(hypothesis(ev, 2, known = c("C1", "C2"), dropin_prob = 0)),
               "no genotype combination")
  nodrop <- fit_hypothesis(hypothesis(ev, 2, known = c("C1", "C2"), dropin_prob = 0,
                                      forward_stutter = TRUE), n_starts = 2, seed = 1)
  expect_true(is.finite(nodrop$loglik))
  expect_gt(as.numeric(nodrop$loglik), ll[["back"]])
})
