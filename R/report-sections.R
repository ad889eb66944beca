# report-sections.R: the package's own results as sections of the case
# report. Each section builder returns HTML for the body and, where the
# result is long, a table for the appendix.

section <- function(body, appendix = NULL) list(body = body, appendix = appendix)

html_p <- function(...) tag("p", html_escape(paste0(...)))

# An optional image from a plot function, embedded as a PNG.
html_plot <- function(draw, width, height, alt) {
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f))
  png_plot(f, draw, width = width, height = height)
  sprintf("<p><img alt=\"%s\" src=\"%s\"></p>", html_escape(alt), png_data_uri(f))
}

# The deconvolution: each open contributor's most probable genotype per
# marker with its probability in the body, every ranked genotype in the
# appendix. A data frame with the columns of as.data.frame(deconvolve())
# is summarised the same way.
deconvolution_section <- function(x, digits) {
  tab <- if (inherits(x, "kestrova_deconvolution")) x$table else x
  if (!all(c("contributor", "marker", "rank", "genotype", "probability") %in% names(tab)))
    return(section(html_section_content(tab, digits)))
  if (!nrow(tab)) return(section(html_p("Every contributor's genotype is known: nothing to deconvolve.")))
  first <- tab[tab$rank == 1, , drop = FALSE]
  second <- tab[tab$rank == 2, , drop = FALSE]
  key <- paste(first$contributor, first$marker)
  nxt <- match(key, paste(second$contributor, second$marker))
  body <- lapply(unique(first$contributor), function(k) {
    i <- first$contributor == k
    summary <- data.frame(marker = first$marker[i], `most probable genotype` = first$genotype[i],
                          probability = first$probability[i],
                          `next genotype` = second$genotype[nxt[i]],
                          `its probability` = second$probability[nxt[i]],
                          check.names = FALSE, stringsAsFactors = FALSE)
    c(tag("h3", html_escape(sprintf("%s: most probable profile, probability %s", k,
                                    format(prod(first$probability[i]), digits = 3)))),
      html_table(summary, digits))
  })
  section(c(html_p("Under the fitted parameters of the hypothesis, the posterior probability of each ",
                   "genotype of the contributors the hypothesis leaves open; the most probable ",
                   "genotype per marker here, every ranked genotype in the appendix."),
            unlist(body)),
          appendix = tab)
}

validation_section <- function(x, digits) {
  if (!inherits(x, "kestrova_validation")) return(section(html_section_content(x, digits)))
  n_peak <- sum(x$pits$peak)
  text <- sprintf(paste("Probability integral transforms of %d peaks and %d positions without a peak",
                        "under the fitted %s: Anderson-Darling distance from uniform %.3f (nominal p %s%s)."),
                  n_peak, nrow(x$pits) - n_peak, "model", x$statistic, format(signif(x$p_nominal, 3)),
                  if (x$n_boot > 0) sprintf("; parametric bootstrap of %d replicates, p %s", x$n_ok,
                                            format(signif(x$p_value, 3))) else "")
  flagged <- x$flagged_peaks
  # A PIT near 1 shown by its distance from 1, as print() shows it.
  if (nrow(flagged) && !is.null(flagged$upper)) flagged$pit <- format_pit(flagged$pit, flagged$upper)
  flag_text <- if (nrow(flagged))
    sprintf("Positions the model explains badly (PIT beyond %g or %g):", x$flag, 1 - x$flag)
  else sprintf("No position has a PIT beyond %g or %g.", x$flag, 1 - x$flag)
  bad <- if (length(x$flagged_markers))
    html_p("Markers explained badly: ", paste(x$flagged_markers, collapse = ", "), ".")
  trends <- sub(" <- ", ": ", trend_lines(x), fixed = TRUE)
  section(c(html_p(text), html_p(paste0(toupper(substr(trends, 1, 1)), substring(trends, 2), ".")),
            html_p(flag_text),
            if (nrow(flagged)) html_table(flagged[intersect(c("marker", "allele", "peak", "height",
                                                            "expected", "pit"), names(flagged))], digits),
            bad,
            html_plot(function() plot.kestrova_validation(x), 2400, 650, "model validation plots"),
            html_table(Filter(function(v) !all(is.na(v)), x$markers), digits)))
}

sensitivity_section <- function(x, digits) {
  if (!inherits(x, "kestrova_sensitivity")) return(section(html_section_content(x, digits)))
  section(c(html_p(sprintf("Both hypotheses refitted at every point of the grid; the reported log10 LR is %.3f at %s.",
                           x$observed, paste(sprintf("%s = %s", names(x$base), unlist(x$base)),
                                             collapse = ", "))),
            html_table(as.data.frame(x), digits)))
}

noncontributor_section <- function(x, digits) {
  if (!inherits(x, "kestrova_noncontributor")) return(section(html_section_content(x, digits)))
  section(c(html_p(sprintf(paste("%d random profiles in place of %s (%s): log10 LR at most %.3f, median %.3f;",
                                 "a proportion %s of them reach the reported log10 LR %.3f",
                                 "(the bound 1/LR is %s)."),
                           x$n, x$person, if (x$fast) "at the fitted Hd parameters" else "Hp refitted for each",
                           max(x$log10_lr), stats::median(x$log10_lr), format(x$proportion),
                           x$observed, format(x$turing_bound, digits = 3))),
            html_table(x$exceedance, digits)))
}

interval_section <- function(x, digits) {
  if (!inherits(x, "kestrova_lr_interval"))
    stop("`interval` must come from lr_interval()", call. = FALSE)
  section(c(html_p(sprintf(paste("log10 LR %.3f at the allele frequencies of the fit; %g%% one-sided lower",
                                 "bound %.3f over %d draws of the frequencies from their posterior",
                                 "(Monte Carlo standard error %.3f); %s."),
                           x$point, 100 * x$level, x$lower, as.integer(x$n), x$se,
                           if (isTRUE(x$refit)) "both hypotheses refitted at each draw"
                           else "the parameters of both fits held at their maxima"))))
}

relatives_section <- function(x, digits) {
  if (!inherits(x, "kestrova_lr_relatives"))
    stop("`relatives` must come from lr_relatives()", call. = FALSE)
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  tab$verbal <- verbal_scale(tab$log10_lr)
  section(c(html_p("The LR with the alternative donor unrelated to the person of interest, and with ",
                   "the alternative donor a close relative of that person (kappa: the probabilities ",
                   "of sharing 0, 1 or 2 alleles identical by descent)."),
            html_table(tab, digits)))
}

diagnostics_section <- function(x, digits) {
  if (!inherits(x, "kestrova_peak_diagnostics"))
    stop("`diagnostics` must come from peak_diagnostics()", call. = FALSE)
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  flagged <- tab[!is.na(tab$flagged) & tab$flagged, , drop = FALSE]
  shown <- intersect(c("marker", "allele", "height", "explanation", "p_allelic", "delta_log10_lr",
                       "note"), names(tab))
  section(c(html_p(sprintf("%d peak%s, %d flagged%s.", nrow(tab), if (nrow(tab) == 1) "" else "s",
                           nrow(flagged), if (nrow(flagged)) " (below); every peak in the appendix" else "")),
            if (nrow(flagged)) html_table(flagged[shown], digits)),
          appendix = tab[shown])
}

# The number of contributors of number_of_contributors(): with method =
# "integrate" the marginal likelihood of each n with its Monte Carlo error,
# the prior and the posterior; by maximum likelihood the maxima and the
# information criteria.
contributors_section <- function(x, digits) {
  tab <- as.data.frame(x)
  integrated <- identical(attr(x, "method"), "integrate")
  shown <- if (integrated) c("contributors", "log10_marginal", "se", "prior", "posterior", "posterior_se")
           else c("contributors", "loglik", "df", "AIC", "BIC", "min_mx")
  section(c(html_p(contributors_sentence(x)),
            html_table(tab[intersect(shown, names(tab))], digits)))
}

# How the number of contributors was compared, in one sentence: the
# assumptions of the report and its section say the same.
# `used`: the number of contributors of Hd, said where it is not the one
# the comparison points to.
contributors_sentence <- function(x, used = NULL) {
  n <- x$contributors
  differs <- function(best) if (!is.null(used) && used != best)
    sprintf("; the propositions take n = %d under Hd, not %d", used, best) else ""
  what <- sprintf("%s model, all contributors unknown, n from %d to %d", attr(x, "model"), min(n), max(n))
  if (identical(attr(x, "method"), "integrate")) {
    k <- which.max(x$posterior)
    return(sprintf(paste("compared by the marginal likelihood of the profile (number_of_contributors(),",
                         "%s) under the prior %s: the largest posterior is %.3g at n = %d",
                         "(Monte Carlo standard error %.2g)%s"),
                   what, format_n_prior(attr(x, "n_prior")), x$posterior[k], n[k], x$posterior_se[k],
                   differs(n[k])))
  }
  ok <- is.finite(x$BIC)
  best <- n[ok][which.min(x$BIC[ok])]
  sprintf("compared by the maximum likelihood of the profile (number_of_contributors(), %s)%s", what,
          if (any(ok)) sprintf(": the smallest BIC is at n = %d%s", best, differs(best)) else "")
}

check_contributors <- function(x, hp) {
  if (!inherits(x, "kestrova_noc"))
    stop("`contributors` must come from number_of_contributors()", call. = FALSE)
  fits <- attr(x, "fits")
  if (!length(fits) || !identical(evidence_digest(fits[[1]]$hypothesis$evidence),
                                  evidence_digest(hp$hypothesis$evidence)))
    stop("`contributors` must come from number_of_contributors() on the evidence of `hp` and `hd`",
         call. = FALSE)
  invisible(x)
}

# The sections of the package's own results, in the order of the report.
result_sections <- function(deconvolution, validation, sensitivity, noncontributor, relatives,
                            diagnostics, digits, contributors = NULL) {
  builders <- list(`Number of contributors` = list(contributors, contributors_section),
                   `Peak diagnostics` = list(diagnostics, diagnostics_section),
                   `Deconvolution` = list(deconvolution, deconvolution_section),
                   `Relatives of the person of interest` = list(relatives, relatives_section),
                   `Sensitivity of the LR to the settings` = list(sensitivity, sensitivity_section),
                   `Non-contributor test` = list(noncontributor, noncontributor_section),
                   `Model validation` = list(validation, validation_section))
  builders <- builders[!vapply(builders, function(b) is.null(b[[1]]), TRUE)]
  lapply(builders, function(b) b[[2]](b[[1]], digits))
}
