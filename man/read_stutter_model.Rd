\name{read_stutter_model}
\alias{read_stutter_model}
\alias{print.kestrova_stutter_model}
\alias{as.data.frame.kestrova_stutter_model}
\title{Read a Laboratory's Stutter Model}
\description{
  Read the per-marker linear regressions of the expected stutter ratio
  (stutter peak height over parent peak height) on the parent's allele
  designation, which laboratories estimate from their own single-source
  profiles, for \code{hypothesis(..., stutter_model = )}.
}
\usage{
read_stutter_model(files, type = NULL, sep = NULL)

\method{print}{kestrova_stutter_model}(x, ...)
\method{as.data.frame}{kestrova_stutter_model}(x, ...)
}
\arguments{
  \item{files}{names of delimited text files, each in one of two layouts:
    the regressions of one stutter type, with columns \code{Locus} (or
    \code{Marker}), \code{Intercept} and \code{Slope}; or a plain table
    with columns \code{marker}, \code{type}, \code{intercept},
    \code{slope}, of any types.}
  \item{type}{for files of one type, that type per file: \code{"back"}
    (one repeat shorter), \code{"forward"} (one repeat longer),
    \code{"double_back"} (two repeats shorter) or \code{"minus_2bp"} (two
    bases shorter). \code{NULL} (default) tells it from the file name:
    \code{double back} (\code{Double_Back}), \code{2bp}, \code{forward},
    and otherwise \code{back} or \code{stutter} (as in
    \code{GlobalFiler_Stutter_3500.txt}) mean back stutter; a name that
    tells none is an error. \code{NA} for a file whose name or type
    column tells it.}
  \item{sep}{the field separator; \code{NULL} guesses it from the header.}
  \item{x}{a \code{kestrova_stutter_model}.}
  \item{...}{unused.}
}
\details{
  The expected ratio of type \eqn{k} at marker \eqn{m} for a parent allele
  \eqn{x} read as a number (9.3 as 9.3) is \eqn{a_{mk} + b_{mk} x}.
  \code{\link{hypothesis}} turns the ratios into the model's stutter
  proportions (see its argument \code{stutter_model}); predicted ratios
  below 0 are set to 0 there. The model uses back and forward stutter
  today; double-back and \eqn{-2} bp regressions are read and kept, but
  not yet used by the model.

  A malformed file stops with the file, the line and the column, as the
  other readers do (\code{\link{read_references}} lists what a file may
  hold): a coefficient that is no decimal number (\code{0x1F}, \code{Inf};
  an exponent such as \code{2.5e-4} is taken), a missing intercept or
  slope, a row without a marker, a type that is none of the four, a
  marker with two regressions of one type (in one file or two), a missing
  column, a ragged row, control characters.
}
\value{
  A \code{kestrova_stutter_model}: a list with \code{table}, a data frame
  of \code{marker}, \code{type}, \code{intercept}, \code{slope} (one row
  per marker and type, by type in the order above), and \code{files}.
  \code{as.data.frame()} gives the table; \code{print()} the number of
  markers per type.
}
\seealso{\code{\link{hypothesis}}, \code{\link{simulate_profile}}}
\examples{
f <- tempfile(fileext = ".csv")
writeLines(c("marker,type,intercept,slope", "TH01,back,0.01157,0.00098",
             "TH01,forward,0.00411,0"), f)
sm <- read_stutter_model(f)
sm
as.data.frame(sm)
}
