\name{run_app}
\alias{run_app}
\title{The Browser Application for Casework}
\description{
  Starts the Shiny application in which a caseworker loads a case, states
  the hypotheses, fits them and downloads the case report, without writing
  R code.
}
\usage{
run_app(port = getOption("shiny.port"), launch.browser = interactive(),
        host = "127.0.0.1", ...)
}
\arguments{
  \item{port}{the TCP port; \code{NULL} picks a free one.}
  \item{launch.browser}{whether to open the system's browser.}
  \item{host}{the address to listen on; \code{"0.0.0.0"} serves other
    machines too.}
  \item{...}{further arguments of \code{shiny::runApp}.}
}
\details{
  The application has one tab per step:
  \describe{
    \item{Data}{the shipped example (\code{\link{example_case}}) or three
      uploaded files: the peaks of the profile, the reference profiles and
      the allele frequencies; the kit, the frequency source and the
      detection threshold. A file that cannot be read, or a case that
      \code{\link{prepare_evidence}} refuses, gives a message in the page.}
    \item{Hypotheses}{the known contributors and the number of contributors
      under Hp and Hd, the model and its peak-height law, the drop-in
      probability, the number of starts and the seed; fitting shows its
      progress (\code{\link{fit_case}}).}
    \item{Results}{the log10 LR, its per-marker table
      (\code{\link{lr_table}}), the fitted parameters, the convergence of
      the fits and the observed against expected heights under either
      hypothesis (\code{\link{plot_expected_heights}}).}
    \item{Report}{the \code{\link{case_report}} of the fit, as a download.}
  }
  It needs the package \pkg{shiny} (Debian: r-cran-shiny). From the source
  tree, \code{make app} starts it on port 8080.
}
\value{Called for its side effect; returns when the application stops.}
\examples{
if (interactive()) run_app()
}
