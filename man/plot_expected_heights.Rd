\name{plot_expected_heights}
\alias{plot_expected_heights}
\title{Plot of Observed Against Expected Peak Heights}
\description{
  One panel per marker: the observed peak heights as bars (dark where the
  fitted genotypes carry the allele, light for stutter and drop-in
  positions), the expected heights under the fitted hypothesis as red
  points and the detection threshold as a dashed line; peaks masked as
  artefacts are hatched, and a marker's saturation value, where it lies
  within the panel, is a dotted orange line. Replicate profiles
  get one panel per marker and replicate.
}
\usage{
plot_expected_heights(fit, heights = expected_heights(fit), main = NULL)
}
\arguments{
  \item{fit}{a \code{\link{fit_hypothesis}} result.}
  \item{heights}{its \code{\link{expected_heights}}.}
  \item{main}{an overall title, or \code{NULL}.}
}
\value{\code{heights}, invisibly.}
\details{
  \code{plot(fit)} draws the same (\code{\link{plot.kestrova_fit}}), and
  \code{plot(fit, file = "heights.png")} writes it as a PNG.
}
\seealso{\code{\link{case_report}}}
\examples{
ex <- example_case()
ev <- prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = ex$threshold)
fit <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 1, seed = 1)
plot_expected_heights(fit, main = "MC15 under Hp")
}
