# Argument generators of the fuzz driver, one per entry point. Each returns
# the full, named argument list of one call: every vector has the length that
# the counts and offsets in the same list give it (the caller's contract),
# while the contents are hostile: positions out of range or negative, known
# genotypes beyond the table, NaN, infinite, negative and zero parameters and
# heights, zero probabilities and frequencies, repeated observed alleles,
# negative thresholds, extreme coancestry counts, many contributors against
# small tables. Only the random number generator is used, so a case is fixed
# by the seed set before the call.
#
# The number of genotype combinations an enumerating entry point has to visit
# is kept below `max_comb` per marker by making surplus unknown contributors
# known, so every call stays fast; whatever is slow beyond that is a finding.

max_comb <- 2000
# ... and the work of a marker, combinations times contributors, below this.
max_work <- 2e6

chance <- function(p) stats::runif(1) < p

# Doubles that break arithmetic, and integers that break indexing.
bad_doubles <- c(NaN, NA, Inf, -Inf, 0, -0, -1, -1e-300, 5e-324, 1e-300,
                 1e300, .Machine$double.xmax, -.Machine$double.xmax, 1, 2, 0.5)
bad_ints <- c(-1L, -2L, NA_integer_, -.Machine$integer.max,
              .Machine$integer.max, .Machine$integer.max - 1L, 65536L)

# The doubles `typical`; with probability p one or two of them are replaced
# by hostile values. (Per vector rather than per element, so that long
# vectors are not nearly always hostile.)
hostile_doubles <- function(typical, p = 0.1) {
  x <- as.double(typical)
  if (length(x) > 0 && chance(p)) {
    i <- sample.int(length(x), min(length(x), sample(1:2, 1)))
    x[i] <- sample(bad_doubles, length(i), replace = TRUE)
  }
  x
}

# Positions 0 .. bound-1 (or 1 .. bound for 1-based ones); with probability p
# one or two of them are replaced by a position at or just past the bound or
# by a hostile integer.
hostile_positions <- function(typical, bound, p = 0.06) {
  x <- as.integer(typical)
  if (length(x) > 0 && chance(p)) {
    i <- sample.int(length(x), min(length(x), sample(1:2, 1)))
    near <- as.integer(bound) + sample(0:2, length(i), replace = TRUE)
    far <- sample(bad_ints, length(i), replace = TRUE)
    x[i] <- ifelse(stats::runif(length(i)) < 0.5, near, far)
  }
  x
}

# A count of contributors: mostly 1 to 4, sometimes none, sometimes many and,
# rarely, very many against the small tables below.
draw_nContr <- function() {
  u <- stats::runif(1)
  if (u < 0.03) return(0L)
  if (u < 0.93) return(sample(1:4, 1, prob = c(0.25, 0.35, 0.25, 0.15)))
  if (u < 0.995) return(sample(5:40, 1))
  sample(c(200L, 1000L, 5000L, 20000L, 200000L), 1)
}

# A count of markers; negative and zero counts come with empty per-marker
# vectors.
draw_nMarker <- function(nContr) {
  u <- stats::runif(1)
  if (u < 0.02) return(0L)
  if (u < 0.03) return(-sample(1:3, 1))
  if (nContr > 40) return(1L)  # keep knownGeno small when nContr is huge
  sample(1:4, 1, prob = c(0.4, 0.3, 0.2, 0.1))
}

# A per-marker count: n with a small chance of 0 or of a negative value (the
# marker's slices are then empty).
degenerate <- function(n, p_zero = 0.04, p_neg = 0.01) {
  u <- stats::runif(1)
  if (u < p_neg) return(-sample(c(1L, 2L, .Machine$integer.max), 1))
  if (u < p_neg + p_zero) return(0L)
  as.integer(n)
}

storage <- function(n) max(0L, n)

# Mixture proportions (nContr - 1 of them) followed by `tail` further
# parameters.
draw_param <- function(nContr, tail) {
  mx <- if (nContr > 1) {
    w <- stats::rexp(nContr)
    (w / sum(w))[-nContr]
  } else numeric()
  if (nContr > 1 && chance(0.05)) mx <- mx * sample(c(-1, 2, 10), 1)
  if (nContr == 0) tail <- tail[-1]  # no room for the dispersion either
  hostile_doubles(c(mx, tail))
}

# Flat vectors of per-marker slices with their offsets; the slices are
# stored in a random order, so only the offsets say where each one starts.
flatten <- function(slices, mode) {
  M <- length(slices)
  if (M == 0) return(list(data = vector(mode), offset = integer()))
  order <- if (chance(0.3)) sample.int(M) else seq_len(M)
  lens <- vapply(slices, length, 1L)[order]
  starts <- cumsum(c(0L, lens))[seq_len(M)]
  offset <- integer(M)
  offset[order] <- as.integer(starts)
  data <- unlist(slices[order], use.names = FALSE)
  if (is.null(data)) data <- vector(mode)
  list(data = if (mode == "double") as.double(data) else as.integer(data),
       offset = offset)
}

# ---------------------------------------------------------------------------
# The basic model.
gen_contlikC <- function() {
  C <- draw_nContr()
  if (C > 40) C <- sample(41:300, 1)  # columns of every matrix: keep it modest
  M <- draw_nMarker(C)
  model <- if (chance(0.9)) sample(0:5, 1) else sample(c(-1L, 6L, bad_ints), 1)
  s <- if (isTRUE(model == 4)) stats::runif(1, 1, 200) else stats::runif(1, 0.5, 100)
  param <- draw_param(C, s)
  if (chance(0.05)) param <- c(param, stats::runif(2))  # longer than needed
  Mm <- max(0L, M)
  nObs <- integer(Mm); nComb <- integer(Mm)
  heights <- vector("list", Mm); probs <- vector("list", Mm)
  mats <- list(); mu <- numeric(Mm)
  for (l in seq_len(Mm)) {
    nObs[l] <- degenerate(sample(1:6, 1), p_neg = 0.005)
    nComb[l] <- degenerate(sample(1:8, 1), p_neg = 0.02)
    n <- storage(nObs[l]); g <- storage(nComb[l])
    heights[[l]] <- hostile_doubles(stats::runif(n, 20, 3000))
    probs[[l]] <- hostile_doubles(stats::rexp(g) / 100)
    mu[l] <- stats::runif(1, 500, 4000)
    for (j in seq_len(g)) {
      # Allele counts coded relative to the last column, as callers code
      # them, with the odd non-integer or hostile entry.
      A <- matrix(sample(0:2, n * C, replace = TRUE), n, C)
      G <- A
      if (C > 1) G[, -C] <- A[, -C] - A[, C]
      mats[[length(mats) + 1]] <- hostile_doubles(as.vector(G), p = 0.03)
    }
  }
  cm <- flatten(mats, "double")
  h <- flatten(heights, "double")
  w <- flatten(probs, "double")
  list(lik = hostile_doubles(1, p = 0.02), param = param,
       modelType = as.integer(model), nContr = as.integer(C),
       nMarker = as.integer(M), nObs = as.integer(nObs),
       nComb = as.integer(nComb), combProb = w$data, combProbOffset = w$offset,
       obsHeight = h$data, obsOffset = h$offset, combMat = cm$data,
       combMatOffset = cm$offset, markerMu = hostile_doubles(mu))
}

# ---------------------------------------------------------------------------
# Shared by the two enumerating models: one marker's allele positions,
# genotype table, observations and coancestry counts, and the known-genotype
# matrix of all markers.

draw_marker <- function(stutter) {
  nA <- degenerate(sample(1:7, 1), p_zero = 0.03, p_neg = 0.01)
  a <- storage(nA)
  f <- if (a > 0) stats::rexp(a) else numeric()
  f <- f / sum(f)
  if (chance(0.1) && a > 0) f[sample.int(a, 1)] <- 0
  pairs <- if (a > 0) which(upper.tri(diag(a), diag = TRUE), arr.ind = TRUE)
           else matrix(integer(), 0, 2)
  if (nrow(pairs) > 0 && chance(0.3))  # a partial table
    pairs <- pairs[sort(sample.int(nrow(pairs), sample.int(nrow(pairs), 1))), , drop = FALSE]
  nG <- degenerate(nrow(pairs), p_zero = 0.03, p_neg = 0.01)
  if (storage(nG) != nrow(pairs)) pairs <- pairs[seq_len(storage(nG)), , drop = FALSE]
  gp <- if (nrow(pairs) > 0) {
    ifelse(pairs[, 1] == pairs[, 2], f[pairs[, 1]]^2, 2 * f[pairs[, 1]] * f[pairs[, 2]])
  } else numeric()
  if (length(gp) > 0 && chance(0.1)) gp[sample.int(length(gp), 1)] <- 0
  geno <- hostile_positions(c(pairs[, 1], pairs[, 2]) - 1L, a)

  # Observed peaks: distinct positions mostly, repeats sometimes, and a
  # count that may exceed the number of positions.
  nO <- degenerate(sample(0:(a + 2), 1), p_zero = 0.1, p_neg = 0.01)
  o <- storage(nO)
  obs <- if (a > 0 && (chance(0.2) || o > a)) sample.int(a, o, replace = TRUE) - 1L
         else if (a > 0) sample.int(a, o) - 1L else rep(0L, o)
  obs <- hostile_positions(obs, a)
  height <- hostile_doubles(stats::runif(o, 20, 3000))

  counts <- if (chance(0.7)) integer(a) else sample(0:6, a, replace = TRUE)
  total <- sum(counts)
  if (chance(0.03) && a > 0) counts[sample.int(a, 1)] <- sample(bad_ints, 1)
  if (chance(0.03)) total <- sample(bad_ints, 1)
  m <- list(nAllele = as.integer(nA), nGeno = as.integer(nG),
            genoAllele = geno, genoProb = hostile_doubles(gp),
            alleleFreq = hostile_doubles(f), nObs = as.integer(nO),
            obsAllele = obs, obsHeight = height,
            alleleCount = as.integer(counts), nAlleleCount = as.integer(total))
  if (stutter) {
    # 1-based receiving position, 0 for none; valid values are 0 .. nA.
    sp <- sample(0:a, a, replace = TRUE)
    m$stutterPos <- hostile_positions(sp, a + 1L)
  }
  m
}

# The known-genotype matrix (markers x contributors, column by column): a
# negative entry is an unknown contributor. Per marker, the unknowns are
# limited so that nGeno ^ unknowns stays below max_comb.
draw_known <- function(markers, C) {
  M <- length(markers)
  K <- matrix(0L, M, C)
  for (m in seq_len(M)) {
    g <- storage(markers[[m]]$nGeno)
    room <- if (g <= 1) C else floor(log(min(max_comb, max_work / C)) / log(g))
    unknown <- stats::runif(C) < 0.6
    known <- if (g > 0) sample.int(g, C, replace = TRUE) - 1L else integer(C)
    known <- hostile_positions(known, g, p = 0.05)
    # A hostile known entry that came out negative is an unknown as well.
    unknown <- unknown | is.na(known) | known < 0
    if (sum(unknown) > room) {
      u <- which(unknown)
      drop <- u[-sample.int(length(u), room)]
      unknown[drop] <- FALSE
      known[drop] <- 0L
    }
    code <- sample(c(-1L, -2L, NA_integer_, -.Machine$integer.max), C,
                   replace = TRUE, prob = c(0.85, 0.05, 0.05, 0.05))
    K[m, ] <- ifelse(unknown, ifelse(is.na(known) | known < 0, known, code), known)
  }
  as.vector(K)
}

# The per-marker fields of the enumerating models, flattened with offsets.
# Fields that share an offset vector (obsAllele with obsHeight; alleleFreq
# with alleleCount and stutterPos) are stored in one common marker order.
flatten_markers <- function(markers) {
  M <- length(markers)
  ints <- function(field) vapply(markers, `[[`, 1L, field)
  shared <- function(fields) {
    order <- if (M > 1 && chance(0.3)) sample.int(M) else seq_len(M)
    lens <- vapply(markers, function(m) length(m[[fields[1]]]), 1L)[order]
    offset <- integer(M)
    offset[order] <- as.integer(cumsum(c(0L, lens))[seq_len(M)])
    data <- lapply(fields, function(f)
      unlist(lapply(markers[order], `[[`, f), use.names = FALSE))
    c(list(offset = offset), stats::setNames(data, fields))
  }
  o <- shared(c("obsAllele", "obsHeight"))
  al <- shared(c("alleleFreq", "alleleCount", "stutterPos"))
  gt <- flatten(lapply(markers, `[[`, "genoAllele"), "integer")
  gp <- flatten(lapply(markers, `[[`, "genoProb"), "double")
  list(nObs = ints("nObs"), obsHeight = as.double(o$obsHeight),
       obsAllele = as.integer(o$obsAllele), obsOffset = o$offset,
       nAllele = ints("nAllele"), alleleOffset = al$offset,
       alleleFreq = as.double(al$alleleFreq),
       alleleCount = as.integer(al$alleleCount),
       stutterPos = as.integer(al$stutterPos),
       genoAllele = gt$data, genoOffset = gt$offset, nGeno = ints("nGeno"),
       genoProb = gp$data, genoProbOffset = gp$offset,
       nAlleleCount = ints("nAlleleCount"))
}

draw_markers <- function(C, stutter) {
  M <- draw_nMarker(C)
  markers <- lapply(seq_len(max(0L, M)), function(i) draw_marker(stutter))
  if (C > 40)  # very many contributors: the tables stay tiny
    markers <- lapply(markers, function(m) {
      if (m$nGeno > 2) {
        m$nGeno <- 2L
        m$genoAllele <- m$genoAllele[c(1:2, length(m$genoAllele) / 2 + 1:2)]
        m$genoProb <- m$genoProb[1:2]
      }
      m
    })
  list(M = as.integer(M), markers = markers, flat = flatten_markers(markers),
       knownGeno = draw_known(markers, C))
}

small_prob <- function(p_zero) {
  if (chance(p_zero)) 0 else stats::runif(1, 0, 0.2)
}

draw_fst <- function() {
  u <- stats::runif(1)
  if (u < 0.5) 0 else if (u < 0.85) stats::runif(1, 0, 0.1) else sample(bad_doubles, 1)
}

# ---------------------------------------------------------------------------
# The drop-out model.
gen_contlikdropC <- function() {
  C <- draw_nContr()
  d <- draw_markers(C, stutter = FALSE)
  fl <- d$flat
  Mm <- length(d$markers)
  list(lik = hostile_doubles(1, p = 0.02),
       param = draw_param(C, stats::runif(1, 0.001, 0.5)),
       modelType = if (chance(0.8)) sample(0:1, 1, prob = c(0.3, 0.7)) else sample(bad_ints, 1),
       nContr = as.integer(C), nMarker = d$M, nObs = fl$nObs,
       obsHeight = fl$obsHeight, obsAllele = fl$obsAllele, obsOffset = fl$obsOffset,
       markerMu = hostile_doubles(stats::runif(Mm, 0.5, 1.5)),
       nAllele = fl$nAllele, alleleOffset = fl$alleleOffset,
       genoAllele = fl$genoAllele, nGeno = fl$nGeno,
       genoProbOffset = fl$genoProbOffset, genoOffset = fl$genoOffset,
       genoProb = fl$genoProb, alleleFreq = fl$alleleFreq,
       dropoutProb = hostile_doubles(stats::runif(C, 0, 0.6), p = 0.05),
       dropinProb = hostile_doubles(small_prob(0.4), p = 0.05),
       knownGeno = d$knownGeno,
       noPeakHeight = hostile_doubles(if (chance(0.5)) 0 else stats::runif(1, 0, 50), p = 0.05),
       fst = draw_fst(), alleleCount = fl$alleleCount,
       nAlleleCount = fl$nAlleleCount)
}

# ---------------------------------------------------------------------------
# The stutter model.
gen_contlikstutterdropC <- function() {
  C <- draw_nContr()
  d <- draw_markers(C, stutter = TRUE)
  fl <- d$flat
  Mm <- length(d$markers)
  model <- if (chance(0.85)) sample(0:2, 1, prob = c(0.1, 0.45, 0.45)) else sample(bad_ints, 1)
  scale <- if (isTRUE(model == 2)) stats::runif(1, 1, 50) else stats::runif(1, 1, 100)
  stutter <- if (chance(0.3)) 0 else stats::runif(1, 0, 0.2)
  list(lik = hostile_doubles(1, p = 0.02),
       param = draw_param(C, c(scale, stutter)),
       modelType = as.integer(model), nContr = as.integer(C), nMarker = d$M,
       nObs = fl$nObs, obsHeight = fl$obsHeight, obsAllele = fl$obsAllele,
       obsOffset = fl$obsOffset,
       markerMu = hostile_doubles(stats::runif(Mm, 200, 3000)),
       stutterPos = fl$stutterPos, nAllele = fl$nAllele,
       alleleOffset = fl$alleleOffset, genoAllele = fl$genoAllele,
       nGeno = fl$nGeno, genoProbOffset = fl$genoProbOffset,
       genoOffset = fl$genoOffset, genoProb = fl$genoProb,
       alleleFreq = fl$alleleFreq,
       dropinProb = hostile_doubles(small_prob(0.4), p = 0.05),
       knownGeno = d$knownGeno,
       threshold = hostile_doubles(stats::runif(1, 0, 100), p = 0.05),
       fst = draw_fst(), alleleCount = fl$alleleCount,
       nAlleleCount = fl$nAlleleCount,
       dropinRate = hostile_doubles(if (chance(0.4)) 0 else stats::runif(1, 0.001, 0.1), p = 0.05))
}

# The .Call entry of the allele-wise sum: a compact list of markers, the
# parameters and the thread count. Besides hostile values, a field may be
# missing, of the wrong type or of the wrong length, and the unknown
# contributors may exceed what the entry takes (it must refuse before any
# work). Unknowns are kept at 4 or fewer otherwise, so calls stay fast under
# the sanitizers.
allelewise_marker <- function(nKnown) {
  n <- sample(1:12, 1)
  h <- ifelse(stats::runif(n) < 0.4, round(stats::runif(n, 1, 3000)), 0)
  w <- stats::rexp(n)
  chain <- if (chance(0.5)) c(0L, seq_len(n - 1)) else integer(n)
  m <- list(height = hostile_doubles(h), obsMult = hostile_positions(as.integer(h > 0), 3),
            freq = hostile_doubles(w / sum(w)),
            count = hostile_positions(sample(0:2, n, replace = TRUE), 3),
            nCount = hostile_positions(sample(0:6, 1), 7),
            carriable = as.integer(stats::runif(n) < 0.9),
            stutterTo = hostile_positions(chain, n + 1),
            knownAllele = hostile_positions(sample.int(n, 2 * nKnown, replace = TRUE) - 1L, n))
  # The optional height factors: size exponents of degradation, a threshold
  # of the marker's own.
  if (chance(0.3)) m$sizeExp <- hostile_doubles(stats::runif(n, -0.5, 3.5))
  if (chance(0.2)) m$threshold <- hostile_doubles(stats::runif(1, 0, 100))
  if (chance(0.05)) {  # a field missing, of the wrong type or length
    f <- sample(names(m), 1)
    m[[f]] <- switch(sample(3, 1), NULL, as.character(m[[f]]),
                     if (is.integer(m[[f]])) c(m[[f]], 0L) else c(m[[f]], 1))
  }
  m
}

gen_kestrova_allelewise <- function() {
  nUnknown <- if (chance(0.03)) sample(9:12, 1) else sample(0:4, 1, prob = c(0.1, 0.3, 0.3, 0.2, 0.1))
  nKnown <- sample(0:2, 1)
  C <- nUnknown + nKnown
  if (C == 0 && chance(0.5)) C <- 1L
  known <- seq_len(min(nKnown, C)) - 1L
  if (length(known) && chance(0.05)) known <- rev(known) + sample(c(0L, 5L), 1)
  M <- sample(0:3, 1, prob = c(0.05, 0.45, 0.3, 0.2))
  markers <- lapply(seq_len(M), function(m) allelewise_marker(length(known)))
  w <- stats::rexp(max(C, 1))
  prep <- list(model = hostile_positions(sample(0:2, 1), 3), nContr = as.integer(C),
               known = as.integer(known),
               dropinProb = hostile_doubles(small_prob(0.3), p = 0.05),
               dropinRate = hostile_doubles(if (chance(0.4)) 0 else stats::runif(1, 0.001, 0.1), p = 0.05),
               threshold = hostile_doubles(stats::runif(1, 0, 100), p = 0.05),
               fst = draw_fst(), markers = markers)
  par <- list(mx = hostile_doubles((w / sum(w))[seq_len(C)]),
              scale = hostile_doubles(stats::runif(1, 1, 50)),
              stutter = hostile_doubles(stats::runif(1, 0, 0.2)),
              mu = hostile_doubles(stats::runif(M, 100, 5000)),
              dropout = hostile_doubles(stats::runif(C, 0, 0.8)))
  if (chance(0.3)) par$beta <- hostile_doubles(stats::runif(max(C, 1), 0.3, 1))[seq_len(C)]
  if (chance(0.2))
    par$stutterAt <- lapply(markers, function(mk) hostile_doubles(stats::runif(length(mk$height), 0, 0.2)))
  # Forward stutter: the walk whose states carry two previous doses.
  if (chance(0.4)) par$forward <- hostile_doubles(stats::runif(1, 0, 0.06))
  if (chance(0.05)) par[[sample(names(par), 1)]] <- NULL
  threads <- if (chance(0.05)) sample(c(0L, -1L, NA_integer_, 100000L), 1) else sample(1:3, 1)
  if (chance(0.3)) {
    r <- with_replicate_fields(prep, par)
    prep <- r$prep
    par <- r$par
  }
  # A field the entry does not know, or one given twice, in one of the lists.
  if (chance(0.03)) {
    odd <- function(l) if (length(l) && chance(0.5)) c(l, l[sample(length(l), 1)])
                       else c(l, list(extra = 1))
    which <- sample(c("prep", "par", if (length(prep$markers)) "marker"), 1)
    if (which == "prep") prep <- odd(prep)
    else if (which == "par") par <- odd(par)
    else prep$markers[[1]] <- odd(prep$markers[[1]])
  }
  list(prep = prep, par = par, threads = threads)
}

# Replicate profiles: nRep (now and then outside 1..4), per marker the
# heights and peak counts of every replicate (positions x replicates, now
# and then missing or one too short), and the replicates' levels.
with_replicate_fields <- function(prep, par) {
  R <- if (chance(0.05)) sample(c(0L, 5L, -1L, NA_integer_), 1) else sample(2:4, 1)
  prep$nRep <- R
  n_rep <- if (is.na(R) || R < 1 || R > 4) 2L else R
  prep$markers <- lapply(prep$markers, function(m) {
    n <- length(m$height) * n_rep
    h <- ifelse(stats::runif(n) < 0.4, round(stats::runif(n, 1, 3000)), 0)
    m$repHeight <- hostile_doubles(h)
    m$repMult <- hostile_positions(as.integer(h > 0), 3)
    if (chance(0.05)) m[[sample(c("repHeight", "repMult"), 1)]] <- if (chance(0.5)) NULL else m$repMult[-1]
    m
  })
  if (chance(0.5)) par$level <- hostile_doubles(c(1, stats::runif(n_rep - 1, 0.3, 2)))
  list(prep = prep, par = par)
}

generators <- list(contlikC = gen_contlikC, contlikdropC = gen_contlikdropC,
                   contlikstutterdropC = gen_contlikstutterdropC,
                   kestrova_allelewise = gen_kestrova_allelewise)
# Entries called through .Call with R objects: no shim; they must leave
# their arguments as they were.
call_entries <- "kestrova_allelewise"

# The argument counts of the entry points, and the arguments an entry point
# may write: every other argument must come back as it went in.
arg_counts <- c(contlikC = 14L, contlikdropC = 25L, contlikstutterdropC = 26L,
                kestrova_allelewise = 3L)
writable <- "lik"
restored <- c("alleleCount", "nAlleleCount")
