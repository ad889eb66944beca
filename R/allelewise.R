# allelewise.R: the allele-wise evaluation of a hypothesis. The native sum
# (src/allelewise.cpp) walks each marker's allele positions and needs, per
# marker, a compact list of plain vectors: the height at each position (0
# without a peak), the number of peaks listed there, the frequencies, the
# typed persons' allele counts, which positions a genotype may carry, the
# stutter product of each position and the known contributors' alleles. The
# list is built once per hypothesis; it is ordinary R data, so a hypothesis
# survives saveRDS() and being sent to another R process.

# The number of threads: the argument, else the option kestrova.threads,
# else every core, but at most 2 when R CMD check limits the cores.
# The number of cores, asked once per session (detectCores takes milliseconds,
# an evaluation of a small hypothesis microseconds).
core_count <- local({
  n <- NULL
  function() {
    if (is.null(n)) {
      n <<- parallel::detectCores(logical = TRUE)
      if (is.na(n)) n <<- 1L
    }
    n
  }
})

kestrova_threads <- function(threads = NULL) {
  if (is.null(threads)) threads <- getOption("kestrova.threads")
  if (is.null(threads)) {
    threads <- core_count()
    limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
    if (nzchar(limit) && !identical(toupper(limit), "FALSE")) threads <- min(threads, 2L)
  }
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) || threads < 1 ||
      threads != round(threads))
    stop(sprintf("`threads` must be one positive whole number, not %s",
                 paste(format(threads), collapse = " ")), call. = FALSE)
  as.integer(threads)
}

# One marker with every allele of the frequency table as its own position,
# in the layout of build_marker(): the alleles of the table, the alleles
# named by the profile or the references that the table lacks (at the
# minimum frequency), and a stutter-only position (frequency 0, carried by
# no genotype) for every stutter product that is none of these (with
# `forward`, forward-stutter products x + 1 too). Where the
# added minimum frequencies push the total above 1, all are scaled back.
build_marker_unpooled <- function(m, obs, ref, table, persons, min_freq,
                                  coancestry = persons, forward = FALSE) {
  named <- unique(c(obs$allele, ref$allele1, ref$allele2))
  f <- setNames(table$frequency, table$allele)
  f <- f[!duplicated(names(f))]
  lacking <- named[!(named %in% names(f)) | f[named] %in% 0]
  f[lacking] <- min_freq
  f <- f[f > 0 | names(f) %in% named]
  if (sum(f) > 1) f <- f / sum(f)
  build_marker(m, obs, ref, f, persons, coancestry, pool = FALSE, forward = forward)
}

unpooled_markers <- function(evidence, forward = FALSE) {
  if (is.null(evidence$freqs))
    stop("`evidence` keeps no frequency table (made by an older prepare_evidence()); ",
         "prepare it again or use pool = TRUE", call. = FALSE)
  pk <- evidence$peaks
  rf <- evidence$refs
  out <- lapply(names(evidence$markers), function(m) {
    ref <- if (is.null(rf)) rf else rf[rf$marker == m, , drop = FALSE]
    build_marker_unpooled(m, pk[pk$marker == m, , drop = FALSE], ref,
                          evidence$freqs[evidence$freqs$marker == m, , drop = FALSE],
                          evidence$persons, evidence$min_freq,
                          if (is.null(evidence$coancestry)) evidence$persons else evidence$coancestry,
                          forward = forward)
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

allelewise_marker_prep <- function(mk, known) {
  n <- length(mk$alleles)
  height <- numeric(n)
  height[mk$obs_allele + 1L] <- mk$obs_height
  rows <- unname(mk$known[known]) + 1L
  list(height = as.double(height),
       obsMult = tabulate(mk$obs_allele + 1L, nbins = n),
       freq = as.double(mk$freq), count = as.integer(mk$count),
       nCount = as.integer(mk$n_count),
       carriable = as.integer(mk$type != "stutter"),
       stutterTo = as.integer(mk$stutter),
       knownAllele = as.integer(t(mk$geno[rows, , drop = FALSE])))
}

allelewise_prep <- function(hyp) {
  o <- hyp$spec
  markers <- hyp$markers
  known <- hyp$known
  threshold <- hyp$evidence$threshold
  size_exp <- height_marker_prep(hyp)
  mk <- lapply(markers, allelewise_marker_prep, known = known)
  # A threshold per marker, and with degradation the positions' size exponents.
  if (length(threshold) > 1)
    for (m in seq_along(mk)) mk[[m]]$threshold <- as.double(threshold[[markers[[m]]$marker]])
  for (m in seq_along(size_exp)) mk[[m]]$sizeExp <- as.double(size_exp[[m]])
  list(model = if (o$model == "drop") 0L else if (o$peak == "normal") 1L else 2L,
       nContr = as.integer(hyp$n_contributors), known = as.integer(seq_along(known) - 1L),
       dropinProb = as.double(o$dropin_prob),
       dropinRate = as.double(o$dropin_rate),
       threshold = as.double(min(threshold)), fst = as.double(o$fst),
       markers = mk)
}

allelewise_call <- function(prep, par, threads) {
  .Call(kestrova_allelewise, prep, par, kestrova_threads(threads))
}

# The log-likelihood of every marker by the allele-wise sum.
allelewise_loglik <- function(hyp, par, threads = NULL) {
  prep <- hyp$prep
  v <- allelewise_call(prep, native_par(hyp, par, seq_along(prep$markers)), threads)
  names(v) <- names(prep$markers)
  v
}

# The log-likelihood of one marker with one unknown contributor's genotype
# fixed to `clamp$alleles`, its genotype probability included (Hardy-Weinberg,
# or the sampling formula given the typed persons' counts with fst > 0; the
# other unknowns are then drawn after it). `marker`: name or index;
# `clamp$contributor`: 1-based, among the unknown contributors (after the
# known ones).
allelewise_marker_loglik <- function(hyp, par, marker, clamp = NULL, threads = NULL) {
  if (!identical(hyp$spec$engine, "allelewise"))
    stop("`hyp` is not evaluated by the allele-wise sum (engine \"", hyp$spec$engine, "\")",
         call. = FALSE)
  par <- check_par(hyp, par)
  prep <- hyp$prep
  m <- if (is.character(marker)) match(marker, names(prep$markers)) else as.integer(marker)
  if (length(m) != 1 || is.na(m) || m < 1 || m > length(prep$markers))
    stop(sprintf("`marker` must name one marker of the hypothesis, not %s",
                 paste(format(marker), collapse = " ")), call. = FALSE)
  mk <- prep$markers[[m]]
  log_factor <- 0
  if (!is.null(clamp)) {
    cc <- as.integer(clamp$contributor)
    if (length(cc) != 1 || is.na(cc) || !(cc %in% setdiff(seq_len(prep$nContr), prep$known + 1L)))
      stop(sprintf("`clamp$contributor` must be one unknown contributor (%s), not %s",
                   paste(setdiff(seq_len(prep$nContr), prep$known + 1L), collapse = ", "),
                   paste(format(clamp$contributor), collapse = " ")), call. = FALSE)
    alleles <- hyp$markers[[m]]$alleles
    pos <- match(normalise_allele(clamp$alleles), alleles)
    if (length(pos) != 2 || anyNA(pos) || any(mk$carriable[pos] == 0))
      stop(sprintf("`clamp$alleles` must be two alleles of marker %s, not %s",
                   names(prep$markers)[m], paste(format(clamp$alleles), collapse = " ")),
           call. = FALSE)
    log_factor <- clamp_log_factor(mk, pos - 1L, prep$fst)
    if (prep$fst > 0) {
      for (p in pos) mk$count[p] <- mk$count[p] + 1L
      mk$nCount <- mk$nCount + 2L
    }
    known <- c(prep$known, cc - 1L)
    ka <- matrix(c(mk$knownAllele, pos - 1L), nrow = 2)
    o <- order(known)
    prep$known <- as.integer(known[o])
    mk$knownAllele <- as.integer(ka[, o])
  }
  prep$markers <- list(mk)
  p <- native_par(hyp, par, m)
  unname(allelewise_call(prep, p, threads)) + log_factor
}

# Log probability of one unknown genotype (positions 0-based), drawn first.
clamp_log_factor <- function(mk, pos, fst) {
  log(sampling_genotype_prob(mk$freq[pos + 1L], mk$count[pos + 1L], mk$nCount, max(fst, 0),
                             pos[1] == pos[2]))
}

# Which evaluation a hypothesis gets, on which positions. "auto" takes the
# allele-wise sum wherever it applies: the stutter model, and the drop-out
# model without heights, with at most 8 unknowns and stutter products that
# form chains. pool = NULL: unpooled for the allele-wise sum, pooled for
# enumeration.
choose_engine <- function(evidence, model, peak, nUnknown, engine, pool, forward = FALSE) {
  reason <- NULL
  if (model == "drop" && peak == "normal")
    reason <- "the drop-out model's normal law on relative heights does not factor over alleles"
  else if (nUnknown > 8)
    reason <- sprintf("%d unknown contributors, more than the 8 the allele-wise sum takes", nUnknown)
  use <- if (engine == "enumerate") "enumerate" else if (is.null(reason)) "allelewise" else NULL
  if (is.null(use) && engine == "allelewise")
    stop(sprintf("the allele-wise sum does not apply: %s", reason), call. = FALSE)
  if (is.null(use)) use <- "enumerate"
  if (is.null(pool)) pool <- use == "enumerate"
  markers <- if (pool) evidence$markers else unpooled_markers(evidence, forward)
  if (use == "allelewise") {
    obstacle <- allelewise_obstacle(markers)
    if (!is.null(obstacle)) {
      if (engine == "allelewise")
        stop(sprintf("the allele-wise sum does not apply: %s", obstacle), call. = FALSE)
      reason <- obstacle
      use <- "enumerate"
    }
  }
  if (forward && use != "allelewise")  # enumeration has back stutter only
    stop(sprintf("forward stutter needs the allele-wise sum, which does not apply: %s", reason),
         call. = FALSE)
  list(engine = use, pool = pool, markers = markers,
       reason = if (use == "enumerate" && engine == "auto") reason)
}
