\name{number_of_contributors}
\alias{number_of_contributors}
\alias{print.kestrova_noc}
\alias{as.data.frame.kestrova_noc}
\title{Fits of One to Several Unknown Contributors Side by Side}
\description{
  Fits the profile with \code{min}, \ldots, \code{max} contributors, all
  unknown, under one model, and puts the maximum log-likelihoods, the
  information criteria and the peak counts per marker side by side, as an
  aid in choosing the number of contributors. With \code{method =
  "integrate"} the fits are integrated and the table adds the marginal
  likelihood of every number and its posterior probability under a stated
  prior, with their Monte Carlo errors.
}
\usage{
number_of_contributors(evidence, max = 3, model = c("stutter", "drop"), ...,
                       min = 1, n_starts = 4, maxit = 2000, seed = NULL,
                       method = c("optimise", "integrate"), n_prior = NULL,
                       target_se = 0.05, max_draws = 20000, batch = 500)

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
  \item{method}{\code{"optimise"} (maximum likelihood, the default) or
    \code{"integrate"} (every fit by \code{\link{fit_hypothesis}(...,
    method = "integrate")}).}
  \item{n_prior}{under \code{method = "integrate"}, the prior on the
    number of contributors: non-negative weights named by the numbers, as
    \code{c(`2` = 0.3, `3` = 0.7)}, scaled to sum to 1; numbers from
    \code{min} to \code{max} not named have prior 0, and a number outside
    them with a positive weight is refused. \code{NULL} (the default) is
    uniform over \code{min}, \ldots, \code{max}. Refused under
    \code{method = "optimise"}.}
  \item{target_se, max_draws, batch}{the sampler's settings, passed to
    \code{\link{fit_hypothesis}} for every fit under \code{method =
    "integrate"}.}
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

  Under \code{method = "integrate"} the evidence for \eqn{n} contributors
  is the marginal likelihood \eqn{p(E \mid n)}{p(E | n)} (the likelihood
  integrated over the parameters under their prior, see
  \code{\link{model_prior}}), which does not grow with every contributor
  added as the maximum does. The posterior is
  \deqn{P(n \mid E) = \frac{P(n)\, p(E \mid n)}{\sum_m P(m)\, p(E \mid m)}}{P(n | E) = P(n) p(E | n) / sum_m P(m) p(E | m)}
  over \eqn{m} from \code{min} to \code{max}, so it is conditional on
  the number lying in that range. Its Monte Carlo standard error is by the
  delta method from the standard errors \eqn{s_j} of the
  \eqn{\log_{10} p(E \mid j)}{log10 p(E | j)}, taken as independent:
  with \eqn{a_j = \ln p(E \mid j)}{a_j = ln p(E | j)},
  \eqn{\partial P(k \mid E) / \partial a_j = P(k \mid E)(1[k = j] -
  P(j \mid E))}{d P(k | E) / d a_j = P(k | E) (1[k = j] - P(j | E))} and
  the variance is \eqn{\sum_j (\partial P(k \mid E) / \partial a_j)^2
  (s_j \ln 10)^2}{sum_j (d P(k | E) / d a_j)^2 (s_j ln 10)^2}. A fit
  whose value is the Laplace approximation has no Monte Carlo error
  (\code{NA}), and the print method says so. The integrated fits serve
  \code{\link{lr_over_contributors}} as the fits of a proposition that
  names nobody.
}
\value{
  A \code{kestrova_noc}, a data frame with one row per number of
  contributors and the columns \code{contributors}, \code{loglik},
  \code{df}, \code{AIC}, \code{BIC}, \code{min_mx} (the smallest fitted
  mixture proportion, \code{NA} without peak heights) and
  \code{enough_alleles} (whether \eqn{2C} reaches the largest peak
  count), with the attributes
  \code{peaks} (peaks per marker), \code{min_by_peaks} (the lower bound)
  \code{fits} (the \code{kestrova_fit} of every row, named by the
  number of contributors), and \code{model}, \code{peak} and
  \code{n_markers} for the print method. Under \code{method =
  "integrate"} the columns \code{log10_marginal} and \code{se} (the
  integrated \eqn{\log_{10} p(E \mid n)}{log10 p(E | n)} and its Monte
  Carlo standard error), \code{prior}, \code{posterior} and
  \code{posterior_se} follow, and the attributes \code{method} and
  \code{n_prior} (the prior over \code{min}, \ldots, \code{max}) are
  set. \code{as.data.frame()} gives the
  table alone, a plain data frame of the same columns without those
  attributes.
}
\seealso{\code{\link{logLik.kestrova_fit}}, \code{\link{fit_hypothesis}},
  \code{\link{lr_over_contributors}}}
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
\donttest{
# By the marginal likelihood, under a prior favouring two contributors
# (the drop-out model without heights, which integrates quickly).
noc_int <- number_of_contributors(ev, min = 1, max = 3, model = "drop", peak = "none",
                                  n_starts = 1, seed = 1, method = "integrate",
                                  n_prior = c(`1` = 0.2, `2` = 0.5, `3` = 0.3))
noc_int
}
}
