# performance.R: how well a set of likelihood ratios discriminates and how
# well it is calibrated, from the log10 LRs of comparisons where Hp is true
# (contributors) and where Hd is true (non-contributors): the log-likelihood-
# ratio cost Cllr, its minimum over monotone recalibrations (Cllr_min, from
# the pool-adjacent-violators fit), the rates of misleading evidence, and the
# Tippett and empirical cross-entropy plots.

lr_performance <- function(lr_contributors, lr_noncontributors) {
  lp <- check_log10_lrs(lr_contributors, "lr_contributors")
  ld <- check_log10_lrs(lr_noncontributors, "lr_noncontributors")
  cal <- pav_log10_lr(lp, ld)
  structure(list(cllr = cllr(lp, ld), cllr_min = cllr(cal$contributors, cal$noncontributors),
                 misleading = c(contributors = mean(lp < 0), noncontributors = mean(ld > 0)),
                 n = c(contributors = length(lp), noncontributors = length(ld)),
                 log10_lr_contributors = lp, log10_lr_noncontributors = ld,
                 calibrated = cal),
            class = "kestrova_lr_performance")
}

check_log10_lrs <- function(x, arg) {
  if (!is.numeric(x) || length(x) < 1)
    stop(sprintf("`%s` must be a non-empty numeric vector of log10 LRs", arg), call. = FALSE)
  if (anyNA(x))
    stop(sprintf("`%s` has %d missing values (NA or NaN)", arg, sum(is.na(x))), call. = FALSE)
  as.numeric(x)
}

# log2(1 + 10^x) without overflow, 0 at -Inf and Inf at Inf.
log2_1p_pow10 <- function(x) {
  z <- x * log(10)
  out <- ifelse(z > 0, z + log1p(exp(-z)), log1p(exp(z))) / log(2)
  out[x == Inf] <- Inf
  out
}

# The cross-entropy at prior log10 odds `o` (Cllr at o = 0): the mean cost of
# each set, weighted by the prior probabilities of Hp and Hd.
cross_entropy <- function(lp, ld, o = 0) {
  p_hp <- plogis(o * log(10))
  p_hp * mean(log2_1p_pow10(-(lp + o))) + (1 - p_hp) * mean(log2_1p_pow10(ld + o))
}

# At even prior odds the cross-entropy is Cllr, the mean of the two sets' costs.
cllr <- function(lp, ld) cross_entropy(lp, ld, 0)

# The LRs after the best monotone recalibration: the pool-adjacent-violators
# fit of the posterior probability of Hp on the pooled LRs, divided by the
# prior odds of the data (n_contributors / n_noncontributors). Tied LRs must
# get one value: with the contributors first within a tie the data are
# non-increasing there, so the fit is constant over the tie.
pav_log10_lr <- function(lp, ld) {
  x <- c(lp, ld)
  y <- rep(c(1, 0), c(length(lp), length(ld)))
  ord <- order(x, -y)
  fit <- numeric(length(x))
  fit[ord] <- stats::isoreg(x[ord], y[ord])$yf
  lr <- log10(fit) - log10(1 - fit) - log10(length(lp) / length(ld))
  list(contributors = lr[y == 1], noncontributors = lr[y == 0])
}

print.kestrova_lr_performance <- function(x, ...) {
  cat(sprintf("LR performance: %d comparisons with Hp true, %d with Hd true\n",
              x$n[["contributors"]], x$n[["noncontributors"]]))
  cat(sprintf("  Cllr %.4f, Cllr_min %.4f (calibration loss %.4f)\n", x$cllr, x$cllr_min,
              x$cllr - x$cllr_min))
  cat(sprintf("  misleading: LR < 1 for %.4g of the contributors, LR > 1 for %.4g of the non-contributors\n",
              x$misleading[["contributors"]], x$misleading[["noncontributors"]]))
  invisible(x)
}

summary.kestrova_lr_performance <- function(object, ...) {
  data.frame(cllr = object$cllr, cllr_min = object$cllr_min,
             misleading_contributors = object$misleading[["contributors"]],
             misleading_noncontributors = object$misleading[["noncontributors"]],
             n_contributors = object$n[["contributors"]],
             n_noncontributors = object$n[["noncontributors"]])
}

as.data.frame.kestrova_lr_performance <- function(x, ...) {
  data.frame(hp_true = rep(c(TRUE, FALSE), x$n),
             log10_lr = c(x$log10_lr_contributors, x$log10_lr_noncontributors),
             log10_lr_calibrated = c(x$calibrated$contributors, x$calibrated$noncontributors))
}

plot.kestrova_lr_performance <- function(x, type = c("tippett", "ece"), file = NULL, ...) {
  type <- match.arg(type)
  if (!is.null(file))
    return(png_plot(file, function() plot.kestrova_lr_performance(x, type), width = 1000,
                    height = 750))
  if (type == "tippett") plot_tippett(x) else plot_ece(x)
  invisible(x)
}

# The share of each set with log10 LR at or above t, over t.
plot_tippett <- function(x) {
  lp <- x$log10_lr_contributors
  ld <- x$log10_lr_noncontributors
  all <- c(lp, ld)
  fin <- all[is.finite(all)]
  xs <- if (length(fin)) range(fin, 0) + c(-0.5, 0.5) else c(-1, 1)
  grid <- sort(unique(c(xs, pmin(pmax(all, xs[1]), xs[2]))))
  share <- function(v) vapply(grid, function(t) mean(v >= t), 1)
  graphics::plot(grid, share(lp), type = "s", ylim = c(0, 1), xlim = xs, col = "firebrick",
                 lwd = 2, xlab = "log10 x", ylab = "proportion with log10 LR >= log10 x",
                 main = "Tippett plot")
  graphics::lines(grid, share(ld), type = "s", col = "steelblue", lwd = 2)
  graphics::abline(v = 0, lty = 3)
  graphics::legend("topright", c("Hp true (contributors)", "Hd true (non-contributors)"),
                   col = c("firebrick", "steelblue"), lwd = 2, bty = "n")
}

# The empirical cross-entropy over the prior log10 odds: of the LRs, of the
# recalibrated LRs (its value at 0 is Cllr_min) and of LR = 1 throughout.
plot_ece <- function(x, odds = seq(-2.5, 2.5, by = 0.05)) {
  ece <- function(lp, ld) vapply(odds, function(o) cross_entropy(lp, ld, o), 1)
  lr <- ece(x$log10_lr_contributors, x$log10_lr_noncontributors)
  cal <- ece(x$calibrated$contributors, x$calibrated$noncontributors)
  neutral <- ece(0, 0)
  top <- max(c(neutral, lr[is.finite(lr)]), 1)
  graphics::plot(odds, pmin(lr, top * 1.05), type = "l", col = "firebrick", lwd = 2,
                 ylim = c(0, top * 1.05), xlab = "prior log10 odds",
                 ylab = "empirical cross-entropy (bits)", main = "Empirical cross-entropy")
  graphics::lines(odds, cal, col = "steelblue", lwd = 2, lty = 2)
  graphics::lines(odds, neutral, col = "grey40", lty = 3)
  graphics::abline(v = 0, lty = 3, col = "grey70")
  graphics::legend("topright", c(sprintf("LR (Cllr %.3f)", x$cllr),
                                 sprintf("after PAV (Cllr_min %.3f)", x$cllr_min), "LR = 1"),
                   col = c("firebrick", "steelblue", "grey40"), lty = c(1, 2, 3), lwd = c(2, 2, 1),
                   bty = "n")
}
