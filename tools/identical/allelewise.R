# The allele-wise sum's per-marker log-likelihoods over a fixed set of
# hypotheses and parameters, with the kestrova found on the library path,
# saved to an RDS file; tools/identical/compare.R holds two such files side by
# side, bit for bit. Run it against two builds, e.g.
#
#   R_LIBS=<base library> Rscript tools/identical/allelewise.R --out base.rds
#   R_LIBS=.rlib Rscript tools/identical/allelewise.R --out current.rds
#   Rscript tools/identical/compare.R base.rds current.rds
#
# The inputs, each at 1 thread and at several (the thread counts split the
# markers between teams differently):
#   - hypotheses of the example case through loglik_hypothesis(), at random
#     parameters: the stutter model with both laws and every height factor on
#     and off (degradation, efficiencies, stutter one / per marker / per
#     allele), forward stutter, fst 0 and > 0, drop-in with and without a
#     probability, 0 to 4 unknowns; the drop-out model without heights;
#     replicate profiles of the case, with and without replicate levels;
#   - the allele-wise benchmark scenarios (bench/scenarios.R) through the
#     native entry, with their own parameters and with random ones;
#   - markers whose likelihood lies far below the smallest double, where the
#     states that dominate halfway die (the tilted walk).
#
#   Rscript tools/identical/allelewise.R --out FILE [--draws N] [--threads N]
opt <- list(out = "out/identical/allelewise-current.rds", draws = "3",
            threads = as.character(min(8L, parallel::detectCores())))
argv <- commandArgs(trailingOnly = TRUE)
for (i in seq(1, length(argv), by = 2)) opt[[sub("^--", "", argv[i])]] <- argv[i + 1]
draws <- as.integer(opt$draws)
thread_counts <- unique(c(1L, 3L, as.integer(opt$threads)))

suppressPackageStartupMessages(library(kestrova))
source(file.path("bench", "scenarios.R"))

# Arguments are being renamed (nContr -> n_contributors, ...) with the old
# names still taken: the contributor count goes by position and the warnings
# about old names are muffled, so that the script runs against either.
quietly <- function(expr) withCallingHandlers(expr, warning = function(w) {
  if (grepl("deprecat", conditionMessage(w), ignore.case = TRUE)) invokeRestart("muffleWarning")
})

outcome <- function(f) {
  r <- tryCatch(f(), error = function(e) e)
  if (inherits(r, "error")) list(error = conditionMessage(r)) else list(loglik = r)
}
results <- list()
add <- function(key, f) results[[key]] <<- outcome(f)

# ---------------------------------------------------------------------------
# Random parameters of a hypothesis of C contributors over M markers, for
# the settings it was built with (drawn here, not by the package).
random_par <- function(C, M, s) {
  w <- stats::rexp(C) + 0.05
  p <- list(mx = w / sum(w))
  if (identical(s$model, "drop")) {
    p$dropout <- stats::runif(C, 0.01, 0.6)
    return(p)
  }
  p$mu <- stats::runif(1, 800, 4000)
  p$scale <- if (identical(s$peak, "normal")) stats::runif(1, 5, 60) else stats::runif(1, 3, 40)
  stutter <- if (is.null(s$stutter)) "one" else s$stutter
  p$stutter <- switch(stutter, one = sample(c(0, stats::runif(1, 0.01, 0.15)), 1),
                      marker = stats::runif(M, 0, 0.15),
                      allele = c(stats::runif(1, 0.005, 0.03), stats::runif(1, 0, 0.004)))
  if (isTRUE(s$degradation)) p$beta <- stats::runif(C, 0.5, 1)
  if (isTRUE(s$efficiency)) p$efficiency <- exp(stats::rnorm(M, 0, 0.2))
  if (isTRUE(s$forward_stutter)) p$forward <- stats::runif(1, 0.005, 0.05)
  if (isTRUE(s$replicate_level)) p$level <- c(1, stats::runif(s$R - 1, 0.5, 1.6))
  p
}

per_marker <- function(h, par, threads)
  attr(loglik_hypothesis(h, par, threads = threads), "per_marker")

# Every setting of a case: its own name parts, the hypothesis's arguments.
hypothesis_cases <- function(ev, tag, persons, settings) {
  for (s in settings) {
    known <- persons[seq_len(s$known)]
    C <- s$known + s$unknown
    args <- c(list(ev, C, known = known, engine = "allelewise"),
              s[setdiff(names(s), c("known", "unknown", "R"))])
    h <- tryCatch(quietly(do.call(hypothesis, args)), error = function(e) e)
    key <- sprintf("%s/%s", tag, paste(vapply(names(s), function(n) paste0(n, "=", format(s[[n]])),
                                              ""), collapse = ","))
    if (inherits(h, "error")) {
      results[[key]] <<- list(error = conditionMessage(h))
      next
    }
    for (d in seq_len(draws)) {
      par <- random_par(C, length(ev$markers), s)
      for (th in thread_counts)
        add(sprintf("%s/draw%d/threads%d", key, d, th), function() per_marker(h, par, th))
    }
  }
}

set.seed(20270105)
ex <- example_case()
ev <- suppressMessages(prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = 50,
                                        kit = "SGM_Plus_v2"))
persons <- ev$persons

# The stutter model: each setting beside the plain one, and a few together.
base <- list(model = "stutter", peak = "gamma", fst = 0, dropinProb = 0.05, known = 1, unknown = 2)
vary <- list(list(), list(peak = "normal"), list(fst = 0.02), list(dropinProb = 0),
             list(unknown = 1, known = 0), list(unknown = 3, known = 0), list(unknown = 4, known = 1),
             list(degradation = TRUE), list(efficiency = TRUE), list(stutter = "marker"),
             list(stutter = "allele"), list(forward_stutter = TRUE),
             list(forward_stutter = TRUE, peak = "normal", fst = 0.02),
             list(forward_stutter = TRUE, degradation = TRUE, stutter = "allele"),
             list(degradation = TRUE, efficiency = TRUE, stutter = "marker", peak = "normal"),
             list(degradation = TRUE, efficiency = TRUE, stutter = "allele", fst = 0.02,
                  dropinProb = 0),
             list(pool = TRUE), list(pool = TRUE, fst = 0.03, unknown = 3, known = 0),
             list(unknown = 0, known = 2), list(unknown = 0, known = 3, forward_stutter = TRUE))
stutter_settings <- lapply(vary, function(v) modifyList(base, v))
hypothesis_cases(ev, "example/stutter", persons, stutter_settings)

# The drop-out model without heights.
drop_settings <- lapply(list(list(), list(fst = 0.02), list(dropinProb = 0), list(unknown = 3, known = 0),
                             list(unknown = 4, known = 1), list(pool = TRUE), list(unknown = 0, known = 2)),
                        function(v) modifyList(list(model = "drop", peak = "none", fst = 0,
                                                    dropinProb = 0.05, known = 1, unknown = 2), v))
hypothesis_cases(ev, "example/drop", persons, drop_settings)

# Replicate profiles of the case: each replicate's heights varied, now and
# then a peak missing, one peak in one replicate only.
replicate_peaks <- function(peaks, R) {
  do.call(rbind, lapply(seq_len(R), function(r) {
    keep <- stats::runif(nrow(peaks)) > 0.1
    p <- peaks[keep, ]
    data.frame(replicate = paste0("run", r), marker = p$marker, allele = p$allele,
               height = round(p$height * stats::runif(nrow(p), 0.7, 1.3)))
  }))
}
for (R in 2:3) {
  rp <- replicate_peaks(ex$peaks, R)
  evr <- suppressMessages(prepare_evidence(rp, ex$freqs, ex$refs, threshold = 50))
  rep_settings <- lapply(list(list(), list(replicate_level = TRUE), list(dropinProb = 0),
                              list(peak = "normal", replicate_level = TRUE, fst = 0.02),
                              list(model = "drop", peak = "none"),
                              list(model = "drop", peak = "none", dropinProb = 0, fst = 0.02)),
                         function(v) modifyList(list(model = "stutter", peak = "gamma", fst = 0,
                                                     dropinProb = 0.05, known = 1, unknown = 2,
                                                     R = R), v))
  hypothesis_cases(evr, sprintf("example/replicates%d", R), persons, rep_settings)
}

# ---------------------------------------------------------------------------
# The benchmark scenarios of the allele-wise sum, through the native entry:
# their own parameters, then random ones (the proportions, the dispersion, the
# stutter and forward proportions, drop-in, fst).
native <- function(prep, par, threads)
  .Call("kestrova_allelewise", prep, par, as.integer(threads), PACKAGE = "kestrova")

scenarios <- build_scenarios(file.path("..", "shared", "data", "NIST1036freqs_long.csv"))
for (name in names(scenarios)) {
  sc <- scenarios[[name]]
  if (!identical(sc$entry, "kestrova_allelewise")) next
  env <- environment(sc$loglik)
  prep <- env$prep
  par <- env$par
  C <- prep$nContr
  # The five- and six-unknown scenarios take seconds: their own parameters
  # and one draw.
  n_draws <- if (C - length(prep$known) >= 5) 1L else draws
  for (d in 0:n_draws) {
    p <- par
    q <- prep
    if (d > 0) {
      w <- stats::rexp(C) + 0.05
      p$mx <- w / sum(w)
      p$scale <- stats::runif(1, 3, 30)
      p$stutter <- sample(c(0, stats::runif(1, 0.01, 0.12)), 1)
      if (!is.null(p$forward)) p$forward <- stats::runif(1, 0.005, 0.05)
      q$dropinProb <- sample(c(0, stats::runif(1, 0.01, 0.1)), 1)
      q$fst <- sample(c(0, stats::runif(1, 0.005, 0.05)), 1)
    }
    for (th in thread_counts)
      add(sprintf("bench/%s/draw%d/threads%d", name, d, th), function() native(q, p, th))
  }
}

# ---------------------------------------------------------------------------
# Markers far below the smallest double whose halfway states die: a stutter
# chain with peaks that drop-in explains more cheaply than any genotype
# (walked again, tilted).
tilted <- list(list(H = cbind(c(0, 300, 0, 400, 0)), mx = 1, mu = 6000),
               list(H = cbind(c(0, 300, 0, 400, 0, 0)), mx = c(0.7, 0.3), mu = 9000),
               list(H = cbind(c(0, 300, 0, 400, 0), c(0, 350, 0, 0, 0)), mx = 1, mu = 6000),
               list(H = cbind(c(0, 300, 0, 400, 0, 0, 0)), mx = c(0.5, 0.3, 0.2), mu = 12000,
                    model = 1L))
for (k in seq_along(tilted)) {
  cs <- tilted[[k]]
  n <- nrow(cs$H)
  mk <- list(height = cs$H[, 1], obsMult = as.integer(cs$H[, 1] > 0), freq = rep(1 / n, n),
             count = integer(n), nCount = 0L, carriable = rep(1L, n),
             stutterTo = c(0L, seq_len(n - 1)), knownAllele = integer(0))
  prep <- list(model = if (is.null(cs$model)) 2L else cs$model, nContr = length(cs$mx),
               known = integer(0), dropinProb = 0.05, dropinRate = 0.01, threshold = 50, fst = 0,
               markers = list(mk))
  if (ncol(cs$H) > 1) {
    prep$nRep <- ncol(cs$H)
    prep$markers[[1]]$repHeight <- as.double(cs$H)
    prep$markers[[1]]$repMult <- as.integer(cs$H > 0)
  }
  par <- list(mx = cs$mx, scale = 10, stutter = 0, mu = cs$mu)
  for (th in thread_counts)
    add(sprintf("tilted/case%d/threads%d", k, th), function() native(prep, par, th))
}

dir.create(dirname(opt$out), showWarnings = FALSE, recursive = TRUE)
saveRDS(results, opt$out)
n_error <- sum(vapply(results, function(r) !is.null(r$error), TRUE))
message(sprintf("%d outcomes (%d errors) written to %s", length(results), n_error, opt$out))
