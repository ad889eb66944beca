# Times every benchmark scenario against the kestrova found on the library
# path and writes a CSV: combinations per call, median seconds per call,
# combinations per second.
# The fit scenarios (one run each, or as many as the scenario says) also
# give the evaluations of the log-likelihood per call, and run on the
# threads of the session: all cores, or --threads N.
#   Rscript bench/bench.R --out FILE [--label NAME] [--reps N] [--only a,b] [--threads N]
opt <- list(out = "out/bench/current.csv", label = "current", reps = "5", only = "", threads = "")
argv <- commandArgs(trailingOnly = TRUE)
for (i in seq(1, length(argv), by = 2)) opt[[sub("^--", "", argv[i])]] <- argv[i + 1]

source(file.path("bench", "scenarios.R"))
suppressPackageStartupMessages(library(kestrova))
if (nzchar(opt$threads)) options(kestrova.threads = as.integer(opt$threads))
scenarios <- build_scenarios(file.path("..", "shared", "data", "NIST1036freqs_long.csv"))
if (nzchar(opt$only)) scenarios <- scenarios[strsplit(opt$only, ",")[[1]]]

call_once <- function(sc) {
  if (!is.null(sc$call)) return(sc$call())
  do.call(.C, c(list(sc$entry), sc$args, list(PACKAGE = "kestrova")))
}

# Seconds per call, timed over a batch of calls long enough for the clock.
time_call <- function(sc, batch) {
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(batch)) r <- call_once(sc)
  per <- if (is.null(sc$per_call)) 1 else sc$per_call
  list(seconds = (proc.time()[["elapsed"]] - t0) / batch / per, lik = r$lik, loglik = r$loglik,
       evaluations = if (is.null(r$evaluations)) NA_real_ else r$evaluations / per)
}

batch_size <- function(sc) {
  t0 <- proc.time()[["elapsed"]]
  call_once(sc)
  t <- proc.time()[["elapsed"]] - t0
  if (t >= 0.05) 1L else as.integer(ceiling(0.05 / max(t, 1e-4)))
}

rows <- list()
for (name in names(scenarios)) {
  sc <- scenarios[[name]]
  if (!is.loaded(sc$entry, PACKAGE = "kestrova")) {
    message(sprintf("%-18s skipped: %s is not in this build", name, sc$entry))
    next
  }
  if (!is.null(sc$available) && !sc$available()) {
    message(sprintf("%-18s skipped: this build lacks what it times", name))
    next
  }
  # A fit scenario makes its case first and is timed from its first call.
  if (!is.null(sc$prepare)) sc$prepare()
  batch <- if (is.null(sc$reps)) batch_size(sc) else 1L
  reps <- if (is.null(sc$reps)) as.integer(opt$reps) else sc$reps
  runs <- lapply(seq_len(reps), function(i) time_call(sc, batch))
  secs <- vapply(runs, `[[`, 1, "seconds")
  combos <- combinations_per_call(sc)
  row <- data.frame(label = opt$label, scenario = name, combinations = combos,
                    median_seconds = stats::median(secs),
                    combinations_per_second = combos / stats::median(secs),
                    log_lik = if (!is.null(sc$loglik)) sc$loglik()
                              else if (!is.null(runs[[1]]$loglik)) runs[[1]]$loglik
                              else log(runs[[1]]$lik),
                    threads = if (!is.null(sc$threads)) sc$threads
                              else if (!is.null(sc$reps)) kestrova:::kestrova_threads() else 1L,
                    evaluations = stats::median(vapply(runs, `[[`, 1, "evaluations")))
  rows[[name]] <- row
  cat(sprintf("%-8s %-22s %12.0f comb  %9.4f s  %10.2f M comb/s  log lik %.6f  (%d thread%s)%s\n",
              opt$label, name, combos, row$median_seconds,
              row$combinations_per_second / 1e6, row$log_lik, row$threads,
              if (row$threads > 1) "s" else "",
              if (is.na(row$evaluations)) "" else sprintf("  %.0f evaluations", row$evaluations)))
}
dir.create(dirname(opt$out), showWarnings = FALSE, recursive = TRUE)
utils::write.csv(do.call(rbind, rows), opt$out, row.names = FALSE)
