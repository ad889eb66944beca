# Evidence preparation on a two-marker fixture checked by hand.
#
# TH01, table 6 .2, 7 .2, 8 .1, 9 .1, 9.3 .3, 10 .1; peaks 7 (600), 9.3 (500),
# 8 (55) and 6 (30, below the threshold 50); S is 7/9.3, V is 9.3/9.3.
#   named alleles 7, 8, 9.3 (frequencies .2, .1, .3), pooled 1 - .6 = .4;
#   stutter products: 7 -> 6 and 9.3 -> 8.3 are not named, so they get
#   stutter-only positions; 8 -> 7 is a position.
#   positions 6*, 7, 8, 8.3*, 9.3, other (* stutter-only)
#   stutter (1-based)  0, 1, 2, 0, 4, 0
#   genotypes over 7, 8, 9.3, other (0-based 1, 2, 4, 5), 10 pairs.
# D8, table 12 .3, 13 .3, 14 .2, 15 .2; peaks 13 (800), 16 (300; not in the
# table, gets the minimum frequency .01); S is 13/14, V is 13/13.
#   named 13, 14, 16 (.3, .2, .01), pooled .49; 13 -> 12 and 16 -> 15 get
#   stutter-only positions, 14 -> 13 is a position.
#   positions 12*, 13, 14, 15*, 16, other; stutter 0, 1, 2, 0, 4, 0.

fixture_peaks <- data.frame(marker = c("TH01", "TH01", "TH01", "TH01", "D8", "D8"),
                            allele = c("7", "9.3", "8", "6", "13", "16"),
                            height = c(600, 500, 55, 30, 800, 300))
fixture_freqs <- data.frame(marker = rep(c("TH01", "D8"), c(6, 4)),
                            allele = c("6", "7", "8", "9", "9.3", "10", "12", "13", "14", "15"),
                            frequency = c(.2, .2, .1, .1, .3, .1, .3, .3, .2, .2))
fixture_refs <- data.frame(person = c("S", "V", "S", "V"),
                           marker = c("TH01", "TH01", "D8", "D8"),
                           allele1 = c("9.3", "9.3", "14", 13), allele2 = c("7", "9.3", "13", 13))

test_that("the two-marker fixture gives the hand-checked positions, tables and counts", {
  expect_message(
    expect_message(ev <- prepare_evidence(fixture_peaks, fixture_freqs, fixture_refs,
                                          threshold = 50, min_freq = 0.01),
                   "TH01 6 (30)", fixed = TRUE),
    "minimum frequency 0.01: D8 16", fixed = TRUE)
  expect_identical(names(ev$markers), c("TH01", "D8"))
  expect_identical(ev$persons, c("S", "V"))
  geno_rows <- rbind(c(1, 1), c(1, 2), c(1, 4), c(1, 5), c(2, 2), c(2, 4), c(2, 5),
                     c(4, 4), c(4, 5), c(5, 5))
  hw <- function(f) ifelse(geno_rows[, 1] == geno_rows[, 2], f[geno_rows[, 1] + 1]^2,
                           2 * f[geno_rows[, 1] + 1] * f[geno_rows[, 2] + 1])

  th <- ev$markers$TH01
  expect_identical(th$alleles, c("6", "7", "8", "8.3", "9.3", "other"))
  expect_identical(th$type, c("stutter", "allele", "allele", "stutter", "allele", "pooled"))
  expect_equal(th$freq, c(0, .2, .1, 0, .3, .4), tolerance = 1e-12)
  expect_identical(th$stutter, c(0L, 1L, 2L, 0L, 4L, 0L))
  expect_identical(th$obs_allele, c(1L, 4L, 2L))
  expect_identical(th$obs_height, c(600, 500, 55))
  expect_equal(unname(th$geno), matrix(as.integer(geno_rows), ncol = 2))
  expect_equal(th$geno_prob, c(.04, .04, .12, .16, .01, .06, .08, .09, .24, .16),
               tolerance = 1e-12)
  expect_equal(sum(th$geno_prob), 1, tolerance = 1e-12)
  # S = 7/9.3 is row (1, 4), V = 9.3/9.3 row (4, 4); rows are 0-based.
  expect_identical(th$known, c(S = 2L, V = 7L))
  expect_identical(th$count, c(0L, 1L, 0L, 0L, 3L, 0L))
  expect_identical(th$n_count, 4L)

  d8 <- ev$markers$D8
  expect_identical(d8$alleles, c("12", "13", "14", "15", "16", "other"))
  expect_identical(d8$stutter, c(0L, 1L, 2L, 0L, 4L, 0L))
  expect_equal(d8$freq, c(0, .3, .2, 0, .01, .49), tolerance = 1e-12)
  expect_identical(d8$obs_allele, c(1L, 4L))
  expect_equal(d8$geno_prob, hw(d8$freq), tolerance = 1e-12)
  expect_identical(d8$known, c(S = 1L, V = 0L))
  expect_identical(d8$count, c(0L, 3L, 1L, 0L, 0L, 0L))
})

test_that("bad evidence is refused with a clear error", {
  cases <- list(
    list(peaks = transform(fixture_peaks, height = replace(height, 2, -5)),
         msg = "negative height (-5 at TH01 allele 9.3)"),
    list(freqs = transform(fixture_freqs, frequency = replace(frequency, 1, 0.5)),
         msg = "frequencies of marker TH01 in `freqs` sum to 1.3, more than 1"),
    list(freqs = fixture_freqs[fixture_freqs$marker != "D8", ],
         msg = "marker D8 of the profile not in `freqs`"),
    list(peaks = rbind(fixture_peaks, fixture_peaks[1, ]), msg = "lists TH01 allele 7 twice"),
    list(peaks = fixture_peaks[c("marker", "allele")], msg = "`peaks` lacks the column height"),
    list(refs = transform(fixture_refs, allele2 = replace(allele2, 1, NA)),
         msg = "`refs` has a missing allele"))
  for (case in cases) {
    args <- list(peaks = fixture_peaks, freqs = fixture_freqs, refs = fixture_refs,
                 threshold = 50)
    args[names(case)[names(case) != "msg"]] <- case[names(case) != "msg"]
    expect_error(suppressMessages(do.call(prepare_evidence, args)), case$msg, fixed = TRUE,
                 info = case$msg)
  }
})

test_that("a marker whose whole table is named has no pooled allele and rescaled frequencies", {
  # Every allele of the table is observed and one more is missing from it:
  # the minimum frequency lifts the total above 1, so the frequencies are
  # scaled back to 1 and nothing is left for a pooled allele.
  # 11 is listed with frequency 0, which a seen allele cannot have.
  peaks <- data.frame(marker = "TPOX", allele = c("8", "9", "11"), height = c(500, 400, 300))
  freqs <- data.frame(marker = "TPOX", allele = c("8", "9", "11"), frequency = c(0.6, 0.4, 0))
  expect_message(ev <- prepare_evidence(peaks, freqs, threshold = 50, min_freq = 0.05),
                 "TPOX 11", fixed = TRUE)
  mk <- ev$markers$TPOX
  expect_identical(mk$alleles, c("7", "8", "9", "10", "11"))
  expect_false("pooled" %in% mk$type)
  expect_equal(mk$freq, c(0, 0.6, 0.4, 0, 0.05) / 1.05, tolerance = 1e-12)
  expect_equal(sum(mk$geno_prob), 1, tolerance = 1e-12)
  expect_identical(nrow(mk$geno), 6L)   # pairs of 8, 9, 11
  expect_length(mk$known, 0)   # no typed persons
})
