# Priors from single-source profiles with known donors: two samples of the
# ESX17 dilution series (A2 and F2, fixtures/SOURCES) and their references.

dilution <- function() {
  peaks <- suppressMessages(read_peaks(test_path("fixtures", "strvalidator_set3_dilution_genemapper.txt")))
  kept <- peaks[peaks$sample != "02-Neg.ktr.__", ]
  # The off-ladder peaks the reader set aside go with the samples.
  attr(kept, "set_aside") <- attr(peaks, "set_aside")
  list(peaks = kept,
       refs = suppressMessages(read_references(test_path("fixtures", "strvalidator_ref3_references.txt"))),
       freqs = read_frequencies(system.file("extdata", "strvalidator_database_ESX17Hill_SGMNorway.txt",
                                            package = "kestrova"), population = "ESX 17 Hill"))
}

test_that("calibrate_priors() leaves out disagreeing markers and fits the blocks' hyperparameters", {
  d <- dilution()
  pk <- d$peaks
  # F2's reference is 17/17 at D1S1656, but beside the 17 the profile has an
  # off-ladder peak of the same height (set aside by the reader). A2 is
  # 15/16 at D3S1358: its 15 renamed 18 disagrees; its 16 at D18S51 (15/16)
  # removed is drop-out and keeps the marker.
  a2 <- pk$sample == "03-A2.1"
  pk$allele[a2 & pk$marker == "D3S1358" & pk$allele == "15"] <- "18"
  pk <- pk[!(a2 & pk$marker == "D18S51" & pk$allele == "16"), ]
  expect_message(pr <- calibrate_priors(pk, d$refs, d$freqs, threshold = 50, seed = 1),
                 "left out 2 markers .*03-A2.1 D3S1358 \\(peak 18 of 18196 RFU at no allele of the donor \\(15/16\\)\\).*28-F2.1 D1S1656 \\(peak OL of 2962 RFU")
  lo <- attr(pr, "left_out")
  expect_identical(lo$marker, c("D3S1358", "D1S1656"))
  est <- attr(pr, "estimates")
  expect_identical(est$donor, c("A2", "F2"))
  expect_identical(est$n_markers, c(15L, 15L))
  # The first sample's estimates are those of its own fit without D3S1358.
  a2 <- pk[pk$sample == "03-A2.1" & pk$marker != "D3S1358", c("marker", "allele", "height")]
  ev <- suppressMessages(prepare_evidence(a2, d$freqs, d$refs[d$refs$person == "A2" & d$refs$marker != "D3S1358", ],
                                          threshold = 50))
  own <- fit_hypothesis(hypothesis(ev, 1, known = "A2"), n_starts = 2, seed = 2)
  expect_equal(est$mu[1], own$par$mu, tolerance = 1e-3)
  expect_equal(pr$mu[["meanlog"]], mean(log(est$mu)))
  expect_equal(pr$mu[["sdlog"]], sd(log(est$mu)))
  # Beta by moments: the mean of the two stutter proportions is kept.
  expect_equal(pr$stutter[["shape1"]] / sum(pr$stutter), mean(est$stutter))
  # The prior goes into a hypothesis, without the calibration's records.
  hyp <- hypothesis(ev, 1, known = "A2", prior = pr)
  expect_null(attr(hyp$spec$prior, "estimates"))
  expect_equal(unclass(hyp$spec$prior)$scale, pr$scale)
  expect_output(print(pr), "from: calibrate_priors\\(\\): 2 single-source profiles of 2 donors")

  expect_error(calibrate_priors(pk[pk$sample == "03-A2.1", ], d$refs, d$freqs, threshold = 50),
               "at least 2 samples")
  expect_error(calibrate_priors(pk, d$refs, d$freqs, threshold = 50, donors = c("03-A2.1" = "A2")),
               "no donor for the sample 28-F2.1")
  renamed <- pk
  renamed$sample[renamed$sample == "28-F2.1"] <- "28-X.1"
  expect_error(calibrate_priors(renamed, d$refs, d$freqs, threshold = 50),
               "the sample 28-X.1 names none of the references: give `donors`")
})
