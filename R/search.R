# search.R: which person of a reference database could be a contributor.
# At the fitted parameters of Hd, the likelihood of the evidence with a
# person of genotype g as unknown contributor k, over the likelihood
# without, is the posterior of g for contributor k over its prior, and the
# markers multiply. That takes one deconvolution, whatever the size of the
# database; the best candidates are then refitted with the person as a
# known contributor.

database_search <- function(fit_hd, refs, refit = 10) {
  check_fit(fit_hd, "fit_hd")
  refit <- as_int_arg(refit, "refit", len = 1)
  if (refit < 0) stop(sprintf("`refit` must not be negative (%d)", refit), call. = FALSE)
  refs <- read_reference_arg(refs)
  hyp <- fit_hd$hypothesis
  slot <- first_open_slot(hyp)
  rows <- profile_rows(hyp, refs)
  ratios <- genotype_log_ratios(hyp, fit_hd$par)
  by_contributor <- sum_log_ratios(ratios, rows) / log(10)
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
      refit_candidate(fit_hd, slot, rows[i, ], res$person[i])
    }))
  }
  rownames(res) <- NULL
  structure(res[c("rank", "person", "log10_lr", "log10_lr_max", "contributor",
                  "log10_lr_refit", "markers_used", "markers_skipped")],
            class = c("kestrova_search", "data.frame"))
}

# log10 LR of a candidate after refitting Hp, the candidate a known
# contributor in place of the first unknown one. With coancestry the
# candidate's alleles join the counts of Hd as well, so Hd is refitted too.
refit_candidate <- function(fit_hd, slot, rows, person) {
  hyp <- fit_hd$hypothesis
  hp <- clamp_person(hyp, slot, rows)
  hp$known <- c(hyp$known, person)
  fit_hp <- refit_like(hp, fit_hd)
  if (fst_active(hyp$args[[1]])) {
    hd <- hyp
    for (m in seq_along(hd$args)) hd$args[[m]] <- add_to_counts(hd$args[[m]], rows[m])
    fit_hd <- refit_like(hd, fit_hd)
  }
  log10_lr(fit_hp, fit_hd)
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
  refs
}

print.kestrova_search <- function(x, n = 10, ...) {
  cat(sprintf("database search: %d reference profiles\n", nrow(x)))
  show <- structure(x, class = "data.frame")[seq_len(min(n, nrow(x))), , drop = FALSE]
  print(show, row.names = FALSE, digits = 4)
  if (nrow(x) > n) cat(sprintf("... %d more\n", nrow(x) - n))
  invisible(x)
}
