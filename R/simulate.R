# simulate.R: profiles drawn from a hypothesis and its parameters, as the
# model describes them: the typed contributors at their genotypes, the open
# ones drawn from the allele frequencies (the sampling formula after the
# typed persons' alleles with coancestry), a height for every position with
# a positive expected height (expected_at(), so stutter and whatever else
# enters the expected height comes with it) from the hypothesis's height
# law, a peak wherever the height reaches the detection threshold, and
# drop-in peaks. The parametric bootstrap of validate_fit() is built on it.

simulate_profile <- function(hyp, par, genotypes = NULL, dropin = TRUE, seed = NULL) {
  if (!inherits(hyp, "kestrova_hypothesis"))
    stop("`hyp` must come from hypothesis()", call. = FALSE)
  if (identical(hyp$spec$peak, "none"))
    stop("a hypothesis without a peak-height law (peak = \"none\") has no heights to simulate",
         call. = FALSE)
  par <- check_par(hyp, par)
  if (!is.logical(dropin) || length(dropin) != 1 || is.na(dropin))
    stop("`dropin` must be TRUE or FALSE", call. = FALSE)
  rate <- hyp$spec$dropin_rate
  if (dropin && hyp$spec$dropin_prob > 0 && hyp$spec$model == "stutter" && !(rate > 0))
    stop("drop-in peaks need a height law, but the hypothesis has dropin_rate = 0; ",
         "use dropin = FALSE", call. = FALSE)
  if (!is.null(seed)) set.seed(seed)
  open <- setdiff(contributor_labels(hyp), hyp$known)
  given <- given_genotypes(genotypes, open)
  # Every allele of the frequency table is a position, so that an open
  # contributor can carry any of them and every one has its stutter product.
  markers <- unpooled_markers(hyp$evidence)
  peaks <- list()
  carried <- list()
  for (mk in markers) {
    rows <- marker_genotype_rows(hyp, mk, open, given)
    dose <- matrix(dose_matrix(mk, rows), ncol = hyp$n_contributors)
    h <- if (hyp$spec$model == "stutter") stutter_heights(hyp, mk, dose, par)
         else dropout_heights(hyp, mk, dose, par)
    if (dropin) h <- add_dropin(hyp, mk, h)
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
  fst <- hyp$spec$fst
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
        n <- sum(count)
        w <- (count * fst + (1 - fst) * mk$freq) / ((n - 1) * fst + 1)
        w[mk$type == "stutter"] <- 0
        p[copy] <- sample.int(nA, 1, prob = w)
        count[p[copy]] <- count[p[copy]] + 1L
      }
    }
    if (NROW(g)) count[p] <- count[p] + 1L
    rows[length(hyp$known) + j] <- row_of(p)
  }
  rows
}

# Stutter model: every position with a positive expected height gets a
# height from the law; it is a peak when it reaches the threshold.
stutter_heights <- function(hyp, mk, dose, par) {
  E <- expected_at(hyp, mk, dose, par)
  y <- numeric(length(E))
  on <- which(E > 0)
  y[on] <- draw_heights(hyp, par, E[on], mk)
  y[y < position_threshold(hyp, mk)] <- 0
  y
}

draw_heights <- function(hyp, par, E, mk) {
  if (hyp$spec$peak == "gamma") stats::rgamma(length(E), shape = E / par$scale, scale = par$scale)
  else stats::rnorm(length(E), E, sqrt(normal_variance(hyp, par, mk)))
}

# Drop-out model: a carried allele shows a peak unless all its copies drop
# out; the model describes the heights relative to the marker's total, as
# normal deviations from the expected shares, so the simulated heights are
# those shares times the marker's observed total (the scale the fit saw),
# and no lower than the threshold (a peak below it would not be listed).
dropout_heights <- function(hyp, mk, dose, par) {
  missing_all <- apply(dose, 1, function(d) prod(par$dropout^d))
  on <- which(rowSums(dose) > 0)
  seen <- on[stats::runif(length(on)) >= missing_all[on]]
  share <- relative_share(dose, par)
  total <- sum(mk$obs_height)
  if (!(total > 0)) total <- 1000
  y <- numeric(length(share))
  r <- stats::rnorm(length(seen), share[seen], sqrt(par$scale))
  y[seen] <- pmax(r * total, position_threshold(hyp, mk))
  y
}

# The drop-out model's expected relative height of each position: its
# dose-weighted mixture share, half per copy (the shares of a combination
# sum to 1).
relative_share <- function(dose, par) 0.5 * drop(dose %*% par$mx)

# Drop-in: a marker gets a first drop-in peak with probability dropinProb,
# and each further one with the same probability, at an allele drawn from
# the frequencies, with a height above the threshold from the drop-in law
# (the stutter model's exponential of rate dropin_rate; the drop-out model
# has no height law for them, so they take an exponential of mean the
# threshold). A drop-in at a position that already has a height adds to it.
add_dropin <- function(hyp, mk, y) {
  p_in <- hyp$spec$dropin_prob
  if (!(p_in > 0)) return(y)
  thr <- position_threshold(hyp, mk)
  rate <- if (hyp$spec$model == "stutter") hyp$spec$dropin_rate else 1 / thr
  w <- mk$freq
  w[mk$type == "stutter"] <- 0
  while (stats::runif(1) < p_in) {
    i <- sample.int(length(y), 1, prob = w)
    y[i] <- max(y[i], 0) + thr + stats::rexp(1, rate)
  }
  y
}

# The detection threshold of a marker's positions.
position_threshold <- function(hyp, mk) {
  if (!is.null(mk$threshold)) mk$threshold else hyp$evidence$threshold
}

# The variance of the normal law of the stutter model at a marker: the
# scale times the marker's height level, as the native sum takes it.
normal_variance <- function(hyp, par, mk) {
  level <- native_par(hyp, par, seq_along(hyp$markers))$mu
  m <- match(mk$marker, names(hyp$markers))
  par$scale * if (!is.na(m) && length(level) >= m) level[m] else par$mu
}
