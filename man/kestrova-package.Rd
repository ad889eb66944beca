\name{kestrova-package}
\alias{kestrova-package}
\alias{kestrova}
\docType{package}
\title{Continuous Likelihoods of Forensic STR Mixture Profiles}
\description{
  Native likelihood kernels for forensic DNA mixture interpretation. For one
  set of model parameters each kernel sums, marker by marker, the probability
  of the observed peak heights over the genotype combinations the
  contributors may carry, weighted by the combinations' genotype
  probabilities, and multiplies the markers' values into its first argument.

  The kernels are registered \code{.C} routines of the package's shared
  object, called as \code{.C("contlikC", ..., PACKAGE = "kestrova")}:
  \describe{
    \item{\code{contlikC}}{the basic continuous model with ready-made genotype
      combinations and six peak-height laws (0: none, 1: normal, 2 and 3:
      log-normal, 4: Dirichlet, 5: normal truncated at zero).}
    \item{\code{contlikdropC}}{the drop-out model: the library enumerates the
      genotype combinations of known and unknown contributors (with an
      optional coancestry correction) and scores each with per-contributor
      drop-out probabilities, drop-in and, when selected, a normal law on
      relative peak heights.}
    \item{\code{contlikstutterdropC}}{the stutter model: the library enumerates
      the genotype combinations of known and unknown contributors (with an
      optional coancestry correction), moves a stutter share of every allele's
      expected height to its stutter position, and scores the heights with a
      normal (1) or gamma (2) law, drop-out below a detection threshold and
      drop-in peaks with an exponential height law.}
    \item{\code{contlikstutterdropDirectC}}{the same stutter model with the
      same 26 arguments, every combination scored from scratch: the reference
      that the fast enumeration of \code{contlikstutterdropC} is tested
      against.}
  }
  Each has a checked wrapper (\code{\link{contlik_basic}},
  \code{\link{contlik_drop}}, \code{\link{contlik_stutter}}) that checks
  every count, offset and index before the call. From a profile to a
  likelihood ratio: \code{\link{prepare_evidence}},
  \code{\link{hypothesis}}, \code{\link{loglik_hypothesis}},
  \code{\link{fit_hypothesis}}, \code{\link{log10_lr}} and
  \code{\link{expected_heights}}; a hypothesis keeps its options as its
  model specification (\code{\link{kestrova_model}}: \code{print},
  \code{update}, \code{compatible}). After the likelihood ratio:
  \code{\link{deconvolve}}, \code{\link{database_search}},
  \code{\link{noncontributor_test}}, \code{\link{lr_sensitivity}},
  \code{\link{validate_fit}} and \code{\link{case_report}}. The
  arguments are in snake_case (\code{n_contributors}, \code{dropin_prob},
  \code{hp}, \code{hd}, \ldots); the former names are accepted with a
  deprecation warning.

  R checks the storage type of every argument at each call. An error inside
  a kernel (an index out of range, for instance) reaches the caller as an
  ordinary R error carrying the message.
}
\examples{
# Two contributors (proportions 0.7 and 0.3), one marker with alleles a, b, c
# observed at 700, 300 and 1000 RFU. Each combination is a matrix of allele
# counts, alleles by contributors, the first column coded relative to the
# last (A1 - A2, then A2), so that the weights 0.7 and 1 give 0.7 A1 + 0.3 A2.
combos <- list(cbind(c(1, 0, 1) - c(0, 1, 1), c(0, 1, 1)),   # a/c and b/c
               cbind(c(0, 0, 2) - c(1, 1, 0), c(1, 1, 0)))   # c/c and a/b
r <- .C("contlikC", lik = 1, param = c(0.7, 25), modelType = 1L,
        nContr = 2L, nMarker = 1L, nObs = 3L, nComb = 2L,
        combProb = c(0.012, 0.006), combProbOffset = 0L,
        obsHeight = c(700, 300, 1000), obsOffset = 0L,
        combMat = unlist(combos), combMatOffset = c(0L, 6L),
        markerMu = 2000, PACKAGE = "kestrova")
r$lik
}
