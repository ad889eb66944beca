# hypothesis.R: a hypothesis about the contributors of a profile (how many,
# which typed persons among them, which model), its log-likelihood marker by
# marker, the fit of its free parameters and the likelihood ratio of two
# hypotheses.

hypothesis <- function(evidence, nContr, known = character(),
                       model = c("stutter", "drop"), peak = c("gamma", "normal", "none"),
                       dropinProb = 0.05, dropinRate = 0.01, fst = 0,
                       noPeakHeight = min(evidence$threshold) / 2,
                       engine = c("auto", "allelewise", "enumerate"), pool = NULL,
                       degradation = FALSE, efficiency = FALSE,
                       stutter = c("one", "marker", "allele"),
                       sigma_efficiency = 0.3, replicate_level = FALSE,
                       forward_stutter = FALSE) {
  if (!inherits(evidence, "kestrova_evidence"))
    stop("`evidence` must come from prepare_evidence()", call. = FALSE)
  model <- match.arg(model)
  if (model == "drop" && missing(peak)) peak <- "normal"
  peak <- match.arg(peak)
  check_settings(model, fst, dropinProb, dropinRate, noPeakHeight)
  if (model == "drop" && peak == "gamma")
    stop("the drop-out model has the normal law on relative heights or none (peak = \"none\")",
         call. = FALSE)
  if (model == "stutter" && peak == "none")
    stop("the stutter model needs a peak-height law: `peak` \"gamma\" or \"normal\"",
         call. = FALSE)
  engine <- match.arg(engine)
  heights <- height_settings(evidence, model, degradation, efficiency, match.arg(stutter),
                             sigma_efficiency)
  if (heights$degradation || heights$efficiency || heights$stutter != "one") {
    if (engine == "enumerate")
      stop("the enumerating routines have one level, one stutter proportion and no degradation: use engine = \"auto\" for degradation, efficiencies or stutter per marker or allele",
           call. = FALSE)
    engine <- "allelewise"
  }
  nContr <- as_int_arg(nContr, "nContr", len = 1)
  if (nContr < 1) stop("`nContr` must be at least 1", call. = FALSE)
  known <- as.character(known)
  if (length(known) > nContr)
    stop(sprintf("%d known contributors but `nContr` is %d", length(known), nContr),
         call. = FALSE)
  unknown_persons <- setdiff(known, evidence$persons)
  if (length(unknown_persons))
    stop(sprintf("`known` names %s, not a typed person of the evidence",
                 paste(unknown_persons, collapse = ", ")), call. = FALSE)
  if (anyDuplicated(known)) stop("`known` names a person twice", call. = FALSE)
  check_replicate_settings(evidence, model, peak, engine, replicate_level)
  forward_stutter <- check_forward_stutter(forward_stutter, model, nContr - length(known),
                                           engine, pool)
  if (forward_stutter && n_replicates(evidence) > 1)
    stop("forward stutter is not available with replicate profiles", call. = FALSE)
  choice <- choose_engine(evidence, model, peak, nContr - length(known), engine, pool,
                          forward_stutter)
  require_replicate_engine(evidence, choice)
  markers <- choice$markers

  pad <- rep(-1L, nContr - length(known))
  param0 <- rep(0.5, nContr + 1)
  # The enumerating routines' arguments are kept for every engine: the
  # genotype tables, typed persons' rows and coancestry counts they hold are
  # what deconvolution, the database search and the non-contributor test
  # read, whichever engine evaluates the likelihood.
  args <- lapply(markers, function(mk) {
    a <- list(lik = 1, param = param0, modelType = if (peak == "gamma") 2L else 1L,
              nContr = nContr, nMarker = 1L, nObs = length(mk$obs_height),
              obsHeight = mk$obs_height, obsAllele = mk$obs_allele, obsOffset = 0L,
              markerMu = 1, nAllele = length(mk$alleles), alleleOffset = 0L,
              genoAllele = c(mk$geno[, 1], mk$geno[, 2]), nGeno = nrow(mk$geno),
              genoProbOffset = 0L, genoOffset = 0L, genoProb = mk$geno_prob,
              alleleFreq = mk$freq, dropinProb = dropinProb,
              knownGeno = c(unname(mk$known[known]), pad), fst = fst,
              alleleCount = mk$count, nAlleleCount = mk$n_count)
    if (model == "stutter") {
      a <- c(a, list(stutterPos = mk$stutter, threshold = marker_threshold(evidence, mk$marker),
                     dropinRate = dropinRate))
      check_stutter_args(a)[stutter_order]
    } else {
      a <- c(a, list(dropoutProb = rep(0.1, nContr), noPeakHeight = noPeakHeight))
      a$modelType <- if (peak == "none") 0L else 1L
      check_drop_args(a)[drop_order]
    }
  })
  prep <- if (choice$engine == "allelewise")
    with_replicates(allelewise_prep(markers, nContr, known, model, peak, dropinProb, dropinRate,
                                    evidence$threshold, fst,
                                    height_marker_prep(markers, heights, evidence$kit)),
                    markers, n_replicates(evidence))
  hyp <- structure(list(evidence = evidence, nContr = nContr, known = known, model = model,
                 peak = peak, forward_stutter = forward_stutter, args = args,
                 engine = choice$engine, pool = choice$pool,
                 engine_reason = choice$reason, markers = markers, prep = prep,
                 heights = heights,
                 settings = list(dropinProb = dropinProb, fst = fst,
                                 dropinRate = if (model == "stutter") dropinRate,
                                 noPeakHeight = if (model == "drop") noPeakHeight),
                 routine = if (model == "stutter") "contlikstutterdropC" else "contlikdropC"),
            class = "kestrova_hypothesis")
  if (n_replicates(evidence) > 1) {
    hyp$replicates <- evidence$replicates
    hyp$replicate_level <- replicate_level
  }
  hyp
}

print.kestrova_hypothesis <- function(x, ...) {
  cat(sprintf("%d contributor%s: %s; %s model (%s peak heights%s), %d markers\n",
              x$nContr, if (x$nContr > 1) "s" else "",
              paste(c(x$known, rep("unknown", x$nContr - length(x$known))), collapse = ", "),
              x$model, x$peak, if (has_forward(x)) ", forward stutter" else "",
              length(x$markers)))
  if (!is.null(x$replicates))
    cat(sprintf("  %d replicate profiles (%s)%s\n", length(x$replicates),
                paste(x$replicates, collapse = ", "),
                if (isTRUE(x$replicate_level)) ", each with its own level" else ""))
  cat(sprintf("  evaluated by %s%s, %s\n",
              if (x$engine == "allelewise") "the allele-wise sum" else "enumeration",
              if (is.null(x$engine_reason)) "" else sprintf(" (%s)", x$engine_reason),
              if (x$pool) "alleles outside the profile and references pooled"
              else "every allele of the frequency table a position"))
  print_height_settings(x)
  invisible(x)
}

# The named parameters of a hypothesis, checked and completed: `mx` (nContr
# proportions summing to 1), `scale`, and `mu`, `stutter` (stutter model) or
# `dropout` (drop-out model, one per contributor).
check_par <- function(hyp, par) {
  C <- hyp$nContr
  # Without heights there are neither proportions nor a scale.
  if (identical(hyp$peak, "none")) par$mx <- rep(1 / C, C)
  need <- c("mx", if (!identical(hyp$peak, "none")) "scale",
            if (hyp$model == "stutter") c("mu", "stutter") else "dropout")
  miss <- setdiff(need, names(par))
  if (length(miss))
    stop(sprintf("`par` lacks %s", paste(miss, collapse = ", ")), call. = FALSE)
  for (nm in need) if (!is.numeric(par[[nm]])) stop(sprintf("`par$%s` must be numeric", nm),
                                                  call. = FALSE)
  if (length(par$mx) != C)
    stop(sprintf("`par$mx` must have %d proportions, not %d", C, length(par$mx)), call. = FALSE)
  for (nm in setdiff(need, c("mx", "dropout", if (!identical(hyp$heights$stutter, "one") &&
                                                  !is.null(hyp$heights)) "stutter")))
    if (length(par[[nm]]) != 1) stop(sprintf("`par$%s` must be one number", nm), call. = FALSE)
  if (hyp$model == "drop" && length(par$dropout) != C)
    stop(sprintf("`par$dropout` must have %d probabilities", C), call. = FALSE)
  check_par_domain(hyp, par)
  check_height_par(hyp, par)
  check_replicate_par(hyp, par)
  check_forward_par(hyp, par)
}

native_param <- function(hyp, par) {
  mx <- as.double(par$mx[-hyp$nContr])
  if (hyp$model == "stutter") c(mx, par$scale, par$stutter)
  else c(mx, if (identical(hyp$peak, "none")) 1 else par$scale)
}

# Likelihood of one marker on the linear scale, from its checked arguments.
marker_lik <- function(hyp, m, param, par) {
  a <- hyp$args[[m]]
  a$param <- param
  if (hyp$model == "stutter") a$markerMu <- as.double(par$mu)
  else a$dropoutProb <- as.double(par$dropout)
  order <- if (hyp$model == "stutter") stutter_order else drop_order
  call_native(hyp$routine, a, order)$lik
}

loglik_hypothesis <- function(hyp, par, threads = NULL) {
  if (!inherits(hyp, "kestrova_hypothesis"))
    stop("`hyp` must come from hypothesis()", call. = FALSE)
  check_hypothesis_args(hyp)
  loglik_checked(hyp, par, threads)
}

# The log-likelihood of a hypothesis whose native arguments have been
# checked (the fit checks them once: they cannot change while it runs).
loglik_checked <- function(hyp, par, threads = NULL) {
  par <- check_par(hyp, par)
  if (identical(hyp$engine, "allelewise")) {
    per_marker <- allelewise_loglik(hyp, par, threads)
    return(structure(sum(per_marker), per_marker = per_marker))
  }
  param <- as.double(native_param(hyp, par))
  per_marker <- vapply(seq_along(hyp$args), function(m) log(marker_lik(hyp, m, param, par)), 1)
  names(per_marker) <- names(hyp$args)
  structure(sum(per_marker), per_marker = per_marker)
}

# Free parameters on the real line: mixture logits against the last
# contributor, log level, log scale, logit stutter (or logit drop-outs).
theta_to_par <- function(hyp, theta) {
  C <- hyp$nContr
  if (identical(hyp$peak, "none")) return(list(dropout = plogis(theta[seq_len(C)])))
  z <- c(theta[seq_len(C - 1)], 0)
  mx <- exp(z - max(z))
  mx <- mx / sum(mx)
  rest <- theta[seq.int(C, length(theta))]
  par <- if (hyp$model == "stutter")
    c(height_theta_par(hyp, list(mx = mx, mu = exp(rest[1]), scale = exp(rest[2]),
                                 stutter = plogis(rest[3])), rest[-(1:3)]),
      forward_theta_par(hyp, rest[-seq_len(3 + n_height_theta(hyp))]))
  else
    list(mx = mx, scale = drop_min_scale + exp(rest[1]), dropout = plogis(rest[1 + seq_len(C)]))
  with_theta_levels(hyp, par, theta)
}

random_theta <- function(hyp) {
  C <- hyp$nContr
  if (identical(hyp$peak, "none")) return(qlogis(runif(C, 0.02, 0.3)))
  w <- rexp(C)
  logits <- log(w[-C] / w[C])
  if (hyp$model == "stutter") {
    sums <- vapply(hyp$markers, function(mk) sum(mk$obs_height), 1) / n_replicates(hyp)
    mu0 <- mean(sums[sums > 0])
    if (!is.finite(mu0)) mu0 <- 1000
    mu <- mu0 * runif(1, 0.7, 1.3)
    cv <- runif(1, 0.1, 0.5)
    per_copy <- mu / 4
    scale <- if (hyp$peak == "gamma") cv^2 * per_copy else (cv * per_copy)^2 / mu
    c(logits, log(mu), log(scale), qlogis(runif(1, 0.02, 0.15)), random_height_theta(hyp),
      forward_random_theta(hyp), random_level_theta(hyp))
  } else {
    c(logits, log(runif(1, 0.02, 0.2)^2 - drop_min_scale), qlogis(runif(C, 0.02, 0.3)))
  }
}

fit_hypothesis <- function(hyp, n_starts = 4, maxit = 2000, seed = NULL) {
  if (!inherits(hyp, "kestrova_hypothesis"))
    stop("`hyp` must come from hypothesis()", call. = FALSE)
  n_starts <- check_count(n_starts, "n_starts")
  maxit <- check_count(maxit, "maxit")
  check_hypothesis_args(hyp)
  check_explainable(hyp)
  if (!is.null(seed)) set.seed(seed)
  # Far out on the real line the transform reaches the edges of the domains
  # (a proportion of exactly 1, a scale of 0 or Inf): such a point is a very
  # poor one, and the optimiser goes on.
  objective <- function(theta) {
    v <- tryCatch({
      par <- theta_to_par(hyp, theta)
      loglik_checked(hyp, par) + height_penalty(hyp, par)
    }, kestrova_domain_error = function(e) -Inf)
    if (is.finite(v)) -as.numeric(v) else 1e300
  }
  ctrl <- list(maxit = maxit, reltol = 1e-10, coarse_reltol = 1e-6, polish_maxit = 30)
  time <- system.time({
    starts <- if (has_height_factors(hyp)) height_starts(hyp, n_starts, maxit)
              else lapply(seq_len(n_starts), function(i) random_theta(hyp))
    runs <- run_starts(starts, objective, ctrl)
    if (has_height_factors(hyp)) runs <- lapply(runs, polish_run, objective = objective, ctrl = ctrl)
  })[["elapsed"]]
  values <- -vapply(runs, `[[`, 1, "value")
  values[values <= -1e300] <- -Inf
  best <- runs[[which.max(values)]]
  par <- theta_to_par(hyp, best$par)
  fit <- structure(list(hypothesis = hyp, par = par, loglik = loglik_checked(hyp, par),
                        start_logliks = values, convergence = best$convergence,
                        elapsed = time, theta = best$par,
                        penalty = height_penalty(hyp, par)), class = "kestrova_fit")
  fit <- penalised_fit_df(fit)
  assess_fit(fit, runs)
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
  if (!is.null(p$forward)) cat(sprintf("  forward-stutter proportion: %.4f\n", p$forward))
  if (!is.null(p$dropout))
    cat("  drop-out probabilities:", paste(sprintf("%.4f", p$dropout), collapse = " "), "\n")
  cat(sprintf("  max log-likelihood: %.4f (best of %d starts; %.1f s)\n",
              as.numeric(x$loglik), length(x$start_logliks), x$elapsed))
  print_fit_quality(x)
  invisible(x)
}

log10_lr <- function(fit_hp, fit_hd) {
  check_comparable(fit_hp, fit_hd)
  (as.numeric(fit_hp$loglik) - as.numeric(fit_hd$loglik)) / log(10)
}
