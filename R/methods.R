# methods.R: a fit of a hypothesis as an R model object: logLik() (so that
# AIC() and BIC() work), coef(), nobs() and summary().

# Contributors in the order of the proportions: the typed persons the
# hypothesis names, then U1, U2, ... for the unknown ones.
contributor_labels <- function(hyp) {
  c(hyp$known, sprintf("U%d", seq_len(n_unknown(hyp))))
}

# The markers are the independent units of the likelihood (a product over
# markers, each a sum over genotypes that ties its peaks together), so they
# are the observations counted for BIC.
nobs.kestrova_fit <- function(object, ...) length(object$hypothesis$args)

logLik.kestrova_fit <- function(object, ...) {
  df <- if (is.null(object$df_effective)) n_free_par(object$hypothesis) else object$df_effective
  structure(as.numeric(object$loglik), df = df,
            nobs = nobs(object), class = "logLik")
}

coef.kestrova_fit <- function(object, ...) par_coef(object$hypothesis, object$par)

# Starts whose maximum is within this of the best one count as having
# reached it.
start_tolerance <- 1e-3

summary.kestrova_fit <- function(object, ...) {
  hyp <- object$hypothesis
  ll <- logLik(object)
  per_marker <- attr(object$loglik, "per_marker")
  peaks <- vapply(hyp$args, function(a) length(a$obsHeight), 1L)
  best <- max(object$start_logliks)
  structure(list(hypothesis = hyp, coefficients = coef(object),
                 loglik = as.numeric(ll), df = attr(ll, "df"), nobs = attr(ll, "nobs"),
                 AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                 markers = data.frame(marker = names(hyp$args), peaks = unname(peaks),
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
