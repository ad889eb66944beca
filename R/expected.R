# expected.R: observed against expected peak heights of a fitted hypothesis.
# Contributors whose genotype the hypothesis does not fix take, marker by
# marker, the genotype combination of highest posterior probability under
# the fitted parameters, or, past `max_combinations`, each its own most
# probable genotype.

# Expected heights at the positions of one marker, given the allele copies
# `dose` (positions x contributors).
expected_at <- function(hyp, mk, dose, par) {
  X <- drop(dose %*% par$mx)
  if (hyp$model == "drop") {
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

dose_matrix <- function(mk, rows) {
  nA <- length(mk$alleles)
  vapply(rows, function(g) tabulate(mk$geno[g + 1L, ] + 1L, nbins = nA), numeric(nA))
}

expected_heights <- function(fit, max_combinations = 1e5) {
  if (!inherits(fit, "kestrova_fit")) stop("`fit` must come from fit_hypothesis()", call. = FALSE)
  hyp <- fit$hypothesis
  check_hypothesis_args(hyp)
  par <- fit$par
  if (identical(hyp$peak, "none"))
    stop("a hypothesis without a peak-height law has no expected heights", call. = FALSE)
  # The genotypes of highest posterior probability come from the
  # enumeration over the same positions; enumeration has no forward stutter,
  # so there each open contributor takes its own most probable genotype.
  joint <- !has_forward(hyp)
  if (joint) hyp <- enumerating_twin(hyp)
  param <- as.double(native_param(hyp, par))
  C <- hyp$nContr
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
               observed = obs, expected = expected_at(hyp, mk, dose, par),
               carried = rowSums(dose), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}
