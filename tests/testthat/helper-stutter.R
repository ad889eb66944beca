# Builders for the flat argument vectors of contlikstutterdropC, a
# brute-force evaluation of the stutter model from R's own densities, and a
# way to call the routine on vectors that it changes in place.

# One marker. obs: 0-based positions of the observed peaks, height: their
# heights; stutter: per allele the 1-based position receiving its stutter
# (0: none); known: per contributor a 0-based genotype row, or -1.
stutter_marker <- function(freq, obs = integer(), height = numeric(), mu = 1000,
                           stutter = integer(length(freq)), geno = NULL,
                           gprob = NULL, known = -1L,
                           counts = integer(length(freq)), ncount = 0L) {
  if (is.null(geno)) geno <- all_genotypes(length(freq))
  if (is.null(gprob)) gprob <- hw_prob(geno, freq)
  list(freq = as.double(freq), obs = as.integer(obs), height = as.double(height),
       mu = as.double(mu), stutter = as.integer(stutter),
       geno = matrix(as.integer(geno), ncol = 2), gprob = as.double(gprob),
       known = as.integer(known), counts = as.integer(counts),
       ncount = as.integer(ncount))
}

# The 26 arguments in their order. param: the nContr - 1 free proportions,
# then the scale and the stutter proportion.
stutter_args <- function(markers, param, model = 2, nContr = length(param) - 1,
                         dropinProb = 0, threshold = 50, fst = 0,
                         dropinRate = 0, lik = 1) {
  nObs <- vapply(markers, function(m) length(m$obs), 1L)
  nAllele <- vapply(markers, function(m) length(m$freq), 1L)
  nGeno <- vapply(markers, function(m) nrow(m$geno), 1L)
  starts <- function(len) as.integer(cumsum(c(0L, len))[seq_along(len)])
  known <- do.call(rbind, lapply(markers, function(m) rep_len(m$known, nContr)))
  list(lik = as.double(lik), param = as.double(param),
       modelType = as.integer(model), nContr = as.integer(nContr),
       nMarker = length(markers), nObs = nObs,
       obsHeight = as.double(unlist(lapply(markers, `[[`, "height"))),
       obsAllele = as.integer(unlist(lapply(markers, `[[`, "obs"))),
       obsOffset = starts(nObs),
       markerMu = vapply(markers, `[[`, 1, "mu"),
       stutterPos = as.integer(unlist(lapply(markers, `[[`, "stutter"))),
       nAllele = nAllele, alleleOffset = starts(nAllele),
       genoAllele = as.integer(unlist(lapply(markers, function(m) as.vector(m$geno)))),
       nGeno = nGeno, genoProbOffset = starts(nGeno), genoOffset = starts(2L * nGeno),
       genoProb = as.double(unlist(lapply(markers, `[[`, "gprob"))),
       alleleFreq = as.double(unlist(lapply(markers, `[[`, "freq"))),
       dropinProb = as.double(dropinProb),
       knownGeno = as.integer(if (nContr > 0) as.vector(known) else integer()),
       threshold = as.double(threshold), fst = as.double(fst),
       alleleCount = as.integer(unlist(lapply(markers, `[[`, "counts"))),
       nAlleleCount = vapply(markers, `[[`, 1L, "ncount"),
       dropinRate = as.double(dropinRate))
}

# The whole result list of .C (lik and the count vectors among it). entry
# "contlikstutterdropDirectC" evaluates every combination directly.
run_stutter <- function(args, NAOK = FALSE, entry = "contlikstutterdropC") {
  do.call(.C, c(list(entry), args, list(NAOK = NAOK, PACKAGE = "kestrova")))
}
call_stutter <- function(args, NAOK = FALSE) run_stutter(args, NAOK)$lik

# The stutter model written out directly: every combination of the
# contributors' genotypes, expected heights with stutter, and R's densities
# and distribution functions for the heights. mix: all nContr proportions.
stutter_reference <- function(markers, mix, scale, stutterProp, model,
                              dropinProb = 0, threshold = 50, fst = 0,
                              dropinRate = 0) {
  C <- length(mix)
  combination <- function(mk, D, y) {
    n <- length(y)
    X <- drop(D %*% mix)
    E <- if (isTRUE(stutterProp > 0)) {
      S <- numeric(n)
      for (a in which(rowSums(D) > 0))        # ascending: the highest parent wins
        if (mk$stutter[a] > 0) S[mk$stutter[a]] <- X[a]
      (X * (1 - stutterProp) + S * stutterProp) * mk$mu / 2
    } else X * mk$mu / 2
    hit <- y > 0 & E > 0; miss <- y == 0 & E > 0; extra <- y > 0 & E == 0
    f <- if (any(extra)) {
      if (!isTRUE(dropinProb > 0)) return(0)
      prod(dropinProb * mk$freq[extra]) *
        (if (isTRUE(dropinRate > 0))
          prod(dropinRate * exp(-dropinRate * (y[extra] - threshold))) else 1)
    } else if (isTRUE(dropinProb > 0)) 1 - dropinProb else 1
    ll <- if (model == 1) {
      sd <- sqrt(scale * mk$mu)
      sum(dnorm(y[hit], E[hit], sd, log = TRUE)) +
        sum(pnorm(threshold, E[miss], sd, log.p = TRUE))
    } else if (model == 2) {
      sum(dgamma(y[hit], shape = E[hit] / scale, scale = scale, log = TRUE)) +
        sum(pgamma(threshold, shape = E[miss] / scale, scale = scale, log.p = TRUE))
    } else 0
    exp(ll) * f
  }
  weight <- function(mk, g) {
    w <- 1; cnt <- mk$counts; tot <- mk$ncount
    for (k in seq_len(C)) {
      if (mk$known[k] >= 0) next
      a <- mk$geno[g[k], ] + 1
      if (fst > 0) {
        f <- 1
        for (ai in a) {
          f <- f * (cnt[ai] * fst + (1 - fst) * mk$freq[ai]) / ((tot - 1) * fst + 1)
          cnt[ai] <- cnt[ai] + 1; tot <- tot + 1
        }
        w <- w * (if (a[1] != a[2]) 2 * f else f)
      } else w <- w * mk$gprob[g[k]]
    }
    w
  }
  marker_lik <- function(mk) {
    n <- length(mk$freq); nG <- nrow(mk$geno)
    if (nG < 1) return(0)
    y <- numeric(n); y[mk$obs + 1] <- mk$height
    known <- rep_len(mk$known, C)
    mk$known <- known
    grid <- as.matrix(expand.grid(lapply(known, function(k)
      if (k >= 0) k + 1 else seq_len(nG))))
    prune <- isTRUE(dropinProb == 0) && isTRUE(stutterProp == 0)
    total <- 0
    for (r in seq_len(nrow(grid))) {
      g <- grid[r, ]
      D <- matrix(vapply(g, function(gk) tabulate(mk$geno[gk, ] + 1, nbins = n),
                         numeric(n)), n, C)
      if (prune && any(rowSums(D)[mk$obs + 1] == 0)) next
      total <- total + weight(mk, g) * combination(mk, D, y)
    }
    total
  }
  prod(vapply(markers, marker_lik, 1))
}
