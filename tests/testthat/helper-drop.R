# Builders for the 25 flat arguments of contlikdropC, and a brute-force
# evaluation of the drop-out model written directly from its formulas.

# A marker: frequencies f, genotype table geno (rows of 0-based positions)
# with probabilities gp, observed peaks at 0-based positions obs with heights
# h, level mu, coancestry counts count / n, and the known genotype row of
# each contributor (-1: unknown).
drop_marker <- function(f, obs, h, known, geno = all_genotypes(length(f)),
                        gp = hw_prob(geno, f), mu = 1, count = integer(length(f)),
                        n = sum(count)) {
  list(f = f, geno = geno, gp = gp, obs = as.integer(obs), h = as.double(h),
       mu = mu, count = as.integer(count), n = as.integer(n),
       known = as.integer(known))
}

# Flat slices of every marker, stored in reverse marker order and each behind
# a filler block, so that only the offsets tell where a slice starts. The
# fillers would fail the index checks or change the result if they were read.
pack_slices <- function(slices, filler) {
  flat <- vector("list", 0); offset <- integer(length(slices)); pos <- 0L
  for (m in rev(seq_along(slices))) {
    flat <- c(flat, list(rep(filler, 2)), list(slices[[m]]))
    offset[m] <- pos + 2L
    pos <- pos + 2L + length(slices[[m]])
  }
  list(flat = unlist(flat), offset = offset)
}

drop_args <- function(markers, mx, scale, dropout, dropin = 0, fst = 0,
                      noPeak = 0, modelType = 1L, lik = 1) {
  C <- length(mx)
  param <- c(mx[-C], scale)
  obs <- pack_slices(lapply(markers, `[[`, "obs"), 9999L)
  hts <- pack_slices(lapply(markers, `[[`, "h"), 1e6)
  ps <- pack_slices(lapply(markers, function(m) as.vector(m$geno)), 9999L)
  gp <- pack_slices(lapply(markers, `[[`, "gp"), 0.5)
  fr <- pack_slices(lapply(markers, `[[`, "f"), 0.5)
  cnt <- pack_slices(lapply(markers, `[[`, "count"), 7L)
  # obsHeight and obsAllele share obsOffset, alleleFreq and alleleCount
  # share alleleOffset: the fillers have the same lengths, so they line up.
  stopifnot(identical(obs$offset, hts$offset), identical(fr$offset, cnt$offset))
  list(lik = as.double(lik), param = as.double(param),
       modelType = as.integer(modelType), nContr = as.integer(C),
       nMarker = length(markers),
       nObs = vapply(markers, function(m) length(m$obs), 1L),
       obsHeight = as.double(hts$flat), obsAllele = as.integer(obs$flat),
       obsOffset = obs$offset,
       markerMu = vapply(markers, function(m) as.double(m$mu), 1),
       nAllele = vapply(markers, function(m) length(m$f), 1L),
       alleleOffset = fr$offset, genoAllele = as.integer(ps$flat),
       nGeno = vapply(markers, function(m) nrow(m$geno), 1L),
       genoProbOffset = gp$offset, genoOffset = ps$offset,
       genoProb = as.double(gp$flat), alleleFreq = as.double(fr$flat),
       dropoutProb = as.double(dropout), dropinProb = as.double(dropin),
       knownGeno = as.integer(do.call(rbind, lapply(markers, `[[`, "known"))),
       noPeakHeight = as.double(noPeak), fst = as.double(fst),
       alleleCount = as.integer(cnt$flat),
       nAlleleCount = vapply(markers, `[[`, 1L, "n"))
}

run_drop <- function(args, NAOK = FALSE) {
  do.call(.C, c(list("contlikdropC"), args, list(NAOK = NAOK, PACKAGE = "kestrova")))
}
call_contlikdropC <- function(args, NAOK = FALSE) run_drop(args, NAOK)$lik

# The error of a failing call and what it printed on the console.
drop_failure <- function(args) {
  err <- NULL
  out <- capture.output(err <- tryCatch(run_drop(args), error = function(e) e))
  list(message = if (inherits(err, "error")) conditionMessage(err) else NA, console = out)
}

# The drop-out model by direct enumeration. Every combination of the unknown
# contributors' genotype rows is scored from the formulas: genotype
# probability (table, or the Balding-Nichols sampling formula drawn allele by
# allele over the unknown contributors in order), drop-out of every carried
# allele, drop-in of the unexplained peaks, and the normal density of the
# relative heights at the carried alleles.
drop_reference <- function(markers, mx, scale, dropout, dropin = 0, fst = 0,
                           noPeak = 0, modelType = 1L) {
  C <- length(mx)
  marker_value <- function(mk) {
    nA <- length(mk$f); nG <- nrow(mk$geno)
    if (nG == 0) return(0)
    unknown <- which(mk$known < 0)
    grid <- as.matrix(expand.grid(rep(list(seq_len(nG)), length(unknown))))
    if (length(unknown) == 0) grid <- matrix(0L, 1, 0)
    height <- rep(noPeak, nA)
    height[mk$obs + 1] <- mk$h  # a repeated position keeps the later height
    total <- 0
    for (r in seq_len(nrow(grid))) {
      rows <- mk$known + 1
      rows[unknown] <- grid[r, ]
      alleles <- mk$geno[rows, , drop = FALSE] + 1  # contributor k: row k
      D <- vapply(seq_len(C), function(k) tabulate(alleles[k, ], nA), numeric(nA))
      D <- matrix(D, nA, C)
      carried <- rowSums(D) > 0
      unexplained <- mk$obs[!carried[mk$obs + 1]] + 1
      if (dropin == 0 && length(unexplained) > 0) next
      if (fst > 0) {
        cnt <- mk$count; n <- mk$n; p <- 1
        for (k in unknown) {
          for (a in alleles[k, ]) {
            p <- p * (cnt[a] * fst + (1 - fst) * mk$f[a]) / (1 + (n - 1) * fst)
            cnt[a] <- cnt[a] + 1; n <- n + 1
          }
          if (alleles[k, 1] != alleles[k, 2]) p <- 2 * p
        }
      } else {
        p <- prod(mk$gp[rows[unknown]])
      }
      pres <- which(carried)
      allOut <- apply(D[pres, , drop = FALSE], 1, function(x) prod(dropout^x))
      seen <- pres %in% (mk$obs + 1)
      dropF <- prod(ifelse(seen, 1 - allOut, allOut))
      if (dropin > 0)
        dropF <- dropF * if (length(unexplained)) prod(dropin * mk$f[unexplained]) else 1 - dropin
      h <- 1
      if (modelType == 1) {
        y <- height[pres]
        if (sum(y) != 0) {
          E <- 0.5 * mk$mu * drop(D[pres, , drop = FALSE] %*% mx)
          h <- prod(dnorm(y / sum(y) - E, 0, sqrt(scale)))
        }
      }
      total <- total + p * dropF * h
    }
    total
  }
  prod(vapply(markers, marker_value, 1))
}

# A small random marker: 2 to 5 alleles, a random genotype table (all
# genotypes, or a shuffled subset of them), peaks at a random subset of the
# alleles with a repeated position now and then, and random coancestry counts.
random_marker <- function(C, pKnown) {
  nA <- sample(2:5, 1)
  f <- prop.table(rgamma(nA, 2))
  geno <- all_genotypes(nA)
  if (runif(1) < 0.5) geno <- geno[sample(nrow(geno), sample(2:nrow(geno), 1)), , drop = FALSE]
  obs <- sort(sample(nA, sample(0:nA, 1))) - 1L
  if (length(obs) > 1 && runif(1) < 0.2) obs <- c(obs, obs[1])
  known <- ifelse(runif(C) < pKnown, sample(nrow(geno), C, TRUE) - 1L, -1L)
  count <- sample(0:2, nA, TRUE)
  drop_marker(f, obs, round(runif(length(obs), 30, 2000)), known, geno = geno,
              mu = runif(1, 0.8, 1.2), count = count)
}
