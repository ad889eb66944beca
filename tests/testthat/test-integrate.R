# The marginal likelihood of fit_hypothesis(method = "integrate") against
# quadrature written here on the parameters' own scale (no map, no
# Jacobian): the drop-out model without heights, where the only parameters
# are the drop-out probabilities, one (a single known contributor) or two
# (a known and an unknown).

# A fit of one parameter: the optimiser's one-dimensional Nelder-Mead
# warns that it is unreliable, which is not what these tests look at.
fit_1d <- function(...) {
  withCallingHandlers(fit_hypothesis(...), warning = function(w) {
    if (grepl("one-dimensional optimization by Nelder-Mead", conditionMessage(w)))
      invokeRestart("muffleWarning")
  })
}

drop_case <- function(n_contributors, known, prior = NULL) {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "D8S1179"))
  hypothesis(ev, n_contributors, known = known, model = "drop", peak = "none", prior = prior)
}

test_that("the sampler and the Laplace value agree with quadrature on 1 and 2 parameters", {
  prior <- model_prior(dropout = c(shape1 = 2, shape2 = 5))
  for (cs in list(list(C = 1, known = "K1"), list(C = 2, known = "K1"))) {
    hyp <- drop_case(cs$C, cs$known, prior)
    lik <- function(d) exp(as.numeric(loglik_hypothesis(hyp, list(dropout = d))))
    if (cs$C == 1) {
      f <- function(x) vapply(x, function(d) lik(d) * dbeta(d, 2, 5), 1)
      exact <- log10(integrate(f, 0, 1, rel.tol = 1e-10)$value)
    } else {
      # Midpoint rule on a 200 x 200 grid: the integrand is smooth, the
      # error far below the sampler's.
      g <- (seq_len(200) - 0.5) / 200
      vals <- outer(g, g, Vectorize(function(a, b) lik(c(a, b)))) * outer(dbeta(g, 2, 5), dbeta(g, 2, 5))
      exact <- log10(sum(vals) / 200^2)
    }
    fit <- fit_1d(hyp, n_starts = 1, seed = 3, method = "integrate", target_se = 0.02, batch = 300)
    ig <- fit$integrated
    expect_identical(ig$method, "importance sampling")
    expect_true(ig$converged)
    expect_lt(ig$se, 0.02 / sqrt(2))
    expect_lt(abs(ig$log10_marginal - exact), 3 * ig$se)
    # The Laplace value's stated accuracy on a few parameters: 0.1 in log10.
    expect_lt(abs(ig$laplace - exact), 0.1)
    # Above the sampler's size the Laplace value is the answer and says so.
    lap <- kestrova:::integrate_fit(fit, 0.05, 1000, 100, max_dim = cs$C - 1)
    expect_identical(lap$method, "Laplace approximation")
    expect_equal(lap$log10_marginal, ig$laplace)
    expect_match(lap$note, sprintf("%d parameters: above %d the sampler does not run", cs$C, cs$C - 1))
    # Under the prior the marginal likelihood stays below the maximum.
    expect_lt(ig$log10_marginal, as.numeric(fit$loglik) / log(10))
  }
})

test_that("a mode whose Hessian is not positive definite still gets the sampler's value, without a Laplace value", {
  # An indefinite matrix: its negative eigenvalue is raised to the floor,
  # the positive ones kept.
  Q <- qr.Q(qr(matrix(c(2, 1, 1, 3), 2)))
  H <- Q %*% diag(c(50, -4)) %*% t(Q)
  sc <- kestrova:::proposal_scale(H)
  expect_false(sc$peaked)
  expect_equal(sort(eigen(crossprod(sc$R), symmetric = TRUE)$values), c(1, 50))
  expect_true(kestrova:::proposal_scale(crossprod(matrix(c(2, 1, 0, 3), 2)))$peaked)
  expect_error(kestrova:::proposal_scale(matrix(c(1, NaN, NaN, 1), 2)), "no finite curvature")
  # The two-parameter case of the quadrature test, its curvature taken away
  # before the proposal is made: the importance estimate stays on the
  # quadrature value.
  prior <- model_prior(dropout = c(shape1 = 2, shape2 = 5))
  hyp <- drop_case(2, "K1", prior)
  lik <- function(d) exp(as.numeric(loglik_hypothesis(hyp, list(dropout = d))))
  g <- (seq_len(200) - 0.5) / 200
  vals <- outer(g, g, Vectorize(function(a, b) lik(c(a, b)))) * outer(dbeta(g, 2, 5), dbeta(g, 2, 5))
  exact <- log10(sum(vals) / 200^2)
  fit <- fit_hypothesis(hyp, n_starts = 1, seed = 3)
  set.seed(4)
  flat <- function(H) kestrova:::proposal_scale(H - diag(max(eigen(H)$values) + 1, nrow(H)))
  ig <- kestrova:::integrate_fit(fit, 0.02, 20000, 300, scale = flat)
  expect_identical(ig$method, "importance sampling")
  expect_true(is.na(ig$laplace))
  expect_match(ig$note, "not positive definite: no Laplace value")
  expect_lt(abs(ig$log10_marginal - exact), 3 * ig$se)
  # Above the sampler's size there is then no answer at all.
  expect_error(kestrova:::integrate_fit(fit, 0.05, 1000, 100, max_dim = 1, scale = flat),
               "not peaked at its mode .* the sampler does not run")
})

test_that("an integrated LR carries its Monte Carlo error, the ML LR beside it, and a seed repeats it", {
  hp <- drop_case(1, "K1")
  hd <- drop_case(2, "K1")
  run <- function(h, seed) fit_1d(h, n_starts = 1, seed = seed, method = "integrate", batch = 200)
  a <- run(hp, 1)
  b <- run(hd, 1)
  lr <- log10_lr(a, b)
  expect_equal(as.numeric(lr), a$integrated$log10_marginal - b$integrated$log10_marginal)
  expect_equal(attr(lr, "se"), sqrt(a$integrated$se^2 + b$integrated$se^2))
  expect_equal(attr(lr, "ml"), (as.numeric(a$loglik) - as.numeric(b$loglik)) / log(10))
  expect_identical(run(hd, 1)$integrated, b$integrated)
  expect_false(identical(run(hd, 2)$integrated$log10_marginal, b$integrated$log10_marginal))
  ml <- fit_hypothesis(hd, n_starts = 1, seed = 1)
  expect_null(attributes(log10_lr(fit_1d(hp, n_starts = 1, seed = 1), ml)))
  expect_error(log10_lr(a, ml), "`hp` is an integrated fit and `hd` is not")
  expect_output(print(b), "integrated log10 p\\(E \\| H\\).*Monte Carlo se")
  # Casework refits of an integrated fit are integrated too: the
  # non-contributor test's refitted LR of a drawn person is the integrated
  # LR of Hp with that person against the integrated Hd.
  hp2 <- fit_1d(drop_case(2, c("K1", "K3")), n_starts = 1, seed = 1, method = "integrate",
                batch = 200)
  nc <- suppressWarnings(noncontributor_test(hp2, b, n = 1, seed = 7))
  draw <- withr_seed(7, kestrova:::draw_profiles(b$hypothesis, 1))
  refit <- fit_1d(kestrova:::with_persons(hp2$hypothesis, "K3", draw[1, ]), n_starts = 1,
                  method = "integrate", batch = 200)
  expect_lt(abs(nc$log10_lr - as.numeric(log10_lr(refit, b))),
            3 * sqrt(2 * refit$integrated$se^2))
  expect_error(fit_hypothesis(hd, method = "sample"), "`method` must be one of")
  expect_error(fit_hypothesis(hd, method = "integrate", target_se = 0), "`target_se` must be one positive number, not 0")
})

test_that("the prior density on the optimiser's reals integrates to 1 over each block", {
  # Each block's density on theta is the parameter's density times the
  # Jacobian of the map: it integrates to 1 on the real line.
  ev <- mc15_evidence(markers = c("D3S1358", "TH01"))
  hyp <- hypothesis(ev, 2, known = "K1")
  cases <- list(
    list(block = "mu", hyper = c(meanlog = 7, sdlog = 1.5)),
    list(block = "scale", hyper = c(meanlog = 3, sdlog = 1)),
    list(block = "stutter", hyper = c(shape1 = 2, shape2 = 20)),
    list(block = "dropout", hyper = c(shape1 = 0.7, shape2 = 1.3)),
    list(block = "mx", hyper = c(alpha = 2.5)))
  for (cs in cases) {
    dens <- kestrova:::parameter_blocks[[cs$block]]$prior$log_density
    f <- function(x) vapply(x, function(t) exp(dens(t, cs$hyper)), 1)
    expect_equal(integrate(f, -Inf, Inf, rel.tol = 1e-10)$value, 1, tolerance = 1e-7,
                 info = cs$block)
  }
  # The Dirichlet of 3 proportions: its density on the 2 logits integrates
  # to 1, and at a point equals Dirichlet(x) times prod(x).
  dens <- kestrova:::parameter_blocks$mx$prior$log_density
  g <- seq(-12, 12, length.out = 301)
  vals <- outer(g, g, Vectorize(function(a, b) exp(dens(c(a, b), c(alpha = 2)))))
  expect_equal(sum(vals) * diff(g)[1]^2, 1, tolerance = 1e-4)
  x <- exp(c(0.3, -0.5, 0)) / sum(exp(c(0.3, -0.5, 0)))
  expect_equal(dens(c(0.3, -0.5), c(alpha = 2)), log(gamma(6) / gamma(2)^3 * prod(x) * prod(x)))
  # The hypothesis's total is the sum of its blocks at their hyperparameters;
  # a given prior replaces a block's default.
  p <- model_prior(mu = c(meanlog = 7, sdlog = 1.5))
  h2 <- update(hyp, prior = p)
  th <- c(0.4, 7.2, 3.1, -2)
  expect_equal(kestrova:::log_prior_theta(h2, th),
               log(gamma(2)) + 0.4 - 2 * log1p(exp(0.4)) + dnorm(7.2, 7, 1.5, log = TRUE) +
                 dnorm(3.1, log(30), 2, log = TRUE) +
                 log(dbeta(plogis(-2), 2, 20) * plogis(-2) * (1 - plogis(-2))))
})

test_that("model_prior() checks its entries, prints, and the recipe rebuilds a hypothesis with it", {
  p <- model_prior(dropout = c(shape2 = 5, shape1 = 2), mx = c(alpha = 3))
  expect_s3_class(p, "kestrova_prior")
  expect_identical(names(p), c("mx", "dropout"))
  expect_identical(p$dropout, c(shape1 = 2, shape2 = 5))
  expect_output(print(p), "dropout +beta +shape1 = 2, shape2 = 5")
  hyp <- drop_case(2, "K1", p)
  code <- kestrova:::hypothesis_code(hyp)
  expect_match(code, "prior = model_prior(mx = c(alpha = 3), dropout = c(shape1 = 2, shape2 = 5))",
               fixed = TRUE)
  ev <- hyp$evidence
  rebuilt <- eval(parse(text = code), list(ev = ev, model_prior = model_prior, hypothesis = hypothesis))
  expect_identical(rebuilt$spec$prior, p)
  # Hp and Hd of one LR share the prior.
  expect_match(compatible(hyp, drop_case(2, "K1")), "prior")
  expect_null(compatible(hyp, drop_case(1, "K1", p)))
  errs <- list(
    list(quote(model_prior(level2 = c(alpha = 1))), "`level2` is not a parameter block"),
    list(quote(model_prior(efficiency = c(meanlog = 0, sdlog = 1))), "comes from the hypothesis"),
    list(quote(model_prior(mu = c(meanlog = 1))), "`mu` must be a finite numeric vector c\\(meanlog = ..., sdlog = ...\\)"),
    list(quote(model_prior(stutter = c(shape1 = -1, shape2 = 3))), "`stutter` needs shape1 and shape2 positive"),
    list(quote(model_prior(c(alpha = 1))), "must be named"),
    list(quote(hypothesis(ev, 1, known = "K1", prior = list(mx = 1))), "`prior` must be NULL or come from model_prior"))
  for (e in errs) expect_error(eval(e[[1]]), e[[2]])
})

test_that("with two unknown contributors the integral over the canonical order times 2! is the whole integral", {
  # Reference: importance sampling over the whole space with a proposal of
  # two Gaussians, at the mode and at its image with U1 and U2 swapped, so
  # that both of the symmetric modes are covered without any ordering. Here
  # the two unknowns' proportions are nearly equal: the mode lies on the
  # border of the canonical region, the hardest case for the restriction.
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "D8S1179", "VWA"))
  hyp <- hypothesis(ev, 3, known = "K1")
  fit <- suppressWarnings(fit_hypothesis(hyp, n_starts = 2, seed = 1, method = "integrate",
                                         target_se = 0.03))
  ig <- fit$integrated
  lp <- function(th) kestrova:::log_posterior_theta(hyp, th)
  m <- ig$mode
  d <- length(m)
  L <- 1.3 * t(chol(solve(-optimHess(m, lp))))
  # Logits of (K1, U1) against U2; swapping U1 and U2 gives logits against U1.
  swap <- function(th) { th[1:2] <- c(th[1] - th[2], -th[2]); th }
  ldn <- function(x, mu) {
    z <- forwardsolve(L, x - mu)
    -d / 2 * log(2 * pi) - sum(log(diag(L))) - sum(z^2) / 2
  }
  set.seed(5)
  lw <- vapply(seq_len(3000), function(i) {
    x <- as.numeric((if (i %% 2) m else swap(m)) + L %*% rnorm(d))
    a <- ldn(x, m)
    b <- ldn(x, swap(m))
    lp(x) - (max(a, b) + log(0.5 * exp(a - max(a, b)) + 0.5 * exp(b - max(a, b))))
  }, 1)
  w <- exp(lw - max(lw))
  ref <- (max(lw) + log(mean(w))) / log(10)
  ref_se <- sd(w) / sqrt(length(w)) / mean(w) / log(10)
  expect_lt(abs(ig$log10_marginal - ref), 3 * sqrt(ig$se^2 + ref_se^2))
  # Without the factor the value would be log10(2) lower, well outside.
  expect_gt(abs(ig$log10_marginal - log10(2) - ref), 5 * sqrt(ig$se^2 + ref_se^2))
})

test_that("the report's recipe recomputes an integrated fit with its prior from literals", {
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  case <- case[case$marker %in% c("D3S1358", "TH01"), ]
  env <- new.env()
  env$freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  env$refs <- mc15_refs(case, c("K1", "K3"))
  env$peaks <- case[case$height > 0, c("marker", "allele", "height")]
  ev <- suppressMessages(prepare_evidence(env$peaks, env$freqs, env$refs, threshold = 50))
  prior <- model_prior(dropout = c(shape1 = 2, shape2 = 5))
  fits <- lapply(list(c("K1", "K3"), "K1"), function(k)
    fit_1d(hypothesis(ev, 2, known = k, model = "drop", peak = "none", prior = prior),
           n_starts = 1, seed = 4, method = "integrate", batch = 200))
  code <- kestrova:::reproduce_code(fits[[1]], fits[[2]])
  again <- list()
  for (line in code) {
    value <- suppressMessages(withCallingHandlers(eval(parse(text = line), env),
      warning = function(w) invokeRestart("muffleWarning")))
    if (grepl("integrated\\$log10_marginal", line)) again[[length(again) + 1]] <- value
  }
  expect_match(code[2], "prior = model_prior(dropout = c(shape1 = 2, shape2 = 5))", fixed = TRUE)
  expect_identical(again, lapply(fits, function(f) f$integrated$log10_marginal))
})

test_that("deconvolution under an integrated fit averages the posteriors over the parameters", {
  # Reference: P(g | E) = integral of P(g | E, d) L(E | d) prior(d) over the
  # two drop-out probabilities d, over the integral of L(E | d) prior(d),
  # on a midpoint grid.
  prior <- model_prior(dropout = c(shape1 = 2, shape2 = 5))
  hyp <- drop_case(2, "K1", prior)
  fit <- fit_hypothesis(hyp, n_starts = 1, seed = 3, method = "integrate")
  expect_identical(dim(fit$integrated$draws), c(100L, 2L))
  g <- (seq_len(24) - 0.5) / 24
  num <- NULL
  den <- 0
  for (a in g) for (b in g) {
    par <- list(dropout = c(a, b))
    w <- exp(as.numeric(loglik_hypothesis(hyp, par))) * dbeta(a, 2, 5) * dbeta(b, 2, 5)
    p <- kestrova:::genotype_posteriors(hyp, par)$U1
    num <- if (is.null(num)) lapply(p, `*`, w) else Map(function(x, y) x + y * w, num, p)
    den <- den + w
  }
  d <- as.data.frame(deconvolve(fit, top = 3))
  ref <- mapply(function(m, gt) num[[m]][[gt]] / den, d$marker, d$genotype)
  expect_lt(max(abs(d$probability - ref)), 0.01)
  # At the maximum alone TH01's 9.3/9.3 is over-confident by far more.
  ml <- fit
  ml$integrated <- NULL
  plug <- as.data.frame(deconvolve(ml, top = 3))
  at <- d$marker == "TH01" & d$genotype == "9.3/9.3"
  expect_gt(plug$probability[plug$marker == "TH01" & plug$genotype == "9.3/9.3"] - ref[at], 0.02)
})
