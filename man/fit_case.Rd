\name{fit_case}
\alias{fit_case}
\alias{lr_table}
\alias{example_case}
\title{A Case from Its Inputs to the Likelihood Ratio}
\description{
  \code{example_case} returns the shipped example case as the tables
  \code{\link{prepare_evidence}} takes; \code{fit_case} fits a prosecution
  and a defence hypothesis of one evidence with the same model;
  \code{lr_table} splits their log10 likelihood ratio by marker.
}
\usage{
example_case()

fit_case(evidence, hp, hd, ..., n_starts = 4, seed = 1, progress = NULL)

lr_table(hp, hd)
}
\arguments{
  \item{evidence}{a \code{\link{prepare_evidence}} result.}
  \item{hp, hd}{for \code{fit_case}, each a list with
    \code{n_contributors} (the number of contributors; the former name
    \code{nContr} is accepted with a deprecation warning) and \code{known}
    (the typed persons among them); for \code{lr_table}, the two fits,
    which must form a likelihood ratio (\code{\link{compatible}}).}
  \item{...}{options of \code{\link{hypothesis}} (\code{model},
    \code{peak}, \code{dropin_prob}, \code{dropin_rate}, \code{fst},
    \code{degradation}, \code{forward_stutter}, \ldots), the same for
    both hypotheses.}
  \item{n_starts, seed}{as for \code{\link{fit_hypothesis}}; the same seed
    is set before each of the two fits.}
  \item{progress}{\code{NULL}, or a function called with a short message
    (\code{"fitting Hp"}, \code{"fitting Hd"}) before each fit.}
}
\value{
  \code{example_case}: a list with \code{peaks}, \code{refs}, \code{freqs}
  (data frames), \code{kit}, \code{freq_source}, \code{threshold},
  \code{name} and the persons of the example's hypotheses,
  \code{hp_known} (K1 and K3) and \code{hd_known} (K1).

  \code{fit_case}: a list of two \code{kestrova_fit}, \code{hp} and
  \code{hd}.

  \code{lr_table}: a data frame with one row per marker and a last row
  \code{"total"}, columns \code{marker}, \code{loglik_hp},
  \code{loglik_hd} (natural log) and \code{log10_lr}.
}
\details{
  The example is the two-person mixture MC15 (SGM Plus, 10 markers) with UK
  Caucasian allele frequencies and three typed persons, K1, K2 and K3; its
  sources are listed in the package's \file{extdata/SOURCES}. Its file gives
  each reference as allele copies per row of the profile; rows of height 0
  (reference alleles that were not seen) are not peaks.
}
\seealso{\code{\link{case_report}}, \code{\link{run_app}}.}
\examples{
ex <- example_case()
ev <- prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = ex$threshold)
fits <- fit_case(ev, hp = list(n_contributors = 2, known = ex$hp_known),
                 hd = list(n_contributors = 2, known = ex$hd_known), n_starts = 1)
lr_table(fits$hp, fits$hd)
}
