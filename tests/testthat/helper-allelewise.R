# Fixtures of the allele-wise sum: small random cases of evidence (two
# markers, one with a microvariant chain 9.3 -> 8.3 and a non-numeric allele
# whose stutter position is 0), the per-marker log-likelihoods of a
# hypothesis by both engines, and a direct call of the native entry.

random_evidence <- function(seed, n_known = 0, no_peaks_marker = FALSE) {
  set.seed(seed)
  alleles <- list(A = c("7", "8", "9", "9.3", "10", "11"), B = c("12", "13", "14", "15", "X"))
  freqs <- do.call(rbind, lapply(names(alleles), function(m) {
    w <- rexp(length(alleles[[m]]))
    data.frame(marker = m, allele = alleles[[m]], frequency = 0.97 * w / sum(w))
  }))
  refs <- do.call(rbind, lapply(c("K1", "K2"), function(k) do.call(rbind, lapply(names(alleles), function(m) {
    g <- sample(alleles[[m]], 2, replace = TRUE)
    data.frame(person = k, marker = m, allele1 = g[1], allele2 = g[2])
  }))))
  peaks <- do.call(rbind, lapply(names(alleles), function(m) {
    seen <- sample(alleles[[m]], sample(2:4, 1))
    # The known persons' alleles are seen, so that some markers have every
    # peak explained by them.
    if (n_known > 0) seen <- unique(c(seen, unlist(refs[refs$marker == m & refs$person %in%
                                                     c("K1", "K2")[seq_len(n_known)], 3:4])))
    data.frame(marker = m, allele = seen, height = round(runif(length(seen), 60, 3000)))
  }))
  if (no_peaks_marker) {
    # Marker B keeps one tiny peak: the evidence needs the marker, but
    # every other position is a drop-out.
    peaks <- rbind(peaks[peaks$marker == "A", ], data.frame(marker = "B", allele = "13", height = 55))
  }
  suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))
}

# Per-marker log-likelihoods of one hypothesis by both engines.
both_engines <- function(ev, nContr, known, par, ...) {
  a <- hypothesis(ev, nContr, known = known, engine = "allelewise", ...)
  e <- hypothesis(ev, nContr, known = known, engine = "enumerate", ...)
  list(allelewise = attr(loglik_hypothesis(a, par, threads = 1), "per_marker"),
       # A marker below exp(-745) is 0 in the enumeration, as said.
       enumerate = attr(suppressWarnings(loglik_hypothesis(e, par), classes = "kestrova_underflow"),
                        "per_marker"))
}

random_mx <- function(C) {
  w <- rexp(C) + 0.2
  w / sum(w)
}

allelewise_native <- function(prep, par, threads = 1L) {
  .Call("kestrova_allelewise", prep, par, as.integer(threads), PACKAGE = "kestrova")
}

# A compact list for `k` unknown contributors over `n_marker` markers of
# `n_pos` positions each (or, given two numbers, of lengths spread from the
# first down to the second): a stutter chain with peaks at every third
# position, with its gamma parameters. With `known`, contributor 1 is a
# known one with two alleles of each marker, and every marker gets a
# drop-in peak at a position no genotype carries.
synthetic_prep <- function(k, n_marker = 2, n_pos = 12, seed = 1, known = FALSE) {
  set.seed(seed)
  lengths <- if (length(n_pos) == 1) rep(n_pos, n_marker)
             else round(seq(n_pos[1], n_pos[2], length.out = n_marker))
  markers <- lapply(lengths, function(n) {
    h <- ifelse(seq_len(n) %% 3 == 0, round(runif(n, 100, 2000)), 0)
    carriable <- rep(1L, n)
    if (known) {
      h[1] <- round(runif(1, 60, 300))
      carriable[1] <- 0L
    }
    w <- rexp(n)
    list(height = as.double(h), obsMult = as.integer(h > 0), freq = w / sum(w),
         count = integer(n), nCount = 0L, carriable = carriable,
         stutterTo = c(0L, seq_len(n - 1)),
         knownAllele = if (known) as.integer(sort(sample(seq_len(n - 1), 2, TRUE))) else integer(0))
  })
  C <- k + known
  prep <- list(model = 2L, nContr = as.integer(C), known = if (known) 0L else integer(0),
               dropinProb = 0.05, dropinRate = 0.01, threshold = 50, fst = 0, markers = markers)
  par <- list(mx = random_mx(C), scale = 15, stutter = 0.07, mu = rep(3000, n_marker))
  list(prep = prep, par = par)
}
