# The number of contributors by the marginal likelihood and the LR over
# numbers of contributors, against hand computations: from given log10
# marginal likelihoods, and on a small real case against quadrature.

noc_case <- function(markers = c("D3S1358", "TH01", "D8S1179")) {
  mc15_evidence(markers = markers)
}

drop_hyp <- function(ev, C, known, ...) {
  hypothesis(ev, C, known = known, model = "drop", peak = "none", ...)
}

# A fit that carries a given marginal likelihood and Monte Carlo error: the
# combination reads nothing else of it.
given_fit <- function(hyp, m, se) {
  structure(list(hypothesis = hyp, integrated = list(log10_marginal = m, se = se,
                                                     method = "importance sampling")),
            class = "kestrova_fit")
}

# log10 of sum_n P(n) 10^m_n over the n that H allows (at least k, the
# persons H names), the prior scaled to sum to 1 over all n.
hand_marginal <- function(m, prior, k) {
  prior <- prior / sum(prior)
  ok <- as.numeric(names(prior)) >= k & prior > 0
  p <- prior[ok]
  log10(sum(p * 10^m[names(p)]))
}

# The delta-method error from numerical derivatives of the hand formula.
hand_se <- function(m, se, prior, k) {
  g <- vapply(names(m), function(n) {
    h <- 1e-6
    up <- m; up[n] <- up[n] + h
    dn <- m; dn[n] <- dn[n] - h
    (hand_marginal(up, prior, k) - hand_marginal(dn, prior, k)) / (2 * h)
  }, 1)
  sqrt(sum(g^2 * se[names(m)]^2))
}

test_that("the LR over numbers of contributors is the ratio of prior-averaged marginal likelihoods", {
  ev <- noc_case()
  # Hp names K1 and K3 (n from 2), Hd names K1 (n from 1).
  m_hp <- c(`2` = -10.2, `3` = -9.5, `4` = -6.9)
  se_hp <- c(`2` = 0.02, `3` = 0.03, `4` = 0.04)
  m_hd <- c(`1` = -21.2, `2` = -13.3, `3` = -8.9, `4` = -8.2)
  se_hd <- c(`1` = 0.01, `2` = 0.02, `3` = 0.025, `4` = 0.03)
  hp <- lapply(names(m_hp), function(n) given_fit(drop_hyp(ev, as.integer(n), c("K1", "K3")),
                                                   m_hp[[n]], se_hp[[n]]))
  # Hd's fits in reverse order: the numbers come from the fits.
  hd <- lapply(rev(names(m_hd)), function(n) given_fit(drop_hyp(ev, as.integer(n), "K1"),
                                                        m_hd[[n]], se_hd[[n]]))
  cases <- list(
    list(prior = c(`1` = 1, `2` = 1, `3` = 1, `4` = 1), what = "uniform over 1 to 4"),
    list(prior = c(`1` = 0.2, `2` = 0.5, `3` = 0.3), what = "uneven over 1 to 3"),
    list(prior = c(`3` = 2, `2` = 5, `1` = 3), what = "unnormalised weights, out of order"),
    list(prior = c(`2` = 0, `3` = 1, `4` = 1), what = "a zero weight"),
    list(prior = c(`1` = 0.9, `2` = 0.05, `4` = 0.05), what = "most mass below the persons Hp names"),
    list(prior = c(`3` = 1), what = "all mass on 3", single = "3"),
    list(prior = c(`2` = 1, `4` = 0), what = "all mass on 2", single = "2"))
  for (cs in cases) {
    r <- lr_over_contributors(hp, hd, n_prior = cs$prior)
    ref <- hand_marginal(m_hp, cs$prior, 2) - hand_marginal(m_hd, cs$prior, 1)
    ref_se <- sqrt(hand_se(m_hp, se_hp, cs$prior, 2)^2 + hand_se(m_hd, se_hd, cs$prior, 1)^2)
    expect_equal(r$log10_lr, ref, tolerance = 1e-12, info = cs$what)
    expect_equal(r$se, ref_se, tolerance = 1e-6, info = cs$what)
    expect_equal(r$log10_hp, hand_marginal(m_hp, cs$prior, 2), tolerance = 1e-12, info = cs$what)
    if (!is.null(cs$single)) {
      n <- cs$single
      expect_equal(r$log10_lr, m_hp[[n]] - m_hd[[n]], tolerance = 1e-12, info = cs$what)
      expect_equal(r$se, sqrt(se_hp[[n]]^2 + se_hd[[n]]^2), tolerance = 1e-12, info = cs$what)
    }
  }
  # Uniform over 1 to 3: the per-n log10 LRs are 3.1 and -0.6, their mean
  # 1.25; the ratio of the averages is about -0.52.
  r <- lr_over_contributors(hp, hd, n_prior = c(`1` = 1, `2` = 1, `3` = 1))
  expect_gt(abs(r$log10_lr - 1.25), 1)
  tab <- as.data.frame(r)
  expect_identical(tab$contributors, 1:3)
  expect_equal(tab$prior, rep(1 / 3, 3))
  expect_equal(tab$log10_hp, c(NA, -10.2, -9.5))
  expect_equal(tab$log10_lr, c(NA, 3.1, -0.6), tolerance = 1e-12)
  expect_output(print(r), "log10 LR: .*Monte Carlo se")
  expect_output(print(r), "Hp names K1, K3: n from 2; Hd names K1: n from 1")
  # A Laplace value (no Monte Carlo error) that carries weight leaves the
  # error unknown.
  hd_lap <- hd
  hd_lap[[2]]$integrated$se <- NA_real_       # n = 3
  expect_true(is.na(lr_over_contributors(hp, hd_lap, c(`2` = 1, `3` = 1))$se))
  expect_false(is.na(lr_over_contributors(hp, hd_lap, c(`2` = 1))$se))
})

test_that("lr_over_contributors() refuses ML fits, mismatched settings and priors it cannot apply", {
  ev <- noc_case()
  fit_at <- function(C, known, m = -10, ...) given_fit(drop_hyp(ev, C, known, ...), m, 0.02)
  hp <- list(fit_at(2, c("K1", "K3")), fit_at(3, c("K1", "K3")))
  hd <- list(fit_at(1, "K1"), fit_at(2, "K1"), fit_at(3, "K1"))
  u <- c(`2` = 1, `3` = 1)
  ml <- hp[[2]]
  ml$integrated <- NULL
  other_ev <- given_fit(drop_hyp(noc_case(c("D3S1358", "TH01")), 4, c("K1", "K3")), -8, 0.02)
  errs <- list(
    list(list(hp, hd), "`n_prior` is missing"),
    list(list(list(hp[[1]], ml), hd, u), "`hp_fits\\[\\[2\\]\\]` is a maximum-likelihood fit"),
    list(list(hp, list(hd[[1]], 3), u), "`hd_fits\\[\\[2\\]\\]` must come from fit_hypothesis\\(\\), not be a numeric"),
    list(list(hp, c(hd, list(fit_at(4, "K1", fst = 0.02))), u),
         "`hd_fits\\[\\[4\\]\\]` and `hd_fits\\[\\[1\\]\\]` are fits of different models \\(fst 0.02 against 0"),
    list(list(c(hp, list(other_ev)), hd, u), "`hp_fits\\[\\[3\\]\\]` and `hd_fits\\[\\[1\\]\\]` are fits of different evidence"),
    list(list(hp, c(hd, list(fit_at(2, "K1"))), u), "`hd_fits` has two fits with 2 contributors"),
    list(list(list(hp[[1]], fit_at(3, c("K1", "K2"))), hd, u),
         "`hp_fits\\[\\[2\\]\\]` names K1, K2 and `hp_fits\\[\\[1\\]\\]` names K1, K3"),
    list(list(hp, hd, c(1, 1)), "`n_prior` must be a numeric vector named by distinct numbers of contributors"),
    list(list(hp, hd, c(`2` = 1, `2.5` = 1)), "`n_prior` must be a numeric vector named by"),
    list(list(hp, hd, c(`2` = -1, `3` = 2)), "`n_prior` must hold finite non-negative weights"),
    list(list(hp, hd, c(`2` = 0, `3` = 0)), "`n_prior` must hold finite non-negative weights, not all 0"),
    list(list(hp, hd, c(`1` = 1)), "`n_prior` puts no mass on 2 or more contributors, the persons `hp_fits` names \\(K1, K3\\)"),
    list(list(hp, hd, c(`2` = 1, `4` = 1)), "`hp_fits` has no fit with 4 contributors"),
    list(list(hp, hd[-1], c(`1` = 1, `2` = 1)), "`hd_fits` has no fit with 1 contributors"),
    list(list(list(), hd, u), "`hp_fits` must be a list of fits"))
  for (e in errs) expect_error(do.call(lr_over_contributors, e[[1]]), e[[2]], info = e[[2]])
  # A prior of the drop-out probabilities that differs is a different model.
  other_prior <- fit_at(3, "K1", prior = model_prior(dropout = c(shape1 = 2, shape2 = 5)))
  expect_error(lr_over_contributors(hp, list(hd[[2]], other_prior), u), "different models \\(prior")
})

test_that("number_of_contributors(method = \"integrate\") gives the posterior of n under its prior", {
  ev <- noc_case()
  run <- function(...) suppressWarnings(number_of_contributors(
    ev, min = 1, max = 3, model = "drop", peak = "none", n_starts = 1, seed = 1,
    method = "integrate", batch = 200, ...))
  tab <- run()
  fits <- attr(tab, "fits")
  m <- vapply(fits, function(f) f$integrated$log10_marginal, 1)
  se <- vapply(fits, function(f) f$integrated$se, 1)
  expect_true(all(vapply(fits, function(f) f$integrated$method, "") == "importance sampling"))
  # Without heights there are no proportions to report.
  expect_identical(tab$min_mx, rep(NA_real_, 3))
  # Each row is the integrated fit of that many unknowns with these settings.
  one <- suppressWarnings(fit_hypothesis(drop_hyp(ev, 2, character()), n_starts = 1, seed = 1,
                                         method = "integrate", batch = 200))
  expect_identical(tab$log10_marginal[2], one$integrated$log10_marginal)
  expect_identical(tab$se[2], one$integrated$se)
  # The posterior by hand, and its error from numerical derivatives.
  post <- function(m, prior) prior * 10^m / sum(prior * 10^m)
  check <- function(tab, prior) {
    expect_equal(tab$prior, prior / sum(prior))
    expect_equal(tab$posterior, unname(post(m, prior)), tolerance = 1e-10)
    J <- vapply(1:3, function(j) {
      up <- m; up[j] <- up[j] + 1e-6
      dn <- m; dn[j] <- dn[j] - 1e-6
      (post(up, prior) - post(dn, prior)) / 2e-6
    }, numeric(3))
    expect_equal(tab$posterior_se, sqrt(as.vector(J^2 %*% se^2)), tolerance = 1e-5)
  }
  check(tab, rep(1, 3))
  # A prior that favours fewer contributors, and one on 2 alone.
  check(run(n_prior = c(`1` = 0.6, `2` = 0.3, `3` = 0.1)), c(0.6, 0.3, 0.1))
  two <- run(n_prior = c(`2` = 1))
  expect_identical(two$posterior, c(0, 1, 0))
  expect_identical(two$posterior_se, c(0, 0, 0))
  # The table serves as the fits of a proposition that names nobody, and
  # one fit as a proposition at one number.
  hp <- suppressWarnings(fit_hypothesis(drop_hyp(ev, 2, "K1"), n_starts = 1, seed = 1,
                                        method = "integrate", batch = 200))
  r <- lr_over_contributors(hp, tab, n_prior = c(`2` = 1))
  expect_equal(r$log10_lr, hp$integrated$log10_marginal - m[["2"]], tolerance = 1e-12)
  expect_identical(r$known_hd, character())
  expect_output(print(tab), "Prior on the number of contributors: uniform over 1, 2, 3")
  expect_output(print(two), "Largest posterior: 2 contributors \\(1,")
  expect_error(run(n_prior = c(`2` = 1, `5` = 1)),
               "`n_prior` puts mass on 5 contributors, which are not fitted \\(`min` to `max` is 1 to 3\\)")
  expect_error(number_of_contributors(ev, max = 2, model = "drop", n_prior = c(`1` = 1)),
               "`n_prior` is a prior for method = \"integrate\"")
  expect_error(number_of_contributors(ev, max = 2, model = "drop", method = "sample"),
               "`method` must be one of")
  # The maximum-likelihood table is unchanged by default.
  expect_null(suppressWarnings(number_of_contributors(ev, max = 1, model = "drop", peak = "none",
                                                      n_starts = 1, seed = 1))$posterior)
})

test_that("a real LR over one and two contributors agrees with quadrature", {
  # Drop-out model without heights on three markers: the parameters are the
  # drop-out probabilities, one per contributor, under a beta(2, 5) prior.
  # Hp names K1 and K3, so only n = 2; Hd names K1, n = 1 or 2.
  ev <- noc_case()
  prior <- model_prior(dropout = c(shape1 = 2, shape2 = 5))
  hyps <- list(hp2 = drop_hyp(ev, 2, c("K1", "K3"), prior = prior),
               hd1 = drop_hyp(ev, 1, "K1", prior = prior),
               hd2 = drop_hyp(ev, 2, "K1", prior = prior))
  lik <- function(hyp, d) exp(as.numeric(loglik_hypothesis(hyp, list(dropout = d))))
  # Gauss-Legendre on [0, 1], 20 nodes a dimension (Golub-Welsch): the
  # integrands are polynomials in the drop-out probabilities times beta(2, 5)
  # densities, and 20 and 40 nodes agree to 1e-6 in log10.
  b <- seq_len(19) / sqrt(4 * seq_len(19)^2 - 1)
  jac <- matrix(0, 20, 20)
  jac[cbind(1:19, 2:20)] <- b
  jac[cbind(2:20, 1:19)] <- b
  e <- eigen(jac, symmetric = TRUE)
  x <- (e$values + 1) / 2
  w <- e$vectors[1, ]^2 * dbeta(x, 2, 5)
  quad <- list(hd1 = log10(sum(w * vapply(x, function(d) lik(hyps$hd1, d), 1))))
  for (nm in c("hp2", "hd2"))
    quad[[nm]] <- log10(sum(outer(x, x, Vectorize(function(a, b) lik(hyps[[nm]], c(a, b)))) *
                              outer(w, w)))
  fits <- lapply(hyps, function(h) suppressWarnings(
    fit_hypothesis(h, n_starts = 1, seed = 2, method = "integrate", target_se = 0.03, batch = 300)))
  r <- lr_over_contributors(fits["hp2"], fits[c("hd1", "hd2")], n_prior = c(`1` = 0.5, `2` = 0.5))
  # By hand: Hp is impossible with one contributor.
  ref <- log10(0.5 * 10^quad$hp2) - log10(0.5 * 10^quad$hd1 + 0.5 * 10^quad$hd2)
  expect_lt(abs(r$log10_lr - ref), 3 * r$se)
  expect_lt(r$se, 0.05)
  # On 2 alone it is the integrated LR at 2.
  at2 <- lr_over_contributors(fits["hp2"], fits[c("hd1", "hd2")], n_prior = c(`2` = 1))
  lr2 <- log10_lr(fits$hp2, fits$hd2)
  expect_equal(at2$log10_lr, as.numeric(lr2), tolerance = 1e-12)
  expect_equal(at2$se, attr(lr2, "se"), tolerance = 1e-12)
})
