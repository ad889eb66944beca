# Deconvolution against enumeration of all genotype combinations, and on
# MC15 against the typed persons.

# Posterior genotype probabilities of the open contributors by brute force:
# every combination of their genotypes with all contributors held, times
# the joint probability of the combination (drawn in contributor order by
# the sampling formula after the typed persons' alleles when fst > 0).
brute_posteriors <- function(hyp, par, m) {
  a <- hyp$args[[m]]
  open <- which(a$knownGeno < 0)
  G <- a$nGeno
  geno <- matrix(a$genoAllele, ncol = 2) + 1L
  grid <- as.matrix(expand.grid(rep(list(seq_len(G) - 1L), length(open))))
  param <- as.double(kestrova:::native_param(hyp, par))
  joint <- apply(grid, 1, function(g) {
    h <- hyp
    h$args[[m]]$knownGeno[open] <- as.integer(g)
    count <- a$alleleCount
    n <- a$nAlleleCount
    prior <- 1
    for (r in g) {
      al <- geno[r + 1L, ]
      p <- 1
      for (x in al) {
        p <- p * if (a$fst > 0) (count[x] * a$fst + (1 - a$fst) * a$alleleFreq[x]) /
          ((n - 1) * a$fst + 1) else a$alleleFreq[x]
        count[x] <- count[x] + 1L
        n <- n + 1L
      }
      prior <- prior * p * if (al[1] != al[2]) 2 else 1
    }
    kestrova:::marker_lik(h, m, param, par) * prior
  })
  total <- kestrova:::marker_lik(hyp, m, param, par)
  list(total = total, enumerated = sum(joint),
       post = lapply(seq_along(open), function(j) tapply(joint, grid[, j], sum) / total))
}

test_that("posteriors match enumeration of all combinations to 1e-10", {
  ev <- mc15_evidence(markers = c("D8S1179", "TH01"))
  cases <- list(
    list(model = "stutter", fst = 0, known = "K1", C = 3,
         par = list(mx = c(0.6, 0.3, 0.1), mu = 1800, scale = 40, stutter = 0.08)),
    list(model = "stutter", fst = 0.03, known = "K1", C = 3,
         par = list(mx = c(0.6, 0.3, 0.1), mu = 1800, scale = 40, stutter = 0.08)),
    list(model = "stutter", fst = 0.02, known = character(), C = 2,
         par = list(mx = c(0.8, 0.2), mu = 1800, scale = 40, stutter = 0.1)),
    list(model = "drop", fst = 0.05, known = "K3", C = 3,
         par = list(mx = c(0.2, 0.5, 0.3), scale = 0.02, dropout = c(0.05, 0.1, 0.3))))
  for (cs in cases) {
    hyp <- hypothesis(ev, cs$C, known = cs$known, model = cs$model, fst = cs$fst)
    fit <- structure(list(hypothesis = hyp, par = cs$par), class = "kestrova_fit")
    d <- deconvolve(fit, top = 5)
    for (m in seq_along(hyp$args)) {
      b <- brute_posteriors(hyp, cs$par, m)
      expect_equal(b$enumerated, b$total, tolerance = 1e-10)
      open <- names(d$posteriors)[!vapply(d$posteriors, function(p) is.null(p[[m]]), TRUE)]
      expect_length(open, length(b$post))
      for (j in seq_along(open))
        expect_equal(unname(d$posteriors[[open[j]]][[m]]), as.vector(b$post[[j]]),
                     tolerance = 1e-10, info = paste(cs$model, cs$fst, m, open[j]))
    }
    # The table: ranks by decreasing probability, the ratio to the next.
    t <- as.data.frame(d)
    one <- t[t$contributor == t$contributor[1] & t$marker == t$marker[1], ]
    expect_true(all(diff(one$probability) <= 0))
    expect_equal(one$ratio_to_next[-nrow(one)], one$probability[-nrow(one)] / one$probability[-1])
  }
})

test_that("MC15 with two unknowns: the major is K1, the minor K3 where the peaks say so", {
  ev <- mc15_evidence()
  fit <- fit_hypothesis(hypothesis(ev, 2), n_starts = 3, seed = 1)
  d <- deconvolve(fit)
  # Unknown contributors are labelled by decreasing proportion.
  expect_gt(fit$par$mx[1], fit$par$mx[2])
  major <- "U1"
  minor <- "U2"
  label <- function(k) vapply(fit$hypothesis$markers, function(mk)
    kestrova:::genotype_labels(mk)[mk$known[[k]] + 1L], "")
  expect_equal(d$profiles[[major]]$genotypes, label("K1"))
  expect_true(all(d$profiles[[major]]$probabilities > 0.99))
  expect_gt(d$profiles[[major]]$probability, 0.99)
  # On D8S1179, FGA and VWA a minor peak that neither K1 nor K3 explains
  # (14 at 58 RFU, 21 at 52, 16 at 163; K2 carries all three) makes a
  # genotype with that allele the minor's most probable; on D2S1338 K3's
  # 16 is in K1's 17 stutter position and 17/other is about as likely.
  determined <- c("D3S1358", "D16S539", "D18S51", "D19S433", "D21S11", "TH01")
  expect_equal(d$profiles[[minor]]$genotypes[determined], label("K3")[determined])
  expect_output(print(d), "most probable profile")
})

test_that("deconvolution errors and a fit without open contributors", {
  ev <- mc15_evidence(markers = "TH01")
  fit <- structure(list(hypothesis = hypothesis(ev, 2, known = c("K1", "K3")),
                        par = list(mx = c(0.8, 0.2), mu = 1800, scale = 40, stutter = 0.1)),
                   class = "kestrova_fit")
  d <- deconvolve(fit)
  expect_equal(nrow(as.data.frame(d)), 0)
  expect_output(print(d), "every contributor's genotype is known")
  expect_error(deconvolve(list()), "`fit` must come from fit_hypothesis")
  expect_error(deconvolve(fit, top = 0), "`top` must be at least 1")
  expect_error(kestrova:::clamped_marker_loglik(fit$hypothesis, fit$par, 1, 1, 0),
               "contributor 1 has a known genotype")
})

test_that("expected heights past the combination limit take each contributor's mode", {
  ev <- mc15_evidence(markers = c("D3S1358", "FGA"))
  fit <- structure(list(hypothesis = hypothesis(ev, 3, known = "K1", engine = "enumerate"),
                        par = list(mx = c(0.7, 0.25, 0.05), mu = 1800, scale = 40,
                                   stutter = 0.1)), class = "kestrova_fit")
  joint <- expected_heights(fit)
  modes <- expected_heights(fit, max_combinations = 1)
  d <- deconvolve(fit, top = 1)
  for (m in names(ev$markers)) {
    mk <- ev$markers[[m]]
    g <- d$table$genotype[d$table$marker == m]
    carried <- table(factor(c(mk$alleles[mk$geno[mk$known[["K1"]] + 1, ] + 1],
                              unlist(strsplit(g, "/"))), levels = mk$alleles))
    expect_equal(modes$carried[modes$marker == m], as.vector(carried))
  }
  expect_equal(modes$observed, joint$observed)
})

test_that("deconvolution by the allele-wise sum equals the enumeration on the same positions", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "FGA"))
  par <- list(mx = c(0.7, 0.2, 0.1), mu = 1800, scale = 40, stutter = 0.08)
  for (fst in c(0, 0.02)) {
    fits <- lapply(c("allelewise", "enumerate"), function(engine)
      structure(list(hypothesis = hypothesis(ev, 3, known = "K1", fst = fst, engine = engine,
                                             pool = FALSE), par = par),
                class = "kestrova_fit"))
    expect_identical(fits[[1]]$hypothesis$spec$engine, "allelewise")
    d <- lapply(fits, deconvolve, top = 3)
    for (k in names(d[[2]]$posteriors))
      for (m in names(ev$markers))
        expect_equal(d[[1]]$posteriors[[k]][[m]], d[[2]]$posteriors[[k]][[m]],
                     tolerance = 1e-10, info = paste(fst, k, m))
  }
})
