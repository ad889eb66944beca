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

test_that("a typed person replaced is the hypothesis of the evidence with the person so typed", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "FGA"))
  par <- list(mx = c(0.5, 0.3, 0.2), mu = 1800, scale = 40, stutter = 0.08)
  per_marker <- function(h) attr(loglik_hypothesis(h, par), "per_marker")
  # K3 counted with coancestry or not (then its alleles never were in the
  # counts, and replacing it leaves them alone).
  for (coancestry in list(NULL, c("K1", "K2"))) for (fst in c(0, 0.03)) {
    ev_c <- suppressMessages(prepare_evidence(ev$input$peaks, ev$input$freqs, ev$input$refs,
                                              threshold = 50, coancestry = coancestry))
    hyps <- engine_pair(ev_c, 3, c("K1", "K3"), fst)
    hd <- hypothesis(ev_c, 3, known = "K1", fst = fst, pool = FALSE)
    old <- vapply(hyps$enumerate$markers, function(mk) mk$known[["K3"]], 1L)
    new <- withr_seed(5, kestrova:::draw_profiles(hd, 2))[1, ]
    expect_false(identical(unname(old), unname(new)))
    # The reference: the evidence prepared with K3 typed at the drawn genotypes.
    refs <- ev$input$refs
    for (i in seq_along(new)) {
      mk <- hd$markers[[i]]
      at <- refs$person == "K3" & refs$marker == mk$marker
      refs[at, c("allele1", "allele2")] <- as.list(mk$alleles[mk$geno[new[i] + 1L, ] + 1L])
    }
    ev_new <- suppressMessages(prepare_evidence(ev$input$peaks, ev$input$freqs, refs,
                                                threshold = 50, coancestry = coancestry))
    label <- paste("fst", fst, "coancestry", paste(coancestry, collapse = "+"))
    ll <- list()
    for (engine in names(hyps)) {
      replaced <- kestrova:::with_persons(hyps[[engine]], "K3", new)
      direct <- hypothesis(ev_new, 3, known = c("K1", "K3"), fst = fst, engine = engine,
                           pool = FALSE)
      # The same markers (rows, coancestry counts and all) and compiled form.
      expect_identical(replaced$markers, direct$markers, info = label)
      expect_identical(replaced$compiled, direct$compiled, info = label)
      ll[[engine]] <- per_marker(replaced)
      expect_equal(ll[[engine]], per_marker(direct), tolerance = 1e-12, info = label)
      # One marker with the person replaced in the evaluation only.
      one <- vapply(seq_along(new), function(m)
        kestrova:::marker_loglik(hyps[[engine]], par, m, persons = c(K3 = new[m])), 1)
      expect_equal(unname(one), unname(ll[[engine]]), tolerance = 1e-12, info = label)
      # Putting K3 back gives the original hypothesis again, counts and all.
      back <- kestrova:::with_persons(replaced, "K3", old)
      expect_identical(back$markers, hyps[[engine]]$markers, info = label)
      expect_identical(back$compiled, hyps[[engine]]$compiled, info = label)
    }
    expect_equal(ll$allelewise, ll$enumerate, tolerance = 1e-10)
    # The replaced person counts: the values move away from those with K3.
    expect_true(all(abs(ll$allelewise - per_marker(hyps$allelewise)) > 1e-6))
  }
  h <- hypothesis(ev, 3, known = c("K1", "K3"))
  expect_error(kestrova:::marker_loglik(h, par, 1, persons = c(K9 = 0L)),
               "`persons` must name typed persons of the evidence")
  expect_error(kestrova:::marker_loglik(h, par, 1, persons = c(K3 = 1e6)),
               "`persons` must hold genotype rows of marker D3S1358")
})

test_that("each engine's compiled form is one marker's compilation, as the checked wrappers take it", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "FGA"))
  cases <- list(
    list(model = "stutter", peak = "gamma", engine = "enumerate",
         par = list(mx = c(0.6, 0.3, 0.1), mu = 1800, scale = 40, stutter = 0.08)),
    list(model = "stutter", peak = "normal", engine = "allelewise",
         par = list(mx = c(0.6, 0.3, 0.1), mu = 1800, scale = 10, stutter = 0.08)),
    list(model = "drop", peak = "normal", engine = "enumerate",
         par = list(mx = c(0.6, 0.3, 0.1), scale = 0.02, dropout = c(0.05, 0.1, 0.3))),
    list(model = "drop", peak = "none", engine = "allelewise",
         par = list(mx = rep(1 / 3, 3), dropout = c(0.05, 0.1, 0.3))))
  for (cs in cases) for (fst in c(0, 0.02)) {
    h <- hypothesis(ev, 3, known = "K1", model = cs$model, peak = cs$peak, engine = cs$engine,
                    fst = fst)
    info <- paste(cs$model, cs$peak, cs$engine, fst)
    if (cs$engine == "enumerate") {
      order <- if (cs$model == "stutter") kestrova:::stutter_order else kestrova:::drop_order
      check <- if (cs$model == "stutter") kestrova:::check_stutter_args else kestrova:::check_drop_args
      for (a in h$compiled) expect_identical(check(a)[order], a, info = info)
    }
    # The whole hypothesis's values are those of its markers evaluated one
    # by one, each compiled on its own.
    whole <- attr(loglik_hypothesis(h, cs$par), "per_marker")
    one <- vapply(seq_along(h$markers), function(m) kestrova:::marker_loglik(h, cs$par, m), 1)
    expect_identical(unname(one), unname(whole), info = info)
    expect_identical(kestrova:::compile_hypothesis(h), h$compiled, info = info)
  }
})
