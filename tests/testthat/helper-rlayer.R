# Fixtures of the R layer: flat argument sets for the enumerating routines,
# the concatenation of per-marker arguments into one call, an R evaluation of
# one marker of the stutter model from R's own densities, and a simulator of
# mixtures under that model.

# Two markers laid out one after the other in every flat vector, so that the
# second marker's slices start at non-zero offsets.
#   marker 1: positions 10, 11, 12, 13; peaks at 10 (stutter), 11, 12;
#             genotypes: all pairs of 11, 12, 13.
#   marker 2: positions 7, 8, 9; peaks at 7 and 9; all pairs of 7, 8, 9.
pairs_of <- function(pos) {
  p <- do.call(rbind, lapply(seq_along(pos), function(i) cbind(pos[i], pos[i:length(pos)])))
  p
}

enumerating_fixture <- function(stutter = TRUE) {
  g1 <- pairs_of(1:3)
  g2 <- pairs_of(0:2)
  f1 <- c(0.05, 0.3, 0.4, 0.25)
  f2 <- c(0.2, 0.5, 0.3)
  hw <- function(g, f) ifelse(g[, 1] == g[, 2], f[g[, 1] + 1]^2,
                               2 * f[g[, 1] + 1] * f[g[, 2] + 1])
  a <- list(lik = 1, param = c(0.7, 20, 0.08), modelType = 2L, nContr = 2L,
            nMarker = 2L, nObs = c(3L, 2L),
            obsHeight = c(90, 1100, 700, 650, 500),
            obsAllele = c(0L, 1L, 2L, 0L, 2L), obsOffset = c(0L, 3L),
            markerMu = c(2000, 1800),
            stutterPos = c(0L, 1L, 2L, 3L, 0L, 1L, 2L),
            nAllele = c(4L, 3L), alleleOffset = c(0L, 4L),
            genoAllele = as.integer(c(g1[, 1], g1[, 2], g2[, 1], g2[, 2])),
            nGeno = c(nrow(g1), nrow(g2)), genoProbOffset = c(0L, nrow(g1)),
            genoOffset = c(0L, 2L * nrow(g1)), genoProb = c(hw(g1, f1), hw(g2, f2)),
            alleleFreq = c(f1, f2), dropinProb = 0.05,
            knownGeno = c(1L, 2L, -1L, -1L), threshold = 50, fst = 0,
            alleleCount = integer(7), nAlleleCount = integer(2), dropinRate = 0.01)
  if (!stutter) {
    a$param <- c(0.7, 0.01)
    a$modelType <- 1L
    a$markerMu <- c(1, 1)
    a$stutterPos <- a$threshold <- a$dropinRate <- NULL
    a$dropoutProb <- c(0.05, 0.2)
    a$noPeakHeight <- 25
    a <- a[kestrova:::drop_order]
  }
  a
}

raw_C <- function(name, a) {
  do.call(.C, c(list(name), a, list(NAOK = TRUE, PACKAGE = "kestrova")))
}

# The per-marker argument sets of a hypothesis (each with offsets 0)
# concatenated into one call over the first `k` markers.
concatenate_markers <- function(args, k = length(args)) {
  args <- args[seq_len(k)]
  cat_field <- function(f) unlist(lapply(args, `[[`, f), use.names = FALSE)
  starts <- function(f) as.integer(cumsum(c(0, vapply(args, function(a) length(a[[f]]), 1)))[seq_len(k)])
  a <- args[[1]]
  C <- a$nContr
  out <- a
  out$nMarker <- as.integer(k)
  for (f in c("nObs", "nAllele", "nGeno", "nAlleleCount", "markerMu", "obsHeight",
              "obsAllele", "genoAllele", "genoProb", "alleleFreq", "alleleCount",
              intersect("stutterPos", names(a))))
    out[[f]] <- cat_field(f)
  out$obsOffset <- starts("obsHeight")
  out$alleleOffset <- starts("alleleFreq")
  out$genoOffset <- starts("genoAllele")
  out$genoProbOffset <- starts("genoProb")
  out$knownGeno <- as.integer(t(vapply(args, `[[`, integer(C), "knownGeno")))
  out
}

# One marker of the stutter model from R's own densities, on the log scale:
# the sum over the unknown contributors' genotypes (rows of mk$geno) of their
# probabilities (Hardy-Weinberg, or with fst the sampling formula drawn copy
# by copy after the typed persons' allele counts) times the height densities
# of the matched peaks (gamma: shape E / scale; normal: variance scale mu),
# the probabilities of the unseen positions staying below the threshold, and
# the drop-in factor. Every copy gives mu / 2 mx: par$stutter of it to the
# allele one repeat shorter, par$forward (if given) to the one repeat longer,
# the rest to its own allele; the neighbours are found by the alleles' values.
# `expected`: a function of the doses (positions x contributors) giving the
# expected heights instead (helper-stutter-types.R). `masked`: per position,
# TRUE where the peak is an artefact (its term is 1, it is no drop-in).
stutter_marker_logref <- function(mk, known_rows, nContr, par, threshold, dropin, rate,
                                  peak = "gamma", fst = 0, expected = NULL,
                                  masked = logical(length(mk$alleles))) {
  nA <- length(mk$alleles)
  obs <- numeric(nA)
  obs[mk$obs_allele + 1] <- mk$obs_height
  v <- suppressWarnings(as.numeric(mk$alleles))
  at <- function(x) vapply(x, function(t) {
    j <- which(abs(v - t) < 1e-6)
    if (length(j)) j[1] else NA_integer_
  }, 1L)
  longer <- at(v + 1)   # the allele whose back stutter lands here
  shorter <- at(v - 1)  # the allele whose forward stutter lands here
  back <- par$stutter
  fwd <- if (is.null(par$forward)) 0 else par$forward
  unknown <- nContr - length(known_rows)
  grid <- as.matrix(expand.grid(rep(list(seq_len(nrow(mk$geno))), max(unknown, 1))))
  if (unknown == 0) grid <- grid[1, , drop = FALSE]
  genotype_logprob <- function(rows) {
    count <- mk$count
    n <- mk$n_count
    lp <- 0
    for (g in rows) {
      a <- mk$geno[g, ] + 1
      for (x in a) {
        lp <- lp + log((count[x] * fst + (1 - fst) * mk$freq[x]) / ((n - 1) * fst + 1))
        count[x] <- count[x] + 1
        n <- n + 1
      }
      if (a[1] != a[2]) lp <- lp + log(2)
    }
    lp
  }
  terms <- vapply(seq_len(nrow(grid)), function(r) {
    rows <- c(known_rows + 1, if (unknown > 0) grid[r, ])
    dose <- vapply(rows, function(g) tabulate(mk$geno[g, ] + 1, nA), numeric(nA))
    X <- drop(matrix(dose, nA) %*% par$mx)
    from <- function(j) ifelse(is.na(j), 0, X[ifelse(is.na(j), 1, j)])
    E <- if (is.null(expected)) (X * (1 - back - fwd) + from(longer) * back + from(shorter) * fwd) * par$mu / 2
         else expected(dose)
    match <- obs > 0 & E > 0 & !masked
    drop <- obs == 0 & E > 0
    din <- obs > 0 & E == 0 & !masked
    if (peak == "gamma") {
      f <- sum(dgamma(obs[match], shape = E[match] / par$scale, scale = par$scale, log = TRUE)) +
        sum(pgamma(threshold, shape = E[drop] / par$scale, scale = par$scale, log.p = TRUE))
    } else {
      sd <- sqrt(par$scale * par$mu)
      f <- sum(dnorm(obs[match], E[match], sd, log = TRUE)) +
        sum(pnorm(threshold, E[drop], sd, log.p = TRUE))
    }
    f <- f + if (any(din))
      sum(log(dropin * mk$freq[din]) +
            if (rate > 0) log(rate) - rate * (obs[din] - threshold) else 0)
    else log(1 - dropin)
    gp <- if (unknown > 0) genotype_logprob(grid[r, ]) else 0
    gp + f
  }, 1)
  M <- max(terms)
  if (M == -Inf) return(-Inf)
  M + log(sum(exp(terms - M)))
}

# The same on the linear scale, with gamma heights and back stutter only.
stutter_marker_reference <- function(mk, known_rows, nContr, par, threshold,
                                     dropin, rate) {
  exp(stutter_marker_logref(mk, known_rows, nContr, par, threshold, dropin, rate))
}

# A mixture simulated under the stutter model with gamma heights: the
# contributors' genotypes drawn from `freqs`, each allele copy giving
# `stutter` of its share to the allele one repeat below, `forward` to the one
# repeat above and the rest to its own allele, heights drawn from the gamma
# law and kept at or above the threshold. Returns the peaks and the
# contributors' genotypes (plus those of `n_extra` persons who are not in the
# mixture). With `replicates` > 1 the same genotypes give that many
# profiles, each with its own heights, told apart by the peaks' `replicate`
# column.
simulate_mixture <- function(freqs, markers, mx, mu, scale, stutter, threshold,
                             n_extra = 1, replicates = 1, forward = 0) {
  persons <- c(paste0("C", seq_along(mx)), paste0("N", seq_len(n_extra)))
  peaks <- list()
  refs <- list()
  for (m in markers) {
    tab <- freqs[freqs$marker == m, ]
    geno <- lapply(persons, function(p) sample(as.character(tab$allele), 2, TRUE, tab$frequency))
    names(geno) <- persons
    for (p in persons)
      refs[[length(refs) + 1]] <- data.frame(person = p, marker = m,
                                             allele1 = geno[[p]][1], allele2 = geno[[p]][2])
    share <- list()
    add <- function(a, v) share[[a]] <<- (if (is.null(share[[a]])) 0 else share[[a]]) + v
    for (k in seq_along(mx)) for (a in geno[[k]]) {
      add(a, mx[k] * (1 - stutter - forward))
      add(as.character(as.numeric(a) - 1), mx[k] * stutter)
      if (forward > 0) add(as.character(as.numeric(a) + 1), mx[k] * forward)
    }
    E <- unlist(share) * mu / 2
    for (r in seq_len(replicates)) {
      h <- rgamma(length(E), shape = E / scale, scale = scale)
      keep <- h >= threshold
      pk <- data.frame(marker = m, allele = names(E)[keep], height = round(h[keep]))
      if (replicates > 1) pk$replicate <- rep(paste0("R", r), nrow(pk))
      peaks[[length(peaks) + 1]] <- pk
    }
  }
  list(peaks = do.call(rbind, peaks), refs = do.call(rbind, refs))
}

# The example case's peaks, frequencies and references as data frames.
example_case_files <- function() {
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  refs <- do.call(rbind, lapply(c("K1", "K2", "K3"), function(k)
    do.call(rbind, lapply(split(case, case$marker), function(x) {
      a <- rep(x$allele, x[[k]])
      data.frame(person = k, marker = x$marker[1], allele1 = a[1], allele2 = a[2])
    }))))
  list(peaks = case[case$height > 0, 1:3], freqs = freqs, refs = refs)
}

# The ESX17 mixture 03-A1_F1.1 (fixtures/SOURCES) through the readers:
# peaks without amelogenin and off-ladder calls, the two references, and the
# "ESX 17 Hill" frequencies.
esx17_case <- function() {
  fx <- function(f) system.file("extdata", f, package = "kestrova")
  suppressMessages(list(
    peaks = read_peaks(fx("strvalidator_set5.csv"), samples = "03-A1_F1.1"),
    refs = read_references(fx(c("strvalidator_ref51.csv", "strvalidator_ref52.csv"))),
    freqs = read_frequencies(fx("strvalidator_database_ESX17Hill_SGMNorway.txt"),
                             population = "ESX 17 Hill")))
}

# The evidence keeps the tables it was given, as given (file attributes,
# sample and size columns, allele types); what the likelihood uses is the rest.
# The tables it keeps as read are compared in a fixed row order.
without_inputs <- function(ev) {
  ev$input <- NULL
  in_order <- function(d, keys) {
    if (is.null(d)) return(d)
    d <- d[do.call(order, unname(as.list(d[keys]))), , drop = FALSE]
    rownames(d) <- NULL
    d
  }
  ev$peaks <- in_order(ev$peaks, c("marker", "allele"))
  ev$refs <- in_order(ev$refs, c("person", "marker"))
  ev$freqs <- in_order(ev$freqs, c("marker", "allele"))
  ev
}

# One marker over replicate profiles of one sample, from R's own densities
# and on the log scale: the sum over the unknown contributors' genotypes (Hardy-Weinberg, or the
# sampling formula after the typed persons' alleles with fst > 0) of the
# product over replicates of each replicate's terms at the same doses. The
# stutter model (peak "gamma" or "normal"; replicate r at level mu l_r):
# matched peaks' densities, the probabilities of unseen positions below the
# threshold, a drop-in factor per unexplained peak or 1 - dropin without
# one. The drop-out model without heights (peak "none"): log(1 - P) or
# log P per carried position (P the product of the carriers' drop-outs per
# copy), drop-in as above. `obs`: positions x replicates heights (0: no
# peak). `masked` (positions x replicates, TRUE: the replicate's peak there
# is an artefact) leaves the cell out of its replicate's terms and drop-in;
# a peak at or above `saturation` enters as P(height >= saturation), or as
# a drop-in reaching it, dropin f exp(-rate (saturation - threshold)).
replicate_marker_reference <- function(mk, obs, known_rows, nContr, par, threshold, dropin,
                                       rate, peak = "gamma", fst = 0, level = rep(1, ncol(obs)),
                                       masked = matrix(FALSE, nrow(obs), ncol(obs)),
                                       saturation = Inf) {
  nA <- length(mk$alleles)
  unknown <- nContr - length(known_rows)
  G <- nrow(mk$geno)
  grid <- as.matrix(expand.grid(rep(list(seq_len(G)), max(unknown, 1))))
  if (unknown == 0) grid <- grid[1, , drop = FALSE]
  genotype_prob <- function(rows) {
    count <- mk$count
    n <- mk$n_count
    p <- 1
    for (g in rows) {
      a <- mk$geno[g, ] + 1
      for (x in a) {
        p <- p * (count[x] * fst + (1 - fst) * mk$freq[x]) / ((n - 1) * fst + 1)
        count[x] <- count[x] + 1
        n <- n + 1
      }
      if (a[1] != a[2]) p <- p * 2
    }
    p
  }
  replicate_term <- function(dose, y, l, off) {
    if (peak == "none") {
      D <- rowSums(dose)
      P <- apply(dose, 1, function(d) prod(par$dropout^d))
      seen <- y > 0
      f <- sum(log(ifelse(seen, 1 - P, P))[D > 0 & !off])
      din <- seen & D == 0 & !off
    } else {
      X <- drop(dose %*% par$mx)
      S <- numeric(nA)
      for (i in which(X > 0 & mk$stutter > 0)) S[mk$stutter[i]] <- S[mk$stutter[i]] + X[i]
      E <- (X * (1 - par$stutter) + S * par$stutter) * par$mu / 2 * l
      sat <- y >= saturation & !off
      match <- y > 0 & E > 0 & !off & !sat
      unseen <- y == 0 & E > 0
      reach <- sat & E > 0
      din <- y > 0 & E == 0 & !off
      f <- if (peak == "gamma")
        sum(dgamma(y[match], shape = E[match] / par$scale, scale = par$scale, log = TRUE)) +
          sum(pgamma(threshold, shape = E[unseen] / par$scale, scale = par$scale, log.p = TRUE)) +
          sum(pgamma(saturation, shape = E[reach] / par$scale, scale = par$scale, lower.tail = FALSE,
                     log.p = TRUE))
      else {
        sd <- sqrt(par$scale * par$mu * l)
        sum(dnorm(y[match], E[match], sd, log = TRUE)) +
          sum(pnorm(threshold, E[unseen], sd, log.p = TRUE)) +
          sum(pnorm(saturation, E[reach], sd, lower.tail = FALSE, log.p = TRUE))
      }
    }
    if (any(din)) {
      if (dropin <= 0) return(if (dropin == 0) -Inf else f)
      dfac <- log(dropin * mk$freq[din])
      if (peak != "none" && rate > 0)
        dfac <- dfac + ifelse(y[din] >= saturation, -rate * (saturation - threshold),
                              log(rate) - rate * (y[din] - threshold))
      return(sum(dfac) + f)
    }
    f + if (dropin > 0) log(1 - dropin) else 0
  }
  logs <- vapply(seq_len(nrow(grid)), function(r) {
    rows <- c(known_rows + 1, if (unknown > 0) grid[r, ])
    dose <- matrix(vapply(rows, function(g) tabulate(mk$geno[g, ] + 1, nA), numeric(nA)), nA)
    gp <- if (unknown > 0) genotype_prob(grid[r, ]) else 1
    log(gp) + sum(vapply(seq_len(ncol(obs)), function(k) replicate_term(dose, obs[, k], level[k], masked[, k]), 1))
  }, 1)
  top <- max(logs)
  if (top == -Inf) return(-Inf)
  top + log(sum(exp(logs - top)))
}

# The heights of a marker's replicates at its positions (positions x
# replicates), from the evidence's peaks.
replicate_heights <- function(mk, R) {
  obs <- matrix(0, length(mk$alleles), R)
  obs[cbind(mk$obs_allele + 1, mk$obs_replicate)] <- mk$obs_height
  obs
}
