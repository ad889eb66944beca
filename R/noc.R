# noc.R: help in choosing the number of contributors. The profile is fitted
# with 1, 2, ... unknown contributors under one model; the maximum
# log-likelihoods, the information criteria and the peak counts per marker
# are put side by side; with method = "integrate" also the marginal
# likelihoods and the posterior of the number under a stated prior.

# A fit in which some contributor's share is below this has collapsed onto
# fewer contributors: its maximum is not evidence for that many.
collapsed_share <- 1e-4

number_of_contributors <- function(evidence, max = 3, model = c("stutter", "drop"), ...,
                                   min = 1, n_starts = 4, maxit = 2000, seed = NULL,
                                   method = c("optimise", "integrate"), n_prior = NULL,
                                   target_se = 0.05, max_draws = 20000, batch = 500) {
  if (!inherits(evidence, "kestrova_evidence"))
    stop("`evidence` must come from prepare_evidence()", call. = FALSE)
  model <- match.arg(model)
  max <- as_int_arg(max, "max", len = 1)
  min <- as_int_arg(min, "min", len = 1)
  if (min < 1) stop(sprintf("`min` must be at least 1, not %d", min), call. = FALSE)
  if (max < min) stop(sprintf("`max` (%d) must be at least `min` (%d)", max, min), call. = FALSE)
  method <- check_choice_option(method, "method", c("optimise", "integrate"))
  contributors <- seq(min, max)
  if (method == "optimise" && !is.null(n_prior))
    stop("`n_prior` is a prior for method = \"integrate\": the maximum-likelihood table has no posterior",
         call. = FALSE)
  if (method == "integrate") n_prior <- check_n_prior(n_prior, contributors)

  # Alleles seen per marker (in any replicate).
  peaks <- vapply(evidence$markers, function(mk) length(unique(mk$obs_allele)), 1L)
  most <- base::max(peaks)
  fits <- lapply(contributors, function(C)
    fit_hypothesis(hypothesis(evidence, C, model = model, ...),
                   n_starts = n_starts, maxit = maxit, seed = seed, method = method,
                   target_se = target_se, max_draws = max_draws, batch = batch))
  ll <- lapply(fits, logLik)
  out <- data.frame(contributors = contributors,
                    loglik = vapply(ll, as.numeric, 1),
                    df = vapply(ll, attr, 1, "df"),
                    AIC = vapply(ll, stats::AIC, 1),
                    BIC = vapply(ll, stats::BIC, 1),
                    # Without heights (peak = "none") there are no proportions.
                    min_mx = vapply(fits, function(f) if (length(f$par$mx)) base::min(f$par$mx)
                                                      else NA_real_, 1),
                    enough_alleles = 2 * contributors >= most)
  if (method == "integrate") out <- cbind(out, posterior_of_n(fits, n_prior))
  structure(out, class = c("kestrova_noc", "data.frame"), method = method, n_prior = n_prior,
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
  if (!is.null(tab$posterior)) {
    tab[c("log10_marginal", "se")] <- lapply(tab[c("log10_marginal", "se")], round, 3)
    tab[c("prior", "posterior", "posterior_se")] <-
      lapply(tab[c("prior", "posterior", "posterior_se")], signif, 3)
  }
  print(tab, row.names = FALSE)
  peaks <- attr(x, "peaks")
  most <- base::max(peaks)
  cat(sprintf("\nPeaks per marker (stutter and drop-in peaks included): %s\n",
              paste(sprintf("%s %d", names(peaks), peaks), collapse = ", ")))
  cat(sprintf("Most peaks at one marker: %d (%s), so at least %d contributors unless some are stutter or drop-in\n",
              most, paste(names(peaks)[peaks == most], collapse = ", "), attr(x, "min_by_peaks")))
  if (identical(attr(x, "method"), "integrate")) print_noc_posterior(x)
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

# ---------------------------------------------------------------------------
# The number of contributors by the marginal likelihood.

# The prior on the number of contributors: a vector of non-negative weights
# named by the numbers, returned sorted by number and scaled to sum to 1.
# NULL is uniform over `contributors`; given, it may name only those
# (numbers left out have prior 0).
check_n_prior <- function(n_prior, contributors = NULL) {
  if (is.null(n_prior)) {
    if (is.null(contributors)) stop("`n_prior` is missing", call. = FALSE)
    return(setNames(rep(1 / length(contributors), length(contributors)), contributors))
  }
  n <- suppressWarnings(as.numeric(names(n_prior)))
  if (!is.numeric(n_prior) || !length(n_prior) || is.null(names(n_prior)) || anyNA(n) ||
      any(n < 1 | n != round(n)) || anyDuplicated(n))
    stop(sprintf("`n_prior` must be a numeric vector named by distinct numbers of contributors, e.g. c(`2` = 0.5, `3` = 0.5), not %s",
                 show_value(n_prior)), call. = FALSE)
  if (any(!is.finite(n_prior) | n_prior < 0) || sum(n_prior) <= 0)
    stop(sprintf("`n_prior` must hold finite non-negative weights, not all 0, not %s",
                 show_value(unname(n_prior))), call. = FALSE)
  names(n_prior) <- n
  if (!is.null(contributors)) {
    out <- setdiff(n[n_prior > 0], contributors)
    if (length(out))
      stop(sprintf("`n_prior` puts mass on %s contributors, which are not fitted (`min` to `max` is %d to %d)",
                   paste(out, collapse = ", "), base::min(contributors), base::max(contributors)),
           call. = FALSE)
    n_prior <- setNames(ifelse(contributors %in% n, n_prior[as.character(contributors)], 0),
                        contributors)
  }
  n_prior <- n_prior[order(as.numeric(names(n_prior)))]
  n_prior / sum(n_prior)
}

# The posterior of the number of contributors from integrated fits, one per
# number, with its Monte Carlo standard error by the delta method: with
# a_j = ln p(E | n_j), d post_k / d a_j = post_k (1[k = j] - post_j).
posterior_of_n <- function(fits, n_prior) {
  m <- vapply(fits, function(f) f$integrated$log10_marginal, 1, USE.NAMES = FALSE)
  s <- vapply(fits, function(f) f$integrated$se, 1, USE.NAMES = FALSE)
  lw <- log(n_prior) + m * log(10)
  if (!any(is.finite(lw)))
    stop("no number of contributors with prior mass has a finite marginal likelihood", call. = FALSE)
  post <- exp(lw - (max(lw) + log(sum(exp(lw - max(lw))))))
  J <- diag(post, length(post)) - outer(post, post)
  terms <- J^2 * rep((s * log(10))^2, each = length(post))
  terms[J == 0] <- 0
  data.frame(log10_marginal = m, se = s, prior = unname(n_prior), posterior = post,
             posterior_se = sqrt(rowSums(terms)))
}

format_n_prior <- function(p) {
  if (length(unique(p)) == 1)
    return(sprintf("uniform over %s", paste(names(p), collapse = ", ")))
  paste(sprintf("P(%s) = %.3g", names(p), p), collapse = ", ")
}

print_noc_posterior <- function(x) {
  cat(sprintf("Prior on the number of contributors: %s\n", format_n_prior(attr(x, "n_prior"))))
  k <- which.max(x$posterior)
  cat(sprintf("Largest posterior: %d contributors (%.3g, Monte Carlo se %.2g)\n",
              x$contributors[k], x$posterior[k], x$posterior_se[k]))
  laplace <- vapply(attr(x, "fits"), function(f) f$integrated$method, "") == "Laplace approximation"
  if (any(laplace))
    cat(sprintf("With %s contributors the marginal likelihood is the Laplace value, without a Monte Carlo error\n",
                paste(x$contributors[laplace], collapse = ", ")))
}

# ---------------------------------------------------------------------------
# The LR over numbers of contributors: each proposition's marginal
# likelihood averaged over n under one prior, then their ratio.

lr_over_contributors <- function(hp_fits, hd_fits, n_prior) {
  if (missing(n_prior))
    stop("`n_prior` is missing: state the prior on the number of contributors, the same under both propositions",
         call. = FALSE)
  hp <- proposition_fits(hp_fits, "hp_fits")
  hd <- proposition_fits(hd_fits, "hd_fits")
  for (p in list(hp, hd)) for (i in seq_along(p$fits))
    check_compatible(p$fits[[i]], hd$fits[[1]], c(sprintf("%s[[%d]]", p$arg, i), "hd_fits[[1]]"))
  prior <- check_n_prior(n_prior)
  a <- proposition_marginal(hp, prior)
  b <- proposition_marginal(hd, prior)
  n <- sort(unique(c(a$n, b$n)))
  at <- function(v, from) unname(ifelse(n %in% from, v[match(n, from)], NA_real_))
  tab <- data.frame(contributors = as.integer(n), prior = unname(prior[as.character(n)]),
                    log10_hp = at(a$m, a$n), se_hp = at(a$se, a$n),
                    log10_hd = at(b$m, b$n), se_hd = at(b$se, b$n))
  tab$log10_lr <- tab$log10_hp - tab$log10_hd
  structure(list(log10_lr = a$value - b$value, se = sqrt(a$value_se^2 + b$value_se^2),
                 log10_hp = a$value, se_hp = a$value_se, log10_hd = b$value, se_hd = b$value_se,
                 table = tab, n_prior = prior, known_hp = hp$known, known_hd = hd$known),
            class = "kestrova_lr_contributors")
}

# The integrated fits of one proposition at several numbers of contributors
# (a list of fits, one fit, or a number_of_contributors() table), checked:
# integrated, one fit per number, the same persons named in every one.
proposition_fits <- function(fits, arg) {
  if (inherits(fits, "kestrova_noc")) fits <- attr(fits, "fits")
  if (inherits(fits, "kestrova_fit")) fits <- list(fits)
  if (!is.list(fits) || !length(fits))
    stop(sprintf("`%s` must be a list of fits from fit_hypothesis(method = \"integrate\")", arg),
         call. = FALSE)
  fits <- unname(fits)
  for (i in seq_along(fits)) {
    what <- sprintf("%s[[%d]]", arg, i)
    if (!inherits(fits[[i]], "kestrova_fit"))
      stop(sprintf("`%s` must come from fit_hypothesis(), not be a %s", what, class(fits[[i]])[1]),
           call. = FALSE)
    if (is.null(fits[[i]]$integrated))
      stop(sprintf("`%s` is a maximum-likelihood fit: the LR over numbers of contributors needs marginal likelihoods, fit with method = \"integrate\"",
                   what), call. = FALSE)
  }
  n <- vapply(fits, function(f) f$hypothesis$n_contributors, 1L)
  if (anyDuplicated(n))
    stop(sprintf("`%s` has two fits with %d contributors", arg, n[anyDuplicated(n)]), call. = FALSE)
  known <- lapply(fits, function(f) sort(f$hypothesis$known))
  odd <- which(!vapply(known, identical, TRUE, known[[1]]))
  if (length(odd))
    stop(sprintf("`%s[[%d]]` names %s and `%s[[1]]` names %s: the fits of one proposition name the same persons",
                 arg, odd[1], display_value(known[[odd[1]]]), arg, display_value(known[[1]])),
         call. = FALSE)
  list(arg = arg, fits = fits[order(n)], n = sort(n), known = known[[1]],
       m = vapply(fits, function(f) f$integrated$log10_marginal, 1)[order(n)],
       se = vapply(fits, function(f) f$integrated$se, 1)[order(n)])
}

# log10 of sum_n P(n) p(E | H, n) over the n at least the persons H names
# (with fewer, H is impossible: p(E | H, n) = 0, so the prior is the same
# under both propositions and not rescaled), with its Monte Carlo standard
# error by the delta method (d value / d log10 p(E | H, n) is the weight w_n
# of n; terms of weight 0 are left out, so a Laplace value of no weight
# does not make it NA).
proposition_marginal <- function(p, prior) {
  k <- length(p$known)
  nums <- as.numeric(names(prior))
  keep <- prior > 0 & nums >= k
  if (!any(keep))
    stop(sprintf("`n_prior` puts no mass on %d or more contributors, the persons `%s` names (%s)",
                 k, p$arg, display_value(p$known)), call. = FALSE)
  missing_n <- setdiff(nums[keep], p$n)
  if (length(missing_n))
    stop(sprintf("`%s` has no fit with %s contributors, where `n_prior` puts mass",
                 p$arg, paste(missing_n, collapse = ", ")), call. = FALSE)
  pr <- prior[keep]
  i <- match(nums[keep], p$n)
  lw <- log10(pr) + p$m[i]
  top <- max(lw)
  value <- top + log10(sum(10^(lw - top)))
  w <- 10^(lw - value)
  used <- w > 0
  list(n = p$n[i], m = p$m[i], se = p$se[i], value = value,
       value_se = sqrt(sum((w[used] * p$se[i][used])^2)))
}

print.kestrova_lr_contributors <- function(x, digits = 3, ...) {
  cat("LR over numbers of contributors, one prior under both propositions\n")
  cat(sprintf("  prior P(n): %s\n", format_n_prior(x$n_prior)))
  cat(sprintf("  Hp names %s: n from %d; Hd names %s: n from %d (p(E | H, n) = 0 below)\n",
              display_value(x$known_hp), length(x$known_hp),
              display_value(x$known_hd), length(x$known_hd)))
  cat(sprintf("  log10 LR: %.*f (Monte Carlo se %.*f)\n", digits, x$log10_lr, digits, x$se))
  cat(sprintf("  log10 p(E | Hp) %.*f, log10 p(E | Hd) %.*f\n", digits, x$log10_hp, digits, x$log10_hd))
  cat("  per number of contributors (the LR above is not a mean of these):\n")
  tab <- x$table
  num <- vapply(tab, is.double, TRUE)
  tab[num] <- lapply(tab[num], round, digits)
  print(tab, row.names = FALSE)
  invisible(x)
}

as.data.frame.kestrova_lr_contributors <- function(x, ...) x$table
