# sensitivity.R: how much the LR moves with the settings the fit keeps
# fixed. Both hypotheses are refitted at every point of the grid of the
# values given; a new detection threshold prepares the evidence again from
# the peaks it keeps, those below the old threshold included.

lr_sensitivity <- function(fit_hp, fit_hd, fst = NULL, dropinProb = NULL, dropinRate = NULL,
                           threshold = NULL, plot = NULL) {
  check_fit(fit_hp, "fit_hp")
  check_fit(fit_hd, "fit_hd")
  hp <- fit_hp$hypothesis
  hd <- fit_hd$hypothesis
  if (!is.null(dropinRate) && hd$model != "stutter")
    stop("`dropinRate` is a setting of the stutter model only", call. = FALSE)
  base <- hypothesis_settings(hd)
  base$threshold <- hd$evidence$threshold
  given <- list(fst = fst, dropinProb = dropinProb, dropinRate = dropinRate,
                threshold = threshold)
  given <- given[!vapply(given, is.null, TRUE)]
  if (!length(given)) stop("give values for at least one of `fst`, `dropinProb`, `dropinRate`, `threshold`",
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
      refit_like(do.call(rebuild_hypothesis, c(list(h, evidence = ev), settings)), fit)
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

# One panel per setting varied: log10 LR of every grid point against that
# setting's value, the fitted LR at the original settings as a line.
plot_sensitivity <- function(x, file) {
  vars <- names(x$base)
  png_device(file, width = 500 * length(vars) + 200, height = 600)
  op <- graphics::par(mfrow = c(1, length(vars)), mar = c(4.2, 4.2, 2.5, 1))
  on.exit({ graphics::par(op); grDevices::dev.off() })
  t <- x$table
  for (v in vars) {
    graphics::plot(t[[v]], t$log10_lr, pch = 19, xlab = v, ylab = "log10 LR",
                   ylim = range(c(t$log10_lr, x$observed)), main = sprintf("log10 LR against %s", v))
    graphics::abline(h = x$observed, lty = 2, col = "steelblue")
    graphics::abline(v = x$base[[v]], lty = 3, col = "grey50")
  }
  file
}
