# app-extras.R: what the application can compute after a fit, each in its
# own background process like the fit: the lower bound of the LR over the
# sampling uncertainty of the frequencies (lr_interval()) and the LRs
# against relatives of the person of interest (lr_relatives()) and the
# number of contributors by the marginal likelihood of the profile
# (number_of_contributors(method = "integrate")). The options
# sit on the Hypotheses tab, the results on the Results tab and in the report.

max_draws <- 100000L

# The person of interest as the casework functions find it; NULL where the
# propositions do not single out one person (the page says so in its words).
page_person_of_interest <- function(f) {
  tryCatch(person_of_interest(f$hp, f$hd), error = function(e) NULL)
}

# A 1% quantile needs some hundred draws to mean anything.
draws_problem <- function(n) {
  if (length(n) != 1 || is.na(n) || n < 100 || n > max_draws || n != round(n))
    sprintf("the number of draws must be a whole number from 100 to %d", max_draws)
}

# The level is typed in percent: a one-sided bound from 50% (the median)
# to 99.9%.
level_problem <- function(percent) {
  if (length(percent) != 1 || is.na(percent) || !is.numeric(percent) || percent < 50 || percent > 99.9)
    "the level of the lower bound must be a percentage from 50 to 99.9"
}

seed_problem <- function(seed) {
  if (length(seed) != 1 || is.na(seed) || !is.numeric(seed) || seed != round(seed) || abs(seed) > .Machine$integer.max)
    "the seed of the draws must be a whole number"
}

# The draws are seeded so that the bound, and the report, can be repeated.
interval_job <- function(f, n, level = 0.99, seed = 1) {
  start_job("lr_interval", list(f$hp, f$hd, level = level, n = n, seed = seed),
            current_limits()$fit_seconds, sprintf("computing the %g%% lower bound", 100 * level))
}

# Each relationship is one more fit of Hd: the user may ask for fewer.
relatives_job <- function(f, of, chosen) {
  start_job("lr_relatives", list(f$hp, f$hd, of = of, relationships = relationship_list()[chosen]),
            current_limits()$fit_seconds,
            sprintf("computing the LRs against relatives of %s", of))
}

# The numbers of contributors compared: from `min` to `max`, within the
# page's 1 to 6.
contributors_range_problem <- function(min, max) {
  n <- c(min, max)
  if (length(n) != 2 || anyNA(n) || !is.numeric(n) || any(n < 1 | n > max_contributors | n != round(n)) ||
      n[1] > n[2])
    sprintf("the numbers of contributors to compare must be whole numbers from 1 to %d, the first at most the last",
            max_contributors)
}

# The number of contributors by the marginal likelihood of the profile,
# all contributors unknown, under the model and settings of the fit (Hd's),
# n from `min` to `max` with a uniform prior; its starts and seed those of
# the fit.
page_contributors <- function(fit, min, max) {
  h <- fit$hypothesis
  opts <- unclass(h$spec)[applicable_options(h$spec, h$evidence)]
  opts <- opts[setdiff(names(opts), c("model", "relative"))]
  n <- seq(min, max)
  do.call(number_of_contributors, c(list(
    h$evidence, min = min, max = max, model = h$spec$model, n_starts = starts_given(fit),
    seed = fit$fit_call$seed, method = "integrate",
    n_prior = stats::setNames(rep(1 / length(n), length(n)), n)), opts))
}

contributors_job <- function(f, min, max) {
  start_job("page_contributors", list(f$hd, min, max), current_limits()$fit_seconds,
            sprintf("comparing %d to %d contributors by the marginal likelihood", min, max))
}

# The table of the Results tab: a posterior far below 1 keeps its digits.
contributors_rows <- function(x) {
  out <- as.data.frame(x)[c("contributors", "log10_marginal", "se", "prior", "posterior")]
  out$posterior <- formatC(out$posterior, digits = 3, format = "g")
  out
}

format_interval <- function(x) {
  sprintf("%g%% lower bound: log10 LR = %.3f (LR = %s); Monte Carlo error %.3f over %d draws of the frequencies",
          100 * x$level, x$lower, format(10^x$lower, digits = 3), x$se, x$n)
}

relatives_rows <- function(x) {
  data.frame(relationship = gsub("_", " ", x$relationship), log10_lr = x$log10_lr,
             lr = vapply(10^x$log10_lr, format, "", digits = 3), stringsAsFactors = FALSE)
}

mod_extras_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::wellPanel(shiny::fluidRow(
    shiny::column(3, shiny::checkboxInput(ns("interval"),
      "Also compute a lower bound of the LR (sampling of the frequencies)"),
      shiny::fluidRow(
        shiny::column(4, shiny::numericInput(ns("level"), "Level (%, one-sided)", 99, min = 50,
                                             max = 99.9, step = 0.5)),
        shiny::column(4, shiny::numericInput(ns("draws"), "Draws of the frequencies", 1000, min = 100,
                                             max = max_draws, step = 100)),
        shiny::column(4, shiny::numericInput(ns("interval_seed"), "Seed of the draws", 1)))),
    shiny::column(3, shiny::checkboxInput(ns("relatives"),
      "Also compute LRs against relatives of the person of interest (Hd: a relative is the unknown contributor)"),
      shiny::checkboxGroupInput(ns("relationships"), "Relationships (each is one more fit of Hd)",
                                choiceNames = gsub("_", " ", relationships$relationship),
                                choiceValues = relationships$relationship,
                                selected = relationships$relationship, inline = TRUE)),
    shiny::column(3, shiny::checkboxInput(ns("contributors"),
      "Also compare numbers of contributors by the marginal likelihood of the profile (all unknown, uniform prior; for the report)"),
      shiny::fluidRow(
        shiny::column(6, shiny::numericInput(ns("noc_min"), "From", 1, min = 1, max = max_contributors)),
        shiny::column(6, shiny::numericInput(ns("noc_max"), "To", 3, min = 1, max = max_contributors)))),
    shiny::column(3, shiny::uiOutput(ns("message")))))
}

# One optional computation: its slot, its outcome, and the observer that
# starts it anew for each new fit or change of its `settings()` while its
# box is ticked.
extra_slot <- function(session, fits, ticked, settings, start) {
  result <- shiny::reactiveVal(NULL)
  slot <- job_slot(session, function(r) result(in_plain_words(r)))
  shiny::observeEvent(list(fits(), ticked(), settings()), ignoreNULL = FALSE, {
    slot$cancel()
    result(NULL)
    f <- fits()
    if (is.null(f) || !isTRUE(ticked())) return()
    r <- shiny::isolate(start(f))
    if (is.character(r)) result(list(error = r)) else slot$start(r)
  })
  list(result = result, running = slot$running)
}

mod_extras_server <- function(id, fits) {
  shiny::moduleServer(id, function(input, output, session) {
    interval <- extra_slot(session, fits, function() input$interval,
                           function() list(input$draws, input$level, input$interval_seed), function(f) {
      problem <- c(draws_problem(input$draws), level_problem(input$level),
                   seed_problem(input$interval_seed))
      if (length(problem)) paste(problem, collapse = "; ")
      else interval_job(f, input$draws, input$level / 100, input$interval_seed)
    })
    relatives <- extra_slot(session, fits, function() input$relatives, function() input$relationships,
                            function(f) {
      of <- page_person_of_interest(f)
      if (is.null(of))
        return("LRs against relatives need one person of interest: Hp must add one known contributor to those of Hd, with the same number of contributors")
      if (!length(input$relationships)) return("choose at least one relationship")
      relatives_job(f, of, input$relationships)
    })
    contributors <- extra_slot(session, fits, function() input$contributors,
                               function() list(input$noc_min, input$noc_max), function(f) {
      problem <- contributors_range_problem(input$noc_min, input$noc_max)
      if (!is.null(problem)) problem else contributors_job(f, input$noc_min, input$noc_max)
    })
    output$message <- shiny::renderUI({
      slots <- list(interval = interval, relatives = relatives, contributors = contributors)
      shiny::tagList(lapply(names(slots), function(n) {
        x <- slots[[n]]
        job <- x$running()
        if (!is.null(job)) return(job_running_ui(session, job, paste0(n, "_running")))
        r <- x$result()
        if (!is.null(r$error))
          shiny::div(class = "alert alert-danger", id = session$ns(paste0(n, "_error")),
                     sprintf("Not computed: %s", r$error))
      }))
    })
    list(interval = shiny::reactive(interval$result()$value),
         relatives = shiny::reactive(relatives$result()$value),
         contributors = shiny::reactive(contributors$result()$value),
         running = shiny::reactive(c(if (!is.null(interval$running())) "the lower bound",
                                     if (!is.null(relatives$running())) "the LRs against relatives",
                                     if (!is.null(contributors$running())) "the number of contributors")))
  })
}
