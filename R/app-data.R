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

# The case from the files of a profile export, one or more reference files
# and a frequency database, each shown under `labels` (the names the user
# gave the uploaded files) in the messages. `sample` and `population` choose
# the sample of an export and the database of a frequency file that hold
# several.
load_case_files <- function(peaks_file, refs_file, freqs_file, threshold, sample = NULL,
                            population = NULL, drop_markers = FALSE,
                            labels = basename(c(peaks_file, refs_file, freqs_file)),
                            artefacts = "", saturation = Inf) {
  role <- rep(c("profile", "references", "frequencies"),
              c(length(peaks_file), length(refs_file), length(freqs_file)))
  files <- c(peaks_file, refs_file, freqs_file)
  missing <- is.na(files) | !nzchar(files)
  if (any(missing))
    stop(sprintf("no file given for the %s", paste(unique(role[missing]), collapse = ", ")),
         call. = FALSE)
  if (length(peaks_file) != 1 || length(freqs_file) != 1)
    stop("give one profile export and one frequency database", call. = FALSE)
  read_role <- function(r, reader) {
    i <- which(role == r)
    tryCatch(reader(files[i]), error = function(e) {
      msg <- conditionMessage(e)
      for (j in i) msg <- gsub(files[j], labels[j], msg, fixed = TRUE)
      stop(sprintf("%s: %s", r, msg), call. = FALSE)
    })
  }
  chosen <- function(x) if (is.null(x) || !nzchar(x)) NULL else x
  peaks <- read_role("profile", function(f) read_peaks(f, samples = chosen(sample)))
  refs <- read_role("references", read_references)
  freqs <- read_role("frequencies", function(f) read_frequencies(f, population = chosen(population)))
  peaks <- mark_artefacts(peaks, artefacts)
  list(peaks = peaks, refs = refs, freqs = freqs,
       evidence = prepare_evidence(peaks, freqs, refs, threshold = threshold,
                                   drop_markers = drop_markers, saturation = saturation))
}

# The peaks with those named in `artefacts` ("marker allele" pairs separated
# by commas, as typed in the page) marked in the column `artefact`.
mark_artefacts <- function(peaks, artefacts) {
  items <- trimws(strsplit(if (is.null(artefacts)) "" else artefacts, ",", fixed = TRUE)[[1]])
  items <- items[nzchar(items)]
  if (!length(items)) return(peaks)
  parts <- strsplit(items, "[[:space:]]+")
  bad <- lengths(parts) != 2
  if (any(bad))
    stop(sprintf("`artefacts` must list peaks as \"marker allele\" separated by commas, not \"%s\"",
                 items[bad][1]), call. = FALSE)
  key <- paste(marker_key(trimws(as.character(peaks$marker))), normalise_allele(peaks$allele))
  want <- vapply(parts, function(p) paste(marker_key(p[1]), normalise_allele(p[2])), "")
  unknown <- items[!want %in% key]
  if (length(unknown))
    stop(sprintf("`artefacts` names %s, not a peak of the profile", paste(unknown, collapse = ", ")),
         call. = FALSE)
  peaks$artefact <- key %in% want | (if (is.logical(peaks$artefact)) peaks$artefact %in% TRUE else FALSE)
  peaks
}

# The saturation value typed in the page: empty or not positive is none.
page_saturation <- function(x) if (is.numeric(x) && length(x) == 1 && isTRUE(x > 0)) x else Inf

# The samples of a profile export, for the choice in the page (none when the
# file names no sample).
peak_samples <- function(file) {
  pk <- suppressMessages(read_peaks(file))
  if (is.null(pk$sample)) character() else unique(as.character(pk$sample))
}

# The databases of a frequency file that holds several (a population column,
# or one column of allele counts per population), for the choice in the page.
freq_populations <- function(file) {
  lines <- read_lines_checked(file)
  if (is_block_layout(lines)) return(character())
  df <- read_delimited(file, NULL, lines)
  pc <- population_col(df)
  if (!is.null(pc)) return(unique(df[[pc]]))
  if (freq_format(df) != "counts") return(character())
  setdiff(names(df)[!name_key(names(df)) %in% c("marker", "allele", "lus", "bp", "size",
                                                 "repeat", "repeats")], character())
}

load_example <- function(threshold = 50, artefacts = "", saturation = Inf) {
  ex <- example_case()
  ex$peaks <- mark_artefacts(ex$peaks, artefacts)
  c(ex, list(evidence = prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = threshold,
                                         saturation = saturation)))
}

mod_data_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::radioButtons(ns("source"), "Case data",
                        c("the shipped example (MC15)" = "example", "files of my case" = "files")),
    shiny::conditionalPanel(
      sprintf("input['%s'] == 'files'", ns("source")),
      shiny::fileInput(ns("peaks"), "Profile export (peaks)"),
      shiny::selectInput(ns("sample"), "Sample", character()),
      shiny::fileInput(ns("refs"), "Reference profiles (one file or several)", multiple = TRUE),
      shiny::fileInput(ns("freqs"), "Frequency database"),
      shiny::selectInput(ns("population"), "Database", character())),
    shiny::textInput(ns("kit"), "Kit", "SGM Plus"),
    shiny::textInput(ns("freq_source"), "Frequency source", ""),
    shiny::numericInput(ns("threshold"), "Detection threshold (RFU)", 50, min = 0),
    shiny::checkboxInput(ns("drop_markers"), "Leave out markers without frequencies", FALSE),
    shiny::textInput(ns("artefacts"), "Peaks masked as artefacts (marker allele, separated by commas)", ""),
    shiny::numericInput(ns("saturation"), "Saturation (RFU; empty for none)", NA, min = 0),
    shiny::actionButton(ns("load"), "Load the case", class = "btn-primary"),
    shiny::hr(),
    shiny::uiOutput(ns("message")),
    shiny::tableOutput(ns("profile")))
}

mod_data_server <- function(id) {
  shiny::moduleServer(id, function(input, output, session) {
    case <- shiny::reactiveVal(NULL)
    status <- shiny::reactiveVal(NULL)
    # A new profile export: offer its samples.
    shiny::observeEvent(input$peaks, {
      r <- capture_result(peak_samples(input$peaks$datapath))
      shiny::updateSelectInput(session, "sample", choices = if (is.null(r$error)) r$value else character())
    })
    shiny::observeEvent(input$freqs, {
      r <- capture_result(freq_populations(input$freqs$datapath))
      shiny::updateSelectInput(session, "population",
                               choices = if (is.null(r$error)) r$value else character())
    })
    shiny::observeEvent(input$load, {
      r <- capture_result(if (input$source == "example") {
        load_example(input$threshold, input$artefacts, page_saturation(input$saturation))
      } else {
        up <- list(input$peaks, input$refs, input$freqs)
        paths <- lapply(up, function(u) if (is.null(u)) NA_character_ else u$datapath)
        labels <- unlist(lapply(up, function(u) if (is.null(u)) "" else u$name))
        c(load_case_files(paths[[1]], paths[[2]], paths[[3]], input$threshold,
                          sample = input$sample, population = input$population,
                          drop_markers = isTRUE(input$drop_markers), labels = labels,
                          artefacts = input$artefacts, saturation = page_saturation(input$saturation)),
          list(files = stats::setNames(unlist(paths), labels)))
      })
      if (!is.null(r$value)) {
        # What reading and preparing the inputs reported goes into the report.
        r$value$notes <- r$messages
        if (input$source == "example") {
          shiny::updateTextInput(session, "kit", value = r$value$kit)
          shiny::updateTextInput(session, "freq_source", value = r$value$freq_source)
        } else if (!nzchar(input$freq_source)) {
          shiny::updateTextInput(session, "freq_source", value = paste(c(
            input$freqs$name, if (isTRUE(nzchar(input$population))) input$population),
            collapse = ", "))
        }
      }
      case(r$value)
      status(r)
    })
    output$message <- shiny::renderUI({
      r <- status()
      step_status_ui(session, r, "The case could not be loaded: ", "loaded", function(value)
        shiny::tagList(
          sprintf("Loaded: %d markers, typed persons %s.", length(value$evidence$markers),
                  paste(value$evidence$persons, collapse = ", ")),
          if (length(r$messages)) shiny::tags$ul(lapply(r$messages, shiny::tags$li))))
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
