# app-results.R: the application's results step: the LR, its per-marker
# table, the fitted parameters and the observed against expected heights.

format_lr <- function(log10lr) {
  sprintf("log10 LR = %.3f (LR = %s)", log10lr, format(10^log10lr, digits = 3))
}

mod_results_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::h3(shiny::textOutput(ns("lr"), inline = TRUE)),
    shiny::fluidRow(
      shiny::column(5, shiny::h4("By marker"), shiny::tableOutput(ns("per_marker"))),
      shiny::column(7, shiny::h4("Fitted parameters"), shiny::tableOutput(ns("par")),
                    shiny::h4("Convergence"), shiny::tableOutput(ns("convergence")))),
    shiny::radioButtons(ns("side"), "Observed and expected heights under",
                        c("Hp", "Hd"), inline = TRUE),
    shiny::plotOutput(ns("plot"), height = "560px"),
    shiny::h4("Flagged peaks: explained as drop-in, or deciding the marker's LR"),
    shiny::tableOutput(ns("flagged")),
    shiny::h4("Deconvolution under Hd: the most probable genotypes of the unknown contributors"),
    shiny::uiOutput(ns("deconvolution_note")),
    shiny::tableOutput(ns("deconvolution")))
}

mod_results_server <- function(id, fits) {
  shiny::moduleServer(id, function(input, output, session) {
    output$lr <- shiny::renderText({
      f <- fits()
      if (is.null(f)) return("No fit yet: load a case and fit Hp and Hd.")
      format_lr(log10_lr(f$hp, f$hd))
    })
    output$per_marker <- shiny::renderTable({
      f <- fits()
      if (!is.null(f)) lr_table(f$hp, f$hd)
    }, digits = 3)
    output$par <- shiny::renderTable({
      f <- fits()
      if (!is.null(f)) parameter_table(f$hp, f$hd)
    }, digits = 4)
    output$convergence <- shiny::renderTable({
      f <- fits()
      if (!is.null(f)) convergence_table(list(Hp = f$hp, Hd = f$hd))
    }, digits = 3)
    output$flagged <- shiny::renderTable({
      f <- fits()
      if (is.null(f)) return(NULL)
      d <- tryCatch(peak_diagnostics(f$hp, f$hd), error = function(e) NULL)
      if (is.null(d)) return(NULL)
      d <- as.data.frame(unclass(d))[d$flagged, c("marker", "allele", "height", "explanation",
                                                   "p_allelic", "delta_log10_lr", "note")]
      if (nrow(d)) d else data.frame(result = "no peak flagged")
    }, digits = 3)
    deconvolution <- shiny::reactive({
      f <- fits()
      if (!is.null(f)) capture_result(case_deconvolution(f$hd))
    })
    output$deconvolution_note <- shiny::renderUI({
      d <- deconvolution()
      if (is.null(d)) return(NULL)
      if (!is.null(d$error)) return(shiny::div(class = "alert alert-danger", d$error))
      if (is.null(d$value)) shiny::p("Not available: Hd has no unknown contributor.")
    })
    output$deconvolution <- shiny::renderTable({
      d <- deconvolution()
      if (!is.null(d)) d$value
    }, digits = 4)
    output$plot <- shiny::renderPlot({
      f <- fits()
      if (is.null(f)) return(NULL)
      fit <- if (input$side == "Hp") f$hp else f$hd
      plot_expected_heights(fit, main = sprintf("%s: %s", input$side, describe_side(fit$hypothesis)))
    })
  })
}
