# Plans for the tests of futures: `expr` evaluated under the plan that
# set_plan() sets, batchtools' registries under the session's temporary
# folder, the former plan and options back afterwards.
with_plan <- function(set_plan, expr) {
  old <- future::plan()
  old_opt <- options(future.cache.path = file.path(tempdir(), "kestrova-futures"),
                     future.delete = TRUE, future.wait.interval = 0.1)
  on.exit({ future::plan(old); options(old_opt) }, add = TRUE)
  set_plan()
  expr
}

# batchtools' jobs where they can run: future.batchtools installed, and not
# under make sanitize, where every job would be a new instrumented R
# process for R code that the ordinary run covers.
batchtools_usable <- function() {
  requireNamespace("future.batchtools", quietly = TRUE) &&
    !grepl("lib(a|ub)san", Sys.getenv("LD_PRELOAD"))
}
