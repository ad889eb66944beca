# heights.R: what a position's expected height and threshold depend on
# beyond the mixture proportions and the level: degradation of each
# contributor with fragment length (sizes from a kit definition), the
# amplification efficiency of each marker (penalised towards 1), the stutter
# proportion per marker or as a linear function of the allele, and detection
# thresholds per marker. Each is a parameter block of its own (parameters.R);
# this file holds what they depend on.

# The default spread of the log efficiencies, hypothesis(sigma_efficiency =
# 0.3), see ?hypothesis. On the shipped
# profiles the standard deviation of the log of the markers' summed heights
# (peaks at or above 50 RFU) is 0.26 (MC15), 0.28 (MC18) and 0.40 to 0.43
# (the four ESX17 mixtures); part of it is degradation (a trend with
# fragment length, fitted apart) and sampling noise of the heights, so the
# spread of the efficiencies themselves is smaller: 0.3 keeps them near 1
# unless a marker's data insist.

# ---------------------------------------------------------------------------
# Thresholds per marker.

# The detection thresholds of prepare_evidence(): one number, a vector named
# by marker, or a data frame with columns marker and threshold. Returns one
# number, or a vector named by the profile's markers.
evidence_thresholds <- function(threshold, markers) {
  bad <- function(detail)
    stop(sprintf("`threshold` must be one finite positive number, a vector named by marker or a data frame (marker, threshold)%s",
                 detail), call. = FALSE)
  if (is.data.frame(threshold)) {
    require_columns(threshold, c("marker", "threshold"), "threshold")
    threshold <- setNames(threshold$threshold, as.character(threshold$marker))
  }
  if (!is.numeric(threshold) || !length(threshold) || any(!is.finite(threshold)) ||
      any(threshold <= 0))
    bad(sprintf(", not %s", paste(format(threshold), collapse = ", ")))
  if (is.null(names(threshold))) {
    if (length(threshold) != 1) bad(sprintf(": %d unnamed numbers given", length(threshold)))
    return(as.numeric(threshold))
  }
  at <- match(marker_key(markers), marker_key(names(threshold)))
  if (anyNA(at))
    stop(sprintf("`threshold` gives no threshold for marker%s %s of the profile",
                 if (sum(is.na(at)) > 1) "s" else "", paste(markers[is.na(at)], collapse = ", ")),
         call. = FALSE)
  extra <- setdiff(marker_key(names(threshold)), marker_key(markers))
  if (length(extra))
    stop(sprintf("`threshold` names %s, not a marker of the profile",
                 paste(names(threshold)[marker_key(names(threshold)) %in% extra], collapse = ", ")),
         call. = FALSE)
  setNames(as.numeric(threshold[at]), markers)
}

format_thresholds <- function(th) {
  if (length(th) == 1 && is.null(names(th))) return(format(th))
  paste(sprintf("%s %g", names(th), th), collapse = ", ")
}

# ---------------------------------------------------------------------------
# Fragment sizes.

# The kit of prepare_evidence(..., kit =): its Panel name, after checking
# that every marker of the profile is in it and every allele named gets a
# size (an error names the marker the kit lacks).
evidence_kit <- function(kit, peaks, refs) {
  if (is.null(kit)) return(NULL)
  tab <- kit_rows(kit_table(), kit)
  alleles <- c(peaks$allele, refs$allele1, refs$allele2)
  markers <- c(peaks$marker, refs$marker, refs$marker)
  kit_sizes(tab$Panel[1], markers, alleles)
  tab$Panel[1]
}

# Reference size s0 of a kit: its smallest fragment, so that degradation
# factors are 1 at the shortest fragment the kit makes and below 1 above it.
kit_reference_size <- function(kit) min(kit_rows(kit_table(), kit)$Size)

# Fragment size of every position of one marker of a hypothesis. Positions
# without a numeric designation (the pooled allele, letters) take the
# frequency-weighted mean size of the marker's other positions.
position_sizes <- function(kit, mk) {
  carried <- mk$type == "allele" | mk$type == "stutter"
  size <- rep(NA_real_, length(mk$alleles))
  size[carried] <- suppressWarnings(kit_sizes(kit, mk$marker, mk$alleles[carried]))
  fill <- is.na(size)
  if (any(fill)) {
    w <- mk$freq[!fill]
    size[fill] <- if (sum(w) > 0) sum(w * size[!fill]) / sum(w) else mean(size[!fill])
  }
  size
}

# ---------------------------------------------------------------------------
# The model terms of a hypothesis beyond one level and one stutter proportion.

# Whether a hypothesis has any factor the enumerating routines lack.
has_height_factors <- function(hyp) {
  s <- hyp$spec
  isTRUE(s$degradation || s$efficiency || has_stutter_forms(s))
}

# The degradation exponents (size - s0) / 100 of the positions of a marker.
size_exponents <- function(kit, mk) (position_sizes(kit, mk) - kit_reference_size(kit)) / 100

# Allele value of every position for the linear stutter proportion; a
# position without a numeric designation takes the mean of the others.
stutter_allele_values <- function(mk) {
  v <- allele_value(mk$alleles)
  v[mk$type == "pooled"] <- NA
  if (anyNA(v)) v[is.na(v)] <- if (all(is.na(v))) 0 else mean(v, na.rm = TRUE)
  v
}

# The proportion of stutter type `type` (par$stutter for back stutter,
# par$forward, par$double_back, par$minus_2bp) in the form the hypothesis
# gives it: one number, one per marker, or an intercept and a slope whose
# proportions at the markers' alleles are in [0, 1).
check_stutter_share_par <- function(par, hyp, type = "back") {
  field <- stutter_type_fields[[type]]
  arg <- paste0("par$", field)
  x <- par[[field]]
  form <- stutter_form(hyp$spec, type)
  if (form == "one") {
    if (type == "back") check_fields_numeric(par, field) else check_number(x, arg)
    check_unit_interval(x, arg)
    return(par)
  }
  M <- n_markers(hyp)
  check_number(x, arg, if (form == "marker") M else 2)
  if (form == "marker") {
    check_unit_interval(x, arg)
    return(par)
  }
  if (any(!is.finite(x))) domain_fail(arg, x, "finite")
  xi <- unlist(lapply(seq_len(M), function(m) stutter_share_at(hyp, par, m, type = type)))
  if (any(xi < 0 | xi >= 1))
    domain_fail(arg, x,
                sprintf("an intercept and slope whose proportions at the markers' alleles are in [0, 1) (they range %.4g .. %.4g)",
                        min(xi), max(xi)))
  par
}

check_stutter_par <- function(par, hyp) check_stutter_share_par(par, hyp, "back")

# ---------------------------------------------------------------------------
# Uncertainty of a fit.

# Hessian of the penalised log-likelihood on the theta scale at the fit.
fit_theta_hessian <- function(fit) {
  hyp <- fit$hypothesis
  theta <- fit$theta
  if (is.null(theta)) stop("the fit keeps no theta (made by an older fit_hypothesis())", call. = FALSE)
  f <- function(th) {
    par <- theta_to_par(hyp, th)
    as.numeric(loglik_checked(hyp, par)) + par_penalty(hyp, par)
  }
  stats::optimHess(theta, f)
}

# The parameters of a fit as one vector in the order of coef(), as a
# function of theta.
coef_from_theta <- function(hyp, theta) {
  fit <- list(hypothesis = hyp, par = theta_to_par(hyp, theta))
  coef.kestrova_fit(fit)
}

vcov.kestrova_fit <- function(object, ...) {
  hyp <- object$hypothesis
  H <- object$hessian
  if (is.null(H)) H <- fit_theta_hessian(object)
  V <- tryCatch(solve(-H), error = function(e)
    stop("the Hessian of the fit is singular: some parameter is not identified", call. = FALSE))
  theta <- object$theta
  J <- vapply(seq_along(theta), function(j) {
    step <- 1e-5 * max(1, abs(theta[j]))
    up <- dn <- theta
    up[j] <- up[j] + step
    dn[j] <- dn[j] - step
    (coef_from_theta(hyp, up) - coef_from_theta(hyp, dn)) / (2 * step)
  }, numeric(length(coef(object))))
  J <- matrix(J, ncol = length(theta))
  out <- J %*% V %*% t(J)
  nm <- names(coef(object))
  dimnames(out) <- list(nm, nm)
  out
}

# Effective number of parameters of a penalised fit, tr((H + P)^-1 H), with
# H the information of the likelihood and P the penalty's, on the theta
# scale; each unpenalised parameter counts 1, each efficiency between 0
# and 1.
effective_df <- function(hyp, H_pen) {
  P <- penalty_precision(hyp)
  if (!any(P > 0)) return(NULL)
  I_pen <- -H_pen
  I_lik <- I_pen - diag(P, length(P))
  tryCatch(sum(diag(solve(I_pen, I_lik))), error = function(e) NULL)
}

# ---------------------------------------------------------------------------
# Reporting.

print_height_par <- function(fit) {
  p <- fit$par
  hyp <- fit$hypothesis
  if (!is.null(p$beta))
    cat("  degradation beta (per 100 bp):",
        paste(sprintf("%s %.4f", contributor_labels(hyp), p$beta), collapse = ", "), "\n")
  if (!is.null(p$efficiency))
    cat(sprintf("  marker efficiencies (sigma %g, penalty %.4f): %s\n",
                hyp$spec$sigma_efficiency, fit$penalty,
                paste(sprintf("%s %.3f", names(hyp$markers), p$efficiency), collapse = ", ")))
}

# A fit with efficiencies keeps the Hessian of its penalised log-likelihood
# and its effective number of parameters (NULL where the Hessian is not
# usable: each efficiency then counts as one parameter).
penalised_fit_df <- function(fit) {
  if (!has_penalty(fit$hypothesis)) return(fit)
  H <- tryCatch(fit_theta_hessian(fit), error = function(e) NULL)
  fit$hessian <- H
  if (!is.null(H) && all(is.finite(H))) fit$df_effective <- effective_df(fit$hypothesis, H)
  fit
}

# ---------------------------------------------------------------------------
# Starts of a fit with height factors: the same hypothesis without them is
# fitted first, and every start continues from its maximum with the factors
# near neutral (beta near 1, efficiencies near 1, one stutter proportion),
# since the simplex alone rarely finds its way in 15 or more dimensions.
# Each start is then optimised as any other (optimise_start()), once.
height_starts <- function(hyp, n_starts, maxit, start_tol = 1e-5) {
  plain <- update(hyp, degradation = FALSE, efficiency = FALSE, stutter = "one",
                  engine = "allelewise")
  base <- fit_hypothesis(plain, n_starts = n_starts, maxit = maxit, start_tol = start_tol)
  lapply(seq_len(n_starts), function(i) continued_theta(hyp, plain, base$theta))
}

# ---------------------------------------------------------------------------
# Simulation.

# A mixture simulated under the stutter model with gamma heights and
# degradation: genotypes drawn from `freqs` (marker, allele, frequency) for
# the contributors (C1, C2, ...) and `n_extra` persons who are not in it
# (N1, ...); the profile of the contributors from simulate_profile(), with
# sizes from `kit`, no drop-in and heights rounded to whole RFU. Returns the
# peaks and the persons' genotypes as data frames.
simulate_degraded_mixture <- function(freqs, markers, kit, mx, beta, mu, scale, stutter,
                                      threshold, n_extra = 1) {
  persons <- c(paste0("C", seq_along(mx)), paste0("N", seq_len(n_extra)))
  refs <- do.call(rbind, lapply(markers, function(m) {
    tab <- freqs[freqs$marker == m, ]
    geno <- lapply(persons, function(p) sample(as.character(tab$allele), 2, TRUE, tab$frequency))
    data.frame(person = persons, marker = m,
               allele1 = vapply(geno, `[`, "", 1), allele2 = vapply(geno, `[`, "", 2))
  }))
  inside <- refs[refs$person %in% persons[seq_along(mx)], ]
  peaks <- simulate_profile(freqs, list(mx = mx, mu = mu, scale = scale, stutter = stutter,
                                        beta = beta),
                            genotypes = data.frame(contributor = inside$person, marker = inside$marker,
                                                   allele1 = inside$allele1, allele2 = inside$allele2),
                            threshold = threshold, kit = kit, markers = markers,
                            degradation = TRUE, dropin = FALSE)
  peaks <- data.frame(marker = peaks$marker, allele = peaks$allele, height = round(peaks$height))
  list(peaks = peaks, refs = refs)
}

# The forms other than "one" of a hypothesis's stutter proportions, as
# print() names them ("a stutter proportion per marker", "a double-back
# stutter proportion linear in the allele").
stutter_forms_label <- function(hyp) {
  unlist(lapply(stutter_types_of(hyp), function(t) {
    form <- stutter_form(hyp$spec, t)
    if (form == "one") return(NULL)
    sprintf("a %s proportion %s", if (t == "back") "stutter" else paste(stutter_type_labels[[t]], "stutter"),
            if (form == "marker") "per marker" else "linear in the allele")
  }))
}

print_height_settings <- function(hyp) {
  if (has_stutter_model(hyp))
    cat(sprintf("  stutter proportions fixed by a laboratory stutter model (%s)\n",
                paste(gsub("_", "-", stutter_types_of(hyp)), collapse = ", ")))
  if (!has_height_factors(hyp)) return(invisible())
  h <- hyp$spec
  cat(sprintf("  expected heights with %s\n", paste(c(
    if (h$degradation) sprintf("degradation (kit %s)", hyp$evidence$kit),
    if (h$efficiency) sprintf("marker efficiencies (sigma %g)", h$sigma_efficiency),
    stutter_forms_label(hyp)), collapse = ", ")))
}
