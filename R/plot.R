# plot.R: observed against expected peak heights of a fitted hypothesis, one
# panel per marker (also plot() of a fit), and the PNG device of every plot
# written to a file.

plot_expected_heights <- function(fit, heights = expected_heights(fit), main = NULL) {
  markers_of <- fit$hypothesis$markers
  # Replicate profiles: one panel per marker and replicate.
  panel <- if (is.null(heights$replicate)) heights$marker
           else paste(heights$marker, heights$replicate, sep = " / ")
  markers <- unique(panel)
  ncol <- min(5L, length(markers))
  op <- graphics::par(mfrow = c(ceiling(length(markers) / ncol), ncol),
                      mar = c(4, 3.2, 2.2, 0.5), mgp = c(2, 0.6, 0),
                      oma = c(0, 0, if (is.null(main)) 0 else 2.5, 0))
  on.exit(graphics::par(op))
  for (m in markers) {
    d <- heights[panel == m, ]
    threshold <- markers_of[[d$marker[1]]]$threshold
    ymax <- max(c(d$observed, d$expected, threshold)) * 1.12
    col <- ifelse(d$carried > 0, "grey55", "grey85")
    mk <- markers_of[[d$marker[1]]]
    # Peaks masked as artefacts are hatched: the model claims nothing there.
    masked <- d$allele %in% mk$alleles[mk$obs_allele[mk$obs_artefact %in% TRUE] + 1L]
    x <- graphics::barplot(d$observed, names.arg = d$allele, col = col, border = NA,
                           density = ifelse(masked, 30, -1),
                           ylim = c(0, ymax), main = m, las = 2, cex.names = 0.85,
                           ylab = if (m == markers[1]) "height (RFU)" else "")
    graphics::points(x, d$expected, pch = 19, col = "firebrick", cex = 1.1)
    graphics::abline(h = threshold, lty = 2, col = "steelblue")
    if (!is.null(mk$saturation) && mk$saturation < ymax)
      graphics::abline(h = mk$saturation, lty = 3, col = "darkorange")
  }
  if (!is.null(main)) graphics::mtext(main, outer = TRUE, cex = 0.95)
  invisible(heights)
}

# A PNG of `draw()` written to `file`, with cairo where R has it (no X server
# is needed then).
png_plot <- function(file, draw, width = 1600, height = 900, res = 110) {
  type <- if (capabilities("cairo")) "cairo" else "Xlib"
  grDevices::png(file, width = width, height = height, res = res, type = type)
  on.exit(grDevices::dev.off())
  draw()
  invisible(file)
}

# A fit's observed against expected heights (plot_expected_heights(), which
# takes `...`: heights, main), on the current device or, with a file, as a
# PNG there whose name is returned invisibly.
plot.kestrova_fit <- function(x, file = NULL, ...) {
  if (!is.null(file)) return(png_plot(file, function() plot_expected_heights(x, ...)))
  plot_expected_heights(x, ...)
  invisible(x)
}
