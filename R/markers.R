# markers.R: the markers of a hypothesis, held once, and the evaluation of
# one marker that both engines implement.
#
# hyp$markers is the one representation of the hypothesis's markers: per
# marker its allele positions (alleles, type, freq, stutter: the 1-based
# position of each one's stutter product, 0 for none), its genotype table
# (geno: 0-based position pairs; geno_prob), the peaks (obs_allele, 0-based
# positions; obs_height; obs_replicate with replicate profiles), the
# genotype row of every typed person of the evidence (known, -1 where the
# person is not typed), the allele counts of the typed persons counted with
# coancestry (count, n_count), the marker's detection threshold and, with
# degradation, the size exponents of its positions (size_exp). Each engine compiles its
# own native input from it (enumerate.R, allelewise.R); the compiled form
# of the hypothesis as built is kept in hyp$compiled for the fit, which
# evaluates it thousands of times, and is checked against the markers at
# every call from outside (check_compiled()).
#
# Casework does not touch native input: holding contributors at genotypes,
# replacing a typed person and clamping for deconvolution are arguments of
# marker_loglik().

# The markers of a hypothesis from the evidence's (or unpooled) markers:
# each with its threshold and, with degradation, its size exponents.
hypothesis_markers <- function(evidence, markers, spec) {
  lapply(markers, function(mk) {
    mk$threshold <- marker_threshold(evidence, mk$marker)
    mk$size_exp <- if (isTRUE(spec$degradation)) size_exponents(evidence$kit, mk)
    mk$saturation <- if (!is.null(evidence$saturation)) unname(evidence$saturation[mk$marker])
    if (!is.null(spec$stutter_model))
      mk$stutter_fixed <- fixed_stutter_proportions(spec$stutter_model, mk,
        if (is.null(spec$stutter_types)) isTRUE(spec$forward_stutter) else spec$stutter_types)
    mk
  })
}

# The genotype row of every contributor at a marker (0-based): the typed
# contributors' own, then -1 for the unknown ones.
contributor_rows <- function(hyp, mk) {
  c(unname(mk$known[hyp$known]), rep(-1L, n_unknown(hyp)))
}

# ---------------------------------------------------------------------------
# Typed persons replaced.

# A marker with typed persons given other genotype rows (`persons`: rows
# named by person, -1 for untyped): their rows, and, for the persons whose
# alleles the coancestry counts hold, the counts.
marker_with_persons <- function(hyp, mk, persons) {
  if (is.null(persons)) return(mk)
  nm <- names(persons)
  if (is.null(nm) || anyNA(nm) || !all(nm %in% names(mk$known)))
    stop(sprintf("`persons` must name typed persons of the evidence (%s), not %s",
                 paste(names(mk$known), collapse = ", "),
                 paste(if (is.null(nm)) "unnamed rows" else nm, collapse = ", ")), call. = FALSE)
  rows <- check_genotype_rows(persons, mk, "persons")
  for (i in seq_along(rows)) {
    p <- nm[i]
    if (p %in% hyp$evidence$coancestry) {
      mk <- add_genotype_counts(mk, mk$known[[p]], -1L)
      mk <- add_genotype_counts(mk, rows[i])
    }
    mk$known[[p]] <- rows[i]
  }
  mk
}

# `hyp` with the typed person `person` given the genotype rows `rows` (one
# per marker, in the hypothesis's order), compiled again.
with_persons <- function(hyp, person, rows) {
  if (length(rows) != length(hyp$markers))
    stop(sprintf("`rows` must give one genotype row per marker (%d), not %d",
                 length(hyp$markers), length(rows)), call. = FALSE)
  hyp$markers <- Map(function(mk, r) marker_with_persons(hyp, mk, setNames(r, person)),
                     hyp$markers, as.integer(rows))
  hyp$compiled <- compile_hypothesis(hyp)
  hyp
}

# `hyp` with other allele frequencies (`freqs`: by marker, named by
# allele; the pooled allele takes the rest), compiled again.
with_frequencies <- function(hyp, freqs) {
  hyp$markers <- lapply(hyp$markers, function(mk) {
    mk$freq <- position_frequencies(mk, freqs[[mk$marker]])
    mk$geno_prob <- hardy_weinberg_prob(mk$geno, mk$freq)
    mk
  })
  hyp$compiled <- compile_hypothesis(hyp)
  hyp
}

# Genotype rows of a marker: integers from -1 (none) to the last row.
check_genotype_rows <- function(x, mk, arg) {
  x <- suppressWarnings(as.integer(x))
  if (anyNA(x) || any(x < -1L | x >= nrow(mk$geno)))
    stop(sprintf("`%s` must hold genotype rows of marker %s (0 .. %d, or -1), not %s", arg,
                 mk$marker, nrow(mk$geno) - 1L, paste(format(x), collapse = " ")), call. = FALSE)
  x
}

# ---------------------------------------------------------------------------
# Contributors held at genotypes.

# Contributor `contributor` held at each of the genotype rows `rows`: a hold
# matrix (one row per genotype) for marker_loglik().
hold_matrix <- function(hyp, contributor, rows) {
  hold <- matrix(NA_integer_, length(rows), hyp$n_contributors)
  hold[, contributor] <- as.integer(rows)
  hold
}

# The states of marker `mk` that the rows of `hold` ask for (a matrix, one
# row per evaluation and one column per contributor, NA or -1 where a
# contributor is summed over; a vector is one evaluation): the marker, the
# contributors' rows in each state (rows), which of them are held unknowns
# (held), and the log probability of the held unknowns' genotypes, drawn
# first in contributor order after the typed persons' alleles (log_prior).
# The other unknowns are drawn after the held ones (state_counts()).
hold_states <- function(hyp, mk, hold = NULL) {
  base <- contributor_rows(hyp, mk)
  C <- length(base)
  if (is.null(hold)) hold <- matrix(-1L, 1, C)
  if (is.null(dim(hold))) hold <- matrix(hold, 1)
  if (ncol(hold) != C)
    stop(sprintf("`hold` must have one column per contributor (%d), not %d", C, ncol(hold)),
         call. = FALSE)
  hold[is.na(hold)] <- -1L
  hold <- matrix(check_genotype_rows(hold, mk, "hold"), nrow(hold))
  typed <- base >= 0
  moved <- which(hold[, typed, drop = FALSE] >= 0 &
                   hold[, typed, drop = FALSE] != rep(base[typed], each = nrow(hold)),
                 arr.ind = TRUE)
  if (length(moved))
    stop(sprintf("contributor %d has a known genotype at marker %s", which(typed)[moved[1, 2]],
                 mk$marker), call. = FALSE)
  held <- hold >= 0 & rep(!typed, each = nrow(hold))
  rows <- matrix(base, nrow(hold), C, byrow = TRUE)
  rows[held] <- hold[held]
  list(marker = mk, rows = rows, held = held,
       log_prior = held_log_prior(mk, rows, held, hyp$spec$fst), fst = hyp$spec$fst)
}

# The coancestry counts the unknowns of state i are drawn after: the typed
# persons' and, with coancestry, the held unknowns' alleles (without
# coancestry the counts do not enter).
state_counts <- function(states, i) {
  mk <- states$marker
  h <- states$rows[i, states$held[i, ]]
  if (!(states$fst > 0) || !length(h)) return(list(count = mk$count, n_count = mk$n_count))
  carried <- as.vector(mk$geno[h + 1L, , drop = FALSE]) + 1L
  list(count = as.integer(mk$count + tabulate(carried, nbins = length(mk$count))),
       n_count = as.integer(mk$n_count + 2L * length(h)))
}

# ---------------------------------------------------------------------------
# The evaluation of one marker.

# The log-likelihood of marker m (index or name) of `hyp` at the parameters
# `par`, with the typed persons `persons` given other genotype rows (rows
# named by person; with coancestry their alleles in the counts follow) and
# the contributors `hold` held at genotype rows (see hold_states()): one
# value per row of `hold`, the joint log probability of the marker's peaks
# and of the held genotypes. Summed over every genotype of one held
# contributor, the values give the marker's likelihood.
marker_loglik <- function(hyp, par, m, hold = NULL, persons = NULL, mask = NULL, bar = NULL) {
  m <- marker_index(hyp, m)
  par <- check_par(hyp, par)
  mk <- marker_with_persons(hyp, hyp$markers[[m]], persons)
  mk <- marker_with_mask(mk, mask, bar)
  if (has_relative(hyp)) return(relative_marker_loglik(hyp, par, m, mk, hold))
  states <- hold_states(hyp, mk, hold)
  engine_states_loglik(hyp, par, m, states) + states$log_prior
}

# A marker with the peaks at the alleles `mask` masked as artefacts as well,
# and the unknown contributors barred from carrying the alleles `bar` (the
# likelihood then sums over the genotypes without them: its ratio to the
# whole is the probability that no unknown carries them).
marker_with_mask <- function(mk, mask = NULL, bar = NULL) {
  at <- function(a, arg, among) {
    i <- match(normalise_allele(as.character(a)), mk$alleles)
    if (anyNA(i) || !all(i %in% among))
      stop(sprintf("`%s` must name %s of marker %s, not %s", arg,
                   if (arg == "mask") "peaks" else "alleles", mk$marker,
                   paste(a, collapse = ", ")), call. = FALSE)
    i
  }
  if (length(mask)) {
    i <- at(mask, "mask", mk$obs_allele + 1L)
    art <- if (is.null(mk$obs_artefact)) logical(length(mk$obs_allele)) else mk$obs_artefact
    mk$obs_artefact <- art | (mk$obs_allele + 1L) %in% i
  }
  if (length(bar)) mk$barred <- sort(unique(at(bar, "bar", seq_along(mk$alleles))))
  mk
}

marker_index <- function(hyp, m) {
  i <- if (is.character(m)) match(m, names(hyp$markers)) else suppressWarnings(as.integer(m))
  if (length(i) != 1 || is.na(i) || i < 1 || i > length(hyp$markers))
    stop(sprintf("`m` must name one marker of the hypothesis, not %s",
                 paste(format(m), collapse = " ")), call. = FALSE)
  i
}

# The engine's log-likelihoods of marker m in each state (its genotype
# probabilities of the held contributors left out).
engine_states_loglik <- function(hyp, par, m, states) {
  if (identical(hyp$spec$engine, "allelewise")) allelewise_states_loglik(hyp, par, m, states)
  else enumeration_states_loglik(hyp, par, m, states)
}

# ---------------------------------------------------------------------------
# The compiled form of a hypothesis.

compile_hypothesis <- function(hyp, check = TRUE) {
  if (identical(hyp$spec$engine, "allelewise")) allelewise_prep(hyp)
  else enumeration_args(hyp, check = check)
}

# Stops unless the compiled form kept in `hyp` is what its markers and
# settings compile to: an edited hypothesis object gives an error, never a
# number of another hypothesis or a read outside a vector.
check_compiled <- function(hyp) {
  edited <- function(what)
    stop(sprintf("the compiled native input of %s of `hyp` was changed after hypothesis() built it (or its markers were): build the hypothesis again with hypothesis() or update()",
                 what), call. = FALSE)
  kept <- hyp$compiled
  if (!is.list(kept)) edited("the markers")
  check_contributor_count(hyp)
  fresh <- tryCatch(compile_hypothesis(hyp, check = FALSE), error = function(e) NULL)
  if (!is.null(fresh) && identical(fresh, kept)) return(invisible(hyp))
  if (is.null(fresh)) edited("the markers")
  fresh_m <- if (identical(hyp$spec$engine, "allelewise")) fresh$markers else fresh
  kept_m <- if (identical(hyp$spec$engine, "allelewise")) kept$markers else kept
  if (!is.list(kept_m) || length(kept_m) != length(fresh_m)) edited("the markers")
  for (m in seq_along(fresh_m))
    if (!identical(fresh_m[[m]], kept_m[[m]])) edited(sprintf("marker %s", names(hyp$markers)[m]))
  edited("the settings")
}

# The count of contributors, checked against the one the compiled form was
# built with before anything is compiled again: an edited count of 2^31 - 1
# would otherwise have the markers' rows of every contributor allocated
# (gigabytes) before the comparison could fail.
check_contributor_count <- function(hyp) {
  C <- hyp$n_contributors
  kept <- hyp$compiled
  built <- if (identical(hyp$spec$engine, "allelewise")) kept$nContr
           else if (length(kept) && is.list(kept[[1]])) kept[[1]]$nContr
  if (!is.numeric(C) || length(C) != 1 || !identical(suppressWarnings(as.integer(C)), built) ||
      !is.character(hyp$known) || length(hyp$known) > C)
    stop(sprintf("the contributors of `hyp` (%s) are not those hypothesis() compiled it for: build the hypothesis again with hypothesis() or update()",
                 paste(format(C), collapse = ", ")), call. = FALSE)
  # The unknown contributors leave no trace in the compiled markers, so a
  # count edited in both places is caught by the parameters' layout.
  if (!is.null(hyp$layout) && !identical(layout_key(hyp$layout), layout_key(layout_blocks(hyp))))
    stop("the parameter layout of `hyp` is not the one of its contributors and settings: build the hypothesis again with hypothesis() or update()",
         call. = FALSE)
}

# A layout as data: the blocks' offsets and the names of the blocks of
# each group (the blocks' functions do not survive serialisation as
# identical objects).
layout_key <- function(L) {
  if (!is.list(L)) return(NULL)
  groups <- lapply(L[c("mapped", "required", "absent")], function(g)
    if (is.list(g)) vapply(g, function(b) if (is.list(b)) paste(b$name, collapse = " ") else "", "")
    else g)
  list(at = L$at, groups = groups, need = L$need)
}
