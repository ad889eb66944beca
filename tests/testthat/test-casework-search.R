# Database search on MC15: the NIST Caucasians plus K3.

test_that("K3 ranks first among the NIST Caucasians and is refitted to the demo's LR", {
  ev <- mc15_evidence()
  # Pooled positions: an allele of a NIST profile that the UK table lacks is
  # then the pooled allele rather than a marker skipped.
  hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1", pool = TRUE), n_starts = 3, seed = 1)
  hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3"), pool = TRUE), n_starts = 3,
                       seed = 1)
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  db <- rbind(nist_refs(), mc15_refs(case, "K3"))
  s <- database_search(hd, db, refit = 2)
  expect_equal(nrow(s), 362)
  expect_equal(s$person[1], "K3")
  expect_equal(s$rank, 1:362)
  expect_true(all(diff(s$log10_lr) <= 0))
  expect_true(all(s$markers_used == 10 & s$markers_skipped == 0))
  # The refit of K3 is the fit of Hp with K3 known.
  expect_equal(s$log10_lr_refit[1], log10_lr(hp, hd), tolerance = 1e-3)
  expect_true(all(is.na(s$log10_lr_refit[-(1:2)])))
  expect_output(print(s), "database search: 362 reference profiles")
})

test_that("LRs at the Hd parameters are the ratios of the likelihoods at those parameters", {
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  cand <- nist_refs()
  cand <- cand[cand$person %in% unique(cand$person)[c(1, 50, 200)], ]
  # One candidate not typed at one marker: that marker is skipped.
  cand <- cand[!(cand$person == cand$person[1] & cand$marker == "FGA"), ]
  # The candidates typed in the evidence too, so that every allele they
  # carry is a named allele of its markers and Hp can be built directly.
  ev <- mc15_evidence()
  ev <- suppressMessages(prepare_evidence(ev$input$peaks, ev$input$freqs,
                                          rbind(ev$input$refs, cand), threshold = 50))
  for (C in 2:3) {
    # Enumerated on the evidence's own (pooled) positions, so that the
    # explicit likelihoods below can hold a person through the arguments.
    hyp <- hypothesis(ev, C, known = "K1", engine = "enumerate")
    par <- if (C == 2) list(mx = c(0.85, 0.15), mu = 1800, scale = 40, stutter = 0.1)
           else list(mx = c(0.8, 0.15, 0.05), mu = 1800, scale = 40, stutter = 0.1)
    fit <- structure(list(hypothesis = hyp, par = par, start_logliks = 0,
                          loglik = loglik_hypothesis(hyp, par)), class = "kestrova_fit")
    s <- database_search(fit, cand, refit = 0)
    for (p in unique(cand$person)) {
      # Hp: the candidate in each open position in turn; the search's LR is
      # their average, its maximum the best position.
      explicit <- vapply(seq_len(C - 1), function(j) {
        slot <- 1 + j
        ll <- vapply(seq_along(hyp$markers), function(m) {
          rows <- c(ev$markers[[m]]$known[["K1"]], rep(-1L, C - 1))
          rows[slot] <- ev$markers[[m]]$known[[p]]
          log(held_marker_lik(hyp, par, m, rows))
        }, 1)
        (sum(ll) - fit$loglik) / log(10)
      }, 1)
      r <- s[s$person == p, ]
      expect_equal(r$log10_lr_max, max(explicit), tolerance = 1e-8)
      expect_equal(r$log10_lr, log10(mean(10^explicit)), tolerance = 1e-8)
      expect_equal(r$markers_skipped, if (p == cand$person[1]) 1 else 0)
    }
  }
})

test_that("alleles the evidence does not name are read as the pooled allele", {
  ev <- mc15_evidence(markers = "TH01")
  hyp <- hypothesis(ev, 2, known = "K1", pool = TRUE)
  refs <- data.frame(person = c("a", "b", "c", "d"), marker = "TH01",
                     allele1 = c("9.3", "5", "9.30", "5"), allele2 = c("6", "9.3", "9.3", "bogus"))
  rows <- kestrova:::profile_rows(hyp, refs)
  mk <- ev$markers$TH01
  lab <- kestrova:::genotype_labels(mk)[rows[, 1] + 1]
  expect_equal(lab, c("9.3/other", "9.3/other", "9.3/9.3", "other/other"))
  expect_error(database_search(list(), refs), "`hd` must come from fit_hypothesis")
  fit <- structure(list(hypothesis = hyp, par = list(mx = c(0.8, 0.2), mu = 1800, scale = 40,
                                                     stutter = 0.1)), class = "kestrova_fit")
  expect_error(database_search(fit, refs[, 1:3]), "`refs` lacks the column allele2")
  expect_error(database_search(fit, refs, refit = -1), "`refit` must not be negative")
  # A database given as a table holds designations as files must: 9.30 is none.
  expect_error(database_search(fit, refs), "`refs` has \"9.30\" in column allele1, row 3",
               fixed = TRUE)
  refs$allele1[3] <- "9.3"
  expect_error(database_search(fit, rbind(refs, refs)), "two genotypes at marker TH01")
  full <- structure(list(hypothesis = hypothesis(ev, 2, known = c("K1", "K3")), par = fit$par),
                    class = "kestrova_fit")
  expect_error(database_search(full, refs), "no unknown contributor")
})

test_that("on unpooled positions every allele of a reference is placed, and refits type the candidate", {
  ev <- mc15_evidence()
  hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2, seed = 1)
  expect_false(hd$hypothesis$spec$pool)
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  db <- rbind(nist_refs(), mc15_refs(case, "K3"))
  s <- database_search(hd, db, refit = 1)
  # Alleles of NIST profiles that the UK table lacks have no position of
  # their own; the screen reads them as the pooled allele, so no marker of a
  # fully typed profile is skipped.
  expect_true(all(s$markers_skipped == 0))
  expect_identical(s$person[1], "K3")
  hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 2, seed = 1)
  expect_equal(s$log10_lr_refit[1], log10_lr(hp, hd), tolerance = 1e-3)
})
