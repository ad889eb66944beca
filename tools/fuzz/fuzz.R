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
source(file.path(source_dir, "loop.R"))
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
# The entry points print the vector library's messages to the console; the
# driver's own output goes to the error stream.
sink(file(nullfile(), "w"), type = "output")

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

# The driver of one .C or .Call entry point (loop.R).
entry_driver <- function(entry) {
  gen <- generators[[entry]]
  stopifnot(!is.null(gen))
  # Every entry point is registered: a missing one is a lost registration.
  if (!is.loaded(entry, PACKAGE = "kestrova")) stop(sprintf("%s is not registered", entry))
  evaluate <- function(args, run) {
    stopifnot(length(args) == arg_counts[[entry]])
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
    what <- character()
    if (!is.null(r$error) && !nzchar(r$error)) what <- "R error without a message"
    changed <- names(args)[!mapply(same_value, args, out[names(args)])]
    bad_counts <- intersect(changed, restored)
    if (length(bad_counts))
      what <- c(what, sprintf("%s not restored after %s", paste(bad_counts, collapse = ", "),
                              if (is.null(r$error)) "a value" else "an error"))
    bad_writes <- setdiff(changed, c(writable, restored))
    if (length(bad_writes))
      what <- c(what, sprintf("read-only argument(s) written: %s", paste(bad_writes, collapse = ", ")))
    if (!direct && opts$`dotc-every` > 0 && run %% opts$`dotc-every` == 0) {
      viaC <- tryCatch(do.call(.C, c(list(entry), args, list(NAOK = TRUE, PACKAGE = "kestrova"))),
                       error = function(e) e)
      if (inherits(viaC, "error")) {
        if (is.null(r$error) || !identical(conditionMessage(viaC), r$error))
          what <- c(what, sprintf(".C and the in-place call disagree: .C error '%s', in place %s",
                                  conditionMessage(viaC),
                                  if (is.null(r$error)) "a value" else sprintf("error '%s'", r$error)))
      } else if (!is.null(r$error) || !same_value(viaC$lik, out$lik)) {
        what <- c(what, sprintf(".C and the in-place call disagree: .C value %s, in place %s",
                                format(viaC$lik), if (is.null(r$error)) format(out$lik)
                                else sprintf("error '%s'", r$error)))
      }
    }
    list(error = r$error, seconds = r$seconds,
         nonfinite = is.null(r$error) && !all(is.finite(out$lik)), what = what)
  }
  replay <- function(args, stem) paste("args <-", paste(deparse(args, control = "all"), collapse = "\n"))
  list(generate = function(i) gen(), evaluate = evaluate, replay = replay, check_every = 50)
}

n_findings <- 0
for (e in entries) {
  driver <- if (e %in% reader_entries) reader_driver(e)
            else if (e %in% hypothesis_entries) hypothesis_driver(e)
            else entry_driver(e)
  n_findings <- n_findings + fuzz_loop(e, driver)
  if (!is.null(driver$cleanup)) driver$cleanup()
}
close_trace()
quit(status = if (n_findings > 0) 1 else 0)
