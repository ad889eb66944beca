# Replicate profiles of one sample: the product over replicates inside one
# sum over genotypes, against brute force; one replicate gives the numbers
# of one profile; the evidence, the readers and the errors.

test_that("replicates agree with brute force over the genotype combinations to 1e-12", {
  cases <- data.frame(
    R       = c(2, 2, 3, 2, 3, 2, 2, 3, 2, 2, 3, 2),
    unknown = c(1, 2, 1, 3, 2, 1, 2, 1, 1, 2, 1, 0),
    known   = c(0, 0, 1, 0, 0, 2, 1, 0, 1, 0, 2, 2),
    peak    = c("gamma", "gamma", "normal", "gamma", "gamma", "normal", "normal", "gamma",
                "gamma", "normal", "gamma", "gamma"),
    dropin  = c(0.05, 0, 0.1, 0.05, 0.05, 0.05, 0, 0.05, 0.2, 0.05, 0, 0.05),
    rate    = c(0.01, 0.01, 0, 0.02, 0.01, 0.01, 0.01, 0, 0.01, 0.01, 0.01, 0.01),
    stutter = c(0.08, 0.05, 0.07, 0.06, 0, 0.1, 0.05, 0.08, 0.06, 0, 0.07, 0.05),
    fst     = c(0, 0, 0.02, 0, 0, 0.03, 0, 0, 0.01, 0, 0, 0),
    level   = c(FALSE, TRUE, FALSE, FALSE, TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE),
    pool    = c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, TRUE, FALSE),
    stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    ev <- replicate_evidence(300 + r, R = cs$R, n_known = cs$known)
    C <- cs$unknown + cs$known
    par <- list(mx = random_mx(C), mu = runif(1, 1500, 3500),
                scale = if (cs$peak == "gamma") runif(1, 5, 30) else runif(1, 5, 60),
                stutter = cs$stutter)
    if (cs$level) par$level <- c(1, runif(cs$R - 1, 0.5, 1.8))
    v <- replicate_logs(ev, C, c("K1", "K2")[seq_len(cs$known)], par, peak = cs$peak,
                        dropin_prob = cs$dropin, dropin_rate = cs$rate, fst = cs$fst,
                        replicate_level = cs$level, pool = cs$pool)
    label <- sprintf("case %d", r)
    expect_identical(is.finite(v$engine), is.finite(v$brute), label = label)
    fin <- is.finite(v$brute)
    expect_true(any(fin), label = label)
    expect_lt(max(abs(v$engine[fin] - v$brute[fin])), 1e-12, label = label)
  }
})

test_that("the drop-out model without heights drops out independently per replicate", {
  cases <- expand.grid(R = 2:3, dropin = c(0.05, 0, 0.3), unknown = 1:2)
  cases$known <- rep(0:1, length.out = nrow(cases))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    ev <- replicate_evidence(400 + r, R = cs$R, n_known = cs$known)
    C <- cs$unknown + cs$known
    par <- list(dropout = runif(C, 0.05, 0.6))
    v <- replicate_logs(ev, C, c("K1", "K2")[seq_len(cs$known)], par, peak = "none",
                        dropin_prob = cs$dropin, pool = r %% 2 == 0)
    label <- sprintf("drop case %d", r)
    expect_identical(is.finite(v$engine), is.finite(v$brute), label = label)
    fin <- is.finite(v$brute)
    if (any(fin)) expect_lt(max(abs(v$engine[fin] - v$brute[fin])), 1e-12, label = label)
  }
})

test_that("one replicate gives the numbers of one profile, bit for bit", {
  ev <- random_evidence(21, n_known = 1)
  peaks <- ev$input$peaks
  one <- suppressMessages(prepare_evidence(cbind(peaks, replicate = "only"), ev$input$freqs,
                                           ev$input$refs, threshold = 50))
  expect_null(one$replicates)
  expect_identical(without_inputs(one), without_inputs(ev))
  par <- list(mx = c(0.6, 0.4), mu = 2200, scale = 18, stutter = 0.07)
  for (dropin in c(0.05, 0)) {
    h <- hypothesis(ev, 2, known = "K1", dropin_prob = dropin)
    expect_identical(loglik_hypothesis(hypothesis(one, 2, known = "K1", dropin_prob = dropin), par),
                     loglik_hypothesis(h, par))
    # The native sum told of one replicate explicitly keeps the same path.
    prep <- kestrova:::allelewise_prep(h)
    prep$nRep <- 1L
    p <- kestrova:::native_par(h, par, seq_along(prep$markers))
    expect_identical(allelewise_native(prep, c(p, list(level = 1))),
                     allelewise_native(kestrova:::allelewise_prep(h), p))
  }
})

test_that("a profile given twice as replicates is neither its square nor doubled heights", {
  ev <- random_evidence(22)
  pk <- ev$input$peaks
  twice <- suppressMessages(prepare_evidence(rbind(cbind(pk, replicate = "a"), cbind(pk, replicate = "b")),
                                             ev$input$freqs, ev$input$refs, threshold = 50))
  doubled <- suppressMessages(prepare_evidence(transform(pk, height = 2 * height), ev$input$freqs,
                                               ev$input$refs, threshold = 50))
  par <- list(mx = c(0.65, 0.35), mu = 2000, scale = 20, stutter = 0.06)
  per_marker <- function(e, p = par, ...) attr(loglik_hypothesis(hypothesis(e, 2, ...), p), "per_marker")
  single <- per_marker(ev)
  rep2 <- per_marker(twice)
  dbl <- per_marker(doubled, modifyList(par, list(mu = 2 * par$mu)))
  # The replicates share the genotypes: the sum over genotypes of squared
  # terms is more than the square of the sum (equal only where a single
  # combination is possible).
  expect_true(all(rep2 > 2 * single + 1e-6))
  # Doubled heights read the sum of two replicates' heights as one peak, of
  # double shape: another likelihood.
  expect_gt(min(abs(rep2 - dbl)), 1)
  # With every genotype known there is one combination, and the replicates'
  # terms multiply.
  known <- per_marker(twice, known = c("K1", "K2"))
  expect_lt(max(abs(known - 2 * per_marker(ev, known = c("K1", "K2")))), 1e-10)
})

test_that("the layered sum is bit-identical for any number of threads", {
  s <- synthetic_prep(5, n_marker = 2, n_pos = 10)
  s$prep$nRep <- 3L
  set.seed(5)
  s$prep$markers <- lapply(s$prep$markers, function(mk) {
    h <- c(mk$height, ifelse(runif(20) < 0.3, round(runif(20, 60, 1500)), 0))
    c(mk, list(repHeight = h, repMult = as.integer(h > 0)))
  })
  s$par$level <- c(1, 0.8, 1.2)
  one <- allelewise_native(s$prep, s$par, 1L)
  expect_true(all(is.finite(one)))
  for (th in c(2L, 4L)) expect_identical(allelewise_native(s$prep, s$par, th), one)
})

test_that("replicate evidence, hypotheses and the native entry refuse what they cannot take", {
  ev <- replicate_evidence(31)
  pk <- ev$input$peaks
  dup <- rbind(pk, pk[pk$replicate == "run2", ][1, ])
  expect_error(suppressMessages(prepare_evidence(dup, ev$input$freqs, threshold = 50)),
               "lists A allele .* twice in replicate run2")
  expect_error(suppressMessages(prepare_evidence(transform(pk, replicate = NA), ev$input$freqs,
                                                 threshold = 50)), "peaks\\$replicate")
  expect_error(hypothesis(ev, 2, engine = "enumerate"), "allele-wise sum")
  expect_error(hypothesis(ev, 2, model = "drop"), "does not apply")
  expect_error(hypothesis(random_evidence(1), 2, replicate_level = TRUE), "needs replicate profiles")
  expect_error(hypothesis(ev, 2, model = "drop", peak = "none", replicate_level = TRUE),
               "no replicate levels")
  five <- do.call(rbind, lapply(1:5, function(r) transform(pk[pk$replicate == "run1", ],
                                                           replicate = paste0("x", r))))
  ev5 <- suppressMessages(prepare_evidence(five, ev$input$freqs, threshold = 50))
  expect_error(hypothesis(ev5, 1), "at most 4")
  h <- hypothesis(ev, 2, replicate_level = TRUE)
  par <- list(mx = c(0.6, 0.4), mu = 2000, scale = 20, stutter = 0.06)
  expect_error(loglik_hypothesis(h, par), "lacks level")
  expect_error(loglik_hypothesis(h, c(par, list(level = c(1.1, 1)))), "start with 1")
  expect_error(loglik_hypothesis(h, c(par, list(level = c(1, -1)))), "par\\$level")

  s <- synthetic_prep(2)
  s$prep$nRep <- 2L
  expect_error(allelewise_native(s$prep, s$par), "repHeight` is missing")
  s$prep$markers <- lapply(s$prep$markers, function(mk)
    c(mk, list(repHeight = c(mk$height, mk$height), repMult = rep(mk$obsMult, 2))))
  expect_true(all(is.finite(allelewise_native(s$prep, s$par))))
  bad <- s$prep
  bad$markers[[2]]$repHeight <- bad$markers[[2]]$repHeight[-1]
  expect_error(allelewise_native(bad, s$par), "markers\\[\\[2\\]\\]\\$repHeight")
  bad <- s$prep
  bad$markers[[1]]$repMult[3] <- -1L
  expect_error(allelewise_native(bad, s$par), "repMult` holds a negative count")
  expect_error(allelewise_native(modifyList(s$prep, list(nRep = 5L)), s$par), "nRep")
  expect_error(allelewise_native(s$prep, c(s$par, list(level = c(1, 0)))), "par\\$level")
  # The layered tables are sized before any work: 8 unknowns with two
  # replicates and drop-in need four copies of the 6^8 states, 7 unknowns
  # with four replicates sixteen copies of 6^7.
  for (k in c(8, 7)) {
    big <- synthetic_prep(k, n_marker = 1, n_pos = 4)
    R <- if (k == 8) 2L else 4L
    big$prep$nRep <- R
    mk <- big$prep$markers[[1]]
    big$prep$markers[[1]] <- c(mk, list(repHeight = rep(mk$height, R), repMult = rep(mk$obsMult, R)))
    expect_error(allelewise_native(big$prep, big$par), "replicates with drop-in")
  }
})

test_that("a file with several samples is read as replicates of one sample", {
  f <- tempfile(fileext = ".csv")
  on.exit(unlink(f))
  writeLines(c("Sample.Name,Marker,Allele,Height",
               "s1,D3,14,800", "s1,D3,15,420", "s1,vWA,17,1200",
               "s2,D3,14,650", "s2,D3,16,90", "s2,vWA,17,1000", "s2,vWA,18,70"), f)
  freqs <- data.frame(marker = rep(c("D3", "vWA"), each = 4),
                      allele = c("13", "14", "15", "16", "16", "17", "18", "19"),
                      frequency = rep(0.25, 8))
  expect_error(prepare_evidence(read_peaks(f), freqs, threshold = 50), "replicates = TRUE")
  pk <- read_peaks(f, replicates = TRUE)
  expect_identical(pk$replicate, pk$sample)
  ev <- suppressMessages(prepare_evidence(pk, freqs, threshold = 50))
  expect_identical(ev$replicates, c("s1", "s2"))
  expect_identical(ev$markers$D3$alleles[ev$markers$D3$obs_allele + 1L], c("14", "15", "14", "16"))
  expect_identical(ev$markers$D3$obs_replicate, c(1L, 1L, 2L, 2L))
  # A replicate column in a long table names the replicates too.
  g <- tempfile(fileext = ".csv")
  on.exit(unlink(g), add = TRUE)
  writeLines(c("Marker,Allele,Height,Replicate", "D3,14,800,a", "D3,14,600,b"), g)
  expect_identical(read_peaks(g)$replicate, c("a", "b"))
})

test_that("expected heights come per replicate, scaled by the replicate's level", {
  ev <- replicate_evidence(41, R = 3, n_known = 1)
  h <- hypothesis(ev, 2, known = "K1", replicate_level = TRUE)
  par <- list(mx = c(0.7, 0.3), mu = 2000, scale = 15, stutter = 0.06, level = c(1, 0.7, 1.4))
  fit <- structure(list(hypothesis = h, par = par), class = "kestrova_fit")
  eh <- expected_heights(fit)
  expect_identical(unique(eh$replicate), ev$replicates)
  for (r in 2:3)
    expect_equal(eh$expected[eh$replicate == ev$replicates[r]],
                 par$level[r] * eh$expected[eh$replicate == ev$replicates[1]])
  seen <- ev$peaks
  got <- merge(seen, transform(eh, replicate = match(replicate, ev$replicates)),
               by = c("replicate", "marker", "allele"))
  expect_identical(got$observed, got$height)
  expect_equal(sum(eh$observed), sum(seen$height))
  png <- tempfile(fileext = ".png")
  on.exit(unlink(png))
  kestrova:::png_plot(png, function() plot_expected_heights(fit, eh))
  expect_gt(file.size(png), 1000)
})

test_that("deconvolution under replicates gives brute-force genotype posteriors", {
  ev <- replicate_evidence(71, R = 3)
  h <- hypothesis(ev, 1, pool = TRUE)
  par <- list(mx = 1, mu = 1800, scale = 25, stutter = 0.07)
  fit <- structure(list(hypothesis = h, par = par), class = "kestrova_fit")
  post <- deconvolve(fit)$posteriors$U1
  for (m in names(h$markers)) {
    mk <- h$markers[[m]]
    obs <- replicate_heights(mk, 3)
    one_genotype <- vapply(seq_len(nrow(mk$geno)), function(g) {
      mg <- mk
      mg$geno <- mk$geno[g, , drop = FALSE]
      replicate_marker_reference(mg, obs, integer(), 1, par, 50, 0.05, 0.01)
    }, 1)
    brute <- exp(one_genotype - replicate_marker_reference(mk, obs, integer(), 1, par, 50, 0.05, 0.01))
    expect_lt(max(abs(post[[m]] - brute)), 1e-12, label = m)
    expect_equal(sum(post[[m]]), 1, tolerance = 1e-12)
  }
})

test_that("replicate levels are fitted and counted as parameters", {
  ev <- replicate_evidence(51, n_known = 2)
  fit <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K2"), replicate_level = TRUE),
                        n_starts = 2, seed = 3)
  expect_length(fit$par$level, 2)
  expect_identical(fit$par$level[1], 1)
  plain <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K2")), n_starts = 2, seed = 3)
  expect_identical(attr(logLik(fit), "df"), attr(logLik(plain), "df") + 1)
  expect_gte(as.numeric(fit$loglik), as.numeric(plain$loglik) - 1e-6)
  expect_true("level.run2" %in% names(coef(fit)))
})

test_that("artefacts and saturated peaks per replicate agree with brute force", {
  cases <- data.frame(
    R       = c(2, 3, 2, 2, 3, 2),
    unknown = c(1, 1, 2, 1, 2, 1),
    known   = c(0, 1, 0, 1, 0, 0),
    peak    = c("gamma", "normal", "gamma", "normal", "gamma", "none"),
    dropin  = c(0.05, 0.05, 0.1, 0, 0.05, 0.05),
    level   = c(FALSE, TRUE, TRUE, FALSE, TRUE, FALSE),
    stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    base <- replicate_evidence(400 + r, R = cs$R, n_known = cs$known)
    pk <- base$input$peaks
    # An artefact in the second replicate at a peak the others may share,
    # and one at an allele the frequency table lacks (a position no
    # genotype carries); saturation below the tallest peaks.
    pk$artefact <- FALSE
    pk$artefact[which(pk$replicate == "run2")[1]] <- TRUE
    pk <- rbind(pk, data.frame(replicate = "run1", marker = "B", allele = "13", height = 400,
                               artefact = TRUE))
    heights <- cs$peak != "none"
    sat <- if (heights) unname(quantile(pk$height[!pk$artefact], 0.8)) else Inf
    ev <- suppressMessages(prepare_evidence(pk, base$input$freqs, base$input$refs, threshold = 50,
                                            saturation = sat))
    known <- c("K1", "K2")[seq_len(cs$known)]
    C <- cs$unknown + cs$known
    h <- hypothesis(ev, C, known = known, model = if (heights) "stutter" else "drop", peak = cs$peak,
                    dropin_prob = cs$dropin, replicate_level = cs$level)
    par <- if (heights) list(mx = random_mx(C), mu = runif(1, 1500, 3000),
                             scale = if (cs$peak == "gamma") runif(1, 5, 30) else runif(1, 5, 60),
                             stutter = 0.06)
           else list(mx = random_mx(C), dropout = runif(C, 0.05, 0.4))
    if (cs$level) par$level <- c(1, runif(cs$R - 1, 0.6, 1.5))
    engine <- attr(loglik_hypothesis(h, par), "per_marker")
    brute <- vapply(h$markers, function(mk) {
      obs <- replicate_heights(mk, cs$R)
      masked <- matrix(FALSE, nrow(obs), ncol(obs))
      masked[cbind(mk$obs_allele + 1, mk$obs_replicate)[mk$obs_artefact %in% TRUE, , drop = FALSE]] <- TRUE
      replicate_marker_reference(mk, obs, unname(mk$known[known]), C, par, 50, cs$dropin, 0.01,
                                 peak = cs$peak, level = if (cs$level) par$level else rep(1, cs$R),
                                 masked = masked, saturation = sat)
    }, 1)
    label <- sprintf("case %d", r)
    expect_true(all(is.finite(brute)), label = label)
    expect_lt(max(abs(engine - brute)), 1e-10, label = label)
    # The masked peaks are those marked, replicate by replicate; the
    # saturated ones are there.
    expect_equal(sum(vapply(h$markers, function(mk) sum(mk$obs_artefact %in% TRUE), 1)), 2, label = label)
    if (heights) expect_gt(sum(vapply(h$markers, function(mk) sum(kestrova:::saturated_peaks(mk)), 1)), 0,
                           label = label)
  }
  # A cell flagged without a peak is refused by the engine, naming it.
  ev <- replicate_evidence(411)
  h <- hypothesis(ev, 1)
  prep <- h$compiled
  native <- kestrova:::native_par(h, list(mx = 1, mu = 2000, scale = 20, stutter = 0.05), seq_along(h$markers))
  mk <- prep$markers[[1]]
  mk$repMasked <- integer(length(mk$repHeight))
  mk$repMasked[which(mk$repHeight == 0)[1]] <- 1L
  prep$markers[[1]] <- mk
  expect_error(allelewise_native(prep, native),
               "repMasked` flags position [0-9]+ of replicate [0-9]+, which shows no peak")
  mk$repMasked <- NULL
  mk$masked <- integer(length(mk$height))
  prep$markers[[1]] <- mk
  expect_error(allelewise_native(prep, native),
               "masked` is not taken with replicate profiles")
})
