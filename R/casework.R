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
                                                 else evidence$saturation,
                                    repeat_length = evidence$repeat_length))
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

# The fit of `hyp` with as many starts as `like` was given, the first ones
# from the parameters of the fits `from` mapped onto `hyp`
# (mapped_starts()); the random ones run only while the starts disagree
# (fit_hypothesis(start_tol = )).
refit_like <- function(hyp, like, from = list(like)) {
  # An integrated fit is refitted as one, with its sampler's settings.
  keep <- c("method", "target_se", "max_draws", "batch", "start_tol")
  ig <- like$fit_call[intersect(names(like$fit_call), keep)]
  n_starts <- starts_given(like)
  start <- mapped_starts(hyp, from)
  if (length(start) > n_starts) start <- start[seq_len(n_starts)]
  do.call(fit_hypothesis, c(list(hyp, n_starts = n_starts, start = if (length(start)) start), ig))
}

# Start values for `hyp` from the fitted parameters of each fit of `fits`
# (a list of fits with the same number of contributors): the blocks of one
# entry per contributor follow the typed persons by name; a typed person or
# a relative of `hyp` that the fit lacks (in place of an unknown) takes the
# entries of one of the fit's contributors left over (its unknowns), and
# the unknowns of `hyp` take the rest in their order. With several left
# over there is one start per choice of the one the new person takes. Starts `hyp` cannot take (other blocks, another
# number of contributors) are left out, and so are repeats.
mapped_starts <- function(hyp, fits) {
  out <- list()
  C <- hyp$n_contributors
  to <- contributor_labels(hyp)
  for (fit in fits) {
    from_hyp <- fit$hypothesis
    if (from_hyp$n_contributors != C || !has_heights(hyp)) next
    from <- contributor_labels(from_hyp)
    unknown_to <- grepl("^U[0-9]+$", to)
    idx <- match(to, from)
    idx[unknown_to] <- NA
    open_to <- which(is.na(idx))
    open_to <- open_to[order(unknown_to[open_to])]
    left <- setdiff(seq_len(C), idx)
    # The unknowns are exchangeable: which one a typed person or a
    # relative replaces is a choice; the order of the others is not.
    choices <- if (length(open_to) && !unknown_to[open_to[1]]) seq_along(left) else 1L
    for (j in choices) {
      perm <- idx
      if (length(open_to)) perm[open_to] <- c(left[j], left[-j])[seq_along(open_to)]
      par <- permuted_par(fit$par, perm, C)
      ok <- tryCatch({
        theta <- par_to_theta(hyp, check_par(hyp, par))
        length(theta) == n_theta(hyp) && all(is.finite(theta))
      }, error = function(e) FALSE)
      if (ok && !any(vapply(out, identical, TRUE, par))) out[[length(out) + 1]] <- par
    }
  }
  out
}

# Parameters with the entries of the per-contributor blocks in the order
# `perm` (contributor i takes the entries of contributor perm[i]).
permuted_par <- function(par, perm, C) {
  for (b in parameter_blocks) {
    if (!b$per_contributor) next
    for (f in b$fields) if (length(par[[f]]) == C) par[[f]] <- par[[f]][perm]
  }
  par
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
