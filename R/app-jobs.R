# app-jobs.R: the application's slow work (reading uploaded files, fitting)
# in background R processes, so that the one R process serving every user
# stays free while a file is read or a fit runs. Each job has a time limit;
# the page says when a limit stopped it. Debian's shiny has no ExtendedTask:
# jobs are callr processes polled with invalidateLater().

# The limits of a running application (run_app() sets them).
app_limits <- function(max_upload_mb = 20, read_seconds = 120, fit_seconds = 900) {
  for (nm in c("max_upload_mb", "read_seconds", "fit_seconds")) {
    v <- get(nm)
    if (!is.numeric(v) || length(v) != 1 || !is.finite(v) || v <= 0)
      stop(sprintf("`%s` must be one positive number", nm), call. = FALSE)
  }
  list(max_upload_mb = max_upload_mb, read_seconds = read_seconds, fit_seconds = fit_seconds)
}

current_limits <- function() {
  x <- getOption("kestrova.app_limits")
  if (is.null(x)) app_limits() else x
}

# For the tests of the application under a slow upload only: the seconds
# every read of an uploaded file waits before it starts.
test_read_delay <- function() {
  d <- suppressWarnings(as.numeric(Sys.getenv("KESTROVA_APP_TEST_READ_DELAY", "0")))
  if (length(d) != 1 || is.na(d) || d < 0) 0 else d
}

# What runs in the background process: the package function `fun` (a name,
# looked up in the package, so that no code travels) on `args`, with its
# messages and error as capture_result() gives them.
job_body <- function(fun, args, delay) {
  if (delay > 0) Sys.sleep(delay)
  # This function runs without the package's namespace around it.
  package <- function(name) utils::getFromNamespace(name, "kestrova")
  package("capture_result")(do.call(package(fun), args))
}

# A job: `what` names it in messages ("reading the profile export").
start_job <- function(fun, args, seconds, what, delay = 0) {
  proc <- callr::r_bg(job_body, args = list(fun = fun, args = args, delay = delay),
                      libpath = .libPaths(), supervise = TRUE)
  list(proc = proc, started = Sys.time(), seconds = seconds, what = what)
}

job_seconds <- function(job) as.numeric(difftime(Sys.time(), job$started, units = "secs"))

# NULL while the job runs; then its result (value, messages, error), or an
# error saying that the time limit stopped it or that the process died.
job_outcome <- function(job) {
  if (job$proc$is_alive()) {
    if (job_seconds(job) <= job$seconds) return(NULL)
    job$proc$kill()
    return(list(value = NULL, messages = character(), error = sprintf(
      "%s took longer than the limit of %s seconds and was stopped", job$what,
      format(job$seconds))))
  }
  tryCatch(job$proc$get_result(), error = function(e) list(
    value = NULL, messages = character(),
    error = sprintf("%s stopped unexpectedly (%s)", job$what, conditionMessage(e))))
}

# One slot for a job of a module: start() replaces a running job (stopping
# it), `done(result)` is called once the job has ended; running() tells the
# page what is going on. The job is stopped when the user leaves.
job_slot <- function(session, done, poll_ms = 250) {
  current <- shiny::reactiveVal(NULL)
  stop_current <- function() {
    job <- shiny::isolate(current())
    if (!is.null(job)) job$proc$kill()
  }
  shiny::observe({
    job <- current()
    if (is.null(job)) return()
    r <- job_outcome(job)
    if (is.null(r)) return(shiny::invalidateLater(poll_ms))
    current(NULL)
    shiny::isolate(done(r))
  })
  session$onSessionEnded(stop_current)
  list(start = function(job) {
    stop_current()
    current(job)
  }, cancel = function() {
    stop_current()
    current(NULL)
  }, running = current)
}

# The message of a job that runs, with its time so far, under `id`.
job_running_ui <- function(session, job, id) {
  if (is.null(job)) return(NULL)
  shiny::invalidateLater(1000)
  shiny::div(class = "alert alert-info", id = session$ns(id), sprintf(
    "%s ... %.0f s (stopped after %s s).", upper_first(job$what), job_seconds(job),
    format(job$seconds)))
}

upper_first <- function(x) paste0(toupper(substr(x, 1, 1)), substring(x, 2))
