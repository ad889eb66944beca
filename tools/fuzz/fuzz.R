# Seeded random fuzz driver of the three .C entry points, of the .Call
# entry of the allele-wise sum and of the three readers of laboratory files
# (read_peaks, read_references, read_frequencies: hostile files from
# files.R, checked against the table each was written from) and of
# loglik_hypothesis() with edited hypotheses and parameters
# (edited_hypothesis: hypotheses.R, an error or the unedited number).
#
#   Rscript tools/fuzz/fuzz.R --shim inplace.so [--entry all|NAME[,NAME]]
#       [--seed S] [--first K] (--runs N | --seconds T) [--dotc-every D]
#       [--slow SECONDS] [--trace FILE] [--findings DIR]
#
# Case i of seed S is generated after set.seed((S * 1000003 + i) mod
# 2147483647), so any case can be replayed alone with --first i --runs 1.
# Every case is called through the in-place shim (exact-size heap blocks, see
# inplace.c) and, every D-th case, also through .C itself; the checks are:
#   - the call ends with a value or with an R error that has a message;
#   - alleleCount and nAlleleCount come back as they went in, after an error
#     as well as after a value;
#   - no argument other than lik is changed;
#   - .C gives the same value or the same error message as the shim;
#   - the call takes less than --slow seconds.
# A crash, a hang or a sanitizer report ends the process itself; with
# --trace the file names the last case started. Findings are written to
# --findings as replayable R files. The exit status is 1 if there was any.

source_dir <- local({  # Rscript passes --file=PATH, R -f passes -f PATH
  a <- commandArgs(FALSE)
  path <- sub("^--file=", "", grep("^--file=", a, value = TRUE))
  if (!length(path)) path <- a[which(a == "-f")[1] + 1]
  dirname(normalizePath(path[1]))
})
source(file.path(source_dir, "generators.R"))
source(file.path(source_dir, "files.R"))
source(file.path(source_dir, "hypotheses.R"))

parse_args <- function(argv) {
  opts <- list(entry = "all", seed = 1, first = 0, runs = NA, seconds = NA,
               `dotc-every` = 10, slow = 2, trace = "", findings = "",
               shim = "")
  i <- 1
  while (i <= length(argv)) {
    key <- sub("^--", "", argv[i])
    if (!key %in% names(opts)) stop("unknown option ", argv[i])
    opts[[key]] <- argv[i + 1]
    i <- i + 2
  }
  for (k in c("seed", "first", "runs", "seconds", "dotc-every", "slow"))
    opts[[k]] <- as.numeric(opts[[k]])
  if (is.na(opts$runs) && is.na(opts$seconds)) opts$runs <- 1000
  opts
}

opts <- parse_args(commandArgs(trailingOnly = TRUE))
suppressPackageStartupMessages(library(kestrova))
if (!nzchar(opts$shim) || !file.exists(opts$shim)) stop("--shim must name the built inplace.so")
shim <- dyn.load(opts$shim)
shim_call <- getNativeSymbolInfo("kestrova_fuzz_call", shim)

entries <- if (opts$entry == "all") c(names(generators), reader_entries, hypothesis_entries) else
  strsplit(opts$entry, ",")[[1]]
case_seed <- function(seed, i) as.integer((seed * 1000003 + i) %% 2147483647)

# The entry points print the vector library's messages to the console; the
# driver's own output goes to the error stream.
sink(file(nullfile(), "w"), type = "output")
say <- function(...) message(sprintf(...))

trace_con <- if (nzchar(opts$trace)) file(opts$trace, "w") else NULL
write_trace <- function(entry, i) {
  if (is.null(trace_con)) return()
  if (i %% 100000 == 0) {  # keep the file short: only the last case matters
    close(trace_con)
    trace_con <<- file(opts$trace, "w")
  }
  cat(entry, " ", format(i, scientific = FALSE), "\n", sep = "", file = trace_con)
  flush(trace_con)
}

n_findings <- 0
record_finding <- function(entry, i, what, args) {
  n_findings <<- n_findings + 1
  say("FINDING %s seed=%s case=%s: %s", entry, format(opts$seed, scientific = FALSE),
      format(i, scientific = FALSE), what)
  if (nzchar(opts$findings)) {
    dir.create(opts$findings, showWarnings = FALSE, recursive = TRUE)
    f <- file.path(opts$findings, sprintf("%s-%s-%s.R", entry,
                                          format(opts$seed, scientific = FALSE),
                                          format(i, scientific = FALSE)))
    writeLines(c(sprintf("# %s", what),
                 sprintf("# replay: --entry %s --seed %s --first %s --runs 1", entry,
                         format(opts$seed, scientific = FALSE), format(i, scientific = FALSE)),
                 paste("args <-", paste(deparse(args, control = "all"), collapse = "\n"))), f)
  }
}

same_value <- function(a, b) identical(a, b)

# A .Call entry, timed: its value in `lik`, the arguments as they are after
# the call (to be compared with a copy from before it), or the error.
call_direct <- function(entry, args) {
  t0 <- proc.time()[["elapsed"]]
  v <- tryCatch(do.call(.Call, c(list(entry), unname(args), list(PACKAGE = "kestrova"))),
                error = function(e) e)
  out <- c(args, list(lik = if (inherits(v, "error")) NULL else v))
  list(args = out, error = if (inherits(v, "error")) conditionMessage(v),
       seconds = proc.time()[["elapsed"]] - t0)
}

fuzz_entry <- function(entry) {
  gen <- generators[[entry]]
  stopifnot(!is.null(gen))
  # Every entry point is registered: a missing one is a lost registration.
  if (!is.loaded(entry, PACKAGE = "kestrova")) stop(sprintf("%s is not registered", entry))
  runs <- 0; values <- 0; errors <- 0; nonfinite <- 0; max_sec <- 0
  findings_before <- n_findings
  messages <- list()
  t_start <- Sys.time(); next_report <- t_start + 10
  i <- opts$first
  repeat {
    if (!is.na(opts$runs) && runs >= opts$runs) break
    if (!is.na(opts$seconds) && runs %% 50 == 0 &&
        difftime(Sys.time(), t_start, units = "secs") >= opts$seconds) break
    set.seed(case_seed(opts$seed, i))
    args <- gen()
    stopifnot(length(args) == arg_counts[[entry]])
    write_trace(entry, i)
    direct <- entry %in% call_entries
    if (direct) {
      before <- unserialize(serialize(args, NULL))
      r <- call_direct(entry, args)
      out <- r$args[names(args)]
      args <- before
      r$args$lik <- if (is.null(r$error)) r$args$lik else NA
      out$lik <- r$args$lik
    } else {
      r <- .Call(shim_call, entry, unname(args))
      out <- stats::setNames(r$args, names(args))
    }
    runs <- runs + 1
    max_sec <- max(max_sec, r$seconds)
    if (is.null(r$error)) {
      values <- values + 1
      if (!all(is.finite(out$lik))) nonfinite <- nonfinite + 1
    } else {
      errors <- errors + 1
      key <- gsub("[-+]?[0-9][0-9.eE+-]*", "#", r$error)  # numbers vary, the text not
      messages[[key]] <- (if (is.null(messages[[key]])) 0 else messages[[key]]) + 1
      if (!nzchar(r$error)) record_finding(entry, i, "R error without a message", args)
    }
    changed <- names(args)[!mapply(same_value, args, out[names(args)])]
    bad_counts <- intersect(changed, restored)
    if (length(bad_counts))
      record_finding(entry, i, sprintf("%s not restored after %s", paste(bad_counts, collapse = ", "),
                                       if (is.null(r$error)) "a value" else "an error"), args)
    bad_writes <- setdiff(changed, c(writable, restored))
    if (length(bad_writes))
      record_finding(entry, i, sprintf("read-only argument(s) written: %s",
                                       paste(bad_writes, collapse = ", ")), args)
    if (r$seconds > opts$slow)
      record_finding(entry, i, sprintf("slow call: %.2f s", r$seconds), args)
    if (!direct && opts$`dotc-every` > 0 && runs %% opts$`dotc-every` == 0) {
      viaC <- tryCatch(do.call(.C, c(list(entry), args, list(NAOK = TRUE, PACKAGE = "kestrova"))),
                       error = function(e) e)
      if (inherits(viaC, "error")) {
        if (is.null(r$error) || !identical(conditionMessage(viaC), r$error))
          record_finding(entry, i, sprintf(".C and the in-place call disagree: .C error '%s', in place %s",
                                           conditionMessage(viaC),
                                           if (is.null(r$error)) "a value" else sprintf("error '%s'", r$error)), args)
      } else if (!is.null(r$error) || !same_value(viaC$lik, out$lik)) {
        record_finding(entry, i, sprintf(".C and the in-place call disagree: .C value %s, in place %s",
                                         format(viaC$lik), if (is.null(r$error)) format(out$lik)
                                         else sprintf("error '%s'", r$error)), args)
      }
    }
    if (Sys.time() > next_report) {
      say("  %s: %d cases so far", entry, runs)
      next_report <- Sys.time() + 10
    }
    i <- i + 1
  }
  elapsed <- as.numeric(difftime(Sys.time(), t_start, units = "secs"))
  say("SUMMARY entry=%s seed=%s first=%s runs=%d values=%d nonfinite=%d errors=%d findings=%d max_call_s=%.4f elapsed_s=%.1f",
      entry, format(opts$seed, scientific = FALSE), format(opts$first, scientific = FALSE),
      runs, values, nonfinite, errors, n_findings - findings_before, max_sec, elapsed)
  top <- utils::head(sort(unlist(messages), decreasing = TRUE), 12)
  for (k in names(top)) say("  error x%d: %s", top[[k]], k)
}

for (e in entries) {
  if (e %in% reader_entries) fuzz_reader(e)
  else if (e %in% hypothesis_entries) fuzz_hypotheses(e)
  else fuzz_entry(e)
}
if (!is.null(trace_con)) close(trace_con)
quit(status = if (n_findings > 0) 1 else 0)
