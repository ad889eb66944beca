# An unknown contributor who is a relative of a typed person, against
# references written here: the relative's genotype distribution built by
# drawing its alleles (the IBD copies taken from the typed person, the
# others by the sampling formula), and the marker's likelihood summed over
# every genotype combination of the unknowns.

# The probability that the next copy is allele a after the copies `cnt`.
next_copy <- function(f, cnt, fst, a) {
  n <- sum(cnt)
  (cnt[a] * fst + (1 - fst) * f[a]) / (1 + (n - 1) * fst)
}

# The relative's genotype distribution over the rows of the genotype table:
# with k2 the typed genotype r, with k1 one of r's two alleles (each with
# probability 1/2) and one new copy, with k0 two new copies.
relative_distribution <- function(mk, kappa, r, fst, cnt) {
  geno <- mk$geno + 1L
  row_of <- function(a, b) which(geno[, 1] == min(a, b) & geno[, 2] == max(a, b))
  out <- numeric(nrow(geno))
  carriable <- unique(as.vector(geno))
  ri <- geno[r + 1L, ]
  out[r + 1L] <- kappa[3]
  for (i in 1:2) for (x in carriable) {
    k <- row_of(ri[i], x)
    out[k] <- out[k] + kappa[2] * 0.5 * next_copy(mk$freq, cnt, fst, x)
  }
  for (x in carriable) for (y in carriable) {
    after <- cnt
    after[x] <- after[x] + 1
    k <- row_of(x, y)
    out[k] <- out[k] + kappa[1] * next_copy(mk$freq, cnt, fst, x) * next_copy(mk$freq, after, fst, y)
  }
  out
}

# Probability of an unrelated genotype row after the copies `cnt`.
unrelated_prob <- function(mk, g, fst, cnt) {
  a <- mk$geno[g + 1L, 1] + 1L
  b <- mk$geno[g + 1L, 2] + 1L
  after <- cnt
  after[a] <- after[a] + 1
  p <- next_copy(mk$freq, cnt, fst, a) * next_copy(mk$freq, after, fst, b)
  if (a == b) p else 2 * p
}

with_copies <- function(cnt, mk, g) {
  for (a in mk$geno[g + 1L, ] + 1L) cnt[a] <- cnt[a] + 1
  cnt
}

test_that("a relative's genotype probabilities sum to 1 over the genotypes and follow the draws", {
  ev <- random_evidence(5)
  for (fst in c(0, 0.01, 0.03)) for (rel in kestrova:::relationships$relationship) {
    # Pooled, so that the positions carry the whole frequency mass.
    h <- hypothesis(ev, 2, fst = fst, pool = TRUE, relative = list(of = "K1", relationship = rel))
    for (mk in h$markers) {
      r <- mk$known[["K1"]]
      w <- kestrova:::relative_genotype_prob(mk, h$spec$relative$kappa, r, fst)
      expect_equal(sum(w), 1, tolerance = 1e-12, info = paste(rel, fst, mk$marker))
      expect_equal(w, relative_distribution(mk, h$spec$relative$kappa, r, fst, mk$count),
                   tolerance = 1e-12, info = paste(rel, fst, mk$marker))
    }
  }
})

# Per-marker likelihood of Hd (U1 unrelated, U2 a relative of K2) summed over
# every pair of genotypes: the peaks' likelihood of each pair with both
# contributors as typed persons carrying it.
brute_force_relative <- function(ev, par, kappa, fst, engine) {
  known <- hypothesis(ev, 2, known = c("K1", "K2"), engine = engine)
  plain <- hypothesis(ev, 2, engine = engine, fst = fst)
  vapply(seq_along(plain$markers), function(m) {
    mk <- plain$markers[[m]]
    r <- mk$known[["K2"]]
    cnt <- mk$count
    # The typed relative's alleles are always among those counted.
    if (!"K2" %in% ev$coancestry) cnt <- with_copies(cnt, mk, r)
    w <- relative_distribution(mk, kappa, r, fst, cnt)
    rows <- seq_len(nrow(mk$geno)) - 1L
    total <- 0
    for (g2 in rows[w > 0]) for (g1 in rows) {
      peaks <- kestrova:::marker_loglik(known, par, m, persons = c(K1 = g1, K2 = g2))
      total <- total + w[g2 + 1L] * unrelated_prob(mk, g1, fst, with_copies(cnt, mk, g2)) * exp(peaks)
    }
    log(total)
  }, 1)
}

test_that("likelihoods against relatives equal sums over genotype pairs in both engines", {
  ev <- random_evidence(7)
  par <- list(mx = c(0.65, 0.35), mu = 900, scale = 12, stutter = 0.06)
  cases <- expand.grid(kappa = c("parent_child", "full_sib", "custom"), fst = c(0, 0.03),
                       engine = c("allelewise", "enumerate"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    given <- if (cs$kappa == "custom") list(of = "K2", kappa = c(0.2, 0.3, 0.5))
             else list(of = "K2", relationship = cs$kappa)
    h <- hypothesis(ev, 2, engine = cs$engine, fst = cs$fst, relative = given)
    got <- attr(loglik_hypothesis(h, par), "per_marker")
    want <- brute_force_relative(ev, par, h$spec$relative$kappa, cs$fst, cs$engine)
    # The enumerating engine pools the alleles outside the profile, the
    # allele-wise sum does not; each against its own sum.
    # Relative error of the likelihoods below 1e-10.
    expect_lt(max(abs(unname(got) - want)), 1e-10, label = paste(cs, collapse = " "))
  }
  # Coancestry counts that leave the typed relative out: its alleles are
  # counted all the same.
  ev1 <- suppressMessages(prepare_evidence(ev$input$peaks, ev$input$freqs, ev$input$refs,
                                           threshold = 50, coancestry = "K1"))
  h <- hypothesis(ev1, 2, fst = 0.03, relative = list(of = "K2", relationship = "full_sib"))
  got <- attr(loglik_hypothesis(h, par), "per_marker")
  want <- brute_force_relative(ev1, par, h$spec$relative$kappa, 0.03, "allelewise")
  expect_lt(max(abs(unname(got) - want)), 1e-10)
})

test_that("the relative's genotype posterior uses its genotype weights", {
  ev <- random_evidence(7)
  par <- list(mx = c(0.65, 0.35), mu = 900, scale = 12, stutter = 0.06)
  fst <- 0.02
  h <- hypothesis(ev, 2, fst = fst, relative = list(of = "K2", relationship = "full_sib"))
  known <- hypothesis(ev, 2, known = c("K1", "K2"))
  post <- kestrova:::genotype_posteriors(h, par)
  expect_named(post, c("U1", "relative of K2"))
  mk <- h$markers[[1]]
  cnt <- mk$count
  w <- relative_distribution(mk, h$spec$relative$kappa, mk$known[["K2"]], fst, cnt)
  rows <- seq_len(nrow(mk$geno)) - 1L
  joint <- vapply(rows, function(g2) sum(vapply(rows, function(g1)
    w[g2 + 1L] * unrelated_prob(mk, g1, fst, with_copies(cnt, mk, g2)) *
      exp(kestrova:::marker_loglik(known, par, 1, persons = c(K1 = g1, K2 = g2))), 1)), 1)
  expect_equal(unname(post[["relative of K2"]][[1]]), joint / sum(joint), tolerance = 1e-10)
  expect_equal(sum(post[["U1"]][[1]]), 1, tolerance = 1e-10)
})

test_that("a hypothesis with a relative is labelled, rebuilt from its recipe and refuses what it cannot be", {
  ev <- random_evidence(3)
  h <- hypothesis(ev, 3, fst = 0.01, relative = list(of = "K2", relationship = "half_sib"))
  expect_equal(kestrova:::contributor_labels(h), c("U1", "U2", "relative of K2"))
  expect_output(print(h), "relative of K2")
  again <- eval(parse(text = kestrova:::hypothesis_code(h, "ev")))
  expect_identical(again$spec$relative, h$spec$relative)
  expect_identical(again$markers, h$markers)
  # Unpaired: the hypothesis with a relative is the alternative to one without.
  expect_null(compatible(h, hypothesis(ev, 3, fst = 0.01, known = "K2")))
  expect_error(hypothesis(ev, 2, known = "K2", relative = list(of = "K2", relationship = "full_sib")),
               "K2.*is a contributor")
  expect_error(hypothesis(ev, 2, known = c("K1", "K2"), relative = list(of = "K1", relationship = "full_sib")),
               "contributor")
  expect_error(hypothesis(ev, 2, relative = list(of = "K9", relationship = "full_sib")),
               "relative\\$of.*K9")
  expect_error(hypothesis(ev, 2, relative = list(of = "K1", relationship = "cousin")),
               "relative\\$relationship.*cousin")
  expect_error(hypothesis(ev, 2, relative = list(of = "K1", kappa = c(0.5, 0.4, 0.2))),
               "relative\\$kappa")
  expect_error(hypothesis(ev, 2, relative = list(of = "K1", relationship = "full_sib",
                                                 kappa = c(0, 1, 0))), "not that of relationship")
})

test_that("lr_relatives() tabulates the LR against an unrelated person and each relationship", {
  ev <- random_evidence(11, n_known = 1)
  hp <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2, seed = 1)
  hd <- fit_hypothesis(hypothesis(ev, 2), n_starts = 2, seed = 1)
  tab <- lr_relatives(hp, hd, of = "K1",
                      relationships = list(parent_child = "parent_child", identical = c(0, 0, 1)))
  expect_s3_class(tab, c("kestrova_lr_relatives", "data.frame"))
  expect_equal(tab$relationship, c("unrelated", "parent_child", "identical"))
  expect_equal(tab$log10_lr[1], log10_lr(hp, hd))
  fits <- attr(tab, "fits")
  expect_equal(tab$log10_lr[-1], vapply(fits, function(f) log10_lr(hp, f), 1), ignore_attr = TRUE)
  # An identical twin of K1 explains the profile as well as K1 does, at the
  # same parameters: the fitted maximum is at least hp's.
  expect_gte(as.numeric(fits$identical$loglik), as.numeric(hp$loglik) - 1e-4)
  expect_output(print(tab), "relative of K1")
  expect_identical(class(as.data.frame(tab)), "data.frame")
  expect_error(lr_relatives(hp, hd, of = "K7"), "`of`.*K7")
})

test_that("a profile is not simulated with the relative drawn as an unrelated person", {
  ev <- random_evidence(3)
  h <- hypothesis(ev, 2, relative = list(of = "K2", relationship = "full_sib"))
  par <- list(mx = c(0.6, 0.4), mu = 1000, scale = 15, stutter = 0.05)
  expect_error(simulate_profile(h, par, seed = 1), "relative of K2")
})

test_that("the settings table states the relative in words", {
  ev <- random_evidence(3)
  h <- hypothesis(ev, 2, relative = list(of = "K2", relationship = "full_sib"))
  tab <- kestrova:::spec_table(h$spec, ev)
  expect_identical(tab$value[tab$setting == "relative"],
                   "full_sib of K2 (kappa 0.25, 0.5, 0.25)")
  expect_false("relative" %in% kestrova:::spec_table(hypothesis(ev, 2)$spec, ev)$setting)
})

test_that("at a marker where the typed person is untyped the relative is an unrelated person", {
  ev0 <- random_evidence(7)
  refs <- ev0$input$refs
  refs <- refs[!(refs$person == "K2" & refs$marker == "B"), ]
  ev <- suppressMessages(prepare_evidence(ev0$input$peaks, ev0$input$freqs, refs, threshold = 50))
  par <- list(mx = c(0.65, 0.35), mu = 900, scale = 12, stutter = 0.06)
  rel <- attr(loglik_hypothesis(hypothesis(ev, 2, fst = 0.02, relative = list(of = "K2", relationship = "parent_child")), par), "per_marker")
  plain <- attr(loglik_hypothesis(hypothesis(ev, 2, fst = 0.02), par), "per_marker")
  expect_equal(rel[2], plain[2])
  expect_gt(abs(rel[1] - plain[1]), 1e-3)
})
