# Holding and replacing persons give the same answers whichever engine
# evaluates the hypothesis, on the same allele positions.

engine_pair <- function(ev, nContr, known, fst) {
  lapply(c(allelewise = "allelewise", enumerate = "enumerate"), function(engine)
    hypothesis(ev, nContr, known = known, fst = fst, engine = engine, pool = FALSE))
}

test_that("expected heights of an allele-wise hypothesis equal those by enumeration", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "FGA"))
  par <- list(mx = c(0.6, 0.3, 0.1), mu = 1800, scale = 40, stutter = 0.08)
  for (fst in c(0, 0.02)) {
    hyps <- engine_pair(ev, 3, "K1", fst)
    fits <- lapply(hyps, function(h) structure(list(hypothesis = h, par = par),
                                               class = "kestrova_fit"))
    # The joint mode of the two open contributors, and (past a limit of one
    # combination) each contributor's own mode, summed over the other by the
    # hypothesis's engine.
    for (limit in c(1e5, 1)) {
      aw <- expected_heights(fits$allelewise, max_combinations = limit)
      en <- expected_heights(fits$enumerate, max_combinations = limit)
      expect_identical(aw[c("marker", "allele", "carried")], en[c("marker", "allele", "carried")])
      expect_equal(aw$expected, en$expected, tolerance = 1e-12)
    }
    # The modes are those of the deconvolution: each open contributor's most
    # probable genotype adds its alleles to K1's.
    modes <- expected_heights(fits$allelewise, max_combinations = 1)
    d <- deconvolve(fits$allelewise, top = 1)$table
    for (m in names(hyps$allelewise$markers)) {
      mk <- hyps$allelewise$markers[[m]]
      g <- unlist(strsplit(d$genotype[d$marker == m], "/"))
      k1 <- mk$alleles[mk$geno[mk$known[["K1"]] + 1L, ] + 1L]
      expect_equal(modes$carried[modes$marker == m],
                   as.vector(table(factor(c(k1, g), levels = mk$alleles))))
    }
  }
})

test_that("a person replaced in an allele-wise hypothesis is replaced in what it evaluates", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "FGA"))
  par <- list(mx = c(0.5, 0.3, 0.2), mu = 1800, scale = 40, stutter = 0.08)
  for (fst in c(0, 0.03)) {
    hyps <- engine_pair(ev, 3, c("K1", "K3"), fst)
    hd <- hypothesis(ev, 3, known = "K1", fst = fst, pool = FALSE)
    old <- vapply(hyps$enumerate$args, function(a) a$knownGeno[2], 1L)
    new <- withr_seed(5, kestrova:::draw_profiles(hd, 2))[1, ]
    expect_false(identical(unname(old), unname(new)))
    replaced <- lapply(hyps, kestrova:::replace_person, slot = 2, old = old, new = new)
    ll <- lapply(replaced, function(h) attr(loglik_hypothesis(h, par), "per_marker"))
    expect_equal(ll$allelewise, ll$enumerate, tolerance = 1e-10)
    # The replaced person counts: the values move away from those with K3.
    before <- attr(loglik_hypothesis(hyps$allelewise, par), "per_marker")
    expect_true(all(abs(ll$allelewise - before) > 1e-6))
    # Putting K3 back gives the original hypothesis's values again, counts
    # and all.
    back <- kestrova:::replace_person(replaced$allelewise, 2, new, old)
    expect_equal(attr(loglik_hypothesis(back, par), "per_marker"), before, tolerance = 1e-12)
    expect_identical(back$prep, hyps$allelewise$prep)
  }
})
