# Evaluates a fixed set of inputs of the three .C entry points (and of the
# stutter model's direct evaluation) with the kestrova found on the library
# path, and saves every outcome, the value of `lik` or the error message, to
# an RDS file. tools/identical/compare.R holds two such files side by side.
#
#   Rscript tools/identical/cases.R --out FILE [--fuzz N] [--draws N]
#
# The inputs:
#   - the benchmark scenarios (realistic markers, bench/scenarios.R) with
#     their own parameters and with `draws` random parameter sets each:
#     mixture proportions, dispersion, stutter 0 or > 0, drop-in 0 or > 0
#     with and without a rate, fst 0 or > 0, drop-out probabilities;
#   - the example case's hypotheses (stutter model with both laws, drop-out
#     model with and without heights; 1 to 3 unknowns; fst 0 and > 0) at
#     random parameters, marker by marker;
#   - `fuzz` cases of each fuzz generator (tools/fuzz/generators.R): valid
#     and hostile inputs, whose values and error messages must agree alike.
opt <- list(out = "out/identical/current.rds", fuzz = "3000", draws = "12")
argv <- commandArgs(trailingOnly = TRUE)
for (i in seq(1, length(argv), by = 2)) opt[[sub("^--", "", argv[i])]] <- argv[i + 1]

suppressPackageStartupMessages(library(kestrova))
source(file.path("bench", "scenarios.R"))
source(file.path("tools", "fuzz", "generators.R"))

# The entry points echo the vector library's messages to the console.
sink(file(nullfile(), "w"), type = "output")

outcome <- function(entry, args) {
  r <- tryCatch(do.call(.C, c(list(entry), args, list(NAOK = TRUE, PACKAGE = "kestrova"))),
                error = function(e) e)
  if (inherits(r, "error")) list(error = conditionMessage(r))
  else list(lik = r$lik, alleleCount = r$alleleCount, nAlleleCount = r$nAlleleCount)
}

# A random parameter set for a scenario's arguments: every setting the
# models branch on is drawn on both sides of its special value.
redraw <- function(args, entry) {
  C <- args$nContr
  w <- stats::rexp(C)
  mx <- (w / sum(w))[-C]
  one_of <- function(...) { v <- list(...); v[[sample.int(length(v), 1)]] }
  if (entry == "contlikC") {  # the basic model: proportions and dispersion only
    args$param <- c(mx, stats::runif(1, 5, 40))
    return(args)
  }
  args$fst <- one_of(0, stats::runif(1, 0.001, 0.05))
  args$dropinProb <- one_of(0, stats::runif(1, 0.01, 0.2))
  if (entry == "contlikdropC") {
    args$param <- c(mx, stats::runif(1, 0.001, 0.05))
    args$dropoutProb <- stats::runif(C, 0, 0.5)
    args$modelType <- one_of(0L, 1L)
  } else {
    scale <- if (args$modelType == 2L) stats::runif(1, 2, 40) else stats::runif(1, 5, 60)
    args$param <- c(mx, scale, one_of(0, stats::runif(1, 0.01, 0.15)))
    args$dropinRate <- one_of(0, stats::runif(1, 0.005, 0.05))
    args$threshold <- stats::runif(1, 20, 80)
    args$modelType <- one_of(1L, 2L)
  }
  args
}

results <- list()
add <- function(name, entry, args) results[[name]] <<- outcome(entry, args)

set.seed(20261223)
scenarios <- build_scenarios(file.path("..", "shared", "data", "NIST1036freqs_long.csv"))
for (name in names(scenarios)) {
  sc <- scenarios[[name]]
  if (is.null(sc$args)) next  # the allele-wise sum has no .C entry
  add(name, sc$entry, sc$args)
  if (sc$entry == "contlikstutterdropC") add(paste0(name, "/direct"), "contlikstutterdropDirectC", sc$args)
  # Four unknowns over 55 genotypes: the scenario itself is enough.
  draws <- if (identical(sc$unknown, 4)) 0L else as.integer(opt$draws)
  for (d in seq_len(draws)) {
    a <- redraw(sc$args, sc$entry)
    add(sprintf("%s/draw%d", name, d), sc$entry, a)
    if (sc$entry == "contlikstutterdropC")
      add(sprintf("%s/draw%d/direct", name, d), "contlikstutterdropDirectC", a)
  }
}

# The example case through the R layer's per-marker arguments (the count of
# contributors passed by position, which every build takes): as the
# enumerating engine compiles a hypothesis's markers (kept in hyp$args by
# builds before the markers were held once).
# Parameters drawn here rather than by the package's own starts, so that
# both builds get the same numbers whatever their start functions do.
draw_par <- function(C, mdl) {
  w <- rexp(C)
  par <- list(mx = w / sum(w))
  if (mdl$model == "stutter")
    c(par, list(mu = runif(1, 800, 3000), scale = runif(1, 5, 40), stutter = runif(1, 0.02, 0.15)))
  else
    c(par, list(scale = runif(1, 0.001, 0.05), dropout = runif(C, 0.02, 0.3)))
}
marker_args <- function(hyp) {
  if (!is.null(hyp$args)) hyp$args else kestrova:::enumeration_args(hyp)
}
ex <- example_case()
ev <- suppressMessages(prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = 50))
persons <- ev$persons
models <- list(list(model = "stutter", peak = "gamma"), list(model = "stutter", peak = "normal"),
               list(model = "drop", peak = "normal"), list(model = "drop", peak = "none"))
for (mdl in models) for (fst in c(0, 0.02)) for (nUnknown in 1:3) {
  known <- persons[seq_len(max(0, 3 - nUnknown))]
  if (nUnknown == 3) known <- character()
  hyp <- hypothesis(ev, length(known) + nUnknown, known = known, model = mdl$model,
                    peak = mdl$peak, fst = fst, engine = "enumerate")
  entry <- if (mdl$model == "stutter") "contlikstutterdropC" else "contlikdropC"
  for (d in seq_len(3)) {
    par <- draw_par(length(known) + nUnknown, mdl)
    param <- as.double(kestrova:::native_param(hyp, par))
    args <- marker_args(hyp)
    for (m in seq_along(args)) {
      a <- args[[m]]
      a$param <- param
      if (mdl$model == "stutter") a$markerMu <- as.double(par$mu)
      else a$dropoutProb <- as.double(par$dropout)
      key <- sprintf("example/%s-%s/fst%g/%du/draw%d/%s", mdl$model, mdl$peak, fst, nUnknown, d,
                     names(args)[m])
      add(key, entry, a)
      if (entry == "contlikstutterdropC") add(paste0(key, "/direct"), "contlikstutterdropDirectC", a)
    }
  }
}

# The fuzz generators' cases, valid and hostile.
for (entry in c("contlikC", "contlikdropC", "contlikstutterdropC")) {
  gen <- generators[[entry]]
  for (i in seq_len(as.integer(opt$fuzz))) {
    set.seed(7919L * i + match(entry, names(generators)))
    a <- gen()
    add(sprintf("fuzz/%s/%d", entry, i), entry, a)
    if (entry == "contlikstutterdropC")
      add(sprintf("fuzz/%s/%d/direct", entry, i), "contlikstutterdropDirectC", a)
  }
}

dir.create(dirname(opt$out), showWarnings = FALSE, recursive = TRUE)
saveRDS(results, opt$out)
message(sprintf("%d outcomes written to %s", length(results), opt$out))
