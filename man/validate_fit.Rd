\name{validate_fit}
\alias{validate_fit}
\alias{print.kestrova_validation}
\alias{summary.kestrova_validation}
\alias{print.summary.kestrova_validation}
\alias{as.data.frame.kestrova_validation}
\alias{plot.kestrova_validation}
\title{Does a Fitted Model Describe the Profile? Probability Integral Transforms and a Bootstrap Test}
\description{
  Transforms every observed peak height of a fitted hypothesis, and every
  position where the fitted model expects a peak but none was seen, into
  its probability integral transform (PIT) under the fitted model;
  measures the distance of the PITs from the uniform law; calibrates it by
  a parametric bootstrap that simulates profiles from the fit and refits
  each; lists the peaks and markers the model explains badly; and draws a
  PP plot with a simultaneous envelope.
}
\usage{
validate_fit(fit, n_boot = 99, n_starts = NULL, refit = TRUE, level = 0.95,
             flag = 0.005, marker_level = 0.01, max_combinations = 1e4, seed = NULL)
\method{print}{kestrova_validation}(x, ...)
\method{summary}{kestrova_validation}(object, ...)
\method{as.data.frame}{kestrova_validation}(x, ...)
\method{plot}{kestrova_validation}(x, file = NULL, main = NULL, ...)
}
\arguments{
  \item{fit}{a \code{\link{fit_hypothesis}} result of the stutter model
    (gamma or normal heights) or of the drop-out model with the normal law.}
  \item{n_boot}{number of bootstrap replicates; 0 for the PITs and the
    nominal p-value only.}
  \item{n_starts}{starts of each refit; by default as many as \code{fit} had.}
  \item{refit}{\code{TRUE} refits every simulated profile; \code{FALSE}
    scores it at the fitted parameters (quicker, but too kind: see Details).}
  \item{level}{level of the PP plot's simultaneous envelope.}
  \item{flag}{a peak with a PIT below \code{flag} or above \code{1 - flag},
    or a position without a peak whose probability of none is below
    \code{flag}, is listed as explained badly.}
  \item{marker_level}{a marker whose own statistic has a bootstrap p-value
    at most this is listed as explained badly (without a bootstrap, its
    nominal p-value).}
  \item{max_combinations}{with several open contributors, at most this many
    genotype combinations per marker are weighted (see Details).}
  \item{seed}{if given, \code{set.seed(seed)} first.}
  \item{x, object}{a \code{validate_fit} result.}
  \item{file}{the name of a PNG file to write the plot to, or \code{NULL}
    for the current device.}
  \item{main}{a title over the plot.}
  \item{...}{ignored.}
}
\details{
  \emph{The transform.} Given the contributors' genotypes and the fitted
  parameters, each allele position of the stutter model has a height from
  the model's law (gamma with shape \eqn{E/}scale, or normal with mean
  \eqn{E} and variance scale times the level) around its expected height
  \eqn{E}, and shows a peak when the height reaches the detection
  threshold; a position with \eqn{E = 0} shows a drop-in peak with
  probability \code{dropin_prob} times the allele's frequency, its height
  above the threshold exponential with rate \code{dropin_rate}. A peak's PIT
  is the probability of no peak plus that of a peak at most as high; a
  position without a peak gets a PIT drawn uniformly between 0 and its
  probability of no peak (a randomised PIT). Under the model both are
  uniform, so the PP plot shows them together (no-peak positions as blue
  ticks). In the drop-out model the no-peak probability is that of all
  copies of the allele dropping out, and a peak's height is taken relative
  to the marker's total over the carried alleles, normal around its
  expected share. Drop-in peaks without a height law (the drop-out model,
  or \code{dropin_rate = 0}) are randomised within their probability too.
  Since no peak comes before every peak in this order, a peak that only
  drop-in explains has a PIT within its drop-in probability of 1, and is
  listed among the peaks explained badly with expected height 0: the model
  does explain it, but only as a rare event.

  \emph{The open contributors.} The PITs are posterior predictive: at every
  marker each genotype combination of the open contributors is weighted by
  its posterior probability under the fitted parameters (from the same
  likelihood evaluation as the fit), and a position's distribution is the
  mixture of its distributions under the combinations. Genotypes of
  marginal posterior below \eqn{10^{-9}} are left out; with two or more
  open contributors, when more than \code{max_combinations} combinations
  remain, each contributor keeps only its most probable genotypes, and
  combinations below \eqn{10^{-9}} of the most probable one are left out. A
  position without a peak is taken into the check when the posterior
  probability of a positive expected height there is at least one half.
  Since the posterior and the parameters have seen the heights they are
  checked against, the PITs lean towards the middle even when the model is
  right: read their distance from uniform against the bootstrap, not
  against the nominal p-value.

  \emph{The statistics.} The Anderson-Darling distance \eqn{A^2} of all PITs
  from uniform, and the sum of every marker's own distance (which also sees
  PITs that agree within a marker, as when one marker amplifies more than
  the others). Their nominal p-value treats the PITs as independent
  uniforms (Marsaglia and Marsaglia 2004). The bootstrap simulates
  \code{n_boot} profiles from the fitted hypothesis (typed contributors at
  their genotypes, open ones drawn from the allele frequencies with the
  sampling formula, heights, stutter, threshold and drop-in from the fitted
  parameters), prepares each as the evidence was prepared, refits it with
  \code{n_starts} starts and computes the same statistics; the p-value is
  the share of replicates at least as far from uniform, the observed
  profile counted among them (so at least \code{1 / (n_boot + 1)}). Without
  refits the replicates' PITs would come from the true parameters of their
  profiles, the observed ones from fitted parameters, and the test would be
  too kind. Each marker gets its own bootstrap p-value in the same way.

  In the drop-out model the relative heights of a marker sum to 1 while
  the law treats them as independent normals, so that model describes no
  way of drawing profiles exactly: its replicates draw the relative heights
  independently from the law and scale them by the marker's observed
  total (at least the threshold), and the test is calibrated against
  profiles drawn so. Drop-in peaks of the drop-out model, which has no law
  for their height, are drawn an exponential of mean the threshold above
  it. A fit without heights (\code{peak = "none"}) is refused: there is no
  height to transform, and its PITs of peaks seen or not would be all
  randomised.

  The replicates run as futures (\code{future::plan()} decides where), each
  with its own random-number stream, and report progress through
  \pkg{progressr}; the numbers are the same under every plan. A replicate
  whose fit fails is left out and its error reported.

  \emph{The plot.} Three panels: the empirical distribution function of the
  PITs against the uniform one, with the simultaneous envelope of the
  bootstrap replicates' curves at \code{level} (pointwise quantiles of the
  replicates, the quantile chosen so that \code{level} of the replicates'
  curves lie entirely inside) or, without a bootstrap, the asymptotic
  Kolmogorov band at \code{level}; the PITs by marker, with the peaks
  listed as explained badly named; each marker's own distance against the
  boxes of its bootstrap distances.
}
\value{
  An object of class \code{kestrova_validation}: \code{pits} (a data frame,
  also given by \code{as.data.frame()}, with \code{marker}, \code{allele},
  \code{type}, \code{peak}, \code{height}, \code{expected} (posterior mean
  of the expected height), \code{below} (posterior probability of no
  peak), \code{pit} and \code{upper} (1 - \code{pit}, accurate in the upper
  tail)); \code{statistic} (\eqn{A^2}), \code{p_nominal}, \code{p_value}
  (bootstrap), \code{marker_sum} and \code{p_marker_sum}; \code{markers}
  (per marker: peaks, positions, statistic, \code{coverage} (the share of
  the marker's likelihood the weighted combinations carry),
  \code{p_nominal},
  \code{p_value}); \code{flagged_peaks} and \code{flagged_markers};
  \code{boot_statistic}, \code{boot_marker_sum}, \code{boot_markers},
  \code{envelope}, \code{n_ok} (replicates that ran) and
  \code{boot_errors}. \code{summary()} adds the per-marker table to the
  printout. \code{plot()} returns \code{file} when it wrote one.
}
\references{
  Marsaglia, G. and Marsaglia, J. (2004). Evaluating the Anderson-Darling
  distribution. \emph{Journal of Statistical Software} 9(2).
}
\seealso{\code{\link{fit_hypothesis}}, \code{\link{expected_heights}},
  \code{\link{deconvolve}}}
\examples{
\dontrun{
ex <- example_case()
ev <- prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = 50)
hd <- fit_hypothesis(hypothesis(ev, n_contributors = 2, known = "K1"))
future::plan(future::multisession, workers = 4)
v <- validate_fit(hd, n_boot = 99, seed = 1)
summary(v)
plot(v, file = "validation.png")
}
}
