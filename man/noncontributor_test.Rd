\name{noncontributor_test}
\alias{noncontributor_test}
\alias{print.kestrova_noncontributor}
\title{Likelihood Ratios of Random Non-Contributors}
\description{
  Replaces the person of interest by random profiles and compares their
  likelihood ratios with the observed one.
}
\usage{
noncontributor_test(fit_hp, fit_hd, n = 1000, fast = FALSE, seed = NULL, plot = NULL)
\method{print}{kestrova_noncontributor}(x, ...)
}
\arguments{
  \item{fit_hp, fit_hd}{\code{\link{fit_hypothesis}} results; Hp has the known
    contributors of Hd and one more, the person of interest, and the same
    number of contributors.}
  \item{n}{number of random profiles.}
  \item{fast}{\code{FALSE} refits Hp for every profile; \code{TRUE} computes
    the LR of every profile at the fitted Hd parameters.}
  \item{seed}{if given, \code{set.seed(seed)} first.}
  \item{plot}{the name of a PNG file for the histogram of the log10 LRs and
    the exceedance plot, or \code{NULL}.}
  \item{x}{a \code{noncontributor_test} result.}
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
  \eqn{1/x} in expectation (Turing's bound). With refits the LR of a
  profile is that of Hp refitted with the profile in place of the person of
  interest (the coancestry counts changed accordingly) against
  \code{fit_hd}; the refits run as futures with one random-number stream
  each (\code{future.seed}), and report progress through \pkg{progressr}.
}
\value{
  An object of class \code{kestrova_noncontributor}: \code{log10_lr} of
  the random profiles, \code{observed} (\code{log10_lr(fit_hp, fit_hd)}),
  \code{observed_at_hd} (fast mode: the person of interest's LR at the Hd
  parameters), \code{proportion} of random profiles at or above the
  observed LR, \code{turing_bound} (1 over the observed LR),
  \code{exceedance} (a data frame of \code{log10_x}, the \code{proportion}
  at or above \eqn{x} and the \code{bound} \eqn{1/x}), \code{fast},
  \code{person}, \code{n} and \code{plot} (the file written).
}
\seealso{\code{\link{database_search}}, \code{\link{lr_sensitivity}}}
