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

# A progress bar in the page around `expr`. Where progressr is installed its
# signals (of the fitting functions that report through it) move the bar too.
with_fit_progress <- function(expr) {
  if (requireNamespace("progressr", quietly = TRUE))
    progressr::withProgressShiny(expr, message = "Fitting", value = 0)
  else shiny::withProgress(expr, message = "Fitting", value = 0)
}

mod_hypotheses_ui <- function(id) {
  ns <- shiny::NS(id)
  side <- function(s, label) shiny::column(6, shiny::wellPanel(
    shiny::h4(label),
    shiny::checkboxGroupInput(ns(paste0(s, "_known")), "Known contributors", character()),
    shiny::numericInput(ns(paste0(s, "_n")), "Number of contributors", 2, min = 1, max = 4)))
  shiny::tagList(
    shiny::fluidRow(side("hp", "Hp (prosecution)"), side("hd", "Hd (defence)")),
    shiny::fluidRow(
      shiny::column(3, shiny::selectInput(ns("model"), "Model",
        c("stutter, drop-out and drop-in" = "stutter", "drop-out and drop-in" = "drop"))),
      # The drop-out model has only the normal law on relative heights.
      shiny::column(3, shiny::conditionalPanel(
        sprintf("input['%s'] == 'stutter'", ns("model")),
        shiny::selectInput(ns("peak"), "Peak heights", c("gamma" = "gamma", "normal" = "normal")))),
      shiny::column(2, shiny::numericInput(ns("n_starts"), "Starts", 4, min = 1, max = 20)),
      shiny::column(2, shiny::numericInput(ns("seed"), "Seed", 1)),
      shiny::column(2, shiny::numericInput(ns("dropin"), "Drop-in probability", 0.05,
                                           min = 0, max = 1, step = 0.01))),
    shiny::actionButton(ns("fit"), "Fit Hp and Hd", class = "btn-primary"),
    shiny::hr(),
    shiny::uiOutput(ns("message")))
}

mod_hypotheses_server <- function(id, case) {
  shiny::moduleServer(id, function(input, output, session) {
    fits <- shiny::reactiveVal(NULL)
    status <- shiny::reactiveVal(NULL)
    shiny::observeEvent(case(), {
      x <- case()
      d <- default_sides(x)
      for (s in c("hp", "hd")) {
        shiny::updateCheckboxGroupInput(session, paste0(s, "_known"),
                                        choices = x$evidence$persons, selected = d[[s]])
        shiny::updateNumericInput(session, paste0(s, "_n"), value = d$n_contributors)
      }
      fits(NULL)
      status(NULL)
    })
    shiny::observeEvent(input$fit, {
      x <- case()
      if (is.null(x)) {
        status(list(error = "load a case first (Data)"))
        return()
      }
      r <- with_fit_progress(capture_result(
        fit_case(x$evidence,
                 hp = list(n_contributors = input$hp_n, known = input$hp_known),
                 hd = list(n_contributors = input$hd_n, known = input$hd_known),
                 model = input$model, dropin_prob = input$dropin,
                 # The peak-height choice is hidden, but keeps its value,
                 # under the drop-out model, whose law is the normal one.
                 peak = if (identical(input$model, "drop")) "normal" else input$peak,
                 n_starts = input$n_starts, seed = input$seed,
                 progress = function(msg) shiny::incProgress(0.5, detail = msg))))
      fits(r$value)
      status(r)
    })
    output$message <- shiny::renderUI(
      step_status_ui(session, status(), "The fit failed: ", "done", function(value)
        sprintf("Fitted in %.1f s; see Results.", value$hp$elapsed + value$hd$elapsed)))
    fits
  })
}
