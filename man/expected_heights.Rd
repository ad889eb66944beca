\name{expected_heights}
\alias{expected_heights}
\title{Observed and Expected Peak Heights of a Fitted Hypothesis}
\description{
  The observed and the expected peak height at every allele position of
  every marker under a fitted hypothesis, for plots and checks of fit.
}
\usage{
expected_heights(fit, max_combinations = 1e5)
}
\arguments{
  \item{fit}{a \code{\link{fit_hypothesis}} result.}
  \item{max_combinations}{limit on the genotype combinations of the unknown
    contributors searched jointly per marker; past it each unknown
    contributor takes its own most probable genotype
    (see \code{\link{deconvolve}}).}
}
\details{
  Contributors whose genotypes the hypothesis fixes keep them; for the
  unknown contributors each marker takes the genotype combination of
  highest posterior probability (likelihood under the fitted parameters
  times the genotype probabilities). Under the stutter model the expected
  height of a position is \eqn{\mu/2} times its dose-weighted mixture share,
  less the stutter share, plus the stutter share of the allele one repeat
  above it; with forward stutter also less the forward share, plus the
  forward share of the allele one repeat below it (see
  \code{\link{hypothesis}}). Enumeration has no forward stutter, so under it
  each unknown contributor takes its own most probable genotype instead of
  the most probable combination. Under the drop-out model the expected relative heights are
  scaled by the marker's observed total over the carried alleles.

  With replicate profiles every unknown contributor takes its own most
  probable genotype under all replicates together, and each replicate has
  its rows: its observed heights and the expected heights times its level
  (\code{par$level}, 1 without replicate levels).
}
\value{
  A data frame with columns \code{marker}, \code{allele}, \code{type},
  \code{observed} (0 where no peak was seen), \code{expected} and
  \code{carried} (allele copies over the contributors); with replicate
  profiles also \code{replicate}, one row per position and replicate.
}
\seealso{\code{\link{fit_hypothesis}}}
