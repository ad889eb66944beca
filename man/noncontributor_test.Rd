\name{noncontributor_test}
\alias{noncontributor_test}
\alias{print.kestrova_noncontributor}
\alias{plot.kestrova_noncontributor}
\alias{as.data.frame.kestrova_noncontributor}
\title{Likelihood Ratios of Random Non-Contributors}
\description{
  Replaces the person of interest by random profiles and compares their
  likelihood ratios with the observed one.
}
\usage{
noncontributor_test(hp, hd, n = 1000, fast = FALSE, seed = NULL, plot = NULL,
                    fit_hp = NULL, fit_hd = NULL)
\method{print}{kestrova_noncontributor}(x, ...)
\method{plot}{kestrova_noncontributor}(x, file = NULL, ...)
\method{as.data.frame}{kestrova_noncontributor}(x, ...)
}
\arguments{
  \item{hp, hd}{\code{\link{fit_hypothesis}} results that form a
    likelihood ratio (\code{\link{compatible}}); Hp has the known
    contributors of Hd and one more, the person of interest, and the same
    number of contributors.}
  \item{n}{number of random profiles.}
  \item{fast}{\code{FALSE} refits Hp for every profile; \code{TRUE} computes
    the LR of every profile at the fitted Hd parameters.}
  \item{seed}{if given, \code{set.seed(seed)} first.}
  \item{plot}{the name of a PNG file for the histogram of the log10 LRs and
    the exceedance plot (as \code{plot(result, file = plot)} writes it), or
    \code{NULL}.}
  \item{fit_hp, fit_hd}{the former names of \code{hp} and \code{hd},
    accepted with a deprecation warning.}
  \item{x}{a \code{noncontributor_test} result.}
  \item{file}{the name of a PNG file to write the plot to, or \code{NULL}
    (default) to draw on the current device.}
  \item{...}{ignored.}
}
\details{
  The profiles are drawn, marker by marker, from the genotype probabilities
  of an unknown contributor of Hd: Hardy-Weinberg, or with a coancestry
  coefficient the sampling formula after the typed persons' alleles (the
  person of interest among them). Alleles the evidence does not name are
  drawn as its pooled allele. Markers where the person of interest is not
  typed stay untyped for the random persons too. All profiles are drawn in
  the calling session, so the result does not depend on the plan.

  In fast mode the LR of a profile is its posterior-to-prior ratio at the
  Hd parameters, averaged over Hd's unknown contributors as in
  \code{\link{database_search}}. Its mean over the drawn profiles is 1 in
  expectation, so the proportion with LR at least \eqn{x} cannot exceed
  \eqn{1/x} in expectation (Turing's bound). That mean of 1 is checked
  exactly, whatever the mode: for every open contributor of Hd and every
  marker, the genotype probabilities times the LRs of the genotypes at the
  Hd parameters are summed over the whole genotype table; a sum further
  than \eqn{10^{-10}} from 1 gives a warning. The mean LR of the draws is
  reported beside it only as an illustration. With refits the LR of a
  profile is that of Hp refitted with the profile in place of the person of
  interest (the coancestry counts changed accordingly) against
  \code{hd}. Each refit starts from the fitted parameters of \code{hd}
  (the profile taking the mixture proportion and the other entries of one
  of its unknowns, one start per unknown) and of \code{hp}, then from
  random starts while the starts disagree, with at most as many starts
  as \code{hp} was given (\code{start} and \code{start_tol} of
  \code{\link{fit_hypothesis}}); the refits run as futures with one random-number stream
  each (L'Ecuyer-CMRG streams from the caller's seed, the same under every
  plan), and report progress through \pkg{progressr}.
}
\value{
  An object of class \code{kestrova_noncontributor}: \code{log10_lr} of
  the random profiles, \code{observed} (\code{log10_lr(hp, hd)}),
  \code{observed_at_hd} (fast mode: the person of interest's LR at the Hd
  parameters), \code{proportion} of random profiles at or above the
  observed LR, \code{turing_bound} (1 over the observed LR),
  \code{exceedance} (a data frame of \code{log10_x}, the \code{proportion}
  at or above \eqn{x} and the \code{bound} \eqn{1/x}), \code{identity}
  (a data frame of \code{contributor}, \code{marker} and
  \code{expected_lr}, the exact sum over genotypes of probability times LR
  at the Hd parameters), \code{identity_error} (the largest distance of
  those sums from 1), \code{mean_lr} (the mean LR of the draws), \code{fast},
  \code{person}, \code{n} and \code{plot} (the file written).

  \code{plot}: two panels, the histogram of the random profiles' log10 LRs
  with the observed one, and the share of random profiles with LR at or
  above \eqn{x} against Turing's bound \eqn{\min(1, 1/x)}, both on the
  log10 scale. Without \code{file} it draws on the current device and
  returns \code{x} invisibly; with \code{file} it writes a PNG of 1400 by
  650 pixels there and returns \code{file} invisibly.

  \code{as.data.frame}: one row per random profile, with columns
  \code{draw} (its number), \code{log10_lr} and
  \code{at_least_observed} (whether its LR reaches the observed one; their
  mean is \code{proportion}).
}
\examples{
ex <- example_case()
ev <- prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = ex$threshold)
fits <- fit_case(ev, hp = list(n_contributors = 2, known = ex$hp_known),
                 hd = list(n_contributors = 2, known = ex$hd_known), n_starts = 1)
nc <- noncontributor_test(fits$hp, fits$hd, n = 200, fast = TRUE, seed = 1)
nc
head(as.data.frame(nc))
plot(nc)
}
\seealso{\code{\link{database_search}}, \code{\link{lr_sensitivity}}}
