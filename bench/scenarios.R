# Benchmark scenarios: realistic markers (NIST 1036 Caucasian allele
# frequencies), genotypes drawn from them, and peak heights simulated with
# stutter to the allele one repeat shorter, a detection threshold and a few
# drop-in peaks. Every scenario is a list of named .C arguments for one entry
# point; the same seed always gives the same scenario.

source(file.path("bench", "fit-case.R"))

read_frequencies <- function(path) {
  f <- utils::read.csv(path, colClasses = c(allele = "character"))
  f <- f[f$population == "Cauc", c("marker", "allele", "frequency")]
  split(f[, c("allele", "frequency")], f$marker)
}

# Keep the n_max most common alleles of a marker and pool the others into one
# allele "pool", so that a marker has at most n_max allele positions.
cap_alleles <- function(tab, n_max) {
  tab <- tab[order(-tab$frequency), ]
  if (nrow(tab) > n_max) {
    keep <- tab[seq_len(n_max - 1), ]
    tab <- rbind(keep, data.frame(allele = "pool",
                                  frequency = 1 - sum(keep$frequency)))
  }
  tab$frequency <- tab$frequency / sum(tab$frequency)
  tab
}

# 1-based position of the allele one repeat shorter (x -> x - 1, 9.3 -> 8.3),
# 0 when that allele is not a position of the marker.
stutter_positions <- function(alleles) {
  num <- suppressWarnings(as.numeric(alleles))
  vapply(seq_along(alleles), function(i) {
    j <- which(abs(num - (num[i] - 1)) < 1e-9)
    if (length(j)) as.integer(j[1]) else 0L
  }, 1L)
}

genotype_table <- function(freq) {
  n <- length(freq)
  pairs <- which(upper.tri(diag(n), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  a1 <- pairs[, 1]; a2 <- pairs[, 2]
  list(allele = c(a1, a2) - 1L,
       prob = ifelse(a1 == a2, freq[a1]^2, 2 * freq[a1] * freq[a2]),
       pairs = pairs)
}

# Simulates one marker: contributors' genotypes (rows of the genotype table),
# expected heights with stutter, gamma-distributed observed heights, peaks
# at or above the threshold, and optionally one drop-in peak.
simulate_marker <- function(tab, mix, mu, stutter, scale, threshold, dropin) {
  freq <- tab$frequency
  gt <- genotype_table(freq)
  geno <- sample.int(nrow(gt$pairs), length(mix), replace = TRUE, prob = gt$prob)
  n <- length(freq)
  spos <- stutter_positions(tab$allele)
  dose <- vapply(geno, function(g) tabulate(gt$pairs[g, ], nbins = n), numeric(n))
  X <- drop(matrix(dose, n) %*% mix)
  E <- X * (1 - stutter)
  for (i in which(spos > 0)) E[spos[i]] <- E[spos[i]] + X[i] * stutter
  E <- E * mu * 0.5
  h <- ifelse(E > 0, stats::rgamma(n, shape = E / scale, scale = scale), 0)
  seen <- which(h >= threshold)
  if (dropin) {
    free <- setdiff(seq_len(n), c(seen, which(E > 0)))
    if (length(free)) {
      seen <- sort(c(seen, free[1]))
      h[free[1]] <- threshold + stats::rexp(1, 0.02)
    }
  }
  list(freq = freq, alleles = tab$allele, stutterPos = spos, gt = gt, geno = geno - 1L,
       obsAllele = seen - 1L, obsHeight = h[seen], mu = mu)
}

simulate_markers <- function(freqs, marker_names, n_max, mix, seed,
                             dropin_markers = 3, stutter = 0.08) {
  set.seed(seed)
  lapply(seq_along(marker_names), function(m) {
    simulate_marker(cap_alleles(freqs[[marker_names[m]]], n_max), mix, mu = 1500,
                    stutter = stutter, scale = 12, threshold = 50,
                    dropin = m <= dropin_markers)
  })
}

flat_evidence <- function(markers) {
  nObs <- vapply(markers, function(m) length(m$obsAllele), 1L)
  nAllele <- vapply(markers, function(m) length(m$freq), 1L)
  nGeno <- vapply(markers, function(m) length(m$gt$prob), 1L)
  offsets <- function(n) as.integer(cumsum(c(0L, n))[seq_along(n)])
  list(nObs = nObs, obsHeight = as.double(unlist(lapply(markers, `[[`, "obsHeight"))),
       obsAllele = as.integer(unlist(lapply(markers, `[[`, "obsAllele"))),
       obsOffset = offsets(nObs), markerMu = vapply(markers, `[[`, 1, "mu"),
       nAllele = nAllele, alleleOffset = offsets(nAllele),
       genoAllele = as.integer(unlist(lapply(markers, function(m) m$gt$allele))),
       nGeno = nGeno, genoProbOffset = offsets(nGeno), genoOffset = offsets(2L * nGeno),
       genoProb = as.double(unlist(lapply(markers, function(m) m$gt$prob))),
       alleleFreq = as.double(unlist(lapply(markers, `[[`, "freq"))),
       stutterPos = as.integer(unlist(lapply(markers, `[[`, "stutterPos"))),
       alleleCount = integer(sum(nAllele)), nAlleleCount = integer(length(markers)))
}

# knownGeno: markers x contributors, the true genotype for the first n_known
# contributors and -1 (unknown) for the others.
known_matrix <- function(markers, n_contr, n_known) {
  K <- matrix(-1L, length(markers), n_contr)
  for (k in seq_len(n_known)) K[, k] <- vapply(markers, function(m) m$geno[k], 1L)
  K
}

drop_scenario <- function(markers, n_contr, n_known, fst) {
  ev <- flat_evidence(markers)
  list(entry = "contlikdropC",
       args = list(lik = 1, param = c(0.6, 0.3, 0.01)[c(seq_len(n_contr - 1), 3)],
                   modelType = 1L, nContr = as.integer(n_contr),
                   nMarker = length(markers), nObs = ev$nObs,
                   obsHeight = ev$obsHeight, obsAllele = ev$obsAllele,
                   obsOffset = ev$obsOffset, markerMu = rep(1, length(markers)),
                   nAllele = ev$nAllele, alleleOffset = ev$alleleOffset,
                   genoAllele = ev$genoAllele, nGeno = ev$nGeno,
                   genoProbOffset = ev$genoProbOffset, genoOffset = ev$genoOffset,
                   genoProb = ev$genoProb, alleleFreq = ev$alleleFreq,
                   dropoutProb = c(0.05, 0.1, 0.2)[seq_len(n_contr)],
                   dropinProb = 0.05,
                   knownGeno = as.integer(known_matrix(markers, n_contr, n_known)),
                   noPeakHeight = 0, fst = fst, alleleCount = ev$alleleCount,
                   nAlleleCount = ev$nAlleleCount),
       unknown = n_contr - n_known, nGeno = ev$nGeno)
}

stutter_scenario <- function(markers, n_contr, n_known, model, fst = 0) {
  ev <- flat_evidence(markers)
  mix <- c(0.5, 0.3, 0.15, 0.05)[seq_len(n_contr - 1)]
  scale <- if (model == 2) 12 else 20
  list(entry = "contlikstutterdropC",
       args = list(lik = 1, param = c(mix, scale, 0.08), modelType = as.integer(model),
                   nContr = as.integer(n_contr), nMarker = length(markers),
                   nObs = ev$nObs, obsHeight = ev$obsHeight, obsAllele = ev$obsAllele,
                   obsOffset = ev$obsOffset, markerMu = ev$markerMu,
                   stutterPos = ev$stutterPos, nAllele = ev$nAllele,
                   alleleOffset = ev$alleleOffset, genoAllele = ev$genoAllele,
                   nGeno = ev$nGeno, genoProbOffset = ev$genoProbOffset,
                   genoOffset = ev$genoOffset, genoProb = ev$genoProb,
                   alleleFreq = ev$alleleFreq, dropinProb = 0.05,
                   knownGeno = as.integer(known_matrix(markers, n_contr, n_known)),
                   threshold = 50, fst = fst, alleleCount = ev$alleleCount,
                   nAlleleCount = ev$nAlleleCount, dropinRate = 0.02),
       unknown = n_contr - n_known, nGeno = ev$nGeno)
}

# The allele-wise sum over the same markers: the stutter model with the
# gamma law, its compact per-marker list and its parameter list. `threads`
# NULL: all cores. `forward` > 0: forward stutter too (to the allele one
# repeat longer where that is a position of the marker), in builds that have it.
# `types`: double-back ("double_back") and -2 bp ("minus_2bp") stutter
# beside back stutter, with repeat length 4, in builds that have them.
allele_scenario <- function(markers, n_contr, n_known, fst = 0, threads = NULL,
                            mix = NULL, forward = 0, degradation = FALSE, lab = FALSE,
                            types = character()) {
  sc <- stutter_scenario(markers, n_contr, n_known, model = 2, fst = fst)
  mix <- if (is.null(mix)) sc$args$param[seq_len(n_contr - 1)] else mix[-n_contr]
  prep <- list(model = 2L, nContr = as.integer(n_contr),
               known = as.integer(seq_len(n_known) - 1L), dropinProb = 0.05,
               dropinRate = 0.02, threshold = 50, fst = fst,
               markers = lapply(markers, function(m) {
                 n <- length(m$freq)
                 h <- numeric(n)
                 h[m$obsAllele + 1L] <- m$obsHeight
                 ka <- unlist(lapply(seq_len(n_known), function(k) m$gt$pairs[m$geno[k] + 1L, ] - 1L))
                 out <- list(height = h, obsMult = tabulate(m$obsAllele + 1L, nbins = n),
                             freq = as.double(m$freq), count = integer(n), nCount = 0L,
                             carriable = rep(1L, n), stutterTo = as.integer(m$stutterPos),
                             knownAllele = as.integer(ka),
                             sizeExp = if (degradation) size_exponents(n))
                 if (lab) out <- c(out, lab_flags(h))
                 if (length(types)) out <- c(out, type_links(m$alleles, types))
                 out
               }))
  par <- list(mx = c(mix, 1 - sum(mix)), scale = 12, stutter = 0.08,
              mu = vapply(markers, `[[`, 1, "mu"))
  if (forward > 0) par$forward <- forward
  if ("double_back" %in% types) par$doubleBack <- 0.015
  if ("minus_2bp" %in% types) par$minus2 <- 0.02
  if (degradation) par$beta <- seq(0.9, 0.6, length.out = n_contr)
  # All cores by default (read here, so that a build without the engine can
  # still make the scenario and skip it).
  nthreads <- if (is.null(threads)) parallel::detectCores() else as.integer(threads)
  if (lab) lab_available <- function() "saturation" %in% names(formals(kestrova::prepare_evidence))
  list(entry = "kestrova_allelewise",
       call = function() list(lik = exp(sum(.Call("kestrova_allelewise", prep, par, nthreads,
                                                     PACKAGE = "kestrova")))),
       loglik = function() sum(.Call("kestrova_allelewise", prep, par, nthreads,
                                     PACKAGE = "kestrova")),
       threads = nthreads, unknown = n_contr - n_known, nGeno = sc$nGeno,
       available = if (length(types)) function() "stutter_types" %in% names(formals(kestrova::hypothesis))
                   else if (lab) lab_available else if (forward > 0)
         function() "forward_stutter" %in% names(formals(kestrova::hypothesis)))
}

# The double-back (x -> x - 2) and -2 bp (n.k -> n.(k - 2), or (n - 1).(k + 2)
# with 4-base repeats) products of a marker's positions (1-based, 0: not a
# position) and the walk in order of length (with -2 bp stutter) or chain by
# chain.
type_links <- function(alleles, types) {
  v <- suppressWarnings(as.numeric(alleles))
  find <- function(t) vapply(t, function(x) {
    j <- which(abs(v - x) < 1e-6)
    if (!is.na(x) && length(j)) as.integer(j[1]) else 0L
  }, 1L)
  n <- floor(v + 1e-9)
  k <- round((v - n) * 10)
  frac <- k
  out <- list()
  if ("double_back" %in% types) out$doubleTo <- find(v - 2)
  if ("minus_2bp" %in% types) out$minus2To <- find(ifelse(k >= 2, n + (k - 2) / 10, n - 1 + (k + 2) / 10))
  out$walkOrder <- as.integer(if ("minus_2bp" %in% types) order(is.na(v), v)
                              else order(is.na(v), frac, v))
  out
}

# Laboratory flags of a marker's positions: its tallest peak saturated (the
# height read as the saturation value) and its smallest masked as an
# artefact, so that every marker evaluates both terms.
lab_flags <- function(h) {
  seen <- which(h > 0)
  flag <- function(i) tabulate(i, nbins = length(h))
  if (length(seen) < 2) return(list())
  list(saturated = flag(seen[which.max(h[seen])]), masked = flag(seen[which.min(h[seen])]))
}

# Fragment-size exponents (size - reference size) / 100 of a marker's
# positions: 4 bases a repeat from 100 bases above the reference size, so
# every position has its own degradation factors.
size_exponents <- function(n) as.double(1 + 0.04 * (seq_len(n) - 1))

# The basic model over the observed alleles of each marker: every pair of
# genotypes of two contributors that explains all observed alleles.
basic_scenario <- function(markers) {
  mats <- list(); w <- numeric(); nComb <- integer(); h <- numeric(); nObs <- integer()
  for (m in markers) {
    a <- m$obsAllele + 1L
    f <- m$freq[a] / sum(m$freq[a])
    n <- length(a)
    gt <- genotype_table(f)
    dose <- lapply(seq_len(nrow(gt$pairs)), function(g) tabulate(gt$pairs[g, ], nbins = n))
    count <- 0L
    for (i in seq_along(dose)) for (j in seq_along(dose)) {
      A <- cbind(dose[[i]], dose[[j]])
      if (all(rowSums(A) > 0)) {
        mats[[length(mats) + 1]] <- c(A[, 1] - A[, 2], A[, 2])
        w <- c(w, gt$prob[i] * gt$prob[j])
        count <- count + 1L
      }
    }
    nComb <- c(nComb, count); nObs <- c(nObs, n); h <- c(h, m$obsHeight)
  }
  sizes <- vapply(mats, length, 1L)
  offsets <- function(n) as.integer(cumsum(c(0L, n))[seq_along(n)])
  list(entry = "contlikC",
       args = list(lik = 1, param = c(0.6, 15), modelType = 1L, nContr = 2L,
                   nMarker = length(markers), nObs = nObs, nComb = nComb,
                   combProb = w, combProbOffset = offsets(nComb), obsHeight = h,
                   obsOffset = offsets(nObs), combMat = as.double(unlist(mats)),
                   combMatOffset = offsets(sizes), markerMu = vapply(markers, `[[`, 1, "mu")),
       combinations = sum(nComb))
}

build_scenarios <- function(freq_path) {
  freqs <- read_frequencies(freq_path)
  n_alleles <- vapply(freqs, nrow, 1L)
  wide <- names(n_alleles)[n_alleles >= 10]
  fifteen <- wide[order(n_alleles[wide])][seq_len(15)]
  three <- simulate_markers(freqs, fifteen, 16, c(0.5, 0.3, 0.2), seed = 1)
  ten <- simulate_markers(freqs, wide[1:3], 10, c(0.4, 0.3, 0.2, 0.1), seed = 2)
  two <- simulate_markers(freqs, fifteen, 16, c(0.7, 0.3), seed = 3,
                          dropin_markers = 0, stutter = 0)
  # Every allele of the table a position.
  mix5 <- c(0.35, 0.25, 0.2, 0.12, 0.08)
  mix6 <- c(0.3, 0.22, 0.18, 0.13, 0.1, 0.07)
  five <- simulate_markers(freqs, fifteen, Inf, mix5, seed = 4)
  six <- simulate_markers(freqs, fifteen, Inf, mix6, seed = 5)
  mix4 <- c(0.4, 0.3, 0.2, 0.1)
  mix7 <- c(0.26, 0.2, 0.16, 0.12, 0.1, 0.09, 0.07)
  mix8 <- c(0.24, 0.18, 0.15, 0.12, 0.1, 0.08, 0.07, 0.06)
  four <- simulate_markers(freqs, fifteen, Inf, mix4, seed = 6)
  # 7 and 8 unknowns over the five markers with fewest alleles, capped at
  # 12 positions: the full 15 would take minutes a call on one thread.
  seven <- simulate_markers(freqs, fifteen[1:5], 12, mix7, seed = 7)
  eight <- simulate_markers(freqs, fifteen[1:5], 10, mix8, seed = 8)
  list(
    drop3u = drop_scenario(three, 3, 0, fst = 0),
    drop2u1k = drop_scenario(three, 3, 1, fst = 0.01),
    stutter3u_gamma = stutter_scenario(three, 3, 0, model = 2),
    stutter3u_normal = stutter_scenario(three, 3, 0, model = 1),
    stutter2u1k_gamma = stutter_scenario(three, 3, 1, model = 2, fst = 0.01),
    stutter4u_gamma = stutter_scenario(ten, 4, 0, model = 2),
    basic2c = basic_scenario(two),
    allele3u_gamma = allele_scenario(three, 3, 0, threads = 1),
    allele5u_gamma = allele_scenario(five, 5, 0, threads = 1, mix = mix5),
    allele6u_gamma = allele_scenario(six, 6, 0, mix = mix6),
    allele6u_gamma_1thread = allele_scenario(six, 6, 0, threads = 1, mix = mix6),
    # Against allele5u_gamma: forward stutter has 7.6 times the moves at 5
    # unknowns and 10^5 terms a position (7776); its terms' functions are
    # kept by term where no known copy adds to them. Degradation gives every
    # position and term an expected height of its own, computed each time.
    allele3u_gamma_fwd = allele_scenario(three, 3, 0, threads = 1, forward = 0.02),
    allele5u_gamma_fwd = allele_scenario(five, 5, 0, threads = 1, mix = mix5, forward = 0.02),
    allele5u_gamma_fwd_threads = allele_scenario(five, 5, 0, mix = mix5, forward = 0.02),
    allele5u_gamma_degr = allele_scenario(five, 5, 0, threads = 1, mix = mix5, degradation = TRUE),
    allele5u_gamma_fwd_degr = allele_scenario(five, 5, 0, threads = 1, mix = mix5, forward = 0.02,
                                              degradation = TRUE),
    allele4u_gamma_1thread = allele_scenario(four, 4, 0, threads = 1, mix = mix4),
    allele4u_gamma_4threads = allele_scenario(four, 4, 0, threads = 4, mix = mix4),
    allele4u_gamma = allele_scenario(four, 4, 0, mix = mix4),
    allele7u_gamma_1thread = allele_scenario(seven, 7, 0, threads = 1, mix = mix7),
    allele7u_gamma = allele_scenario(seven, 7, 0, mix = mix7),
    allele8u_gamma_1thread = allele_scenario(eight, 8, 0, threads = 1, mix = mix8),
    allele8u_gamma = allele_scenario(eight, 8, 0, mix = mix8),
    allele3u_gamma_lab = allele_scenario(three, 3, 0, threads = 1, lab = TRUE),
    allele3u_gamma_dbl = allele_scenario(three, 3, 0, threads = 1, types = "double_back"),
    allele5u_gamma_dbl = allele_scenario(five, 5, 0, threads = 1, mix = mix5, types = "double_back"),
    allele3u_gamma_m2 = allele_scenario(three, 3, 0, threads = 1, types = "minus_2bp"),
    allele5u_gamma_m2 = allele_scenario(five, 5, 0, threads = 1, mix = mix5, types = "minus_2bp"),
    allele3u_gamma_dbl_m2 = allele_scenario(three, 3, 0, threads = 1, types = c("double_back", "minus_2bp")),
    allele3u_gamma_all = allele_scenario(three, 3, 0, threads = 1, forward = 0.02,
                                         types = c("double_back", "minus_2bp")),
    allele5u_gamma_lab = allele_scenario(five, 5, 0, threads = 1, mix = mix5, lab = TRUE),
    # Fits and refits (bench/fit-case.R): seconds and evaluations of one
    # fit, on the threads of the session (bench.R --threads).
    fit5_degr = fit_scenario(function() kestrova::hypothesis(
      degraded_fit_case_evidence(freq_path), 5, known = "C1", degradation = TRUE)),
    refit_draw_3c = refit_draw_scenario(function() refit_draw_fits(3)),
    refit_draw_4c = refit_draw_scenario(function() refit_draw_fits(4)))
}

combinations_per_call <- function(sc) {
  if (!is.null(sc$combinations)) return(sc$combinations)
  sum(as.numeric(sc$nGeno)^sc$unknown)
}
