# case.R: the steps of a case from the shipped example to a likelihood ratio,
# as plain functions that the application calls and the tests run without a
# browser: the example's inputs, the fit of a pair of hypotheses and the
# per-marker table of their likelihood ratio.

example_case <- function() {
  # The profile file gives each reference as allele copies per row.
  case <- system.file("extdata", "MC15.tsv", package = "kestrova")
  freqs <- system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova")
  list(peaks = read_peaks(case, format = "doses"), refs = read_references(case, format = "doses"),
       freqs = read_frequencies(freqs, format = "long"),
       kit = "SGM Plus", freq_source = "UK Caucasian (Gill et al. 2008 example data)",
       threshold = 50, name = "MC15", hp_known = c("K1", "K3"), hd_known = "K1")
}

# Contributors of one side of a case: who is known and how many there are.
check_side <- function(side, arg) {
  n <- if (is.list(side)) renamed_argument(side$n_contributors, side$nContr, "n_contributors",
                                           "nContr", "fit_case")
  if (is.null(n))
    stop(sprintf("`%s` must be a list with `n_contributors` and `known`", arg), call. = FALSE)
  list(n_contributors = n,
       known = as.character(if (is.null(side$known)) character() else side$known))
}

# Both sides fitted with the same model: `...` takes any option of
# hypothesis() (model, peak, dropin_prob, fst, degradation, ...).
fit_case <- function(evidence, hp, hd, ..., n_starts = 4, seed = 1, progress = NULL) {
  sides <- list(Hp = check_side(hp, "hp"), Hd = check_side(hd, "hd"))
  options <- list(...)
  fits <- lapply(names(sides), function(s) {
    if (is.function(progress)) progress(sprintf("fitting %s", s))
    h <- do.call(hypothesis, c(list(evidence, n_contributors = sides[[s]]$n_contributors,
                                    known = sides[[s]]$known), options))
    fit_hypothesis(h, n_starts = n_starts, seed = seed)
  })
  names(fits) <- c("hp", "hd")
  fits
}

lr_table <- function(hp, hd) {
  check_compatible(hp, hd)
  a <- attr(hp$loglik, "per_marker")
  b <- attr(hd$loglik, "per_marker")
  data.frame(marker = c(names(a), "total"),
             loglik_hp = c(unname(a), sum(a)), loglik_hd = c(unname(b), sum(b)),
             log10_lr = c(unname(a - b), sum(a) - sum(b)) / log(10),
             stringsAsFactors = FALSE)
}

# The deconvolution table of a fit (the most probable genotypes of its open
# contributors), or NULL when the fit has no unknown contributor.
case_deconvolution <- function(fit, top = 3) {
  if (n_unknown(fit$hypothesis) == 0) return(NULL)
  as.data.frame(deconvolve(fit, top = top))
}
