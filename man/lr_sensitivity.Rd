\name{lr_sensitivity}
\alias{lr_sensitivity}
\alias{print.kestrova_sensitivity}
\alias{plot.kestrova_sensitivity}
\alias{as.data.frame.kestrova_sensitivity}
\title{Likelihood Ratio over a Grid of Fixed Settings}
\description{
  The log10 likelihood ratio of two fitted hypotheses refitted at every
  combination of the given values of the settings the fit keeps fixed.
}
\usage{
lr_sensitivity(hp, hd, fst = NULL, dropin_prob = NULL, dropin_rate = NULL,
               threshold = NULL, plot = NULL, fit_hp = NULL, fit_hd = NULL,
               dropinProb = NULL, dropinRate = NULL)
\method{print}{kestrova_sensitivity}(x, ...)
\method{plot}{kestrova_sensitivity}(x, file = NULL, ...)
\method{as.data.frame}{kestrova_sensitivity}(x, ...)
}
\arguments{
  \item{hp, hd}{\code{\link{fit_hypothesis}} results that form a
    likelihood ratio (\code{\link{compatible}}).}
  \item{fst, dropin_prob, dropin_rate, threshold}{values of the coancestry
    coefficient, the drop-in probability, the drop-in rate (stutter model)
    and the detection threshold; \code{NULL} keeps the hypotheses' own. At
    least one must be given.}
  \item{plot}{the name of a PNG file, one panel per setting varied (as
    \code{plot(result, file = plot)} writes it), or \code{NULL}.}
  \item{fit_hp, fit_hd, dropinProb, dropinRate}{the former names of
    \code{hp}, \code{hd}, \code{dropin_prob} and \code{dropin_rate},
    accepted with a deprecation warning.}
  \item{x}{an \code{lr_sensitivity} result.}
  \item{file}{the name of a PNG file to write the plot to, or \code{NULL}
    (default) to draw on the current device.}
  \item{...}{ignored.}
}
\details{
  Every point of the grid (\code{expand.grid} of the values given) builds
  both hypotheses again with those settings and refits them with at most
  as many starts as the given fits, the first from each fit's parameters,
  random ones while the starts disagree (\code{start_tol} of
  \code{\link{fit_hypothesis}}); the points run as futures (see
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

  \code{plot}: one panel per setting varied, the log10 LR of every point
  of the grid against the setting's value, the observed LR as a dashed
  line and the setting's original value as a dotted one. Without
  \code{file} it draws on the current device and returns \code{x}
  invisibly; with \code{file} it writes a PNG there (500 pixels wide per
  panel and 200 more, 600 high) and returns \code{file} invisibly.

  \code{as.data.frame}: the grid, one row per point: a column for each
  setting varied, in the order \code{fst}, \code{dropin_prob},
  \code{dropin_rate}, \code{threshold}, and \code{log10_lr}.
}
\examples{
\donttest{
ex <- example_case()
ev <- prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = ex$threshold)
fits <- fit_case(ev, hp = list(n_contributors = 2, known = ex$hp_known),
                 hd = list(n_contributors = 2, known = ex$hd_known), n_starts = 1)
s <- lr_sensitivity(fits$hp, fits$hd, dropin_prob = c(0.01, 0.05, 0.1))
as.data.frame(s)
plot(s)
}
}
\seealso{\code{\link{noncontributor_test}}}
