# Degradation, marker efficiencies, stutter per marker or allele and
# thresholds per marker: the allele-wise sum against a brute-force sum over
# genotype combinations, the switched-off factors against the plain model,
# and the errors of the R layer.

test_that("factors at their neutral values give the plain model's numbers bit for bit", {
  ev <- kit_evidence()
  par <- list(mx = c(0.55, 0.3, 0.15), mu = 1800, scale = 25, stutter = 0.06)
  for (known in list(character(), "K1", c("K1", "K3"))) {
    plain <- hypothesis(ev, 3, known = known, engine = "allelewise")
    ref <- attr(loglik_hypothesis(plain, par, threads = 1), "per_marker")
    full <- hypothesis(ev, 3, known = known, degradation = TRUE, efficiency = TRUE,
                       stutter = "marker")
    p <- c(par[c("mx", "mu", "scale")],
           list(stutter = rep(par$stutter, 3), beta = rep(1, 3), efficiency = rep(1, 3)))
    expect_identical(attr(loglik_hypothesis(full, p, threads = 1), "per_marker"), ref)
  }
  # One threshold given per marker is the same as one number.
  ev2 <- kit_evidence(threshold = c(D16S539 = 50, D3S1358 = 50, D2S1338 = 50))
  h2 <- hypothesis(ev2, 2, known = "K1", engine = "allelewise")
  h1 <- hypothesis(ev, 2, known = "K1", engine = "allelewise")
  par2 <- list(mx = c(0.7, 0.3), mu = 1800, scale = 25, stutter = 0.06)
  expect_identical(loglik_hypothesis(h2, par2, threads = 1), loglik_hypothesis(h1, par2, threads = 1))
})

test_that("degradation, efficiencies, stutter per marker or allele and thresholds agree with a brute-force sum", {
  thresholds <- c(D16S539 = 60, D3S1358 = 40, D2S1338 = 80)
  cases <- expand.grid(nContr = 1:3, known = 0:2, factors = c("degradation", "efficiency",
                       "marker", "allele", "threshold", "all"), stringsAsFactors = FALSE)
  cases <- cases[cases$known < cases$nContr | (cases$known == 0), ]
  cases <- cases[cases$nContr - cases$known <= 2, ]
  set.seed(12)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    f <- cs$factors
    per_marker_th <- f %in% c("threshold", "all")
    ev <- kit_evidence(threshold = if (per_marker_th) thresholds else 50)
    known <- c("K1", "K3")[seq_len(cs$known)]
    stutter <- if (f %in% c("marker", "allele")) f else if (f == "all") "allele" else "one"
    h <- hypothesis(ev, cs$nContr, known = known, pool = TRUE,
                    degradation = f %in% c("degradation", "all"),
                    efficiency = f %in% c("efficiency", "all"), stutter = stutter)
    C <- cs$nContr
    par <- list(mx = random_mx(C), mu = 2500, scale = 20,
                stutter = switch(stutter, one = 0.07, marker = c(0.03, 0.09, 0.12),
                                 allele = c(-0.04, 0.009)))
    if (h$spec$degradation) par$beta <- runif(C, 0.4, 0.95)
    if (h$spec$efficiency) par$efficiency <- exp(rnorm(3, 0, 0.3))
    got <- attr(loglik_hypothesis(h, par, threads = 1), "per_marker")
    want <- vapply(seq_along(h$markers), function(m) {
      mk <- h$markers[[m]]
      kit <- if (h$spec$degradation) mk$size_exp else numeric(length(mk$alleles))
      heights_marker_reference(
        mk, unname(mk$known[known]), C, par$mx,
        mu = par$mu * if (is.null(par$efficiency)) 1 else par$efficiency[m],
        scale = par$scale, xi = kestrova:::stutter_at(h, par, m),
        beta = if (is.null(par$beta)) rep(1, C) else par$beta, size_exp = kit,
        threshold = if (per_marker_th) thresholds[[mk$marker]] else 50)
    }, 1)
    expect_lt(max(abs(got - want)), 1e-12,
              label = sprintf("%d contributors, %d known, %s", C, cs$known, f))
  }
})

test_that("the size exponents follow the kit: longer fragments, larger exponents", {
  ev <- kit_evidence()
  h <- hypothesis(ev, 2, degradation = TRUE)
  s0 <- min(kestrova:::kit_rows(kestrova:::kit_table(), "SGM_Plus_v2")$Size)
  for (m in seq_along(h$markers)) {
    mk <- h$markers[[m]]
    num <- mk$type != "pooled"
    want <- (kit_sizes("SGM_Plus_v2", mk$marker, mk$alleles[num]) - s0) / 100
    expect_equal(mk$size_exp[num], want, tolerance = 1e-14)
    # The allele-wise sum is given the marker's own exponents.
    expect_identical(kestrova:::allelewise_prep(h)$markers[[m]]$sizeExp, mk$size_exp)
  }
  # D2S1338 is a long marker, D3S1358 a short one.
  expect_gt(min(h$markers$D2S1338$size_exp), max(h$markers$D3S1358$size_exp))
})

test_that("peaks below their marker's threshold are left out, and thresholds are checked", {
  ex <- example_case_files()
  th <- data.frame(marker = unique(ex$peaks$marker), threshold = 50)
  th$threshold[th$marker == "FGA"] <- 400
  ev <- suppressMessages(prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = th))
  fga <- ex$peaks[ex$peaks$marker == "FGA", ]
  expect_setequal(ev$peaks$allele[ev$peaks$marker == "FGA"],
                  normalise <- as.character(fga$allele[fga$height >= 400]))
  expect_equal(kestrova:::marker_threshold(ev, "FGA"), 400)
  h <- hypothesis(ev, 2, known = "K1", engine = "enumerate")
  expect_equal(h$markers$FGA$threshold, 400)
  expect_equal(h$markers$D3S1358$threshold, 50)
  args <- kestrova:::enumeration_args(h)
  expect_equal(args$FGA$threshold, 400)
  expect_equal(args$D3S1358$threshold, 50)
  expect_error(prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = c(FGA = 50)),
               "no threshold for markers .*D2S1338")
  expect_error(prepare_evidence(ex$peaks, ex$freqs, ex$refs,
                                threshold = c(setNames(th$threshold, th$marker), SE33 = 50)),
               "`threshold` names SE33")
  expect_error(prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = c(50, 60)),
               "2 unnamed numbers")
})

test_that("the R layer refuses what the factors cannot take", {
  ex <- example_case_files()
  ev <- suppressMessages(prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = 50))
  expect_error(hypothesis(ev, 2, degradation = TRUE), "kit = \"SGM_Plus_v2\"")
  expect_error(prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = 50, kit = "nokit"),
               "\"nokit\" is not a Panel or Short.Name")
  expect_error(prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = 50, kit = "PowerPlex16"),
               "D2S1338, D19S433 not in kit PowerPlex_16")
  evk <- kit_evidence()
  expect_error(hypothesis(evk, 2, degradation = TRUE, engine = "enumerate"),
               "enumerating routines")
  expect_error(hypothesis(evk, 2, model = "drop", efficiency = TRUE), "stutter model")
  h <- hypothesis(evk, 2, degradation = TRUE, stutter = "allele")
  par <- list(mx = c(0.6, 0.4), mu = 2000, scale = 20, stutter = c(0.01, 0.005))
  expect_error(loglik_hypothesis(h, par), "lacks beta")
  expect_error(loglik_hypothesis(h, c(par, list(beta = c(1.2, 0.9)))), "`par\\$beta` must be in \\(0, 1\\]")
  expect_error(loglik_hypothesis(h, modifyList(par, list(stutter = c(-0.2, 0.001), beta = c(1, 1)))),
               "proportions at the markers' alleles are in \\[0, 1\\)")
})

test_that("a fit with efficiencies reports the likelihood and the penalty apart", {
  ev <- kit_evidence()
  h <- hypothesis(ev, 2, known = c("K1", "K3"), degradation = TRUE, efficiency = TRUE)
  fit <- fit_hypothesis(h, n_starts = 2, seed = 3)
  ll <- loglik_hypothesis(h, fit$par)
  expect_equal(as.numeric(fit$loglik), as.numeric(ll))
  expect_equal(fit$penalty, -sum(log(fit$par$efficiency)^2) / (2 * 0.3^2))
  # Each efficiency counts for less than a free parameter.
  df <- attr(logLik(fit), "df")
  expect_lt(df, kestrova:::n_free_par(h))
  expect_gt(df, kestrova:::n_free_par(h) - 3)
  V <- vcov(fit)
  expect_identical(rownames(V), names(coef(fit)))
  expect_true(all(diag(V) > 0))
})

test_that("expected_height() gives the heights the engine scores, and posteriors under the factors sum to 1", {
  ev <- kit_evidence()
  h <- hypothesis(ev, 2, known = c("K1", "K3"), degradation = TRUE, efficiency = TRUE,
                  stutter = "allele")
  par <- list(mx = c(0.65, 0.35), mu = 2200, scale = 18, stutter = c(-0.03, 0.008),
              beta = c(0.8, 0.6), efficiency = c(1.2, 0.9, 0.75))
  # With every genotype known, the marker's likelihood is that of the
  # expected heights alone: densities, below-threshold probabilities and the
  # no-drop-in factor.
  check_known <- function(h, par) {
    got <- attr(loglik_hypothesis(h, par, threads = 1), "per_marker")
    for (m in seq_along(h$markers)) {
      mk <- h$markers[[m]]
      dose <- kestrova:::dose_matrix(mk, unname(mk$known[c("K1", "K3")]))
      E <- kestrova:::expected_height(h, par, m, dose)
      obs <- numeric(length(E))
      obs[mk$obs_allele + 1] <- mk$obs_height
      seen <- obs > 0 & E > 0
      unseen <- obs == 0 & E > 0
      din <- obs > 0 & E == 0
      want <- sum(dgamma(obs[seen], shape = E[seen] / par$scale, scale = par$scale, log = TRUE)) +
        sum(pgamma(50, shape = E[unseen] / par$scale, scale = par$scale, log.p = TRUE)) +
        if (any(din)) sum(log(0.05 * mk$freq[din] * 0.01 * exp(-0.01 * (obs[din] - 50))))
        else log(0.95)
      expect_equal(unname(got[m]), want, tolerance = 1e-12)
    }
  }
  check_known(h, par)
  # The same with forward stutter on top: its share arrives at the allele one
  # repeat longer, carrying the degradation of the allele it comes from.
  hf <- hypothesis(ev, 2, known = c("K1", "K3"), degradation = TRUE, efficiency = TRUE,
                   stutter = "allele", forward_stutter = TRUE)
  check_known(hf, c(par, list(forward = 0.02)))
  hd <- hypothesis(ev, 2, known = "K1", degradation = TRUE, efficiency = TRUE)
  post <- kestrova:::genotype_posteriors(hd, modifyList(par, list(stutter = 0.06)))
  sums <- vapply(post[[2]], sum, 1)
  expect_equal(unname(sums), rep(1, 3), tolerance = 1e-10)
})

test_that("a mixture simulated with degradation is fitted with its beta within a few standard errors", {
  freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  markers <- c("D3S1358", "VWA", "D16S539", "D2S1338", "D8S1179", "D21S11", "D18S51", "FGA")
  set.seed(7)
  sim <- kestrova:::simulate_degraded_mixture(freqs, markers, "SGM_Plus_v2", mx = c(0.7, 0.3),
                                              beta = c(0.8, 0.5), mu = 2500, scale = 15,
                                              stutter = 0.06, threshold = 50)
  ev <- suppressMessages(prepare_evidence(sim$peaks, freqs, sim$refs, threshold = 50,
                                          kit = "SGM_Plus_v2", markers = markers))
  fit <- suppressWarnings(fit_hypothesis(hypothesis(ev, 2, known = c("C1", "C2"),
                                                    degradation = TRUE), n_starts = 2, seed = 1))
  se <- sqrt(diag(vcov(fit)))[c("beta.C1", "beta.C2")]
  expect_true(all(abs(fit$par$beta - c(0.8, 0.5)) < 3 * se))
  # The minor contributor degrades more, and the data say so.
  expect_lt(fit$par$beta[2] + 2 * se[2], 1)
})

test_that("the report's recipe rebuilds the kit, the thresholds and the height settings", {
  ex <- example_case_files()
  keep <- c("D16S539", "D3S1358", "D2S1338")
  peaks <- ex$peaks[ex$peaks$marker %in% keep, ]
  refs <- ex$refs[ex$refs$marker %in% keep, ]
  freqs <- ex$freqs
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, kit = "SGM_Plus_v2", markers = keep,
                                          threshold = c(D16S539 = 60, D3S1358 = 50, D2S1338 = 70)))
  fit <- function(known) suppressWarnings(fit_hypothesis(
    hypothesis(ev, 2, known = known, degradation = TRUE, efficiency = TRUE, stutter = "marker"),
    n_starts = 1, seed = 2))
  hp <- fit(c("K1", "K3"))
  hd <- fit("K1")
  code <- kestrova:::reproduce_code(hp, hd)
  env <- list2env(list(peaks = peaks, freqs = freqs, refs = refs))
  values <- suppressMessages(lapply(parse(text = code), eval, envir = env))
  got <- vapply(Filter(function(v) !is.null(attr(v, "per_marker")), values), as.numeric, 1)
  expect_equal(got, c(as.numeric(hp$loglik), as.numeric(hd$loglik)), tolerance = 1e-9)
})
