# report.R: the case report, one HTML file (or its PDF print) with everything
# a reader needs to check the numbers: the case's identifiers, the LR with
# its verbal equivalent, the propositions and their assumptions in words,
# the per-marker values with the markers that argue against Hp marked, the
# fits and their convergence, the observed against expected heights as
# embedded PNG images, the sections of the casework results
# (report-sections.R), the case data, the recipe that recomputes the
# numbers and an appendix with the long tables.

html_escape <- function(x) {
  x <- gsub("&", "&amp;", as.character(x), fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  gsub("\"", "&quot;", x, fixed = TRUE)
}

tag <- function(name, ..., class = NULL, id = NULL) {
  attrs <- paste0(c(if (!is.null(class)) sprintf(" class=\"%s\"", class),
                    if (!is.null(id)) sprintf(" id=\"%s\"", id)), collapse = "")
  sprintf("<%s%s>%s</%s>", name, attrs, paste0(..., collapse = ""), name)
}

format_cell <- function(x, digits) {
  if (is.numeric(x)) {
    out <- trimws(formatC(x, digits = digits, format = "fg", big.mark = ""))
    # Below 1e-4 the fixed notation runs to dozens of zeros.
    tiny <- !is.na(x) & x != 0 & abs(x) < 1e-4
    out[tiny] <- trimws(formatC(x[tiny], digits = digits, format = "g"))
    out[is.na(x)] <- ""
    out
  } else {
    out <- as.character(x)
    out[is.na(out)] <- ""
    html_escape(out)
  }
}

# Any data frame as an HTML table; numbers with `digits` significant digits.
html_table <- function(df, digits = 4, id = NULL, row_class = NULL) {
  df <- as.data.frame(df, stringsAsFactors = FALSE)
  head <- tag("tr", paste0("<th>", html_escape(names(df)), "</th>", collapse = ""))
  if (!nrow(df)) return(tag("table", tag("thead", head), id = id))
  cells <- vapply(df, format_cell, character(nrow(df)), digits = digits)
  cells <- matrix(cells, nrow = nrow(df))
  num <- vapply(df, is.numeric, TRUE)
  td <- ifelse(rep(num, each = nrow(df)), "<td class=\"num\">", "<td>")
  rows <- apply(matrix(paste0(td, cells, "</td>"), nrow = nrow(df)), 1, paste0, collapse = "")
  tr <- if (is.null(row_class)) "<tr>" else
    ifelse(is.na(row_class), "<tr>", sprintf("<tr class=\"%s\">", row_class))
  tag("table", tag("thead", head), tag("tbody", paste0(tr, rows, "</tr>", collapse = "\n")),
      id = id)
}

# An optional section: a data frame, or a named list of data frames (one
# sub-heading each), or a character vector of paragraphs.
html_section_content <- function(x, digits = 4) {
  if (is.data.frame(x)) return(html_table(x, digits))
  if (is.character(x)) return(paste0("<p>", html_escape(x), "</p>", collapse = "\n"))
  if (is.list(x) && length(x) && !is.null(names(x)) && all(nzchar(names(x))))
    return(paste0(vapply(names(x), function(n)
      paste0(tag("h3", html_escape(n)), html_section_content(x[[n]], digits)), ""),
      collapse = "\n"))
  stop("an extra section of the report must be a data frame, a named list of data frames ",
       "or text", call. = FALSE)
}

png_data_uri <- function(file) {
  paste0("data:image/png;base64,", base64enc::base64encode(file))
}

# The case data the evidence holds: the peaks above the threshold and the
# typed persons' genotypes.
evidence_tables <- function(ev) {
  mks <- ev$markers
  profile <- do.call(rbind, lapply(mks, function(mk)
    data.frame(marker = rep(mk$marker, length(mk$obs_height)),
               allele = mk$alleles[mk$obs_allele + 1L], height = mk$obs_height,
               stringsAsFactors = FALSE)))
  refs <- if (length(ev$persons)) {
    g <- do.call(rbind, lapply(mks, function(mk) {
      vapply(ev$persons, function(p) {
        r <- mk$known[[p]]
        if (r < 0) "" else paste(mk$alleles[mk$geno[r + 1L, ] + 1L], collapse = "/")
      }, "")
    }))
    data.frame(marker = names(mks), g, check.names = FALSE, stringsAsFactors = FALSE)
  }
  rownames(profile) <- NULL
  list(profile = profile, refs = refs)
}

# The allele frequencies a fit used: its own markers' positions, so that a
# pooled allele appears only where the fit pooled.
fit_frequencies <- function(hyp) {
  out <- do.call(rbind, lapply(hyp$markers, function(mk) {
    keep <- mk$type != "stutter"
    data.frame(marker = mk$marker, allele = mk$alleles[keep], frequency = mk$freq[keep],
               stringsAsFactors = FALSE)
  }))
  rownames(out) <- NULL
  out
}

# MD5 of a canonical text form of everything the likelihood depends on in
# the evidence (alleles, frequencies, heights, typed genotypes, threshold),
# with markers and peaks in a fixed order: the same inputs, in whatever row
# order, give the same digest in any R session.
evidence_digest <- function(evidence) {
  if (!inherits(evidence, "kestrova_evidence"))
    stop("`evidence` must come from prepare_evidence()", call. = FALSE)
  num <- function(x) paste(sprintf("%.17g", x), collapse = ",")
  persons <- sort(evidence$persons)
  marker_lines <- function(mk) {
    o <- order(mk$obs_allele)
    c(sprintf("marker %s", mk$marker),
      sprintf("alleles %s", paste(mk$alleles, collapse = ",")),
      sprintf("freq %s", num(mk$freq)),
      sprintf("obs %s", paste(mk$obs_allele[o], collapse = ",")),
      sprintf("height %s", num(mk$obs_height[o])),
      sprintf("known %s", paste(mk$known[persons], collapse = ",")),
      if (!is.null(mk$obs_artefact)) sprintf("artefact %s", paste(mk$obs_artefact[o], collapse = ",")))
  }
  mks <- evidence$markers[order(names(evidence$markers))]
  lines <- c(sprintf("threshold %s", num(evidence$threshold)),
             if (!is.null(evidence$saturation))
               sprintf("saturation %s", num(evidence$saturation[sort(names(evidence$saturation))])),
             sprintf("persons %s", paste(persons, collapse = ",")),
             unlist(lapply(mks, marker_lines)))
  f <- tempfile()
  on.exit(unlink(f))
  writeLines(lines, f, useBytes = TRUE)
  unname(tools::md5sum(f))
}

# The frequencies of a marker on one line each, so that an unpooled table
# of several hundred alleles fits on a page or two.
frequencies_by_marker <- function(freqs) {
  f <- tapply(sprintf("%s (%s)", freqs$allele, formatC(freqs$frequency, digits = 4, format = "fg")),
              factor(freqs$marker, unique(freqs$marker)), paste, collapse = ", ")
  data.frame(marker = names(f), `allele (frequency)` = unname(as.character(f)),
             check.names = FALSE, stringsAsFactors = FALSE)
}

profile_by_marker <- function(profile) {
  peaks <- tapply(sprintf("%s (%g)", profile$allele, profile$height),
                  factor(profile$marker, unique(profile$marker)), paste, collapse = ", ")
  data.frame(marker = names(peaks), peaks = unname(as.character(peaks)), stringsAsFactors = FALSE)
}

settings_table <- function(hyp, kit, freq_source) {
  ev <- hyp$evidence
  rows <- data.frame(setting = c("kit", "frequency source", "markers", "detection threshold (RFU)",
                                 "minimum allele frequency"),
                     value = c(kit %||% "not stated", freq_source %||% "not stated",
                               paste(names(ev$markers), collapse = ", "),
                               format_thresholds(ev$threshold), format(ev$min_freq)),
                     stringsAsFactors = FALSE)
  rbind(rows, spec_table(hyp$spec, ev))
}

describe_side <- function(hyp) {
  n_unknown <- hyp$n_contributors - length(hyp$known)
  paste(c(hyp$known, if (n_unknown > 0) sprintf("%d unknown", n_unknown)), collapse = " + ")
}

# Fitted parameters of both hypotheses side by side, under the names of
# coef() (mx.K1, mx.U1, mu, ...), so that a contributor keeps its label.
parameter_table <- function(hp, hd) {
  a <- coef(hp)
  b <- coef(hd)
  nm <- union(names(a), names(b))
  data.frame(parameter = nm, Hp = unname(a[nm]), Hd = unname(b[nm]), stringsAsFactors = FALSE)
}

convergence_table <- function(fits) {
  data.frame(
    hypothesis = names(fits),
    contributors = vapply(fits, function(f) describe_side(f$hypothesis), ""),
    `max log-likelihood` = vapply(fits, function(f) as.numeric(f$loglik), 1),
    starts = vapply(fits, function(f) length(f$start_logliks), 1L),
    `starts within 0.01 of the maximum` = vapply(fits, function(f)
      sum(max(f$start_logliks) - f$start_logliks < 0.01), 1L),
    `optim code` = vapply(fits, function(f) as.integer(f$convergence), 1L),
    `seconds` = vapply(fits, function(f) f$elapsed, 1),
    check.names = FALSE, stringsAsFactors = FALSE)
}

# The per-marker table with the markers whose LR is below 1 marked: they
# argue against Hp, and a reader should see them without reading numbers.
per_marker_html <- function(lr, digits) {
  marker_row <- seq_len(nrow(lr)) < nrow(lr)
  against <- marker_row & lr$log10_lr < 0
  lr$supports <- ifelse(!marker_row, "", ifelse(against, "Hd: against Hp", "Hp"))
  n <- sum(against)
  note <- if (n) sprintf("%d marker%s argue%s against Hp (log10 LR below 0, shaded): %s.", n,
                         if (n > 1) "s" else "", if (n > 1) "" else "s",
                         paste(sprintf("%s (%.2f)", lr$marker[against], lr$log10_lr[against]),
                               collapse = ", "))
          else "No marker argues against Hp."
  c(html_table(lr, digits, id = "per-marker", row_class = ifelse(against, "against", NA)),
    tag("p", class = "meta", id = "against-hp", html_escape(note)))
}

result_html <- function(total, interval) {
  reported <- reported_value(total, interval)
  lower <- if (!is.null(interval))
    tag("div", class = "lr", id = "lower-bound", html_escape(sprintf(
      "%g%% lower bound: log10 LR = %.3f (LR = %s)", 100 * interval$level, interval$lower,
      format(10^interval$lower, digits = 3))))
  c(tag("div", class = "lr", id = "log10-lr", html_escape(sprintf(
      "log10 LR = %.3f (LR = %s)", total, format(10^total, digits = 3)))),
    lower,
    tag("p", id = "verbal", html_escape(sprintf(
      "Verbal equivalent: %s. It is stated for %s.", verbal_scale(reported$value),
      reported$basis))))
}

signature_table <- function(case) {
  data.frame(role = c("analyst", "reviewer"),
             name = c(case$analyst %||% "", case$reviewer %||% ""),
             date = "", signature = "", stringsAsFactors = FALSE)
}

report_css <- "
body{font-family:Helvetica,Arial,sans-serif;max-width:70em;margin:1.5em auto;padding:0 1em;color:#222}
h1{font-size:1.6em}h2{border-bottom:1px solid #bbb;margin-top:1.6em}
table{border-collapse:collapse;margin:.6em 0}td,th{border:1px solid #ccc;padding:.2em .6em;text-align:left}
td.num{text-align:right;font-variant-numeric:tabular-nums}th{background:#f0f0f0}
tr.against td{background:#fbe3e3}
.lr{font-size:1.5em;background:#f5f7fb;border:1px solid #9ab;padding:.6em 1em;display:inline-block;margin:.2em .4em .2em 0}
#verbal{font-size:1.1em}
img{max-width:100%}code,pre{background:#f4f4f4}pre{padding:.6em;white-space:pre-wrap;word-break:break-all}
.meta{color:#555;font-size:.9em}
table.sign td{height:2.2em;min-width:9em}
@page{size:A4;margin:15mm 12mm}
@media print{body{max-width:none;margin:0;padding:0;font-size:10pt}
 h2,h3{break-after:avoid;page-break-after:avoid}
 tr,img,table,section.result{break-inside:avoid;page-break-inside:avoid}
 .appendix{break-before:page;page-break-before:always}
 th,tr.against td,.lr{-webkit-print-color-adjust:exact;print-color-adjust:exact}}"

case_report <- function(hp, hd, file = "report.html", title = "Case report", case = list(),
                        kit = NULL, freq_source = NULL, input_files = NULL,
                        deconvolution = NULL, validation = NULL, sensitivity = NULL,
                        noncontributor = NULL, interval = NULL, relatives = NULL,
                        diagnostics = NULL, contributors = NULL, extra = list(),
                        format = c("html", "pdf"), digits = 4) {
  check_compatible(hp, hd)
  if (!is.character(file) || length(file) != 1 || !nzchar(file))
    stop("`file` must be one file name", call. = FALSE)
  format <- check_format(format)
  case <- check_case(case)
  if (!is.list(extra) || (length(extra) && is.null(names(extra))))
    stop("`extra` must be a named list of sections", call. = FALSE)
  if (!is.null(interval) && !inherits(interval, "kestrova_lr_interval"))
    stop("`interval` must come from lr_interval()", call. = FALSE)
  if (!is.null(contributors)) check_contributors(contributors, hp)
  chromium <- if (format == "pdf") pdf_browser()
  sections <- result_sections(deconvolution, validation, sensitivity, noncontributor, relatives,
                              diagnostics, digits, contributors)
  extra <- lapply(extra, function(x) section(html_section_content(x, digits)))
  html <- report_html(hp, hd, title, case, kit, freq_source, input_files, interval,
                      relatives, c(sections, extra), digits, contributors)
  if (format == "html") {
    writeLines(html, file, useBytes = TRUE)
  } else {
    page <- tempfile(fileext = ".html")
    on.exit(unlink(page), add = TRUE)
    writeLines(html, page, useBytes = TRUE)
    print_to_pdf(chromium, page, file)
  }
  invisible(normalizePath(file))
}

expected_height_images <- function(fits) {
  uris <- vapply(names(fits), function(s) {
    f <- tempfile(fileext = ".png")
    on.exit(unlink(f))
    png_plot(f, function() plot_expected_heights(fits[[s]], main = sprintf(
      "%s (%s): observed peaks (bars; dark = allele carried) and expected heights (red); threshold dashed",
      s, describe_side(fits[[s]]$hypothesis))))
    png_data_uri(f)
  }, "")
  paste0("<p><img alt=\"observed and expected heights under ", names(uris),
         "\" src=\"", uris, "\"></p>", collapse = "\n")
}

input_file_table <- function(input_files) {
  if (!length(input_files)) return(NULL)
  input_files <- input_files[file.exists(input_files)]
  data.frame(file = if (is.null(names(input_files))) basename(input_files) else names(input_files),
             md5 = unname(tools::md5sum(input_files)), stringsAsFactors = FALSE)
}

report_html <- function(hp, hd, title, case, kit, freq_source, input_files, interval, relatives,
                        sections, digits, contributors = NULL) {
  ev <- hp$hypothesis$evidence
  fits <- list(Hp = hp, Hd = hd)
  lr <- lr_table(hp, hd)
  tabs <- evidence_tables(ev)
  files <- input_file_table(input_files)
  freqs <- fit_frequencies(hd$hypothesis)
  pooled <- any(freqs$allele == pooled_label)
  appendix <- c(Filter(Negate(is.null), lapply(sections, `[[`, "appendix")),
                list(`Allele frequencies used by the fits` = frequencies_by_marker(freqs)))
  h <- function(level, text) tag(paste0("h", level), html_escape(text))
  body <- c(
    h(1, title),
    tag("p", class = "meta", html_escape(sprintf(
      "Written %s by kestrova %s (%s).", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
      utils::packageVersion("kestrova"), R.version.string))),
    html_table(identifier_table(case, ev), id = "identifiers"),
    h(2, "Result"),
    result_html(lr$log10_lr[nrow(lr)], interval),
    h(2, "Propositions"),
    tag("p", tag("b", "Hp: "), html_escape(proposition_words(hp$hypothesis, hd$hypothesis))),
    tag("p", tag("b", "Hd: "), html_escape(proposition_words(hd$hypothesis, hp$hypothesis))),
    h(3, "Assumptions"),
    html_table(assumption_table(hp$hypothesis, hd$hypothesis, case, freq_source, relatives,
                                contributors), id = "assumptions"),
    h(2, "Log10 likelihood ratio by marker"),
    per_marker_html(lr, digits + 2),
    if (!is.null(interval)) c(h(2, "Sampling uncertainty of the allele frequencies"),
                              interval_section(interval, digits)$body),
    h(2, "Hypotheses and convergence"),
    html_table(convergence_table(fits), digits + 4),
    tag("p", class = "meta", html_escape(
      "optim code 0: the last run of the start (Nelder-Mead from the end of BFGS) converged; 1: it reached its iteration limit. Each start is a separate maximisation from a random point; several starts at the same maximum show that it was found reliably.")),
    h(2, "Fitted parameters"),
    html_table(parameter_table(hp, hd), digits + 2),
    # A model without a peak-height law has no expected heights to draw.
    if (!identical(hp$hypothesis$spec$peak, "none"))
      c(h(2, "Observed and expected peak heights"), expected_height_images(fits)),
    vapply(names(sections), function(n) tag("section", class = "result",
      paste0(h(2, n), paste0(sections[[n]]$body, collapse = "\n"))), ""),
    h(2, "Case data"),
    h(3, "Settings"), html_table(settings_table(hp$hypothesis, kit, freq_source)),
    h(3, "Profile: allele (height in RFU) of the peaks at or above the threshold"),
    html_table(profile_by_marker(tabs$profile)),
    if (nrow(masked_peaks(ev))) c(h(3, "Peaks masked as artefacts"), html_table(masked_peaks(ev))),
    if (is.null(sections$`Peak diagnostics`)) flagged_peaks_section(hp, hd),
    if (!is.null(tabs$refs)) c(h(3, "Reference profiles"), html_table(tabs$refs)),
    tag("p", html_escape(sprintf(
      "The allele frequencies the fits used are in the appendix (%s).", if (pooled)
        "\"other\" pools the alleles seen neither in the profile nor in the references"
      else "every allele of the database at these markers; none pooled"))),
    h(2, "Reproducing the numbers"),
    tag("p", html_escape(sprintf(
      "Digest (MD5) of the evidence as the model sees it: %s. evidence_digest() of the evidence prepared from the same inputs gives the same value.",
      evidence_digest(ev)))),
    if (!is.null(files)) html_table(files),
    tag("pre", html_escape(paste(reproduce_code(hp, hd), collapse = "\n"))),
    h(2, "Signatures"),
    sub("<table>", "<table class=\"sign\">", html_table(signature_table(case)), fixed = TRUE),
    tag("div", class = "appendix", paste0(c(h(2, "Appendix"), unlist(lapply(names(appendix), function(n)
      c(h(3, n), html_table(appendix[[n]], digits))))),
      collapse = "\n")))
  c("<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
    tag("title", html_escape(title)), tag("style", report_css), "</head><body>",
    body, "</body></html>")
}

# ---------------------------------------------------------------------------
# The PDF: the HTML printed by headless Chromium.

check_format <- function(format) {
  if (identical(format, c("html", "pdf"))) return("html")
  if (!is.character(format) || length(format) != 1 || !(format %in% c("html", "pdf")))
    stop(sprintf("`format` must be \"html\" or \"pdf\", not %s", show_value(format)), call. = FALSE)
  format
}

pdf_browser <- function() {
  given <- c(getOption("kestrova.chromium", ""), Sys.getenv("KESTROVA_CHROMIUM"))
  found <- c(given[nzchar(given)], Sys.which(c("chromium", "chromium-browser", "google-chrome")))
  found <- found[nzchar(found)]
  if (!length(found))
    stop(paste("`format = \"pdf\"` prints the report with headless Chromium, and none was found:",
               "install it (Debian: apt-get install chromium; in the source tree: make browser-deps)",
               "or give its path in the environment variable KESTROVA_CHROMIUM"), call. = FALSE)
  unname(found[1])
}

# A profile directory of its own for every run, so that runs in parallel
# never share one.
print_to_pdf <- function(chromium, page, file, timeout = 120) {
  profile <- tempfile("chromium-profile-")
  on.exit(unlink(profile, recursive = TRUE), add = TRUE)
  out <- normalizePath(file, mustWork = FALSE)
  unlink(out)
  # Chromium will not start sandboxed as root (containers, CI); the page is
  # the package's own file. The header and footer flag has two spellings,
  # of current releases and of those before 120; each ignores the other.
  args <- c("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            paste0("--user-data-dir=", profile), "--no-pdf-header-footer", "--print-to-pdf-no-header",
            paste0("--print-to-pdf=", out), paste0("file://", normalizePath(page)))
  log <- suppressWarnings(system2(chromium, shQuote(args), stdout = TRUE, stderr = TRUE,
                                  timeout = timeout))
  if (!file.exists(out) || file.size(out) == 0)
    stop(sprintf("Chromium (%s) wrote no PDF to %s:\n%s", chromium, file,
                 paste(utils::tail(log, 10), collapse = "\n")), call. = FALSE)
  invisible(out)
}

# An integrated fit's marginal likelihood recomputed by the same call (the
# same seed gives the same draws).
integrated_code <- function(f, name) {
  ig <- f$integrated
  if (is.null(ig)) return(character())
  args <- f$fit_call[c("n_starts", "maxit", "seed", "method", "target_se", "max_draws", "batch")]
  sprintf("%s$integrated$log10_marginal   # %.6f (Monte Carlo se %.3g)",
          code_call("fit_hypothesis", name, args), ig$log10_marginal, ig$se)
}

# R code that recomputes both maximum log-likelihoods from the fitted
# parameters: the evidence prepared with its settings, each hypothesis built
# with every option that applies, each evaluated at its maximum. Every name
# and value is written as a literal (code_literal()), never pasted as code.
reproduce_code <- function(hp, hd) {
  side <- function(f, s) {
    name <- tolower(s)
    c(sprintf("%s <- %s", name, hypothesis_code(f$hypothesis, "ev")),
      sprintf("loglik_hypothesis(%s, %s)   # %.6f", name, code_literal(f$par),
              as.numeric(f$loglik)),
      integrated_code(f, name))
  }
  ev <- hp$hypothesis$evidence
  c(masked_peaks_code(ev), sprintf("ev <- %s", evidence_code(ev)), side(hp, "Hp"), side(hd, "Hd"))
}

# The line of the recipe that marks the evidence's masked peaks in `peaks`
# (by marker and allele); none without masked peaks.
masked_peaks_code <- function(ev) {
  m <- masked_peaks(ev)
  if (!nrow(m)) return(character())
  sprintf("peaks$artefact <- paste(peaks$marker, peaks$allele) %%in%% %s",
          code_literal(paste(m$marker, m$allele)))
}

# The report's section of flagged peaks (peak_diagnostics() of Hp against
# Hd); nothing where no peak is flagged or the engine computes none.
flagged_peaks_section <- function(hp, hd) {
  d <- tryCatch(peak_diagnostics(hp, hd), error = function(e) NULL)
  if (is.null(d) || !any(d$flagged)) return(NULL)
  f <- as.data.frame(unclass(d))[d$flagged, c("marker", "allele", "height", "explanation",
                                               "p_allelic", "delta_log10_lr", "note")]
  c(tag("h3", html_escape("Flagged peaks (peak_diagnostics(): explained as drop-in, or deciding the marker's LR)")),
    html_table(f))
}
