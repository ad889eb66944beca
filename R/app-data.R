# app-data.R: the application's data step. The shipped example or three
# uploaded files (profile export, references, frequency database) become the
# evidence; whatever goes wrong is a message in the page.

# The value of `expr`, the messages it gave and its error message (NULL when
# it succeeded), so that the application can show all three.
capture_result <- function(expr) {
  notes <- character()
  value <- NULL
  error <- tryCatch(withCallingHandlers({
    value <- expr
    NULL
  }, message = function(m) {
    notes <<- c(notes, trimws(conditionMessage(m)))
    invokeRestart("muffleMessage")
  }, warning = function(w) {
    notes <<- c(notes, trimws(conditionMessage(w)))
    invokeRestart("muffleWarning")
  }), error = function(e) conditionMessage(e))
  list(value = value, messages = notes, error = error)
}

# A delimited text table: tab-separated when the first line has a tab,
# otherwise comma-separated.
read_delimited <- function(path) {
  first <- readLines(path, n = 1, warn = FALSE)
  if (!length(first)) stop(sprintf("%s is empty", basename(path)), call. = FALSE)
  sep <- if (grepl("\t", first, fixed = TRUE)) "\t" else ","
  utils::read.table(path, header = TRUE, sep = sep, quote = "\"", comment.char = "",
                    stringsAsFactors = FALSE, check.names = FALSE, strip.white = TRUE)
}

# The case from three files, each shown under `labels` (the names the user
# gave the uploaded files) in the messages.
load_case_files <- function(peaks_file, refs_file, freqs_file, threshold,
                            labels = basename(c(peaks_file, refs_file, freqs_file))) {
  files <- c(profile = peaks_file, references = refs_file, frequencies = freqs_file)
  given <- !is.na(files) & nzchar(files)
  if (!all(given))
    stop(sprintf("no file given for the %s", paste(names(files)[!given], collapse = ", ")),
         call. = FALSE)
  read_one <- function(i, reader) {
    tryCatch(reader(files[[i]]), error = function(e)
      stop(sprintf("%s (%s): %s", names(files)[i], labels[i],
                   gsub(files[[i]], labels[i], conditionMessage(e), fixed = TRUE)),
           call. = FALSE))
  }
  peaks <- read_one(1, read_delimited)
  refs <- read_one(2, read_delimited)
  freqs <- read_one(3, read_delimited)
  list(peaks = peaks, refs = refs, freqs = freqs,
       evidence = prepare_evidence(peaks, freqs, refs, threshold = threshold))
}

load_example <- function(threshold = 50) {
  ex <- example_case()
  c(ex, list(evidence = prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = threshold)))
}

mod_data_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::radioButtons(ns("source"), "Case data",
                        c("the shipped example (MC15)" = "example", "files of my case" = "files")),
    shiny::conditionalPanel(
      sprintf("input['%s'] == 'files'", ns("source")),
      shiny::fileInput(ns("peaks"), "Profile export (peaks)"),
      shiny::fileInput(ns("refs"), "Reference profiles"),
      shiny::fileInput(ns("freqs"), "Frequency database")),
    shiny::textInput(ns("kit"), "Kit", "SGM Plus"),
    shiny::textInput(ns("freq_source"), "Frequency source", ""),
    shiny::numericInput(ns("threshold"), "Detection threshold (RFU)", 50, min = 0),
    shiny::actionButton(ns("load"), "Load the case", class = "btn-primary"),
    shiny::hr(),
    shiny::uiOutput(ns("message")),
    shiny::tableOutput(ns("profile")))
}

mod_data_server <- function(id) {
  shiny::moduleServer(id, function(input, output, session) {
    case <- shiny::reactiveVal(NULL)
    status <- shiny::reactiveVal(NULL)
    shiny::observeEvent(input$load, {
      r <- capture_result(if (input$source == "example") {
        load_example(input$threshold)
      } else {
        up <- list(input$peaks, input$refs, input$freqs)
        paths <- vapply(up, function(u) if (is.null(u)) NA_character_ else u$datapath, "")
        labels <- vapply(up, function(u) if (is.null(u)) "" else u$name, "")
        c(load_case_files(paths[1], paths[2], paths[3], input$threshold, labels),
          list(files = stats::setNames(paths, labels)))
      })
      if (!is.null(r$value)) {
        if (input$source == "example") {
          shiny::updateTextInput(session, "kit", value = r$value$kit)
          shiny::updateTextInput(session, "freq_source", value = r$value$freq_source)
        }
      }
      case(r$value)
      status(r)
    })
    output$message <- shiny::renderUI({
      r <- status()
      if (is.null(r)) return(NULL)
      if (!is.null(r$error))
        return(shiny::div(class = "alert alert-danger", id = session$ns("error"),
                          "The case could not be loaded: ", r$error))
      ev <- r$value$evidence
      shiny::div(class = "alert alert-success", id = session$ns("loaded"),
                 sprintf("Loaded: %d markers, typed persons %s.", length(ev$markers),
                         paste(ev$persons, collapse = ", ")),
                 if (length(r$messages)) shiny::tags$ul(lapply(r$messages, shiny::tags$li)))
    })
    output$profile <- shiny::renderTable({
      x <- case()
      if (is.null(x)) return(NULL)
      evidence_tables(x$evidence)$profile
    })
    shiny::reactive({
      x <- case()
      if (is.null(x)) return(NULL)
      x$kit <- input$kit
      x$freq_source <- input$freq_source
      x
    })
  })
}
