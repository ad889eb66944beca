# search.R: which person of a reference database could be a contributor.
# At the fitted parameters of Hd, the likelihood of the evidence with a
# person of genotype g as unknown contributor k, over the likelihood
# without, is the posterior of g for contributor k over its prior, and the
# markers multiply. That takes one deconvolution, whatever the size of the
# database; the best candidates are then refitted with the person as a
# known contributor.

database_search <- function(hd, refs, refit = 10, fit_hd = NULL) {
  # A call written for the former name, database_search(fit_hd = x, db),
  # puts the database first: it is the references, not a second Hd.
  if (!is.null(fit_hd) && !missing(hd) && missing(refs) && !inherits(hd, "kestrova_fit")) {
    refs <- hd
    hd <- NULL
  }
  fit_hd <- renamed_argument(if (!missing(hd)) hd, fit_hd, "hd", "fit_hd", "database_search")
  check_fit(fit_hd, "hd")
  refit <- as_int_arg(refit, "refit", len = 1)
  if (refit < 0) stop(sprintf("`refit` must not be negative (%d)", refit), call. = FALSE)
  refs <- read_reference_arg(refs)
  hyp <- fit_hd$hypothesis
  first_open_slot(hyp)
  screen <- screen_log_ratios(hyp, fit_hd$par, refs)
  ratios <- screen$ratios
  rows <- screen$rows
  by_contributor <- screen$total / log(10)
  log_mean <- log_mean_exp(by_contributor * log(10)) / log(10)
  used <- rowSums(rows >= 0)
  res <- data.frame(person = rownames(rows), log10_lr = log_mean,
                    log10_lr_max = apply(by_contributor, 1, max),
                    contributor = names(ratios)[max.col(by_contributor, "first")],
                    markers_used = used, markers_skipped = ncol(rows) - used,
                    stringsAsFactors = FALSE)
  o <- order(-res$log10_lr, res$person)
  res <- res[o, , drop = FALSE]
  rows <- rows[o, , drop = FALSE]
  res$rank <- seq_len(nrow(res))
  res$log10_lr_refit <- NA_real_
  n <- min(refit, nrow(res))
  if (n > 0) {
    res$log10_lr_refit[seq_len(n)] <- unlist(parallel_map(seq_len(n), function(i) {
      refit_candidate(fit_hd, refs[refs$person == res$person[i], , drop = FALSE])
    }, call = "database_search()", labels = sprintf("candidate %s", res$person[seq_len(n)])))
  }
  rownames(res) <- NULL
  structure(res[c("rank", "person", "log10_lr", "log10_lr_max", "contributor",
                  "log10_lr_refit", "markers_used", "markers_skipped")],
            class = c("kestrova_search", "data.frame"))
}

# The summed log ratios (persons x open contributors) of the screen at the
# Hd parameters, with the genotype rows of the markers it used (-1 where
# skipped). On unpooled positions an allele that neither the frequency
# table nor the case names has no position: at such a marker the screen
# takes the ratio of the same hypothesis on pooled positions, where that
# allele is the pooled one, instead of skipping the marker.
screen_log_ratios <- function(hyp, par, refs) {
  rows <- profile_rows(hyp, refs)
  ratios <- genotype_log_ratios(hyp, par)
  total <- sum_log_ratios(ratios, rows)
  if (isFALSE(hyp$spec$pool)) {
    pooled <- update(hyp, pool = TRUE)
    fallback <- profile_rows(pooled, refs)
    fallback[rows >= 0] <- -1L
    if (any(fallback >= 0)) {
      total <- total + sum_log_ratios(genotype_log_ratios(pooled, par), fallback)
      rows[fallback >= 0] <- fallback[fallback >= 0]
    }
  }
  list(total = total, rows = rows, ratios = ratios)
}

# log10 LR of a candidate (its rows of the reference table) after refitting
# Hp with the candidate as a known contributor. The candidate becomes a
# typed person of the evidence, so that each of its alleles is a position of
# its own (at the minimum frequency where the table lacks it) and, with
# coancestry, joins the counts of both hypotheses; Hd is refitted too unless
# that leaves its positions and counts as they were.
refit_candidate <- function(fit_hd, cand) {
  hyp <- fit_hd$hypothesis
  ev <- hyp$evidence
  cand <- cand[trimws(as.character(cand$marker)) %in% names(ev$markers), , drop = FALSE]
  name <- paste0("candidate:", cand$person[1])
  cand$person <- name
  cols <- c("person", "marker", "allele1", "allele2")
  refs <- rbind(if (!is.null(ev$input$refs)) ev$input$refs[cols], cand[cols])
  ev2 <- suppressMessages(prepare_evidence(ev$input$peaks, ev$input$freqs, refs,
                                           threshold = ev$threshold, min_freq = ev$min_freq,
                                           coancestry = c(ev$coancestry, name), kit = ev$kit,
                                           repeat_length = ev$repeat_length))
  hp <- update(hyp, evidence = ev2, known = c(hyp$known, name))
  hd <- update(hyp, evidence = ev2)
  same <- hyp$spec$fst == 0 &&
    identical(lapply(hd$markers, `[[`, "alleles"), lapply(hyp$markers, `[[`, "alleles"))
  fit_hp <- refit_like(hp, fit_hd, from = list(fit_hd))
  # Hd unchanged: its fit is fit_hd, though on the evidence without the
  # candidate typed.
  if (same) return((as.numeric(fit_hp$loglik) - as.numeric(fit_hd$loglik)) / log(10))
  log10_lr(fit_hp, refit_like(hd, fit_hd))
}

# A reference table, or the name of a file read by read_references() where
# the package has that reader.
read_reference_arg <- function(refs) {
  if (is.character(refs) && length(refs) == 1) {
    reader <- get0("read_references", envir = asNamespace("kestrova"), inherits = FALSE)
    if (is.null(reader))
      stop(sprintf("`refs` is a file name (%s), but this version reads references only as a data frame",
                   refs), call. = FALSE)
    refs <- reader(refs)
  }
  require_columns(refs, c("person", "marker", "allele1", "allele2"), "refs")
  check_reference_alleles(refs)
  refs
}

# The ranked table as a plain data frame.
as.data.frame.kestrova_search <- function(x, ...) plain_data_frame(x)

print.kestrova_search <- function(x, n = 10, ...) {
  cat(sprintf("database search: %d reference profiles\n", nrow(x)))
  show <- structure(x, class = "data.frame")[seq_len(min(n, nrow(x))), , drop = FALSE]
  print(show, row.names = FALSE, digits = 4)
  if (nrow(x) > n) cat(sprintf("... %d more\n", nrow(x) - n))
  invisible(x)
}
