# The run loop shared by every fuzz driver (fuzz.R: the entry points;
# files.R: the readers; hypotheses.R: edited hypotheses). A driver is a list
# of three functions and a number:
#   generate(i)            the case of index i (the random number generator
#                          is seeded for it just before);
#   evaluate(case, run)    runs the case (run: the count of cases run,
#                          this one included) and returns list(error = the
#                          R error's message or NULL, key = the message as
#                          counted (default: error), seconds, nonfinite =
#                          TRUE for a value that is not finite, what = the
#                          findings, a character vector);
#   replay(case, stem)     writes what replays the case beside the
#                          finding's file stem and returns the R lines that
#                          do it;
#   check_every            how many cases between two looks at the clock;
#   key_width              (optional) the characters of an error message
#                          kept in the summary's count of messages;
#   slow_what              (optional) what a slow case is called ("call").
# The loop owns the budget (--runs or --seconds), the seed of each case,
# the trace, the periodic report, the slow-call check, the findings' files
# and the summary. It expects `opts` (parsed by fuzz.R).

case_seed <- function(seed, i) as.integer((seed * 1000003 + i) %% 2147483647)

say <- function(...) message(sprintf(...))
num <- function(x) format(x, scientific = FALSE)

trace_con <- NULL
write_trace <- function(entry, i) {
  if (!nzchar(opts$trace)) return()
  if (is.null(trace_con) || i %% 100000 == 0) {  # keep the file short: only the last case matters
    if (!is.null(trace_con)) close(trace_con)
    trace_con <<- file(opts$trace, "w")
  }
  cat(entry, " ", num(i), "\n", sep = "", file = trace_con)
  flush(trace_con)
}
close_trace <- function() if (!is.null(trace_con)) close(trace_con)

# A finding: a line on the error stream and, with --findings, an R file
# that names it and replays the case.
record_finding <- function(driver, entry, i, what, case) {
  say("FINDING %s seed=%s case=%s: %s", entry, num(opts$seed), num(i), substr(what, 1, 500))
  if (!nzchar(opts$findings)) return(invisible())
  dir.create(opts$findings, showWarnings = FALSE, recursive = TRUE)
  stem <- file.path(opts$findings, sprintf("%s-%s-%s", entry, num(opts$seed), num(i)))
  writeLines(c(sprintf("# %s", substr(what, 1, 2000)),
               sprintf("# replay: --entry %s --seed %s --first %s --runs 1", entry,
                       num(opts$seed), num(i)),
               driver$replay(case, stem)), paste0(stem, ".R"))
}

# Runs the cases of one entry; returns the number of findings.
fuzz_loop <- function(entry, driver) {
  runs <- 0; values <- 0; errors <- 0; nonfinite <- 0; max_sec <- 0; findings <- 0
  messages <- list()
  t_start <- Sys.time(); next_report <- t_start + 10
  i <- opts$first
  repeat {
    if (!is.na(opts$runs) && runs >= opts$runs) break
    if (!is.na(opts$seconds) && runs %% driver$check_every == 0 &&
        difftime(Sys.time(), t_start, units = "secs") >= opts$seconds) break
    set.seed(case_seed(opts$seed, i))
    case <- driver$generate(i)
    write_trace(entry, i)
    r <- driver$evaluate(case, runs + 1)
    runs <- runs + 1
    max_sec <- max(max_sec, r$seconds)
    if (is.null(r$error)) {
      values <- values + 1
      if (isTRUE(r$nonfinite)) nonfinite <- nonfinite + 1
    } else {
      errors <- errors + 1
      key <- if (is.null(r$key)) r$error else r$key
      key <- gsub("[-+]?[0-9][0-9.eE+-]*", "#", key)  # numbers vary, the text not
      if (!is.null(driver$key_width)) key <- substr(key, 1, driver$key_width)
      messages[[key]] <- (if (is.null(messages[[key]])) 0 else messages[[key]]) + 1
    }
    what <- r$what
    if (r$seconds > opts$slow)
      what <- c(what, sprintf("slow %s: %.2f s", if (is.null(driver$slow_what)) "call" else driver$slow_what,
                              r$seconds))
    for (w in what) record_finding(driver, entry, i, w, case)
    findings <- findings + length(what)
    if (Sys.time() > next_report) {
      say("  %s: %d cases so far", entry, runs)
      next_report <- Sys.time() + 10
    }
    i <- i + 1
  }
  elapsed <- as.numeric(difftime(Sys.time(), t_start, units = "secs"))
  say("SUMMARY entry=%s seed=%s first=%s runs=%d values=%d nonfinite=%d errors=%d findings=%d max_call_s=%.4f elapsed_s=%.1f",
      entry, num(opts$seed), num(opts$first), runs, values, nonfinite, errors, findings,
      max_sec, elapsed)
  top <- utils::head(sort(unlist(messages), decreasing = TRUE), 12)
  for (k in names(top)) say("  error x%d: %s", top[[k]], k)
  findings
}
