\name{validate_fit}
\alias{validate_fit}
\alias{print.kestrova_validation}
\alias{summary.kestrova_validation}
\alias{print.summary.kestrova_validation}
\alias{as.data.frame.kestrova_validation}
\alias{plot.kestrova_validation}
\title{Does a Fitted Model Describe the Profile? Probability Integral Transforms and a Bootstrap Test}
\description{
  Transforms the positions of a fitted hypothesis (its peaks, and the
  positions where a peak could have been but none was seen) into their
  probability integral transforms (PITs) under the fitted model, given
  genotypes of the open contributors drawn from their posterior; measures
  the distance of the PITs from the uniform law and their trend against
  fragment size (degradation missing from the model); calibrates both by a
  parametric bootstrap that simulates profiles from the fit and refits
  each; lists the peaks and markers the model explains badly; and draws a
  PP plot with a simultaneous envelope and the trend against size.
}
\usage{
validate_fit(fit, n_boot = 99, n_starts = NULL, refit = TRUE, level = 0.95,
             flag = 0.005, marker_level = 0.01, trend_level = 0.05,
             max_combinations = 1e4, seed = NULL)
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
  \item{n_starts}{starts of each refit at the most; by default as many as \code{fit} was given.}
  \item{refit}{\code{TRUE} refits every simulated profile; \code{FALSE}
    scores it at the fitted parameters (quicker, but too kind: see Details).}
  \item{level}{level of the PP plot's simultaneous envelope.}
  \item{flag}{a peak with a PIT below \code{flag} or above \code{1 - flag},
    or a position without a peak whose probability of none is below
    \code{flag}, is listed as explained badly.}
  \item{marker_level}{a marker whose own statistic has a bootstrap p-value
    at most this is listed as explained badly (without a bootstrap, its
    nominal p-value).}
  \item{trend_level}{the size trend is flagged, with a message suggesting
    \code{degradation = TRUE}, when its p-value (bootstrap, or nominal
    without a bootstrap) is at most this; the spread trend likewise, in the
    printout.}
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
  \emph{The laws of the positions.} Given the contributors' genotypes and
  the fitted parameters, each allele position of the stutter model has a
  height from the model's law (gamma with shape \eqn{E/}scale, or normal
  with mean \eqn{E} and variance scale times the level) around its
  expected height \eqn{E}, and shows a peak when the height reaches the
  detection threshold; a position with \eqn{E = 0} shows a drop-in peak
  with probability \code{dropin_prob} times the allele's frequency, its
  height above the threshold exponential with rate \code{dropin_rate}. A
  peak's PIT is the probability of no peak plus that of a peak at most as
  high; a position without a peak gets a PIT drawn uniformly between 0 and
  its probability of no peak (a randomised PIT). In the drop-out model the
  no-peak probability is that of all copies of the allele dropping out,
  and a peak's height is taken relative to the marker's total over the
  carried alleles, normal around its expected share. Atoms (a saturated
  peak, a drop-in peak without a height law) are randomised within their
  probability too.

  \emph{The test's PITs.} At every marker one genotype combination of the
  open contributors is drawn from its posterior under the fitted
  parameters, and every position where it gives a positive expected height
  and a probability of a peak of at least 0.01 is transformed under its law
  given that combination (column \code{test_pit}). A genotype drawn from its
  posterior given the heights, paired with the heights, has the joint law
  of the model's own genotypes and heights, and given the genotypes the
  stutter model's heights are independent; the positions are chosen from
  the drawn genotypes and the parameters, not from the heights. So at the
  true parameters these PITs are independent uniforms, exactly, whatever
  the genotypes and however ambiguous the profile: their statistics have
  reference laws that do not depend on the case. Positions left only to
  drop-in, and masked peaks, are not tested. The draw makes the test's
  PITs, and the p-values, depend on the random-number stream as well as on
  the profile: \code{seed} fixes it.

  \emph{The statistics.} The Anderson-Darling distance \eqn{A^2} of the
  test's PITs from uniform; the sum of every marker's own distance (which
  also sees PITs that agree within a marker, as when one marker amplifies
  more than the others); and the size trend
  \deqn{T = \sum_i w_i (s_i - \bar s_w) z_i / \sqrt{\sum_i w_i^2 (s_i - \bar s_w)^2},}{T = sum w (s - s_w) z / sqrt(sum w^2 (s - s_w)^2),}
  over the tested positions, with \eqn{z_i} the normal score of the PIT,
  \eqn{s_i} the fragment size (from the kit of \code{prepare_evidence()};
  without a kit there is no trend), \eqn{w_i} the probability of a peak
  there given the drawn genotypes and \eqn{\bar s_w} the
  \eqn{w}-weighted mean size. \eqn{T} is standard normal for independent
  uniform PITs; the weights take out positions where a peak was hardly
  possible (stutter positions, alleles of a low minor), whose randomised
  PITs carry little but noise. A model without the degradation the profile
  has fits a level between its short and long fragments, so short
  fragments come out high and long ones low or missing: \eqn{T} is
  negative, and its p-value is one-sided, \eqn{P(T^* \le T)}. The spread
  trend \eqn{D} has the same form with \eqn{z_i^2 - 1} in place of
  \eqn{z_i} and the log of the expected height given the drawn genotypes
  in place of \eqn{s_i}, divided by \eqn{\sqrt 2}: near standard normal
  for independent uniform PITs, positive when the heights scatter more
  around their expected values, relative to the law, the higher these are
  (as gamma heights fitted with the normal law, whose variance does not
  grow with the expected height), negative when less; its p-value is
  two-sided.

  The nominal p-values (\eqn{A^2} by Marsaglia and Marsaglia 2004,
  \eqn{T} by the normal law) hold at the true parameters; the fitted
  parameters have seen the heights, which brings the PITs closer to
  uniform than the truth would, so the nominal values are conservative.
  The bootstrap simulates \code{n_boot} profiles from the fitted hypothesis
  (typed contributors at their genotypes, open ones drawn from the allele
  frequencies with the sampling formula, heights, stutter, threshold and
  drop-in from the fitted parameters), prepares each as the evidence was
  prepared, refits it with \code{n_starts} starts (by default as many as the
  fit was given, so that replicates and fit have the same chance of a local
  optimum) and computes the same statistics; the p-value is the share of
  replicates at least as far from uniform (for \eqn{T}, trending at least
  as steeply downwards), the observed profile counted among them (so at
  least \code{1 / (n_boot + 1)}). Without refits the replicates' PITs
  would come from the true parameters of their profiles, the observed ones
  from fitted parameters, and the test would be too kind. Each marker gets
  its own bootstrap p-value in the same way.

  \emph{The peaks explained badly.} Listed from the posterior predictive
  PITs (columns \code{pit}, \code{upper}): each position's law is the
  mixture over the genotype combinations weighted by their posterior, so a
  peak is judged against every genotype the data allow, not against one
  draw. Genotypes of marginal posterior below \eqn{10^{-9}} are left out;
  with two or more open contributors, when more than
  \code{max_combinations} combinations remain, each contributor keeps only
  its most probable genotypes, and combinations below \eqn{10^{-9}} of the
  most probable one are left out (the same combinations serve the draw). A
  position without a peak is listed when the posterior probability of a
  positive expected height there is at least one half. Since no peak comes
  before every peak in this order, a peak that only drop-in explains has a
  PIT within its drop-in probability of 1, and is listed with expected
  height 0: the model does explain it, but only as a rare event. These PITs
  have used the heights twice (through the parameters and through the
  posterior) and lean towards the middle by an amount that depends on the
  profile; their distance from uniform (\code{statistic_posterior}, with its
  bootstrap p-value \code{p_posterior}) was this function's test before
  and is kept for comparison only.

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

  \emph{The plot.} Four panels: the empirical distribution function of the
  test's PITs against the uniform one, with the simultaneous envelope of the
  bootstrap replicates' curves at \code{level} (pointwise quantiles of the
  replicates, the quantile chosen so that \code{level} of the replicates'
  curves lie entirely inside) or, without a bootstrap, the asymptotic
  Kolmogorov band at \code{level}; the posterior predictive PITs by
  marker, with the peaks listed as explained badly named; each marker's own
  distance against the boxes of its bootstrap distances; the normal scores
  of the test's PITs against fragment size, each point as large as its
  weight, with the weighted least-squares line (red when the trend is
  flagged).
}
\value{
  An object of class \code{kestrova_validation}: \code{pits} (a data frame,
  also given by \code{as.data.frame()}, with \code{marker}, \code{allele},
  \code{type}, \code{size} (fragment size, \code{NA} without a kit),
  \code{peak}, \code{height}, \code{expected} (posterior mean of the
  expected height), \code{below} (posterior probability of no peak),
  \code{pit} and \code{upper} (the posterior predictive PIT and
  1 - \code{pit}, accurate in the upper tail), \code{tested} (whether the
  position is in the test), \code{test_pit}, \code{test_upper} and
  \code{test_peak_prob} and \code{test_expected} (the test's PIT, 1 minus
  it, the probability of a peak and the expected height, given the drawn
  genotypes; \code{NA} where not tested));
  \code{statistic} (\eqn{A^2} of the test's PITs), \code{p_nominal},
  \code{p_value} (bootstrap), \code{marker_sum} and \code{p_marker_sum};
  \code{size_trend} (\eqn{T}), \code{p_trend_nominal}, \code{p_trend}
  (bootstrap) and \code{degradation_flag}; \code{spread_trend} (\eqn{D}),
  \code{p_spread_nominal}, \code{p_spread} and \code{spread_flag}; \code{statistic_posterior} and
  \code{p_posterior}; \code{markers} (per marker: peaks, positions,
  tested positions, statistic, \code{coverage} (the share of the marker's
  likelihood the weighted combinations carry), \code{p_nominal},
  \code{p_value}); \code{flagged_peaks} and \code{flagged_markers};
  \code{boot_statistic}, \code{boot_marker_sum}, \code{boot_trend},
  \code{boot_spread},
  \code{boot_statistic_posterior}, \code{boot_markers}, \code{envelope},
  \code{n_ok} (replicates that ran) and \code{boot_errors}.
  \code{summary()} adds the per-marker table to the printout.
  \code{plot()} returns \code{file} when it wrote one.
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
