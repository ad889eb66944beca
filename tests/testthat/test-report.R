# The case report: one self-contained HTML file whose numbers are the
# package's, whose images are embedded PNGs and whose reproduction recipe
# gives back the maximum log-likelihoods.

report_of <- function(...) {
  ex <- example_fits()
  file <- tempfile(fileext = ".html")
  case_report(ex$hp, ex$hd, file, kit = ex$kit, freq_source = ex$freq_source, ...)
  html <- paste(readLines(file, encoding = "UTF-8"), collapse = "\n")
  unlink(file)
  html
}

unescape <- function(x) {
  for (p in list(c("&lt;", "<"), c("&gt;", ">"), c("&quot;", "\""), c("&amp;", "&")))
    x <- gsub(p[1], p[2], x, fixed = TRUE)
  x
}

test_that("the report states the LR, the per-marker values and the fitted parameters of the fits", {
  ex <- example_fits()
  html <- report_of()
  lr <- log10_lr(ex$hp, ex$hd)
  expect_match(html, sprintf("log10 LR = %.3f", lr), fixed = TRUE)
  tab <- lr_table(ex$hp, ex$hd)
  expect_equal(tab$log10_lr[nrow(tab)], lr)
  expect_equal(sum(tab$log10_lr[-nrow(tab)]), lr)
  for (i in seq_len(nrow(tab)))
    expect_match(html, sprintf("<td>%s</td><td class=\"num\">[^<]*</td><td class=\"num\">[^<]*</td><td class=\"num\">%s</td>",
                               tab$marker[i], formatC(tab$log10_lr[i], digits = 6, format = "fg")))
  expect_match(html, formatC(ex$hp$par$mu, digits = 6, format = "fg"), fixed = TRUE)
  for (s in c("Hp</td><td>K1 + K3", "Hd</td><td>K1 + 1 unknown", "SGM Plus", "UK Caucasian",
              "<td>model</td><td>stutter</td>", "<td>peak-height law</td><td>gamma</td>",
              sprintf("kestrova %s", packageVersion("kestrova"))))
    expect_match(html, s, fixed = TRUE)
  # The reference genotypes are those of the example file.
  expect_match(html, "<td>D2S1338</td><td>23/24</td><td>24/24</td><td>16/17</td>", fixed = TRUE)
})

test_that("a report of fits without a peak-height law has no expected heights and states the LR", {
  freqs <- data.frame(marker = rep(c("A", "B"), each = 4), allele = as.character(c(8:11, 12:15)),
                      frequency = 0.25)
  refs <- data.frame(person = rep(c("K1", "K2"), each = 2), marker = c("A", "B", "A", "B"),
                     allele1 = c("8", "12", "10", "15"), allele2 = c("8", "13", "10", "15"))
  peaks <- data.frame(marker = c("A", "A", "B", "B", "B"), allele = c("8", "10", "12", "13", "15"),
                      height = 100)
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))
  h <- function(known) hypothesis(ev, 2, known = known, model = "drop", peak = "none")
  hp <- fit_hypothesis(h(c("K1", "K2")), n_starts = 2, seed = 1)
  hd <- fit_hypothesis(h("K1"), n_starts = 2, seed = 1)
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  case_report(hp, hd, file)
  html <- paste(readLines(file, encoding = "UTF-8"), collapse = "\n")
  expect_match(html, sprintf("log10 LR = %.3f", log10_lr(hp, hd)), fixed = TRUE)
  expect_match(html, "<td>peak-height law</td><td>none</td>", fixed = TRUE)
  expect_no_match(html, "expected peak heights", fixed = TRUE)
})

test_that("the report is self-contained: no external references, its images embedded PNGs", {
  html <- report_of()
  expect_false(grepl("(src|href)=\"(https?:|file:|/)", html))
  expect_false(grepl("<link|<script", html))
  uris <- regmatches(html, gregexpr("src=\"data:image/png;base64,[A-Za-z0-9+/=]+\"", html))[[1]]
  expect_length(uris, 2)                     # observed against expected, under Hp and Hd
  for (u in uris) {
    bytes <- base64enc::base64decode(sub("^src=\"data:image/png;base64,(.*)\"$", "\\1", u))
    expect_equal(png_size(bytes), c(1600, 900))
  }
})

test_that("the report's recipe and digest reproduce its numbers", {
  ex <- example_fits()
  html <- report_of()
  code <- unescape(sub(".*<pre>(.*)</pre>.*", "\\1", html))
  env <- list2env(list(peaks = ex$peaks, freqs = ex$freqs, refs = ex$refs))
  values <- suppressMessages(lapply(parse(text = code), eval, envir = env))
  got <- vapply(Filter(function(v) !is.null(attr(v, "per_marker")), values), as.numeric, 1)
  # The printed parameters have 15 significant digits.
  expect_equal(got, c(as.numeric(ex$hp$loglik), as.numeric(ex$hd$loglik)), tolerance = 1e-9)

  d <- evidence_digest(ex$evidence)
  expect_match(d, "^[0-9a-f]{32}$")
  expect_match(html, d, fixed = TRUE)
  again <- suppressMessages(prepare_evidence(ex$peaks[nrow(ex$peaks):1, ], ex$freqs, ex$refs,
                                             threshold = 50))
  expect_identical(evidence_digest(again), d)
  # A height, the threshold or a frequency changed: another digest.
  peaks <- ex$peaks
  peaks$height[1] <- peaks$height[1] + 1
  expect_false(evidence_digest(suppressMessages(
    prepare_evidence(peaks, ex$freqs, ex$refs, threshold = 50))) == d)
  expect_false(evidence_digest(suppressMessages(
    prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = 60))) == d)
  f <- ex$freqs
  f$frequency[f$marker == "D2S1338" & f$allele == 24] <- 0.05
  expect_false(evidence_digest(suppressMessages(
    prepare_evidence(ex$peaks, f, ex$refs, threshold = 50))) == d)
  expect_error(evidence_digest(ex$peaks), "`evidence` must come from prepare_evidence")
})

test_that("extra sections render data frames, lists of them and text, escaped", {
  html <- report_of(
    deconvolution = data.frame(marker = "VWA", genotype = "14/18", probability = 0.91234567),
    validation = list(`PP plot` = data.frame(quantile = c(0.1, 0.9), observed = c(0.12, 0.88)),
                      `notes` = "all within <bounds>"),
    extra = list(Remarks = "K2 & K3 are siblings"))
  expect_match(html, "<h2>Deconvolution</h2><table>", fixed = TRUE)
  expect_match(html, "<td>14/18</td><td class=\"num\">0.9123</td>", fixed = TRUE)
  expect_match(html, "<h2>Model validation</h2><h3>PP plot</h3><table>", fixed = TRUE)
  expect_match(html, "<p>all within &lt;bounds&gt;</p>", fixed = TRUE)
  expect_match(html, "<h2>Remarks</h2><p>K2 &amp; K3 are siblings</p>", fixed = TRUE)
  expect_false(grepl("Deconvolution", report_of()))
})

test_that("case_report refuses what it cannot report", {
  ex <- example_fits()
  other <- suppressMessages(prepare_evidence(ex$peaks[-1, ], ex$freqs, ex$refs, threshold = 50))
  hd_other <- fit_hypothesis(hypothesis(other, 2, known = "K1"), n_starts = 1, seed = 1)
  f <- tempfile(fileext = ".html")
  cases <- list(
    list(quote(case_report(ex$hp, hd_other, f)), "different evidence"),
    list(quote(case_report(ex$hp, ex$hd$hypothesis, f)), "`hd` must come from fit_hypothesis"),
    list(quote(case_report(ex$hp, ex$hd, c("a", "b"))), "`file` must be one file name"),
    list(quote(case_report(ex$hp, ex$hd, f, deconvolution = 1:3)), "extra section"),
    list(quote(case_report(ex$hp, ex$hd, f, extra = list(1))), "named list"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  expect_false(file.exists(f))
})

test_that("the report opened in headless Chromium shows the LR and both plots", {
  setup <- browser_setup()
  ex <- example_fits()
  file <- file.path(setup$shots, "report.html")
  case_report(ex$hp, ex$hd, file, kit = ex$kit, freq_source = ex$freq_source)
  shot <- file.path(setup$shots, "report.png")
  unlink(shot)
  page <- run_driver(setup, "report.js", c(file, shot))
  lr <- log10_lr(ex$hp, ex$hd)
  expect_equal(page$lr, sprintf("log10 LR = %.3f (LR = %s)", lr, format(10^lr, digits = 3)))
  for (s in c("Hypotheses and convergence", "Log10 likelihood ratio by marker",
              "Observed and expected peak heights", "Reference profiles", evidence_digest(ex$evidence)))
    expect_match(page$text, s, fixed = TRUE)
  expect_equal(nrow(page$images), 2)
  expect_true(all(page$images$complete))
  expect_equal(page$images$width, c(1600, 1600))
  size <- png_size(readBin(shot, "raw", 32))
  expect_equal(size[1], 1280)
  expect_gt(size[2], 2000)                   # the whole page, plots included
})

test_that("where the build has a deconvolution, the report shows its table under Hd", {
  ex <- example_fits()
  dec <- case_deconvolution(ex$hd)
  expect_true(is.data.frame(dec) && nrow(dec) > 0)
  html <- report_of(deconvolution = dec)
  expect_match(html, "<h2>Deconvolution</h2><p>", fixed = TRUE)
  top <- dec[dec$rank == 1, ]
  for (i in seq_len(nrow(top)))
    expect_match(html, sprintf("<td>%s</td><td>%s</td><td class=\"num\">%s</td>", top$marker[i],
                               top$genotype[i], formatC(top$probability[i], digits = 4, format = "fg")),
                 fixed = TRUE)
  expect_null(case_deconvolution(ex$hp))     # Hp has no unknown contributor
})
