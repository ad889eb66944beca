# allelewise.R: the allele-wise evaluation of a hypothesis. The native sum
# (src/allelewise.cpp) walks each marker's allele positions and needs, per
# marker, a compact list of plain vectors: the height at each position (0
# without a peak), the number of peaks listed there, the frequencies, the
# typed persons' allele counts, which positions a genotype may carry, the
# stutter product of each position and the known contributors' alleles. The
# list is built once per hypothesis; it is ordinary R data, so a hypothesis
# survives saveRDS() and being sent to another R process.

# One marker with every allele of the frequency table as its own position,
# in the layout of build_marker(): the alleles of the table, the alleles
# named by the profile or the references that the table lacks (at the
# minimum frequency), and a stutter-only position (frequency 0, carried by
# no genotype) for every stutter product that is none of these (with
# `forward`, forward-stutter products x + 1 too). Where the
# added minimum frequencies push the total above 1, all are scaled back.
build_marker_unpooled <- function(m, obs, ref, table, persons, min_freq,
                                  coancestry = persons, forward = FALSE, more_products = NULL) {
  masked_only <- artefact_only_alleles(obs, ref, table)
  named <- setdiff(unique(c(obs$allele, ref$allele1, ref$allele2)), masked_only)
  f <- setNames(table$frequency, table$allele)
  f <- f[!duplicated(names(f))]
  lacking <- named[!(named %in% names(f)) | f[named] %in% 0]
  f[lacking] <- marker_min_freq(min_freq, table)
  f <- f[f > 0 | names(f) %in% named]
  if (sum(f) > 1) f <- f / sum(f)
  build_marker(m, obs, ref, f, persons, coancestry, pool = FALSE, forward = forward,
               extra = masked_only, more_products = more_products)
}

# With `types` beyond back and forward (stutter-types.R), each marker gets
# their products as positions, its links to them and its walk order.
unpooled_markers <- function(evidence, forward = FALSE, types = "back") {
  if (is.null(evidence$freqs))
    stop("`evidence` keeps no frequency table (made by an older prepare_evidence()); ",
         "prepare it again or use pool = TRUE", call. = FALSE)
  pk <- evidence$peaks
  rf <- evidence$refs
  general <- any(general_stutter_types %in% types)
  L <- if ("minus_2bp" %in% types) marker_repeat_lengths(evidence)
  out <- lapply(names(evidence$markers), function(m) {
    ref <- if (is.null(rf)) rf else rf[rf$marker == m, , drop = FALSE]
    mk <- build_marker_unpooled(m, pk[pk$marker == m, , drop = FALSE], ref,
                                evidence$freqs[evidence$freqs$marker == m, , drop = FALSE],
                                evidence$persons, evidence$min_freq,
                                if (is.null(evidence$coancestry)) evidence$persons else evidence$coancestry,
                                forward = forward,
                                more_products = if (general) general_products(types, L[[m]]))
    if (general) mk <- c(mk, general_links(mk, types, L[[m]]))
    mk
  })
  names(out) <- names(evidence$markers)
  out
}

# Why the allele-wise sum cannot take a marker: a position named as stutter
# product by two alleles. NULL when it can.
allelewise_obstacle <- function(markers) {
  for (mk in markers) {
    to <- mk$stutter[mk$stutter > 0]
    if (anyDuplicated(to))
      return(sprintf("marker %s: allele %s is the stutter product of two alleles",
                     mk$marker, mk$alleles[to[duplicated(to)][1]]))
  }
  NULL
}

# The compact list of one marker with the contributors at genotype rows
# `rows` (0-based; only the known ones, those >= 0, are read): with
# replicate profiles (R > 1) the heights and peak counts of every replicate
# beside the first's, a threshold of its own where `own_threshold`, and
# with degradation the positions' size exponents.
allelewise_marker_prep <- function(mk, rows, R = 1L, own_threshold = FALSE, heights = TRUE) {
  n <- length(mk$alleles)
  height <- numeric(n)
  height[mk$obs_allele + 1L] <- mk$obs_height
  saturated <- if (heights) saturated_positions(mk) else integer()
  height[saturated] <- mk$saturation  # a saturated peak's reported height is not used
  known <- rows[rows >= 0]
  p <- list(height = as.double(height),
            obsMult = tabulate(mk$obs_allele + 1L, nbins = n),
            freq = as.double(mk$freq), count = as.integer(mk$count),
            nCount = as.integer(mk$n_count),
            carriable = as.integer(mk$type != "stutter"),
            stutterTo = as.integer(mk$stutter),
            knownAllele = as.integer(t(mk$geno[known + 1L, , drop = FALSE])))
  if (own_threshold) p$threshold <- as.double(mk$threshold)
  if (!is.null(mk$obs_artefact))
    p$masked <- tabulate(mk$obs_allele[mk$obs_artefact] + 1L, nbins = n)
  if (length(saturated)) p$saturated <- tabulate(saturated, nbins = n)
  if (!is.null(mk$barred)) p$carriable[mk$barred] <- 0L
  if (!is.null(mk$size_exp)) p$sizeExp <- as.double(mk$size_exp)
  if (!is.null(mk$walk_order)) {
    if (!is.null(mk$double_to)) p$doubleTo <- as.integer(mk$double_to)
    if (!is.null(mk$minus2_to)) p$minus2To <- as.integer(mk$minus2_to)
    p$walkOrder <- as.integer(mk$walk_order)
  }
  if (R > 1) {
    # Artefacts and saturated peaks per replicate: the flags of their cells.
    rp <- replicate_marker_prep(mk, R)
    cell <- (mk$obs_replicate - 1L) * n + mk$obs_allele + 1L
    sat <- if (heights) cell[saturated_peaks(mk)] else integer()
    rp$repHeight[sat] <- mk$saturation
    if (!is.null(mk$obs_artefact)) rp$repMasked <- tabulate(cell[mk$obs_artefact], nbins = n * R)
    if (length(sat)) rp$repSaturated <- tabulate(sat, nbins = n * R)
    p$masked <- p$saturated <- NULL
    first <- seq_len(n)
    p$height <- rp$repHeight[first]
    p$obsMult <- rp$repMult[first]
    p <- c(p, rp)
  }
  p
}

# The positions (1-based) whose peak reached the marker's saturation value,
# artefacts aside.
saturated_positions <- function(mk) unique(mk$obs_allele[saturated_peaks(mk)] + 1L)

# Which peaks of a marker reached its saturation value, artefacts aside.
saturated_peaks <- function(mk) {
  if (is.null(mk$saturation)) return(logical(length(mk$obs_height)))
  hit <- mk$obs_height >= mk$saturation
  if (!is.null(mk$obs_artefact)) hit <- hit & !mk$obs_artefact
  hit
}

# What a marker carries that only the allele-wise sum evaluates (artefacts,
# saturated peaks, positions barred to the unknowns), named; NULL when none.
allelewise_only_terms <- function(mk) {
  what <- c(if (any(mk$obs_artefact)) "peaks masked as artefacts",
            if (length(saturated_positions(mk))) "saturated peaks",
            if (!is.null(mk$barred)) "positions barred to the unknown contributors")
  if (length(what)) sprintf("marker %s has %s", mk$marker, paste(what, collapse = " and "))
}

# allelewise_only_terms() of an evidence's marker, with its saturation.
allelewise_only_terms_in <- function(mk, evidence) {
  if (!is.null(evidence$saturation)) mk$saturation <- unname(evidence$saturation[mk$marker])
  allelewise_only_terms(mk)
}

# The compact list of the allele-wise sum: the markers `markers` with the
# contributors `known` (0-based) known, at the rows `rows` of each marker
# (-1 for the others). By default the hypothesis as built: its typed
# contributors known.
allelewise_prep <- function(hyp, markers = hyp$markers,
                            rows = lapply(markers, contributor_rows, hyp = hyp),
                            known = seq_along(hyp$known) - 1L) {
  o <- hyp$spec
  # The markers' thresholds: the smallest for the whole call, and each
  # marker its own where the evidence has thresholds per marker.
  threshold <- vapply(markers, `[[`, 1, "threshold")
  own <- length(hyp$evidence$threshold) > 1 || length(unique(threshold)) > 1
  R <- n_replicates(hyp)
  mk <- Map(allelewise_marker_prep, markers, rows,
            MoreArgs = list(R = R, own_threshold = own, heights = o$model != "drop"))
  prep <- list(model = if (o$model == "drop") 0L else if (o$peak == "normal") 1L else 2L,
               nContr = as.integer(hyp$n_contributors), known = as.integer(known),
               dropinProb = as.double(o$dropin_prob),
               dropinRate = as.double(o$dropin_rate),
               threshold = as.double(min(threshold)), fst = as.double(o$fst),
               markers = mk)
  if (R > 1) prep$nRep <- as.integer(R)
  prep
}

allelewise_call <- function(prep, par, threads) {
  .Call(kestrova_allelewise, prep, par, kestrova_threads(threads))
}

# The log-likelihood of every marker by the allele-wise sum, from the
# hypothesis's compiled form.
allelewise_loglik <- function(hyp, par, threads = NULL) {
  prep <- hyp$compiled
  v <- allelewise_call(prep, native_par(hyp, par, seq_along(prep$markers)), threads)
  names(v) <- names(hyp$markers)
  v
}

# The log-likelihood of marker m in each state of hold_states(): the marker
# compiled with the state's known contributors (typed or held) and counts.
# The states differ only in those, so the marker is compiled once and each
# state takes its own known contributors' alleles and counts.
allelewise_states_loglik <- function(hyp, par, m, states, threads = 1L) {
  p <- native_par(hyp, par, m)
  mk <- states$marker
  prep <- allelewise_prep(hyp, list(mk), list(states$rows[1, ]), which(states$rows[1, ] >= 0) - 1L)
  compiled <- prep$markers[[1]]
  vapply(seq_len(nrow(states$rows)), function(i) {
    rows <- states$rows[i, ]
    known <- which(rows >= 0)
    counts <- state_counts(states, i)
    one <- compiled
    one$knownAllele <- as.integer(t(mk$geno[rows[known] + 1L, , drop = FALSE]))
    one$count <- counts$count
    one$nCount <- counts$n_count
    prep$known <- as.integer(known - 1L)
    prep$markers <- list(one)
    unname(allelewise_call(prep, p, threads))
  }, 1)
}

# The allele-wise sum's size limits as the engine declares them (its table
# of limits in C++): unknown, unknown_forward, replicates, contributors,
# positions.
allelewise_limits <- local({
  limits <- NULL
  function() {
    if (is.null(limits)) limits <<- .Call(kestrova_allelewise_limits)
    limits
  }
})

# Genotype combinations per second of enumeration on one core (the stutter
# model, bench/: about 25 million), for the estimate of its cost.
enumeration_rate <- 2.5e7

# The cost of enumerating `nUnknown` unknowns over the pooled markers: the
# genotype combinations summed over the markers, and a message part.
enumeration_cost <- function(evidence, nUnknown) {
  combos <- sum(vapply(evidence$markers, function(mk) as.numeric(nrow(mk$geno))^nUnknown, 1))
  seconds <- combos / enumeration_rate
  time <- if (seconds < 120) sprintf("%.0f seconds", seconds)
          else if (seconds < 2 * 3600) sprintf("%.0f minutes", seconds / 60)
          else if (seconds < 2 * 86400) sprintf("%.0f hours", seconds / 3600)
          else sprintf("%.2g days", seconds / 86400)
  list(combinations = combos,
       text = sprintf("enumeration sums over %.3g genotype combinations per evaluation (about %s on one core, and a fit takes thousands of evaluations)",
                      combos, time))
}

# Which evaluation a hypothesis gets, on which positions. "auto" takes the
# allele-wise sum wherever it applies: the stutter model, and the drop-out
# model without heights, with at most allelewise_limits()[["unknown"]]
# unknowns and stutter products that form chains. Where only the size limit
# stands in the way, "auto" refuses with the cost of enumeration rather
# than enumerate for hours; engine = "enumerate" still does. pool = NULL:
# unpooled for the allele-wise sum, pooled for enumeration.
choose_engine <- function(evidence, model, peak, nUnknown, engine, pool, forward = FALSE,
                          types = "back") {
  reason <- NULL
  limit <- allelewise_limits()[["unknown"]]
  if (model == "drop" && peak == "normal")
    reason <- "the drop-out model's normal law on relative heights does not factor over alleles"
  else if (nUnknown > limit)
    reason <- sprintf("%d unknown contributors, more than the %d the allele-wise sum takes",
                      nUnknown, limit)
  use <- if (engine == "enumerate") "enumerate" else if (is.null(reason)) "allelewise" else NULL
  if (is.null(use) && engine == "allelewise")
    stop(sprintf("the allele-wise sum does not apply: %s", reason), call. = FALSE)
  if (is.null(use) && nUnknown > limit && !(model == "drop" && peak == "normal"))
    stop(sprintf("`engine = \"auto\"`: %s; %s. Ask for `engine = \"enumerate\"` to enumerate nevertheless",
                 reason, enumeration_cost(evidence, nUnknown)$text), call. = FALSE)
  if (is.null(use)) use <- "enumerate"
  if (is.null(pool)) pool <- use == "enumerate"
  markers <- if (pool) evidence$markers else unpooled_markers(evidence, forward, types)
  if (use == "allelewise") {
    obstacle <- allelewise_obstacle(markers)
    if (!is.null(obstacle)) {
      if (engine == "allelewise")
        stop(sprintf("the allele-wise sum does not apply: %s", obstacle), call. = FALSE)
      reason <- obstacle
      use <- "enumerate"
    }
  }
  only <- if (use == "allelewise") NULL else
    unlist(lapply(markers, allelewise_only_terms_in, evidence = evidence))[1]
  if (length(only))
    stop(sprintf("%s, which only the allele-wise sum evaluates; it does not apply: %s", only,
                 if (is.null(reason)) "engine = \"enumerate\" was asked for" else reason),
         call. = FALSE)
  if (forward && use != "allelewise")  # enumeration has back stutter only
    stop(sprintf("forward stutter needs the allele-wise sum, which does not apply: %s", reason),
         call. = FALSE)
  if (any(general_stutter_types %in% types) && use != "allelewise")
    stop(sprintf("double-back and -2 bp stutter need the allele-wise sum, which does not apply: %s", reason),
         call. = FALSE)
  list(engine = use, pool = pool, markers = markers,
       reason = if (use == "enumerate" && engine == "auto") reason)
}
