\name{lr_performance}
\alias{lr_performance}
\alias{print.kestrova_lr_performance}
\alias{summary.kestrova_lr_performance}
\alias{as.data.frame.kestrova_lr_performance}
\alias{plot.kestrova_lr_performance}
\title{Discrimination and Calibration of a Set of Likelihood Ratios}
\description{
  The log-likelihood-ratio cost, its minimum after the best monotone
  recalibration, the rates of misleading evidence, and Tippett and
  empirical cross-entropy plots, from the LRs of comparisons where the
  prosecution's proposition is true and of comparisons where the defence's
  is true.
}
\usage{
lr_performance(lr_contributors, lr_noncontributors)
\method{print}{kestrova_lr_performance}(x, ...)
\method{summary}{kestrova_lr_performance}(object, ...)
\method{as.data.frame}{kestrova_lr_performance}(x, ...)
\method{plot}{kestrova_lr_performance}(x, type = c("tippett", "ece"), file = NULL, ...)
}
\arguments{
  \item{lr_contributors}{log10 LRs of comparisons where Hp is true (the
    person compared is a contributor); \code{Inf} and \code{-Inf} are
    allowed, \code{NA} is not.}
  \item{lr_noncontributors}{log10 LRs of comparisons where Hd is true.}
  \item{x, object}{an \code{lr_performance} result.}
  \item{type}{\code{"tippett"}: the proportion of each set with LR at or
    above \eqn{x}, over \eqn{\log_{10} x}; \code{"ece"}: the empirical
    cross-entropy over the prior log10 odds, of the LRs, of the recalibrated
    LRs and of the neutral LR of 1.}
  \item{file}{the name of a PNG file to write the plot to (1000 by 750
    pixels; its name is returned invisibly), or \code{NULL} to draw on the
    current device.}
  \item{...}{ignored.}
}
\details{
  With \eqn{N_p} LRs \eqn{L_i} where Hp is true and \eqn{N_d} LRs
  \eqn{L_j} where Hd is true,
  \deqn{C_{llr} = \frac12\left[\frac1{N_p}\sum_i \log_2(1 + 1/L_i) +
    \frac1{N_d}\sum_j \log_2(1 + L_j)\right].}
  \eqn{C_{llr}^{min}} is the same cost after the pool-adjacent-violators
  (isotonic) fit of the posterior probability of Hp on the pooled LRs
  (\code{\link[stats]{isoreg}}), turned back into LRs by dividing its odds
  by \eqn{N_p/N_d}; tied LRs get one calibrated value. It measures
  discrimination alone, and \eqn{C_{llr} - C_{llr}^{min}} the loss from
  calibration. A system that always reports LR = 1 has \eqn{C_{llr} = 1}.

  The empirical cross-entropy at prior log10 odds \eqn{o} (prior
  probability \eqn{\pi} of Hp) is
  \eqn{\pi/N_p \sum_i \log_2(1 + 1/(L_i 10^o)) + (1-\pi)/N_d \sum_j
  \log_2(1 + L_j 10^o)}; at \eqn{o = 0} it is \eqn{C_{llr}}.
}
\value{
  An object of class \code{kestrova_lr_performance}: \code{cllr},
  \code{cllr_min}, \code{misleading} (named: the proportion of
  \code{contributors} with LR < 1 and of \code{noncontributors} with
  LR > 1), \code{n} (the two counts), the two sets of log10 LRs
  (\code{log10_lr_contributors}, \code{log10_lr_noncontributors}) and
  \code{calibrated} (a list of the recalibrated log10 LRs of both sets).
  \code{summary} gives one row with these numbers; \code{as.data.frame} one
  row per comparison (\code{hp_true}, \code{log10_lr},
  \code{log10_lr_calibrated}).
}
\examples{
set.seed(1)
perf <- lr_performance(rnorm(200, 4, 2), rnorm(500, -3, 2))
perf
plot(perf)
plot(perf, type = "ece")
}
\seealso{\code{\link{noncontributor_test}}}
