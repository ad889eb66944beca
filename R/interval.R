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
# parameters with the same drawn frequencies, or, with `refit = TRUE`,
# maximises both again at the drawn frequencies.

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

# The log-likelihood of a fit's hypothesis with the frequencies `freqs`, at
# the fitted parameters (`fixed`) and maximised again (`refit`): the
# penalised objective of fit_hypothesis() from the fitted parameters and
# from `starts - 1` starts scattered around them (sd 0.5 on the optimiser's
# reals), each run as a start of the fit is. Every run begins at a point
# no better than its start, and the first start is the fitted parameters,
# so the penalised maximum is never below the penalised value at them.
refitted_loglik <- function(fit, freqs, starts, maxit) {
  h <- with_frequencies(fit$hypothesis, freqs)
  objective <- fit_objective(h, threads = 1L)
  ctrl <- fit_control(maxit)
  thetas <- c(list(fit$theta), lapply(seq_len(starts - 1L), function(i)
    fit$theta + stats::rnorm(length(fit$theta), sd = 0.5)))
  runs <- lapply(thetas, optimise_start, objective = objective, ctrl = ctrl)
  best <- runs[[which.min(vapply(runs, `[[`, 1, "value"))]]
  par <- theta_to_par(h, best$par)
  c(fixed = as.numeric(loglik_checked(h, fit$par, threads = 1L)),
    fixed_penalised = -objective(fit$theta),
    refit = as.numeric(loglik_checked(h, par, threads = 1L)),
    refit_penalised = -best$value)
}

# One chunk of draws: the frequencies of every draw are drawn first, so
# that refitting (whose scattered starts use the random stream) leaves the
# drawn frequencies as they are without it.
interval_chunk <- function(idx, hp, hd, conc, refit, starts, maxit) {
  freqs <- lapply(idx, function(i) draw_frequencies(conc))
  if (!refit) return(vapply(freqs, function(f) drawn_log10_lr(hp, hd, f), 1))
  lapply(freqs, function(f) list(hp = refitted_loglik(hp, f, starts, maxit),
                                 hd = refitted_loglik(hd, f, starts, maxit)))
}

lr_interval <- function(hp, hd, level = 0.99, n = 1000, seed = NULL, refit = FALSE,
                        refit_starts = 1, maxit = 500, ...) {
  check_compatible(hp, hd)
  if (!is.numeric(level) || length(level) != 1 || !(level > 0.5 && level < 1))
    stop(sprintf("`level` must be one number between 0.5 and 1, not %s", show_value(level)),
         call. = FALSE)
  n <- check_count(n, "n")
  if (n < 20) stop(sprintf("`n` must be at least 20 draws, not %d", n), call. = FALSE)
  if (!is.logical(refit) || length(refit) != 1 || is.na(refit))
    stop(sprintf("`refit` must be TRUE or FALSE, not %s", show_value(refit)), call. = FALSE)
  refit_starts <- check_count(refit_starts, "refit_starts")
  maxit <- check_count(maxit, "maxit")
  conc <- interval_concentrations(hp$hypothesis, hd$hypothesis)
  if (!is.null(seed)) set.seed(seed)
  # Chunks of a fixed size, each with its own random stream, so that the
  # draws do not depend on the number of workers.
  chunks <- split(seq_len(n), ceiling(seq_len(n) / 25))
  out <- parallel_map(chunks, interval_chunk, hp = hp, hd = hd, conc = conc, refit = refit,
                      starts = refit_starts, maxit = maxit, call = "lr_interval()",
                      item = "chunk of draws")
  loglik <- NULL
  if (refit) {
    out <- unlist(out, recursive = FALSE)
    loglik <- do.call(rbind, lapply(out, function(d)
      c(stats::setNames(d$hp, paste0("hp_", names(d$hp))),
        stats::setNames(d$hd, paste0("hd_", names(d$hd))))))
    values <- unname((loglik[, "hp_refit"] - loglik[, "hd_refit"]) / log(10))
  } else values <- unlist(out)
  p <- 1 - level
  structure(list(point = log10_lr(hp, hd), lower = unname(stats::quantile(values, p, type = 1)),
                 se = quantile_se(values, p), level = level, n = n, draws = values,
                 refit = refit, loglik = loglik),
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
                     "log10 LR %.3f (LR %s), Monte Carlo standard error %.3f over %d draws%s.\n"),
              100 * x$level, x$lower, formatC(10^x$lower, format = "g", digits = 4), x$se, x$n,
              if (isTRUE(x$refit)) ", both fits refitted at each draw"
              else ", the fits' parameters held at their maxima"))
  invisible(x)
}

as.data.frame.kestrova_lr_interval <- function(x, ...) {
  data.frame(point = x$point, lower = x$lower, se = x$se, level = x$level, n = x$n,
             refit = isTRUE(x$refit))
}
