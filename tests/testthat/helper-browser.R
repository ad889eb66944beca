# Headless Chromium for the report and application tests, driven through
# the DevTools protocol by the node scripts of tools/browser.

source_root <- function() {
  root <- normalizePath(file.path("..", ".."), mustWork = FALSE)
  if (file.exists(file.path(root, "tools", "browser", "app.js"))) root else NULL
}

find_chromium <- function() {
  given <- c(getOption("kestrova.chromium", ""), Sys.getenv("KESTROVA_CHROMIUM"))
  given <- given[nzchar(given)]
  if (length(given)) return(given[1])
  found <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
  found <- found[nzchar(found)]
  if (length(found)) unname(found[1]) else ""
}

# Under make sanitize the sanitizer runtimes are preloaded into every program
# R starts: chromium, node and the application's R process would run
# instrumented and fail. The browser tests run in make test.
skip_if_sanitizer_preloaded <- function() {
  if (grepl("lib(a|ub)san", Sys.getenv("LD_PRELOAD")))
    skip(paste("sanitizer runtimes preloaded (make sanitize): they would instrument",
               "chromium, node and the application's R process; the browser tests run in make test"))
}

# Skips where the browser cannot or must not run; in the source tree of
# `make test` a missing browser or driver is a failure, not a skip.
browser_setup <- function() {
  skip_if_sanitizer_preloaded()
  root <- source_root()
  if (is.null(root)) skip("the browser drivers of tools/browser are only in the source tree")
  chromium <- find_chromium()
  if (!nzchar(chromium))
    stop("no chromium found: install it (make browser-deps) or set KESTROVA_CHROMIUM")
  if (!dir.exists(file.path(root, "tools", "browser", "node_modules", "puppeteer-core")))
    stop("puppeteer-core is not installed in tools/browser: run make browser-deps")
  shots <- Sys.getenv("KESTROVA_SCREENSHOTS", file.path(root, "out", "browser"))
  dir.create(shots, recursive = TRUE, showWarnings = FALSE)
  list(root = root, chromium = chromium, shots = shots)
}

# Runs a driver script and returns what it printed, read as JSON.
run_driver <- function(setup, script, args, timeout = 240) {
  err <- tempfile()
  on.exit(unlink(err))
  out <- suppressWarnings(system2("node", c(file.path(setup$root, "tools", "browser", script),
                                            shQuote(c(setup$chromium, args))),
                                  stdout = TRUE, stderr = err, timeout = timeout))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0)
    stop(sprintf("%s ended with status %d:\n%s", script, status,
                 paste(readLines(err), collapse = "\n")))
  jsonlite::fromJSON(paste(out, collapse = "\n"), simplifyVector = TRUE)
}

free_port <- function() {
  for (i in 1:50) {
    port <- sample(20000:40000, 1)
    s <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(s)) {
      close(s)
      return(port)
    }
  }
  stop("no free port found")
}

# The application in a separate R process, run_app() given `app_args` and
# the environment variables `env` added; returns the process once the port
# answers.
start_app <- function(port, wait = 60, env = character(), app_args = list()) {
  proc <- callr::r_bg(function(port, app_args)
    do.call(kestrova::run_app, c(list(port = port, launch.browser = FALSE), app_args)),
    args = list(port = port, app_args = app_args), libpath = .libPaths(), supervise = TRUE,
    env = c(callr::rcmd_safe_env(), env))
  deadline <- Sys.time() + wait
  while (Sys.time() < deadline) {
    if (!proc$is_alive())
      stop("the application ended at start:\n", paste(proc$read_all_error_lines(), collapse = "\n"))
    con <- tryCatch(suppressWarnings(socketConnection("127.0.0.1", port, open = "r+",
                                                      blocking = TRUE, timeout = 1)),
                    error = function(e) NULL)
    if (!is.null(con)) {
      close(con)
      return(proc)
    }
    Sys.sleep(0.2)
  }
  proc$kill()
  stop("the application did not answer on port ", port)
}

# Width and height from a PNG's header chunk.
png_size <- function(bytes) {
  expect_identical(bytes[1:8], as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  be32 <- function(b) sum(as.integer(b) * 256^(3:0))
  c(be32(bytes[17:20]), be32(bytes[21:24]))
}
