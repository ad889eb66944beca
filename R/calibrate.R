# calibrate.R: priors from a laboratory's own single-source profiles with
# known donors. Each profile is fitted as one known contributor; the level,
# scale, stutter proportion and (with degradation) the degradation slope of
# the fits give the hyperparameters of their blocks: log-normal by the mean
# and spread of the logs, beta by the method of moments. Markers where a
# donor's peaks and reference disagree are left out, with a message, and so
# are markers without any peak (all of the donor's alleles dropped out).

calibrate_priors <- function(profiles, refs, freqs, threshold, donors = NULL, kit = NULL,
                             degradation = FALSE, n_starts = 2, seed = NULL) {
  require_columns(profiles, c("sample", "marker", "allele", "height"), "profiles")
  require_columns(refs, c("person", "marker", "allele1", "allele2"), "refs")
  samples <- unique(as.character(profiles$sample))
  donors <- sample_donors(samples, donors, unique(as.character(refs$person)))
  if (length(samples) < 2)
    stop(sprintf("`profiles` must hold at least 2 samples to calibrate a spread, not %d",
                 length(samples)), call. = FALSE)
  # Off-ladder peaks the reader set aside count against agreement.
  aside <- attr(profiles, "set_aside")
  aside <- if (is.null(aside)) profiles[0, ] else aside[aside$allele == "OL", ]
  checked <- lapply(samples, function(s)
    donor_agreement(profiles[profiles$sample == s, ], refs[refs$person == donors[[s]], ], threshold,
                    aside[aside$sample == s, ]))
  left_out <- do.call(rbind, Map(function(s, ck) if (nrow(ck$left_out)) cbind(sample = s, ck$left_out),
                                 samples, checked))
  if (!is.null(left_out)) rownames(left_out) <- NULL
  if (!is.null(left_out) && nrow(left_out))
    message(sprintf("calibrate_priors(): left out %d marker%s where the donor's peaks and reference disagree: %s",
                    nrow(left_out), if (nrow(left_out) > 1) "s" else "",
                    paste(sprintf("%s %s (%s)", left_out$sample, left_out$marker, left_out$reason),
                          collapse = "; ")))
  if (!is.null(seed)) set.seed(seed)
  est <- parallel_map(seq_along(samples), function(i) {
    s <- samples[i]
    markers <- checked[[i]]$markers
    keep <- profiles$sample == s & profiles$marker %in% markers
    ref <- refs[refs$person == donors[[s]] & refs$marker %in% markers, ]
    ev <- suppressMessages(prepare_evidence(profiles[keep, c("marker", "allele", "height")], freqs,
                                            ref, threshold = threshold, kit = kit))
    fit <- fit_hypothesis(hypothesis(ev, 1, known = donors[[s]], degradation = degradation),
                          n_starts = n_starts)
    p <- fit$par
    data.frame(sample = s, donor = donors[[s]], n_markers = length(ev$markers), mu = p$mu,
               scale = p$scale, stutter = p$stutter[1],
               beta = if (degradation) p$beta[1] else NA_real_, stringsAsFactors = FALSE)
  }, call = "calibrate_priors()", labels = sprintf("sample %s", samples))
  est <- do.call(rbind, est)
  hyper <- list(mu = lognormal_hyper(est$mu), scale = lognormal_hyper(est$scale),
                stutter = beta_hyper(est$stutter))
  if (degradation) hyper$beta <- beta_hyper(est$beta)
  structure(do.call(model_prior, hyper), estimates = est,
            left_out = if (is.null(left_out)) data.frame() else left_out,
            source = sprintf("calibrate_priors(): %d single-source profiles of %d donors",
                             length(samples), length(unique(donors))))
}

# The donor of each sample: given (named by sample), else the one person of
# the references whose name the sample's name contains.
sample_donors <- function(samples, donors, persons) {
  if (!is.null(donors)) {
    miss <- setdiff(samples, names(donors))
    if (length(miss)) stop(sprintf("`donors` names no donor for the sample %s", miss[1]), call. = FALSE)
    bad <- setdiff(donors[samples], persons)
    if (length(bad)) stop(sprintf("`donors` names %s, not a person of `refs`", bad[1]), call. = FALSE)
    return(as.list(donors[samples]))
  }
  out <- lapply(samples, function(s) {
    hit <- persons[vapply(persons, function(p) grepl(p, s, fixed = TRUE), TRUE)]
    if (length(hit) != 1)
      stop(sprintf("the sample %s names %s of the references: give `donors`, e.g. c(\"%s\" = \"%s\")",
                   s, if (length(hit)) paste(hit, collapse = " and ") else "none", s,
                   if (length(hit)) hit[1] else persons[1]), call. = FALSE)
    hit
  })
  setNames(out, samples)
}

# The markers of one sample that have peaks and agree with the donor's
# reference, and those left out with the reason. A marker disagrees when a
# peak at no allele of the donor, off-ladder peaks included, reaches half the
# donor's lowest peak: stutter and artefacts stay far below their parents,
# a second allele the reference lacks does not. A donor allele without a
# peak alone is drop-out, which the model has.
disagreement_share <- 0.5

donor_agreement <- function(peaks, ref, threshold, off_ladder) {
  markers <- intersect(unique(as.character(peaks$marker[peaks$height >= threshold])),
                       as.character(ref$marker))
  reason <- vapply(markers, function(m) {
    pk <- rbind(peaks[peaks$marker == m, c("allele", "height")],
                off_ladder[off_ladder$marker == m, c("allele", "height")])
    pk <- pk[pk$height >= threshold, ]
    r <- ref[ref$marker == m, ]
    a <- unique(c(as.character(r$allele1), as.character(r$allele2)))
    own <- pk$allele %in% a
    if (!any(own)) return("peaks but none at the donor's alleles")
    tall <- !own & pk$height >= disagreement_share * min(pk$height[own])
    if (any(tall))
      return(sprintf("peak %s of %s RFU at no allele of the donor (%s)",
                     paste(pk$allele[tall], collapse = ", "),
                     paste(format(pk$height[tall]), collapse = ", "), paste(a, collapse = "/")))
    ""
  }, "")
  list(markers = markers[reason == ""],
       left_out = data.frame(marker = markers[reason != ""], reason = unname(reason[reason != ""]),
                             stringsAsFactors = FALSE))
}

# Log-normal from the logs' mean and spread; the spread floored, as a
# handful of profiles may agree closely by chance.
lognormal_hyper <- function(x) c(meanlog = mean(log(x)), sdlog = max(stats::sd(log(x)), 0.1))

# Beta by the method of moments, its concentration kept within [2, 200].
beta_hyper <- function(x) {
  m <- mean(x)
  v <- stats::var(x)
  conc <- if (is.finite(v) && v > 0) m * (1 - m) / v - 1 else 200
  conc <- min(max(conc, 2), 200)
  c(shape1 = m * conc, shape2 = (1 - m) * conc)
}
