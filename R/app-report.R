# app-report.R: the application's report step: the case's identifiers and
# provenance, and the case report of the current fit as a download.

# The case fields of the report: filled anew from each case loaded, so that
# nothing of the previous case reaches the next one's report. The analyst
# is the person at the keyboard and stays.
# (Named as case_report(case = ) names them.)
page_case_fields <- c(case_id = "Case number", exhibit = "Exhibit", sample = "Sample",
                      analyst = "Analyst", reviewer = "Reviewer", freq_source = "Frequency source")

case_field_values <- function(x) {
  list(case_id = "", exhibit = "", sample = paste(x$sample, collapse = ", "), reviewer = "",
       freq_source = if (is.null(x$freq_source)) "" else x$freq_source)
}

# The report of the fits with the case fields as case_report(case = ) takes
# them; a field left empty is reported as not stated.
write_case_report <- function(f, x, fields, file, title, extras = list(), format = "html") {
  ids <- fields[setdiff(names(page_case_fields), "freq_source")]
  ids$population <- x$population
  ids <- Filter(function(v) length(v) == 1 && !is.na(v) && nzchar(trimws(v)), ids)
  case_report(f$hp, f$hd, file, title = title, case = ids,
              kit = if (is.null(x$kit)) "none" else kit_label(x$kit),
              freq_source = fields$freq_source, input_files = x$files,
              deconvolution = case_deconvolution(f$hd), interval = extras$interval,
              relatives = extras$relatives, diagnostics = extras$diagnostics,
              contributors = extras$contributors, format = format,
              extra = if (length(x$notes)) list(`Notes on reading the inputs` = x$notes) else list())
}

mod_report_ui <- function(id) {
  ns <- shiny::NS(id)
  field <- function(n) shiny::column(4, shiny::textInput(ns(n), page_case_fields[[n]], "",
                                                          width = "100%"))
  shiny::tagList(
    shiny::textInput(ns("title"), "Title", "Case report"),
    shiny::fluidRow(lapply(c("case_id", "exhibit", "sample"), field)),
    shiny::fluidRow(lapply(c("analyst", "reviewer", "freq_source"), field)),
    shiny::uiOutput(ns("kit")),
    shiny::uiOutput(ns("format")),
    shiny::downloadButton(ns("download"), "Download the case report"),
    shiny::uiOutput(ns("message")))
}

# What the report will hold beyond the fits, in the page's words.
report_includes <- function(given) {
  parts <- c(if (!is.null(given$diagnostics)) "the peak diagnostics",
             if (!is.null(given$interval)) sprintf("the %g%% lower bound", 100 * given$interval$level),
             if (!is.null(given$relatives)) sprintf("the LRs against relatives of %s", attr(given$relatives, "of")),
             if (!is.null(given$contributors)) "the number of contributors by the marginal likelihood")
  if (!length(parts)) return("The report holds the fits only: no lower bound or LRs against relatives were computed.")
  sprintf("The report holds the fits and %s.", paste(parts, collapse = ", "))
}

# The formats the page offers: PDF only where Chromium can print it.
report_formats <- function() {
  pdf <- !is.null(tryCatch(pdf_browser(), error = function(e) NULL))
  c(HTML = "html", if (pdf) c(PDF = "pdf"))
}

report_format <- function(chosen) if (identical(chosen, "pdf")) "pdf" else "html"

mod_report_server <- function(id, case, fits, extras = list()) {
  shiny::moduleServer(id, function(input, output, session) {
    output$format <- shiny::renderUI({
      f <- report_formats()
      shiny::radioButtons(session$ns("format"), "Format", f, inline = TRUE)
    })
    shiny::observeEvent(case(), {
      v <- case_field_values(case())
      for (n in names(v)) shiny::updateTextInput(session, n, value = v[[n]])
    })
    output$kit <- shiny::renderUI({
      x <- case()
      if (!is.null(x)) shiny::p(id = session$ns("kit_note"), sprintf(
        "Kit: %s (chosen on the Data tab).", if (is.null(x$kit)) "none" else kit_label(x$kit)))
    })
    output$message <- shiny::renderUI({
      if (is.null(fits())) return(shiny::p("Fit Hp and Hd first; the report describes that fit."))
      shiny::p(id = session$ns("includes"), report_includes(lapply(extras, function(r) r())))
    })
    output$download <- shiny::downloadHandler(
      filename = function() paste0("case-report.", report_format(input$format)),
      content = function(file) {
        f <- fits()
        if (is.null(f)) stop("no fit yet")
        fields <- lapply(stats::setNames(nm = names(page_case_fields)), function(n) {
          v <- input[[n]]
          if (is.null(v)) "" else v
        })
        given <- lapply(extras, function(r) r())
        write_case_report(f, case(), fields, file, input$title, given, report_format(input$format))
      })
  })
}
