\name{hypothesis}
\alias{hypothesis}
\alias{print.kestrova_hypothesis}
\alias{loglik_hypothesis}
\title{A Hypothesis About the Contributors and Its Log-Likelihood}
\description{
  \code{hypothesis} fixes the number of contributors, which typed persons
  are among them and the model; \code{loglik_hypothesis} evaluates its
  log-likelihood for given parameters, marker by marker.
}
\usage{
hypothesis(evidence, nContr, known = character(),
           model = c("stutter", "drop"), peak = c("gamma", "normal"),
           dropinProb = 0.05, dropinRate = 0.01, fst = 0,
           noPeakHeight = evidence$threshold / 2)

loglik_hypothesis(hyp, par)

\method{print}{kestrova_hypothesis}(x, ...)
}
\arguments{
  \item{evidence}{a profile prepared by \code{\link{prepare_evidence}}.}
  \item{nContr}{number of contributors.}
  \item{known}{typed persons (from the evidence's references) who are
    contributors; they come first, the unknown contributors after them. A
    known person not typed at a marker counts as unknown there.}
  \item{model}{\code{"stutter"}: stutter, drop-out below the detection
    threshold and drop-in with an exponential height law;
    \code{"drop"}: per-contributor drop-out probabilities, drop-in, and a
    normal law on relative peak heights.}
  \item{peak}{peak-height law of the stutter model: \code{"gamma"} (shape
    expected height / scale) or \code{"normal"} (variance scale times the
    level \code{mu}). The drop-out model has only its normal law.}
  \item{dropinProb}{drop-in probability, in [0, 1).}
  \item{dropinRate}{stutter model: rate of the exponential law of drop-in
    heights above the threshold, finite and not negative; 0 means drop-in
    peaks without a height law.}
  \item{fst}{coancestry coefficient, in [0, 1); when positive, genotype
    probabilities of unknown contributors follow the sampling formula given
    the allele counts of the typed persons chosen in
    \code{\link{prepare_evidence}} (argument \code{coancestry}).}
  \item{noPeakHeight}{drop-out model: the height taken for an allele without
    a peak (by default half the threshold), finite and not negative.}
  \item{hyp}{a \code{kestrova_hypothesis}.}
  \item{par}{the parameters, a list: \code{mx}, the \code{nContr} mixture
    proportions (in the order of \code{known}, then the unknowns; finite,
    not negative and summing to 1 within 1e-8), and \code{scale} (finite
    and positive); for the stutter model \code{mu}, the peak-height level
    (expected heights of a marker sum to it; finite and positive) and
    \code{stutter}, the stutter proportion (in [0, 1)); for the drop-out
    model \code{dropout}, one drop-out probability per contributor (each in
    [0, 1)).}
  \item{x}{a \code{kestrova_hypothesis}.}
  \item{...}{ignored.}
}
\details{
  The arguments of every marker are checked in full when the hypothesis is
  made, and their shape (offsets, lengths, positions) again at every call of
  \code{loglik_hypothesis}, so that an edited object gives an error rather
  than a read outside a vector. Settings and parameters outside the domains
  given above are errors (of class \code{kestrova_domain_error}) that name
  the value: outside them the models' formulas give numbers that are no
  likelihoods. A hypothesis without drop-in whose peaks no genotype
  combination explains has log-likelihood \code{-Inf} (an exclusion);
  \code{\link{fit_hypothesis}} refuses to fit it. The log-likelihood evaluates each marker separately and sums the
  logarithms, so that many markers and contributors never underflow the way
  one product on the linear scale does.
}
\value{
  \code{hypothesis}: a \code{kestrova_hypothesis}. \code{loglik_hypothesis}:
  the log-likelihood, with attribute \code{per_marker}, the named
  log-likelihoods of the markers.
}
\seealso{\code{\link{fit_hypothesis}}}
\examples{
peaks <- data.frame(marker = rep(c("TH01", "VWA"), c(3, 3)),
                    allele = c("6", "7", "9.3", "15", "16", "17"),
                    height = c(60, 800, 700, 450, 380, 420))
freqs <- data.frame(marker = rep(c("TH01", "VWA"), c(5, 5)),
                    allele = c("6", "7", "8", "9", "9.3", "14", "15", "16", "17", "18"),
                    frequency = c(0.23, 0.19, 0.08, 0.11, 0.37,
                                  0.10, 0.11, 0.20, 0.26, 0.20))
ev <- prepare_evidence(peaks, freqs, threshold = 50)
h <- hypothesis(ev, nContr = 2)
ll <- loglik_hypothesis(h, list(mx = c(0.6, 0.4), mu = 1500, scale = 20,
                                stutter = 0.05))
ll
attr(ll, "per_marker")
}
