\name{run_batch}
\alias{run_batch}
\alias{print.kestrova_batch}
\alias{as.data.frame.kestrova_batch}
\title{Every Sample of a Series against Proposition Pairs}
\description{
  Fits each sample of one profile export against each of a set of
  proposition pairs, and writes a table of the results and one case
  report per sample and pair into a folder. A sample or pair that fails
  becomes a row with its error; the others go on.
}
\usage{
run_batch(peaks_file, samples = NULL, propositions, refs, freqs, ..., out_dir,
          threshold = 50, evidence = list(), kit = NULL, freq_source = NULL,
          case = list(), n_starts = 4, seed = 1, interval = NULL,
          format = c("html", "pdf"))

\method{print}{kestrova_batch}(x, ...)
\method{as.data.frame}{kestrova_batch}(x, ...)
}
\arguments{
  \item{peaks_file}{the profile export (any layout \code{\link{read_peaks}}
    reads), with the samples named in it.}
  \item{samples}{the samples to run; \code{NULL}: every sample of the file.
    A name that is not in the file is a row with that error.}
  \item{propositions}{a named list of proposition pairs, each
    \code{list(hp = list(n_contributors = , known = ), hd = list(...))}.}
  \item{refs, freqs}{the references and the allele frequencies: tables as
    \code{\link{read_references}} and \code{\link{read_frequencies}} return
    them, or file names read with their defaults.}
  \item{...}{options of \code{\link{hypothesis}} for both sides (model,
    fst, dropin_prob, ...).}
  \item{out_dir}{the folder of the table (\code{batch.csv}) and the
    reports; made if missing.}
  \item{threshold}{the detection threshold (RFU).}
  \item{evidence}{further arguments of \code{\link{prepare_evidence}}
    (\code{kit}, \code{min_freq}, ...).}
  \item{kit, freq_source, case}{text for the reports
    (\code{\link{case_report}}); the sample's name is added to
    \code{case}.}
  \item{n_starts, seed}{of each fit (\code{\link{fit_case}}).}
  \item{interval}{\code{NULL}, or a list of arguments of
    \code{lr_interval()} to compute the lower bound of each LR, where this
    build of the package has it.}
  \item{format}{\code{"html"} or \code{"pdf"} reports.}
  \item{x}{a \code{run_batch} result.}
}
\details{
  Each (sample, proposition pair) is one piece of the casework's futures:
  the plan set with \code{future::plan()} decides where the pieces run,
  and \code{progressr::with_progress()} around the call shows one step per
  piece. Warnings of a piece (starts that disagree, a fit that did not
  converge) are kept in its \code{flags}; its messages are dropped.
}
\value{
  A data frame of class \code{"kestrova_batch"}, one row per sample and
  pair: \code{sample}, \code{propositions}, \code{log10_lr}, \code{lower}
  (the lower bound, \code{NA} without \code{interval}), \code{verbal} (of
  the lower bound where computed, else of the LR; \code{\link{verbal_scale}}),
  \code{converged} (both fits at optim code 0 with at least two starts at
  the maximum), \code{convergence} (in words), \code{flags},
  \code{error} (\code{""} when none) and \code{report} (the report's file
  name in \code{out_dir}, \code{""} when none). The same table is written
  to \code{out_dir/batch.csv}.
}
\seealso{\code{\link{case_report}}; \code{inst/scripts/batch-set5.R}, the
  whole ESX 17 series of the package's example data against two pairs.}
\examples{
x <- function(f) system.file("extdata", f, package = "kestrova")
refs <- read_references(x(c("strvalidator_ref51.csv", "strvalidator_ref52.csv")))
freqs <- read_frequencies(x("strvalidator_database_ESX17Hill_SGMNorway.txt"),
                          population = "ESX 17 Hill")
res <- run_batch(x("strvalidator_set5.csv"), samples = "10-A2_F2.2",
                 propositions = list(F2 = list(hp = list(n_contributors = 2, known = c("A2", "F2")),
                                               hd = list(n_contributors = 2, known = "A2"))),
                 refs = refs, freqs = freqs, out_dir = tempfile(), n_starts = 1)
res
}
