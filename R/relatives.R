# relatives.R: an unknown contributor who is a relative of a typed person.
#
# The relative's genotype g at a marker has the probability
#   w(g) = k0 P(g) + k1 P1(g) + k2 [g = r],
# (k0, k1, k2) the probabilities that the two share 0, 1 or 2 alleles
# identical by descent, r = r1/r2 the typed person's genotype, P the
# sampling formula given the alleles counted (the typed person's among
# them) and P1 the genotype with one copy of r_i, which is not a new draw,
# and one new copy: P1({a,b}) = 1/2 sum_i ([r_i = a] P(b) + [r_i = b] P(a)),
# P1({a,a}) = 1/2 sum_i [r_i = a] P(a). This prior does not factor over
# allele positions, so a marker's likelihood is the ordinary one (the
# unknown unrelated) times k0, plus the sum over the genotypes that share an
# allele with r of (k1 P1(g) + k2 [g = r]) times the likelihood with the
# relative held at g: the engines' own evaluations, in every engine.

relationships <- data.frame(
  relationship = c("parent_child", "full_sib", "half_sib", "grandparent", "uncle", "first_cousin"),
  kappa0 = c(0, 1 / 4, 1 / 2, 1 / 2, 1 / 2, 3 / 4),
  kappa1 = c(1, 1 / 2, 1 / 2, 1 / 2, 1 / 2, 1 / 4),
  kappa2 = c(0, 1 / 4, 0, 0, 0, 0),
  stringsAsFactors = FALSE)

# The option `relative` of hypothesis(): list(of = <typed person>,
# relationship = <name>) or list(of = , kappa = c(k0, k1, k2)), resolved to
# list(of, relationship, kappa).
check_relative_option <- function(x, o, ev) {
  if (is.null(x)) return(NULL)
  if (!is.list(x) || is.null(names(x)) || !all(names(x) %in% c("of", "relationship", "kappa")))
    option_fail("relative", "NULL or list(of = , relationship = ) or list(of = , kappa = )", x)
  of <- x$of
  if (!is.character(of) || length(of) != 1 || !(of %in% ev$persons))
    stop(sprintf("`relative$of` must name one typed person of the evidence (%s), not %s",
                 paste(ev$persons, collapse = ", "), show_value(of)), call. = FALSE)
  rel <- if (is.null(x$relationship)) "kappa" else x$relationship
  if (!is.character(rel) || length(rel) != 1 || !(rel %in% c(relationships$relationship, "kappa")))
    option_fail("relative$relationship", paste("one of", show_value(relationships$relationship)), rel)
  if (rel == "kappa") {
    k <- x$kappa
    if (!is.numeric(k) || length(k) != 3 || anyNA(k) || any(k < 0 | k > 1) ||
        abs(sum(k) - 1) > 1e-9)
      option_fail("relative$kappa", "three probabilities c(k0, k1, k2) summing to 1", k)
    return(list(of = of, relationship = "kappa", kappa = unname(as.numeric(k))))
  }
  row <- relationships[relationships$relationship == rel, ]
  # The recipe of a hypothesis writes both; they must agree.
  if (!is.null(x$kappa) && !isTRUE(all.equal(as.numeric(x$kappa),
                                              c(row$kappa0, row$kappa1, row$kappa2))))
    stop(sprintf("`relative$kappa` (%s) is not that of relationship %s", show_value(x$kappa), rel),
         call. = FALSE)
  list(of = of, relationship = rel, kappa = c(row$kappa0, row$kappa1, row$kappa2))
}

# The option as a reader sees it: "full_sib of K3 (kappa 0.25, 0.5, 0.25)".
display_relative <- function(x) {
  if (is.null(x)) return("none")
  sprintf("%s of %s (kappa %s)", x$relationship, x$of, paste(format(x$kappa, digits = 4, drop0trailing = TRUE), collapse = ", "))
}

has_relative <- function(hyp) !is.null(hyp$spec$relative)

# The relative is the last contributor, an unknown one.
relative_index <- function(hyp) if (has_relative(hyp)) hyp$n_contributors

relative_label <- function(hyp) sprintf("relative of %s", hyp$spec$relative$of)

# Checks of a hypothesis with a relative that need the contributors.
check_relative_contributors <- function(relative, known, n_unknown) {
  if (is.null(relative)) return(invisible())
  if (relative$of %in% known)
    stop(sprintf("`relative$of` (%s) is a contributor under this hypothesis: the relative is another person",
                 relative$of), call. = FALSE)
  if (n_unknown < 1)
    stop("a hypothesis with `relative` needs an unknown contributor (the relative)", call. = FALSE)
}

# With coancestry the typed person's alleles are among those counted; where
# the evidence does not count them, the hypothesis's markers do.
relative_counted_markers <- function(markers, relative, evidence, fst) {
  if (is.null(relative) || !(fst > 0) || relative$of %in% evidence$coancestry) return(markers)
  lapply(markers, function(mk) add_genotype_counts(mk, mk$known[[relative$of]]))
}

# The relative's genotype probabilities w(g) at a marker over the rows
# `rows` (0-based), after the copies `count` (total `n`).
relative_genotype_prob <- function(mk, kappa, r, fst, rows = seq_len(nrow(mk$geno)) - 1L,
                                   count = mk$count, n = mk$n_count) {
  p <- genotype_prior(mk, rows, fst, count, n)
  if (r < 0) return(p)
  kappa[1] * p + kappa[2] * one_ibd_prob(mk, r, rows, fst, count, n) + kappa[3] * (rows == r)
}

# P1: one copy of the typed genotype r, the other drawn anew.
one_ibd_prob <- function(mk, r, rows, fst, count, n) {
  ri <- mk$geno[r + 1L, ] + 1L
  a <- mk$geno[rows + 1L, 1] + 1L
  b <- mk$geno[rows + 1L, 2] + 1L
  pa <- if (fst > 0) copy_prob(count[a], n, mk$freq[a], fst) else mk$freq[a]
  pb <- if (fst > 0) copy_prob(count[b], n, mk$freq[b], fst) else mk$freq[b]
  s <- (ri[1] == a) * pb + (ri[2] == a) * pb
  het <- a != b
  s[het] <- s[het] + ((ri[1] == b) + (ri[2] == b))[het] * pa[het]
  0.5 * s
}

# The genotype rows sharing an allele with row r.
sharing_rows <- function(mk, r) {
  ri <- mk$geno[r + 1L, ]
  which(mk$geno[, 1] %in% ri | mk$geno[, 2] %in% ri) - 1L
}

log_sum_exp <- function(x) {
  top <- max(x)
  if (!is.finite(top)) return(top)
  top + log(sum(exp(x - top)))
}

# The log-likelihood of marker m with a relative, for each row of `hold`
# (the relative's column held or not), `base` the ordinary log-likelihoods
# of the rows (the relative unrelated), computed when NULL.
relative_marker_loglik <- function(hyp, par, m, mk, hold, base = NULL) {
  C <- hyp$n_contributors
  rel <- hyp$spec$relative
  fst <- hyp$spec$fst
  r <- mk$known[[rel$of]]
  if (is.null(hold)) hold <- matrix(-1L, 1, C)
  if (is.null(dim(hold))) hold <- matrix(hold, 1)
  hold[is.na(hold)] <- -1L
  plain <- function(h) {
    s <- hold_states(hyp, mk, h)
    engine_states_loglik(hyp, par, m, s) + s$log_prior
  }
  if (r < 0) return(if (is.null(base)) plain(hold) else base)
  g <- sharing_rows(mk, r)
  vapply(seq_len(nrow(hold)), function(i) {
    h <- hold[i, ]
    if (h[C] >= 0) return(relative_held_loglik(hyp, par, m, mk, matrix(h, 1), r))
    b <- if (is.null(base)) plain(matrix(h, 1)) else base[i]
    with_rel <- matrix(h, length(g), C, byrow = TRUE)
    with_rel[, C] <- g
    log_sum_exp(c(log(rel$kappa[1]) + b,
                  relative_held_loglik(hyp, par, m, mk, with_rel, r, ibd_only = TRUE)))
  }, 1)
}

# The joint log probabilities of the marker's peaks, of the relative at
# h[, C] and of the other held unknowns (drawn after the relative), for each
# row h of `hold`, in one evaluation by the engine. With `ibd_only`, the
# relative's weight leaves out its k0 part.
relative_held_loglik <- function(hyp, par, m, mk, hold, r, ibd_only = FALSE) {
  C <- ncol(hold)
  rel <- hyp$spec$relative
  fst <- hyp$spec$fst
  kappa <- if (ibd_only) c(0, rel$kappa[2:3]) else rel$kappa
  w <- relative_genotype_prob(mk, kappa, r, fst, hold[, C])
  s <- hold_states(hyp, mk, hold)
  others <- s$held
  others[, C] <- FALSE
  prior <- numeric(nrow(hold))
  if (any(others)) prior <- vapply(seq_len(nrow(hold)), function(i) {
    after <- if (fst > 0) add_genotype_counts(mk, hold[i, C]) else mk
    held_log_prior(after, s$rows[i, , drop = FALSE], others[i, , drop = FALSE], fst)
  }, 1)
  out <- log(w) + prior + engine_states_loglik(hyp, par, m, s)
  out[!(w > 0)] <- -Inf
  out
}

# Per-marker log-likelihoods of a hypothesis with a relative, from the
# ordinary ones.
relative_loglik <- function(hyp, par, base) {
  setNames(vapply(seq_along(hyp$markers), function(m)
    relative_marker_loglik(hyp, par, m, hyp$markers[[m]], NULL, base[[m]]), 1), names(base))
}

# ---------------------------------------------------------------------------
# Likelihood ratios against relatives.

lr_relatives <- function(hp, hd, of, relationships = NULL, n_starts = NULL, ...) {
  check_compatible(hp, hd)
  h <- hd$hypothesis
  if (has_relative(h))
    stop("`hd` must be the fit with an unrelated unknown contributor, not one with a relative",
         call. = FALSE)
  if (!is.character(of) || length(of) != 1 || !(of %in% h$evidence$persons))
    stop(sprintf("`of` must name one typed person of the evidence (%s), not %s",
                 paste(h$evidence$persons, collapse = ", "), show_value(of)), call. = FALSE)
  check_relative_contributors(list(of = of), h$known, n_unknown(h))
  rels <- if (is.null(relationships)) relationship_list() else relationships
  if (!is.list(rels) || is.null(names(rels)) || !all(nzchar(names(rels))))
    stop("`relationships` must be a named list of relationships or kappa vectors", call. = FALSE)
  if (is.null(n_starts)) n_starts <- starts_given(hd)
  # Each relationship's fit starts from the Hd fit, the relative in place
  # of each unknown in turn, then random starts while they disagree.
  fits <- parallel_map(rels, function(r, hd, of, n_starts) {
    given <- if (is.numeric(r)) list(of = of, kappa = r) else list(of = of, relationship = r)
    rel <- update(hd$hypothesis, relative = given)
    start <- mapped_starts(rel, list(hd))
    if (length(start) > n_starts) start <- start[seq_len(n_starts)]
    fit_hypothesis(rel, n_starts = n_starts, start = if (length(start)) start)
  }, hd = hd, of = of, n_starts = n_starts, call = "lr_relatives()", item = "relationship",
  labels = names(rels))
  names(fits) <- names(rels)
  kap <- t(vapply(fits, function(f) f$hypothesis$spec$relative$kappa, numeric(3)))
  out <- data.frame(relationship = c("unrelated", names(rels)),
                    kappa0 = c(1, kap[, 1]), kappa1 = c(0, kap[, 2]), kappa2 = c(0, kap[, 3]),
                    log10_lr = c(log10_lr(hp, hd), vapply(fits, function(f) log10_lr(hp, f), 1)),
                    stringsAsFactors = FALSE, row.names = NULL)
  structure(out, of = of, fits = fits, class = c("kestrova_lr_relatives", "data.frame"))
}

relationship_list <- function() setNames(as.list(relationships$relationship), relationships$relationship)

print.kestrova_lr_relatives <- function(x, ...) {
  cat(sprintf("Likelihood ratios with the alternative donor unrelated or a relative of %s\n",
              attr(x, "of")))
  tab <- as.data.frame(x)
  tab$lr <- formatC(10^tab$log10_lr, format = "g", digits = 4)
  tab$log10_lr <- sprintf("%.3f", tab$log10_lr)
  print.data.frame(tab, row.names = FALSE, digits = 4)
  invisible(x)
}

as.data.frame.kestrova_lr_relatives <- function(x, ...) {
  attr(x, "fits") <- NULL
  attr(x, "of") <- NULL
  class(x) <- "data.frame"
  x
}
