# Results as a user handles them: plot() of fits, non-contributor tests,
# sensitivity grids and validations, on the current device or into a PNG
# file; as.data.frame() of every result with the columns its help page
# lists; and one label for each unknown contributor in coef(), deconvolve()
# and the prints.

results_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      ev <- mc15_evidence(markers = c("D3S1358", "TH01", "D16S539", "VWA"))
      hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 2, seed = 1)
      hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2, seed = 1)
      cache <<- list(
        ev = ev, hp = hp, hd = hd,
        noncontributor = noncontributor_test(hp, hd, n = 200, fast = TRUE, seed = 2),
        sensitivity = lr_sensitivity(hp, hd, dropin_prob = c(0.01, 0.05), fst = c(0, 0.01)),
        validation = validate_fit(hd, n_boot = 0, seed = 1),
        search = database_search(hd, nist_refs(), refit = 1),
        noc = number_of_contributors(ev, max = 2, n_starts = 1, seed = 1))
    }
    cache
  }
})

# The PNG signature and the width and height of the IHDR chunk.
png_header <- function(file) {
  b <- readBin(file, "raw", 24)
  be32 <- function(x) sum(as.integer(x) * 256^(3:0))
  list(signature = identical(b[1:8], as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a))),
       chunk = rawToChar(b[13:16]), width = be32(b[17:20]), height = be32(b[21:24]))
}

# The size of a PNG of the given size drawn by `draw()` on a device opened
# here and closed after it.
drawn_size <- function(draw, width = 1200, height = 700) {
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f))
  grDevices::png(f, width = width, height = height)
  draw()
  grDevices::dev.off()
  file.size(f)
}

plot_cases <- list(
  list(what = "fit", get = function(fx) fx$hd, width = 1600, height = 900),
  list(what = "noncontributor", get = function(fx) fx$noncontributor, width = 1400, height = 650),
  # Two settings varied: two panels of 500 pixels and the margin.
  list(what = "sensitivity", get = function(fx) fx$sensitivity, width = 1200, height = 600),
  list(what = "validation", get = function(fx) fx$validation, width = 2400, height = 650))

test_that("plot() writes a PNG to a file and returns the file, or draws on the current device", {
  fx <- results_fixture()
  blank <- drawn_size(function() graphics::plot.new())
  for (cs in plot_cases) {
    x <- cs$get(fx)
    file <- tempfile(fileext = ".png")
    devices <- grDevices::dev.list()
    out <- withVisible(plot(x, file = file))
    expect_identical(out$value, file, label = cs$what)
    expect_false(out$visible, label = cs$what)
    # The device the PNG was drawn on is closed again.
    expect_identical(grDevices::dev.list(), devices, label = cs$what)
    h <- png_header(file)
    expect_true(h$signature, label = cs$what)
    expect_identical(h$chunk, "IHDR", label = cs$what)
    expect_equal(c(h$width, h$height), c(cs$width, cs$height), label = cs$what)
    unlink(file)

    # Without a file: the plot on the device that is open, its layout
    # restored, the object returned invisibly.
    drawn <- drawn_size(function() {
      before <- graphics::par("mfrow")
      res <- withVisible(plot(x))
      expect_identical(res$value, x, label = cs$what)
      expect_false(res$visible, label = cs$what)
      expect_identical(graphics::par("mfrow"), before, label = cs$what)
    })
    expect_gt(drawn, 3 * blank, label = cs$what)
  }
  # A fit's plot passes its title and heights on.
  file <- tempfile(fileext = ".png")
  eh <- expected_heights(fx$hd)
  eh <- eh[eh$marker == "TH01", ]
  plot(fx$hd, file = file, heights = eh, main = "TH01 only")
  expect_true(png_header(file)$signature)
  # The functions' own plot arguments go through the same methods.
  nc <- noncontributor_test(fx$hp, fx$hd, n = 20, fast = TRUE, seed = 2, plot = file)
  expect_identical(nc$plot, file)
  expect_true(png_header(file)$signature)
  unlink(file)
})

test_that("as.data.frame() of every result gives the columns its help page lists", {
  fx <- results_fixture()
  cases <- list(
    fit = list(x = fx$hd, columns = c("parameter", "block", "of", "estimate"),
               rows = length(coef(fx$hd))),
    noncontributor = list(x = fx$noncontributor, columns = c("draw", "log10_lr", "at_least_observed"),
                          rows = 200),
    sensitivity = list(x = fx$sensitivity, columns = c("fst", "dropin_prob", "log10_lr"), rows = 4),
    search = list(x = fx$search, columns = c("rank", "person", "log10_lr", "log10_lr_max",
                                             "contributor", "log10_lr_refit", "markers_used",
                                             "markers_skipped"),
                  rows = length(unique(nist_refs()$person))),
    noc = list(x = fx$noc, columns = c("contributors", "loglik", "df", "AIC", "BIC", "min_mx",
                                       "enough_alleles"), rows = 2),
    deconvolution = list(x = deconvolve(fx$hd, top = 2),
                         columns = c("contributor", "marker", "rank", "genotype", "probability",
                                     "ratio_to_next"), rows = 2 * 4),
    validation = list(x = fx$validation,
                      columns = c("marker", "allele", "type", "size", "peak", "height",
                                  "expected", "below", "pit", "upper", "tested", "test_pit",
                                  "test_upper", "test_peak_prob", "test_expected"),
                      rows = nrow(fx$validation$pits),
                      # The share of each marker's likelihood its weighted
                      # combinations carry, by position.
                      attributes = "coverage"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    d <- as.data.frame(cs$x)
    expect_identical(class(d), "data.frame", label = nm)
    expect_named(d, cs$columns, label = nm)
    expect_equal(nrow(d), cs$rows, label = nm)
    # Nothing but a data frame's own attributes: the search and the table
    # of contributors keep the fits and counts as attributes of their own.
    expect_identical(setdiff(names(attributes(d)), c("names", "row.names", "class")),
                     if (is.null(cs$attributes)) character() else cs$attributes, label = nm)
  }
})

test_that("the table of a fit holds its parameters under the labels of coef()", {
  fx <- results_fixture()
  fit <- fx$hd
  d <- as.data.frame(fit)
  expect_identical(d$parameter, c("mx.K1", "mx.U1", "mu", "scale", "stutter"))
  expect_identical(d$block, c("mx", "mx", "mu", "scale", "stutter"))
  expect_identical(d$of, c("K1", "U1", NA, NA, NA))
  expect_identical(d$estimate, c(fit$par$mx, fit$par$mu, fit$par$scale, fit$par$stutter))
  se <- as.data.frame(fit, std_error = TRUE)
  expect_identical(se[names(d)], d)
  expect_true(all(is.finite(se$std_error) & se$std_error > 0))
  # Two proportions summing to 1 have one and the same standard error.
  expect_equal(se$std_error[1], se$std_error[2], tolerance = 1e-6)
  expect_error(as.data.frame(fit, std_error = NA), "`std_error` must be TRUE or FALSE")

  # Names with dots keep everything after the first one as what the
  # parameter belongs to.
  ev <- mc15_evidence(markers = c("TH01", "VWA"))
  h <- hypothesis(ev, 2, known = "K1", stutter = "allele")
  one <- structure(list(hypothesis = h, par = list(mx = c(0.8, 0.2), mu = 1800, scale = 40,
                                                   stutter = c(0.01, 0.008))),
                   class = "kestrova_fit")
  d <- as.data.frame(one)
  expect_identical(d$block, c("mx", "mx", "mu", "scale", "stutter", "stutter"))
  expect_identical(d$of, c("K1", "U1", NA, NA, "intercept", "slope"))
  expect_identical(d$estimate, c(0.8, 0.2, 1800, 40, 0.01, 0.008))
})

test_that("the other tables hold the result's own numbers", {
  fx <- results_fixture()
  nc <- as.data.frame(fx$noncontributor)
  expect_identical(nc$draw, seq_len(200))
  expect_identical(nc$log10_lr, fx$noncontributor$log10_lr)
  expect_identical(mean(nc$at_least_observed), fx$noncontributor$proportion)
  s <- as.data.frame(fx$sensitivity)
  expect_equal(unique(s$dropin_prob), c(0.01, 0.05))
  expect_equal(unique(s$fst), c(0, 0.01))
  expect_equal(s$log10_lr[s$dropin_prob == 0.05 & s$fst == 0], fx$sensitivity$observed,
               tolerance = 1e-3)
  db <- as.data.frame(fx$search)
  expect_identical(db$rank, seq_len(nrow(db)))
  expect_true(all(diff(db$log10_lr) <= 0))
  for (col in names(db)) expect_identical(db[[col]], fx$search[[col]], label = col)
  noc <- as.data.frame(fx$noc)
  expect_identical(noc$contributors, 1:2)
  expect_equal(noc$loglik, vapply(attr(fx$noc, "fits"), function(f) as.numeric(f$loglik), 1),
               ignore_attr = TRUE)
})

test_that("an unknown contributor has one label in coef(), deconvolve() and the prints", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "FGA", "VWA"))
  fit <- fit_hypothesis(hypothesis(ev, 2), n_starts = 2, seed = 1)
  mx <- coef(fit)[c("mx.U1", "mx.U2")]
  expect_gt(mx[[1]], mx[[2]])
  d <- deconvolve(fit, top = 2)
  expect_named(d$posteriors, c("U1", "U2"))
  expect_named(d$profiles, c("U1", "U2"))
  expect_setequal(as.data.frame(d)$contributor, c("U1", "U2"))
  # The first unknown is the major, K1 on every marker.
  k1 <- vapply(fit$hypothesis$markers, function(mk)
    kestrova:::genotype_labels(mk)[mk$known[["K1"]] + 1L], "")
  expect_equal(d$profiles$U1$genotypes, k1)
  expect_output(print(d), "^U1: most probable profile")
  expect_output(print(d), "U2: most probable profile")
  expect_output(print(fit), "2 contributors: U1, U2;")
  one_known <- hypothesis(ev, 2, known = "K1")
  par <- list(mx = c(0.8, 0.2), mu = 1800, scale = 40, stutter = 0.1)
  expect_named(kestrova:::genotype_posteriors(one_known, par), c("K1", "U1"))
  expect_output(print(one_known), "2 contributors: K1, U1;")
  # A hypothesis that cannot explain the peaks names its contributors so too.
  expect_error(fit_hypothesis(hypothesis(ev, 1, dropin_prob = 0)),
               "no genotype combination of the hypothesis \\(U1\\)")
})
