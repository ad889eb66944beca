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
        host = "127.0.0.1", max_upload_mb = 20, read_seconds = 120,
        fit_seconds = 900, ...)
}
\arguments{
  \item{port}{the TCP port; \code{NULL} picks a free one.}
  \item{launch.browser}{whether to open the system's browser.}
  \item{host}{the address to listen on; \code{"0.0.0.0"} serves other
    machines too.}
  \item{max_upload_mb}{the largest file a user may upload, in megabytes;
    a larger one is refused in the page (\dQuote{Maximum upload size
    exceeded}).}
  \item{read_seconds}{the time limit of reading the uploaded files (and of
    loading the example); a read that takes longer is stopped and the page
    says so.}
  \item{fit_seconds}{the time limit of fitting Hp and Hd, and of each of the
    lower bound and the LRs against relatives computed after it; work that takes
    longer is stopped and the page says so.}
  \item{...}{further arguments of \code{shiny::runApp}.}
}
\details{
  The application has one tab per step:
  \describe{
    \item{Data}{the shipped example (\code{\link{example_case}}) or three
      uploaded files: the peaks of the profile (one sample, or several as
      replicates of one sample), the reference profiles and the allele
      frequencies. Once a file is uploaded it is read: the page offers the
      samples of the export, the kits of \code{\link{kits}} that hold every
      marker of the profile (the one with fewest other markers chosen) and
      the databases of the frequency file with the number of the profile's
      markers each covers (the one covering most chosen). Where the
      frequency file gives no allele counts, the database size (persons)
      entered gives them (\code{read_frequencies(n = )}) for the lower
      bound; a file's own counts are kept. A kit lacking a
      marker of the profile is refused. A file that cannot be read, or a
      case that \code{\link{prepare_evidence}} refuses, gives a message in
      plain words in the page.}
    \item{Hypotheses}{the known contributors and the number of contributors
      (1 to 6) under Hp and Hd, the model and its peak-height law, the
      drop-in probability, the coancestry coefficient fst, under the stutter
      model the back-stutter proportion (one, per marker or per allele),
      forward stutter, degradation (with a kit), marker efficiencies
      (\code{efficiency}), a laboratory stutter model uploaded as the
      files of \code{\link{read_stutter_model}} (named as the reader
      expects, or with a type column; \code{stutter_model}, in place of the
      back-stutter choice) and, for replicate profiles,
      a peak-height level per replicate; the number of starts and the seed
      (\code{\link{fit_case}}; the defaults are those of
      \code{\link{hypothesis}}). Optionally, after each fit, the lower
      bound of the LR at the given level (99\% unless changed), over the
      given number of draws of the frequencies with the given seed
      (\code{\link{lr_interval}}; 1 unless changed) and the LRs against
      the chosen relatives of the person of interest, the one known
      contributor Hp adds to Hd (\code{\link{lr_relatives}}), and the
      numbers of contributors from one to another compared by the marginal
      likelihood of the profile under the fit's model, all contributors
      unknown, with a uniform prior
      (\code{\link{number_of_contributors}(method = "integrate")}).}
    \item{Results}{the log10 LR, its per-marker table
      (\code{\link{lr_table}}) with the markers that argue against Hp
      (log10 LR below 0) marked, the fitted parameters, the convergence of
      the fits, the observed against expected heights under either
      hypothesis (\code{\link{plot_expected_heights}}), the flagged peaks
      of \code{\link{peak_diagnostics}} with their notes and, when asked
      for, the lower bound, the LRs against relatives and the number of
      contributors.}
    \item{Report}{the case number, exhibit, sample, analyst, reviewer and
      frequency source, and the \code{\link{case_report}} of the fit, with
      the peak diagnostics and the lower bound, LRs against relatives and
      number of contributors when computed, as a download in HTML or, where headless Chromium is
      found, PDF. Loading a case fills these fields anew (the sample and the
      frequency source from the case, the others empty) except the analyst;
      the kit is the one chosen on the Data tab.}
  }
  Reading the uploaded files, fitting, the lower bound and the LRs
  against relatives run in background R processes
  (\pkg{callr}), so that the application keeps serving its other users
  meanwhile; the page shows how long the work has run and its limit.

  For the tests of the application only: the environment variable
  \env{KESTROVA_APP_TEST_READ_DELAY}, a number of seconds, makes every read
  of an uploaded file wait that long before it starts (a slow upload held
  in reading). It is not meant to be set otherwise.
  It needs the packages \pkg{shiny} and \pkg{callr} (Debian: r-cran-shiny,
  r-cran-callr). From the source
  tree, \code{make app} starts it on port 8080.
}
\value{Called for its side effect; returns when the application stops.}
\examples{
if (interactive()) run_app()
}
