# app.R: the browser application for caseworkers, one tab per step (data,
# hypotheses, results, report); each step is a module in app-*.R whose
# computations are the package's plain functions.

app_ui <- function() {
  shiny::fluidPage(
    title = "kestrova",
    # An upload refused (over the size limit) shows its message across the
    # whole bar, not in the sliver of it the upload had reached.
    # Long file names in a message wrap instead of widening the page.
    shiny::tags$style(".shiny-file-input-progress .progress-bar-danger{width:100%!important}.alert{overflow-wrap:anywhere}"),
    shiny::h2("kestrova: likelihood ratios of DNA mixtures"),
    shiny::tabsetPanel(
      id = "tabs",
      shiny::tabPanel("Data", mod_data_ui("data")),
      shiny::tabPanel("Hypotheses", mod_hypotheses_ui("hyp"), mod_extras_ui("extras")),
      shiny::tabPanel("Results", mod_results_ui("results")),
      shiny::tabPanel("Report", mod_report_ui("report"))))
}

app_server <- function(input, output, session) {
  case <- mod_data_server("data")
  fits <- mod_hypotheses_server("hyp", case)
  diagnostics <- shiny::reactive({
    f <- fits()
    if (!is.null(f)) tryCatch(peak_diagnostics(f$hp, f$hd), error = function(e) NULL)
  })
  extras <- mod_extras_server("extras", fits)
  extras$diagnostics <- diagnostics
  mod_results_server("results", fits, extras)
  mod_report_server("report", case, fits, extras[c("interval", "relatives", "diagnostics", "contributors")])
}

run_app <- function(port = getOption("shiny.port"), launch.browser = interactive(),
                    host = "127.0.0.1", max_upload_mb = 20, read_seconds = 120,
                    fit_seconds = 900, ...) {
  for (p in c("shiny", "callr"))
    if (!requireNamespace(p, quietly = TRUE))
      stop(sprintf("the application needs the package %s (Debian: r-cran-%s)", p, p), call. = FALSE)
  limits <- app_limits(max_upload_mb, read_seconds, fit_seconds)
  old <- options(kestrova.app_limits = limits, shiny.maxRequestSize = limits$max_upload_mb * 1024^2)
  on.exit(options(old))
  app <- shiny::shinyApp(app_ui(), app_server)
  shiny::runApp(app, port = port, launch.browser = launch.browser, host = host, ...)
}

# The message of a step that has run: its error under `failure`, or the
# success content `success(value)`, in an alert the browser tests find by id.
step_status_ui <- function(session, r, failure, success_id, success) {
  if (is.null(r)) return(NULL)
  if (!is.null(r$error))
    return(shiny::div(class = "alert alert-danger", id = session$ns("error"), failure, r$error))
  shiny::div(class = "alert alert-success", id = session$ns(success_id), success(r$value))
}
