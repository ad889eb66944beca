\name{kestrova_fit-methods}
\alias{kestrova_fit-methods}
\alias{logLik.kestrova_fit}
\alias{coef.kestrova_fit}
\alias{nobs.kestrova_fit}
\alias{vcov.kestrova_fit}
\alias{summary.kestrova_fit}
\alias{print.summary.kestrova_fit}
\alias{as.data.frame.kestrova_fit}
\alias{plot.kestrova_fit}
\title{Fitted Hypotheses as Model Objects}
\description{
  Methods that make a fit of \code{\link{fit_hypothesis}} an R model
  object: its maximum log-likelihood with the number of free parameters
  (so that \code{\link{AIC}} and \code{\link{BIC}} work), the fitted
  parameters (also as a data frame), the number of observations, a summary
  and a plot of observed against expected peak heights.
}
\usage{
\method{logLik}{kestrova_fit}(object, ...)

\method{coef}{kestrova_fit}(object, ...)

\method{nobs}{kestrova_fit}(object, ...)

\method{vcov}{kestrova_fit}(object, ...)

\method{summary}{kestrova_fit}(object, ...)

\method{print}{summary.kestrova_fit}(x, digits = 4, ...)

\method{as.data.frame}{kestrova_fit}(x, row.names = NULL, optional = FALSE, ...,
              std_error = FALSE)

\method{plot}{kestrova_fit}(x, file = NULL, ...)
}
\arguments{
  \item{object}{a \code{kestrova_fit} from \code{\link{fit_hypothesis}}.}
  \item{x}{a \code{summary.kestrova_fit} for \code{print}, a
    \code{kestrova_fit} for \code{as.data.frame} and \code{plot}.}
  \item{digits}{decimal places of the log-likelihoods printed.}
  \item{row.names}{\code{NULL} or row names for the table.}
  \item{optional}{ignored (an argument of the generic).}
  \item{std_error}{\code{TRUE} adds the standard errors of
    \code{vcov} (which then computes the Hessian when the fit has none).}
  \item{file}{the name of a PNG file to write the plot to, or \code{NULL}
    (default) to draw on the current device.}
  \item{...}{for \code{plot}, passed to
    \code{\link{plot_expected_heights}} (\code{heights}, \code{main});
    ignored by the others.}
}
\details{
  The parameter count (\code{df}) is that of the parameters the fit
  maximises over: for \eqn{C} contributors, \eqn{C - 1} mixture
  proportions (they sum to 1) and the scale, plus the peak-height level
  and the stutter proportion under the stutter model (\eqn{C + 2} in all,
  one more with forward stutter),
  or one drop-out probability per contributor under the drop-out model
  (\eqn{2C}); with replicate levels (\code{hypothesis(...,
  replicate_level = TRUE)}) also the \eqn{R - 1} levels of replicates 2 to
  \eqn{R}. The drop-in parameters, the detection threshold and
  \code{fst} are set by the \code{\link{hypothesis}}, not fitted, and not
  counted. Degradation adds one parameter per contributor, stutter per
  marker \eqn{M - 1} (for \eqn{M} markers) and the linear stutter form
  one. Efficiencies are penalised, so each counts for less than one free
  parameter: \code{df} is then the effective number of parameters
  \eqn{\mathrm{tr}((I + P)^{-1} I)}{tr((I + P)^-1 I)}, with \eqn{I} the
  observed information of the log-likelihood and \eqn{P} that of the
  penalty, on the scale the fit works on (logits, logs), at the fitted
  parameters; an unpenalised parameter counts 1, an efficiency between 0
  (the penalty decides it) and 1 (the data do). Where the Hessian cannot
  be computed every efficiency counts 1. \code{loglik} and \code{logLik()}
  are the likelihood alone; the penalty at the fit is \code{fit$penalty}.

  \code{vcov} is the inverse of the observed information of the
  (penalised) log-likelihood, from \code{\link{optimHess}} on the fit's
  own scale (logits of the proportions, logs of the level and scale, ...),
  carried to the parameters of \code{coef} by the delta method. The
  standard errors \code{sqrt(diag(vcov(fit)))} are meaningful only where
  the fit is at an interior maximum; a proportion or \eqn{\beta} near its
  bound gets an unreliable one.

  The number of observations (\code{nobs}, used by \code{BIC}) is the
  number of markers: the likelihood is a product of independent marker
  terms, each a sum over genotypes that ties the marker's peaks together,
  so the peaks are not independent observations. The summary also gives
  the number of peaks.

  Information criteria compare fits of the same evidence under the same
  model: the drop-out model's likelihood is that of relative heights, the
  stutter model's that of heights in RFU, so their values are not on one
  scale.
}
\value{
  \code{logLik}: an object of class \code{"logLik"}, the maximum
  log-likelihood with attributes \code{df} and \code{nobs}.

  \code{coef}: a named numeric vector: \code{mx.<contributor>} (all
  \eqn{C} proportions), \code{mu}, \code{scale}, \code{stutter} (and
  \code{forward} with forward stutter; stutter model) or \code{scale},
  \code{dropout.<contributor>} (drop-out model); with replicate levels
  \code{level.<replicate>} (the first is 1).
  Contributors are named by the typed persons of the hypothesis in the
  order given, then \code{U1}, \code{U2}, \ldots for the unknown ones,
  by decreasing proportion (see \code{\link{fit_hypothesis}}).

  \code{nobs}: the number of markers.

  \code{as.data.frame}: the coefficients as a table, one row per
  parameter in the order of \code{coef}, with columns \code{parameter}
  (the name in \code{coef}), \code{block} (the part of the name before
  its first dot: \code{"mx"}, \code{"mu"}, \code{"scale"},
  \code{"stutter"}, \code{"beta"}, \code{"efficiency"},
  \code{"forward"}, \code{"dropout"}, \code{"level"}), \code{of} (what
  the parameter belongs to, the part after the first dot: a contributor,
  a marker, a replicate, \code{"intercept"} or \code{"slope"};
  \code{NA} for a single number) and \code{estimate}; with
  \code{std_error = TRUE} also \code{std_error}, the square roots of the
  diagonal of \code{vcov} (\code{NA} where that is negative). The
  per-marker log-likelihoods are in \code{summary(fit)$markers}, and
  per-marker likelihood ratios in \code{\link{lr_table}}.

  \code{plot}: one panel per marker (and replicate) of observed against
  expected heights, as \code{\link{plot_expected_heights}} draws them;
  without \code{file} on the current device, returning \code{x}
  invisibly; with \code{file} into a PNG of 1600 by 900 pixels there,
  returning \code{file} invisibly.

  \code{vcov}: the covariance matrix of the estimates, named as
  \code{coef}. \code{coef} adds \code{beta.<contributor>},
  \code{efficiency.<marker>}, \code{stutter.<marker>} or
  \code{stutter.intercept}, \code{stutter.slope} for the factors of the
  hypothesis.

  \code{summary}: a \code{summary.kestrova_fit}, a list with
  \code{coefficients}, \code{loglik}, \code{df}, \code{nobs}, \code{AIC},
  \code{BIC}, \code{markers} (a data frame of marker, number of peaks and
  the marker's log-likelihood at the fitted parameters),
  \code{start_logliks} (the maximum reached from each start),
  \code{starts_at_best} (how many starts came within 0.001 of the best
  maximum), \code{convergence} (the \code{optim} code of the best run:
  0 converged, 1 iteration limit reached), \code{elapsed} and
  \code{hypothesis}. Few starts at the best maximum suggest more starts.
}
\seealso{\code{\link{fit_hypothesis}}, \code{\link{number_of_contributors}}}
\examples{
peaks <- data.frame(marker = rep(c("TH01", "VWA"), c(3, 3)),
                    allele = c("6", "7", "9.3", "15", "16", "17"),
                    height = c(60, 800, 700, 450, 380, 420))
freqs <- data.frame(marker = rep(c("TH01", "VWA"), c(5, 5)),
                    allele = c("6", "7", "8", "9", "9.3", "14", "15", "16", "17", "18"),
                    frequency = c(0.23, 0.19, 0.08, 0.11, 0.37,
                                  0.10, 0.11, 0.20, 0.26, 0.20))
ev <- prepare_evidence(peaks, freqs, threshold = 50)
fit <- fit_hypothesis(hypothesis(ev, 2), n_starts = 2, seed = 1)
logLik(fit)
AIC(fit)
BIC(fit)
coef(fit)
as.data.frame(fit)
summary(fit)
plot(fit)
plot(fit, file = tempfile(fileext = ".png"))
}
