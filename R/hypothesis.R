# hypothesis.R: a hypothesis about the contributors of a profile (how many,
# which typed persons among them, which model), its log-likelihood marker by
# marker, the fit of its free parameters and the likelihood ratio of two
# hypotheses.

hypothesis <- function(evidence, n_contributors, known = character(), ...) {
  if (!inherits(evidence, "kestrova_evidence"))
    stop("`evidence` must come from prepare_evidence()", call. = FALSE)
  call <- match.call()
  # A call made by do.call() holds the evidence itself, not its name.
  if (!is.language(call$evidence)) call$evidence <- quote(evidence)
  dots <- list(...)
  if ("nContr" %in% names(dots)) {
    n_contributors <- renamed_argument(if (!missing(n_contributors)) n_contributors, dots$nContr,
                                       "n_contributors", "nContr", "hypothesis")
    dots$nContr <- NULL
  }
  if (missing(n_contributors)) stop("`n_contributors` is missing", call. = FALSE)
  given <- collect_options(environment(), call, dots)
  o <- resolve_options(given, evidence)
  if (o$degradation || o$efficiency || has_stutter_forms(o) || !is.null(o$stutter_model) ||
      any(general_stutter_types %in% o$stutter_types)) {
    if (o$engine == "enumerate")
      stop("the enumerating routines have one level, one stutter proportion and no degradation: use engine = \"auto\" for degradation, efficiencies, stutter per marker or allele, a stutter model or double-back and -2 bp stutter",
           call. = FALSE)
    o$engine <- "allelewise"
  }
  n_contributors <- as_int_arg(n_contributors, "n_contributors", len = 1)
  if (n_contributors < 1) stop("`n_contributors` must be at least 1", call. = FALSE)
  known <- check_known(known, n_contributors, evidence)
  n_unknown <- n_contributors - length(known)
  check_relative_contributors(o$relative, known, n_unknown)
  check_replicate_settings(evidence, o$model, o$peak, o$engine, o$replicate_level)
  check_forward_stutter(o$forward_stutter, o$model, n_unknown, o$engine, o$pool)
  if (o$forward_stutter && n_replicates(evidence) > 1)
    stop("forward stutter is not available with replicate profiles", call. = FALSE)
  why <- stutter_types_obstacle(o$stutter_types, n_unknown, o$engine, o$pool, n_replicates(evidence))
  if (!is.null(why)) stop(why, call. = FALSE)
  choice <- choose_engine(evidence, o$model, o$peak, n_unknown, o$engine, o$pool,
                          o$forward_stutter, o$stutter_types)
  require_replicate_engine(evidence, choice)
  if (choice$engine == "allelewise") require_typed_known(evidence, known)
  o$engine <- choice$engine
  o$pool <- choice$pool
  hyp <- structure(list(evidence = evidence, n_contributors = n_contributors, known = known,
                        spec = model_spec(o, given, call),
                        markers = relative_counted_markers(
                          hypothesis_markers(evidence, choice$markers, o), o$relative, evidence, o$fst),
                        engine_reason = choice$reason),
                   class = "kestrova_hypothesis")
  if (!is.null(o$stutter_model)) report_negative_ratios(hyp$markers)
  if (n_replicates(evidence) > 1) hyp$replicates <- evidence$replicates
  hyp$layout <- layout_blocks(hyp)
  hyp$compiled <- compile_hypothesis(hyp)
  hyp
}

# The allele-wise sum takes a known contributor's genotype at every marker:
# a typed marker that a known person's reference lacks is refused by name.
require_typed_known <- function(evidence, known) {
  for (mk in evidence$markers) {
    untyped <- known[mk$known[known] < 0]
    if (length(untyped))
      stop(sprintf("`known` names %s, not typed at marker %s: give the genotype there, or leave the marker out with prepare_evidence(..., markers = )",
                   paste(untyped, collapse = ", "), mk$marker), call. = FALSE)
  }
}

check_known <- function(known, n_contributors, evidence) {
  known <- as.character(known)
  if (length(known) > n_contributors)
    stop(sprintf("%d known contributors but `n_contributors` is %d", length(known), n_contributors),
         call. = FALSE)
  unknown_persons <- setdiff(known, evidence$persons)
  if (length(unknown_persons))
    stop(sprintf("`known` names %s, not a typed person of the evidence",
                 paste(unknown_persons, collapse = ", ")), call. = FALSE)
  if (anyDuplicated(known)) stop("`known` names a person twice", call. = FALSE)
  known
}

print.kestrova_hypothesis <- function(x, ...) {
  s <- x$spec
  C <- x$n_contributors
  call <- attr(s, "call")
  if (!is.null(call)) cat("Call: ", paste(deparse(call, width.cutoff = 70), collapse = "\n  "), "\n", sep = "")
  cat(sprintf("%d contributor%s: %s; %s model (%s peak heights%s), %d markers\n",
              C, if (C > 1) "s" else "", paste(contributor_labels(x), collapse = ", "),
              s$model, s$peak, stutter_types_label(x),
              length(x$markers)))
  if (!is.null(x$replicates))
    cat(sprintf("  %d replicate profiles (%s)%s\n", length(x$replicates),
                paste(x$replicates, collapse = ", "),
                if (isTRUE(s$replicate_level)) ", each with its own level" else ""))
  cat(sprintf("  evaluated by %s%s, %s\n",
              if (s$engine == "allelewise") "the allele-wise sum" else "enumeration",
              if (is.null(x$engine_reason)) "" else sprintf(" (%s)", x$engine_reason),
              if (s$pool) "alleles outside the profile and references pooled"
              else "every allele of the frequency table a position"))
  print_height_settings(x)
  invisible(x)
}

loglik_hypothesis <- function(hyp, par, threads = NULL) {
  if (!inherits(hyp, "kestrova_hypothesis"))
    stop("`hyp` must come from hypothesis()", call. = FALSE)
  check_compiled(hyp)
  warn_underflow(hyp, par, loglik_checked(hyp, par, threads))
}

# The enumerating routines sum a marker's likelihood over the genotype
# combinations on the linear scale, so one below the smallest double
# (about exp(-745)) comes back as 0. With drop-in every peak has a
# positive probability, and so has every allele without a peak (the drop-out
# model: where no drop-out probability is 0), so a -Inf is then such an
# underflow, not an exclusion: said, since the allele-wise sum gives the
# finite log.
warn_underflow <- function(hyp, par, ll) {
  positive <- hyp$spec$dropin_prob > 0 && (stutter_model(hyp) || all(par$dropout > 0))
  if (identical(hyp$spec$engine, "allelewise") || !isTRUE(positive)) return(ll)
  low <- names(which(attr(ll, "per_marker") == -Inf))
  if (length(low))
    warning(structure(class = c("kestrova_underflow", "warning", "condition"), list(
      call = NULL, message = sprintf(paste(
        "the likelihood of marker%s %s came back as 0 (log -Inf), which with drop-in is no",
        "exclusion: the enumerating routines sum it on the linear scale, where a likelihood",
        "below the smallest double (log below about -745) is 0; the allele-wise sum",
        "(engine = \"allelewise\") sums on the log scale"), if (length(low) > 1) "s" else "",
        name_list(low)))))
  ll
}

# The log-likelihood of a hypothesis whose compiled form has been checked
# (the fit checks it once: it cannot change while the fit runs).
loglik_checked <- function(hyp, par, threads = NULL) {
  par <- check_par(hyp, par)
  per_marker <- if (identical(hyp$spec$engine, "allelewise")) allelewise_loglik(hyp, par, threads)
                else enumeration_loglik(hyp, par)
  if (has_relative(hyp)) per_marker <- relative_loglik(hyp, par, per_marker)
  structure(sum(per_marker), per_marker = per_marker)
}

# The objective a fit minimises: minus the penalised log-likelihood on the
# optimiser's reals. Far out on the real line the transform reaches the
# edges of the domains (a proportion of exactly 1, a scale of 0 or Inf):
# such a point is a very poor one, and the optimiser goes on.
# The number of starts a fit was given: it keeps only those it ran, which
# are fewer when two agreed early (fit_hypothesis(start_tol = )), and a
# refit should be given as many as the fit was.
starts_given <- function(fit) fit$fit_call$n_starts %||% length(fit$start_logliks)

fit_objective <- function(hyp, threads = NULL) {
  function(theta) {
    v <- tryCatch({
      par <- theta_to_par(hyp, theta)
      loglik_checked(hyp, par, threads = threads) + par_penalty(hyp, par)
    }, kestrova_domain_error = function(e) -Inf)
    if (is.finite(v)) -as.numeric(v) else 1e300
  }
}

# The optimiser's settings of a start (optimise_start()).
fit_control <- function(maxit) {
  list(maxit = maxit, reltol = 1e-10, coarse_reltol = 1e-6, polish_maxit = 30,
       restarts = 3L, restart_gain = 1e-6)
}

fit_hypothesis <- function(hyp, n_starts = 4, maxit = 2000, seed = NULL,
                           method = c("optimise", "integrate"), target_se = 0.05,
                           max_draws = 20000, batch = 500, start = NULL, start_tol = 1e-5) {
  if (!inherits(hyp, "kestrova_hypothesis"))
    stop("`hyp` must come from hypothesis()", call. = FALSE)
  method <- check_choice_option(method, "method", c("optimise", "integrate"))
  ig <- if (method == "integrate") check_integrate_args(target_se, max_draws, batch)
  n_starts <- check_count(n_starts, "n_starts")
  maxit <- check_count(maxit, "maxit")
  start_tol <- check_start_tol(start_tol)
  check_compiled(hyp)
  check_explainable(hyp)
  given <- start_thetas(hyp, start, n_starts)
  if (!is.null(seed)) set.seed(seed)
  objective <- fit_objective(hyp)
  ctrl <- fit_control(maxit)
  # No garbage collection first: on a small hypothesis it takes longer
  # than the fit (a refitted draw of three contributors).
  time <- system.time({
    starts <- start_values(hyp, given, n_starts, maxit, start_tol)
    runs <- run_starts(starts, n_starts, objective, ctrl, start_tol, n_given = length(given))
  }, gcFirst = FALSE)[["elapsed"]]
  values <- run_logliks(runs)
  best <- runs[[which.max(values)]]
  theta <- canonical_theta(hyp, best$par)
  par <- theta_to_par(hyp, theta)
  fit <- structure(list(hypothesis = hyp, par = par, loglik = loglik_checked(hyp, par),
                        start_logliks = values, convergence = best$convergence,
                        elapsed = time, theta = theta, penalty = par_penalty(hyp, par),
                        fit_call = list(n_starts = n_starts, maxit = maxit, seed = seed,
                                        start_tol = start_tol)),
                   class = "kestrova_fit")
  fit <- assess_fit(penalised_fit_df(fit), runs)
  if (method == "optimise") return(fit)
  fit$fit_call[names(ig)] <- ig
  fit$fit_call$method <- method
  fit$integrated <- integrate_fit(fit, ig$target_se, ig$max_draws, ig$batch)
  fit
}

# `start_tol` of fit_hypothesis(): one non-negative number, or NULL (every
# start runs).
check_start_tol <- function(start_tol) {
  if (is.null(start_tol)) return(NULL)
  if (!is.numeric(start_tol) || length(start_tol) != 1 || is.na(start_tol) || start_tol < 0)
    stop(sprintf("`start_tol` must be NULL or one non-negative number, not %s",
                 paste(format(start_tol), collapse = " ")), call. = FALSE)
  as.numeric(start_tol)
}

# The start values given to fit_hypothesis(start = ): a parameter list as a
# fit's `par`, or a list of them, each on the optimiser's scale (a list of
# vectors). At most `n_starts` of them.
start_thetas <- function(hyp, start, n_starts) {
  if (is.null(start)) return(list())
  if (!is.list(start) || !length(start))
    stop("`start` must be a list of parameters (as a fit's `par`) or a list of such lists",
         call. = FALSE)
  if (!is.list(start[[1]])) start <- list(start)
  if (length(start) > n_starts)
    stop(sprintf("`start` gives %d start values, more than `n_starts` (%d)", length(start),
                 n_starts), call. = FALSE)
  lapply(seq_along(start), function(i) {
    theta <- tryCatch(par_to_theta(hyp, check_par(hyp, start[[i]])), error = function(e)
      stop(sprintf("`start` %d is not a parameter list of the hypothesis: %s", i,
                   conditionMessage(e)), call. = FALSE))
    if (length(theta) != n_theta(hyp) || any(!is.finite(theta)))
      stop(sprintf("`start` %d gives %d finite values on the optimiser's scale where the hypothesis has %d parameters",
                   i, sum(is.finite(theta)), n_theta(hyp)), call. = FALSE)
    theta
  })
}

# The start values of a fit as a function of the starts' numbers: the
# values given first, then random ones. Without height factors the random
# starts are drawn at once, as before any start runs; with them they
# continue from a fit without the factors (height_starts()), made only
# when a random start is needed, so that a fit from given values that
# agree makes no such fit. Either way start i has the same value whatever
# the plan and the waves.
start_values <- function(hyp, given, n_starts, maxit, start_tol) {
  n_random <- n_starts - length(given)
  if (!has_height_factors(hyp)) {
    all <- c(given, lapply(seq_len(n_random), function(i) random_theta(hyp)))
    return(function(i) all[i])
  }
  random <- NULL
  function(i) {
    if (any(i > length(given)) && is.null(random))
      random <<- height_starts(hyp, n_random, maxit, start_tol)
    all <- c(given, random)
    all[i]
  }
}

print.kestrova_fit <- function(x, ...) {
  print(x$hypothesis)
  p <- x$par
  cat("  mixture proportions:", paste(sprintf("%.4f", p$mx), collapse = " "), "\n")
  if (!is.null(p$mu)) cat(sprintf("  peak-height level mu: %.1f RFU\n", p$mu))
  cat(sprintf("  scale: %.5g\n", p$scale))
  if (!is.null(p$stutter)) cat(sprintf("  stutter proportion: %s\n",
                                       paste(sprintf("%.4f", p$stutter), collapse = " ")))
  print_height_par(x)
  if (!is.null(p$level))
    cat("  replicate levels:", paste(sprintf("%.4f", p$level), collapse = " "), "\n")
  print_stutter_type_par(x)
  if (!is.null(p$dropout))
    cat("  drop-out probabilities:", paste(sprintf("%.4f", p$dropout), collapse = " "), "\n")
  cat(sprintf("  max log-likelihood: %.4f (best of %d starts; %.1f s)\n",
              as.numeric(x$loglik), length(x$start_logliks), x$elapsed))
  print_fit_quality(x)
  print_integrated(x)
  print_flagged_peaks(x)
  invisible(x)
}

log10_lr <- function(hp, hd, fit_hp = NULL, fit_hd = NULL) {
  hp <- renamed_argument(if (!missing(hp)) hp, fit_hp, "hp", "fit_hp", "log10_lr")
  hd <- renamed_argument(if (!missing(hd)) hd, fit_hd, "hd", "fit_hd", "log10_lr")
  check_compatible(hp, hd)
  ml <- (as.numeric(hp$loglik) - as.numeric(hd$loglik)) / log(10)
  integrated_log10_lr(hp, hd, ml)
}
