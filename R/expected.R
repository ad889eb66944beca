# expected.R: observed against expected peak heights of a fitted hypothesis.
# Contributors whose genotype the hypothesis does not fix take, marker by
# marker, the genotype combination of highest posterior probability under
# the fitted parameters, or, past `max_combinations`, each its own most
# probable genotype.

# Expected heights at the positions of one marker (the m-th of the
# hypothesis), given the allele copies `dose` (positions x contributors):
#   E_i = mu a_m / 2 [(1 - p_i) X_i + p_parent X_parent],
# X_i = sum_c mx_c beta_c^((size_i - s0) / 100) dose_ci, with p_i the
# proportion position i loses to its stutter product.
expected_at <- function(hyp, mk, dose, par, m = match(mk$marker, names(hyp$markers))) {
  if (has_height_factors(hyp)) return(expected_with_factors(hyp, mk, dose, par, m))
  X <- drop(dose %*% par$mx)
  if (hyp$spec$model == "drop") {
    obs <- numeric(length(mk$alleles))
    obs[mk$obs_allele + 1L] <- mk$obs_height
    # Relative heights scaled back to RFU by the marker's observed total.
    return(0.5 * X * sum(obs[rowSums(dose) > 0]))
  }
  h <- 0.5 * par$mu
  p <- par$stutter
  phi <- forward_share(par)
  if (!(p > 0) && !(phi > 0)) return(X * h)
  S <- numeric(length(X))
  for (i in which(rowSums(dose) > 0 & mk$stutter > 0))
    S[mk$stutter[i]] <- X[i]
  if (!(phi > 0)) return((X * (1 - p) + S * p) * h)
  (X * (1 - p - phi) + S * p + forward_arrivals(mk, X) * phi) * h
}

expected_with_factors <- function(hyp, mk, dose, par, m) {
  G <- degradation_factors(hyp, par, m)
  w <- dose * rep(par$mx, each = nrow(dose))
  if (!is.null(G)) w <- w * G
  X <- rowSums(w)
  p <- stutter_at(hyp, par, m)
  mu <- par$mu * (if (is.null(par$efficiency)) 1 else par$efficiency[m])
  S <- numeric(length(X))
  for (i in which(rowSums(dose) > 0 & mk$stutter > 0)) S[mk$stutter[i]] <- X[i] * p[i]
  phi <- forward_share(par)
  if (!(phi > 0)) return((X * (1 - p) + S) * mu / 2)
  (X * (1 - p - phi) + S + forward_arrivals(mk, X) * phi) * mu / 2
}

dose_matrix <- function(mk, rows) {
  nA <- length(mk$alleles)
  vapply(rows, function(g) tabulate(mk$geno[g + 1L, ] + 1L, nbins = nA), numeric(nA))
}

expected_heights <- function(fit, max_combinations = 1e5) {
  if (!inherits(fit, "kestrova_fit")) stop("`fit` must come from fit_hypothesis()", call. = FALSE)
  hyp <- fit$hypothesis
  check_hypothesis_args(hyp)
  par <- fit$par
  if (identical(hyp$spec$peak, "none"))
    stop("a hypothesis without a peak-height law has no expected heights", call. = FALSE)
  if (n_replicates(hyp) > 1) return(replicate_expected_heights(fit))
  # A combination with every contributor held is one genotype combination
  # for the enumerating routine, whichever engine the hypothesis has; a
  # contributor held alone is summed over the others by the hypothesis's own
  # engine (clamped_marker_loglik), so an allele-wise hypothesis with many
  # unknowns is never enumerated.
  # The enumerating routine knows no degradation, efficiencies, per-position
  # stutter or forward stutter: with those, each open contributor takes its
  # own mode.
  joint <- !has_height_factors(hyp) && !has_forward(hyp)
  param <- as.double(native_param(hyp, par))
  C <- hyp$n_contributors
  rows <- lapply(seq_along(hyp$args), function(m) {
    a <- hyp$args[[m]]
    mk <- hyp$markers[[m]]
    kg <- a$knownGeno
    free <- which(kg < 0)
    if (length(free) && (!joint || a$nGeno^length(free) > max_combinations)) {
      # Too many combinations to search: each open contributor takes its
      # own most probable genotype (the mode of its deconvolution).
      kg[free] <- vapply(free, function(k) {
        which.max(clamped_marker_loglik(hyp, par, m, k, seq_len(a$nGeno) - 1L)) - 1L
      }, 1L)
    } else if (length(free)) {
      grid <- as.matrix(expand.grid(rep(list(seq_len(a$nGeno) - 1L), length(free))))
      post <- apply(grid, 1, function(g) {
        h <- hyp
        h$args[[m]]$knownGeno <- replace(kg, free, as.integer(g))
        marker_lik(h, m, param, par) * prod(a$genoProb[g + 1L])
      })
      kg[free] <- as.integer(grid[which.max(post), ])
    }
    dose <- matrix(dose_matrix(mk, kg), ncol = C)
    obs <- numeric(length(mk$alleles))
    obs[mk$obs_allele + 1L] <- mk$obs_height
    data.frame(marker = mk$marker, allele = mk$alleles, type = mk$type,
               observed = obs, expected = expected_at(hyp, mk, dose, par, m),
               carried = rowSums(dose), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}
