# The model's formulas as the simulator and the PITs use them, against
# references written here (R's gamma and normal laws, expected heights from
# the alleles' values), with a detection threshold per marker.

thresholds <- c(D3S1358 = 50, VWA = 150, D8S1179 = 80, TH01 = 120, FGA = 60)

uk_freqs <- function() read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))

# MC15's genotypes of K1 and K3 at the markers of `thresholds`, as the
# contributor table of simulate_profile().
mc15_genotypes <- function(persons = c("K1", "K3")) {
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  refs <- mc15_refs(case[case$marker %in% names(thresholds), ], persons)
  data.frame(contributor = refs$person, marker = refs$marker, allele1 = refs$allele1,
             allele2 = refs$allele2)
}

# Expected heights of typed contributors, from the alleles' values: each
# copy gives mu / 2 mx_c, `stutter` of it to the allele one repeat shorter.
reference_expected <- function(mk, rows, mx, mu, stutter) {
  nA <- length(mk$alleles)
  dose <- vapply(rows, function(g) tabulate(mk$geno[g + 1, ] + 1, nA), numeric(nA))
  X <- drop(matrix(dose, nA) %*% mx)
  v <- suppressWarnings(as.numeric(mk$alleles))
  from_longer <- vapply(seq_len(nA), function(i) {
    j <- which(abs(v - (v[i] + 1)) < 1e-6)
    if (length(j) && !is.na(v[i])) X[j[1]] else 0
  }, 1)
  (X * (1 - stutter) + from_longer * stutter) * mu / 2
}

test_that("a simulated profile has no peak below its marker's threshold, and every one above it", {
  freqs <- uk_freqs()
  g <- mc15_genotypes()
  cases <- list(
    list(model = "stutter", peak = "gamma", par = list(mx = c(0.5, 0.3, 0.2), mu = 900, scale = 30,
                                                       stutter = 0.08)),
    list(model = "stutter", peak = "normal", par = list(mx = c(0.5, 0.3, 0.2), mu = 900, scale = 8,
                                                        stutter = 0.08)),
    list(model = "drop", peak = "normal", par = list(mx = c(0.5, 0.3, 0.2), scale = 0.01,
                                                     dropout = c(0.1, 0.2, 0.4))))
  between <- FALSE
  for (cs in cases) for (seed in 1:4) {
    sim <- function(th, dropin) simulate_profile(freqs, cs$par, n_contributors = 3, genotypes = g,
                                                 threshold = th, markers = names(thresholds),
                                                 model = cs$model, peak = cs$peak, dropin = dropin,
                                                 seed = seed)
    # The heights do not depend on the threshold (only which of them are
    # peaks, or, in the drop-out model, their floor): drawn once with a
    # threshold below every height, the peaks of the per-marker thresholds
    # follow by hand.
    low <- sim(1e-3, FALSE)
    per_marker <- sim(thresholds, FALSE)
    th <- thresholds[low$marker]
    want <- if (cs$model == "stutter") low[low$height >= th, ] else
      transform(low, height = pmax(height, th))
    rownames(want) <- NULL
    info <- paste(cs$model, cs$peak, seed)
    expect_equal(per_marker[c("marker", "allele", "height")], want[c("marker", "allele", "height")],
                 info = info)
    expect_identical(attr(per_marker, "genotypes"), attr(low, "genotypes"))
    # With drop-in too: no peak below its marker's threshold.
    with_dropin <- sim(thresholds, TRUE)
    expect_true(all(with_dropin$height >= thresholds[with_dropin$marker]), info = info)
    if (cs$model == "stutter")
      between <- between || any(low$height >= 50 & low$height < thresholds[low$marker])
  }
  # Heights between 50 and a marker's higher threshold were drawn, so the
  # comparison above sees which threshold each marker was given.
  expect_true(between)
  # From a case's hypothesis on evidence with thresholds per marker, and
  # refitted on the simulated profiles (validate_fit()'s bootstrap).
  ev <- mc15_evidence(threshold = thresholds, markers = names(thresholds))
  h <- hypothesis(ev, 3, known = "K1")
  par <- list(mx = c(0.5, 0.3, 0.2), mu = 900, scale = 30, stutter = 0.08)
  for (seed in 1:5) {
    p <- simulate_profile(h, par, seed = seed)
    expect_true(all(p$height >= thresholds[p$marker]), info = seed)
    sev <- kestrova:::simulated_evidence(ev, p)
    expect_identical(sev$threshold, ev$threshold)
  }
})

test_that("the PITs take each marker's own threshold: below-threshold probabilities, peaks, drop-in", {
  ev <- mc15_evidence(threshold = thresholds, markers = names(thresholds))
  rate <- 0.01
  for (peak in c("gamma", "normal")) {
    h <- hypothesis(ev, 2, known = c("K1", "K3"), peak = peak, dropin_prob = 0.05,
                    dropin_rate = rate)
    par <- list(mx = c(0.7, 0.3), mu = 1500, scale = if (peak == "gamma") 20 else 10,
                stutter = 0.08)
    set.seed(4)
    pits <- kestrova:::position_pits(h, par)
    # Below the threshold, peaks' distribution functions and drop-in tails,
    # from R's laws at the marker's own threshold.
    checked <- c(below = 0, peak = 0, dropin = 0)
    for (mk in h$markers) {
      th <- thresholds[[mk$marker]]
      E <- reference_expected(mk, unname(mk$known[c("K1", "K3")]), par$mx, par$mu, par$stutter)
      cdf <- function(x, e) if (peak == "gamma") pgamma(x, shape = e / par$scale, scale = par$scale)
                            else pnorm(x, e, sqrt(par$scale * par$mu))
      p <- pits[pits$marker == mk$marker, ]
      i <- match(p$allele, mk$alleles)
      none <- !p$peak & E[i] > 0
      expect_equal(p$below[none], cdf(th, E[i][none]), tolerance = 1e-10, info = mk$marker)
      seen <- p$peak & E[i] > 0
      expect_equal(p$pit[seen], cdf(p$height[seen], E[i][seen]), tolerance = 1e-9, info = mk$marker)
      dropin <- p$peak & E[i] == 0
      expect_equal(p$upper[dropin], 0.05 * mk$freq[i][dropin] * exp(-rate * (p$height[dropin] - th)),
                   tolerance = 1e-10, info = mk$marker)
      checked <- checked + c(sum(none), sum(seen), sum(dropin))
    }
    # Every kind of position is there to be checked.
    expect_true(all(checked > 0), info = paste(names(checked), checked, collapse = " "))
  }
})

test_that("the expected heights of a marker follow the model's terms one by one", {
  ev <- kit_evidence(threshold = c(D16S539 = 60, D3S1358 = 50, D2S1338 = 70))
  h <- hypothesis(ev, 2, known = c("K1", "K3"), degradation = TRUE, efficiency = TRUE,
                  stutter = "marker", forward_stutter = TRUE)
  par <- list(mx = c(0.65, 0.35), mu = 2000, scale = 15, stutter = c(0.05, 0.09, 0.12),
              beta = c(0.9, 0.6), efficiency = c(1.1, 0.8, 1.3), forward = 0.02)
  s0 <- min(kestrova:::kit_rows(kestrova:::kit_table(), "SGM_Plus_v2")$Size)
  for (m in seq_along(h$markers)) {
    mk <- h$markers[[m]]
    expect_identical(mk$threshold, c(D16S539 = 60, D3S1358 = 50, D2S1338 = 70)[[mk$marker]])
    rows <- unname(mk$known[c("K1", "K3")])
    dose <- kestrova:::dose_matrix(mk, rows)
    v <- suppressWarnings(as.numeric(mk$alleles))
    size <- kit_sizes("SGM_Plus_v2", mk$marker, ifelse(is.na(v), "10", mk$alleles))
    # Per copy at an allele of size s: mx_c beta_c^((s - s0) / 100) mu a_m / 2,
    # of which the marker's stutter share goes one repeat down, the forward
    # share one repeat up.
    want <- numeric(length(mk$alleles))
    for (c in 1:2) for (i in which(dose[, c] > 0)) {
      copy <- dose[i, c] * par$mx[c] * par$beta[c]^((size[i] - s0) / 100) *
        par$mu * par$efficiency[m] / 2
      at <- function(x) which(abs(v - x) < 1e-6)
      want[i] <- want[i] + copy * (1 - par$stutter[m] - par$forward)
      want[at(v[i] - 1)] <- want[at(v[i] - 1)] + copy * par$stutter[m]
      want[at(v[i] + 1)] <- want[at(v[i] + 1)] + copy * par$forward
    }
    expect_equal(kestrova:::expected_height(h, par, m, dose), want, tolerance = 1e-12,
                 info = mk$marker)
  }
})

test_that("the sampling formula gives genotype probabilities that sum to 1 after any counts", {
  ev <- mc15_evidence(markers = c("TH01", "D8S1179"))
  # Pooled positions: the frequencies of the carried alleles sum to 1.
  h <- hypothesis(ev, 3, known = "K1", fst = 0.05, pool = TRUE)
  for (mk in h$markers) {
    G <- nrow(mk$geno)
    for (counts in list(mk$count, mk$count + 3L * (mk$type != "stutter"))) {
      mk$count <- counts
      mk$n_count <- sum(counts)
      p <- kestrova:::genotype_prior(mk, seq_len(G) - 1L, 0.05)
      expect_equal(sum(p), 1, tolerance = 1e-12)
      # Each genotype by hand: the first allele after the counts, the second
      # after the first.
      f <- mk$freq
      n <- mk$n_count
      by_hand <- vapply(seq_len(G), function(g) {
        a <- mk$geno[g, ] + 1
        p1 <- (counts[a[1]] * 0.05 + 0.95 * f[a[1]]) / ((n - 1) * 0.05 + 1)
        p2 <- ((counts[a[2]] + (a[1] == a[2])) * 0.05 + 0.95 * f[a[2]]) / (n * 0.05 + 1)
        p1 * p2 * if (a[1] == a[2]) 1 else 2
      }, 1)
      expect_equal(p, by_hand, tolerance = 1e-14)
    }
    expect_identical(kestrova:::genotype_prior(mk, seq_len(G) - 1L, 0), mk$geno_prob)
  }
})

test_that("a profile simulated from a frequency table and a kit has the model's mean heights", {
  freqs <- uk_freqs()
  kit <- "SGM_Plus_v2"
  g <- data.frame(contributor = rep(c("A", "B"), each = 2), marker = rep(c("D3S1358", "D2S1338"), 2),
                  allele1 = c("15", "17", "14", "20"), allele2 = c("16", "19", "14", "24"))
  par <- list(mx = c(0.6, 0.4), mu = 3000, scale = 10, stutter = 0.06, beta = c(0.9, 0.5))
  s0 <- min(kestrova:::kit_rows(kestrova:::kit_table(), kit)$Size)
  # The expected height of every allele and stutter position by hand: each
  # copy gives mx_c beta_c^((size - s0) / 100) mu / 2, the stutter share of it
  # one repeat down.
  want <- numeric()
  add <- function(key, v) want[key] <<- (if (is.na(want[key])) 0 else want[key]) + v
  for (i in seq_len(nrow(g))) for (a in c(g$allele1[i], g$allele2[i])) {
    c <- match(g$contributor[i], c("A", "B"))
    copy <- par$mx[c] * par$beta[c]^((kit_sizes(kit, g$marker[i], a) - s0) / 100) * par$mu / 2
    add(paste(g$marker[i], a), copy * (1 - par$stutter))
    add(paste(g$marker[i], as.numeric(a) - 1), copy * par$stutter)
  }
  n <- 40
  heights <- matrix(0, length(want), n, dimnames = list(names(want), NULL))
  for (s in seq_len(n)) {
    p <- simulate_profile(freqs, par, genotypes = g, threshold = 1e-3, kit = kit,
                          markers = c("D3S1358", "D2S1338"), degradation = TRUE, dropin = FALSE,
                          seed = s)
    key <- paste(p$marker, p$allele)
    # Peaks only where a copy or its stutter lands.
    expect_true(all(key %in% names(want)))
    heights[key, s] <- p$height
  }
  # Gamma heights: the mean of n draws is within 4 standard errors of E.
  se <- sqrt(want * par$scale / n)
  expect_true(all(abs(rowMeans(heights) - want) < 4 * se),
              info = paste(names(want), round(rowMeans(heights)), round(want), collapse = "; "))
  # The genotypes come back as given, and the profile is evidence.
  expect_identical(attr(p, "genotypes")[c("contributor", "marker", "allele1", "allele2")],
                   g[order(match(g$marker, c("D3S1358", "D2S1338"))), ][, 1:4], ignore_attr = TRUE)
  refs <- setNames(g, c("person", "marker", "allele1", "allele2"))
  ev <- suppressMessages(prepare_evidence(p, freqs, refs, threshold = 1e-3, kit = kit,
                                          markers = c("D3S1358", "D2S1338")))
  h <- hypothesis(ev, 2, known = c("A", "B"), degradation = TRUE)
  expect_true(is.finite(loglik_hypothesis(h, par)))
  # One unknown contributor drawn beside A, reproducibly by its seed.
  three <- function() simulate_profile(freqs, list(mx = c(0.5, 0.3, 0.2), mu = 3000, scale = 10,
                                                   stutter = 0.06),
                                       n_contributors = 3, genotypes = g, threshold = 50,
                                       markers = "D3S1358", seed = 9)
  one <- three()
  expect_identical(three(), one)
  geno <- attr(one, "genotypes")
  expect_identical(geno$contributor, c("A", "B", "U1"))
  expect_true(all(c(geno$allele1[3], geno$allele2[3]) %in% freqs$allele[freqs$marker == "D3S1358"]))
  expect_error(simulate_profile(freqs, par, threshold = 50), "`n_contributors` is missing")
  expect_error(simulate_profile(freqs, par, n_contributors = 1, threshold = 50, markers = "SE33"),
               "`markers` names SE33, not in the frequency table")
  expect_error(simulate_profile(list(), par), "must be a hypothesis .* or a frequency table")
  expect_error(simulate_profile(h, par, colour = 1), "has no argument `colour`")
})
