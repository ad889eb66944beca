\name{kestrova_fit-methods}
\alias{kestrova_fit-methods}
\alias{logLik.kestrova_fit}
\alias{coef.kestrova_fit}
\alias{nobs.kestrova_fit}
\alias{vcov.kestrova_fit}
\alias{summary.kestrova_fit}
\alias{print.summary.kestrova_fit}
\title{Fitted Hypotheses as Model Objects}
\description{
  Methods that make a fit of \code{\link{fit_hypothesis}} an R model
  object: its maximum log-likelihood with the number of free parameters
  (so that \code{\link{AIC}} and \code{\link{BIC}} work), the fitted
  parameters, the number of observations and a summary.
}
\usage{
\method{logLik}{kestrova_fit}(object, ...)

\method{coef}{kestrova_fit}(object, ...)

\method{nobs}{kestrova_fit}(object, ...)

\method{vcov}{kestrova_fit}(object, ...)

\method{summary}{kestrova_fit}(object, ...)

\method{print}{summary.kestrova_fit}(x, digits = 4, ...)
}
\arguments{
  \item{object}{a \code{kestrova_fit} from \code{\link{fit_hypothesis}}.}
  \item{x}{a \code{summary.kestrova_fit}.}
  \item{digits}{decimal places of the log-likelihoods printed.}
  \item{...}{ignored.}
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
  order given, then \code{U1}, \code{U2}, \ldots for the unknown ones.

  \code{nobs}: the number of markers.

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
summary(fit)
}
