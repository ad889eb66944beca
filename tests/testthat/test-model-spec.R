# The model specification of a hypothesis (its options, call, update(), the
# recipe written from it and the pairing of two fits) and the parameter
# blocks of the optimiser's vector.

# The resolved options of a hypothesis without the call they came from.
options_of <- function(h) {
  s <- h$spec
  attributes(s) <- list(names = names(s))
  s
}

test_that("former argument names give the same hypothesis with a deprecation warning", {
  ev <- mc15_evidence()
  new <- hypothesis(ev, n_contributors = 2, known = "K1", dropin_prob = 0.1, dropin_rate = 0.02)
  expect_warning(expect_warning(expect_warning(
    old <- hypothesis(ev, nContr = 2, known = "K1", dropinProb = 0.1, dropinRate = 0.02),
    "`nContr` is deprecated"), "`dropinProb` is deprecated"), "`dropinRate` is deprecated")
  expect_identical(options_of(old), options_of(new))
  expect_identical(old$compiled, new$compiled)
  expect_error(suppressWarnings(hypothesis(ev, 2, dropin_prob = 0.1, dropinProb = 0.2)),
               "`dropin_prob` and its former name `dropinProb` are both given")
  expect_error(hypothesis(ev, 2, colour = 1), "hypothesis() has no argument `colour`", fixed = TRUE)
  drop <- suppressWarnings(hypothesis(ev, 2, model = "drop", noPeakHeight = 7))
  expect_identical(drop$spec$no_peak_height, 7)
})

test_that("update() of a hypothesis or a fit changes only what it names", {
  ev <- mc15_evidence(markers = c("D3S1358", "VWA", "D16S539"))
  h <- hypothesis(ev, 2, known = "K1", fst = 0.01)
  three <- update(h, n_contributors = 3)
  direct <- hypothesis(ev, 3, known = "K1", fst = 0.01)
  expect_identical(three$markers, direct$markers)
  expect_identical(three$compiled, direct$compiled)
  expect_identical(three$spec$fst, 0.01)
  # A default that depends on the evidence follows new evidence; a value
  # the user gave stays.
  d <- hypothesis(ev, 2, known = "K1", model = "drop")
  ev100 <- mc15_evidence(threshold = 100, markers = c("D3S1358", "VWA", "D16S539"))
  expect_identical(update(d, evidence = ev100)$spec$no_peak_height, 50)
  d7 <- hypothesis(ev, 2, known = "K1", model = "drop", no_peak_height = 7)
  expect_identical(update(d7, evidence = ev100)$spec$no_peak_height, 7)
  expect_error(update(h, colour = "red"), "no argument `colour`")

  fit <- fit_hypothesis(h, n_starts = 1, seed = 3)
  refit <- update(fit, n_contributors = 3)
  expect_identical(refit$hypothesis$n_contributors, 3L)
  again <- fit_hypothesis(direct, n_starts = 1, seed = 3)
  expect_equal(as.numeric(refit$loglik), as.numeric(again$loglik), tolerance = 1e-12)
})

test_that("two fits pair in a likelihood ratio only under the same model", {
  ev <- kit_evidence()
  fits <- list(plain = fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 1, seed = 1),
               hp = fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 1, seed = 1),
               degraded = fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3"), degradation = TRUE),
                                         n_starts = 1, seed = 1),
               dropin = fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3"), dropin_prob = 0.1),
                                       n_starts = 1, seed = 1),
               three = fit_hypothesis(hypothesis(ev, 3, known = "K1"), n_starts = 1, seed = 1))
  expect_true(is.finite(log10_lr(fits$hp, fits$plain)))
  expect_true(is.finite(log10_lr(fits$hp, fits$three)))  # contributors may differ
  cases <- list(list(fits$degraded, "degradation FALSE against TRUE|degradation TRUE against FALSE"),
                list(fits$dropin, "dropin_prob 0.1 against 0.05"))
  for (cs in cases) {
    expect_error(log10_lr(cs[[1]], fits$plain), cs[[2]])
    expect_error(lr_table(cs[[1]], fits$plain), cs[[2]])
    expect_error(case_report(cs[[1]], fits$plain, tempfile()), cs[[2]])
    expect_error(lr_sensitivity(cs[[1]], fits$plain, fst = 0.01), cs[[2]])
  }
  expect_warning(expect_warning(v <- log10_lr(fit_hp = fits$hp, fit_hd = fits$plain),
                                "`fit_hp` is deprecated"), "`fit_hd` is deprecated")
  expect_identical(v, log10_lr(fits$hp, fits$plain))
})

test_that("the recipe rebuilds the evidence and every hypothesis the options describe", {
  ex <- example_case_files()
  keep <- function(d) d[d$marker %in% c("D3S1358", "VWA", "D16S539", "D2S1338"), , drop = FALSE]
  peaks <- keep(ex$peaks)
  refs <- keep(ex$refs)
  freqs <- ex$freqs
  evidences <- list(
    plain = suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50)),
    kit = suppressMessages(prepare_evidence(peaks, freqs, refs, kit = "SGM_Plus_v2",
                                            markers = unique(peaks$marker),
                                            threshold = c(D3S1358 = 50, VWA = 60, D16S539 = 55,
                                                          D2S1338 = 70),
                                            min_freq = 0.01, coancestry = c("K1", "K2"))))
  options <- list(list(), list(peak = "normal"), list(model = "drop"),
                  list(model = "drop", peak = "none", no_peak_height = 12),
                  list(fst = 0.02, dropin_prob = 0.01, dropin_rate = 0.03),
                  list(engine = "enumerate"), list(pool = TRUE),
                  list(evidence = "kit", degradation = TRUE, efficiency = TRUE,
                       sigma_efficiency = 0.2),
                  list(evidence = "kit", stutter = "marker"), list(evidence = "kit", stutter = "allele"),
                  list(forward_stutter = TRUE))
  for (o in options) {
    ev <- evidences[[if (is.null(o$evidence)) "plain" else o$evidence]]
    o$evidence <- NULL
    h <- do.call(hypothesis, c(list(ev, 2, known = "K1"), o))
    par <- theta_to_par(h, random_theta(h))
    env <- new.env()
    assign("peaks", peaks, env); assign("freqs", freqs, env); assign("refs", refs, env)
    ev2 <- suppressMessages(eval(parse(text = evidence_code(ev)), env))
    expect_identical(ev2, ev, label = deparse1(o))
    assign("ev", ev2, env)
    h2 <- eval(parse(text = hypothesis_code(h)), env)
    expect_identical(options_of(h2), options_of(h), label = deparse1(o))
    expect_identical(loglik_hypothesis(h2, par), loglik_hypothesis(h, par), label = deparse1(o))
  }
})

test_that("the report's recipe recomputes both maxima, and hostile names stay text", {
  bad <- "x\" = 1, y = system(\"touch PWNED\"), \"z"
  ex <- example_case_files()
  keep <- function(d) {
    d <- d[d$marker %in% c("D3S1358", "VWA"), , drop = FALSE]
    d$marker[d$marker == "VWA"] <- bad
    d
  }
  peaks <- keep(ex$peaks)
  refs <- keep(ex$refs)
  refs$person[refs$person == "K3"] <- "K3\"); system(\"touch PWNED2\"); (\""
  freqs <- keep(ex$freqs)
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs,
                                          threshold = setNames(c(50, 60), c("D3S1358", bad))))
  poi <- unique(refs$person[!refs$person %in% c("K1", "K2")])
  hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", poi)), n_starts = 1, seed = 1)
  hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 1, seed = 1)
  code <- reproduce_code(hp, hd)
  dir <- tempfile()
  dir.create(dir)
  old <- setwd(dir)
  on.exit(setwd(old))
  env <- new.env()
  assign("peaks", peaks, env); assign("freqs", freqs, env); assign("refs", refs, env)
  values <- list()
  for (line in code) {
    value <- suppressMessages(eval(parse(text = line), env))
    if (startsWith(line, "loglik_hypothesis")) values[[length(values) + 1]] <- value
  }
  expect_false(file.exists("PWNED"))
  expect_false(file.exists("PWNED2"))
  expect_equal(as.numeric(values[[1]]), as.numeric(hp$loglik), tolerance = 1e-12)
  expect_equal(as.numeric(values[[2]]), as.numeric(hd$loglik), tolerance = 1e-12)
})

test_that("starts of a fit with height factors continue each block from the plain fit", {
  # Forward stutter and degradation together: the plain fit's forward
  # proportion must stay the forward proportion, and the degradation
  # slopes start near 1.
  ev <- kit_evidence()
  h <- hypothesis(ev, 2, known = "K1", degradation = TRUE, forward_stutter = TRUE)
  set.seed(5)
  starts <- height_starts(h, 2, 500)
  set.seed(5)
  plain <- fit_hypothesis(update(h, degradation = FALSE, engine = "allelewise"), n_starts = 2,
                          maxit = 500)
  for (th in starts) {
    p <- theta_to_par(h, th)
    expect_equal(p$forward, plain$par$forward, tolerance = 1e-12)
    expect_equal(p$mu, plain$par$mu, tolerance = 1e-12)
    expect_true(all(p$beta >= 0.85 & p$beta <= 0.99))
  }
  fit <- fit_hypothesis(h, n_starts = 2, seed = 2)
  expect_gte(as.numeric(fit$loglik), as.numeric(plain$loglik) - 1e-6)
})

test_that("the blocks map the optimiser's vector to the parameters and back", {
  ev <- kit_evidence()
  rep_ev <- replicate_evidence(4, R = 2, n_known = 1)
  cases <- list(list(ev, list()), list(ev, list(model = "drop")),
                list(ev, list(model = "drop", peak = "none")),
                list(ev, list(degradation = TRUE, efficiency = TRUE, stutter = "marker")),
                list(ev, list(stutter = "allele", forward_stutter = TRUE)),
                list(rep_ev, list(replicate_level = TRUE, efficiency = TRUE)))
  for (cs in cases) {
    h <- do.call(hypothesis, c(list(cs[[1]], 3, known = "K1"), cs[[2]]))
    th <- random_theta(h)
    expect_length(th, n_free_par(h))
    par <- theta_to_par(h, th)
    expect_equal(par_to_theta(h, par), th, tolerance = 1e-8, label = deparse1(cs[[2]]))
    expect_true(is.finite(loglik_hypothesis(h, par)), label = deparse1(cs[[2]]))
    # The penalty's precision sits on the efficiencies' entries, wherever
    # they fall among the other blocks.
    P <- penalty_precision(h)
    at <- block_layout(h)$efficiency
    expect_identical(which(P > 0), at)
  }
})

test_that("unknown contributors are labelled by decreasing proportion whatever the start", {
  ev <- mc15_evidence(markers = c("D3S1358", "VWA", "D16S539", "D2S1338", "D8S1179"))
  h <- hypothesis(ev, 3, known = "K1")
  fits <- lapply(1:3, function(s) fit_hypothesis(h, n_starts = 1, seed = s))
  for (f in fits) {
    mx <- coef(f)[c("mx.U1", "mx.U2")]
    expect_gte(mx[[1]], mx[[2]])
    expect_equal(as.numeric(f$loglik),
                 as.numeric(loglik_hypothesis(h, theta_to_par(h, f$theta))), tolerance = 1e-12)
  }
})
