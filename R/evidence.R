# evidence.R: from a profile, a frequency table and reference profiles to the
# per-marker quantities the enumerating models need: allele positions (with
# one pooled allele for every allele not otherwise named), the genotype table
# with Hardy-Weinberg probabilities, stutter positions, the rows of the typed
# persons' genotypes and the coancestry counts.

pooled_label <- "other"

# Designations compared as text after numeric ones are written in R's
# shortest form ("16.0" and "16" are the same allele, "9.3" stays "9.3").
normalise_allele <- function(x) {
  x <- decimal_point(x)
  num <- suppressWarnings(as.numeric(x))
  ok <- !is.na(num)
  x[ok] <- as.character(num[ok])
  x
}

allele_value <- function(x) suppressWarnings(as.numeric(x))

# Numeric designations ascending, then the others alphabetically.
order_alleles <- function(x) {
  v <- allele_value(x)
  x[order(is.na(v), v, x)]
}

require_columns <- function(df, cols, arg) {
  if (!is.data.frame(df)) stop(sprintf("`%s` must be a data frame", arg), call. = FALSE)
  miss <- setdiff(cols, names(df))
  if (length(miss))
    stop(sprintf("`%s` lacks the column%s %s", arg, if (length(miss) > 1) "s" else "",
                 paste(miss, collapse = ", ")), call. = FALSE)
}

prepare_evidence <- function(peaks, freqs, refs = NULL, threshold,
                             min_freq = 0.001, drop_markers = FALSE, tolerance = 0.01,
                             coancestry = NULL, kit = NULL, markers = NULL, saturation = Inf,
                             repeat_length = NULL) {
  typed <- if (is.null(markers) && !is.null(kit)) kit_str_markers(kit) else markers
  inputs <- harmonise_inputs(peaks, freqs, refs, drop_markers = drop_markers, tolerance = tolerance,
                             markers = typed, optional = is.null(markers))
  peaks <- inputs$peaks; freqs <- inputs$freqs; refs <- inputs$refs
  require_columns(peaks, c("marker", "allele", "height"), "peaks")
  require_columns(freqs, c("marker", "allele", "frequency"), "freqs")
  if (!is.null(refs)) require_columns(refs, c("person", "marker", "allele1", "allele2"), "refs")
  check_input_tables(peaks, freqs, refs)
  check_min_freq(min_freq)

  pk <- data.frame(marker = trimws(as.character(peaks$marker)),
                   allele = normalise_allele(peaks$allele),
                   height = peaks$height, stringsAsFactors = FALSE)
  replicates <- peak_replicates(peaks)
  if (!is.null(replicates)) pk$replicate <- match(as.character(peaks$replicate), replicates)
  pk$artefact <- peak_artefacts(peaks)
  if (!is.numeric(pk$height) || anyNA(pk$height) || any(!is.finite(pk$height)))
    stop("`peaks$height` must hold finite numbers", call. = FALSE)
  if (any(pk$height < 0)) {
    i <- which(pk$height < 0)[1]
    stop(sprintf("`peaks` has a negative height (%g at %s allele %s)",
                 pk$height[i], pk$marker[i], pk$allele[i]), call. = FALSE)
  }
  dup <- duplicated(pk[intersect(c("replicate", "marker", "allele"), names(pk))])
  if (any(dup))
    stop(sprintf("`peaks` lists %s allele %s twice%s", pk$marker[dup][1], pk$allele[dup][1],
                 if (is.null(replicates)) "" else
                   sprintf(" in replicate %s", replicates[pk$replicate[dup][1]])),
         call. = FALSE)
  markers <- inputs$markers
  threshold <- evidence_thresholds(threshold, markers)
  saturation <- evidence_saturation(saturation, markers, threshold)
  repeat_length <- evidence_repeat_lengths(repeat_length, markers)
  peak_threshold <- if (length(threshold) == 1) threshold else threshold[pk$marker]

  below <- pk$height < peak_threshold
  if (any(below))
    message(sprintf("%d peak%s below the detection threshold %s left out: %s",
                    sum(below), if (sum(below) > 1) "s" else "", format_thresholds(threshold),
                    paste(sprintf("%s %s (%g)", pk$marker[below], pk$allele[below],
                                  pk$height[below]), collapse = ", ")))
  pk <- pk[!below, , drop = FALSE]
  if (!nrow(pk))
    stop(sprintf("`peaks` has no peak at or above the detection threshold %s",
                 format_thresholds(threshold)), call. = FALSE)

  seen <- if (is.null(pk$artefact)) pk$marker else pk$marker[!pk$artefact]
  without <- setdiff(markers, seen)
  if (length(without))
    message(sprintf("typed marker%s without any peak at or above the threshold (every allele dropped out): %s",
                    if (length(without) > 1) "s" else "", paste(without, collapse = ", ")))
  tabs <- evidence_parts(pk, markers, freqs, refs, min_freq, coancestry, kit)
  # The inputs as given, peaks below the threshold included, so that the
  # evidence can be prepared again with another threshold or other references.
  input <- list(peaks = peaks, freqs = freqs, refs = refs)
  # The whole frequency table, peaks and references as read (normalised
  # designations, peaks at or above the threshold): hypotheses without the
  # pooled allele build their positions from them.
  ev <- structure(list(markers = tabs$markers, persons = tabs$persons, threshold = threshold,
                       min_freq = min_freq, coancestry = tabs$coancestry, input = input,
                       peaks = pk, refs = tabs$refs, freqs = tabs$freqs, kit = tabs$kit),
                  class = "kestrova_evidence")
  ev$replicates <- replicates  # the names of the replicate profiles, if any
  ev$settings <- list(drop_markers = drop_markers, tolerance = tolerance)
  if (!is.null(markers)) ev$settings$markers <- markers
  if (!is.null(saturation)) ev$settings$saturation <- saturation
  ev$saturation <- saturation  # NULL: no peak saturates
  # NULL: the kit's repeat lengths, if any.
  if (!is.null(repeat_length)) ev$settings$repeat_length <- ev$repeat_length <- repeat_length
  ev
}

# The repeat length of each marker (prepare_evidence(repeat_length = )):
# one whole number of bases for every marker, or a vector named by marker
# for some of them; each overrides the kit's. Returns NULL, the one number,
# or the named vector with the profile's marker names.
evidence_repeat_lengths <- function(repeat_length, markers) {
  if (is.null(repeat_length)) return(NULL)
  if (!is.numeric(repeat_length) || !length(repeat_length) || anyNA(repeat_length) ||
      any(!is.finite(repeat_length)) || any(repeat_length != round(repeat_length)) ||
      any(repeat_length < 1))
    stop(sprintf("`repeat_length` must be one whole number of bases or whole numbers named by marker, not %s",
                 show_value(repeat_length)), call. = FALSE)
  if (is.null(names(repeat_length))) {
    if (length(repeat_length) != 1)
      stop(sprintf("`repeat_length` has %d unnamed numbers; give one for every marker, or name them by marker",
                   length(repeat_length)), call. = FALSE)
    return(as.integer(repeat_length))
  }
  key <- marker_key(names(repeat_length))
  if (any(!nzchar(names(repeat_length))) || anyDuplicated(key))
    stop(sprintf("`repeat_length` must name each marker once, not %s",
                 show_value(names(repeat_length))), call. = FALSE)
  at <- match(key, marker_key(markers))
  if (anyNA(at))
    stop(sprintf("`repeat_length` names %s, not typed markers (%s)",
                 paste(names(repeat_length)[is.na(at)], collapse = ", "), paste(markers, collapse = ", ")),
         call. = FALSE)
  setNames(as.integer(repeat_length), markers[at])
}

# The kit's autosomal STR markers (neither sex markers nor quality sensors),
# the typed markers of a profile of that kit.
kit_str_markers <- function(kit) {
  tab <- kit_rows(kit_table(), kit)
  unique(tab$Marker[!tab$Sex.Marker & !tab$Quality.Sensor])
}

# The peaks' `artefact` column checked: TRUE marks a peak that a laboratory
# has judged not allelic; NULL when the column is absent or marks nothing.
peak_artefacts <- function(peaks) {
  a <- peaks$artefact
  if (is.null(a)) return(NULL)
  if (!is.logical(a) || anyNA(a))
    stop(sprintf("`peaks$artefact` must be TRUE or FALSE for every peak, not %s",
                 paste(utils::head(unique(format(a)), 3), collapse = ", ")), call. = FALSE)
  if (!any(a)) return(NULL)
  a  # with replicate profiles, each row the peak of its replicate
}

# The saturation value of each marker (one number, or a vector named by
# marker; Inf: none); NULL when no marker saturates.
evidence_saturation <- function(saturation, markers, threshold) {
  if (!is.numeric(saturation) || !length(saturation) || anyNA(saturation))
    stop(sprintf("`saturation` must be one number of RFU or a vector named by marker, not %s",
                 paste(format(saturation), collapse = ", ")), call. = FALSE)
  if (is.null(names(saturation))) {
    if (length(saturation) != 1)
      stop(sprintf("`saturation` has %d unnamed numbers; give one, or name them by marker",
                   length(saturation)), call. = FALSE)
    saturation <- setNames(rep(saturation, length(markers)), markers)
  } else {
    at <- match(marker_key(markers), marker_key(names(saturation)))
    unknown <- setdiff(names(saturation), names(saturation)[at])
    if (length(unknown))
      stop(sprintf("`saturation` names %s, not typed markers (%s)", paste(unknown, collapse = ", "),
                   paste(markers, collapse = ", ")), call. = FALSE)
    saturation <- setNames(ifelse(is.na(at), Inf, saturation[at]), markers)
  }
  low <- saturation <= (if (length(threshold) == 1) threshold else threshold[markers])
  if (any(low))
    stop(sprintf("`saturation` must lie above the detection threshold, not %g at %s",
                 saturation[low][1], names(saturation)[low][1]), call. = FALSE)
  if (all(saturation == Inf)) return(NULL)
  saturation
}

# The frequency table, the references and the per-marker quantities of an
# evidence with the peaks `pk` (normalised, at or above the threshold; none
# for a profile to be simulated) at the markers `markers`.
evidence_parts <- function(pk, markers, freqs, refs, min_freq, coancestry, kit, profile = TRUE) {
  fq <- data.frame(marker = trimws(as.character(freqs$marker)),
                   allele = normalise_allele(freqs$allele),
                   frequency = freqs$frequency, stringsAsFactors = FALSE)
  if (!is.numeric(fq$frequency) || anyNA(fq$frequency) || any(fq$frequency < 0))
    stop("`freqs$frequency` must hold non-negative numbers", call. = FALSE)
  if (!is.null(freqs$count)) {
    if (!is.numeric(freqs$count) || anyNA(freqs$count) || any(freqs$count < 0))
      stop("`freqs$count` must hold the alleles' counts in the database, numbers of 0 or more",
           call. = FALSE)
    fq$count <- as.numeric(freqs$count)
  }
  check_freq_duplicates(fq)
  for (m in unique(fq$marker)) {
    total <- sum(fq$frequency[fq$marker == m])
    if (total > 1 + 1e-6)
      stop(sprintf("the frequencies of marker %s in `freqs` sum to %.6g, more than 1", m, total),
           call. = FALSE)
  }
  missing_markers <- setdiff(markers, fq$marker)
  if (length(missing_markers))
    stop(sprintf("marker%s %s of the profile not in `freqs`",
                 if (length(missing_markers) > 1) "s" else "",
                 paste(missing_markers, collapse = ", ")), call. = FALSE)

  rf <- NULL
  persons <- character()
  if (!is.null(refs)) {
    rf <- data.frame(person = as.character(refs$person),
                     marker = trimws(as.character(refs$marker)),
                     allele1 = normalise_allele(refs$allele1),
                     allele2 = normalise_allele(refs$allele2), stringsAsFactors = FALSE)
    if (anyNA(rf$allele1) || anyNA(rf$allele2))
      stop("`refs` has a missing allele; give homozygotes as the same allele twice",
           call. = FALSE)
    extra <- setdiff(rf$marker, markers)
    if (length(extra))
      stop(sprintf("marker%s %s in `refs` but not in the profile",
                   if (length(extra) > 1) "s" else "", paste(extra, collapse = ", ")),
           call. = FALSE)
    if (anyDuplicated(rf[c("person", "marker")]))
      stop("`refs` gives a person two genotypes at one marker", call. = FALSE)
    persons <- unique(rf$person)
  }
  coancestry <- coancestry_persons(coancestry, persons)
  kit <- evidence_kit(kit, pk, rf)
  if (profile) warn_empty_markers(markers, pk, rf)

  added <- character()
  out <- lapply(markers, function(m) {
    obs <- pk[pk$marker == m, , drop = FALSE]
    ref <- if (is.null(rf)) rf else rf[rf$marker == m, , drop = FALSE]
    tab <- fq[fq$marker == m, , drop = FALSE]
    masked_only <- artefact_only_alleles(obs, ref, tab)
    named <- setdiff(unique(c(obs$allele, ref$allele1, ref$allele2)), masked_only)
    freq <- tab$frequency[match(named, tab$allele)]
    # An allele that was seen cannot have frequency 0 (and a zero genotype
    # probability would make the whole marker impossible).
    lacking <- is.na(freq) | freq == 0
    if (any(lacking)) {
      added <<- c(added, paste(m, named[lacking]))
      freq[lacking] <- marker_min_freq(min_freq, tab)
    }
    names(freq) <- named
    total <- sum(freq)
    if (total > 1) {
      # The added minimum frequencies push the named alleles above 1; scale
      # them back so that the genotype probabilities stay a distribution.
      freq <- freq / total
    }
    build_marker(m, obs, ref, freq, persons, coancestry, extra = masked_only)
  })
  if (length(added))
    message(sprintf("allele%s not in the frequency table (or at 0) given the minimum frequency %s: %s",
                    if (length(added) > 1) "s" else "", display_value(min_freq),
                    paste(added, collapse = ", ")))
  names(out) <- markers
  list(markers = out, persons = persons, coancestry = coancestry, refs = rf, freqs = fq, kit = kit)
}

# Alleles shown only by artefacts and absent from the frequency table (or
# at 0 there): they get a position that no genotype carries, so that
# marking a peak as an artefact leaves the genotype prior as it is.
artefact_only_alleles <- function(obs, ref, tab) {
  if (is.null(obs$artefact)) return(character())
  a <- setdiff(obs$allele[obs$artefact], c(obs$allele[!obs$artefact], ref$allele1, ref$allele2))
  f <- tab$frequency[match(a, tab$allele)]
  a[is.na(f) | f == 0]
}

# `min_freq`: a number between 0 and 1, or "5/2N" (5 copies of the
# marker's 2N in the database, which needs the counts).
check_min_freq <- function(min_freq) {
  if (identical(min_freq, "5/2N")) return(invisible())
  if (!is.numeric(min_freq) || length(min_freq) != 1 || !(min_freq > 0 && min_freq < 1))
    stop(sprintf("`min_freq` must be one number between 0 and 1 or \"5/2N\", not %s",
                 show_value(min_freq)), call. = FALSE)
}

# The frequency of an allele absent from the database at a marker whose
# rows of the frequency table are `tab`.
marker_min_freq <- function(min_freq, tab) {
  if (is.numeric(min_freq)) return(min_freq)
  if (is.null(tab$count))
    stop("`min_freq = \"5/2N\"` needs the database's counts: read the frequencies from a file that gives them, or give its size, read_frequencies(..., n = )",
         call. = FALSE)
  copies <- sum(tab$count)
  if (!(copies > 0))
    stop(sprintf("`min_freq = \"5/2N\"`: marker %s has no allele copies in the database",
                 tab$marker[1]), call. = FALSE)
  min(5 / copies, 0.5)
}

# The call of prepare_evidence() that prepares `ev` again from the inputs
# it was prepared from (named peaks, freqs and refs).
evidence_code <- function(ev) {
  args <- list(threshold = ev$threshold, min_freq = ev$min_freq, coancestry = ev$coancestry,
               kit = ev$kit)
  args <- c(args, ev$settings)
  code_call("prepare_evidence", "peaks, freqs, refs", args)
}

# One marker: `freq` holds the frequencies of the named alleles (observed or
# carried by a reference), summing to at most 1; with `pool`, the rest goes
# to one pooled allele.
build_marker <- function(m, obs, ref, freq, persons, coancestry = persons, pool = TRUE,
                         forward = FALSE, extra = character(), more_products = NULL) {
  named <- order_alleles(names(freq))
  freq <- unname(freq[named])
  rest <- 1 - sum(freq)
  pooled <- pool && rest > 1e-9
  # Alleles that stutter into a position that is not otherwise one of the
  # marker's get a stutter-only position: no genotype carries it, so an
  # unobserved stutter peak there is scored as having stayed below the
  # threshold. Its frequency stays in the pooled allele. With `forward`, so
  # do the forward-stutter products x + 1, and every position is linked to
  # the one a repeat shorter, so that each allele's forward product comes
  # directly before it in the chains.
  v <- allele_value(named)
  # `more_products`: a function of the values giving the products of
  # further stutter types (double-back, -2 bp; stutter-types.R).
  product <- c(v - 1, if (forward) v + 1, if (!is.null(more_products)) more_products(v))
  targets <- unique(product[!is.na(product)])
  stutter_only <- targets[vapply(targets, function(t) !any(abs(v - t) < 1e-6, na.rm = TRUE), TRUE)]
  stutter_only <- as.character(stutter_only)
  # `extra`: positions that only an artefact shows, carried by no genotype.
  alleles <- order_alleles(unique(c(named, stutter_only, extra)))
  type <- ifelse(alleles %in% named, "allele", "stutter")
  f <- ifelse(type == "allele", freq[match(alleles, named)], 0)
  if (pooled) {
    alleles <- c(alleles, pooled_label)
    type <- c(type, "pooled")
    f <- c(f, rest)
  }
  av <- allele_value(alleles)
  av[type == "pooled"] <- NA
  stutter <- vapply(seq_along(alleles), function(i) {
    if (is.na(av[i]) || !(type[i] == "allele" || forward)) return(0L)
    j <- which(abs(av - (av[i] - 1)) < 1e-6)
    if (length(j)) as.integer(j[1]) else 0L
  }, 1L)

  carriable <- which(type != "stutter")
  # All unordered pairs, first allele ascending, then the second.
  pairs <- do.call(rbind, lapply(seq_along(carriable), function(i)
    cbind(carriable[i], carriable[i:length(carriable)])))
  geno <- pairs - 1L
  geno_prob <- hardy_weinberg_prob(geno, f)
  storage.mode(geno) <- "integer"
  colnames(geno) <- c("allele1", "allele2")

  known <- setNames(rep(-1L, length(persons)), persons)
  count <- integer(length(alleles))
  for (r in seq_len(NROW(ref))) {
    p <- sort(match(c(ref$allele1[r], ref$allele2[r]), alleles))
    known[ref$person[r]] <- which(pairs[, 1] == p[1] & pairs[, 2] == p[2]) - 1L
    if (!ref$person[r] %in% coancestry) next
    count[p[1]] <- count[p[1]] + 1L
    count[p[2]] <- count[p[2]] + 1L
  }
  out <- list(marker = m, alleles = alleles, type = type, freq = f,
              stutter = stutter,
              obs_allele = match(obs$allele, alleles) - 1L, obs_height = obs$height,
              geno = geno, geno_prob = geno_prob, known = known,
              count = count, n_count = sum(count))
  out$obs_replicate <- obs$replicate  # replicate profiles: the replicate of each peak
  if (any(obs$artefact)) out$obs_artefact <- obs$artefact  # peaks masked as artefacts
  out
}

print.kestrova_evidence <- function(x, ...) {
  cat(sprintf("kestrova evidence: %d markers, detection threshold %s%s\n",
              length(x$markers), format_thresholds(x$threshold),
              if (is.null(x$kit)) "" else sprintf(", kit %s", x$kit)))
  if (!is.null(x$replicates))
    cat(sprintf("%d replicate profiles: %s\n", length(x$replicates),
                paste(x$replicates, collapse = ", ")))
  if (length(x$persons)) cat("typed persons:", paste(x$persons, collapse = ", "), "\n")
  for (mk in x$markers)
    cat(sprintf("  %-10s %2d peaks, %2d allele positions, %3d genotypes\n", mk$marker,
                length(mk$obs_height), length(mk$alleles), nrow(mk$geno)))
  masked <- masked_peaks(x)
  if (nrow(masked))
    cat("peaks masked as artefacts:", paste(sprintf("%s %s (%g)", masked$marker, masked$allele,
                                                    masked$height), collapse = ", "), "\n")
  if (!is.null(x$repeat_length))
    cat("repeat lengths (bases):", if (is.null(names(x$repeat_length))) x$repeat_length
                                   else format_thresholds(x$repeat_length), "\n")
  if (!is.null(x$saturation))
    cat("saturation (RFU):", if (length(unique(x$saturation)) == 1) x$saturation[[1]]
                             else format_thresholds(x$saturation), "\n")
  invisible(x)
}

# The peaks of the evidence masked as artefacts: marker, allele, height.
masked_peaks <- function(ev) {
  pk <- ev$peaks
  if (is.null(pk$artefact)) pk <- pk[0, , drop = FALSE] else pk <- pk[pk$artefact, , drop = FALSE]
  data.frame(marker = pk$marker, allele = pk$allele, height = pk$height, stringsAsFactors = FALSE)
}
