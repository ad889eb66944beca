# Fixtures of replicate profiles: small random evidence with two or three
# replicates of one sample over two short markers (one a stutter chain),
# where some peaks are seen in some replicates only, and the brute-force
# per-marker logs of a hypothesis on it.

replicate_evidence <- function(seed, R = 2, n_known = 0) {
  set.seed(seed)
  alleles <- list(A = c("8", "9", "10", "11", "12"), B = c("14", "15", "16", "17"))
  freqs <- do.call(rbind, lapply(names(alleles), function(m) {
    w <- rexp(length(alleles[[m]])) + 0.1
    data.frame(marker = m, allele = alleles[[m]], frequency = 0.96 * w / sum(w))
  }))
  refs <- do.call(rbind, lapply(c("K1", "K2"), function(k) do.call(rbind, lapply(names(alleles), function(m) {
    g <- sample(alleles[[m]], 2, replace = TRUE)
    data.frame(person = k, marker = m, allele1 = g[1], allele2 = g[2])
  }))))
  # The sample's peaks, then each replicate's: the same peaks with heights
  # varying by up to a quarter, now and then one missing.
  sample_peaks <- do.call(rbind, lapply(names(alleles), function(m) {
    seen <- sample(alleles[[m]], sample(1:3, 1))
    if (n_known > 0) seen <- unique(c(seen, unlist(refs[refs$marker == m & refs$person %in%
                                                     c("K1", "K2")[seq_len(n_known)], 3:4])))
    data.frame(marker = m, allele = seen, height = runif(length(seen), 100, 2500))
  }))
  peaks <- do.call(rbind, lapply(seq_len(R), function(r) {
    keep <- runif(nrow(sample_peaks)) > 0.2 | !duplicated(sample_peaks$marker)
    p <- sample_peaks[keep, ]
    data.frame(replicate = paste0("run", r), marker = p$marker, allele = p$allele,
               height = round(p$height * runif(nrow(p), 0.75, 1.25)))
  }))
  # One allele seen in the last replicate only.
  extra <- setdiff(alleles$A, peaks$allele[peaks$marker == "A"])
  if (length(extra))
    peaks <- rbind(peaks, data.frame(replicate = paste0("run", R), marker = "A",
                                     allele = extra[1], height = 75))
  suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))
}

# Per-marker logs of one hypothesis by the allele-wise sum and by brute
# force over the genotype combinations.
replicate_logs <- function(ev, nContr, known, par, peak = "gamma", dropin_prob = 0.05,
                           dropin_rate = 0.01, fst = 0, replicate_level = FALSE, pool = TRUE,
                           model = if (peak == "none") "drop" else "stutter") {
  h <- hypothesis(ev, nContr, known = known, model = model, peak = peak, dropin_prob = dropin_prob,
                  dropin_rate = dropin_rate, fst = fst, replicate_level = replicate_level,
                  pool = pool)
  engine <- attr(loglik_hypothesis(h, par, threads = 1), "per_marker")
  R <- length(ev$replicates)
  brute <- vapply(h$markers, function(mk) {
    replicate_marker_reference(mk, replicate_heights(mk, R), unname(mk$known[known]), nContr,
                               par, ev$threshold, dropin_prob, dropin_rate, peak = peak, fst = fst,
                               level = if (replicate_level) par$level else rep(1, R))
  }, 1)
  list(engine = engine, brute = brute, hypothesis = h)
}
