\name{number_of_contributors}
\alias{number_of_contributors}
\alias{print.kestrova_noc}
\alias{as.data.frame.kestrova_noc}
\title{Fits of One to Several Unknown Contributors Side by Side}
\description{
  Fits the profile with \code{min}, \ldots, \code{max} contributors, all
  unknown, under one model, and puts the maximum log-likelihoods, the
  information criteria and the peak counts per marker side by side, as an
  aid in choosing the number of contributors.
}
\usage{
number_of_contributors(evidence, max = 3, model = c("stutter", "drop"), ...,
                       min = 1, n_starts = 4, maxit = 2000, seed = NULL)

\method{print}{kestrova_noc}(x, digits = 2, ...)

\method{as.data.frame}{kestrova_noc}(x, ...)
}
\arguments{
  \item{evidence}{a profile from \code{\link{prepare_evidence}}.}
  \item{max, min}{the largest and smallest number of contributors fitted.}
  \item{model}{the model of every fit, as in \code{\link{hypothesis}}.}
  \item{...}{further options of \code{\link{hypothesis}} (\code{peak},
    \code{dropin_prob}, \code{dropin_rate}, \code{fst},
    \code{no_peak_height}, \ldots), the same for every number of
    contributors.}
  \item{n_starts, maxit, seed}{passed to \code{\link{fit_hypothesis}}
    for every fit.}
  \item{x}{a \code{kestrova_noc}.}
  \item{digits}{decimal places of the log-likelihoods and criteria
    printed.}
}
\details{
  Each row is the fit of \code{\link{hypothesis}(evidence, C, model =
  model, ...)} with no typed person among the contributors; its
  log-likelihood, parameter count and criteria are those of
  \code{\link[=logLik.kestrova_fit]{logLik}}, \code{AIC} and \code{BIC} of
  that fit (BIC with the number of markers as the number of observations).
  A smaller criterion is better. Each contributor more adds one parameter
  under the stutter model and two under the drop-out model.

  \eqn{C} contributors carry at most \eqn{2C} alleles at a marker, so the
  largest number of peaks at one marker gives the lower bound
  \eqn{\lceil \mathrm{peaks} / 2 \rceil}{ceiling(peaks / 2)} on the
  number of contributors. The peaks counted are all peaks at or above the
  detection threshold, stutter and drop-in peaks included, so the bound
  can be too high when such peaks are present; the models themselves
  explain stutter and drop-in, which is why fewer contributors are still
  fitted.

  A fit in which some proportion is below \eqn{10^{-4}} has collapsed onto
  fewer contributors, and the print method says so: its maximum is not
  evidence for that many contributors. Under the drop-out model such a
  collapse can come with a scale near zero, where the likelihood of the
  relative heights is unbounded and the criteria are meaningless (the
  profiles MC15 and MC18 with three contributors do this).
}
\value{
  A \code{kestrova_noc}, a data frame with one row per number of
  contributors and the columns \code{contributors}, \code{loglik},
  \code{df}, \code{AIC}, \code{BIC}, \code{min_mx} (the smallest fitted
  mixture proportion) and \code{enough_alleles} (whether \eqn{2C} reaches
  the largest peak count), with the attributes
  \code{peaks} (peaks per marker), \code{min_by_peaks} (the lower bound)
  \code{fits} (the \code{kestrova_fit} of every row, named by the
  number of contributors), and \code{model}, \code{peak} and
  \code{n_markers} for the print method. \code{as.data.frame()} gives the
  table alone, a plain data frame of the same columns without those
  attributes.
}
\seealso{\code{\link{logLik.kestrova_fit}}, \code{\link{fit_hypothesis}}}
\examples{
peaks <- data.frame(marker = rep(c("TH01", "VWA"), c(3, 4)),
                    allele = c("6", "7", "9.3", "14", "15", "16", "17"),
                    height = c(60, 800, 700, 300, 450, 380, 120))
freqs <- data.frame(marker = rep(c("TH01", "VWA"), c(5, 5)),
                    allele = c("6", "7", "8", "9", "9.3", "14", "15", "16", "17", "18"),
                    frequency = c(0.23, 0.19, 0.08, 0.11, 0.37,
                                  0.10, 0.11, 0.20, 0.26, 0.20))
ev <- prepare_evidence(peaks, freqs, threshold = 50)
noc <- number_of_contributors(ev, min = 2, max = 3, n_starts = 1, seed = 1)
noc
as.data.frame(noc)
}
