# Real laboratory profiles: typed markers without peaks, peaks masked as
# artefacts and saturated peaks, each term against a brute-force sum over
# the contributors' genotype combinations written here.

# Two small markers: A with alleles 10-13 (12 seen tall enough to saturate,
# 11 a plausible stutter of 12, 13.2 a spike off the table), B with three
# alleles and no peak at all.
lab_freqs <- data.frame(marker = c(rep("A", 4), rep("B", 3)),
                        allele = c("10", "11", "12", "13", "7", "8", "9"),
                        frequency = c(0.2, 0.3, 0.35, 0.15, 0.5, 0.3, 0.2))
lab_refs <- data.frame(person = c("K1", "K1"), marker = c("A", "B"),
                       allele1 = c("12", "7"), allele2 = c("13", "8"))
lab_peaks <- data.frame(marker = "A", allele = c("11", "12", "13", "13.2"),
                        height = c(90, 2600, 700, 400),
                        artefact = c(FALSE, FALSE, FALSE, TRUE))

lab_evidence <- function(peaks = lab_peaks, saturation = Inf, ...)
  suppressWarnings(suppressMessages(
    prepare_evidence(peaks, lab_freqs, lab_refs, threshold = 50, markers = c("A", "B"),
                     saturation = saturation, ...)))

# The marker's log-likelihood summed over every genotype combination of the
# unknowns: gamma or normal heights with back stutter, drop-in with a rate;
# positions in `masked` have term 1 and no drop-in, a peak at or above `sat`
# is P(Y >= sat) (a drop-in the drop-in law's probability of reaching sat).
lab_brute <- function(mk, known_rows, nC, par, threshold, dropin, rate, peak = "gamma",
                      masked = integer(), sat = Inf, bar = integer()) {
  nA <- length(mk$alleles)
  obs <- numeric(nA)
  obs[mk$obs_allele + 1] <- mk$obs_height
  v <- suppressWarnings(as.numeric(mk$alleles))
  parent <- vapply(v, function(t) { j <- which(abs(v - (t + 1)) < 1e-6); if (length(j)) j else NA }, 1)
  carried <- which(mk$type != "stutter")
  u <- nC - length(known_rows)
  grid <- as.matrix(expand.grid(rep(list(seq_len(nrow(mk$geno))), max(u, 1))))
  if (u == 0) grid <- grid[1, , drop = FALSE]
  sd <- sqrt(par$scale * par$mu)
  total <- 0
  for (r in seq_len(nrow(grid))) {
    # `bar`: positions no unknown may carry.
    if (u > 0 && any((mk$geno[grid[r, ], ] + 1) %in% bar)) next
    rows <- c(known_rows + 1, if (u > 0) grid[r, ])
    X <- numeric(nA)
    for (c in seq_len(nC)) for (a in mk$geno[rows[c], ] + 1) X[a] <- X[a] + par$mx[c]
    Xp <- ifelse(is.na(parent), 0, X[ifelse(is.na(parent), 1, parent)])
    E <- (X * (1 - par$stutter) + Xp * par$stutter) * par$mu / 2
    lf <- 0
    din <- FALSE
    for (i in seq_len(nA)) {
      if (i %in% masked) next
      y <- obs[i]
      if (y > 0 && y >= sat) {
        if (E[i] > 0) lf <- lf + if (peak == "gamma")
          pgamma(sat, shape = E[i] / par$scale, scale = par$scale, lower.tail = FALSE, log.p = TRUE)
          else pnorm(sat, E[i], sd, lower.tail = FALSE, log.p = TRUE)
        else { lf <- lf + log(dropin * mk$freq[i]) - rate * (sat - threshold); din <- TRUE }
      } else if (y > 0) {
        if (E[i] > 0) lf <- lf + if (peak == "gamma")
          dgamma(y, shape = E[i] / par$scale, scale = par$scale, log = TRUE)
          else dnorm(y, E[i], sd, log = TRUE)
        else {
          # Without a rate drop-in peaks have no height law.
          lf <- lf + log(dropin * mk$freq[i]) + if (rate > 0) log(rate) - rate * (y - threshold) else 0
          din <- TRUE
        }
      } else if (E[i] > 0) {
        lf <- lf + if (peak == "gamma") pgamma(threshold, shape = E[i] / par$scale, scale = par$scale, log.p = TRUE)
                   else pnorm(threshold, E[i], sd, log.p = TRUE)
      }
    }
    if (!din) lf <- lf + log(1 - dropin)
    gp <- if (u > 0) prod(mk$geno_prob[grid[r, ]]) else 1
    total <- total + gp * exp(lf)
  }
  log(total)
}

# The drop-out model without heights: a carried position shows its peak
# with 1 - P (P: every copy dropped out), a peak nothing carries is a drop-in.
lab_brute_drop <- function(mk, known_rows, nC, dropout, dropin, masked = integer()) {
  nA <- length(mk$alleles)
  seen <- tabulate(mk$obs_allele + 1, nA) > 0
  u <- nC - length(known_rows)
  grid <- as.matrix(expand.grid(rep(list(seq_len(nrow(mk$geno))), max(u, 1))))
  if (u == 0) grid <- grid[1, , drop = FALSE]
  total <- 0
  for (r in seq_len(nrow(grid))) {
    rows <- c(known_rows + 1, if (u > 0) grid[r, ])
    P <- rep(1, nA)
    D <- numeric(nA)
    for (c in seq_len(nC)) for (a in mk$geno[rows[c], ] + 1) {
      P[a] <- P[a] * dropout[c]
      D[a] <- D[a] + 1
    }
    f <- 1
    din <- FALSE
    for (i in setdiff(seq_len(nA), masked)) {
      if (D[i] > 0) f <- f * if (seen[i]) 1 - P[i] else P[i]
      else if (seen[i]) { f <- f * dropin * mk$freq[i]; din <- TRUE }
    }
    if (!din) f <- f * (1 - dropin)
    total <- total + (if (u > 0) prod(mk$geno_prob[grid[r, ]]) else 1) * f
  }
  log(total)
}

per_marker <- function(h, par) attr(loglik_hypothesis(h, par, threads = 1), "per_marker")

test_that("artefacts, saturated peaks and markers without peaks match the brute-force sum", {
  cases <- expand.grid(nC = 1:3, known = c(FALSE, TRUE), peak = c("gamma", "normal"),
                       sat = c(Inf, 2000), rate = c(0.01, 0), art = c("13.2", "12 13.2"),
                       stringsAsFactors = FALSE)
  cases <- cases[cases$nC > cases$known, ]
  # Keep the table small: every combination of contributors and peak law,
  # the other settings on a rotating subset.
  cases <- cases[seq_len(nrow(cases)) %% 3 == 0 | cases$nC == 3, ]
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    # The spike off the table, or with it the saturated 12 masked too (a
    # masked peak's height is not used even where it saturates).
    ev <- lab_evidence(transform(lab_peaks, artefact = allele %in% strsplit(cs$art, " ")[[1]]),
                       saturation = cs$sat)
    known <- if (cs$known) "K1" else character()
    h <- hypothesis(ev, n_contributors = cs$nC, known = known, peak = cs$peak,
                    dropin_prob = 0.05, dropin_rate = cs$rate, engine = "allelewise")
    mx <- rev(seq_len(cs$nC)) / sum(seq_len(cs$nC))
    par <- list(mx = mx, mu = 3000, scale = 40, stutter = 0.06)
    got <- per_marker(h, par)
    want <- vapply(h$markers, function(mk) {
      masked <- if (is.null(mk$obs_artefact)) integer() else mk$obs_allele[mk$obs_artefact] + 1
      lab_brute(mk, unname(mk$known[known]), cs$nC, par, 50, 0.05, cs$rate, cs$peak,
                masked = masked, sat = cs$sat)
    }, 1)
    expect_equal(unname(got), unname(want), tolerance = 1e-10,
                 label = sprintf("case %s", paste(cs, collapse = "/")))
  }
})

test_that("the drop-out model masks artefacts and takes markers without peaks", {
  ev <- lab_evidence()
  for (nC in 1:3) {
    h <- hypothesis(ev, n_contributors = nC, known = "K1", model = "drop", peak = "none",
                    dropin_prob = 0.05)
    d <- seq(0.2, 0.6, length.out = nC)
    got <- per_marker(h, list(dropout = d))
    want <- vapply(h$markers, function(mk)
      lab_brute_drop(mk, unname(mk$known["K1"]), nC, d, 0.05,
                     masked = if (is.null(mk$obs_artefact)) integer() else mk$obs_allele[mk$obs_artefact] + 1), 1)
    expect_equal(unname(got), unname(want), tolerance = 1e-10)
  }
})

test_that("a marker without peaks gives the same value through every engine", {
  ev <- lab_evidence(peaks = lab_peaks[1:3, c("marker", "allele", "height")])
  par <- list(mx = c(0.6, 0.4), mu = 3000, scale = 40, stutter = 0.06)
  v <- vapply(c("allelewise", "enumerate"), function(e)
    per_marker(hypothesis(ev, 2, known = "K1", engine = e, pool = TRUE), par)[["B"]], 1)
  mk <- hypothesis(ev, 2, known = "K1", pool = TRUE)$markers$B
  expect_equal(unname(v), rep(lab_brute(mk, unname(mk$known["K1"]), 2, par, 50, 0.05, 0.01), 2),
               tolerance = 1e-10)
  d <- c(0.3, 0.5)
  w <- vapply(c("allelewise", "enumerate"), function(e)
    per_marker(hypothesis(ev, 2, known = "K1", model = "drop", peak = "none", engine = e,
                          pool = TRUE), list(dropout = d))[["B"]], 1)
  expect_equal(unname(w), rep(lab_brute_drop(mk, unname(mk$known["K1"]), 2, d, 0.05), 2),
               tolerance = 1e-10)
})

test_that("with nothing masked or saturated the numbers are today's, bit for bit", {
  plain <- lab_evidence(peaks = lab_peaks[, c("marker", "allele", "height")])
  marked <- lab_evidence(peaks = transform(lab_peaks, artefact = FALSE), saturation = 1e6)
  par <- list(mx = c(0.6, 0.4), mu = 3000, scale = 40, stutter = 0.06)
  for (eng in c("allelewise", "enumerate")) {
    a <- hypothesis(plain, 2, known = "K1", engine = eng)
    b <- hypothesis(marked, 2, known = "K1", engine = eng)
    expect_identical(b$compiled, a$compiled)
    expect_identical(per_marker(b, par), per_marker(a, par))
  }
})

test_that("what only the allele-wise sum evaluates is refused by enumeration", {
  ev <- lab_evidence()
  expect_error(hypothesis(ev, 2, known = "K1", engine = "enumerate"),
               "marker A has peaks masked as artefacts, which only the allele-wise sum evaluates")
  sat <- lab_evidence(peaks = lab_peaks[1:3, c("marker", "allele", "height")], saturation = 2000)
  expect_error(hypothesis(sat, 2, known = "K1", model = "drop", peak = "normal"),
               "marker A has saturated peaks.*does not factor over alleles")
  h <- hypothesis(ev, 2, known = "K1")
  expect_identical(h$spec$engine, "allelewise")
})

test_that("a spike masked as an artefact leaves the likelihood as without it", {
  ex <- lab_peaks[1:3, c("marker", "allele", "height")]
  spiked <- rbind(ex, data.frame(marker = "A", allele = "13.2", height = 5000))
  masked <- transform(spiked, artefact = allele == "13.2")
  par <- list(mx = c(0.6, 0.4), mu = 3000, scale = 40, stutter = 0.06)
  ll <- function(p) per_marker(hypothesis(lab_evidence(peaks = p), 2, known = "K1"), par)
  expect_equal(ll(masked), ll(ex), tolerance = 1e-12)
  expect_lt(ll(spiked)[["A"]], ll(ex)[["A"]] - 5)
})

test_that("typed markers: the kit's list, markers without frequencies, untyped references", {
  # SGM Plus's markers on the example case: every one with frequencies.
  ex <- example_case_files()
  keep <- ex$peaks$marker != "D3S1358"
  ev <- suppressWarnings(suppressMessages(
    prepare_evidence(ex$peaks[keep, ], ex$freqs, ex$refs, threshold = 50, kit = "SGM_Plus_v2")))
  expect_true("D3S1358" %in% names(ev$markers))
  expect_length(ev$markers$D3S1358$obs_height, 0)
  expect_message(suppressWarnings(
    prepare_evidence(ex$peaks[keep, ], ex$freqs, ex$refs, threshold = 50, kit = "SGM_Plus_v2")),
    "typed marker without any peak at or above the threshold \\(every allele dropped out\\): D3S1358")
  # Without a list, the references' D3S1358 is left out with a warning.
  expect_warning(ev2 <- suppressMessages(prepare_evidence(ex$peaks[keep, ], ex$freqs, ex$refs,
                                                          threshold = 50)),
                 "marker D3S1358 of `refs` left out: not in the profile")
  expect_false("D3S1358" %in% names(ev2$markers))
  # A kit marker without frequencies is left out with a message.
  fq <- ex$freqs[ex$freqs$marker != "D3S1358", ]
  rf <- ex$refs[ex$refs$marker != "D3S1358", ]
  expect_message(ev3 <- suppressWarnings(prepare_evidence(ex$peaks[keep, ], fq, rf, threshold = 50,
                                                          kit = "SGM_Plus_v2")),
                 "marker D3S1358 of the kit left out: no frequencies")
  expect_false("D3S1358" %in% names(ev3$markers))
  # Peaks at a marker outside an explicit list are left out with a warning.
  w <- character()
  withCallingHandlers(suppressMessages(prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = 50,
                                                        markers = "vWA")),
                      warning = function(e) { w <<- c(w, conditionMessage(e)); invokeRestart("muffleWarning") })
  expect_match(w, "peaks at markers .* left out: not among the typed markers", all = FALSE)
  expect_match(w, "of `refs` left out: not in the profile", all = FALSE)
})

test_that("bad artefact, saturation and marker arguments are refused naming them", {
  bad <- list(
    list(peaks = transform(lab_peaks, artefact = NA), msg = "`peaks\\$artefact` must be TRUE or FALSE"),
    list(peaks = transform(lab_peaks, artefact = "yes"), msg = "`peaks\\$artefact` must be TRUE or FALSE"),
    list(saturation = 40, msg = "`saturation` must lie above the detection threshold, not 40 at A"),
    list(saturation = c(Z = 3000), msg = "`saturation` names Z, not typed markers"),
    list(saturation = c(1000, 2000), msg = "`saturation` has 2 unnamed numbers"),
    list(saturation = "high", msg = "`saturation` must be one number of RFU"),
    list(markers = NA_character_, msg = "`markers` must name the typed markers, not NA"))
  for (b in bad) {
    args <- modifyList(list(peaks = lab_peaks, saturation = Inf), b[names(b) != "msg"])
    expect_error(suppressWarnings(suppressMessages(
      prepare_evidence(args$peaks, lab_freqs, lab_refs, threshold = 50,
                       markers = if (is.null(args$markers)) c("A", "B") else args$markers,
                       saturation = args$saturation))), b$msg)
  }
})

test_that("the evidence lists its masked peaks and its saturation", {
  out <- capture.output(print(lab_evidence(saturation = c(A = 2000))))
  expect_match(out, "peaks masked as artefacts: A 13.2 \\(400\\)", all = FALSE)
  expect_match(out, "saturation \\(RFU\\): A 2000, B Inf", all = FALSE)
})

test_that("peak diagnostics: posteriors and masking against the brute-force sums", {
  pk <- rbind(lab_peaks[1:3, c("marker", "allele", "height")],
              data.frame(marker = "B", allele = c("7", "8", "9"), height = c(1400, 1350, 1300)))
  ev <- lab_evidence(peaks = pk)
  fit <- function(...) suppressWarnings(fit_hypothesis(hypothesis(ev, ...), n_starts = 1, seed = 1))
  hp <- fit(2, known = "K1")
  hd <- fit(2)
  d <- peak_diagnostics(hp, hd)
  expect_s3_class(d, "kestrova_peak_diagnostics")
  expect_identical(paste(d$marker, d$allele), paste(pk$marker, pk$allele))
  brute <- function(f, m, ...) {
    mk <- f$hypothesis$markers[[m]]
    lab_brute(mk, unname(mk$known[f$hypothesis$known]), 2, f$par, 50, 0.05, 0.01, ...)
  }
  for (r in seq_len(nrow(d))) {
    mk <- hp$hypothesis$markers[[d$marker[r]]]
    i <- match(d$allele[r], mk$alleles)
    parent <- which(mk$stutter == i)
    typed <- i %in% (mk$geno[mk$known[["K1"]] + 1, ] + 1)
    L <- brute(hp, d$marker[r])
    want_allelic <- if (typed) 1 else 1 - exp(brute(hp, d$marker[r], bar = i) - L)
    # Probabilities near 0 come as 1 - (1 - p): compared on the absolute scale.
    expect_lt(abs(d$p_allelic[r] - want_allelic), 1e-10, label = d$allele[r])
    carried <- any(c(i, parent) %in% (mk$geno[mk$known[["K1"]] + 1, ] + 1))
    want_dropin <- if (carried) 0 else exp(brute(hp, d$marker[r], bar = c(i, parent)) - L)
    expect_lt(abs(d$p_dropin[r] - want_dropin), 1e-10, label = d$allele[r])
    want_delta <- ((brute(hp, d$marker[r], masked = i) - L) -
                     (brute(hd, d$marker[r], masked = i) - brute(hd, d$marker[r]))) / log(10)
    expect_equal(d$delta_log10_lr[r], want_delta, tolerance = 1e-8, label = d$allele[r])
  }
  # 11 at 90 RFU beside K1's 12 is its stutter; the tall 9 at B, a repeat
  # above K1's 8, is U1's.
  expect_match(d$explanation[d$allele == "11"], "^stutter of 12 \\(back\\)$")
  expect_identical(d$explanation[d$marker == "B" & d$allele == "9"], "allele")
})

test_that("an allele a reference lacks is flagged as a drop-in that behaves as an allele", {
  pk <- rbind(lab_peaks[1:3, c("marker", "allele", "height")],
              data.frame(marker = "B", allele = c("7", "8", "9"), height = c(1400, 1350, 1300)))
  ev <- lab_evidence(peaks = pk)
  hp <- suppressWarnings(fit_hypothesis(hypothesis(ev, 1, known = "K1"), n_starts = 1, seed = 1))
  d <- peak_diagnostics(hp)
  row <- d[d$marker == "B" & d$allele == "9", ]
  expect_identical(row$explanation, "drop-in")
  expect_true(row$flagged)
  expect_identical(row$note, "behaves as an allele of a contributor: check the references")
  expect_true(all(is.na(d$delta_log10_lr)))
  expect_false(any(d$flagged[d$marker == "A"]))
  out <- capture.output(print(hp))
  expect_match(out, "flagged peaks \\(peak_diagnostics\\(\\)\\): B 9 \\(1300 RFU, drop-in\\)", all = FALSE)
  # A masked peak is listed as such and not scored.
  masked <- lab_evidence(peaks = transform(pk, artefact = marker == "B" & allele == "9"))
  hm <- suppressWarnings(fit_hypothesis(hypothesis(masked, 1, known = "K1"), n_starts = 1, seed = 1))
  dm <- peak_diagnostics(hm)
  expect_identical(dm$explanation[dm$allele == "9"], "masked as an artefact")
  expect_false(any(dm$flagged))
  expect_error(peak_diagnostics(hp, flag_height = -1), "`flag_height` must be one non-negative number")
  expect_error(peak_diagnostics(hp$hypothesis), "`fit` must come from fit_hypothesis()")
})

test_that("an enumerating fit's diagnostics are the brute-force sums and the allele-wise fit's", {
  pk <- rbind(lab_peaks[1:3, c("marker", "allele", "height")],
              data.frame(marker = "B", allele = c("7", "8", "9"), height = c(1400, 1350, 1300)))
  ev <- lab_evidence(peaks = pk)
  fit <- function(...) suppressWarnings(fit_hypothesis(hypothesis(ev, ...), n_starts = 1, seed = 1))
  hp <- fit(2, known = "K1", engine = "enumerate")
  hd <- fit(2, engine = "enumerate")
  d <- peak_diagnostics(hp, hd)
  brute <- function(f, m, ...) {
    mk <- f$hypothesis$markers[[m]]
    lab_brute(mk, unname(mk$known[f$hypothesis$known]), 2, f$par, 50, 0.05, 0.01, ...)
  }
  for (r in seq_len(nrow(d))) {
    m <- d$marker[r]
    mk <- hp$hypothesis$markers[[m]]
    i <- match(d$allele[r], mk$alleles)
    k1 <- mk$geno[mk$known[["K1"]] + 1, ] + 1
    parent <- which(mk$stutter == i)
    L <- brute(hp, m)
    want_allelic <- if (i %in% k1) 1 else 1 - exp(brute(hp, m, bar = i) - L)
    expect_lt(abs(d$p_allelic[r] - want_allelic), 1e-10, label = d$allele[r])
    want_dropin <- if (any(c(i, parent) %in% k1)) 0 else exp(brute(hp, m, bar = c(i, parent)) - L)
    expect_lt(abs(d$p_dropin[r] - want_dropin), 1e-10, label = d$allele[r])
    want_delta <- ((brute(hp, m, masked = i) - L) -
                     (brute(hd, m, masked = i) - brute(hd, m))) / log(10)
    expect_equal(d$delta_log10_lr[r], want_delta, tolerance = 1e-8, label = d$allele[r])
  }
  expect_false(anyNA(unclass(d)[c("p_allelic", "p_dropin", "delta_log10_lr")]))
  # The allele-wise fits of the same model on the same (pooled) positions,
  # at the enumerating fits' parameters, say the same.
  ap <- fit(2, known = "K1", pool = TRUE)
  ad <- fit(2, pool = TRUE)
  ap$par <- hp$par
  ad$par <- hd$par
  da <- peak_diagnostics(ap, ad)
  for (col in c("p_allelic", "p_stutter", "p_dropin", "delta_log10_lr", "delta_log10_lik"))
    expect_lt(max(abs(da[[col]] - d[[col]])), 1e-10, label = col)
  expect_identical(da$explanation, d$explanation)
  expect_match(capture.output(print(d)), "diagnosed by the allele-wise sum at its parameters", all = FALSE)
})

test_that("the drop-out model's normal law: allelic posteriors by sums, masking not computed and said why", {
  pk <- rbind(lab_peaks[1:3, c("marker", "allele", "height")],
              data.frame(marker = "B", allele = c("7", "8", "9"), height = c(1400, 1350, 1300)))
  ev <- lab_evidence(peaks = pk)
  fit <- function(...) suppressWarnings(fit_hypothesis(hypothesis(ev, ..., model = "drop"),
                                                       n_starts = 1, seed = 1))
  for (f in list(fit(2, known = "K1"), fit(2))) {
    h <- f$hypothesis
    expect_identical(h$spec$engine, "enumerate")
    d <- peak_diagnostics(f)
    # The drop-out model's likelihood of the marker summed over the
    # unknowns' genotypes, those carrying position `bar` left out.
    brute <- function(mk, bar = integer()) {
      known <- unname(mk$known[h$known])
      keep <- which(!apply(mk$geno + 1, 1, function(g) any(g %in% bar)))
      keep <- union(keep, known + 1)
      dm <- drop_marker(mk$freq, mk$obs_allele, mk$obs_height,
                        c(match(known + 1, keep) - 1, rep(-1, 2 - length(known))),
                        geno = mk$geno[keep, , drop = FALSE], gp = mk$geno_prob[keep])
      drop_reference(list(dm), f$par$mx, f$par$scale, f$par$dropout, dropin = h$spec$dropin_prob,
                     noPeak = h$spec$no_peak_height)
    }
    for (r in seq_len(nrow(d))) {
      mk <- h$markers[[d$marker[r]]]
      i <- match(d$allele[r], mk$alleles)
      typed <- length(h$known) && i %in% (mk$geno[mk$known[["K1"]] + 1, ] + 1)
      want <- if (typed) 1 else 1 - brute(mk, i) / brute(mk)
      expect_lt(abs(d$p_allelic[r] - want), 1e-10, label = d$allele[r])
    }
    expect_true(all(is.na(d$delta_log10_lik)))
    out <- capture.output(print(d))
    expect_match(out, "masking not computed: .*normal law on relative heights", all = FALSE)
    expect_match(capture.output(print(f)), "peak diagnostics: masking not computed", all = FALSE)
  }
})

test_that("the simulator reports saturated peaks at the limit and the PITs leave masked peaks out", {
  ev <- lab_evidence(saturation = 2000)
  h <- hypothesis(ev, 2, known = "K1")
  par <- list(mx = c(0.7, 0.3), mu = 6000, scale = 40, stutter = 0.06)
  p <- simulate_profile(h, par, seed = 3)
  expect_true(all(p$height <= 2000))
  expect_true(any(p$height == 2000))
  # Prepared again with the same limit, the clipped peaks are saturated.
  again <- hypothesis(lab_evidence(peaks = p, saturation = 2000), 2, known = "K1")
  expect_true(length(kestrova:::saturated_positions(again$markers$A)) > 0)
  pits <- kestrova:::position_pits(h, par)
  expect_false(any(pits$marker == "A" & pits$allele == "13.2"))
  expect_true(all(pits$pit >= 0 & pits$pit <= 1))
})

test_that("a known contributor must be typed at every typed marker of the allele-wise sum", {
  ev <- lab_evidence(peaks = lab_peaks[1:3, c("marker", "allele", "height")])
  ev_refs <- suppressWarnings(suppressMessages(prepare_evidence(
    lab_peaks[1:3, c("marker", "allele", "height")], lab_freqs, lab_refs[1, ],
    threshold = 50, markers = c("A", "B"))))
  expect_error(hypothesis(ev_refs, 2, known = "K1"),
               "`known` names K1, not typed at marker B")
  expect_s3_class(hypothesis(ev, 2, known = "K1"), "kestrova_hypothesis")
})

test_that("the application's data step masks the peaks it is given and takes a saturation", {
  ex <- suppressMessages(kestrova:::load_example(50, artefacts = "d2s1338 16, VWA 19",
                                                 saturation = kestrova:::page_saturation(NA)))
  m <- kestrova:::masked_peaks(ex$evidence)
  expect_identical(paste(m$marker, m$allele), c("D2S1338 16", "VWA 19"))
  expect_null(ex$evidence$saturation)
  sat <- suppressMessages(kestrova:::load_example(50, saturation = kestrova:::page_saturation(800)))
  expect_true(all(sat$evidence$saturation == 800))
  expect_error(kestrova:::load_example(50, artefacts = "D2S1338 99"),
               "`artefacts` names D2S1338 99, not a peak of the profile")
  expect_error(kestrova:::load_example(50, artefacts = "D2S1338"),
               "`artefacts` must list peaks as \"marker allele\"")
})

test_that("the report lists masked and flagged peaks and its recipe masks them again", {
  pk <- rbind(lab_peaks, data.frame(marker = "B", allele = c("7", "8", "9"),
                                    height = c(1400, 1350, 1300), artefact = FALSE))
  ev <- lab_evidence(peaks = pk)
  hp <- suppressWarnings(fit_hypothesis(hypothesis(ev, 1, known = "K1"), n_starts = 1, seed = 1))
  hd <- suppressWarnings(fit_hypothesis(hypothesis(ev, 1), n_starts = 1, seed = 1))
  file <- tempfile(fileext = ".html")
  suppressWarnings(case_report(hp, hd, file))
  html <- paste(readLines(file), collapse = "\n")
  expect_match(html, "Peaks masked as artefacts")
  expect_match(html, "Flagged peaks")
  code <- kestrova:::reproduce_code(hp, hd)
  expect_match(code[1], "peaks$artefact <- paste(peaks$marker, peaks$allele) %in% \"A 13.2\"", fixed = TRUE)
  # The recipe run on the inputs as given gives the fitted log-likelihoods.
  env <- new.env()
  env$peaks <- pk[, c("marker", "allele", "height")]
  env$freqs <- lab_freqs
  env$refs <- lab_refs
  for (line in code[!grepl("^loglik_hypothesis", code)])
    suppressWarnings(suppressMessages(eval(parse(text = line), env)))
  expect_equal(as.numeric(loglik_hypothesis(env$hp, hp$par)), as.numeric(hp$loglik), tolerance = 1e-12)
  expect_identical(kestrova:::masked_peaks(ev), data.frame(marker = "A", allele = "13.2", height = 400))
})

test_that("a person of interest with a fitted share near zero is reported", {
  ev <- lab_evidence()
  hp <- suppressWarnings(fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 1, seed = 1))
  hp$par$mx <- c(0.004, 0.996)  # as a fit that gave K1 almost nothing
  d <- peak_diagnostics(hp)
  expect_equal(attr(d, "low_share"), c(K1 = 0.004))
  expect_match(capture.output(print(d)), "K1: fitted share near zero \\(0.004\\)", all = FALSE)
  expect_length(attr(peak_diagnostics(hp, low_share = 0.001), "low_share"), 0)
})

test_that("the native entry refuses bad artefact and saturation flags before any work", {
  h <- hypothesis(lab_evidence(saturation = 2000), 2, known = "K1")
  par <- kestrova:::native_par(h, list(mx = c(0.6, 0.4), mu = 3000, scale = 40, stutter = 0.06),
                               seq_along(h$markers))
  call <- function(prep) .Call(kestrova:::kestrova_allelewise, prep, par, 1L)
  expect_length(call(h$compiled), 2)
  bad <- function(field, value, msg) {
    prep <- h$compiled
    prep$markers[[1]][[field]] <- value
    expect_error(call(prep), msg, fixed = TRUE)
  }
  n <- length(h$compiled$markers[[1]]$height)
  bad("masked", rep(2L, n), "`prep$markers[[1]]$masked` holds 2 at position 1: it must be 0 or 1")
  bad("masked", c(1L, integer(n - 1)), "`prep$markers[[1]]$masked` flags position 1, which shows no peak")
  bad("saturated", rep(1, n), "`prep$markers[[1]]$saturated` must be an integer vector")
  bad("masked", 1L, "`prep$markers[[1]]$masked` must be an integer vector of length")
})

test_that("a spike added to a real profile and masked gives back the LR without it", {
  x <- function(f) system.file("extdata", f, package = "kestrova")
  q <- function(e) suppressWarnings(suppressMessages(e))
  peaks <- q(read_peaks(x("strvalidator_set5.csv"), samples = "10-A2_F2.2"))
  refs <- q(read_references(x(c("strvalidator_ref51.csv", "strvalidator_ref52.csv"))))
  freqs <- q(read_frequencies(x("strvalidator_database_ESX17Hill_SGMNorway.txt"),
                              population = "ESX 17 Hill"))
  # A spike between two alleles of the table, far from any stutter position.
  spike <- peaks[1, ]
  spike$marker <- "D3S1358"; spike$allele <- "12.2"; spike$height <- 4000
  spiked <- rbind(peaks, spike)
  lr <- function(p) {
    ev <- q(prepare_evidence(p, freqs, refs, threshold = 50, kit = "ESX17"))
    fit <- function(k) q(fit_hypothesis(hypothesis(ev, 2, known = k), n_starts = 2, seed = 1))
    log10_lr(fit(c("A2", "F2")), fit("A2"))
  }
  plain <- lr(peaks)
  expect_equal(lr(transform(spiked, artefact = seq_len(nrow(spiked)) == nrow(spiked))), plain,
               tolerance = 1e-6)
  expect_lt(lr(spiked), plain - 1)
})

test_that("a marker whose only peaks were set aside is typed and without peaks", {
  pk <- rbind(lab_peaks[1:3, c("marker", "allele", "height")],
              data.frame(marker = "B", allele = "OL", height = 900))
  ev <- lab_evidence(peaks = pk)
  expect_identical(names(ev$markers), c("A", "B"))
  expect_length(ev$markers$B$obs_height, 0)
})

test_that("the plot of expected heights draws a fit with masked and saturated peaks", {
  ev <- lab_evidence(saturation = 2000)
  fit <- suppressWarnings(fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 1, seed = 1))
  file <- tempfile(fileext = ".png")
  plot(fit, file = file)
  expect_gt(file.size(file), 1000)
})

test_that("a masked peak in the forward walk has terms of 1, not those of a position without a peak", {
  # The forward walk keeps the terms of positions without a peak and
  # without known copies for the marker's other such positions; a masked
  # peak (8, not carried by K1) is none of them.
  freqs <- data.frame(marker = "A", allele = as.character(8:14),
                      frequency = c(0.1, 0.15, 0.2, 0.15, 0.15, 0.15, 0.1))
  refs <- data.frame(person = "K1", marker = "A", allele1 = "10", allele2 = "13")
  peaks <- data.frame(marker = "A", allele = c("8", "10", "13", "12", "9"),
                      height = c(300, 1500, 1400, 120, 500), artefact = c(TRUE, FALSE, FALSE, FALSE, FALSE))
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))
  for (k in 2:3) {
    h <- hypothesis(ev, k, known = "K1", forward_stutter = TRUE)
    par <- list(mx = c(0.6, rep(0.4 / (k - 1), k - 1)), mu = 3000, scale = 20, stutter = 0.07, forward = 0.02)
    mk <- h$markers[[1]]
    ref <- stutter_marker_logref(mk, unname(mk$known["K1"]), k, par, 50, h$spec$dropin_prob, h$spec$dropin_rate,
                                 masked = mk$alleles == "8")
    expect_lt(abs(as.numeric(loglik_hypothesis(h, par)) - ref), 1e-10, label = sprintf("%d contributors", k))
  }
})
