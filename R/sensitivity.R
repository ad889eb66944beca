# sensitivity.R: how much the LR moves with the settings the fit keeps
# fixed. Both hypotheses are refitted at every point of the grid of the
# values given; a new detection threshold prepares the evidence again from
# the peaks it keeps, those below the old threshold included.

lr_sensitivity <- function(hp, hd, fst = NULL, dropin_prob = NULL, dropin_rate = NULL,
                           threshold = NULL, plot = NULL, fit_hp = NULL, fit_hd = NULL,
                           dropinProb = NULL, dropinRate = NULL) {
  fit_hp <- renamed_argument(if (!missing(hp)) hp, fit_hp, "hp", "fit_hp", "lr_sensitivity")
  fit_hd <- renamed_argument(if (!missing(hd)) hd, fit_hd, "hd", "fit_hd", "lr_sensitivity")
  dropin_prob <- renamed_argument(dropin_prob, dropinProb, "dropin_prob", "dropinProb", "lr_sensitivity")
  dropin_rate <- renamed_argument(dropin_rate, dropinRate, "dropin_rate", "dropinRate", "lr_sensitivity")
  check_compatible(fit_hp, fit_hd)
  spec <- fit_hd$hypothesis$spec
  if (!is.null(dropin_rate) && spec$model != "stutter")
    stop("`dropin_rate` is a setting of the stutter model only", call. = FALSE)
  base <- c(unclass(spec), list(threshold = fit_hd$hypothesis$evidence$threshold))
  given <- list(fst = fst, dropin_prob = dropin_prob, dropin_rate = dropin_rate,
                threshold = threshold)
  given <- given[!vapply(given, is.null, TRUE)]
  if (!length(given)) stop("give values for at least one of `fst`, `dropin_prob`, `dropin_rate`, `threshold`",
                           call. = FALSE)
  for (nm in names(given)) {
    v <- given[[nm]]
    if (!is.numeric(v) || !length(v) || any(!is.finite(v)) || any(v < 0))
      stop(sprintf("`%s` must hold finite non-negative numbers, not %s", nm,
                   paste(format(v), collapse = ", ")), call. = FALSE)
  }
  grid <- do.call(expand.grid, c(given, list(KEEP.OUT.ATTRS = FALSE)))
  points <- lapply(seq_len(nrow(grid)), function(i) as.list(grid[i, , drop = FALSE]))
  lr <- unlist(parallel_map(points, function(pt) {
    settings <- pt[setdiff(names(pt), "threshold")]
    refit_at <- function(fit) {
      h <- fit$hypothesis
      ev <- if (is.null(pt$threshold)) h$evidence else reprepare_evidence(h$evidence, pt$threshold)
      refit_like(do.call(update, c(list(h, evidence = ev), settings)), fit)
    }
    log10_lr(refit_at(fit_hp), refit_at(fit_hd))
  }))
  table <- cbind(grid, log10_lr = lr)
  res <- structure(list(table = table, observed = log10_lr(fit_hp, fit_hd),
                        base = base[names(given)]), class = "kestrova_sensitivity")
  if (!is.null(plot)) res$plot <- plot_sensitivity(res, plot)
  res
}

print.kestrova_sensitivity <- function(x, ...) {
  cat(sprintf("LR sensitivity: log10 LR %.3f at %s\n", x$observed,
              paste(sprintf("%s = %g", names(x$base), unlist(x$base)), collapse = ", ")))
  print(x$table, row.names = FALSE, digits = 4)
  if (!is.null(x$plot)) cat("plot:", x$plot, "\n")
  invisible(x)
}

plot_sensitivity <- function(x, file) plot.kestrova_sensitivity(x, file = file)

# One panel per setting varied: log10 LR of every grid point against that
# setting's value, the fitted LR at the original settings as a line. With a
# file, the PNG written there (returned invisibly).
plot.kestrova_sensitivity <- function(x, file = NULL, ...) {
  vars <- names(x$base)
  if (!is.null(file))
    return(png_plot(file, function() plot.kestrova_sensitivity(x),
                    width = 500 * length(vars) + 200, height = 600))
  op <- graphics::par(mfrow = c(1, length(vars)), mar = c(4.2, 4.2, 2.5, 1))
  on.exit(graphics::par(op))
  t <- x$table
  for (v in vars) {
    graphics::plot(t[[v]], t$log10_lr, pch = 19, xlab = v, ylab = "log10 LR",
                   ylim = range(c(t$log10_lr, x$observed)), main = sprintf("log10 LR against %s", v))
    graphics::abline(h = x$observed, lty = 2, col = "steelblue")
    graphics::abline(v = x$base[[v]], lty = 3, col = "grey50")
  }
  invisible(x)
}

# The grid, one row per point, with its log10 LR.
as.data.frame.kestrova_sensitivity <- function(x, ...) x$table
