# interval.R: the sampling uncertainty of the allele frequencies. The
# frequencies of a marker are estimated from a database of N persons (2N
# allele copies); given its counts c_a, they have the Dirichlet posterior
# with concentrations c_a + 1 (a uniform prior) over the alleles of the
# database, and, as the sampling formula does, the posterior also sees the
# typed persons' allele copies (those the coancestry counts hold, by
# default every typed person's): they are added to the counts. Without
# them the bound of a small database fell below the population's LR in
# fewer than 97.5% of databases (inst/scripts/interval-coverage.R). An
# allele the database lacks, entered at the minimum frequency f_min, has
# count 0 and the prior max(1, 2N f_min) (5 copies with min_freq =
# "5/2N"): a prior of 1 alone would put most of its draws far below the
# frequency the fit used, and the LR of a person carrying it above the
# point value at most draws. Each draw evaluates both fits at their fitted
# parameters with the same drawn frequencies.

# The Dirichlet concentrations of one marker: the alleles of the database
# with copies and the alleles the markers of the hypotheses name that it
# lacks (entered at frequency `used`), plus the typed persons' copies
# `typed` (named by allele).
marker_concentrations <- function(tab, named, used, typed = NULL) {
  if (is.null(tab$count))
    stop(sprintf("marker %s has no allele counts: read the frequencies from a file that gives them, or give the database's size, read_frequencies(..., n = )",
                 tab$marker[1]), call. = FALSE)
  have <- tab$count > 0
  conc <- setNames(tab$count[have] + 1, tab$allele[have])
  absent <- setdiff(named, names(conc))
  copies <- sum(tab$count)
  conc <- c(conc, setNames(pmax(1, copies * used[absent]), absent))
  if (length(typed)) {
    extra <- typed[names(typed) %in% names(conc)]
    conc[names(extra)] <- conc[names(extra)] + extra
  }
  conc
}

# Concentrations per marker for two hypotheses on one evidence.
interval_concentrations <- function(hp, hd) {
  ev <- hp$evidence
  setNames(lapply(names(hp$markers), function(m) {
    named <- unique(unlist(lapply(list(hp$markers[[m]], hd$markers[[m]]), function(mk)
      setNames(mk$freq, mk$alleles)[mk$type == "allele"])))
    used <- unlist(lapply(list(hd$markers[[m]], hp$markers[[m]]), function(mk)
      setNames(mk$freq, mk$alleles)[mk$type == "allele"]))
    mk <- hp$markers[[m]]
    typed <- setNames(mk$count, mk$alleles)[mk$type == "allele"]
    marker_concentrations(ev$freqs[ev$freqs$marker == m, , drop = FALSE],
                          names(used)[!duplicated(names(used))], used[!duplicated(names(used))],
                          typed)
  }), names(hp$markers))
}

# One draw of the frequencies of every marker from the concentrations.
draw_frequencies <- function(conc) {
  lapply(conc, function(a) {
    g <- stats::rgamma(length(a), shape = a)
    setNames(g / sum(g), names(a))
  })
}

# The positions' frequencies of marker `mk` from frequencies by allele:
# each allele its own, the pooled allele the rest, stutter-only positions 0.
position_frequencies <- function(mk, by_allele) {
  f <- ifelse(mk$type == "allele", by_allele[mk$alleles], 0)
  pooled <- mk$type == "pooled"
  if (any(pooled)) f[pooled] <- max(0, 1 - sum(f[!pooled]))
  unname(f)
}

# log10 LR of two fits at their parameters with the frequencies `freqs`.
drawn_log10_lr <- function(hp, hd, freqs) {
  ll <- function(fit) {
    h <- with_frequencies(fit$hypothesis, freqs)
    as.numeric(loglik_checked(h, fit$par, threads = 1L))
  }
  (ll(hp) - ll(hd)) / log(10)
}

lr_interval <- function(hp, hd, level = 0.99, n = 1000, seed = NULL, ...) {
  check_compatible(hp, hd)
  if (!is.numeric(level) || length(level) != 1 || !(level > 0.5 && level < 1))
    stop(sprintf("`level` must be one number between 0.5 and 1, not %s", show_value(level)),
         call. = FALSE)
  n <- check_count(n, "n")
  if (n < 20) stop(sprintf("`n` must be at least 20 draws, not %d", n), call. = FALSE)
  conc <- interval_concentrations(hp$hypothesis, hd$hypothesis)
  if (!is.null(seed)) set.seed(seed)
  # Chunks of a fixed size, each with its own random stream, so that the
  # draws do not depend on the number of workers.
  chunks <- split(seq_len(n), ceiling(seq_len(n) / 25))
  values <- unlist(parallel_map(chunks, function(idx, hp, hd, conc) {
    vapply(idx, function(i) drawn_log10_lr(hp, hd, draw_frequencies(conc)), 1)
  }, hp = hp, hd = hd, conc = conc, call = "lr_interval()", item = "chunk of draws"))
  p <- 1 - level
  structure(list(point = log10_lr(hp, hd), lower = unname(stats::quantile(values, p, type = 1)),
                 se = quantile_se(values, p), level = level, n = n, draws = values),
            class = "kestrova_lr_interval")
}

# Monte Carlo standard error of the p-quantile of x: the order statistics
# at n p -/+ 1.96 sqrt(n p (1 - p)) bound a 95% interval for it.
quantile_se <- function(x, p) {
  x <- sort(x)
  n <- length(x)
  half <- 1.96 * sqrt(n * p * (1 - p))
  lo <- max(1, floor(n * p - half))
  hi <- min(n, ceiling(n * p + half))
  (x[hi] - x[lo]) / (2 * 1.96)
}

print.kestrova_lr_interval <- function(x, ...) {
  cat(sprintf("log10 LR %.3f (LR %s) at the frequencies of the database.\n", x$point,
              formatC(10^x$point, format = "g", digits = 4)))
  cat(sprintf(paste0("%g%% one-sided lower bound for the sampling uncertainty of the frequencies: ",
                     "log10 LR %.3f (LR %s), Monte Carlo standard error %.3f over %d draws.\n"),
              100 * x$level, x$lower, formatC(10^x$lower, format = "g", digits = 4), x$se, x$n))
  invisible(x)
}

as.data.frame.kestrova_lr_interval <- function(x, ...) {
  data.frame(point = x$point, lower = x$lower, se = x$se, level = x$level, n = x$n)
}
