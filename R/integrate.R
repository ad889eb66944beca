# integrate.R: the marginal likelihood of a hypothesis, p(E | H) = the
# integral of the likelihood (genotypes summed exactly) times the prior over
# the continuous parameters. Integration runs on the optimiser's reals, where
# the prior density carries the Jacobian of each block's map. First answer:
# the Laplace approximation at the posterior mode; then importance sampling
# with a multivariate t proposal built from it, batch after batch, until the
# Monte Carlo standard error is below the target. Unknown contributors are
# kept in the canonical order (decreasing proportion): draws outside that
# region count 0 and the integral over it is multiplied by k!.

# Up to this many parameters the sampler runs; above, the t proposal of the
# Laplace fit rarely has a usable effective sample size in affordable draws,
# and the Laplace value is the answer (and says so).
max_sampler_dim <- 25L

# Draws of the posterior kept with an integrated fit (resampled from the
# importance draws by their weights), over which deconvolve() averages.
posterior_draws <- 100L

# Degrees of freedom of the proposal: tails heavier than the posterior's.
proposal_df <- 5

# `scale`: the proposal's scale from the negative Hessian (proposal_scale();
# a test may hand it a matrix with its curvature removed).
integrate_fit <- function(fit, target_se, max_draws, batch, max_dim = max_sampler_dim,
                          scale = proposal_scale) {
  hyp <- fit$hypothesis
  counter <- new.env()
  counter$n <- 0
  lpost <- function(th) {
    counter$n <- counter$n + 1
    log_posterior_theta(hyp, th)
  }
  lk <- log_exchangeable(hyp)
  d <- length(fit$theta)
  if (d == 0) {
    v <- as.numeric(fit$loglik) / log(10)
    return(list(log10_marginal = v, se = 0, laplace = v, method = "exact (no free parameters)",
                n_draws = 0, ess = NA_real_, n_eval = 0, converged = TRUE, target_se = target_se))
  }
  mode <- posterior_mode(fit, lpost)
  sc <- scale(-stats::optimHess(mode$theta, lpost))
  R <- sc$R
  laplace <- if (sc$peaked)
    (mode$value + d / 2 * log(2 * pi) - sum(log(diag(R))) + lk) / log(10) else NA_real_
  out <- list(log10_marginal = laplace, se = NA_real_, laplace = laplace,
              method = "Laplace approximation", n_draws = 0, ess = NA_real_,
              converged = FALSE, target_se = target_se, mode = mode$theta)
  if (!sc$peaked) {
    if (d > max_dim)
      stop(sprintf("the posterior of the hypothesis is not peaked at its mode (its Hessian is not positive definite), and with %d parameters (above %d) the sampler does not run: no Laplace value and no sampler",
                   d, max_dim), call. = FALSE)
    out$note <- "the posterior's Hessian at its mode is not positive definite: no Laplace value; the proposal's scale is the Hessian with its eigenvalues raised to a floor"
  }
  if (d > max_dim) {
    out$note <- sprintf("%d parameters: above %d the sampler does not run, the value is the Laplace approximation",
                        d, max_dim)
    out$n_eval <- counter$n
    return(out)
  }
  prop <- adapt_proposal(hyp, list(mu = mode$theta, R = R), lk, batch)
  lw <- prop$lw
  draws <- prop$draws
  repeat {
    est <- importance_estimate(lw)
    if (est$se < target_se / sqrt(2) || length(lw) >= max_draws) break
    b <- importance_batch(hyp, prop, lk, batch)
    lw <- c(lw, b$lw)
    draws <- rbind(draws, b$draws)
  }
  out$draws <- resample_draws(draws, lw, posterior_draws)
  counter$n <- counter$n + prop$spent
  out$log10_marginal <- est$value
  out$se <- est$se
  out$ess <- est$ess
  out$n_draws <- length(lw)
  out$method <- "importance sampling"
  out$converged <- est$se < target_se / sqrt(2)
  out$n_eval <- counter$n + length(lw)
  if (!out$converged)
    warning(sprintf("fit_hypothesis(): the Monte Carlo standard error of log10 p(E | H) is %.3g after %d draws, above the target %.3g / sqrt(2)",
                    est$se, length(lw), target_se), call. = FALSE)
  out
}

# The Cholesky factor R of the proposal's precision (t(R) R) from the
# negative Hessian H of the log posterior at its mode; `peaked`: whether H
# is positive definite (then t(R) R = H, and the Laplace value exists). A
# mode on a ridge or a saddle of the optimiser's reals (two unknowns merged
# at equal shares) has eigenvalues at or below 0: those are raised to a
# floor, a precision of 1e-3 of the largest or at least 1 (a spread of at
# most 1 on the optimiser's reals), which gives a proposal wider than the
# posterior along those directions. Any proposal that covers the posterior
# gives a consistent importance estimate; a wide one only needs more draws,
# and the adaptation rounds move it to the draws' own covariance.
proposal_scale <- function(H) {
  if (!all(is.finite(H)))
    stop("the posterior of the hypothesis has no finite curvature at its mode: no Laplace value and no proposal",
         call. = FALSE)
  H <- (H + t(H)) / 2
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (!is.null(R)) return(list(R = R, peaked = TRUE))
  e <- eigen(H, symmetric = TRUE)
  floor <- max(1, 1e-3 * max(abs(e$values)))
  values <- pmax(e$values, floor)
  list(R = chol(e$vectors %*% (values * t(e$vectors))), peaked = FALSE)
}

# One batch of importance draws from the t proposal `prop` (location mu,
# scale matrix the inverse of t(R) R): the draws and their log weights, 0
# outside the canonical order of the unknown contributors.
importance_batch <- function(hyp, prop, lk, batch) {
  draws <- rmvt_chol(batch, prop$mu, prop$R, proposal_df)
  lp <- unlist(parallel_map(seq_len(batch), function(i) log_posterior_theta(hyp, draws[i, ]),
                            seed = FALSE, call = "fit_hypothesis()", item = "draw"))
  inside <- apply(draws, 1, function(th) identical(canonical_theta(hyp, th), th))
  list(draws = draws, lw = ifelse(inside, lp, -Inf) + lk - dmvt_chol(draws, prop$mu, prop$R, proposal_df))
}

# The Laplace proposal misses a skewed posterior (a degradation slope near 1,
# a drop-out probability near 0): while a batch's effective sample size is
# under half its draws, up to twice, the proposal moves to the weighted mean
# and covariance of the batch (blended with the current scale) and the batch
# is discarded. Returns the
# proposal with the log weights of its first batch, and the draws spent on
# adaptation.
adapt_proposal <- function(hyp, prop, lk, batch, rounds = 2) {
  spent <- 0
  for (r in seq_len(rounds + 1)) {
    b <- importance_batch(hyp, prop, lk, batch)
    ess <- importance_estimate(b$lw)$ess
    if (r > rounds || ess >= batch / 2 || ess < 2 * ncol(b$draws)) break
    spent <- spent + batch
    w <- exp(b$lw - max(b$lw))
    w <- w / sum(w)
    mu <- colSums(b$draws * w)
    centred <- sweep(b$draws, 2, mu)
    # A t's scale matrix is its covariance times (df - 2) / df.
    # Half the batch's, half the current scale: a batch of few effective
    # draws must not shrink the proposal below the posterior.
    S <- 0.5 * crossprod(centred * sqrt(w)) * (proposal_df - 2) / proposal_df +
      0.5 * chol2inv(prop$R)
    R <- tryCatch(chol(solve(S)), error = function(e) NULL)
    if (is.null(R)) break
    prop <- list(mu = mu, R = R)
  }
  c(prop, list(lw = b$lw, draws = b$draws, spent = spent))
}

# n rows of `draws` by systematic resampling with the weights exp(lw).
resample_draws <- function(draws, lw, n) {
  w <- exp(lw - max(lw))
  cum <- cumsum(w / sum(w))
  u <- (stats::runif(1) + seq_len(n) - 1) / n
  draws[pmin(findInterval(u, cum) + 1L, nrow(draws)), , drop = FALSE]
}

# The genotype posteriors averaged over the posterior draws of an
# integrated fit: the parameters' uncertainty enters the posteriors.
averaged_posteriors <- function(fit) {
  hyp <- fit$hypothesis
  th <- fit$integrated$draws
  each <- parallel_map(seq_len(nrow(th)), function(i)
    genotype_posteriors(hyp, theta_to_par(hyp, th[i, ])), seed = FALSE,
    call = "deconvolve()", item = "draw")
  mean_of <- function(path) Reduce(`+`, lapply(each, function(p) p[[path[1]]][[path[2]]])) / length(each)
  lapply(setNames(names(each[[1]]), names(each[[1]])), function(k)
    lapply(setNames(names(each[[1]][[k]]), names(each[[1]][[k]])), function(m)
      if (is.null(each[[1]][[k]][[m]])) NULL else mean_of(c(k, m))))
}

# The log of likelihood times prior on the optimiser's reals (-Inf outside
# the domains).
log_posterior_theta <- function(hyp, theta) {
  tryCatch({
    v <- as.numeric(loglik_checked(hyp, theta_to_par(hyp, theta))) + log_prior_theta(hyp, theta)
    if (is.na(v)) -Inf else v
  }, kestrova_domain_error = function(e) -Inf)
}

# The posterior mode, from the maximum-likelihood point (BFGS, then kept in
# the canonical order, where the likelihood and the exchangeable prior are
# the same).
posterior_mode <- function(fit, lpost) {
  hyp <- fit$hypothesis
  neg <- function(th) { v <- lpost(th); if (is.finite(v)) -v else 1e300 }
  run <- tryCatch(stats::optim(fit$theta, neg, method = "BFGS", control = list(reltol = 1e-12)),
                  error = function(e) NULL)
  start <- list(par = fit$theta, value = neg(fit$theta))
  if (is.null(run) || !(run$value <= start$value)) run <- start
  theta <- canonical_theta(hyp, run$par)
  list(theta = theta, value = -run$value)
}

# The importance-sampling estimate of log10 of the mean weight, its Monte
# Carlo standard error (delta method: sd of the weights over their mean,
# over sqrt(n), on the log10 scale) and the effective sample size.
importance_estimate <- function(lw) {
  top <- max(lw)
  if (!is.finite(top)) return(list(value = -Inf, se = Inf, ess = 0))
  w <- exp(lw - top)
  n <- length(w)
  m <- mean(w)
  list(value = (top + log(m)) / log(10), se = stats::sd(w) / (sqrt(n) * m) / log(10),
       ess = sum(w)^2 / sum(w^2))
}

# Draws of the multivariate t with location `mu` and scale matrix H^-1,
# H = t(R) R: rows of mu + R^-1 z sqrt(df / u).
rmvt_chol <- function(n, mu, R, df) {
  d <- length(mu)
  z <- matrix(stats::rnorm(n * d), d, n)
  x <- backsolve(R, z) * rep(sqrt(df / stats::rchisq(n, df)), each = d)
  t(x + mu)
}

dmvt_chol <- function(x, mu, R, df) {
  d <- length(mu)
  q <- colSums((R %*% (t(x) - mu))^2)
  lgamma((df + d) / 2) - lgamma(df / 2) - d / 2 * log(df * pi) + sum(log(diag(R))) -
    (df + d) / 2 * log1p(q / df)
}

check_integrate_args <- function(target_se, max_draws, batch) {
  if (!is.numeric(target_se) || length(target_se) != 1 || !is.finite(target_se) || target_se <= 0)
    stop(sprintf("`target_se` must be one positive number, not %s", show_value(target_se)),
         call. = FALSE)
  list(target_se = target_se, max_draws = check_count(max_draws, "max_draws"),
       batch = check_count(batch, "batch"))
}

print_integrated <- function(x) {
  ig <- x$integrated
  if (is.null(ig)) return(invisible())
  se <- if (is.finite(ig$se)) sprintf(" (Monte Carlo se %.3f, %d draws, ESS %.0f)", ig$se,
                                      ig$n_draws, ig$ess) else ""
  cat(sprintf("  integrated log10 p(E | H): %.4f by %s%s; Laplace %s; %d evaluations\n",
              ig$log10_marginal, ig$method, se,
              if (is.finite(ig$laplace)) sprintf("%.4f", ig$laplace) else "none", ig$n_eval))
  cat(sprintf("  (maximised log10 likelihood beside it: %.4f)\n", as.numeric(x$loglik) / log(10)))
  if (!is.null(ig$note)) cat("  note:", ig$note, "\n")
}

# The integrated log10 LR of two integrated fits, its Monte Carlo standard
# error and the ML log10 LR beside it.
integrated_log10_lr <- function(hp, hd, ml) {
  a <- hp$integrated
  b <- hd$integrated
  if (is.null(a) != is.null(b))
    stop(sprintf("`%s` is an integrated fit and `%s` is not: fit both with method = \"integrate\"",
                 if (is.null(a)) "hd" else "hp", if (is.null(a)) "hp" else "hd"), call. = FALSE)
  if (is.null(a)) return(ml)
  se <- sqrt(sum(c(a$se, b$se)^2))
  structure(a$log10_marginal - b$log10_marginal, se = se, ml = ml,
            laplace = a$laplace - b$laplace)
}
