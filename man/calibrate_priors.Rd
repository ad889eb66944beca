\name{calibrate_priors}
\alias{calibrate_priors}
\title{Priors from a Laboratory's Single-Source Profiles}
\description{
  Fits every single-source profile of known donor as one known contributor
  and turns the fitted level, scale, stutter proportion and (with
  degradation) degradation slope into the hyperparameters of their blocks'
  priors (\code{\link{model_prior}}).
}
\usage{
calibrate_priors(profiles, refs, freqs, threshold, donors = NULL, kit = NULL,
                 degradation = FALSE, n_starts = 2, seed = NULL)
}
\arguments{
  \item{profiles}{a peak table with columns \code{sample}, \code{marker},
    \code{allele}, \code{height}, one sample per profile, as
    \code{\link{read_peaks}} returns it; the off-ladder peaks it set aside
    (\code{attr(, "set_aside")}) count when the donor's peaks are checked.}
  \item{refs}{the donors' references (\code{person}, \code{marker},
    \code{allele1}, \code{allele2}), as \code{\link{read_references}}
    returns them.}
  \item{freqs}{allele frequencies, as for \code{\link{prepare_evidence}}.}
  \item{threshold}{the detection threshold (RFU).}
  \item{donors}{the donor of each sample, a character vector named by
    sample; \code{NULL} takes the one person of \code{refs} whose name the
    sample's name contains (an error where none or several do).}
  \item{kit}{the kit, needed with \code{degradation}.}
  \item{degradation}{whether the fits and the prior include degradation.}
  \item{n_starts}{starts of each fit.}
  \item{seed}{if given, \code{set.seed(seed)} first; the fits run as
    futures (\code{parallel_map()}) with a stream each.}
}
\details{
  A marker of a sample is left out, with a message, when a peak at or above
  the threshold at none of the donor's alleles (off-ladder peaks included)
  reaches half the donor's lowest peak there, or when it has peaks but
  none at the donor's alleles: the profile and the reference then disagree
  (in the ESX17 dilution series, F2 is 17/17 at D1S1656 in the reference,
  while the profiles show an off-ladder peak as tall as the 17). A donor
  allele without a peak is drop-out and keeps the marker; markers without
  any peak are not used.

  The level \code{mu} and the \code{scale} get log-normal priors with the
  mean and standard deviation of the logs of the fitted values (at least
  0.1); the stutter proportion and the degradation slope beta priors by the
  method of moments, their concentration \eqn{a + b} kept within 2 and
  200. A dilution series spreads the level widely, as casework does. The
  other blocks keep their defaults.
}
\value{
  A \code{kestrova_prior} for \code{\link{hypothesis}(..., prior = )}, with
  the attributes \code{estimates} (a data frame: \code{sample},
  \code{donor}, \code{n_markers}, \code{mu}, \code{scale}, \code{stutter},
  \code{beta}), \code{left_out} (\code{sample}, \code{marker},
  \code{reason}) and \code{source} (a sentence); a hypothesis keeps the
  prior without them.
}
\seealso{\code{\link{model_prior}}, \code{\link{fit_hypothesis}}}
