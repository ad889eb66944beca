# casework.R: what follows a fitted pair of hypotheses: the evidence
# prepared again with another threshold, and the genotype
# likelihood ratios at fixed parameters that the database search and the
# non-contributor test are made of.

# The evidence prepared again from its own inputs with another threshold
# (peaks below the old one come back if they reach the new one).
reprepare_evidence <- function(evidence, threshold) {
  if (is.null(evidence$input))
    stop("`evidence` does not keep its inputs; prepare it again with prepare_evidence()",
         call. = FALSE)
  suppressMessages(prepare_evidence(evidence$input$peaks, evidence$input$freqs, evidence$input$refs,
                                    threshold = threshold, min_freq = evidence$min_freq,
                                    coancestry = evidence$coancestry, kit = evidence$kit,
                                    markers = evidence$settings$markers,
                                    saturation = if (is.null(evidence$saturation)) Inf
                                                 else evidence$saturation))
}

# Genotype rows of the profiles of `refs` (a reference table as for
# prepare_evidence()) in the genotype tables of `hyp`: a persons x markers
# integer matrix, 0-based, -1 where a person is not typed at the marker or
# carries an allele the table cannot place. An allele the evidence does not
# name is read as the marker's pooled allele.
profile_rows <- function(hyp, refs) {
  require_columns(refs, c("person", "marker", "allele1", "allele2"), "refs")
  persons <- unique(as.character(refs$person))
  who <- match(as.character(refs$person), persons)
  marker <- trimws(as.character(refs$marker))
  out <- matrix(-1L, length(persons), length(hyp$markers),
                dimnames = list(persons, names(hyp$markers)))
  for (m in seq_along(hyp$markers)) {
    mk <- hyp$markers[[m]]
    sel <- which(marker == mk$marker)
    if (!length(sel)) next
    nA <- length(mk$alleles)
    position <- function(x) {
      u <- unique(as.character(x))
      nu <- normalise_allele(u)
      p <- match(nu, mk$alleles[mk$type == "allele"])
      p <- which(mk$type == "allele")[p]
      pooled <- which(mk$type == "pooled")
      if (length(pooled)) p[is.na(p) & !is.na(nu)] <- pooled
      p[match(as.character(x), u)]
    }
    p1 <- position(refs$allele1[sel])
    p2 <- position(refs$allele2[sel])
    lookup <- rep(NA_integer_, nA * nA)
    lookup[mk$geno[, 1] * nA + mk$geno[, 2] + 1L] <- seq_len(nrow(mk$geno)) - 1L
    row <- lookup[(pmin(p1, p2) - 1L) * nA + pmax(p1, p2)]
    row[is.na(row)] <- -1L
    if (anyDuplicated(who[sel]))
      stop(sprintf("`refs` gives a person two genotypes at marker %s", mk$marker),
           call. = FALSE)
    out[who[sel], m] <- row
  }
  out
}

# log(posterior / prior) of every genotype of every open contributor at the
# parameters `par`: a list by contributor (only those open on every marker)
# of lists by marker of vectors over the genotype table. For a person with
# genotype g, exp of the sum over markers is the likelihood of the evidence
# with the person as that contributor over the likelihood without, both at
# `par`.
genotype_log_ratios <- function(hyp, par) {
  post <- genotype_posteriors(hyp, par)
  open <- vapply(post, function(p) !any(vapply(p, is.null, TRUE)), TRUE)
  lapply(post[open], function(pk) {
    lapply(seq_along(pk), function(m) {
      mk <- hyp$markers[[m]]
      log(pk[[m]]) - log(genotype_prior(mk, seq_len(nrow(mk$geno)) - 1L, hyp$spec$fst))
    })
  })
}

# Per person (rows of `rows`) and open contributor, the summed log ratios of
# the markers where the person is typed.
sum_log_ratios <- function(ratios, rows) {
  out <- vapply(ratios, function(rk) {
    total <- numeric(nrow(rows))
    for (m in seq_len(ncol(rows))) {
      r <- rows[, m]
      ok <- r >= 0
      total[ok] <- total[ok] + rk[[m]][r[ok] + 1L]
    }
    total
  }, numeric(nrow(rows)))
  matrix(out, nrow(rows), length(ratios), dimnames = list(rownames(rows), names(ratios)))
}

# Log of the average over contributors (columns) of exp(x), row by row.
log_mean_exp <- function(x) {
  top <- apply(x, 1, max)
  top + log(rowMeans(exp(x - top)))
}

# The first contributor of `hyp` that is open on every marker.
first_open_slot <- function(hyp) {
  open <- Reduce(`&`, lapply(hyp$markers, function(mk) contributor_rows(hyp, mk) < 0))
  if (!any(open)) stop("the hypothesis has no unknown contributor", call. = FALSE)
  which(open)[1]
}

# The fit of `hyp` with as many starts as `like` had.
refit_like <- function(hyp, like) {
  # An integrated fit is refitted as one, with its sampler's settings.
  ig <- like$fit_call[intersect(names(like$fit_call), c("method", "target_se", "max_draws", "batch"))]
  do.call(fit_hypothesis, c(list(hyp, n_starts = length(like$start_logliks)), ig))
}

check_fit <- function(fit, arg) {
  if (!inherits(fit, "kestrova_fit"))
    stop(sprintf("`%s` must come from fit_hypothesis()", arg), call. = FALSE)
}

# The person of interest: the one known contributor of Hp that Hd leaves
# out, where Hd has the other known contributors and one unknown more.
person_of_interest <- function(fit_hp, fit_hd) {
  hp <- fit_hp$hypothesis
  hd <- fit_hd$hypothesis
  poi <- setdiff(hp$known, hd$known)
  if (length(poi) != 1 || !all(hd$known %in% hp$known) || hp$n_contributors != hd$n_contributors)
    stop(sprintf("`hp` (known: %s) must add exactly one known contributor to `hd` (known: %s) with the same number of contributors",
                 paste(hp$known, collapse = ", "), paste(hd$known, collapse = ", ")),
         call. = FALSE)
  poi
}
