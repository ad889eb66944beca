\name{lr_sensitivity}
\alias{lr_sensitivity}
\alias{print.kestrova_sensitivity}
\title{Likelihood Ratio over a Grid of Fixed Settings}
\description{
  The log10 likelihood ratio of two fitted hypotheses refitted at every
  combination of the given values of the settings the fit keeps fixed.
}
\usage{
lr_sensitivity(fit_hp, fit_hd, fst = NULL, dropinProb = NULL, dropinRate = NULL,
               threshold = NULL, plot = NULL)
\method{print}{kestrova_sensitivity}(x, ...)
}
\arguments{
  \item{fit_hp, fit_hd}{\code{\link{fit_hypothesis}} results.}
  \item{fst, dropinProb, dropinRate, threshold}{values of the coancestry
    coefficient, the drop-in probability, the drop-in rate (stutter model)
    and the detection threshold; \code{NULL} keeps the hypotheses' own. At
    least one must be given.}
  \item{plot}{the name of a PNG file, one panel per setting varied, or
    \code{NULL}.}
  \item{x}{an \code{lr_sensitivity} result.}
  \item{...}{ignored.}
}
\details{
  Every point of the grid (\code{expand.grid} of the values given) builds
  both hypotheses again with those settings and refits them with as many
  starts as the given fits; the points run as futures (see
  \code{\link{fit_hypothesis}}) with progress through \pkg{progressr}. A
  new threshold prepares the evidence again from the inputs it keeps (the
  peaks below the threshold it was built with included), so a lower
  threshold brings those peaks back. Under the drop-out model a no-peak
  height that was half the old threshold becomes half the new one.
}
\value{
  An object of class \code{kestrova_sensitivity}: \code{table}, the grid
  with a column \code{log10_lr}; \code{observed}, the LR of the given
  fits; \code{base}, the original values of the settings varied; and
  \code{plot}, the file written.
}
\seealso{\code{\link{noncontributor_test}}}
