# validate.R: does the fitted model describe the profile? Two sets of
# probability integral transforms (PITs) of the positions of the profile:
#
# - the test's PITs, one per position the drawn genotypes give a chance of a
#   peak: at every marker one genotype combination of the open contributors
#   is drawn from its posterior, and each position is transformed under its
#   law given that combination (a position without a peak randomised within
#   its probability of none). A pair (genotypes, heights) with the genotypes
#   drawn from their posterior given the heights has the law of the model's
#   own pairs, and given the genotypes the heights of the stutter model are
#   independent, so at the true parameters these PITs are independent
#   uniforms whatever the genotypes: their distance from uniform has a
#   reference law that no longer depends on how ambiguous the profile is.
# - the posterior predictive PITs (each position's law the mixture over the
#   combinations, weighted by their posterior), which name the peaks the
#   model explains badly. They have seen the heights twice (through the
#   parameters and through the posterior), lean to the middle by an amount
#   that depends on the profile, and are not used for the test.
#
# The test's statistics: the Anderson-Darling distance of the PITs from
# uniform, the sum of the markers' own distances, the trend of their
# normal scores against fragment size (heights that fall with size more
# than the model allows: degradation missing from the model), and the
# trend of their spread against the expected height (a peak-height law
# whose variance grows with the expected height otherwise than the
# heights'). Each is
# calibrated by a parametric bootstrap that simulates profiles from the fit
# and refits each with as many starts as the fit had, since the fitted
# parameters have seen the data.

validate_fit <- function(fit, n_boot = 99, n_starts = NULL, refit = TRUE, level = 0.95,
                         flag = 0.005, marker_level = 0.01, trend_level = 0.05,
                         max_combinations = 1e4, seed = NULL) {
  if (!inherits(fit, "kestrova_fit")) stop("`fit` must come from fit_hypothesis()", call. = FALSE)
  hyp <- fit$hypothesis
  if (identical(hyp$spec$peak, "none"))
    stop("validate_fit() needs a peak-height law; a fit with peak = \"none\" has no heights to transform",
         call. = FALSE)
  n_boot <- as_int_arg(n_boot, "n_boot", len = 1)
  if (n_boot < 0) stop(sprintf("`n_boot` must be 0 or more, not %d", n_boot), call. = FALSE)
  n_starts <- if (is.null(n_starts)) starts_given(fit)
              else check_count(n_starts, "n_starts")
  check_probability_arg(level, "level")
  check_probability_arg(flag, "flag", upper = 0.5)
  check_probability_arg(marker_level, "marker_level")
  check_probability_arg(trend_level, "trend_level")
  max_combinations <- check_count(max_combinations, "max_combinations")
  if (!is.logical(refit) || length(refit) != 1 || is.na(refit))
    stop("`refit` must be TRUE or FALSE", call. = FALSE)
  if (!is.null(seed)) set.seed(seed)

  pp <- take_posterior_statistic(position_pits(hyp, fit$par, max_combinations))
  pits <- pp$pits
  markers <- marker_statistics(pits)
  tested <- pits$tested
  stat <- anderson_darling(pits$test_pit[tested], pits$test_upper[tested])
  trend <- size_trend(pits)
  spread <- spread_trend(pits)
  boot <- if (n_boot > 0) run_bootstrap(fit, n_boot, n_starts, refit, max_combinations)
  res <- structure(list(pits = pits, statistic = stat, p_nominal = ad_p_value(stat),
                        size_trend = trend, p_trend_nominal = stats::pnorm(trend),
                        spread_trend = spread, p_spread_nominal = 2 * stats::pnorm(-abs(spread)),
                        statistic_posterior = pp$statistic,
                        markers = markers, n_boot = n_boot, refit = refit, level = level,
                        flag = flag, marker_level = marker_level, trend_level = trend_level,
                        hypothesis = hyp),
                   class = "kestrova_validation")
  res <- add_bootstrap(res, boot)
  res$flagged_peaks <- flagged_positions(pits, flag)
  res$flagged_markers <- res$markers$marker[flag_markers(res$markers, marker_level, res$n_ok)]
  p_trend <- if (res$n_ok > 0) res$p_trend else res$p_trend_nominal
  res$degradation_flag <- !is.na(p_trend) && p_trend <= trend_level
  p_spread <- if (res$n_ok > 0) res$p_spread else res$p_spread_nominal
  res$spread_flag <- !is.na(p_spread) && p_spread <= trend_level
  if (res$degradation_flag) message(degradation_message(res))
  res
}

# What a caseworker is told when the heights fall with fragment size.
degradation_message <- function(x) {
  p <- if (x$n_ok > 0) sprintf("bootstrap p = %.3g", x$p_trend)
       else sprintf("nominal p = %.3g", x$p_trend_nominal)
  what <- sprintf("the peak heights fall with fragment size more than the fitted model allows (size trend z = %.2f, %s)",
                  x$size_trend, p)
  if (isTRUE(x$hypothesis$spec$degradation))
    paste0(what, "; the fitted degradation does not account for it")
  else paste0(what, "; refit with `degradation = TRUE`")
}

check_probability_arg <- function(x, arg, upper = 1) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x <= 0 || x >= upper)
    stop(sprintf("`%s` must be one number between 0 and %g, not %s", arg, upper,
                 paste(format(x), collapse = ", ")), call. = FALSE)
}

# ---------------------------------------------------------------------------
# The PITs of one profile.

# One row per position taken into the check: every observed peak, every
# position without a peak whose posterior probability of a positive
# expected height is at least one half (a peak the model expects), and
# every position the test takes. Columns: marker, allele, the position's
# type, size (its fragment size, NA without a kit), peak (TRUE for an
# observed peak), height, expected (posterior mean of the expected height),
# below (posterior probability of no peak: below the threshold, or all
# copies dropped out), pit and upper (the posterior predictive PIT and
# 1 - pit, kept apart for accuracy in the upper tail), tested (whether the
# position is in the test), test_pit and test_upper (its PIT given the
# drawn genotypes, NA where not tested).
#
# The test takes the positions where the drawn combination gives a positive
# expected height and a probability of a peak of at least `min_peak_prob`:
# a choice made from the drawn genotypes and the parameters, not from the
# heights, so the PITs it keeps stay independent uniforms. Positions left
# only to drop-in are not tested (whether a peak appears there is listed
# among the flagged peaks instead), nor masked peaks.
position_pits <- function(hyp, par, max_combinations = 1e4, min_peak_prob = 0.01) {
  check_compiled(hyp)
  par <- check_par(hyp, par)
  post <- genotype_posteriors(hyp, par)
  kit <- hyp$evidence$kit
  coverage <- setNames(numeric(length(hyp$markers)), names(hyp$markers))
  posterior <- vector("list", length(hyp$markers))
  rows <- lapply(seq_along(hyp$markers), function(m) {
    combos <- marker_combinations(hyp, par, m, post, max_combinations)
    coverage[m] <<- combos$coverage
    law <- position_laws(hyp, par, m, combos$rows)
    w <- combos$weight
    mk <- hyp$markers[[m]]
    nA <- length(mk$alleles)
    # A peak masked as an artefact is not described by the model.
    masked <- seq_along(mk$alleles) %in% (mk$obs_allele[mk$obs_artefact %in% TRUE] + 1L)
    below <- drop(law$below %*% w)
    lower <- drop(law$lower %*% w)
    upper <- drop(law$upper %*% w)
    # Atoms (a drop-in peak without a height law, a saturated peak) and
    # positions without a peak are randomised within their probability.
    v <- stats::runif(nA)
    rand <- function(lower, upper, below) {
      jump <- pmax(1 - lower - upper, 0)
      list(pit = ifelse(law$seen, lower + v * jump, v * below),
           upper = ifelse(law$seen, upper + (1 - v) * jump, 1 - v * below))
    }
    mix <- rand(lower, upper, below)
    # The test's combination, drawn from the posterior.
    r <- if (length(w) == 1) 1L else sample.int(length(w), 1, prob = w)
    drawn <- rand(law$lower[, r], law$upper[, r], law$below[, r])
    tested <- law$positive[, r] > 0 & 1 - law$below[, r] >= min_peak_prob & !masked
    expect <- (law$seen | drop(law$positive %*% w) >= 0.5) & !masked
    keep <- (expect | tested) & !masked
    # The distance of the posterior predictive PITs (the statistic this
    # check used before the test's PITs), kept for comparison.
    posterior[[m]] <<- list(pit = mix$pit[expect], upper = mix$upper[expect])
    size <- if (is.null(kit)) rep(NA_real_, nA) else position_sizes(kit, mk)
    data.frame(marker = rep(mk$marker, sum(keep)), allele = mk$alleles[keep],
               type = mk$type[keep], size = size[keep], peak = law$seen[keep],
               height = law$height[keep], expected = drop(law$expected %*% w)[keep],
               below = below[keep], pit = mix$pit[keep], upper = mix$upper[keep],
               tested = tested[keep], test_pit = ifelse(tested, drawn$pit, NA)[keep],
               test_upper = ifelse(tested, drawn$upper, NA)[keep],
               test_peak_prob = ifelse(tested, 1 - law$below[, r], NA)[keep],
               test_expected = ifelse(tested, law$expected[, r], NA)[keep],
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  structure(out, coverage = coverage,
            posterior_statistic = anderson_darling(unlist(lapply(posterior, `[[`, "pit")),
                                                   unlist(lapply(posterior, `[[`, "upper"))))
}

# The distance of the posterior predictive PITs, taken off the table.
take_posterior_statistic <- function(pits) {
  list(statistic = attr(pits, "posterior_statistic"),
       pits = structure(pits, posterior_statistic = NULL))
}

# The genotype combinations of the open contributors at marker m with their
# posterior weights: rows (combinations x contributors, 0-based genotype
# rows, typed contributors at their own) and weight (summing to 1).
# Genotypes whose marginal posterior is below 1e-9 are left out; when more
# than `max_combinations` combinations remain, each open contributor keeps
# only its most probable genotypes; combinations below 1e-9 of the most
# probable one are left out. `coverage` is the share of the marker's
# likelihood the kept combinations carry (1 when none was left out).
marker_combinations <- function(hyp, par, m, post, max_combinations) {
  kg <- contributor_rows(hyp, hyp$markers[[m]])
  open <- which(kg < 0)
  if (!length(open)) return(list(rows = matrix(kg, 1), weight = 1, coverage = 1))
  marg <- lapply(open, function(k) post[[k]][[m]])
  cand <- lapply(marg, function(p) order(p, decreasing = TRUE)[sort(p, decreasing = TRUE) > 1e-9])
  if (length(open) == 1) {
    g <- cand[[1]]
    rows <- matrix(kg, length(g), length(kg), byrow = TRUE)
    rows[, open] <- g - 1L
    return(list(rows = rows, weight = marg[[1]][g] / sum(marg[[1]][g]),
                coverage = sum(marg[[1]][g])))
  }
  per <- floor(max_combinations^(1 / length(open)))
  cand <- lapply(cand, function(g) g[seq_len(min(length(g), per))])
  grid <- as.matrix(expand.grid(cand)) - 1L
  rows <- matrix(kg, nrow(grid), length(kg), byrow = TRUE)
  rows[, open] <- grid
  # Each combination held: the joint probability of the peaks and of the
  # open contributors' genotypes, over the marker's likelihood.
  joint <- exp(marker_loglik(hyp, par, m, hold = rows) - marker_loglik(hyp, par, m))
  # Combinations of negligible weight change no distribution visibly.
  keep <- joint >= 1e-9 * max(joint)
  list(rows = rows[keep, , drop = FALSE], weight = joint[keep] / sum(joint[keep]),
       coverage = sum(joint[keep]))
}

# The distribution of every position of marker m under each combination
# (columns): whether the position shows a peak (seen, height), whether its
# expected height is positive, its expected height, and the probabilities
# of no peak (below), of a height at most the observed one among the peaks
# (lower: below plus the peaks up to the height) and above it (upper). A
# peak that only drop-in explains has no height law in the drop-out model,
# nor in the stutter model with dropin_rate 0: lower and upper then leave a
# gap, the drop-in's probability, that position_pits() randomises.
position_laws <- function(hyp, par, m, rows) {
  mk <- hyp$markers[[m]]
  nA <- length(mk$alleles)
  y <- observed_heights(mk)
  seen <- y > 0
  # A saturated peak is known only to have reached the saturation value:
  # its PIT is drawn between P(height < value) and 1.
  sat <- if (hyp$spec$model == "stutter") saturated_positions(mk) else integer()
  y[sat] <- mk$saturation
  p_in <- dropin_at(hyp, mk)
  tail <- p_in * dropin_tail(hyp, mk, y)
  law <- if (hyp$spec$model == "stutter") height_law(hyp, par, m)
  n <- nrow(rows)
  out <- list(below = matrix(0, nA, n), lower = matrix(0, nA, n), upper = matrix(0, nA, n),
              positive = matrix(0, nA, n), expected = matrix(0, nA, n))
  for (r in seq_len(n)) {
    dose <- matrix(dose_matrix(mk, rows[r, ]), ncol = hyp$n_contributors)
    E <- expected_height(hyp, par, m, dose)
    l <- if (hyp$spec$model == "stutter") stutter_position_law(law, E, y)
         else dropout_position_law(hyp, par, dose, y)
    # Positions the combination leaves to drop-in: a peak there with
    # probability p_in, above the threshold by the drop-in height law.
    d <- !l$present
    l$below[d] <- 1 - p_in[d]
    if (dropin_height_rate(hyp) > 0) {
      l$upper[d] <- tail[d]
      l$lower[d] <- 1 - tail[d]
    } else {
      l$upper[d] <- 0
      l$lower[d] <- 1 - p_in[d]
    }
    out$below[, r] <- l$below
    out$lower[, r] <- ifelse(seen, l$lower, l$below)
    out$upper[, r] <- ifelse(seen, l$upper, 1 - l$below)
    out$upper[sat, r] <- 0
    out$positive[, r] <- l$present
    out$expected[, r] <- E
  }
  c(out, list(seen = seen, height = ifelse(seen, y, NA_real_)))
}

# Stutter model: a position with a positive expected height E has a height
# from the law; no peak when it stays below the marker's threshold.
stutter_position_law <- function(law, E, y) {
  present <- E > 0
  below <- lower <- upper <- numeric(length(E))
  e <- E[present]
  below[present] <- law$below(e)
  lower[present] <- law$cdf(y[present], e)
  upper[present] <- law$cdf(y[present], e, lower.tail = FALSE)
  list(present = present, below = below, lower = lower, upper = upper)
}

# Drop-out model: a carried allele has no peak when all its copies drop out;
# a peak's height, relative to the marker's total over the carried alleles
# (the no-peak height standing in for those without a peak), is normal
# around the expected share, as in the likelihood.
dropout_position_law <- function(hyp, par, dose, y) {
  present <- rowSums(dose) > 0
  rel <- relative_heights(hyp, dose, y)
  share <- relative_share(dose, par)
  law <- relative_height_law(par)
  below <- ifelse(present, dropout_all(par, dose), 0)
  list(present = present, below = below,
       lower = below + (1 - below) * law$cdf(rel, share),
       upper = (1 - below) * law$cdf(rel, share, lower.tail = FALSE))
}

# ---------------------------------------------------------------------------
# Statistics.

# Anderson-Darling distance of u from the uniform law; `upper` is 1 - u,
# computed apart so that a far upper tail keeps its size.
anderson_darling <- function(u, upper = 1 - u) {
  n <- length(u)
  if (!n) return(NA_real_)
  o <- order(u)
  lu <- log(pmax(u[o], .Machine$double.xmin))
  lup <- log(pmax(upper[o], .Machine$double.xmin))
  i <- seq_len(n)
  -n - sum((2 * i - 1) * (lu + rev(lup))) / n
}

# P(A2 >= a) for n independent uniforms, n large (Marsaglia and Marsaglia
# 2004, J. Stat. Softw. 9(2), their asymptotic approximation). The PITs of a
# fitted model are not independent uniforms, so this is a nominal value
# only; the bootstrap's is the calibrated one.
ad_p_value <- function(a) {
  if (!is.finite(a)) return(if (is.na(a)) NA_real_ else 0)
  if (a <= 0) return(1)
  cdf <- if (a < 2) {
    exp(-1.2337141 / a) / sqrt(a) *
      (2.00012 + (0.247105 - (0.0649821 - (0.0347962 - (0.011672 - 0.00168691 * a) * a) * a) * a) * a)
  } else {
    exp(-exp(1.0776 - (2.30695 - (0.43424 - (0.082433 - (0.008056 - 0.0003146 * a) * a) * a) * a) * a))
  }
  1 - min(max(cdf, 0), 1)
}

marker_statistics <- function(pits) {
  ms <- unique(pits$marker)
  data.frame(marker = ms,
             peaks = vapply(ms, function(m) sum(pits$peak[pits$marker == m]), 1L),
             positions = vapply(ms, function(m) sum(pits$marker == m), 1L),
             tested = vapply(ms, function(m) sum(pits$tested[pits$marker == m]), 1L),
             statistic = vapply(ms, function(m) {
               s <- pits$marker == m & pits$tested
               anderson_darling(pits$test_pit[s], pits$test_upper[s])
             }, 1),
             coverage = unname(attr(pits, "coverage")[ms]),
             row.names = NULL, stringsAsFactors = FALSE)
}

# Normal scores of the test's PITs, each from its nearer tail.
normal_scores <- function(pit, upper) {
  ifelse(pit <= 0.5, stats::qnorm(pmax(pit, .Machine$double.xmin)),
         -stats::qnorm(pmax(upper, .Machine$double.xmin)))
}

# The trend of the test's PITs against fragment size: with z the normal
# scores, s the sizes and w the probabilities of a peak (given the drawn
# genotypes) of the tested positions, and s_w the w-weighted mean size,
#   T = sum w (s - s_w) z / sqrt(sum w^2 (s - s_w)^2),
# standard normal for independent uniform PITs, since the positions, sizes
# and weights are fixed by the drawn genotypes and the parameters, not by
# the heights. The weights leave out little but the noise of positions
# where a peak was hardly possible (a stutter position, an allele of a low
# minor), whose randomised PITs say next to nothing. A missing
# degradation term leaves the heights of short fragments above their
# expected values and those of long ones below, or gone: T negative. NA
# without fragment sizes or with fewer than three tested positions of
# different sizes.
size_trend <- function(pits, weighted = TRUE) {
  t <- pits$tested & !is.na(pits$size)
  w <- if (weighted) pits$test_peak_prob[t] else rep(1, sum(t))
  weighted_trend(normal_scores(pits$test_pit[t], pits$test_upper[t]), pits$size[t], w)
}

# The trend of the spread of the test's PITs against the expected height:
# the same form with z^2 - 1 (mean 0 and variance 2 for a standard normal z)
# against log E, E the expected height given the drawn genotypes, divided
# by sqrt(2): near standard normal for independent uniform PITs. Positive
# when the heights scatter more around their expected values, relative to
# the law, the higher they are expected (the law's variance grows too
# slowly with E), negative when less.
spread_trend <- function(pits) {
  t <- pits$tested
  z <- normal_scores(pits$test_pit[t], pits$test_upper[t])
  weighted_trend(z^2 - 1, log(pits$test_expected[t]), pits$test_peak_prob[t]) / sqrt(2)
}

# sum w (s - s_w) y / sqrt(sum w^2 (s - s_w)^2); NA with fewer than three
# values or no spread of s.
weighted_trend <- function(y, s, w) {
  if (length(s) < 3) return(NA_real_)
  d <- s - sum(w * s) / sum(w)
  ss <- sum(w^2 * d^2)
  if (!(ss > 0)) return(NA_real_)
  sum(w * d * y) / sqrt(ss)
}

# Peaks with a PIT in either tail, and positions without a peak where the
# model was nearly sure of one.
flagged_positions <- function(pits, flag) {
  bad <- (pits$peak & (pits$pit < flag | pits$upper < flag)) | (!pits$peak & pits$below < flag)
  out <- pits[bad, c("marker", "allele", "peak", "height", "expected", "below", "pit", "upper")]
  rownames(out) <- NULL
  out
}

flag_markers <- function(markers, marker_level, n_ok) {
  p <- if (n_ok > 0) markers$p_value else markers$p_nominal
  !is.na(p) & p <= marker_level
}

# ---------------------------------------------------------------------------
# The parametric bootstrap.

# n_boot profiles simulated from the fit, each refitted (or, refit = FALSE,
# scored at the fitted parameters) and validated; as futures, each with its
# own random-number stream. A replicate that fails keeps its error message.
run_bootstrap <- function(fit, n_boot, n_starts, refit, max_combinations) {
  slim <- fit[c("hypothesis", "par")]
  parallel_map(seq_len(n_boot), function(i, slim, n_starts, refit, max_combinations) {
    tryCatch(bootstrap_replicate(slim, n_starts, refit, max_combinations),
             error = function(e) list(error = conditionMessage(e)))
  }, slim = slim, n_starts = n_starts, refit = refit, max_combinations = max_combinations,
  call = "validate_fit()", item = "bootstrap replicate")
}

bootstrap_replicate <- function(fit, n_starts, refit, max_combinations) {
  hyp <- fit$hypothesis
  peaks <- simulate_profile(hyp, fit$par)
  hyp_b <- update(hyp, evidence = simulated_evidence(hyp$evidence, peaks))
  par <- if (refit) suppressWarnings(fit_hypothesis(hyp_b, n_starts = n_starts))$par else fit$par
  pp <- take_posterior_statistic(position_pits(hyp_b, par, max_combinations))
  pits <- pp$pits
  t <- pits$tested
  list(statistic = anderson_darling(pits$test_pit[t], pits$test_upper[t]),
       statistic_posterior = pp$statistic,
       markers = setNames(marker_statistics(pits)$statistic, unique(pits$marker)),
       trend = size_trend(pits), spread = spread_trend(pits), pit = pits$test_pit[t], par = par)
}

# The evidence of a simulated peak table, prepared as `evidence` was: the
# same frequencies, references (at the markers that have peaks), threshold,
# minimum frequency and coancestry persons, and any other setting of
# prepare_evidence() the evidence keeps under the argument's name.
simulated_evidence <- function(evidence, peaks) {
  # The same typed markers: a marker without simulated peaks is evidence too.
  args <- list(peaks = peaks, freqs = evidence$freqs, refs = evidence$refs,
               threshold = evidence$threshold, min_freq = evidence$min_freq,
               coancestry = evidence$coancestry, markers = names(evidence$markers),
               saturation = if (is.null(evidence$saturation)) Inf else evidence$saturation)
  kept <- setdiff(intersect(names(formals(prepare_evidence)), names(evidence)), names(args))
  suppressMessages(do.call(prepare_evidence, c(args, evidence[kept])))
}

# The bootstrap's p-values (the share of replicates at least as far from
# uniform, counting the observed profile as one of them), per marker too,
# the size trend's (the share of replicates whose trend is at least as
# steeply downwards), and the simultaneous envelope of the PP plot.
add_bootstrap <- function(res, boot) {
  ok <- Filter(function(b) is.null(b$error), boot)
  res$n_ok <- length(ok)
  res$boot_errors <- unique(vapply(Filter(function(b) !is.null(b$error), boot), `[[`, "", "error"))
  res$markers$p_nominal <- vapply(res$markers$statistic, ad_p_value, 1)
  res$markers$p_value <- NA_real_
  res$p_value <- res$p_marker_sum <- res$p_trend <- res$p_spread <- res$p_posterior <- NA_real_
  res$marker_sum <- sum(res$markers$statistic, na.rm = TRUE)
  if (!length(ok)) return(res)
  upper_share <- function(obs, draws) {
    draws <- draws[!is.na(draws)]
    if (is.na(obs) || !length(draws)) return(NA_real_)
    (1 + sum(draws >= obs)) / (1 + length(draws))
  }
  res$boot_statistic <- vapply(ok, `[[`, 1, "statistic")
  res$p_value <- upper_share(res$statistic, res$boot_statistic)
  res$boot_markers <- lapply(res$markers$marker, function(m)
    unlist(lapply(ok, function(b) b$markers[m]), use.names = FALSE))
  names(res$boot_markers) <- res$markers$marker
  res$markers$p_value <- vapply(seq_len(nrow(res$markers)), function(i)
    upper_share(res$markers$statistic[i], res$boot_markers[[i]]), 1)
  # The markers' own distances added up: a test of the whole profile that
  # also sees PITs that agree within a marker (a marker amplified more or
  # less than the others), which pooling all markers' PITs dilutes.
  res$boot_marker_sum <- vapply(ok, function(b) sum(b$markers, na.rm = TRUE), 1)
  res$p_marker_sum <- upper_share(res$marker_sum, res$boot_marker_sum)
  res$boot_trend <- vapply(ok, function(b) as.numeric(b$trend), 1)
  res$p_trend <- upper_share(-res$size_trend, -res$boot_trend)
  res$boot_spread <- vapply(ok, function(b) as.numeric(b$spread), 1)
  res$p_spread <- upper_share(abs(res$spread_trend), abs(res$boot_spread))
  res$boot_statistic_posterior <- vapply(ok, `[[`, 1, "statistic_posterior")
  res$p_posterior <- upper_share(res$statistic_posterior, res$boot_statistic_posterior)
  res$envelope <- pit_envelope(lapply(ok, `[[`, "pit"), res$level)
  res
}

# A simultaneous envelope of the PITs' empirical distribution function on a
# grid of u: the band between pointwise quantiles of the replicates' curves,
# the quantile level chosen as the widest that still leaves at least `level`
# of the curves entirely inside.
pit_envelope <- function(pit_list, level, grid = seq(0, 1, length.out = 101)) {
  curves <- vapply(pit_list, function(p) stats::ecdf(p)(grid), numeric(length(grid)))
  curves <- matrix(curves, length(grid))
  B <- ncol(curves)
  sorted <- matrix(t(apply(curves, 1, sort)), length(grid))
  for (a in seq(0.5, 0, by = -0.0025)) {
    lo <- sorted[, max(1, ceiling(B * a / 2))]
    hi <- sorted[, max(1, ceiling(B * (1 - a / 2)))]
    inside <- mean(colSums(curves < lo | curves > hi) == 0)
    if (inside >= level) break
  }
  data.frame(u = grid, lower = lo, upper = hi)
}

# A Kolmogorov band of half-width d around the diagonal: the uniform law's
# distribution function lies within d of the empirical one of n independent
# uniforms with probability `level` (asymptotic, with Stephens' correction).
kolmogorov_halfwidth <- function(n, level) {
  c <- sqrt(-0.5 * log((1 - level) / 2))
  c / (sqrt(n) + 0.12 + 0.11 / sqrt(n))
}

# ---------------------------------------------------------------------------
# Methods.

as.data.frame.kestrova_validation <- function(x, ...) x$pits

print.kestrova_validation <- function(x, ...) {
  h <- x$hypothesis
  n_peak <- sum(x$pits$peak)
  cat(sprintf("Validation of the fit: %s model, %s peak heights, %d peaks and %d positions without a peak\n",
              h$spec$model, h$spec$peak, n_peak, nrow(x$pits) - n_peak))
  cat(sprintf("  Anderson-Darling distance from uniform of the PITs of %d positions (genotypes drawn from their posterior): %.3f (nominal p %.3g)\n",
              sum(x$pits$tested), x$statistic, x$p_nominal))
  if (x$n_boot > 0) {
    cat(sprintf("  parametric bootstrap, %d of %d replicates%s: p = %.3g\n", x$n_ok, x$n_boot,
                if (x$refit) " refitted" else " at the fitted parameters", x$p_value))
    cat(sprintf("  sum of the markers' own distances: %.3f, bootstrap p = %.3g\n", x$marker_sum,
                x$p_marker_sum))
  }
  cat(paste0("  ", trend_lines(x), "\n"), sep = "")
  if (x$n_boot > 0 && length(x$boot_errors))
    cat(sprintf("  failed replicates: %s\n", paste(x$boot_errors, collapse = "; ")))
  if (nrow(x$flagged_peaks)) {
    cat(sprintf("  positions the model explains badly (PIT beyond %g or %g):\n", x$flag, 1 - x$flag))
    fp <- x$flagged_peaks
    show <- data.frame(marker = fp$marker, allele = fp$allele,
                       observed = ifelse(fp$peak, format(round(fp$height)), "no peak"),
                       expected = round(fp$expected), pit = format_pit(fp$pit, fp$upper),
                       no_peak_prob = signif(fp$below, 3))
    print(show, row.names = FALSE)
  } else {
    cat(sprintf("  no peak with a PIT beyond %g or %g\n", x$flag, 1 - x$flag))
  }
  thin <- x$markers$coverage < 0.999
  if (any(thin, na.rm = TRUE))
    cat(sprintf("  the genotype combinations weighted carry only %s of the likelihood at %s (max_combinations)\n",
                paste(signif(x$markers$coverage[which(thin)], 3), collapse = ", "),
                paste(x$markers$marker[which(thin)], collapse = ", ")))
  if (length(x$flagged_markers))
    cat(sprintf("  markers explained badly (%s p <= %g): %s\n",
                if (x$n_ok > 0) "bootstrap" else "nominal", x$marker_level,
                paste(x$flagged_markers, collapse = ", ")))
  invisible(x)
}

# A PIT near 1 shown by its distance from 1.
format_pit <- function(pit, upper) {
  ifelse(pit > 0.5, sprintf("1 - %.3g", upper), sprintf("%.3g", pit))
}

summary.kestrova_validation <- function(object, ...) {
  structure(list(validation = object, markers = object$markers), class = "summary.kestrova_validation")
}

print.summary.kestrova_validation <- function(x, ...) {
  print(x$validation)
  cat("\nPer marker (Anderson-Darling distance of its PITs):\n")
  m <- x$markers
  m$statistic <- round(m$statistic, 3)
  m$p_nominal <- signif(m$p_nominal, 3)
  m$p_value <- signif(m$p_value, 3)
  print(m, row.names = FALSE)
  invisible(x)
}

plot.kestrova_validation <- function(x, file = NULL, main = NULL, ...) {
  if (!is.null(file)) {
    png_plot(file, function() plot.kestrova_validation(x, main = main), width = 2400, height = 650)
    return(invisible(file))
  }
  op <- graphics::par(mfrow = c(1, 4), mar = c(4.2, 4.2, 2.5, 1),
                      oma = c(0, 0, if (is.null(main)) 0 else 2, 0))
  on.exit(graphics::par(op))
  pp_plot(x)
  pit_strip(x)
  marker_panel(x)
  trend_panel(x)
  if (!is.null(main)) graphics::mtext(main, outer = TRUE, cex = 0.95)
  invisible(x)
}

# The normal scores of the test's PITs against fragment size, each point
# as large as its weight in size_trend() (the probability of a peak), with
# the weighted least-squares line of the same weights.
trend_panel <- function(x) {
  p <- x$pits[x$pits$tested, ]
  z <- normal_scores(p$test_pit, p$test_upper)
  if (is.na(x$size_trend)) {
    graphics::plot(seq_along(z), z, type = "n", xlab = "", ylab = "normal score of the PIT",
                   main = "size trend: no fragment sizes (no kit)")
    return(invisible())
  }
  p_text <- if (x$n_ok > 0) sprintf("bootstrap p %.3g", x$p_trend)
            else sprintf("nominal p %.3g", x$p_trend_nominal)
  col <- if (x$degradation_flag) "firebrick" else "black"
  w <- p$test_peak_prob
  graphics::plot(p$size, z, pch = ifelse(p$peak, 19, 1), col = ifelse(p$peak, "black", "steelblue"),
                 cex = 0.4 + 1.2 * w, xlab = "fragment size (bases)",
                 ylab = "normal score of the PIT",
                 main = sprintf("size trend z = %.2f, %s", x$size_trend, p_text), col.main = col)
  graphics::abline(h = 0, lty = 2, col = "grey40")
  sw <- sum(w * p$size) / sum(w)
  b <- sum(w * (p$size - sw) * z) / sum(w * (p$size - sw)^2)
  graphics::abline(a = sum(w * z) / sum(w) - b * sw, b = b, col = col, lwd = 2)
}

# The empirical distribution function of the PITs against the uniform one,
# with the bootstrap's simultaneous envelope where there is one and the
# Kolmogorov band otherwise.
pp_plot <- function(x) {
  t <- x$pits[x$pits$tested, ]
  u <- sort(t$test_pit)
  n <- length(u)
  graphics::plot(c(0, 1), c(0, 1), type = "n", xlab = "u", ylab = "share of PITs at most u",
                 main = sprintf("PP plot: A2 = %.2f, p = %s", x$statistic,
                                if (is.na(x$p_value)) sprintf("%.3g (nominal)", x$p_nominal)
                                else format(signif(x$p_value, 3))))
  if (!is.null(x$envelope)) {
    e <- x$envelope
    graphics::polygon(c(e$u, rev(e$u)), c(e$lower, rev(e$upper)), col = "grey85", border = NA)
    band <- sprintf("bootstrap envelope, %g%% simultaneous", 100 * x$level)
  } else {
    d <- kolmogorov_halfwidth(n, x$level)
    graphics::polygon(c(0, 1, 1, 0), c(-d, 1 - d, 1 + d, d), col = "grey85", border = NA)
    band <- sprintf("Kolmogorov band, %g%%", 100 * x$level)
  }
  graphics::abline(0, 1, lty = 2, col = "grey40")
  graphics::lines(c(0, u, 1), c(0, seq_len(n) / n, 1), type = "s", lwd = 2)
  graphics::rug(t$test_pit[t$peak], col = "black", ticksize = 0.03)
  graphics::rug(t$test_pit[!t$peak], col = "steelblue", ticksize = 0.02)
  graphics::legend("topleft", c("PITs (peaks and randomised no-peak positions)", band,
                                "peaks (ticks)", "no peak (blue ticks)"),
                   lty = c(1, NA, 1, 1), lwd = c(2, NA, 1, 1), pch = c(NA, 15, NA, NA),
                   pt.cex = 2, col = c("black", "grey85", "black", "steelblue"),
                   bty = "n", cex = 0.8)
}

# Every position's PIT by marker; flagged peaks named.
pit_strip <- function(x) {
  p <- x$pits
  ms <- unique(p$marker)
  i <- match(p$marker, ms)
  graphics::plot(p$pit, i, xlim = c(0, 1), ylim = c(length(ms) + 0.5, 0.5), yaxt = "n",
                 pch = ifelse(p$peak, 19, 1), col = ifelse(p$peak, "black", "steelblue"),
                 xlab = "PIT", ylab = "", main = "posterior predictive PITs by marker (open: no peak)")
  graphics::axis(2, at = seq_along(ms), labels = ms, las = 1, cex.axis = 0.8)
  graphics::abline(v = c(x$flag, 1 - x$flag), lty = 3, col = "firebrick")
  f <- x$flagged_peaks
  if (nrow(f)) {
    j <- match(paste(f$marker, f$allele), paste(p$marker, p$allele))
    graphics::points(p$pit[j], i[j], pch = 1, cex = 2, col = "firebrick")
    graphics::text(p$pit[j], i[j], paste(f$marker, f$allele), pos = ifelse(p$pit[j] > 0.5, 2, 4),
                   col = "firebrick", cex = 0.8)
  }
}

# Each marker's own statistic against its bootstrap distribution, markers
# from the top down as in pit_strip().
marker_panel <- function(x) {
  m <- x$markers
  at <- rev(seq_len(nrow(m)))
  col <- ifelse(m$marker %in% x$flagged_markers, "firebrick", "black")
  xlim <- range(c(0, m$statistic, unlist(x$boot_markers)), finite = TRUE)
  if (!is.null(x$boot_markers)) {
    graphics::boxplot(x$boot_markers, horizontal = TRUE, las = 1, cex.axis = 0.8, at = at,
                      col = "grey90", border = "grey50", outline = FALSE, ylim = xlim,
                      xlab = "Anderson-Darling distance",
                      main = "per marker: observed (dot) and bootstrap (boxes)")
  } else {
    graphics::plot(m$statistic, at, type = "n", yaxt = "n", ylab = "", xlim = xlim,
                   xlab = "Anderson-Darling distance", main = "per marker")
    graphics::axis(2, at = at, labels = m$marker, las = 1, cex.axis = 0.8)
  }
  graphics::points(m$statistic, at, pch = 19, col = col)
}

# The trends of the test's PITs in words, one line each (print() and the
# report).
trend_lines <- function(x) {
  h <- x$hypothesis
  size <- if (is.na(x$size_trend)) {
    "trend against fragment size: none (no kit, so no fragment sizes)"
  } else {
    sprintf("trend of the PITs against fragment size: z = %.2f (nominal p %.3g%s)%s",
            x$size_trend, x$p_trend_nominal,
            if (x$n_ok > 0) sprintf(", bootstrap p %.3g", x$p_trend) else "",
            if (x$degradation_flag)
              sprintf(" <- heights fall with size (p <= %g): %s", x$trend_level,
                      if (isTRUE(h$spec$degradation)) "the fitted degradation does not account for it"
                      else "refit with `degradation = TRUE`")
            else "")
  }
  spread <- if (!is.na(x$spread_trend))
    sprintf("trend of the PITs' spread against expected height: z = %.2f (nominal p %.3g%s)%s",
            x$spread_trend, x$p_spread_nominal,
            if (x$n_ok > 0) sprintf(", bootstrap p %.3g", x$p_spread) else "",
            if (x$spread_flag)
              sprintf(" <- the heights scatter %s around their expected values the higher these are than the %s law allows (p <= %g): %s",
                      if (x$spread_trend > 0) "more" else "less", h$spec$peak, x$trend_level,
                      # A level fitted between short and long fragments
                      # leaves both the size trend and this one.
                      if (x$degradation_flag) "refit with degradation first, then look again"
                      else "try the other peak-height law")
            else "")
  c(size, spread)
}
