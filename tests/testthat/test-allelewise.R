# The allele-wise sum against enumeration of the genotype combinations, its
# per-marker logs where the linear scale underflows, its threads, its
# interrupt and its argument checks.

# Where the enumeration's linear-scale sum underflows to 0 (below about
# exp(-745)), the allele-wise log must still be finite.
expect_same_logs <- function(a, e, label) {
  expect_identical(names(a), names(e), label = label)
  under <- e == -Inf & is.finite(a)
  expect_true(all(a[under] < -708), label = label)
  a[under] <- -Inf
  expect_identical(is.finite(a), is.finite(e), label = label)
  fin <- is.finite(e)
  expect_identical(a[!fin], e[!fin], label = label)
  if (any(fin)) expect_lt(max(abs(a[fin] - e[fin])), 1e-12, label = label)
}

test_that("the stutter model's per-marker logs agree with enumeration to 1e-12", {
  cases <- data.frame(
    unknown = c(1, 2, 3, 4, 1, 2, 3, 2, 1, 3, 2, 1, 2, 3),
    known   = c(0, 0, 0, 0, 1, 1, 2, 2, 2, 1, 0, 1, 1, 0),
    peak    = c("gamma", "normal", "gamma", "gamma", "normal", "gamma", "normal",
                "gamma", "gamma", "normal", "gamma", "normal", "gamma", "gamma"),
    fst     = c(0, 0.02, 0, 0, 0.03, 0, 0.01, 0.02, 0, 0, 0.05, 0, 0, 0.02),
    dropin  = c(0.05, 0.05, 0, 0.05, 0, 0.1, 0.05, 0.05, 0.05, 0, 0.05, 0.05, 0, 0.05),
    rate    = c(0.01, 0, 0.01, 0.02, 0.01, 0, 0.01, 0.01, 0.01, 0.01, 0, 0.01, 0.01, 0.01),
    stutter = c(0.07, 0.05, 0.08, 0, 0.1, 0, 0.06, 0.07, 0.05, 0.07, 0.06, 0, 0, 0.08),
    pool    = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE,
                TRUE, FALSE, FALSE),
    no_peaks = c(FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE,
                 FALSE, FALSE, FALSE, TRUE),
    stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    ev <- random_evidence(100 + r, n_known = cs$known, no_peaks_marker = cs$no_peaks)
    C <- cs$unknown + cs$known
    par <- list(mx = random_mx(C), mu = runif(1, 1500, 4000),
                scale = if (cs$peak == "gamma") runif(1, 5, 40) else runif(1, 5, 60),
                stutter = cs$stutter)
    v <- both_engines(ev, C, c("K1", "K2")[seq_len(cs$known)], par, peak = cs$peak,
                      fst = cs$fst, dropin_prob = cs$dropin, dropin_rate = cs$rate,
                      pool = cs$pool)
    expect_same_logs(v$allelewise, v$enumerate, sprintf("case %d", r))
    expect_true(any(is.finite(v$enumerate)), label = sprintf("case %d has a finite marker", r))
  }
})

test_that("the drop-out model without heights agrees with contlikdropC's modelType 0", {
  cases <- expand.grid(unknown = 1:3, dropin = c(0.05, 0, 0.3), fst = c(0, 0.02))
  cases$known <- rep(c(0, 1, 2), length.out = nrow(cases))
  cases$pool <- rep(c(TRUE, FALSE), length.out = nrow(cases))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    ev <- random_evidence(200 + r, n_known = cs$known)
    C <- cs$unknown + cs$known
    par <- list(dropout = runif(C, 0.01, 0.6))
    v <- both_engines(ev, C, c("K1", "K2")[seq_len(cs$known)], par, model = "drop",
                      peak = "none", fst = cs$fst, dropin_prob = cs$dropin, pool = cs$pool)
    expect_same_logs(v$allelewise, v$enumerate, sprintf("drop case %d", r))
  }
})

test_that("a marker below the smallest double keeps its finite log", {
  # One unknown, no drop-in, no stutter: only the heterozygote of the two
  # peaks explains them, so the marker's likelihood is 2 f_a f_b times the
  # two gamma densities, about exp(-1750).
  peaks <- data.frame(marker = "A", allele = c("10", "12"), height = c(9000, 9500))
  freqs <- data.frame(marker = "A", allele = c("9", "10", "11", "12"),
                      frequency = c(0.2, 0.3, 0.1, 0.4))
  ev <- prepare_evidence(peaks, freqs, threshold = 50)
  par <- list(mx = 1, mu = 100, scale = 10, stutter = 0)
  h <- hypothesis(ev, 1, dropin_prob = 0, engine = "allelewise")
  ll <- as.numeric(loglik_hypothesis(h, par))
  expected <- log(2 * 0.3 * 0.4) + sum(dgamma(c(9000, 9500), shape = 5, scale = 10, log = TRUE))
  expect_lt(expected, -1700)
  expect_lt(abs(ll - expected), 1e-9 * abs(expected))
  he <- hypothesis(ev, 1, dropin_prob = 0, engine = "enumerate")
  expect_identical(as.numeric(loglik_hypothesis(he, par)), -Inf)
})

test_that("a clamped unknown genotype gives its share of the marker's likelihood", {
  for (fst in c(0, 0.03)) {
    ev <- random_evidence(7, n_known = 1)
    h <- hypothesis(ev, 3, known = "K1", fst = fst, engine = "allelewise", pool = TRUE)
    par <- list(mx = c(0.5, 0.3, 0.2), mu = 2500, scale = 20, stutter = 0.06)
    full <- attr(loglik_hypothesis(h, par), "per_marker")[["A"]]
    mk <- h$markers[["A"]]
    G <- nrow(mk$geno)
    parts <- kestrova:::marker_loglik(h, par, "A", hold = kestrova:::hold_matrix(h, 3, seq_len(G) - 1L))
    expect_length(parts, G)
    expect_lt(abs(log(sum(exp(parts))) - full), 1e-12)
    expect_equal(kestrova:::marker_loglik(h, par, "A"), full)
  }
  other <- (mk$known[["K1"]] + 1L) %% G
  expect_error(kestrova:::marker_loglik(h, par, "A", hold = c(other, NA, NA)),
               "contributor 1 has a known genotype at marker A")
  expect_error(kestrova:::marker_loglik(h, par, "A", hold = c(NA, G, NA)),
               "`hold` must hold genotype rows of marker A")
  expect_error(kestrova:::marker_loglik(h, par, "A", hold = c(NA, 0L)),
               "one column per contributor \\(3\\), not 2")
  expect_error(kestrova:::marker_loglik(h, par, "Z"), "`m` must name one marker")
})

test_that("hypotheses choose the engine and the pooling, and survive serialisation", {
  ev <- random_evidence(3, n_known = 1)
  auto <- hypothesis(ev, 2, known = "K1")
  expect_identical(auto$spec$engine, "allelewise")
  expect_false(auto$spec$pool)
  expect_true(all(vapply(auto$markers, function(mk) !("other" %in% mk$alleles), TRUE)))
  expect_identical(hypothesis(ev, 2, engine = "enumerate")$spec$pool, TRUE)
  expect_identical(hypothesis(ev, 2, model = "drop")$spec$engine, "enumerate")
  expect_error(hypothesis(ev, 2, model = "drop", engine = "allelewise"), "does not apply")
  expect_error(hypothesis(ev, 2, model = "stutter", peak = "none"), "peak")
  par <- list(mx = c(0.6, 0.4), mu = 2000, scale = 20, stutter = 0.05)
  f <- tempfile(fileext = ".rds")
  saveRDS(auto, f)
  back <- readRDS(f)
  expect_identical(loglik_hypothesis(back, par), loglik_hypothesis(auto, par))
  # Without the pooled allele, Hd at fst = 0 does not depend on which
  # references are loaded.
  ev2 <- prepare_evidence(ev$peaks, ev$freqs, threshold = 50)
  one <- loglik_hypothesis(hypothesis(ev, 2), par)
  two <- loglik_hypothesis(hypothesis(ev2, 2), par)
  expect_equal(as.numeric(one), as.numeric(two), tolerance = 1e-12)
})

test_that("a position named as stutter product by two alleles falls back to enumeration", {
  ev <- random_evidence(5)
  mk <- ev$markers$A
  mk$stutter[mk$stutter > 0][1:2] <- mk$stutter[mk$stutter > 0][1]
  ev$markers$A <- mk
  h <- hypothesis(ev, 2, pool = TRUE)
  expect_identical(h$spec$engine, "enumerate")
  expect_match(h$engine_reason, "stutter product of two alleles")
  expect_error(hypothesis(ev, 2, pool = TRUE, engine = "allelewise"), "stutter product of two")
})

test_that("results are bit-identical for any number of threads", {
  # The thread counts split the markers differently: whole markers to
  # threads, teams of unequal sizes, one team sharing every position.
  # Markers of unequal length, a known contributor and drop-in peaks
  # without an explaining allele make the members' work uneven.
  all_threads <- max(2L, parallel::detectCores())
  cases <- list(list(k = 4, n_marker = 8, n_pos = c(20, 9)),
                list(k = 5, n_marker = 5, n_pos = c(14, 6), known = TRUE),
                list(k = 6, n_marker = 3, n_pos = c(11, 5)))
  for (cs in cases) {
    s <- synthetic_prep(cs$k, n_marker = cs$n_marker, n_pos = cs$n_pos,
                        known = isTRUE(cs$known))
    one <- allelewise_native(s$prep, s$par, 1L)
    expect_true(all(is.finite(one)))
    for (th in unique(c(2L, 3L, 5L, 7L, all_threads)))
      expect_identical(allelewise_native(s$prep, s$par, th), one,
                       label = sprintf("%d unknowns on %d threads", cs$k, th))
  }
})

test_that("a call's result does not depend on the calls before it", {
  # Workspaces and layouts are kept from call to call: a call after calls of
  # other sizes (more and fewer unknowns, replicate layers, forward
  # stutter, other parameters of the same evidence) gives the bits of the
  # same call made first, on one thread and on a team.
  layered <- function(s) {
    s$prep$nRep <- 2L
    set.seed(9)
    s$prep$markers <- lapply(s$prep$markers, function(mk) {
      n <- length(mk$height)
      h <- c(mk$height, ifelse(runif(n) < 0.3, round(runif(n, 60, 1500)), 0))
      c(mk, list(repHeight = h, repMult = as.integer(h > 0)))
    })
    s$par$level <- c(1, 0.9)
    s
  }
  a <- synthetic_prep(5, n_marker = 3, n_pos = c(12, 7), known = TRUE)
  a_other <- a
  a_other$par$mu <- a$par$mu * 0.7
  a_other$par$scale <- 9
  fwd <- synthetic_prep(4, n_marker = 2, n_pos = 9, seed = 3)
  fwd$par$forward <- 0.03
  others <- list(synthetic_prep(3, n_marker = 2, n_pos = 8, seed = 2),
                 synthetic_prep(6, n_marker = 2, n_pos = c(9, 6), seed = 4),
                 layered(synthetic_prep(4, n_marker = 2, n_pos = 8, seed = 5)),
                 fwd, a_other)
  for (th in c(1L, 3L)) {
    first <- allelewise_native(a$prep, a$par, th)
    expect_true(all(is.finite(first)))
    for (i in seq_along(others)) {
      o <- others[[i]]
      expect_true(all(is.finite(allelewise_native(o$prep, o$par, th))))
      expect_identical(allelewise_native(a$prep, a$par, th), first,
                       label = sprintf("after other call %d on %d threads", i, th))
    }
  }
  # The same parameters on other evidence never return the first's values.
  expect_false(identical(allelewise_native(a_other$prep, a_other$par, 1L),
                         allelewise_native(a$prep, a$par, 1L)))
})

test_that("each instruction set of the gather agrees with enumeration and with the others", {
  # KESTROVA_GATHER_ISA lowers the instruction set the gather's kernels
  # use (0: the baseline, 1: AVX2, 2: AVX-512, where the processor has
  # them); each runs in a process of its own. Against enumeration on small
  # cases, against each other to 1e-12 on larger ones, with and without
  # drop-in and with forward stutter.
  cases <- list(list(k = 4, n_marker = 3, n_pos = c(12, 7), known = TRUE),
                list(k = 5, n_marker = 2, n_pos = c(10, 7), dropin = 0),
                list(k = 3, n_marker = 2, n_pos = 9, forward = 0.03))
  run <- function(cap) {
    callr::r(function(helpers, cases) {
      for (h in helpers) source(h)
      suppressPackageStartupMessages(library(kestrova))
      small <- lapply(1:3, function(r) {
        ev <- random_evidence(300 + r, n_known = r %% 2)
        par <- list(mx = random_mx(2 + r %% 2), mu = 2500, scale = 20, stutter = 0.07)
        both_engines(ev, 2 + r %% 2, if (r %% 2) "K1" else character(), par, peak = "gamma",
                     fst = 0, dropin_prob = 0.05, dropin_rate = 0.01, pool = FALSE)
      })
      large <- lapply(cases, function(cs) {
        s <- synthetic_prep(cs$k, n_marker = cs$n_marker, n_pos = cs$n_pos,
                            known = isTRUE(cs$known))
        if (!is.null(cs$dropin)) s$prep$dropinProb <- cs$dropin
        if (!is.null(cs$forward)) s$par$forward <- cs$forward
        allelewise_native(s$prep, s$par, 2L)
      })
      list(small = small, large = large)
    }, list(helpers = test_path("helper-allelewise.R"), cases = cases),
    libpath = .libPaths(), env = c(callr::rcmd_safe_env(), KESTROVA_GATHER_ISA = cap))
  }
  runs <- lapply(c("0", "1", "2"), run)
  for (i in seq_along(runs)) {
    for (r in seq_along(runs[[i]]$small))
      expect_same_logs(runs[[i]]$small[[r]]$allelewise, runs[[i]]$small[[r]]$enumerate,
                       sprintf("instruction set %d, small case %d", i - 1, r))
    for (r in seq_along(cases)) {
      x <- runs[[i]]$large[[r]]
      y <- runs[[1]]$large[[r]]
      expect_true(all(is.finite(x)))
      expect_lt(max(abs(x - y) / abs(y)), 1e-12,
                label = sprintf("instruction set %d against the baseline, case %d", i - 1, r))
    }
  }
})

test_that("an interrupt ends a long evaluation within 2 s and leaves the session usable", {
  skip_if_not_installed("callr")
  rs <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on.exit(rs$close(), add = TRUE)
  rs$run(function(helper) {
    source(helper)
    suppressPackageStartupMessages(library(kestrova))
    NULL
  }, list(helper = test_path("helper-allelewise.R")))
  # One thread; a team of threads on one long marker; whole markers to
  # threads; eight unknowns, whose first two seconds or so go to the
  # functions of every pair's expected height, before any position (the
  # interrupt comes within them).
  runs <- list(list(threads = 1L, n_marker = 40, n_pos = 20, k = 7, wait = 1),
               list(threads = 2L, n_marker = 1, n_pos = 120, k = 7, wait = 1),
               list(threads = 3L, n_marker = 40, n_pos = 20, k = 7, wait = 1),
               list(threads = 1L, n_marker = 1, n_pos = 4, k = 8, wait = 0.3))
  for (run in runs) {
    rs$call(function(run) {
      s <- synthetic_prep(run$k, n_marker = run$n_marker, n_pos = run$n_pos)
      allelewise_native(s$prep, s$par, run$threads)
    }, list(run = run))
    Sys.sleep(run$wait)
    expect_identical(rs$get_state(), "busy")
    t0 <- Sys.time()
    rs$interrupt()
    expect_identical(rs$poll_process(3000), "ready")
    expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), 2)
    res <- rs$read()
    expect_false(is.null(res$error))
    s <- synthetic_prep(3)
    expect_identical(rs$run(function(s) allelewise_native(s$prep, s$par, 2L), list(s = s)),
                     allelewise_native(s$prep, s$par, 1L))
  }
})

test_that("bad input to the native entry is refused with the argument named", {
  s <- synthetic_prep(2)
  bad <- function(expr_prep = s$prep, expr_par = s$par, threads = 1L)
    allelewise_native(expr_prep, expr_par, threads)
  with_marker <- function(field, value) {
    p <- s$prep
    p$markers[[2]][[field]] <- value
    p
  }
  expect_error(bad(with_marker("freq", 1:3 / 10)), "markers\\[\\[2\\]\\]\\$freq")
  expect_error(bad(with_marker("obsMult", NULL)), "markers\\[\\[2\\]\\]\\$obsMult` is missing")
  expect_error(bad(with_marker("stutterTo", c(0L, 13L, rep(0L, 10)))), "stutterTo")
  expect_error(bad(with_marker("stutterTo", c(2L, 1L, rep(0L, 10)))), "cycle")
  expect_error(bad(with_marker("stutterTo", c(0L, 1L, 1L, rep(0L, 9)))), "two positions")
  expect_error(bad(with_marker("count", c(-1L, integer(11)))), "count")
  expect_error(bad(with_marker("knownAllele", 1L)), "knownAllele")
  p <- s$prep
  p$known <- 0L
  p$markers <- lapply(p$markers, function(mk) { mk$knownAllele <- c(0L, 12L); mk })
  expect_error(bad(p), "knownAllele` holds 12")
  p <- s$prep
  p$nContr <- 9L
  expect_error(bad(p, modifyList(s$par, list(mx = rep(1 / 9, 9)))), "at most 8 unknown")
  expect_error(bad(expr_par = modifyList(s$par, list(scale = -1))), "par\\$scale")
  expect_error(bad(expr_par = modifyList(s$par, list(mx = 1))), "par\\$mx")
  expect_error(bad(expr_par = modifyList(s$par, list(mu = 1))), "par\\$mu")
  expect_error(bad(threads = 0L), "threads")
  expect_error(bad(modifyList(s$prep, list(model = 5L))), "prep\\$model")
  expect_error(allelewise_native(list(), s$par), "prep\\$model")
  # The session is intact afterwards.
  expect_true(all(is.finite(allelewise_native(s$prep, s$par))))
})

test_that("a field the native entry does not know, or one given twice, is refused by name", {
  s <- synthetic_prep(2)
  s$par$level <- 1
  marker2 <- function(extra) {
    p <- s$prep
    p$markers[[2]] <- c(p$markers[[2]], extra)
    p
  }
  cases <- list(
    list(prep = c(s$prep, list(nContr = 2L)), msg = "`prep$nContr` is given twice"),
    list(prep = c(s$prep, list(markers = s$prep$markers)), msg = "`prep$markers` is given twice"),
    list(prep = c(s$prep, list(n_contributors = 2L)),
         msg = "`prep$n_contributors` is not a field of the allele-wise sum"),
    list(prep = c(s$prep, list(2L)), msg = "`prep` holds an element without a name (element 9)"),
    list(prep = marker2(list(height = s$prep$markers[[2]]$height)),
         msg = "`prep$markers[[2]]$height` is given twice"),
    # An optional field twice, though each copy alone would do.
    list(prep = marker2(list(threshold = 60, threshold = 60)),
         msg = "`prep$markers[[2]]$threshold` is given twice"),
    list(prep = marker2(list(stutter = s$prep$markers[[2]]$stutterTo)),
         msg = "`prep$markers[[2]]$stutter` is not a field of the allele-wise sum"),
    list(par = c(s$par, list(mx = s$par$mx)), msg = "`par$mx` is given twice"),
    list(par = c(s$par, list(level = 1)), msg = "`par$level` is given twice"),
    list(par = c(s$par, list(efficiency = 1)),
         msg = "`par$efficiency` is not a field of the allele-wise sum"))
  for (cs in cases) {
    prep <- if (is.null(cs$prep)) s$prep else cs$prep
    par <- if (is.null(cs$par)) s$par else cs$par
    expect_error(allelewise_native(prep, par), cs$msg, fixed = TRUE)
  }
  # Every field of the lists once, the optional ones too (a NULL one is
  # absent), is taken.
  full <- marker2(list(sizeExp = NULL, threshold = 60))
  one <- allelewise_native(full, s$par)
  expect_true(all(is.finite(one)))
  expect_false(identical(one, allelewise_native(s$prep, s$par)))
})

test_that("the domain rules the native entry repeats refuse what the R layer refuses", {
  refuses <- function(expr) inherits(tryCatch(expr, error = function(e) e), "error")
  below1 <- 1 - 2^-53  # the largest double below 1
  s <- synthetic_prep(2)
  with_prep <- function(...) allelewise_native(modifyList(s$prep, list(...)), s$par)
  with_par <- function(...) allelewise_native(s$prep, modifyList(s$par, list(...)))
  # The native lists of replicates and of degradation for synthetic_prep's markers.
  two <- s$prep
  two$nRep <- 2L
  two$markers <- lapply(two$markers, function(mk)
    c(mk, list(repHeight = c(mk$height, mk$height), repMult = rep(mk$obsMult, 2))))
  sized <- s$prep
  sized$markers <- lapply(sized$markers, function(mk) c(mk, list(sizeExp = seq(-0.5, 2, length.out = 12))))

  ev <- random_evidence(61, n_known = 1)
  par <- list(mx = c(0.6, 0.4), mu = 2000, scale = 15, stutter = 0.06)
  h <- hypothesis(ev, 2, known = "K1")
  hf <- hypothesis(forward_evidence(62, n_known = 1), 2, known = "K1", forward_stutter = TRUE)
  hd <- hypothesis(kit_evidence(), 2, known = "K1", degradation = TRUE)
  hr <- hypothesis(replicate_evidence(63), 2, replicate_level = TRUE)
  loglik <- function(hyp, ...) loglik_hypothesis(hyp, modifyList(par, list(...)), threads = 1)
  rules <- list(
    fst = list(values = c(-1e-9, 0, below1, 1, NaN),
               r = function(x) hypothesis(ev, 2, known = "K1", fst = x),
               native = function(x) with_prep(fst = x)),
    threshold = list(values = c(0, 1e-3, 50, Inf, NaN),
                     r = function(x) prepare_evidence(ev$input$peaks, ev$input$freqs, threshold = x),
                     native = function(x) with_prep(threshold = x)),
    scale = list(values = c(-1, 0, 1e-3, 15, Inf, NaN),
                 r = function(x) loglik(h, scale = x), native = function(x) with_par(scale = x)),
    forward = list(values = c(-1e-9, 0, 0.5, 1, NaN),
                   r = function(x) loglik(hf, forward = x), native = function(x) with_par(forward = x)),
    beta = list(values = c(0, 1e-3, 1, 1 + 2^-52, Inf, NaN),
                r = function(x) loglik(hd, beta = c(x, 0.9)),
                native = function(x) allelewise_native(sized, modifyList(s$par, list(beta = c(x, 0.9))))),
    second_level = list(values = c(0, 1e-3, 2, Inf, NaN),
                        r = function(x) loglik(hr, level = c(1, x)),
                        native = function(x) allelewise_native(two, modifyList(s$par, list(level = c(1, x))))),
    first_level = list(values = c(below1, 1, 2),
                       r = function(x) loglik(hr, level = c(x, 1)),
                       native = function(x) allelewise_native(two, modifyList(s$par, list(level = c(x, 1))))))
  for (name in names(rules)) {
    rule <- rules[[name]]
    r_refuses <- vapply(rule$values, function(x) refuses(suppressMessages(rule$r(x))), TRUE)
    native_refuses <- vapply(rule$values, function(x) refuses(rule$native(x)), TRUE)
    expect_identical(native_refuses, r_refuses, label = sprintf("%s at %s", name,
                                                                paste(rule$values, collapse = ", ")))
    # Each rule's values lie on both sides of its line.
    expect_true(any(r_refuses) && !all(r_refuses), label = name)
  }
})

test_that("the thread count follows the argument, the option and R CMD check's limit", {
  expect_identical(kestrova:::kestrova_threads(3), 3L)
  withr_opt <- options(kestrova.threads = 2L)
  on.exit(options(withr_opt))
  expect_identical(kestrova:::kestrova_threads(), 2L)
  options(kestrova.threads = NULL)
  old <- Sys.getenv("_R_CHECK_LIMIT_CORES_", NA)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_lte(kestrova:::kestrova_threads(), 2L)
  if (is.na(old)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else Sys.setenv("_R_CHECK_LIMIT_CORES_" = old)
  expect_error(kestrova:::kestrova_threads(0), "threads")
})

test_that("the qualitative model is fitted on drop-out probabilities alone", {
  ev <- random_evidence(11, n_known = 1)
  h <- hypothesis(ev, 2, known = "K1", model = "drop", peak = "none")
  expect_identical(h$spec$engine, "allelewise")
  expect_error(loglik_hypothesis(h, list(mx = c(0.5, 0.5))), "lacks dropout")
  f <- fit_hypothesis(h, n_starts = 1, seed = 1)
  expect_length(f$par$dropout, 2)
  expect_true(all(f$par$dropout > 0 & f$par$dropout < 1))
  expect_gte(as.numeric(f$loglik),
             as.numeric(loglik_hypothesis(h, list(dropout = c(0.5, 0.5)))))
  expect_error(expected_heights(f), "no expected heights")
})

test_that("expected heights of an allele-wise hypothesis come from its own positions", {
  ev <- random_evidence(12, n_known = 1)
  h <- hypothesis(ev, 2, known = "K1")
  par <- list(mx = c(0.7, 0.3), mu = 2000, scale = 15, stutter = 0.06)
  eh <- expected_heights(structure(list(hypothesis = h, par = par), class = "kestrova_fit"))
  expect_identical(eh$allele[eh$marker == "A"], h$markers$A$alleles)
  expect_true(all(eh$carried[eh$type == "stutter"] == 0))
  # Every copy carried adds mu / 2 in all, split between its position and
  # its stutter product where that is a position.
  expect_true(all(tapply(eh$expected, eh$marker, sum) <= 2000 + 1e-9))
})

# A marker whose likelihood lies far below the smallest double, and where
# drop-in explains the peaks seen so far more cheaply than any genotype does
# (the copies must still be placed later, where nothing is seen): the walk's
# largest states are then ones that die, and those that survive must not be
# lost on the way.
test_that("a marker far below the smallest double keeps its log where halfway states die", {
  brute <- function(H, k, mx, mu, scale, p, rate, thr, f) {
    n <- nrow(H)
    g <- subset(expand.grid(a = seq_len(n), b = seq_len(n)), a <= b)
    combos <- as.matrix(expand.grid(rep(list(seq_len(nrow(g))), k)))
    one <- function(cmb) {
      X <- numeric(n)
      lp <- 0
      for (c in seq_len(k)) {
        ab <- unlist(g[cmb[c], ])
        X <- X + mx[c] * tabulate(ab, n)
        lp <- lp + sum(log(f[ab])) + if (ab[1] != ab[2]) log(2) else 0
      }
      E <- X * mu / 2
      for (r in seq_len(ncol(H))) {
        y <- H[, r]
        lp <- lp + sum(dgamma(y[y > 0 & E > 0], shape = E[y > 0 & E > 0] / scale, scale = scale,
                              log = TRUE)) +
          sum(pgamma(thr, shape = E[y == 0 & E > 0] / scale, scale = scale, log.p = TRUE))
        din <- y > 0 & E == 0
        lp <- lp + if (any(din)) sum(log(p * f[din] * rate) - rate * (y[din] - thr)) else log(1 - p)
      }
      lp
    }
    l <- apply(combos, 1, one)
    max(l) + log(sum(exp(l - max(l))))
  }
  cases <- list(list(H = cbind(c(0, 300, 0, 400, 0)), k = 1, mx = 1, mu = 6000),
                list(H = cbind(c(0, 300, 0, 400, 0, 0)), k = 2, mx = c(0.7, 0.3), mu = 9000),
                list(H = cbind(c(0, 300, 0, 400, 0), c(0, 350, 0, 0, 0)), k = 1, mx = 1,
                     mu = 6000))
  for (cs in cases) {
    n <- nrow(cs$H)
    R <- ncol(cs$H)
    f <- rep(1 / n, n)
    mk <- list(height = cs$H[, 1], obsMult = as.integer(cs$H[, 1] > 0), freq = f,
               count = integer(n), nCount = 0L, carriable = rep(1L, n),
               stutterTo = c(0L, seq_len(n - 1)), knownAllele = integer(0))
    prep <- list(model = 2L, nContr = as.integer(cs$k), known = integer(0), dropinProb = 0.05,
                 dropinRate = 0.01, threshold = 50, fst = 0, markers = list(mk))
    if (R > 1) {
      prep$nRep <- as.integer(R)
      prep$markers[[1]]$repHeight <- as.double(cs$H)
      prep$markers[[1]]$repMult <- as.integer(cs$H > 0)
    }
    par <- list(mx = cs$mx, scale = 10, stutter = 0, mu = cs$mu)
    want <- brute(cs$H, cs$k, cs$mx, cs$mu, 10, 0.05, 0.01, 50, f)
    expect_lt(want, -745)
    for (threads in c(1L, 3L))
      expect_equal(allelewise_native(prep, par, threads), want, tolerance = 1e-12,
                   label = sprintf("%d unknowns, %d replicates, %d threads", cs$k, R, threads))
  }
})
