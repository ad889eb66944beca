# batch.R: every sample of a series against a set of proposition pairs in
# one call. Each (sample, proposition pair) is one piece of parallel_map(),
# so the user's future::plan() decides where they run, and progressr shows
# them; a piece that fails becomes a row with its error, so that one bad
# sample never stops the series.

check_propositions <- function(propositions) {
  ok <- is.list(propositions) && length(propositions) && !is.null(names(propositions)) &&
    all(nzchar(names(propositions))) && !anyDuplicated(names(propositions))
  if (!ok)
    stop("`propositions` must be a list of proposition pairs with distinct names, e.g. list(A2_F2 = list(hp = list(n_contributors = 2, known = c(\"A2\", \"F2\")), hd = list(n_contributors = 2, known = \"A2\")))",
         call. = FALSE)
  for (n in names(propositions)) {
    p <- propositions[[n]]
    if (!is.list(p) || !all(c("hp", "hd") %in% names(p)))
      stop(sprintf("`propositions$%s` must be a list with `hp` and `hd`", n), call. = FALSE)
    for (side in c("hp", "hd")) check_side(p[[side]], sprintf("propositions$%s$%s", n, side))
  }
  propositions
}

# A table as given, or read from its file.
batch_table <- function(x, reader, arg) {
  if (is.data.frame(x)) return(x)
  if (is.character(x) && length(x) >= 1 && all(file.exists(x))) return(reader(x))
  stop(sprintf("`%s` must be a data frame or the name of an existing file, not %s", arg,
               paste(format(x), collapse = ", ")), call. = FALSE)
}

# A name that is safe as part of a file name on any system.
file_stem <- function(x) gsub("[^A-Za-z0-9._-]+", "_", x)

run_batch <- function(peaks_file, samples = NULL, propositions, refs, freqs, ..., out_dir,
                      threshold = 50, evidence = list(), kit = NULL, freq_source = NULL,
                      case = list(), n_starts = 4, seed = 1, interval = NULL,
                      format = c("html", "pdf")) {
  if (!is.character(peaks_file) || length(peaks_file) != 1 || !file.exists(peaks_file))
    stop(sprintf("`peaks_file` must be the name of one existing file, not %s",
                 paste(format(peaks_file), collapse = ", ")), call. = FALSE)
  if (missing(out_dir) || !is.character(out_dir) || length(out_dir) != 1 || !nzchar(out_dir))
    stop("`out_dir` must be one folder name", call. = FALSE)
  propositions <- check_propositions(propositions)
  format <- check_format(format)
  case <- check_case(case)
  if (!is.list(evidence)) stop("`evidence` must be a list of arguments of prepare_evidence()",
                               call. = FALSE)
  if (!is.null(interval) && !is.list(interval))
    stop("`interval` must be NULL or a list of arguments of lr_interval()", call. = FALSE)
  if (format == "pdf") pdf_browser()
  refs <- batch_table(refs, read_references, "refs")
  freqs <- batch_table(freqs, read_frequencies, "freqs")
  peaks <- read_peaks(peaks_file)
  if (is.null(samples)) samples <- unique(peaks$sample)
  if (!is.character(samples) || !length(samples) || anyNA(samples))
    stop("`samples` must name samples of the file", call. = FALSE)
  dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
  units <- expand.grid(propositions = names(propositions), sample = unique(samples),
                       stringsAsFactors = FALSE)[c("sample", "propositions")]
  settings <- list(peaks = peaks, refs = refs, freqs = freqs, options = list(...),
                   threshold = threshold, evidence = evidence, kit = kit,
                   freq_source = freq_source, case = case, n_starts = n_starts, seed = seed,
                   interval = interval, format = format, out_dir = normalizePath(out_dir),
                   source = basename(peaks_file))
  rows <- parallel_map(seq_len(nrow(units)), function(i) {
    batch_unit(units$sample[i], propositions[[units$propositions[i]]], units$propositions[i],
               settings)
  }, call = "run_batch()", labels = sprintf("sample %s, propositions %s", units$sample,
                                             units$propositions))
  table <- do.call(rbind, rows)
  rownames(table) <- NULL
  utils::write.csv(table, file.path(out_dir, "batch.csv"), row.names = FALSE)
  structure(table, class = c("kestrova_batch", "data.frame"), out_dir = normalizePath(out_dir))
}

# One sample against one proposition pair: its row of the table, with the
# report written, or with the error that stopped it.
batch_unit <- function(sample, pair, pair_name, s) {
  flags <- character()
  row <- data.frame(sample = sample, propositions = pair_name, log10_lr = NA_real_,
                    lower = NA_real_, verbal = NA_character_, converged = NA,
                    convergence = NA_character_, flags = "", error = "", report = "",
                    stringsAsFactors = FALSE)
  result <- tryCatch(withCallingHandlers({
    pk <- s$peaks[s$peaks$sample == sample, , drop = FALSE]
    if (!nrow(pk)) stop(sprintf("sample %s is not in %s", sample, s$source), call. = FALSE)
    ev <- do.call(prepare_evidence, c(list(pk, s$freqs, s$refs, threshold = s$threshold),
                                      s$evidence))
    fits <- do.call(fit_case, c(list(ev, hp = pair$hp, hd = pair$hd), s$options,
                                list(n_starts = s$n_starts, seed = s$seed)))
    interval <- if (!is.null(s$interval)) batch_interval(fits, s$interval)
    file <- file.path(s$out_dir, sprintf("%s_%s.%s", file_stem(sample), file_stem(pair_name),
                                         s$format))
    case_report(fits$hp, fits$hd, file, title = sprintf("Case report: %s, %s", sample, pair_name),
                case = utils::modifyList(s$case, list(sample = sample)), kit = s$kit,
                freq_source = s$freq_source, interval = interval, format = s$format)
    list(fits = fits, interval = interval, file = file)
  }, warning = function(w) {
    flags <<- c(flags, conditionMessage(w))
    invokeRestart("muffleWarning")
  }, message = function(m) invokeRestart("muffleMessage")),
  error = function(e) e)
  row$flags <- paste(unique(flags), collapse = "; ")
  if (inherits(result, "error")) {
    row$error <- conditionMessage(result)
    return(row)
  }
  fits <- result$fits
  row$log10_lr <- log10_lr(fits$hp, fits$hd)
  if (!is.null(result$interval)) row$lower <- result$interval$lower
  row$verbal <- verbal_scale(if (is.na(row$lower)) row$log10_lr else row$lower)
  row$converged <- all(vapply(fits, function(f) f$convergence == 0 && f$n_at_best >= 2, TRUE))
  row$convergence <- paste(vapply(c("hp", "hd"), function(n) sprintf(
    "%s: %d of %d starts at the maximum, optim code %d", toupper(n), fits[[n]]$n_at_best,
    length(fits[[n]]$start_logliks), as.integer(fits[[n]]$convergence)), ""), collapse = "; ")
  row$report <- basename(result$file)
  row
}

# The lower bound of the LR, where the package has lr_interval().
batch_interval <- function(fits, args) {
  f <- get0("lr_interval", envir = asNamespace("kestrova"), mode = "function")
  if (is.null(f)) stop("`interval` needs lr_interval(), which this build of kestrova lacks",
                       call. = FALSE)
  do.call(f, c(list(fits$hp, fits$hd), args))
}

as.data.frame.kestrova_batch <- function(x, ...) {
  class(x) <- "data.frame"
  attr(x, "out_dir") <- NULL
  x
}

print.kestrova_batch <- function(x, ...) {
  failed <- nzchar(x$error)
  cat(sprintf("batch run: %d sample%s x %d proposition pair%s, %d failed; table and reports in %s\n",
              length(unique(x$sample)), if (length(unique(x$sample)) > 1) "s" else "",
              length(unique(x$propositions)), if (length(unique(x$propositions)) > 1) "s" else "",
              sum(failed), attr(x, "out_dir")))
  show <- data.frame(sample = x$sample, propositions = x$propositions,
                     log10_lr = round(x$log10_lr, 3), lower = round(x$lower, 3),
                     converged = x$converged,
                     note = ifelse(failed, paste("error:", x$error), x$flags),
                     stringsAsFactors = FALSE)
  print(show, row.names = FALSE, right = FALSE)
  invisible(x)
}
