# simulate.R: profiles drawn from a model and its parameters, as the model
# describes them: the typed contributors at their genotypes, the open ones
# drawn from the allele frequencies (the sampling formula after the typed
# persons' alleles with coancestry), a height for every position with a
# positive expected height from the peak-height law, a peak wherever the
# height reaches the marker's detection threshold, and drop-in peaks. The
# formulas are those of formulas.R. The parametric bootstrap of
# validate_fit() is built on it.
#
# simulate_profile() takes a hypothesis (the model of a case, on its
# evidence) or a frequency table (a model built for the simulation, without
# a profile: the contributors given genotypes are its typed persons).

simulate_profile <- function(x, ...) UseMethod("simulate_profile")

simulate_profile.default <- function(x, ...) {
  stop("`x` must be a hypothesis (from hypothesis()) or a frequency table (marker, allele, frequency), not a ",
       class(x)[1], call. = FALSE)
}

simulate_profile.kestrova_hypothesis <- function(x, par, genotypes = NULL, dropin = TRUE,
                                                 seed = NULL, ...) {
  hyp <- x
  if (length(list(...)))
    stop(sprintf("simulate_profile() of a hypothesis has no argument %s",
                 paste0("`", names(list(...)), "`", collapse = ", ")), call. = FALSE)
  if (identical(hyp$spec$peak, "none"))
    stop("a hypothesis without a peak-height law (peak = \"none\") has no heights to simulate",
         call. = FALSE)
  if (n_replicates(hyp) > 1)
    stop("simulate_profile() draws one profile; the hypothesis has replicate profiles",
         call. = FALSE)
  par <- check_par(hyp, par)
  if (!is.logical(dropin) || length(dropin) != 1 || is.na(dropin))
    stop("`dropin` must be TRUE or FALSE", call. = FALSE)
  rate <- hyp$spec$dropin_rate
  if (dropin && hyp$spec$dropin_prob > 0 && hyp$spec$model == "stutter" && !(rate > 0))
    stop("drop-in peaks need a height law, but the hypothesis has dropin_rate = 0; ",
         "use dropin = FALSE", call. = FALSE)
  if (has_relative(hyp))
    stop(sprintf("simulate_profile() draws the unknown contributors as unrelated persons, and the hypothesis has a %s; simulate from the hypothesis without `relative`",
                 relative_label(hyp)), call. = FALSE)
  if (!is.null(seed)) set.seed(seed)
  open <- setdiff(contributor_labels(hyp), hyp$known)
  given <- given_genotypes(genotypes, open)
  # Every allele of the frequency table is a position, so that an open
  # contributor can carry any of them and every one has its stutter
  # products.
  markers <- hypothesis_markers(hyp$evidence, unpooled_markers(hyp$evidence, has_forward(hyp), stutter_types_of(hyp)),
                                hyp$spec)
  peaks <- list()
  carried <- list()
  for (mk in markers) {
    m <- match(mk$marker, names(hyp$markers))
    rows <- marker_genotype_rows(hyp, mk, open, given)
    dose <- matrix(dose_matrix(mk, rows), ncol = hyp$n_contributors)
    h <- if (hyp$spec$model == "stutter") stutter_heights(hyp, par, m, mk, dose)
         else dropout_heights(hyp, par, mk, dose)
    if (dropin) h <- add_dropin(hyp, mk, h)
    # The instrument reports a saturated peak at no more than its limit.
    if (!is.null(mk$saturation)) h <- pmin(h, mk$saturation)
    seen <- which(h > 0)
    peaks[[mk$marker]] <- data.frame(marker = rep(mk$marker, length(seen)),
                                     allele = mk$alleles[seen], height = h[seen],
                                     stringsAsFactors = FALSE)
    carried[[mk$marker]] <- data.frame(contributor = contributor_labels(hyp), marker = mk$marker,
                                       allele1 = mk$alleles[mk$geno[rows + 1L, 1] + 1L],
                                       allele2 = mk$alleles[mk$geno[rows + 1L, 2] + 1L],
                                       stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, peaks)
  rownames(out) <- NULL
  geno <- do.call(rbind, carried)
  rownames(geno) <- NULL
  structure(out, genotypes = geno)
}

# A frequency table: the model is the hypothesis of `n_contributors`
# contributors on an evidence without a profile, made of the frequencies,
# the markers (all of the table's by default), the threshold and the kit;
# the contributors `genotypes` names are its typed persons (known
# contributors, first in the order of the mixture proportions), the others
# are drawn. `...` are the model's options of hypothesis().
simulate_profile.data.frame <- function(x, par, n_contributors = NULL, genotypes = NULL,
                                        threshold, kit = NULL, markers = NULL, min_freq = 0.001,
                                        dropin = TRUE, seed = NULL, ...) {
  refs <- NULL
  known <- character()
  if (!is.null(genotypes)) {
    require_columns(genotypes, c("contributor", "marker", "allele1", "allele2"), "genotypes")
    refs <- data.frame(person = as.character(genotypes$contributor), marker = genotypes$marker,
                       allele1 = genotypes$allele1, allele2 = genotypes$allele2,
                       stringsAsFactors = FALSE)
    known <- unique(refs$person)
  }
  if (is.null(n_contributors)) {
    if (!length(known))
      stop("`n_contributors` is missing (and no contributor has `genotypes`)", call. = FALSE)
    n_contributors <- length(known)
  }
  if (missing(threshold)) stop("`threshold` is missing", call. = FALSE)
  ev <- profile_free_evidence(x, refs, threshold, markers, min_freq, kit)
  hyp <- hypothesis(ev, n_contributors, known = known, ...)
  simulate_profile(hyp, par, dropin = dropin, seed = seed)
}

# An evidence without a profile, for simulation: the markers of the
# frequency table `freqs` (or `markers` of them), no peaks, the typed
# persons of `refs` counted with coancestry.
profile_free_evidence <- function(freqs, refs, threshold, markers, min_freq, kit) {
  require_columns(freqs, c("marker", "allele", "frequency"), "freqs")
  check_allele_columns(freqs, "allele", "freqs")
  check_allele_values(freqs, "allele", "freqs")
  if (!is.null(refs)) {
    check_allele_columns(refs, c("allele1", "allele2"), "genotypes")
    check_allele_values(refs, "allele1", "genotypes")
    check_allele_values(refs, "allele2", "genotypes")
  }
  if (!is.numeric(min_freq) || length(min_freq) != 1 || !(min_freq > 0 && min_freq < 1))
    stop("`min_freq` must be one number between 0 and 1", call. = FALSE)
  table_markers <- unique(trimws(as.character(freqs$marker)))
  if (is.null(markers)) markers <- table_markers
  markers <- trimws(as.character(markers))
  lacking <- setdiff(markers, table_markers)
  if (length(lacking))
    stop(sprintf("`markers` names %s, not in the frequency table", paste(lacking, collapse = ", ")),
         call. = FALSE)
  if (!is.null(refs)) {
    refs$marker <- trimws(as.character(refs$marker))
    refs <- refs[refs$marker %in% markers, , drop = FALSE]
  }
  threshold <- evidence_thresholds(threshold, markers)
  pk <- data.frame(marker = character(), allele = character(), height = numeric(),
                   stringsAsFactors = FALSE)
  tabs <- evidence_parts(pk, markers, freqs, refs, min_freq, NULL, kit, profile = FALSE)
  structure(list(markers = tabs$markers, persons = tabs$persons, threshold = threshold,
                 min_freq = min_freq, coancestry = tabs$coancestry,
                 input = list(peaks = NULL, freqs = freqs, refs = refs),
                 peaks = pk, refs = tabs$refs, freqs = tabs$freqs, kit = tabs$kit),
            class = "kestrova_evidence")
}

# Genotypes given for open contributors: a table of contributor, marker,
# allele1, allele2, the contributor named as contributor_labels() names the
# open ones ("U1", "U2", ...).
given_genotypes <- function(genotypes, open) {
  if (is.null(genotypes)) return(NULL)
  require_columns(genotypes, c("contributor", "marker", "allele1", "allele2"), "genotypes")
  who <- as.character(genotypes$contributor)
  bad <- setdiff(who, open)
  if (length(bad))
    stop(sprintf("`genotypes` names %s, not an open contributor of the hypothesis (%s)",
                 paste(unique(bad), collapse = ", "),
                 if (length(open)) paste(open, collapse = ", ") else "none"), call. = FALSE)
  data.frame(contributor = who, marker = trimws(as.character(genotypes$marker)),
             allele1 = normalise_allele(genotypes$allele1),
             allele2 = normalise_allele(genotypes$allele2), stringsAsFactors = FALSE)
}

# The genotype rows (0-based, in the order of the contributors) of one
# marker: the typed contributors' own, the given ones, and the rest drawn
# allele by allele from the sampling formula, each copy after the typed
# persons' alleles and the copies drawn before it.
marker_genotype_rows <- function(hyp, mk, open, given) {
  nA <- length(mk$alleles)
  lookup <- matrix(NA_integer_, nA, nA)
  lookup[cbind(mk$geno[, 1] + 1L, mk$geno[, 2] + 1L)] <- seq_len(nrow(mk$geno)) - 1L
  row_of <- function(p) lookup[min(p), max(p)]
  count <- mk$count
  rows <- c(unname(mk$known[hyp$known]), rep(NA_integer_, length(open)))
  for (j in seq_along(open)) {
    g <- if (is.null(given)) given else
      given[given$contributor == open[j] & given$marker == mk$marker, , drop = FALSE]
    if (NROW(g)) {
      p <- match(c(g$allele1[1], g$allele2[1]), mk$alleles)
      if (anyNA(p) || mk$type[p[1]] == "stutter" || mk$type[p[2]] == "stutter")
        stop(sprintf("`genotypes` gives %s the alleles %s/%s at marker %s, not alleles of its frequency table",
                     open[j], g$allele1[1], g$allele2[1], mk$marker), call. = FALSE)
    } else {
      p <- integer(2)
      for (copy in 1:2) {
        p[copy] <- draw_allele(mk, count, hyp$spec$fst)
        count[p[copy]] <- count[p[copy]] + 1L
      }
    }
    if (NROW(g)) count[p] <- count[p] + 1L
    rows[length(hyp$known) + j] <- row_of(p)
  }
  rows
}

# Stutter model: every position with a positive expected height gets a
# height from the law; it is a peak when it reaches the marker's threshold.
stutter_heights <- function(hyp, par, m, mk, dose) {
  E <- expected_height(hyp, par, m, dose, mk)
  law <- height_law(hyp, par, m, mk)
  y <- numeric(length(E))
  on <- which(E > 0)
  y[on] <- law$draw(E[on])
  y[y < law$threshold] <- 0
  y
}

# Drop-out model: a carried allele shows a peak unless all its copies drop
# out; the model describes the heights relative to the marker's total, as
# normal deviations from the expected shares, so the simulated heights are
# those shares times the marker's observed total (the scale the fit saw),
# and no lower than the threshold (a peak below it would not be listed).
dropout_heights <- function(hyp, par, mk, dose) {
  missing_all <- dropout_all(par, dose)
  on <- which(rowSums(dose) > 0)
  seen <- on[stats::runif(length(on)) >= missing_all[on]]
  share <- relative_share(dose, par)
  total <- sum(mk$obs_height)
  if (!(total > 0)) total <- 1000
  y <- numeric(length(share))
  r <- relative_height_law(par)$draw(share[seen])
  y[seen] <- pmax(r * total, mk$threshold)
  y
}

# Drop-in: a marker gets a first drop-in peak with probability dropin_prob,
# and each further one with the same probability, at an allele drawn from
# the frequencies, with a height above the threshold from the drop-in law.
# A drop-in at a position that already has a height adds to it.
add_dropin <- function(hyp, mk, y) {
  p_in <- hyp$spec$dropin_prob
  if (!(p_in > 0)) return(y)
  w <- mk$freq
  w[mk$type == "stutter"] <- 0
  while (stats::runif(1) < p_in) {
    i <- sample.int(length(y), 1, prob = w)
    y[i] <- draw_dropin_height(hyp, mk, max(y[i], 0))
  }
  y
}
