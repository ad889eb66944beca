# Fixtures of forward stutter: evidence whose frequency tables have gaps, so
# that stutter chains break in the middle (7 and 9 without 8), end where the
# table ends (12 without 13) and run through microvariants (9.3 without 8.3
# and 10.3), and the per-marker logs of a hypothesis beside the brute-force
# sum of the test helpers.

# Random frequencies (summing to 0.95) of the alleles of each marker and
# random genotypes of K1 and K2 among them.
fixture_tables <- function(alleles) {
  freqs <- do.call(rbind, lapply(names(alleles), function(m) {
    w <- rexp(length(alleles[[m]]))
    data.frame(marker = m, allele = alleles[[m]], frequency = 0.95 * w / sum(w))
  }))
  refs <- do.call(rbind, lapply(c("K1", "K2"), function(k) do.call(rbind, lapply(names(alleles), function(m) {
    g <- sample(alleles[[m]], 2, replace = TRUE)
    data.frame(person = k, marker = m, allele1 = g[1], allele2 = g[2])
  }))))
  list(freqs = freqs, refs = refs)
}

# Two to four alleles of a marker seen, with K1's where K1 is known.
fixture_seen <- function(alleles, refs, n_known) {
  seen <- sample(alleles, sample(2:4, 1))
  if (n_known > 0) seen <- unique(c(seen, unlist(refs[refs$person == "K1", 3:4])))
  seen
}

forward_evidence <- function(seed, n_known = 0) {
  set.seed(seed)
  alleles <- list(A = c("7", "9", "9.3", "10", "12"), B = c("14", "15", "16", "17", "X"))
  tables <- fixture_tables(alleles)
  freqs <- tables$freqs
  refs <- tables$refs
  peaks <- do.call(rbind, lapply(names(alleles), function(m) {
    seen <- fixture_seen(alleles[[m]], refs[refs$marker == m, ], n_known)
    # A small peak one repeat above a seen allele: forward stutter, or an
    # allele the table lacks (given the minimum frequency).
    up <- suppressWarnings(as.numeric(seen[1]) + 1)
    if (!is.na(up)) seen <- unique(c(seen, as.character(up)))
    h <- round(runif(length(seen), 300, 2500))
    if (!is.na(up)) h[match(as.character(up), seen)] <- round(runif(1, 55, 120))
    data.frame(marker = m, allele = seen, height = h)
  }))
  suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))
}

# Per-marker logs of `h` by the allele-wise sum and by brute force.
forward_logs <- function(h, par, threads = 1) {
  pm <- attr(loglik_hypothesis(h, par, threads = threads), "per_marker")
  known <- seq_along(h$known)
  ref <- vapply(seq_along(h$markers), function(m) {
    mk <- h$markers[[m]]
    stutter_marker_logref(mk, unname(mk$known[h$known]), h$n_contributors, par,
                          h$evidence$threshold, h$spec$dropin_prob,
                          h$spec$dropin_rate, peak = h$spec$peak, fst = h$spec$fst)
  }, 1)
  list(allelewise = unname(pm), reference = ref)
}
