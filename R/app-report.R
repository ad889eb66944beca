# app-report.R: the application's report step: the case report of the
# current fit as a download.

mod_report_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::textInput(ns("title"), "Title", "Case report"),
    shiny::downloadButton(ns("download"), "Download the case report (HTML)"),
    shiny::uiOutput(ns("message")))
}

mod_report_server <- function(id, case, fits) {
  shiny::moduleServer(id, function(input, output, session) {
    output$message <- shiny::renderUI({
      if (is.null(fits())) shiny::p("Fit Hp and Hd first; the report describes that fit.")
    })
    output$download <- shiny::downloadHandler(
      filename = function() "case-report.html",
      content = function(file) {
        f <- fits()
        x <- case()
        if (is.null(f)) stop("no fit yet")
        case_report(f$hp, f$hd, file, title = input$title, kit = x$kit,
                    freq_source = x$freq_source, input_files = x$files,
                    deconvolution = case_deconvolution(f$hd),
                    extra = if (length(x$notes)) list(`Notes on reading the inputs` = x$notes)
                            else list())
      })
  })
}
