# app-hypotheses.R: the application's hypotheses step. The user states Hp and
# Hd (known persons, number of contributors) and the model; both are fitted
# with the progress shown.

# Known persons preselected for a newly loaded case: those the case names
# (the example), otherwise every typed person under Hp and all but the last
# under Hd.
default_sides <- function(case) {
  persons <- case$evidence$persons
  hp <- if (!is.null(case$hp_known)) case$hp_known else persons
  hd <- if (!is.null(case$hd_known)) case$hd_known else utils::head(persons, -1)
  list(hp = hp, hd = hd, n_contributors = max(2L, length(hp)))
}

# The model options of the page as fit_case() takes them: the stutter
# model's terms only under that model, a level per replicate only for
# replicate profiles (each option's own condition in model_options).
# `stutter_model`: the laboratory stutter model read from the page's
# upload, or NULL.
fit_options <- function(input, evidence, stutter_model = NULL) {
  given <- list(model = input$model, peak = if (identical(input$model, "drop")) "normal" else input$peak,
                dropin_prob = input$dropin, fst = input$fst,
                degradation = isTRUE(input$degradation), efficiency = isTRUE(input$efficiency),
                stutter = input$stutter, stutter_types = c("back", input$stutter_types),
                replicate_level = isTRUE(input$replicate_level), stutter_model = stutter_model)
  given <- given[!vapply(given, is.null, TRUE)]
  keep <- vapply(names(given), function(n) isTRUE(model_options[[n]]$applies(given, evidence)), TRUE)
  given[keep]
}

# Fits in the background: fit_case() on the page's sides and options.
fit_job <- function(evidence, input, stutter_model = NULL) {
  args <- c(list(evidence, hp = list(n_contributors = input$hp_n, known = input$hp_known),
                 hd = list(n_contributors = input$hd_n, known = input$hd_known)),
            fit_options(input, evidence, stutter_model),
            list(n_starts = input$n_starts, seed = input$seed))
  start_job("fit_case", args, current_limits()$fit_seconds, "fitting Hp and Hd")
}

option_default <- function(name) model_options[[name]]$default

# The stutter types the page offers beside back stutter, in words.
further_stutter_types <- c("forward (one repeat longer)" = "forward",
                           "double-back (two repeats shorter)" = "double_back",
                           "-2 bp (two bases shorter; needs a kit)" = "minus_2bp")

# A laboratory stutter model from the files the user uploaded, read under
# the names the user gave them: the reader takes each file's stutter type
# from its name (..._Stutter_..., ..._Forward_Stutter_...) where the file
# has no type column.
read_page_stutter_model <- function(paths, labels) {
  dir <- tempfile("stutter-model")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  copies <- file.path(dir, basename(labels))
  if (anyDuplicated(copies)) stop("two stutter model files of the same name", call. = FALSE)
  file.copy(paths, copies)
  model <- under_labels(read_stutter_model(copies), copies, labels)
  model$files <- labels
  model
}

# The page's summary of a stutter model: its types and markers per type.
stutter_model_summary <- function(model) {
  tab <- model$table
  types <- intersect(stutter_model_types, tab$type)
  sprintf("Laboratory stutter model read from %s: %s. Under the stutter model the fit takes its stutter proportions from it, in place of the back-stutter choice, for back stutter and each type chosen beside it.",
          paste(model$files, collapse = ", "),
          paste(vapply(types, function(t) sprintf("%s stutter at %d marker%s", gsub("_", " ", t),
                                                  sum(tab$type == t), if (sum(tab$type == t) > 1) "s" else ""),
                       ""), collapse = "; "))
}

# The page offers 1 to 6 contributors a side; a number typed past the
# field's arrows is refused before a fit that could not end in time.
max_contributors <- 6L
contributors_problem <- function(input) {
  n <- c(input$hp_n, input$hd_n)
  if (length(n) != 2 || anyNA(n) || any(n < 1 | n > max_contributors | n != round(n)))
    sprintf("the number of contributors must be a whole number from 1 to %d under Hp and Hd",
            max_contributors)
}
stutter_labels <- c("one for all markers" = "one", "one per marker" = "marker",
                    "one per allele" = "allele")

mod_hypotheses_ui <- function(id) {
  ns <- shiny::NS(id)
  side <- function(s, label) shiny::column(6, shiny::wellPanel(
    shiny::h4(label),
    shiny::checkboxGroupInput(ns(paste0(s, "_known")), "Known contributors", character()),
    shiny::numericInput(ns(paste0(s, "_n")), sprintf("Number of contributors (1 to %d)", max_contributors), 2, min = 1, max = max_contributors)))
  stutter_only <- function(...) shiny::conditionalPanel(
    sprintf("input['%s'] == 'stutter'", ns("model")), ...)
  shiny::tagList(
    shiny::fluidRow(side("hp", "Hp (prosecution)"), side("hd", "Hd (defence)")),
    shiny::fluidRow(
      shiny::column(3, shiny::selectInput(ns("model"), "Model", stats::setNames(
        option_default("model"), c("stutter, drop-out and drop-in", "drop-out and drop-in")))),
      # The drop-out model has only the normal law on relative heights.
      shiny::column(3, stutter_only(
        shiny::selectInput(ns("peak"), "Peak heights", setdiff(option_default("peak"), "none")))),
      shiny::column(2, shiny::numericInput(ns("dropin"), "Drop-in probability",
                                           option_default("dropin_prob"), min = 0, max = 1, step = 0.01)),
      shiny::column(2, shiny::numericInput(ns("fst"), "Coancestry (fst)", option_default("fst"),
                                           min = 0, max = 1, step = 0.01)),
      shiny::column(1, shiny::numericInput(ns("n_starts"), "Starts", 4, min = 1, max = 20)),
      shiny::column(1, shiny::numericInput(ns("seed"), "Seed", 1))),
    stutter_only(shiny::fluidRow(
      shiny::column(3, shiny::selectInput(ns("stutter"), "Back-stutter proportion",
                                          stutter_labels[match(option_default("stutter"), stutter_labels)])),
      shiny::column(3, shiny::checkboxGroupInput(ns("stutter_types"), "Stutter beside back stutter",
                                                 further_stutter_types)),
      shiny::column(3, shiny::checkboxInput(ns("degradation"), "Degradation (needs a kit)",
                                            option_default("degradation"))),
      shiny::column(3, shiny::uiOutput(ns("replicates")))),
      shiny::fluidRow(
        shiny::column(3, shiny::checkboxInput(ns("efficiency"), "Marker efficiencies (one amplification factor per marker)",
                                              option_default("efficiency"))),
        shiny::column(9, shiny::fileInput(ns("stutter_files"),
          "Laboratory stutter model (regression files, one per stutter type, or one with a type column)",
          multiple = TRUE, width = "100%"),
          shiny::uiOutput(ns("stutter_status"))))),
    shiny::actionButton(ns("fit"), "Fit Hp and Hd", class = "btn-primary"),
    shiny::hr(),
    shiny::uiOutput(ns("message")))
}

mod_hypotheses_server <- function(id, case) {
  shiny::moduleServer(id, function(input, output, session) {
    fits <- shiny::reactiveVal(NULL)
    status <- shiny::reactiveVal(NULL)
    progress <- NULL
    close_progress <- function() {
      if (!is.null(progress)) progress$close()
      progress <<- NULL
    }
    shiny::observeEvent(case(), ignoreNULL = FALSE, {
      x <- case()
      d <- if (!is.null(x)) default_sides(x) else list(hp = character(), hd = character(), n_contributors = 2)
      for (s in c("hp", "hd")) {
        shiny::updateCheckboxGroupInput(session, paste0(s, "_known"),
                                        choices = x$evidence$persons, selected = d[[s]])
        shiny::updateNumericInput(session, paste0(s, "_n"), value = d$n_contributors)
      }
      fit_slot$cancel()
      close_progress()
      fits(NULL)
      status(NULL)
    })
    # The laboratory stutter model: read in the background when uploaded;
    # cleared with each new upload until it is read.
    stutter_model <- shiny::reactiveVal(NULL)
    stutter_note <- shiny::reactiveVal(NULL)
    stutter_job <- job_slot(session, function(r) {
      r <- in_plain_words(r)
      stutter_model(r$value)
      stutter_note(r)
    })
    shiny::observeEvent(input$stutter_files, {
      stutter_model(NULL)
      stutter_note(NULL)
      up <- input$stutter_files
      stutter_job$start(read_job("read_page_stutter_model", list(up$datapath, up$name),
                                 sprintf("reading the stutter model %s", paste(up$name, collapse = ", "))))
    })
    output$stutter_status <- shiny::renderUI({
      job <- stutter_job$running()
      if (!is.null(job)) return(job_running_ui(session, job, "stutter_reading"))
      r <- stutter_note()
      if (is.null(r)) return(NULL)
      if (!is.null(r$error))
        return(shiny::div(class = "alert alert-danger", id = session$ns("stutter_error"),
                          "The stutter model could not be read: ", r$error))
      shiny::div(class = "alert alert-success", id = session$ns("stutter_read"),
                 stutter_model_summary(r$value))
    })
    output$replicates <- shiny::renderUI({
      x <- case()
      if (!is.null(x) && n_replicates(x$evidence) > 1)
        shiny::checkboxInput(session$ns("replicate_level"), sprintf(
          "A peak-height level per replicate (%d replicates)", n_replicates(x$evidence)),
          option_default("replicate_level"))
    })
    fit_slot <- job_slot(session, function(r) {
      close_progress()
      r <- in_plain_words(r)
      fits(r$value)
      status(r)
    })
    shiny::observeEvent(input$fit, {
      x <- case()
      fits(NULL)
      if (is.null(x)) return(status(list(error = "load a case first (Data)")))
      problem <- contributors_problem(input)
      if (!is.null(problem)) return(status(list(error = problem)))
      if (isTRUE(input$degradation) && identical(input$model, "stutter") && is.null(x$evidence$kit))
        return(status(list(error = "degradation needs fragment sizes: choose the kit on the Data tab and load the case again")))
      if (!is.null(stutter_job$running()))
        return(status(list(error = "the stutter model is still being read: fit again once it is")))
      status(NULL)
      close_progress()
      progress <<- shiny::Progress$new(session)
      progress$set(message = "Fitting", detail = "Hp and Hd, in a separate process", value = 0.5)
      fit_slot$start(fit_job(x$evidence, input, stutter_model()))
    })
    output$message <- shiny::renderUI({
      job <- fit_slot$running()
      if (!is.null(job)) return(job_running_ui(session, job, "fitting"))
      step_status_ui(session, status(), "The fit failed: ", "done", function(value)
        sprintf("Fitted in %.1f s; see Results.", value$hp$elapsed + value$hd$elapsed))
    })
    fits
  })
}
