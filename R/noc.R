# noc.R: help in choosing the number of contributors. The profile is fitted
# with 1, 2, ... unknown contributors under one model; the maximum
# log-likelihoods, the information criteria and the peak counts per marker
# are put side by side.

# A fit in which some contributor's share is below this has collapsed onto
# fewer contributors: its maximum is not evidence for that many.
collapsed_share <- 1e-4

number_of_contributors <- function(evidence, max = 3, model = c("stutter", "drop"), ...,
                                   min = 1, n_starts = 4, maxit = 2000, seed = NULL) {
  if (!inherits(evidence, "kestrova_evidence"))
    stop("`evidence` must come from prepare_evidence()", call. = FALSE)
  model <- match.arg(model)
  max <- as_int_arg(max, "max", len = 1)
  min <- as_int_arg(min, "min", len = 1)
  if (min < 1) stop(sprintf("`min` must be at least 1, not %d", min), call. = FALSE)
  if (max < min) stop(sprintf("`max` (%d) must be at least `min` (%d)", max, min), call. = FALSE)

  # Alleles seen per marker (in any replicate).
  peaks <- vapply(evidence$markers, function(mk) length(unique(mk$obs_allele)), 1L)
  most <- base::max(peaks)
  contributors <- seq(min, max)
  fits <- lapply(contributors, function(C)
    fit_hypothesis(hypothesis(evidence, C, model = model, ...),
                   n_starts = n_starts, maxit = maxit, seed = seed))
  ll <- lapply(fits, logLik)
  out <- data.frame(contributors = contributors,
                    loglik = vapply(ll, as.numeric, 1),
                    df = vapply(ll, attr, 1, "df"),
                    AIC = vapply(ll, stats::AIC, 1),
                    BIC = vapply(ll, stats::BIC, 1),
                    min_mx = vapply(fits, function(f) base::min(f$par$mx), 1),
                    enough_alleles = 2 * contributors >= most)
  structure(out, class = c("kestrova_noc", "data.frame"),
            peaks = peaks, min_by_peaks = as.integer(ceiling(most / 2)),
            fits = setNames(fits, contributors), model = model,
            peak = fits[[1]]$hypothesis$spec$peak, n_markers = length(evidence$markers))
}

# The table of fits as a plain data frame, without the fits it keeps as
# attributes.
as.data.frame.kestrova_noc <- function(x, ...) plain_data_frame(x)

print.kestrova_noc <- function(x, digits = 2, ...) {
  cat(sprintf("Number of contributors: %s model (%s peak heights), all contributors unknown, %d markers\n",
              attr(x, "model"), attr(x, "peak"), attr(x, "n_markers")))
  tab <- x
  class(tab) <- "data.frame"
  for (nm in c("loglik", "AIC", "BIC")) tab[[nm]] <- round(tab[[nm]], digits)
  tab$min_mx <- signif(tab$min_mx, 3)
  print(tab, row.names = FALSE)
  peaks <- attr(x, "peaks")
  most <- base::max(peaks)
  cat(sprintf("\nPeaks per marker (stutter and drop-in peaks included): %s\n",
              paste(sprintf("%s %d", names(peaks), peaks), collapse = ", ")))
  cat(sprintf("Most peaks at one marker: %d (%s), so at least %d contributors unless some are stutter or drop-in\n",
              most, paste(names(peaks)[peaks == most], collapse = ", "), attr(x, "min_by_peaks")))
  ok <- is.finite(x$AIC)
  if (any(ok))
    cat(sprintf("Smallest AIC: %d contributors; smallest BIC: %d contributors\n",
                x$contributors[ok][which.min(x$AIC[ok])],
                x$contributors[ok][which.min(x$BIC[ok])]))
  collapsed <- which(ok & x$min_mx < collapsed_share)
  if (length(collapsed))
    cat(sprintf("With %s contributors some share is below %g: the fit has collapsed onto fewer contributors\n",
                paste(x$contributors[collapsed], collapse = ", "), collapsed_share))
  if (any(!ok))
    cat(sprintf("No finite maximum for %s contributors\n",
                paste(x$contributors[!ok], collapse = ", ")))
  invisible(x)
}
