# What a reporting scientist signs: the verbal scale, the case's
# identifiers, the propositions and assumptions in words, the markers that
# argue against Hp, the casework results as sections, the frequencies the
# fits used, the PDF.

report_html_of <- function(hp, hd, ...) {
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  case_report(hp, hd, file, ...)
  paste(readLines(file, encoding = "UTF-8"), collapse = "\n")
}

# The text of an element with the given id, tags removed.
element_text <- function(html, id) {
  m <- regmatches(html, regexpr(sprintf("id=\"%s\">.*?</(div|p|table)>", id), html))
  gsub("<[^>]+>", "", sub("^id=\"[^\"]*\">", "", m))
}

test_that("verbal_scale() gives each band from its lower edge up, for Hp and for Hd", {
  cases <- list(
    list(0, "the findings do not support one proposition over the other"),
    list(log10(1.99), "the findings do not support one proposition over the other"),
    list(log10(2), "weak support for Hp rather than Hd"),
    list(0.999, "weak support for Hp rather than Hd"),
    list(1, "moderate support for Hp rather than Hd"),
    list(2, "moderately strong support for Hp rather than Hd"),
    list(3, "strong support for Hp rather than Hd"),
    list(4, "very strong support for Hp rather than Hd"),
    list(5.999, "very strong support for Hp rather than Hd"),
    list(6, "extremely strong support for Hp rather than Hd"),
    list(Inf, "extremely strong support for Hp rather than Hd"),
    list(-log10(1.99), "the findings do not support one proposition over the other"),
    list(-log10(2), "weak support for Hd rather than Hp"),
    list(-1, "moderate support for Hd rather than Hp"),
    list(-4.5, "very strong support for Hd rather than Hp"),
    list(-8.8, "extremely strong support for Hd rather than Hp"),
    list(NA_real_, NA_character_))
  x <- vapply(cases, `[[`, 1, 1)
  expect_identical(verbal_scale(x), vapply(cases, `[[`, "", 2))
  expect_identical(verbal_scale(numeric()), character())
  expect_error(verbal_scale("3"), "`log10_lr` must be numeric, not character")
})

test_that("the report names the case, states the propositions and assumptions and marks markers against Hp", {
  ex <- example_fits()
  html <- report_html_of(ex$hp, ex$hd, kit = ex$kit, freq_source = ex$freq_source, case = list(
    case_id = "2026-17", exhibit = "swab 3", analyst = "J. Doe", reviewer = "R. Roe",
    fst_source = "laboratory policy", n_contributors_basis = "maximum allele count"))
  for (s in c("<td>case</td><td>2026-17</td>", "<td>exhibit</td><td>swab 3</td>",
              "<td>sample</td><td>MC15</td>", "<td>analyst</td><td>J. Doe</td>",
              "<td>reviewer</td><td>R. Roe</td>",
              "The DNA of the sample comes from K1 and K3 (2 contributors).",
              "The DNA of the sample comes from K1 and one unknown person (2 contributors). K3 is not a contributor.",
              "<td>population</td><td>UK Caucasian", "<td>coancestry</td><td>fst = 0: laboratory policy</td>",
              "2 under Hp, 2 under Hd; maximum allele count", "unrelated to each other and to K1 and K3",
              "<td>artefacts masked</td><td>none marked</td>"))
    expect_match(html, s, fixed = TRUE)
  # The markers whose own likelihoods favour Hd, from the fits' per-marker values.
  a <- attr(ex$hp$loglik, "per_marker")
  b <- attr(ex$hd$loglik, "per_marker")
  against <- names(a)[a < b]
  expect_true(length(against) > 0)
  for (m in names(a)) {
    row <- sprintf("<tr%s><td>%s</td>", if (m %in% against) " class=\"against\"" else "", m)
    expect_match(html, row, fixed = TRUE)
  }
  expect_match(element_text(html, "against-hp"), sprintf("^%d marker", length(against)))
  # Without a lower bound, the verbal equivalent is that of the point LR.
  lr <- log10_lr(ex$hp, ex$hd)
  expect_match(element_text(html, "verbal"), paste0(verbal_scale(lr), ".*the point estimate"))
  # What was not given is said to be not stated.
  bare <- report_html_of(ex$hp, ex$hd)
  for (s in c("<td>exhibit</td><td>not stated</td>", "<td>analyst</td><td>not stated</td>",
              "how it was chosen is not stated", "no allowance for shared ancestry (source not stated)"))
    expect_match(bare, s, fixed = TRUE)
})

test_that("peaks marked as artefacts are reported as the evidence holds them: left out or masked", {
  ex <- example_fits()
  pk <- ex$peaks
  pk$artefact <- pk$marker == "D2S1338" & pk$allele %in% c("17", "23")
  # At 100 RFU the peak 17 (96 RFU) is out of the profile, 23 (507 RFU) is in it.
  ev <- suppressMessages(prepare_evidence(pk, ex$freqs, ex$refs, threshold = 100))
  expect_identical(kestrova:::artefact_text(ev), paste(
    "2 peaks marked as artefacts: D2S1338 23 masked (no claim is made about what lies beneath:",
    "the height term is 1 under every genotype and the peak is left out of the drop-in term);",
    "D2S1338 17 left out of the profile (below the threshold or set aside)"))
  pk$artefact <- FALSE
  ev <- suppressMessages(prepare_evidence(pk, ex$freqs, ex$refs, threshold = 100))
  expect_identical(kestrova:::artefact_text(ev), "none marked")
})

test_that("the fits' own frequencies are reported: the pooled allele only when the fit pooled", {
  ex <- example_fits()
  unpooled <- report_html_of(ex$hp, ex$hd)
  expect_false(ex$hd$hypothesis$spec$pool)
  expect_false(grepl("(other (", unpooled, fixed = TRUE))
  # Every allele of the database at a marker, with its frequency.
  f <- ex$freqs[ex$freqs$marker == "D2S1338", ]
  appendix <- sub(".*<div class=\"appendix\">", "", unpooled)
  cell <- regmatches(appendix, regexpr("<td>D2S1338</td><td>[^<]*</td>", appendix))
  expect_length(cell, 1)
  for (i in seq_len(nrow(f)))
    expect_match(cell, sprintf("%s (%s)", f$allele[i], formatC(f$frequency[i], digits = 4, format = "fg")),
                 fixed = TRUE)
  pool <- function(fit) fit_hypothesis(update(fit$hypothesis, pool = TRUE), n_starts = 1, seed = 1)
  pooled <- report_html_of(pool(ex$hp), pool(ex$hd))
  expect_match(pooled, "other (", fixed = TRUE)
  expect_match(pooled, "&quot;other&quot; pools the alleles", fixed = TRUE)
})

test_that("the package's own results become sections; the long tables go to the appendix", {
  ex <- example_fits()
  dec <- deconvolve(ex$hd, top = 4)
  val <- validate_fit(ex$hd, n_boot = 0)
  sens <- lr_sensitivity(ex$hp, ex$hd, fst = c(0, 0.02))
  nc <- noncontributor_test(ex$hp, ex$hd, n = 50, fast = TRUE, seed = 2)
  html <- report_html_of(ex$hp, ex$hd, deconvolution = dec, validation = val, sensitivity = sens,
                         noncontributor = nc)
  body <- sub("<div class=\"appendix\">.*", "", html)
  appendix <- sub(".*<div class=\"appendix\">", "", html)
  # The body holds the most probable genotype of each marker, the appendix every rank.
  top <- dec$table[dec$table$rank == 1, ]
  for (i in seq_len(nrow(top)))
    expect_match(body, sprintf("<td>%s</td><td>%s</td>", top$marker[i], top$genotype[i]), fixed = TRUE)
  expect_false(grepl("<td>U1</td><td>D2S1338</td><td class=\"num\">4</td>", body, fixed = TRUE))
  for (r in 1:4) expect_match(appendix, sprintf("<td>U1</td><td>D2S1338</td><td class=\"num\">%d</td>", r),
                              fixed = TRUE)
  expect_match(body, sprintf("most probable profile, probability %s", format(prod(top$probability), digits = 3)),
               fixed = TRUE)
  expect_match(body, sprintf("Anderson-Darling distance from uniform %.3f", val$statistic), fixed = TRUE)
  expect_match(body, if (is.na(val$size_trend)) "Trend against fragment size: none (no kit"
                     else sprintf("Trend of the PITs against fragment size: z = %.2f", val$size_trend),
               fixed = TRUE)
  expect_match(body, sprintf("spread against expected height: z = %.2f", val$spread_trend), fixed = TRUE)
  expect_equal(sum(grepl("<h2>Model validation</h2>", html, fixed = TRUE)), 1)
  tab <- as.data.frame(sens)
  expect_equal(names(tab), c("fst", "log10_lr"))
  expect_equal(nrow(tab), 2)
  expect_match(body, sprintf("<td class=\"num\">0.02</td><td class=\"num\">%s</td>",
                             trimws(formatC(tab$log10_lr[2], digits = 4, format = "fg"))), fixed = TRUE)
  expect_match(body, sprintf("50 random profiles in place of K3 \\(at the fitted Hd parameters\\).*a proportion %s",
                             format(nc$proportion)))
  # Sections in the order of the report, each once, before the case data.
  at <- vapply(c("Deconvolution", "Sensitivity of the LR", "Non-contributor test", "Model validation",
                 "Case data"), function(s) regexpr(paste0("<h2>", s), body)[1], 1)
  expect_true(all(at > 0) && !is.unsorted(at))
})

# Results of lr_interval(), lr_relatives() and peak_diagnostics(), built by hand in their documented shapes, so that each section is tested on its own.
contract_objects <- function() {
  list(
    interval = structure(list(point = 9.52, lower = 3.5, se = 0.02, level = 0.99, n = 1000),
                         class = "kestrova_lr_interval"),
    relatives = structure(data.frame(relationship = c("unrelated", "full_sib", "<b>cousin</b>"),
                                     kappa0 = c(1, 0.25, 0.75), kappa1 = c(0, 0.5, 0.25),
                                     kappa2 = c(0, 0.25, 0), log10_lr = c(9.52, 2.5, 7.1),
                                     stringsAsFactors = FALSE),
                          class = c("kestrova_lr_relatives", "data.frame")),
    diagnostics = structure(data.frame(marker = c("FGA", "VWA"), allele = c("21", "15"),
                                       height = c(52, 98), explanation = c("allele", "stutter"),
                                       p_allelic = c(0.3, 0.01), delta_log10_lr = c(0.8, NA),
                                       flagged = c(TRUE, FALSE), note = c("<script>x</script>", ""),
                                       stringsAsFactors = FALSE),
                            class = c("kestrova_peak_diagnostics", "data.frame")))
}

test_that("an interval, relatives and peak diagnostics are reported, the verbal equivalent from the lower bound", {
  ex <- example_fits()
  obj <- contract_objects()
  html <- report_html_of(ex$hp, ex$hd, interval = obj$interval, relatives = obj$relatives,
                         diagnostics = obj$diagnostics)
  expect_equal(element_text(html, "lower-bound"), "99% lower bound: log10 LR = 3.500 (LR = 3162)")
  expect_match(element_text(html, "verbal"),
               "^Verbal equivalent: strong support for Hp rather than Hd\\. It is stated for the 99% one-sided lower bound")
  expect_match(html, "lower bound 3.500 over 1000 draws", fixed = TRUE)
  expect_match(html, "<td>full_sib</td><td class=\"num\">0.25</td><td class=\"num\">0.5</td><td class=\"num\">0.25</td><td class=\"num\">2.5</td><td>moderately strong support for Hp rather than Hd</td>",
               fixed = TRUE)
  expect_match(html, "the section on relatives gives the LR", fixed = TRUE)
  # Names from other results are escaped like every other field.
  expect_match(html, "<td>&lt;b&gt;cousin&lt;/b&gt;</td>", fixed = TRUE)
  expect_false(grepl("<script>", html, fixed = TRUE))
  body <- sub("<div class=\"appendix\">.*", "", html)
  expect_match(body, "<td>FGA</td><td>21</td>", fixed = TRUE)   # flagged: in the body
  expect_false(grepl("<td>VWA</td><td>15</td>", body, fixed = TRUE))
  expect_match(html, "<td>VWA</td><td>15</td>", fixed = TRUE)   # every peak in the appendix
})

test_that("below an LR of 1 the verbal equivalent is the point estimate's, not the lower bound's", {
  iv <- structure(list(point = -1.08, lower = -1.39, se = 0.02, level = 0.99, n = 1000),
                  class = "kestrova_lr_interval")
  below <- kestrova:::reported_value(-1.08, iv)
  expect_equal(below$value, -1.08)
  expect_match(below$basis, "point estimate")
  expect_equal(verbal_scale(below$value), "moderate support for Hd rather than Hp")
  above <- kestrova:::reported_value(3.9, modifyList(iv, list(point = 3.9, lower = 3.5)))
  expect_equal(above$value, 3.5)
  expect_match(above$basis, "lower bound")
})

test_that("case fields are escaped, and what cannot be reported is refused naming the argument", {
  ex <- example_fits()
  html <- report_html_of(ex$hp, ex$hd, case = list(case_id = "<script>alert(1)</script>",
                                                   analyst = "O'Neil & \"Sons\""))
  expect_false(grepl("<script>", html, fixed = TRUE))
  expect_match(html, "<td>case</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td>", fixed = TRUE)
  expect_match(html, "O'Neil &amp; &quot;Sons&quot;", fixed = TRUE)
  obj <- contract_objects()
  f <- tempfile(fileext = ".html")
  cases <- list(
    list(list(case = list(judge = "x")), "`case` has no field `judge`"),
    list(list(case = list("x")), "`case` must be a named list"),
    list(list(case = list(analyst = c("a", "b"))), "`case\\$analyst` must be one piece of text"),
    list(list(interval = unclass(obj$interval)), "`interval` must come from lr_interval"),
    list(list(relatives = as.data.frame(unclass(obj$relatives))), "`relatives` must come from lr_relatives"),
    list(list(diagnostics = data.frame(marker = "A")), "`diagnostics` must come from peak_diagnostics"),
    list(list(format = "docx"), "`format` must be \"html\" or \"pdf\", not \"docx\""))
  for (cs in cases)
    expect_error(do.call(case_report, c(list(ex$hp, ex$hd, f), cs[[1]])), cs[[2]])
  expect_false(file.exists(f))
})

test_that("without Chromium, format = \"pdf\" says how to install it", {
  ex <- example_fits()
  old <- Sys.getenv(c("PATH", "KESTROVA_CHROMIUM"))
  on.exit(do.call(Sys.setenv, as.list(old)))
  Sys.setenv(PATH = tempfile(), KESTROVA_CHROMIUM = "")
  f <- tempfile(fileext = ".pdf")
  expect_error(case_report(ex$hp, ex$hd, f, format = "pdf"), "apt-get install chromium.*make browser-deps")
  expect_false(file.exists(f))
})

test_that("the PDF holds the report's text and prints to A4 pages", {
  skip_if_sanitizer_preloaded()
  if (!nzchar(find_chromium())) skip("no chromium here")
  if (!all(nzchar(Sys.which(c("pdftotext", "pdftoppm"))))) skip("poppler-utils (pdftotext, pdftoppm) not installed")
  ex <- example_fits()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pdf <- file.path(dir, "report.pdf")
  case_report(ex$hp, ex$hd, pdf, kit = ex$kit, freq_source = ex$freq_source, format = "pdf",
              case = list(case_id = "2026-17 <A>"), deconvolution = deconvolve(ex$hd, top = 3))
  expect_identical(readBin(pdf, "raw", 5), charToRaw("%PDF-"))
  text <- paste(system2("pdftotext", c(shQuote(pdf), "-"), stdout = TRUE), collapse = " ")
  text <- gsub("\\s+", " ", text)
  lr <- log10_lr(ex$hp, ex$hd)
  for (s in c(sprintf("log10 LR = %.3f", lr), "2026-17 <A>", "Verbal equivalent:",
              "K3 is not a contributor", "Appendix", "Allele frequencies used by the fits",
              evidence_digest(ex$evidence)))
    expect_match(text, s, fixed = TRUE)
  system2("pdftoppm", c("-r", "30", "-png", shQuote(pdf), shQuote(file.path(dir, "page"))))
  pages <- sort(list.files(dir, "^page-[0-9]+\\.png$", full.names = TRUE))
  expect_gt(length(pages), 2)
  # A4 at 30 dpi: 248 x 351 pixels.
  for (p in pages) expect_equal(png_size(readBin(p, "raw", 32)), c(248, 351), tolerance = 0.01)
  shots <- source_root()
  if (!is.null(shots)) {
    out <- file.path(shots, "out", "browser")
    dir.create(out, recursive = TRUE, showWarnings = FALSE)
    file.copy(pdf, file.path(out, "report.pdf"), overwrite = TRUE)
  }
})

test_that("the number of contributors is reported from number_of_contributors(): its table and how n was chosen", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "D8S1179"))
  noc <- suppressWarnings(number_of_contributors(
    ev, min = 1, max = 3, model = "drop", n_starts = 1, seed = 1,
    method = "integrate", batch = 200, n_prior = c(`1` = 0.2, `2` = 0.5, `3` = 0.3)))
  fit <- function(known) suppressWarnings(fit_hypothesis(
    hypothesis(ev, 2, known = known, model = "drop"), n_starts = 1, seed = 1))
  hp <- fit(c("K1", "K3"))
  hd <- fit("K1")
  html <- report_html_of(hp, hd, contributors = noc)
  sec <- regmatches(html, regexpr("<h2>Number of contributors</h2>.*?</table>", html))
  expect_length(sec, 1)
  rows <- regmatches(sec, gregexpr("<tr>.*?</tr>", sec))[[1]]
  expect_match(rows[1], "<th>contributors</th><th>log10_marginal</th><th>se</th><th>prior</th><th>posterior</th><th>posterior_se</th>",
               fixed = TRUE)
  # Each number's row: its marginal likelihood and error, prior and
  # posterior, as the object holds them (4 significant digits; the
  # posterior of 1 contributor is below 1e-10, written as a power of ten).
  for (i in 1:3) {
    vals <- c(i, noc$log10_marginal[i], noc$se[i], noc$prior[i], noc$posterior[i], noc$posterior_se[i])
    cells <- regmatches(rows[i + 1], gregexpr("(?<=<td class=\"num\">)[^<]*", rows[i + 1], perl = TRUE))[[1]]
    expect_equal(as.numeric(cells), signif(vals, 4))
  }
  expect_lt(noc$posterior[1], 1e-10)
  expect_match(rows[2], "e-[0-9]+</td>")
  expect_equal(noc$prior, c(0.2, 0.5, 0.3))
  # The assumptions say how n was compared: the prior and the largest posterior.
  k <- which.max(noc$posterior)
  basis <- element_text(html, "assumptions")
  expect_match(basis, sprintf("2 under Hp, 2 under Hd; compared by the marginal likelihood of the profile"), fixed = TRUE)
  expect_match(basis, sprintf("under the prior P(1) = 0.2, P(2) = 0.5, P(3) = 0.3: the largest posterior is %s at n = %d",
                              format(signif(noc$posterior[k], 3)), k), fixed = TRUE)
  # The profile points to another n than the propositions take: said so.
  expect_equal(k, 3L)
  expect_match(basis, "the propositions take n = 2 under Hd, not 3", fixed = TRUE)
  # A basis the case states comes first; the comparison follows it.
  html <- report_html_of(hp, hd, contributors = noc, case = list(n_contributors_basis = "peak counts <b>and</b> the marginal likelihood"))
  expect_match(element_text(html, "assumptions"),
               "2 under Hp, 2 under Hd; peak counts &lt;b&gt;and&lt;/b&gt; the marginal likelihood; compared by the marginal", fixed = TRUE)
  # By maximum likelihood: the maxima and the criteria, the smallest BIC.
  ml <- suppressWarnings(number_of_contributors(ev, min = 1, max = 2, model = "drop",
                                                n_starts = 1, seed = 1))
  html <- report_html_of(hp, hd, contributors = ml)
  expect_match(html, "<th>contributors</th><th>loglik</th><th>df</th><th>AIC</th><th>BIC</th>", fixed = TRUE)
  expect_match(element_text(html, "assumptions"), sprintf("the smallest BIC is at n = %d", ml$contributors[which.min(ml$BIC)]),
               fixed = TRUE)
  expect_error(report_html_of(hp, hd, contributors = as.data.frame(noc)),
               "`contributors` must come from number_of_contributors\\(\\)")
  other <- mc15_evidence(markers = c("D3S1358", "TH01"))
  ml2 <- suppressWarnings(number_of_contributors(other, min = 1, max = 1, model = "drop",
                                                 n_starts = 1, seed = 1))
  expect_error(report_html_of(hp, hd, contributors = ml2), "on the evidence of `hp` and `hd`")
})
