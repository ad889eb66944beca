# Allele counts from the databases' files, the minimum frequency 5/2N and
# the lower bound of the LR for the sampling uncertainty of the frequencies.

extdata <- function(f) system.file("extdata", f, package = "kestrova")

test_that("read_frequencies() keeps the allele counts a file gives, or those of a size n", {
  uk <- read_frequencies(extdata("UKCaucasian_freqs.csv"))
  raw <- utils::read.csv(extdata("UKCaucasian_freqs.csv"), colClasses = "character")
  expect_equal(uk$count, as.numeric(raw$counts))

  esx <- read_frequencies(extdata("strvalidator_database_ESX17Hill_SGMNorway.txt"),
                          population = "ESX 17 Hill")
  db <- utils::read.delim(extdata("strvalidator_database_ESX17Hill_SGMNorway.txt"),
                          check.names = FALSE, colClasses = "character")
  db <- db[db$Database == "ESX 17 Hill", ]
  at <- match(paste(esx$marker, esx$allele), paste(rep(names(db), each = nrow(db)), db$Allele))
  n_person <- as.numeric(rep(db$N, ncol(db))[at])
  expect_false(anyNA(n_person))
  expect_equal(esx$count, esx$frequency * 2 * n_person)

  one <- read_frequencies(extdata("UKCaucasian_freqs.csv"), n = 150)
  expect_equal(one$count, one$frequency * 300)
  sizes <- setNames(seq_along(unique(uk$marker)) * 100, unique(uk$marker))
  per <- read_frequencies(extdata("UKCaucasian_freqs.csv"), n = sizes)
  expect_equal(per$count, per$frequency * 2 * sizes[per$marker], ignore_attr = TRUE)
  expect_error(read_frequencies(extdata("UKCaucasian_freqs.csv"), n = -3), "`n`.*-3")
  expect_error(read_frequencies(extdata("UKCaucasian_freqs.csv"), n = sizes[-1]),
               "`n` gives no database size for marker CSF1PO")
})

# A two-marker case whose database of 100 persons lacks allele 16 at B,
# which K1, the person of interest, carries.
counted_case <- function(min_freq = "5/2N") {
  freqs <- data.frame(marker = rep(c("A", "B"), c(5, 4)),
                      allele = c("8", "9", "10", "11", "12", "12", "13", "14", "15"),
                      count = c(20, 60, 70, 40, 10, 50, 80, 46, 24))
  freqs$frequency <- freqs$count / 200
  refs <- data.frame(person = c("K1", "K1", "K2", "K2"), marker = c("A", "B", "A", "B"),
                     allele1 = c("8", "13", "9", "12"), allele2 = c("11", "16", "10", "14"))
  peaks <- data.frame(marker = c("A", "A", "A", "A", "B", "B", "B", "B"),
                      allele = c("8", "9", "10", "11", "12", "13", "14", "16"),
                      height = c(900, 400, 380, 950, 420, 1000, 390, 880))
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50, min_freq = min_freq))
  list(ev = ev, freqs = freqs)
}

test_that("min_freq = \"5/2N\" gives 5 copies of the marker's database", {
  cs <- counted_case()
  mk <- cs$ev$markers$B
  expect_equal(mk$freq[mk$alleles == "16"], 5 / 200)
  expect_error(suppressMessages(prepare_evidence(
    data.frame(marker = "A", allele = "7", height = 100),
    data.frame(marker = "A", allele = c("8", "9"), frequency = c(0.5, 0.5)),
    threshold = 50, min_freq = "5/2N")), "read_frequencies\\(\\.\\.\\., n = \\)")
  expect_error(prepare_evidence(data.frame(marker = "A", allele = "8", height = 100),
                                data.frame(marker = "A", allele = "8", frequency = 1),
                                threshold = 50, min_freq = "1/N"), "`min_freq`.*1/N")
})

test_that("the draws' Dirichlet concentrations are the counts plus the documented prior", {
  cs <- counted_case()
  # Pooled: allele 16 keeps the frequency 5/2N (unpooled, the whole table
  # is scaled back to sum to 1).
  h <- hypothesis(cs$ev, 2, known = "K1", pool = TRUE)
  conc <- kestrova:::interval_concentrations(h, h)
  # Database copies + 1, plus one copy per allele of K1 (A 8/11, B 13/16)
  # and of K2 (A 9/10, B 12/14); allele 16, absent, 2N f_min = 5 and K1's.
  expect_equal(unname(conc$A[c("8", "9", "10", "11", "12")]), c(20, 60, 70, 40, 10) + 1 + c(1, 1, 1, 1, 0))
  f16 <- h$markers$B$freq[h$markers$B$alleles == "16"]
  expect_equal(200 * f16, 5)
  expect_equal(unname(conc$B[c("12", "13", "14", "15", "16")]), c(50, 80, 46, 24, 0) + c(1, 1, 1, 1, 5) + c(1, 1, 1, 0, 1))
})

test_that("lr_interval() is reproducible with a seed over any workers, and its bound is below the point", {
  cs <- counted_case()
  hp <- fit_hypothesis(hypothesis(cs$ev, 2, known = c("K1", "K2")), n_starts = 2, seed = 1)
  hd <- fit_hypothesis(hypothesis(cs$ev, 2, known = "K2"), n_starts = 2, seed = 1)
  a <- lr_interval(hp, hd, n = 200, seed = 3)
  b <- lr_interval(hp, hd, n = 200, seed = 3)
  expect_identical(a, b)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  c2 <- lr_interval(hp, hd, n = 200, seed = 3)
  future::plan(old)
  expect_identical(c2$draws, a$draws)
  expect_false(identical(lr_interval(hp, hd, n = 200, seed = 4)$draws, a$draws))
  expect_equal(a$point, log10_lr(hp, hd))
  expect_lte(a$lower, a$point)
  expect_gt(a$se, 0)
  # The allele absent from the database (16 at B) drives the spread: the
  # draws of B alone vary, and the bound stays below the point value.
  expect_gt(stats::sd(a$draws), 0.05)
  expect_output(print(a), "99% one-sided lower bound")
  expect_equal(names(as.data.frame(a)), c("point", "lower", "se", "level", "n", "refit"))
})

test_that("lr_interval() says what it needs", {
  cs <- counted_case()
  hp <- fit_hypothesis(hypothesis(cs$ev, 2, known = c("K1", "K2")), n_starts = 1, seed = 1)
  hd <- fit_hypothesis(hypothesis(cs$ev, 2, known = "K2"), n_starts = 1, seed = 1)
  expect_error(lr_interval(hp, hd, level = 1.2), "`level`.*1.2")
  expect_error(lr_interval(hp, hd, n = 5), "`n`.*5")
  plain <- cs$freqs[c("marker", "allele", "frequency")]
  ev <- suppressMessages(prepare_evidence(cs$ev$input$peaks, plain, cs$ev$input$refs,
                                          threshold = 50))
  hp0 <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K2")), n_starts = 1, seed = 1)
  hd0 <- fit_hypothesis(hypothesis(ev, 2, known = "K2"), n_starts = 1, seed = 1)
  expect_error(lr_interval(hp0, hd0), "no allele counts.*read_frequencies\\(\\.\\.\\., n = \\)")
})

# The drop-out model without heights on three markers where K1 has lost
# an allele at A and B and the alleles 10, 15 and 22 are K2's: under Hd the
# unknown's genotype stays uncertain, so the maximum of the drop-out
# probabilities moves with the frequencies of its alleles.
dropout_case <- function() {
  freqs <- data.frame(marker = rep(c("A", "B", "C"), each = 4),
                      allele = c("8", "9", "10", "11", "12", "13", "14", "15", "20", "21", "22", "23"),
                      count = c(10, 10, 4, 16, 12, 8, 12, 8, 10, 10, 6, 14))
  freqs$frequency <- freqs$count / 40
  refs <- data.frame(person = rep(c("K1", "K2"), each = 3), marker = rep(c("A", "B", "C"), 2),
                     allele1 = c("8", "12", "20", "10", "15", "22"),
                     allele2 = c("9", "13", "21", "11", "14", "23"))
  peaks <- data.frame(marker = c("A", "A", "B", "B", "C", "C", "C"),
                      allele = c("8", "10", "12", "15", "20", "21", "22"), height = 100)
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))
  h <- function(known) hypothesis(ev, 2, known = known, model = "drop", peak = "none")
  list(hp = fit_hypothesis(h(c("K1", "K2")), n_starts = 2, seed = 1),
       hd = fit_hypothesis(h("K1"), n_starts = 2, seed = 1))
}

test_that("lr_interval(refit = TRUE) maximises both hypotheses again at the drawn frequencies", {
  cs <- dropout_case()
  hp <- cs$hp
  hd <- cs$hd
  fixed <- lr_interval(hp, hd, n = 40, seed = 5)
  re <- lr_interval(hp, hd, n = 40, seed = 5, refit = TRUE, refit_starts = 2)
  ll <- re$loglik
  expect_equal(dim(ll), c(40L, 8L))
  # The same drawn frequencies as without refitting: the values at the
  # fitted parameters give the draws of the default.
  expect_equal(unname((ll[, "hp_fixed"] - ll[, "hd_fixed"]) / log(10)), fixed$draws,
               tolerance = 1e-12)
  # Hp names both contributors: its likelihood does not depend on the
  # frequencies, and its maximum stays where the fit found it.
  expect_equal(unname(ll[, "hp_fixed"]), rep(as.numeric(hp$loglik), 40), tolerance = 1e-10)
  expect_lt(max(ll[, "hp_refit"] - ll[, "hp_fixed"]), 1e-6)
  # A refitted maximum is never below the value at the fitted parameters.
  for (h in c("hp", "hd"))
    expect_true(all(ll[, paste0(h, "_refit_penalised")] >= ll[, paste0(h, "_fixed_penalised")] - 1e-12))
  # Hd's unknown moves with the frequencies: refitting raises it at some draws.
  expect_gt(max(ll[, "hd_refit"] - ll[, "hd_fixed"]), 0.01)
  expect_equal(re$draws, unname((ll[, "hp_refit"] - ll[, "hd_refit"]) / log(10)))
  # Hd only rises and Hp stays: each refitted draw is at most the draw at
  # the fitted parameters, so is the bound, and it is below the point value.
  expect_true(all(re$draws <= fixed$draws + 1e-6))
  expect_lte(re$lower, fixed$lower + 1e-6)
  expect_lte(re$lower, re$point)
  expect_identical(lr_interval(hp, hd, n = 40, seed = 5, refit = TRUE, refit_starts = 2)$draws,
                   re$draws)
  expect_output(print(re), "both fits refitted at each draw")
  expect_true(as.data.frame(re)$refit)
  expect_error(lr_interval(hp, hd, refit = NA), "`refit`.*NA")
  expect_error(lr_interval(hp, hd, refit = TRUE, refit_starts = 0), "`refit_starts`")
})
