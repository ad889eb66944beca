\name{deconvolve}
\alias{deconvolve}
\alias{print.kestrova_deconvolution}
\alias{as.data.frame.kestrova_deconvolution}
\title{Posterior Genotype Probabilities of the Contributors of a Fitted Hypothesis}
\description{
  For every contributor whose genotype a fitted hypothesis leaves open and
  every marker, the posterior probabilities of its genotypes under the
  fitted parameters, the most probable genotypes with their ratios to the
  next, and the contributor's most probable profile.
}
\usage{
deconvolve(fit, top = 10)
\method{print}{kestrova_deconvolution}(x, ...)
\method{as.data.frame}{kestrova_deconvolution}(x, ...)
}
\arguments{
  \item{fit}{a \code{\link{fit_hypothesis}} result.}
  \item{top}{how many genotypes per contributor and marker the table keeps.}
  \item{x}{a \code{deconvolve} result.}
  \item{...}{ignored.}
}
\details{
  Of an integrated fit (\code{\link{fit_hypothesis}(..., method =
  "integrate")}) the posteriors are averaged over the 100 parameter draws it
  keeps (resampled from its importance draws by their weights), so that
  the uncertainty of the parameters enters them; otherwise they are those
  at the fitted parameters.

  The posterior probability of genotype \eqn{g} for contributor \eqn{k} at a
  marker is the likelihood of the marker with \eqn{k} held at \eqn{g} (summed
  over the genotypes of the other unknown contributors), times the
  probability of \eqn{g}, over the likelihood of the marker. With a
  coancestry coefficient the probability of \eqn{g} is the sampling formula
  after the alleles of the typed persons, and the alleles of \eqn{g} join
  the counts the other unknown contributors are drawn after. Markers are
  independent given the parameters, so a contributor's most probable
  profile is its most probable genotype on every marker and its probability
  the product of theirs. Contributors are named as \code{\link{coef}}
  names them: the known persons, then \code{U1}, \code{U2}, \dots for the
  unknown ones, by decreasing proportion in a fit (see
  \code{\link{fit_hypothesis}}; a known person who is not typed at a
  marker is open there).
}
\value{
  An object of class \code{kestrova_deconvolution}: \code{table}, a data
  frame with columns \code{contributor}, \code{marker}, \code{rank},
  \code{genotype} (\code{"a/b"}; \code{other} is the pooled allele),
  \code{probability} and \code{ratio_to_next} (the probability over that of
  the next genotype; \code{NA} for the last); \code{profiles}, per open
  contributor the most probable \code{genotypes}, their
  \code{probabilities} and the profile's \code{probability};
  \code{posteriors}, per contributor and marker the posterior of every
  genotype of the marker's table (\code{NULL} where the genotype is known).
  \code{as.data.frame()} gives the table.
}
\seealso{\code{\link{expected_heights}}, \code{\link{database_search}}}
\examples{
case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
peaks <- case[case$height > 0 & case$marker \%in\% c("TH01", "VWA"),
              c("marker", "allele", "height")]
ev <- prepare_evidence(peaks, freqs, threshold = 50)
fit <- fit_hypothesis(hypothesis(ev, 2), n_starts = 2, seed = 1)
deconvolve(fit, top = 3)
}
