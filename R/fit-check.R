# fit-check.R: what fit_hypothesis() establishes before it starts (its
# arguments, a hypothesis that some genotype combination can explain) and
# what it reports after (convergence, agreement of the starts, a maximum at
# the edge of the parameter space).

check_count <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x != round(x) || x < 1)
    stop(sprintf("`%s` must be a whole number of at least 1, not %s", arg,
                 paste(format(x), collapse = ", ")), call. = FALSE)
  as.integer(x)
}

# The observed positions of a marker that the typed contributors of the
# hypothesis do not explain (as alleles or, in the stutter model, as their
# stutter), and how many more positions its unknown contributors can explain
# at most.
unexplained_peaks <- function(hyp, mk) {
  rows <- contributor_rows(hyp, mk)
  kg <- rows[rows >= 0]
  carried <- unique(as.vector(mk$geno[kg + 1L, , drop = FALSE])) + 1L
  covered <- carried
  if (hyp$spec$model == "stutter") covered <- c(covered, mk$stutter[carried])
  if (has_forward(hyp)) covered <- c(covered, forward_products(mk, carried))
  for (to in list(mk$double_to, mk$minus2_to)) if (!is.null(to)) covered <- c(covered, to[carried])
  peaks <- unique(mk$obs_allele + 1L)  # a position seen in several replicates counts once
  per_allele <- if (hyp$spec$model == "stutter")
    1L + length(stutter_types_of(hyp)) else 1L
  list(peaks = peaks[!peaks %in% covered],
       capacity = 2L * sum(rows < 0) * per_allele)
}

# Without drop-in every peak must be carried (or be the stutter of a carried
# allele): a marker with more unexplained peaks than its unknown
# contributors can account for has no combination of probability above 0.
check_explainable <- function(hyp) {
  if (hyp$spec$dropin_prob > 0) return(invisible())
  bad <- character()
  for (mk in hyp$markers) {
    u <- unexplained_peaks(hyp, mk)
    if (length(u$peaks) > u$capacity)
      bad <- c(bad, sprintf("%s (peaks %s; %s)", mk$marker,
                            paste(mk$alleles[u$peaks], collapse = ", "),
                            if (u$capacity == 0) "no unknown contributor"
                            else sprintf("the unknown contributors explain at most %d", u$capacity)))
  }
  if (length(bad))
    stop(sprintf(paste("no genotype combination of the hypothesis (%s) explains every peak at",
                       "marker%s %s; with dropin_prob = 0 such peaks have probability 0 (a",
                       "positive dropin_prob lets them be drop-in)"),
                 paste(contributor_labels(hyp), collapse = ", "),
                 if (length(bad) > 1) "s" else "", paste(bad, collapse = "; ")),
         call. = FALSE)
  invisible()
}

# Adds to a fit how its starts ended, and warns when they disagree or when
# the maximum lies on the drop-out model's variance bound.
assess_fit <- function(fit, runs) {
  values <- fit$start_logliks
  if (!is.finite(fit$loglik)) {
    pm <- attr(fit$loglik, "per_marker")
    stop(sprintf("no start of the fit found parameters of finite log-likelihood; at the best one, marker%s %s %s -Inf",
                 if (sum(!is.finite(pm)) > 1) "s" else "",
                 paste(names(pm)[!is.finite(pm)], collapse = ", "),
                 if (sum(!is.finite(pm)) > 1) "are at" else "is at"), call. = FALSE)
  }
  best <- max(values)
  fit$start_converged <- vapply(runs, function(r) r$convergence == 0, TRUE)
  fit$n_at_best <- sum(values >= best - 0.01)
  fit$start_spread <- best - min(values)
  fit$at_bound <- fit$hypothesis$spec$model == "drop" && !is.null(fit$par$scale) &&
    fit$par$scale < drop_min_scale * 1.01
  if (fit$start_spread > 1)
    warning(sprintf(paste("the %d starts of the fit end up to %.4g log units apart, and %d of them",
                          "within 0.01 of the best: the maximum may not have been found (try more starts)"),
                    length(values), fit$start_spread, fit$n_at_best), call. = FALSE)
  if (fit$at_bound)
    warning(sprintf(paste("the fitted relative-height variance is at its lower bound %g: the",
                          "relative heights are explained more closely than real profiles",
                          "allow, as by a degenerate explanation (see ?fit_hypothesis)"),
                    drop_min_scale), call. = FALSE)
  if (fit$convergence != 0)
    warning(sprintf("the best start of the fit did not converge (optim code %d); raise `maxit`",
                    fit$convergence), call. = FALSE)
  fit
}

print_fit_quality <- function(x) {
  if (is.null(x$start_converged)) return(invisible())
  mark <- ifelse(x$start_converged, "", "*")
  cat(sprintf("  starts: %s%s\n", paste0(sprintf("%.4f", x$start_logliks), mark, collapse = " "),
              if (any(!x$start_converged)) "  (* did not converge)" else ""))
  cat(sprintf("  %d of %d starts within 0.01 of the best; the best %s\n", x$n_at_best,
              length(x$start_logliks), if (x$convergence == 0) "converged" else "did not converge"))
  if (isTRUE(x$at_bound))
    cat(sprintf("  the relative-height variance is at its lower bound %g\n", drop_min_scale))
  invisible()
}
