# noncontributor.R: how the reported LR compares with those of random
# persons who did not contribute. The person of interest is replaced by
# profiles drawn from the genotype probabilities of the evidence (after the
# typed persons' alleles when there is coancestry), and the LR is computed
# for each: refitted under Hp with the person replaced (with_persons()), or
# at the fitted Hd parameters (fast mode), where it is a posterior-to-prior
# ratio whose mean over random profiles is exactly 1, so that the
# proportion of profiles with LR at or above x cannot exceed 1/x in
# expectation (Turing's bound).

noncontributor_test <- function(hp, hd, n = 1000, fast = FALSE, seed = NULL,
                                plot = NULL, fit_hp = NULL, fit_hd = NULL) {
  fit_hp <- renamed_argument(if (!missing(hp)) hp, fit_hp, "hp", "fit_hp", "noncontributor_test")
  fit_hd <- renamed_argument(if (!missing(hd)) hd, fit_hd, "hd", "fit_hd", "noncontributor_test")
  check_compatible(fit_hp, fit_hd)
  poi <- person_of_interest(fit_hp, fit_hd)
  n <- as_int_arg(n, "n", len = 1)
  if (n < 1) stop(sprintf("`n` must be at least 1, not %d", n), call. = FALSE)
  if (!is.logical(fast) || length(fast) != 1 || is.na(fast))
    stop("`fast` must be TRUE or FALSE", call. = FALSE)
  if (!is.null(seed)) set.seed(seed)
  hd <- fit_hd$hypothesis
  hp <- fit_hp$hypothesis
  poi_rows <- vapply(hp$markers, function(mk) mk$known[[poi]], 1L)
  draws <- draw_profiles(hd, n, untyped = poi_rows < 0)
  observed <- log10_lr(fit_hp, fit_hd)
  if (fast) {
    ratios <- genotype_log_ratios(hd, fit_hd$par)
    at_hd <- function(rows) log_mean_exp(sum_log_ratios(ratios, rows)) / log(10)
    lr <- at_hd(draws)
    observed_fast <- at_hd(matrix(poi_rows, 1))
  } else {
    lr <- unlist(parallel_map(seq_len(n), function(i) {
      log10_lr(refit_like(with_persons(hp, poi, draws[i, ]), fit_hp, from = list(fit_hd, fit_hp)),
               fit_hd)
    }, call = "noncontributor_test()", item = "draw"))
    observed_fast <- NA_real_
  }
  identity <- turing_identity(hd, fit_hd$par)
  res <- structure(list(log10_lr = lr, observed = observed, observed_at_hd = observed_fast,
                        proportion = mean(lr >= observed), turing_bound = 10^-observed,
                        exceedance = exceedance_table(lr), identity = identity,
                        identity_error = max(abs(identity$expected_lr - 1)),
                        mean_lr = mean(10^lr), fast = fast, person = poi, n = n),
                   class = "kestrova_noncontributor")
  if (res$identity_error > identity_tolerance)
    warning(sprintf("at the Hd parameters the expected LR of a random person is not 1 (largest deviation %.3g)",
                    res$identity_error), call. = FALSE)
  if (!is.null(plot)) res$plot <- plot_noncontributor(res, plot)
  res
}

# What makes the fast test's bound exact: at the Hd parameters, for each
# open contributor and marker, the genotype probabilities times the LRs of
# the genotypes sum to 1 over the whole genotype table. Exact sums, not
# draws; one row per contributor and marker.
identity_tolerance <- 1e-10

turing_identity <- function(hd, par) {
  ratios <- genotype_log_ratios(hd, par)
  rows <- lapply(names(ratios), function(k) {
    vapply(seq_along(hd$markers), function(m) {
      mk <- hd$markers[[m]]
      prior <- genotype_prior(mk, seq_len(nrow(mk$geno)) - 1L, hd$spec$fst)
      sum(prior * exp(ratios[[k]][[m]]))
    }, 1)
  })
  data.frame(contributor = rep(names(ratios), each = length(hd$markers)),
             marker = rep(names(hd$markers), length(ratios)),
             expected_lr = unlist(rows), stringsAsFactors = FALSE)
}

# n random profiles as a matrix n x markers of genotype rows of `hyp`'s
# tables, each marker drawn from the genotype probabilities of an unknown
# person (the sampling formula after the typed persons' alleles with
# coancestry). Markers where `untyped` is TRUE stay open (-1), as they are
# for the person replaced.
draw_profiles <- function(hyp, n, untyped = rep(FALSE, length(hyp$markers))) {
  # matrix(): with n = 1 vapply() gives a vector.
  rows <- vapply(seq_along(hyp$markers), function(m) {
    mk <- hyp$markers[[m]]
    if (untyped[m]) return(rep(-1L, n))
    p <- genotype_prior(mk, seq_len(nrow(mk$geno)) - 1L, hyp$spec$fst)
    sample.int(nrow(mk$geno), n, replace = TRUE, prob = p) - 1L
  }, integer(n))
  matrix(rows, n, length(hyp$markers))
}

# Proportion of the log10 LRs at or above each whole log10 x from 0 up,
# beside Turing's bound 1/x.
exceedance_table <- function(lr) {
  top <- max(0, floor(max(lr[is.finite(lr)], 0)))
  x <- seq(0, top + 1)
  data.frame(log10_x = x, proportion = vapply(x, function(t) mean(lr >= t), 1),
             bound = 10^-x)
}

print.kestrova_noncontributor <- function(x, ...) {
  cat(sprintf("non-contributor test: %d random profiles in place of %s (%s)\n", x$n, x$person,
              if (x$fast) "at the fitted Hd parameters" else "Hp refitted for each"))
  cat(sprintf("  observed log10 LR %.3f; random profiles: max %.3f, median %.3f\n",
              x$observed, max(x$log10_lr), stats::median(x$log10_lr)))
  if (x$fast) cat(sprintf("  observed log10 LR at the Hd parameters: %.3f\n", x$observed_at_hd))
  cat(sprintf("  proportion at or above the observed LR: %g (Turing bound 1/LR = %.3g)\n",
              x$proportion, x$turing_bound))
  cat(sprintf("  expected LR of a random person at the Hd parameters, summed over genotypes: 1 within %.2g on every marker%s\n",
              x$identity_error, if (x$identity_error > identity_tolerance) " (NOT within tolerance)" else ""))
  cat(sprintf("  (mean LR of the %d draws%s: %.4g)\n", x$n,
              if (x$fast) "" else ", refitted", x$mean_lr))
  print(x$exceedance, row.names = FALSE, digits = 4)
  if (!is.null(x$plot)) cat("  plot:", x$plot, "\n")
  invisible(x)
}

# With a file, the PNG written there (returned invisibly); without, the
# plot on the current device.
plot_noncontributor <- function(x, file) plot.kestrova_noncontributor(x, file = file)

plot.kestrova_noncontributor <- function(x, file = NULL, ...) {
  if (!is.null(file))
    return(png_plot(file, function() plot.kestrova_noncontributor(x), width = 1400, height = 650))
  op <- graphics::par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
  on.exit(graphics::par(op))
  lr <- x$log10_lr[is.finite(x$log10_lr)]
  graphics::hist(lr, breaks = 40, col = "grey70", border = "white",
                 xlim = range(c(lr, x$observed)), xlab = "log10 LR",
                 main = sprintf("%d random profiles in place of %s", x$n, x$person))
  graphics::abline(v = x$observed, col = "firebrick", lwd = 2)
  graphics::mtext(sprintf("observed %.2f", x$observed), side = 3, line = 0, adj = 1,
                  col = "firebrick", cex = 0.85)
  # The proportion of random profiles with LR >= x over the whole range of
  # their LRs, against the bound min(1, 1/x); at x = the observed LR the
  # proportion is x$proportion.
  sorted <- sort(lr, decreasing = TRUE)
  share <- seq_along(sorted) / length(sorted)
  xs <- range(c(sorted, x$observed))
  graphics::plot(sorted, log10(share), type = "s", xlim = xs,
                 ylim = c(min(log10(share), -max(0, x$observed)), 0),
                 xlab = "log10 x", ylab = "log10 proportion with LR >= x",
                 main = "exceedance against Turing's bound 1/x")
  graphics::lines(c(xs[1], 0, max(0, xs[2])), c(0, 0, -max(0, xs[2])), lty = 2,
                  col = "steelblue")
  graphics::abline(v = x$observed, col = "firebrick", lwd = 2)
  graphics::legend("bottomleft", c("random profiles", "bound min(1, 1/x)", "observed LR"),
                   lty = c(1, 2, 1), col = c("black", "steelblue", "firebrick"), bty = "n")
  invisible(x)
}

# The random profiles one row each, with whether each reaches the observed LR.
as.data.frame.kestrova_noncontributor <- function(x, ...) {
  data.frame(draw = seq_along(x$log10_lr), log10_lr = x$log10_lr,
             at_least_observed = x$log10_lr >= x$observed)
}
