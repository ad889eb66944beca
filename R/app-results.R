# app-results.R: the application's results step: the LR, its per-marker
# table, the fitted parameters and the observed against expected heights.

format_lr <- function(log10lr) {
  sprintf("log10 LR = %.3f (LR = %s)", log10lr, format(10^log10lr, digits = 3))
}

# The per-marker table as the page shows it: the markers whose LR is below
# 1 marked, since they argue against Hp and a reader should not have to
# find them among the numbers.
marked_lr_table <- function(hp, hd) {
  tab <- lr_table(hp, hd)
  against <- seq_len(nrow(tab)) < nrow(tab) & tab$log10_lr < 0
  tab$supports <- ifelse(against, "Hd: argues against Hp", ifelse(tab$marker == "total", "", "Hp"))
  structure(tab, against = tab$marker[against])
}

against_hp_note <- function(tab) {
  a <- attr(tab, "against")
  if (!length(a)) return("No marker argues against Hp.")
  sprintf("%d marker%s argue%s against Hp (log10 LR below 0): %s.", length(a),
          if (length(a) > 1) "s" else "", if (length(a) > 1) "" else "s",
          paste(sprintf("%s (%.2f)", a, tab$log10_lr[match(a, tab$marker)]), collapse = ", "))
}

# The flagged peaks of the diagnostics with their notes, or a line saying
# that none was flagged; NULL where the diagnostics could not be computed.
flagged_peak_rows <- function(d) {
  if (is.null(d)) return(NULL)
  d <- as.data.frame(unclass(d))[d$flagged, c("marker", "allele", "height", "explanation",
                                               "p_allelic", "delta_log10_lr", "note")]
  if (nrow(d)) d else data.frame(result = "no peak flagged")
}

mod_results_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::h3(shiny::textOutput(ns("lr"), inline = TRUE)),
    shiny::h4(shiny::textOutput(ns("interval"), inline = TRUE)),
    shiny::textOutput(ns("running"), container = shiny::p),
    shiny::textOutput(ns("relatives_title"), container = shiny::h4),
    shiny::tableOutput(ns("relatives")),
    shiny::textOutput(ns("contributors_title"), container = shiny::h4),
    shiny::textOutput(ns("contributors_note"), container = shiny::p),
    shiny::tableOutput(ns("contributors")),
    shiny::fluidRow(
      shiny::column(5, shiny::h4("By marker"), shiny::tableOutput(ns("per_marker")),
                    shiny::textOutput(ns("against"), container = shiny::p)),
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

# `extras`: reactives of the fits' peak_diagnostics(), lr_interval() and
# lr_relatives() (the last two NULL unless asked for); the report takes the same.
mod_results_server <- function(id, fits, extras) {
  shiny::moduleServer(id, function(input, output, session) {
    output$running <- shiny::renderText({
      r <- if (!is.null(extras$running)) extras$running()
      if (length(r)) sprintf("Still computing %s (Hypotheses tab).", paste(r, collapse = " and "))
    })
    output$interval <- shiny::renderText({
      x <- extras$interval()
      if (!is.null(x) && !is.null(fits())) format_interval(x)
    })
    relatives <- shiny::reactive(if (!is.null(fits())) extras$relatives())
    output$relatives_title <- shiny::renderText({
      x <- relatives()
      if (!is.null(x)) sprintf("LRs against relatives of %s (under Hd the relative is the unknown contributor)",
                               attr(x, "of"))
    })
    output$relatives <- shiny::renderTable({
      x <- relatives()
      if (!is.null(x)) relatives_rows(x)
    }, digits = 3)
    contributors <- shiny::reactive(if (!is.null(fits()) && !is.null(extras$contributors)) extras$contributors())
    output$contributors_title <- shiny::renderText({
      x <- contributors()
      if (!is.null(x)) "Number of contributors by the marginal likelihood (for the report)"
    })
    output$contributors_note <- shiny::renderText({
      x <- contributors()
      f <- fits()
      if (!is.null(x)) paste0(upper_first(contributors_sentence(x, f$hd$hypothesis$n_contributors)), ".")
    })
    output$contributors <- shiny::renderTable({
      x <- contributors()
      if (!is.null(x)) contributors_rows(x)
    }, digits = 3)
    output$lr <- shiny::renderText({
      f <- fits()
      if (is.null(f)) return("No fit yet: load a case and fit Hp and Hd.")
      format_lr(log10_lr(f$hp, f$hd))
    })
    per_marker <- shiny::reactive({
      f <- fits()
      if (!is.null(f)) marked_lr_table(f$hp, f$hd)
    })
    output$per_marker <- shiny::renderTable(per_marker(), digits = 3)
    output$against <- shiny::renderText({
      if (!is.null(per_marker())) against_hp_note(per_marker())
    })
    output$par <- shiny::renderTable({
      f <- fits()
      if (!is.null(f)) parameter_table(f$hp, f$hd)
    }, digits = 4)
    output$convergence <- shiny::renderTable({
      f <- fits()
      if (!is.null(f)) convergence_table(list(Hp = f$hp, Hd = f$hd))
    }, digits = 3)
    output$flagged <- shiny::renderTable(flagged_peak_rows(extras$diagnostics()), digits = 3)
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
    # The numbers follow the fits while the tab is hidden, so that the tab
    # never shows, even for a moment, the LR of a case loaded before (the
    # plot needs the tab's size and is drawn when shown).
    for (name in c("lr", "per_marker", "against", "par", "convergence", "interval", "flagged"))
      shiny::outputOptions(output, name, suspendWhenHidden = FALSE)
  })
}
