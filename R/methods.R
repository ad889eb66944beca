# methods.R: a fit of a hypothesis as an R model object: logLik() (so that
# AIC() and BIC() work), coef() (also as a table, as.data.frame()), nobs()
# and summary().

# Contributors in the order of the proportions: the typed persons the
# hypothesis names, then U1, U2, ... for the unknown ones and last the
# relative of a typed person.
contributor_labels <- function(hyp) {
  u <- n_unknown(hyp) - has_relative(hyp)
  c(hyp$known, sprintf("U%d", seq_len(u)), if (has_relative(hyp)) relative_label(hyp))
}

# The markers are the independent units of the likelihood (a product over
# markers, each a sum over genotypes that ties its peaks together), so they
# are the observations counted for BIC.
nobs.kestrova_fit <- function(object, ...) length(object$hypothesis$markers)

logLik.kestrova_fit <- function(object, ...) {
  df <- if (is.null(object$df_effective)) n_free_par(object$hypothesis) else object$df_effective
  structure(as.numeric(object$loglik), df = df,
            nobs = nobs(object), class = "logLik")
}

coef.kestrova_fit <- function(object, ...) par_coef(object$hypothesis, object$par)

# The coefficients as a table: one row per parameter, its block (the part
# of the name before the first dot) and what it belongs to (a contributor,
# marker or replicate; NA for a single number), with standard errors from
# vcov() on request.
as.data.frame.kestrova_fit <- function(x, row.names = NULL, optional = FALSE, ...,
                                       std_error = FALSE) {
  if (!is.logical(std_error) || length(std_error) != 1 || is.na(std_error))
    stop("`std_error` must be TRUE or FALSE", call. = FALSE)
  est <- coef(x)
  nm <- names(est)
  dotted <- grepl(".", nm, fixed = TRUE)
  out <- data.frame(parameter = nm, block = sub("\\..*$", "", nm),
                    of = ifelse(dotted, sub("^[^.]*\\.", "", nm), NA_character_),
                    estimate = unname(est), stringsAsFactors = FALSE)
  if (std_error) {
    v <- unname(diag(stats::vcov(x)))
    out$std_error <- ifelse(v >= 0, sqrt(abs(v)), NA_real_)
  }
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}

# A result kept as a data frame with a class and attributes of its own, as
# the plain data frame of its columns.
plain_data_frame <- function(x) {
  attributes(x) <- attributes(x)[c("names", "row.names")]
  class(x) <- "data.frame"
  x
}

# Starts whose maximum is within this of the best one count as having
# reached it.
start_tolerance <- 1e-3

summary.kestrova_fit <- function(object, ...) {
  hyp <- object$hypothesis
  ll <- logLik(object)
  per_marker <- attr(object$loglik, "per_marker")
  peaks <- vapply(hyp$markers, function(mk) length(mk$obs_height), 1L)
  best <- max(object$start_logliks)
  structure(list(hypothesis = hyp, coefficients = coef(object),
                 loglik = as.numeric(ll), df = attr(ll, "df"), nobs = attr(ll, "nobs"),
                 AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                 markers = data.frame(marker = names(hyp$markers), peaks = unname(peaks),
                                      loglik = unname(per_marker), stringsAsFactors = FALSE),
                 start_logliks = object$start_logliks, penalty = object$penalty,
                 starts_at_best = sum(object$start_logliks >= best - start_tolerance),
                 convergence = object$convergence, elapsed = object$elapsed),
            class = "summary.kestrova_fit")
}

print.summary.kestrova_fit <- function(x, digits = 4, ...) {
  print(x$hypothesis)
  cat("\nParameters:\n")
  print(signif(x$coefficients, digits + 2))
  cat(sprintf("\nlog-likelihood %.*f, %s free parameters, %d markers (%d peaks)\n",
              digits, x$loglik, format(signif(x$df, 4)), x$nobs, sum(x$markers$peaks)))
  if (!is.null(x$penalty) && x$penalty != 0)
    cat(sprintf("penalty of the efficiencies %.*f (not in the log-likelihood)\n", digits, x$penalty))
  cat(sprintf("AIC %.*f, BIC %.*f\n", digits - 2, x$AIC, digits - 2, x$BIC))
  cat("\nPer marker:\n")
  m <- x$markers
  m$loglik <- round(m$loglik, digits)
  print(m, row.names = FALSE)
  n <- length(x$start_logliks)
  cat(sprintf("\nStarts: %d of %d reached the best maximum (within %g); their maxima: %s\n",
              x$starts_at_best, n, start_tolerance,
              paste(sprintf("%.*f", digits, sort(x$start_logliks, decreasing = TRUE)),
                    collapse = ", ")))
  code <- as.integer(x$convergence)
  meaning <- switch(as.character(code), "0" = " (converged)",
                    "1" = " (iteration limit reached)", "")
  cat(sprintf("optim convergence code of the best run: %d%s; %.1f s\n", code, meaning,
              x$elapsed))
  invisible(x)
}
